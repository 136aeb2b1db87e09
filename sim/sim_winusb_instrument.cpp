/*
 * Simulates a WinUSB instrument on a SimWinUsbDevice. attach installs a write hook and a status
 * source; onWrite inspects each 512-byte frame the host writes and queues answer frames as device
 * input. The signal-mode command starts a SignalStreamer whose blocks are cut into fragment
 * frames. status() models the output buffer from the count of blocks in d.output and the time
 * since the previous call, keeping its level between calls in queuedUnits_, blocksCounted_ and
 * lastStatus_.
 */
#include "sim/sim_winusb_instrument.h"

#include <algorithm>

namespace zs::sim {

namespace {
constexpr size_t kFrame = 512;

uint16_t get16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

constexpr uint16_t kSignalFragment = 1;
constexpr uint32_t kFragmentWords = 254;
constexpr uint32_t kUnitsPerBlock = 170;

// Builds a zero-filled 512-byte frame with the given words little-endian from byte 0; payloads are
// copied in after these header words.
std::vector<uint8_t> frame(std::initializer_list<uint16_t> words) {
    std::vector<uint8_t> f(kFrame, 0);
    size_t i = 0;
    for (uint16_t w : words) {
        f[i++] = static_cast<uint8_t>(w);
        f[i++] = static_cast<uint8_t>(w >> 8);
    }
    return f;
}
} // namespace

std::shared_ptr<WinUsbInstrument> WinUsbInstrument::attach(SimWinUsbDevice& device,
                                                           WinUsbInstrument model) {
    // The write hook holds a strong reference, so the instrument lives as long as the device keeps
    // that hook.
    auto self = std::make_shared<WinUsbInstrument>(std::move(model));
    device.onWrite = [self](SimWinUsbDevice& d, const uint8_t* bytes, size_t length) {
        self->onWrite(d, bytes, length);
    };
    // The hooks own the instrument; the status source only looks at it while they do.
    std::weak_ptr<WinUsbInstrument> weak = self;
    device.statusSource = [weak](SimWinUsbDevice& d) {
        auto instrument = weak.lock();
        return instrument ? instrument->status(d) : std::vector<uint8_t>{};
    };
    return self;
}

void WinUsbInstrument::startSignal(SimWinUsbDevice& d) {
    ++signalStarts;
    // Releasing first means the old streamer is gone before the new one is built.
    streamer_.reset();
    SimWinUsbDevice* device = &d;
    streamer_ = std::make_shared<SignalStreamer>(
        *signal, SimWinUsb::instance().mutex(), [device](std::vector<uint8_t>&& block) {
            // Fragments of 254 words; the last one says how many words it carries.
            const size_t words = block.size() / 2;
            // Example: a 300-word block gives a 254-word fragment with control word 0, then a
            // 46-word one with 0x8000 | 46 = 0x802E. The payload starts at byte 4, and 254 words
            // fill the 508 bytes left.
            for (size_t at = 0; at < words;) {
                const size_t n = std::min<size_t>(kFragmentWords, words - at);
                const bool last = at + n == words;
                std::vector<uint8_t> f =
                    frame({kSignalFragment, static_cast<uint16_t>(last ? 0x8000 | n : 0)});
                std::copy_n(block.begin() + 2 * at, 2 * n, f.begin() + 4);
                SimWinUsb::instance().queueInput(*device, std::move(f));
                at += n;
            }
        });
}

std::vector<uint8_t> WinUsbInstrument::status(SimWinUsbDevice& d) {
    if (!streamer_) return {};
    // The buffer drains at the playing rate and fills by the blocks received since.
    const auto now = std::chrono::steady_clock::now();
    // A default time point means no status was taken yet, so nothing drains on that first call.
    if (lastStatus_ != std::chrono::steady_clock::time_point{})
        queuedUnits_ -= outputRate * std::chrono::duration<double>(now - lastStatus_).count();
    lastStatus_ = now;
    queuedUnits_ += double(kUnitsPerBlock) * double(d.output.size() - blocksCounted_);
    blocksCounted_ = d.output.size();
    queuedUnits_ = std::clamp(queuedUnits_, 0.0, double(outputCapacity));
    // The reply is the free space in four little-endian bytes. With capacity 4080 and three new
    // blocks (510 units) on an empty buffer it is 3570; 5 ms later at 48000 units a second, 240
    // units have drained, giving 3810.
    const auto level = static_cast<uint32_t>(outputCapacity - queuedUnits_);
    return {static_cast<uint8_t>(level), static_cast<uint8_t>(level >> 8),
            static_cast<uint8_t>(level >> 16), static_cast<uint8_t>(level >> 24)};
}

void WinUsbInstrument::onWrite(SimWinUsbDevice& d, const uint8_t* bytes, size_t length) {
    // Any other size, or a first word other than 0xAF65 (bytes 65 AF), gets no answer.
    if (length != kFrame || get16(bytes) != 0xAF65) return;
    SimWinUsb& usb = SimWinUsb::instance();
    const uint16_t w1 = get16(bytes + 2), w2 = get16(bytes + 4), w3 = get16(bytes + 6);
    // Command frames carry (word count | 0x8000) and the command's words.
    const uint16_t command = get16(bytes + 4);
    if (w1 == 0x8002 && command == 10 && w3 == 4) {
        if (signal) startSignal(d);
        return;
    }
    // Dropping the streamer also makes status() answer empty until the next signal-mode command.
    if (w1 == 0x8004 && command == 10) {
        streamer_.reset(); // record streaming on or off
        return;
    }
    if (w1 == 0x1413 && w2 == 0x000A && greets) {
        usb.queueInput(d, frame({3, 0x8002, 0xEC0D, 0xEC0D}));
    } else if (w1 == 0x8002 && w2 == 0 && w3 == 0) {
        usb.queueInput(
            d, frame({3, 0x8005, 0, deviceType, 0xAAAA, 0, static_cast<uint16_t>(serialNumber),
                      static_cast<uint16_t>(serialNumber >> 16)}));
    } else if (w1 == 0x8002 && w2 == 0x000A && w3 == 3) {
        ++descriptionRequests;
        const size_t total = record.size() / 2;
        // Example: 300 words go out as 254 with control 0, then 46 with 0x802E, and an empty
        // record still sends one last frame declaring 0x8000. With lastFrameWords 10 the last
        // frame declares 0x800A while still carrying 46 words.
        for (size_t at = 0;;) {
            const size_t left = total - at;
            const bool last = left <= 254;
            const size_t n = last ? left : 254;
            const size_t declared = last && lastFrameWords ? lastFrameWords : n;
            std::vector<uint8_t> f =
                frame({2, static_cast<uint16_t>(last ? 0x8000 | declared : 0)});
            std::copy_n(record.begin() + 2 * at, 2 * n, f.begin() + 4);
            usb.queueInput(d, std::move(f));
            at += n;
            if (last) break;
        }
        // A frame after the end, which the host must not read.
        if (lastFrameWords) usb.queueInput(d, frame({2, 0x8001, 0xFFFF}));
    }
}

} // namespace zs::sim
