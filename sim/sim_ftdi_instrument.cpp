/*
 * Builds the two packet framings the simulated instruments use, and makes a simulated D2XX device
 * act as one instrument by hooking its call and write callbacks. Rate, line and bit-mode calls
 * update the instrument's idea of its line rate and of the reset pulse. Writes are either gathered
 * as a rate packet while the line is held low, or matched against fixed commands and answered by
 * queueing frames on the device. Nothing is answered unless talking() holds, so a host at the
 * wrong rate, or without the pulse, meets silence.
 */
#include "sim/sim_ftdi_instrument.h"

#include "protocol/rate_packet.h"

#include <algorithm>
#include <cstring>

namespace zs::sim {

namespace {
// Matched against a whole write, byte for byte. A longer or shorter write is never taken as the
// query.
constexpr uint8_t kQuery[15] = {'k', 'X', '-', 'w', 'a', 'v', 'e', 0, 4, 0, 0, 0, 0, 0, 0};
// Each two-byte command is recognised only when a single write holds exactly these two bytes.
constexpr uint8_t kAcknowledge[2] = {0xA0, 0x1A};
constexpr uint8_t kStreamOff[2] = {0xA0, 0x2A};
constexpr uint8_t kSignalFast[2] = {0xA0, 0x6A};
constexpr uint8_t kSignalNormal[2] = {0xA0, 0x5A};

// Rates an instrument can recognise in a rate packet.
constexpr uint32_t kKnownRates[] = {9600,    115200,  230400,  768000,
                                    1728000, 2048000, 2304000, 3000000};

// True only when the write has the expected length and every byte matches. The length is tested
// first, so std::equal never reads past the write.
bool same(const uint8_t* bytes, size_t length, std::span<const uint8_t> expected) {
    return length == expected.size() && std::equal(expected.begin(), expected.end(), bytes);
}

// Stores v low byte first; for example put16(out, 2, 0x1234) sets out[2] = 0x34 and out[3] = 0x12.
// The caller must already have sized out to hold both bytes.
void put16(std::vector<uint8_t>& out, size_t at, uint16_t v) {
    out[at] = static_cast<uint8_t>(v);
    out[at + 1] = static_cast<uint8_t>(v >> 8);
}

// Little-endian read of two bytes; for example, bytes 04 00 give 4.
uint16_t get16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}
} // namespace

// The length field holds the payload size modulo 65536, low byte first. The trailing sum covers
// only the payload bytes, modulo 256. Example: payload {1, 2, 255} gives length bytes 03 00, a sum
// of 258 & 0xFF = 2, and a 14-byte frame.
std::vector<uint8_t> taggedFrame(std::span<const uint8_t> payload, uint8_t variant) {
    // Sized once: GCC's array-bounds check misreads an insert after a brace-initialised header.
    std::vector<uint8_t> out(10 + payload.size() + 1);
    const uint8_t header[10] = {'k',
                                'X',
                                '-',
                                'w',
                                'a',
                                'v',
                                'e',
                                variant,
                                static_cast<uint8_t>(payload.size()),
                                static_cast<uint8_t>(payload.size() >> 8)};
    std::copy(header, header + 10, out.begin());
    uint8_t sum = 0;
    for (uint8_t b : payload) sum = static_cast<uint8_t>(sum + b);
    std::copy(payload.begin(), payload.end(), out.begin() + 10);
    out.back() = sum;
    return out;
}

// The 16-bit sum adds the payload as little-endian words and is stored low byte first. An odd
// trailing byte is left out, because the loop stops at i + 1 < size. Example: payload 04 00 00 00
// 02 00 sums to 6, so the frame ends 06 00.
std::vector<uint8_t> syncFrame(std::span<const uint8_t> payload) {
    std::vector<uint8_t> out(6 + payload.size() + 2);
    const uint8_t header[6] = {0x11,
                               0x22,
                               0x33,
                               0x44,
                               static_cast<uint8_t>(payload.size()),
                               static_cast<uint8_t>(payload.size() >> 8)};
    std::copy(header, header + 6, out.begin());
    uint16_t sum = 0;
    for (size_t i = 0; i + 1 < payload.size(); i += 2)
        sum = static_cast<uint16_t>(sum + get16(payload.data() + i));
    std::copy(payload.begin(), payload.end(), out.begin() + 6);
    out[out.size() - 2] = static_cast<uint8_t>(sum);
    out.back() = static_cast<uint8_t>(sum >> 8);
    return out;
}

// Both hooks capture the shared pointer, so the instrument lives as long as the device keeps
// either hook. The returned copy lets the test read the counters.
std::shared_ptr<FtdiInstrument> FtdiInstrument::attach(SimD2xxDevice& device,
                                                       FtdiInstrument model) {
    auto self = std::make_shared<FtdiInstrument>(std::move(model));
    device.onCall = [self](SimD2xxDevice& d, const D2xxCall& call) { self->onCall(d, call); };
    device.onWrite = [self](SimD2xxDevice& d, const uint8_t* bytes, size_t length) {
        self->onWrite(d, bytes, length);
    };
    return self;
}

void FtdiInstrument::onCall(SimD2xxDevice& d, const D2xxCall& call) {
    switch (call.role) {
    case D2xxRole::Rate:
        // With packetRate set, the rate call is ignored; the rate then comes only from the packet
        // framed by line low and line high.
        if (!packetRate) rateChanged(d, call.a);
        break;
    case D2xxRole::LineLow:
        // From here until line high, every write is gathered as the rate packet rather than read
        // as a command. A packet left from an earlier frame is dropped.
        lineLow_ = true;
        ratePacket_.clear();
        break;
    case D2xxRole::LineHigh: {
        lineLow_ = false;
        // Only a six-byte packet whose first byte is 0 and last byte is 2 is read. Any other
        // packet leaves the current rate as it was.
        if (!packetRate || ratePacket_.size() != 6 || ratePacket_[0] != 0 || ratePacket_[5] != 2)
            break;
        // Bytes 1 to 4 form a little-endian word, which is compared with protocol::buildRateWord
        // for each known rate. If nothing matches, told stays 0, the rate becomes unknown, and the
        // instrument falls silent.
        const uint32_t word = ratePacket_[1] | ratePacket_[2] << 8 | ratePacket_[3] << 16 |
                              static_cast<uint32_t>(ratePacket_[4]) << 24;
        uint32_t told = 0;
        for (uint32_t r : kKnownRates)
            if (protocol::buildRateWord(r) == word) told = r;
        rateChanged(d, told);
        break;
    }
    case D2xxRole::BitMode:
        // The reset pulse: mode 4 on the instrument's mask, then mode 0 on it.
        if (call.a != resetMask) {
            pulseStarted_ = false;
        } else if (call.b == 4) {
            pulseStarted_ = true;
        } else if (call.b == 0 && pulseStarted_) {
            pulseStarted_ = false;
            pulseSeen = true;
        }
        break;
    default:
        break;
    }
}

void FtdiInstrument::rateChanged(SimD2xxDevice& d, uint32_t newRate) {
    // The rate is stored first so that talking() judges the new rate. A streaming instrument then
    // sends its record unasked, but only if the new rate is within its tolerance.
    currentRate = newRate;
    if (streams && talking()) sendRecord(d, 0xFFFF);
}

void FtdiInstrument::sendRecord(SimD2xxDevice& d, uint16_t program) {
    // Works on a copy of the record. Program 0xFFFF keeps the record's own bytes 2 and 3; any
    // other value overwrites them, little-endian, and only when the record has at least four
    // bytes. recordsSent counts one even when a status frame goes first.
    std::vector<uint8_t> payload = record;
    if (program != 0xFFFF && payload.size() >= 4) put16(payload, 2, program);
    if (family == Family::Tagged) {
        if (statusFirst) {
            const uint8_t status[8] = {61, 0, 1, 0, 0, 0, 0, 0};
            d.queue(taggedFrame(status));
        }
        d.queue(taggedFrame(payload));
    } else {
        d.queue(syncFrame(payload));
    }
    ++recordsSent;
}

void FtdiInstrument::startSignal(SimD2xxDevice& d, const SignalModel& model) {
    ++signalStarts;
    // Any running streamer is dropped first, so only one streams at a time.
    streamer_.reset();
    // The callback keeps a raw pointer to the device, so the streamer must not outlive it. Each
    // block is queued as a tagged frame of variant 0.
    SimD2xxDevice* device = &d;
    streamer_ = std::make_shared<SignalStreamer>(
        model, SimD2xx::instance().mutex(),
        [device](std::vector<uint8_t>&& block) { device->queue(taggedFrame(block)); });
}

void FtdiInstrument::onWrite(SimD2xxDevice& d, const uint8_t* bytes, size_t length) {
    // Such a write gets no answer, whatever the rate or the family.
    if (lineLow_) {
        ratePacket_.insert(ratePacket_.end(), bytes, bytes + length);
        return;
    }
    // Every write is ignored at a wrong rate, and for the sync family before the reset pulse.
    if (!talking()) return;
    if (family == Family::Tagged) {
        // A signal command whose model is not configured falls through every branch below and gets
        // no reply.
        if (same(bytes, length, kSignalFast) && signalFast) {
            startSignal(d, *signalFast);
        } else if (same(bytes, length, kSignalNormal) && signalNormal) {
            startSignal(d, *signalNormal);
        } else if (same(bytes, length, kAcknowledge) || same(bytes, length, kStreamOff)) {
            // Record streaming (or silence) again; the acknowledge below still answers.
            streamer_.reset();
        }
        if (same(bytes, length, kQuery) && answersQuery) {
            // With no rates listed, the reply is 8 zero bytes. Otherwise it holds 0xAAAA at offset
            // 4, the count at offset 12, and each rate as four little-endian bytes from offset 14.
            // Example: rateList {9600} gives 18 bytes, with count 1 and the bytes 80 25 00 00 at
            // offset 14.
            std::vector<uint8_t> reply(rateList.empty() ? 8 : 14 + 4 * rateList.size(), 0);
            if (!rateList.empty()) {
                put16(reply, 4, 0xAAAA);
                put16(reply, 12, static_cast<uint16_t>(rateList.size()));
                for (size_t i = 0; i < rateList.size(); ++i)
                    for (int b = 0; b < 4; ++b)
                        reply[14 + 4 * i + b] = static_cast<uint8_t>(rateList[i] >> (8 * b));
            }
            d.queue(taggedFrame(reply));
            ++queriesAnswered;
        } else if (same(bytes, length, kAcknowledge)) {
            // The acknowledge has already stopped any signal stream above, and is answered here
            // with the record.
            sendRecord(d, 0xFFFF);
        }
        return;
    }
    // Sync family: a request is one sync packet of two payload words.
    if (length == 12 && bytes[0] == 0x11 && bytes[1] == 0x22 && bytes[2] == 0x33 &&
        bytes[3] == 0x44 && get16(bytes + 4) == 4 && get16(bytes + 6) == 0 && rate == 768000) {
        const uint16_t p = get16(bytes + 8);
        // Program 0 asks for the list: a leading zero word, then each program as a little-endian
        // word. Any other value selects that program and sends the record with it written in.
        if (p == 0) {
            std::vector<uint8_t> list(2 + 2 * programs.size(), 0);
            for (size_t i = 0; i < programs.size(); ++i) put16(list, 2 + 2 * i, programs[i]);
            d.queue(syncFrame(list));
            ++queriesAnswered;
        } else {
            selectedProgram = p;
            sendRecord(d, p);
        }
    } else if (length == 60 && bytes[0] == 0x11 && get16(bytes + 4) == 0x32 &&
               get16(bytes + 6) == 0xFFCD && rate == 1728000) {
        sendRecord(d, 0xFFFF);
    }
}

} // namespace zs::sim
