#include "engine/command_engine.h"
#include "engine/links/link_threads.h"
#include "engine/signal_path.h"
#include "engine/signal_threads.h"
#include "engine/stream_threads.h"
#include "platform/clock.h"
#include "platform/little_endian.h"
#include "protocol/record_framing.h"
#include "protocol/winusb_frame.h"
#include "state/library.h"
#include "transport/winusb_binding.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

namespace zs::engine {
namespace {

using state::DevStruct;
using transport::PipeState;

constexpr uint32_t kReadBufferSize = 65536;
constexpr uint32_t kStatusBufferSize = 128;

enum class UsbRead { Data, Failed, Stopped, NotYet };

// One 512-byte read from the IN pipe into rxBuffer on the link's stream block. A read left
// out (by a stop, or not complete when `wait` is false) stays on the record's block and
// buffer; the next call collects it instead of posting another. Nothing is counted unless
// the read brought data.
UsbRead streamRead(DevStruct& d, uint32_t& count, bool wait = true) {
    platform::Overlapped& io = d.streamOverlapped;
    count = 0;
    PipeState state = PipeState::Pending;
    if (io.posted == platform::PostedIo::None)
        state = transport::winUsbPostRead(d.winUsbHandle, transport::kWinUsbInPipe,
                                          d.rxBuffer.data(), protocol::kWinUsbFrameSize, io, count);
    if (state == PipeState::Pending)
        state = wait ? transport::winUsbWait(d.winUsbHandle, io, d.stopEvent.get(),
                                             platform::kWaitInfinite, count)
                     : transport::winUsbPoll(d.winUsbHandle, io, count);
    switch (state) {
    case PipeState::Done:
        return UsbRead::Data;
    case PipeState::Pending:
        return wait ? UsbRead::Stopped : UsbRead::NotYet;
    case PipeState::Failed:
        break;
    }
    return UsbRead::Failed;
}

// A turn waits for the first frame, then takes every frame already waiting (up to
// kFramesPerTurn), so records the instrument sent faster than the turns are not left behind.
void winUsbStream(DevicePtr record) {
    DevStruct& d = *record;
    protocol::FragmentJoiner joiner(protocol::kWinUsbStreamFragment, protocol::kRecordBufferSize,
                                    protocol::FragmentJoiner::Overflow::DropRun);
    startTicks(d);
    while (!stopRequested(d)) {
        serviceCommands(record);
        bool stopped = false;
        bool failed = false;
        bool tookFragment = false;
        for (uint32_t frames = 0; frames < kFramesPerTurn; ++frames) {
            uint32_t count = 0;
            const UsbRead r = streamRead(d, count, frames == 0);
            if (r == UsbRead::Stopped) stopped = true;
            if (r == UsbRead::Failed || count == 0) failed = frames == 0;
            if (r != UsbRead::Data || count == 0) break;
            const uint8_t* f = d.rxBuffer.data();
            if (!protocol::isWinUsbFragment(f, count, protocol::kWinUsbStreamFragment)) continue;
            tookFragment = true;
            const auto joined = joiner.add(f, count);
            const bool ours = joined && joined->size() >= 2 &&
                              platform::le16(joined->data()) == d.state.deviceType;
            if (ours) deliverRecord(d, *joined);
        }
        if (stopped) break;
        // A turn that took only transfers of other kinds goes straight on to the next frame.
        if (!failed && !tookFragment) continue;
        checkOnline(d);
        if (pauseUnlessStopped(d, kStreamTurnMs)) break;
    }
}

void winUsbSignal(DevicePtr record) {
    if (!record) return;
    DevStruct& d = *record;
    // The stream read goes on the record's block into its buffer, so a read a stop leaves out
    // harms nothing and the next thread collects it. The status and output transfers use this
    // thread's blocks and buffers, so they are withdrawn and collected before it returns.
    platform::Overlapped status, output;
    // A whole packet of the status pipe, which libusb would otherwise refuse as an overflow.
    std::vector<uint8_t> statusBuffer(std::max<uint32_t>(
        kStatusBufferSize,
        transport::winUsbMaxPacket(d.winUsbHandle, transport::kWinUsbStatusPipe)));
    OutputRing ring;
    // A run of fragments without a last one is dropped before it outgrows the reserve.
    protocol::FragmentJoiner fragments(protocol::kWinUsbSignalFragment, kReadBufferSize,
                                       protocol::FragmentJoiner::Overflow::Restart);
    struct Collect {
        DevStruct& d;
        platform::Overlapped& status;
        platform::Overlapped& output;
        ~Collect() {
            transport::winUsbAbandon(d.winUsbHandle, status);
            transport::winUsbAbandon(d.winUsbHandle, output);
        }
    } collect{d, status, output};

    uint32_t writesRemaining = 0; // blocks of the current burst not yet accounted for
    bool writeOut = false;        // a block posted (or sent at once) and not yet accounted for
    bool statusOut = false;

    clearFilters(d);
    startTicks(d);

    const auto writeCurrent = [&] {
        uint32_t count = 0;
        writeOut = transport::winUsbPostWrite(d.winUsbHandle, transport::kWinUsbSignalOutPipe,
                                              ring.current(), kOutputBlockSize, output,
                                              count) != PipeState::Failed;
        // A write that fails outright ends the burst: the next status starts another.
        if (!writeOut) writesRemaining = 0;
    };
    const auto statusArrived = [&](uint32_t count) {
        if (count != 4 || writesRemaining != 0) return;
        uint32_t level = 0;
        std::memcpy(&level, statusBuffer.data(), 4);
        const uint32_t n = outputBurst(level);
        if (n > 0 && ring.fill(d)) {
            writesRemaining = n;
            writeCurrent();
        }
    };

    while (!stopRequested(d)) {
        serviceCommands(record);

        // Output progress: each block is accounted for once, whether it was sent at once,
        // completed later or failed; then the next one is filled and sent.
        if (writeOut) {
            uint32_t count = 0;
            const PipeState state = output.posted != platform::PostedIo::None
                                        ? transport::winUsbPoll(d.winUsbHandle, output, count)
                                        : PipeState::Done;
            if (state != PipeState::Pending) {
                writeOut = false;
                ring.advance();
                if (writesRemaining > 0) --writesRemaining;
                if (state == PipeState::Failed) writesRemaining = 0;
                if (writesRemaining > 0) {
                    if (ring.fill(d))
                        writeCurrent();
                    else
                        writesRemaining = 0; // no callback any more: the burst ends here
                }
            }
        }

        // Status: the instrument's free output space decides the next burst.
        if (statusOut) {
            uint32_t count = 0;
            const PipeState state = transport::winUsbPoll(d.winUsbHandle, status, count);
            if (state != PipeState::Pending) statusOut = false;
            if (state == PipeState::Done) statusArrived(count);
        }

        // Stream read: one outstanding at all times, waited for together with the stop.
        uint32_t count = 0;
        if (streamRead(d, count) == UsbRead::Stopped) break;
        if (count == 0) {
            platform::sleepMs(kSignalTurnMs);
            offlineCheck(d);
            continue;
        }

        const bool hasCallback = d.signalSendCallback.load() != nullptr;
        if (hasCallback && !statusOut) {
            uint32_t got = 0;
            const PipeState s = transport::winUsbPostRead(
                d.winUsbHandle, transport::kWinUsbStatusPipe, statusBuffer.data(),
                static_cast<uint32_t>(statusBuffer.size()), status, got);
            statusOut = s == PipeState::Pending;
            if (s == PipeState::Done) statusArrived(got); // a status that came at once counts too
        }

        if (!protocol::isWinUsbFragment(d.rxBuffer.data(), count, protocol::kWinUsbSignalFragment))
            continue;
        if (const auto block = fragments.add(d.rxBuffer.data(), count)) {
            if (block->size() > 16) processSignalBlock(d, state::lib().description, *block);
            signalArrived(d);
        }
        offlineCheck(d);
    }
}

} // namespace

// WinUSB instruments send 512-byte frames on the IN pipe, one read kept posted across turns;
// in raw-signal mode the thread also plays the host's output signal.
constinit const LinkThreads links::kWinUsbThreads{
    .carrier = transport::Carrier::WinUsb,
    .stream = winUsbStream,
    .signal = winUsbSignal,
};

} // namespace zs::engine
