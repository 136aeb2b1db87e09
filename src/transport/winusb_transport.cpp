/*
 * Runs WinUSB pipe transfers on a caller's Overlapped block, which carries at most one transfer.
 * post starts one and marks the block posted with its pipe. winUsbPoll reads the result without
 * waiting and frees the block once the transfer is over. winUsbWait alternates polls and event
 * waits until a deadline or a stop. winUsbAbandon aborts and collects what is still out, and
 * transferWithin chains post, wait and abandon so the blocking reads and writes return with
 * nothing pending.
 */
#include "platform/clock.h"
#include "trace/trace.h"
#include "transport/winusb_binding.h"

namespace zs::transport {
namespace {

using platform::PostedIo;

// The abandon loop polls again at least this often: with the default 1000 ms bound, that is about
// 100 polls if the completion event never fires.
constexpr uint32_t kAbandonPollMs = 10;

PipeState post(WinUsbApi::Pipe call, const char* name, void* interfaceHandle, uint8_t pipe,
               uint8_t* buffer, uint32_t length, platform::Overlapped& io, uint32_t& count) {
    count = 0;
    // One block cannot carry two transfers, so one still out is withdrawn and collected first.
    if (io.posted != PostedIo::None) winUsbAbandon(interfaceHandle, io);
    if (!winUsb().bound || !call || !interfaceHandle) return PipeState::Failed;
    // The completion event must exist before the block goes to the system, since later waits use
    // it.
    io.ensureEvent();
    if (call(interfaceHandle, pipe, buffer, length, &count, io.system())) return PipeState::Done;
    // The failed call may have written count, so it is cleared again.
    count = 0;
    // Only IO-pending means the transfer is under way; any other error fails it and leaves the
    // block free.
    if (const uint32_t error = platform::lastSystemError(); error != platform::kErrorIoPending) {
        trace::callFailed(name, "error", error);
        return PipeState::Failed;
    }
    io.posted = PostedIo::Receive;
    io.postedPipe = pipe;
    return PipeState::Pending;
}

// Post, then wait. A transfer still out after the time or a stop is abandoned, so by the time this
// returns Pending the buffer is no longer the system's.
PipeState transferWithin(WinUsbApi::Pipe call, const char* name, void* interfaceHandle,
                         uint8_t pipe, uint8_t* buffer, uint32_t length, platform::Event* stop,
                         platform::Overlapped& io, uint32_t timeoutMs, uint32_t& count) {
    PipeState state = post(call, name, interfaceHandle, pipe, buffer, length, io, count);
    if (state != PipeState::Pending) return state;
    state = winUsbWait(interfaceHandle, io, stop, timeoutMs, count);
    if (state == PipeState::Pending) winUsbAbandon(interfaceHandle, io);
    return state;
}

} // namespace

PipeState winUsbPostRead(void* interfaceHandle, uint8_t pipe, uint8_t* buffer, uint32_t length,
                         platform::Overlapped& io, uint32_t& count) {
    return post(winUsb().readPipe, "WinUsb_ReadPipe", interfaceHandle, pipe, buffer, length, io,
                count);
}

PipeState winUsbPostWrite(void* interfaceHandle, uint8_t pipe, const uint8_t* buffer,
                          uint32_t length, platform::Overlapped& io, uint32_t& count) {
    return post(winUsb().writePipe, "WinUsb_WritePipe", interfaceHandle, pipe,
                const_cast<uint8_t*>(buffer), length, io, count);
}

PipeState winUsbPoll(void* interfaceHandle, platform::Overlapped& io, uint32_t& count) {
    count = 0;
    // An idle block has nothing to report, so it answers Failed with a count of 0.
    if (io.posted == PostedIo::None) return PipeState::Failed;
    const WinUsbApi& api = winUsb();
    if (api.overlappedResult && api.overlappedResult(interfaceHandle, io.system(), &count, 0)) {
        io.posted = PostedIo::None;
        return PipeState::Done;
    }
    count = 0;
    // The completion event is only a wake-up (one left set by a transfer that completed at
    // once looks the same): the result says whether this transfer is over.
    const uint32_t error = api.overlappedResult ? platform::lastSystemError() : 0;
    if (api.overlappedResult && error == platform::kErrorIoIncomplete) return PipeState::Pending;
    // A transfer this library withdrew is no failure of the link.
    if (api.overlappedResult && error != platform::kErrorOperationAborted)
        trace::callFailed("WinUsb_GetOverlappedResult", "error", error);
    // Any other error, or no overlappedResult at all, ends the transfer and frees the block.
    io.posted = PostedIo::None;
    return PipeState::Failed;
}

PipeState winUsbWait(void* interfaceHandle, platform::Overlapped& io, platform::Event* stop,
                     uint32_t timeoutMs, uint32_t& count) {
    platform::Event& done = io.ensureEvent();
    const uint32_t start = platform::tickMs();
    for (;;) {
        const PipeState state = winUsbPoll(interfaceHandle, io, count);
        if (state != PipeState::Pending) return state;
        // kWaitInfinite as timeoutMs means no deadline, so each wait is unbounded.
        uint32_t wait = platform::kWaitInfinite;
        if (timeoutMs != platform::kWaitInfinite) {
            // Elapsed time is a difference of unsigned ticks, so it stays right across a wrap.
            // Example: with timeoutMs 1000, a wake-up at 400 ms that is still pending gives a next
            // wait of 600 ms; at 1000 ms it returns Pending with the transfer still out.
            const uint32_t elapsed = platform::tickMs() - start;
            if (elapsed >= timeoutMs) return PipeState::Pending;
            wait = timeoutMs - elapsed;
        }
        // Index 1 is stop; a completion or a timed-out wait loops back to the poll and the
        // deadline check. Without stop, only the completion event is waited on.
        const int r = stop ? platform::waitAny({&done, stop}, wait)
                           : (done.wait(wait) ? 0 : platform::kWaitTimedOut);
        if (r == 1) return winUsbPoll(interfaceHandle, io, count); // the transfer wins a tie
    }
}

uint16_t winUsbMaxPacket(void* interfaceHandle, uint8_t pipe) {
    const WinUsbApi& api = winUsb();
    if (!api.queryPipe || !interfaceHandle) return 0;
    WinUsbPipeInformation info{};
    // Walks the pipes of alternate setting 0 until queryPipe fails, so 0 means no pipe with that
    // id was found.
    for (uint8_t index = 0; api.queryPipe(interfaceHandle, 0, index, &info); ++index)
        if (info.pipeId == pipe) return info.maximumPacketSize;
    return 0;
}

void winUsbAbandon(void* interfaceHandle, platform::Overlapped& io, uint32_t timeoutMs) {
    if (io.posted == PostedIo::None) return;
    const WinUsbApi& api = winUsb();
    // Without abortPipe, the transfer is only waited for, up to timeoutMs.
    if (api.abortPipe && interfaceHandle) api.abortPipe(interfaceHandle, io.postedPipe);
    uint32_t count = 0;
    const uint32_t start = platform::tickMs();
    while (winUsbPoll(interfaceHandle, io, count) == PipeState::Pending &&
           platform::tickMs() - start < timeoutMs)
        io.ensureEvent().wait(kAbandonPollMs);
    // Past the bound the block is given up for lost rather than waited on for ever.
    io.posted = PostedIo::None;
}

uint32_t winUsbWrite(void* interfaceHandle, const uint8_t* buffer, uint32_t length,
                     platform::Event* stop, platform::Overlapped& io) {
    uint32_t count = 0;
    // A time-out, a stop and a failure all come back as 0 bytes.
    return transferWithin(winUsb().writePipe, "WinUsb_WritePipe", interfaceHandle, kWinUsbOutPipe,
                          const_cast<uint8_t*>(buffer), length, stop, io, kWinUsbWriteTimeoutMs,
                          count) == PipeState::Done
               ? count
               : 0;
}

uint32_t winUsbRead(void* interfaceHandle, uint8_t* buffer, uint32_t length, platform::Event* stop,
                    platform::Overlapped& io) {
    uint32_t count = 0;
    // No time limit: only a completion, a failure or a stop ends the read.
    return winUsbReadWithin(interfaceHandle, buffer, length, stop, io, platform::kWaitInfinite,
                            count) == PipeState::Done
               ? count
               : 0;
}

PipeState winUsbReadWithin(void* interfaceHandle, uint8_t* buffer, uint32_t length,
                           platform::Event* stop, platform::Overlapped& io, uint32_t timeoutMs,
                           uint32_t& count) {
    return transferWithin(winUsb().readPipe, "WinUsb_ReadPipe", interfaceHandle, kWinUsbInPipe,
                          buffer, length, stop, io, timeoutMs, count);
}

} // namespace zs::transport
