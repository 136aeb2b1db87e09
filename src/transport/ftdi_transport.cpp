/*
 * Wraps the D2XX function table into the transfers and line settings the links use. Overlapped
 * reads and writes share one routine: it makes the call once and, when the call is left pending,
 * polls the result call until the transfer ends or the stop event fires. Plain I/O passes a null
 * overlapped block, so the call finishes before it returns. The rate change is a state machine
 * that the caller drives one turn at a time: its step sits in the low byte of linkState and the
 * tick of its last step in stateTime, so a turn never sleeps.
 */
#include "transport/ftdi_transport.h"

#include "platform/clock.h"
#include "protocol/rate_packet.h"
#include "transport/d2xx_failure.h"

#include <cmath>

namespace zs::transport {
namespace {

// kPollMs is the pause between result polls; kStepMs is the least time between two steps of a rate
// change.
constexpr uint32_t kPollMs = 5;
constexpr uint32_t kStepMs = 10;
constexpr uint32_t kParityCheckBit = 1u << 1; // fParity of the device-control flags
constexpr uint16_t kRtsCtsHandshake = 0x0100;

uint32_t transfer(D2xxApi::Transfer call, const char* name, FtHandle handle, uint8_t* buffer,
                  uint32_t length, platform::Event* stop, platform::Overlapped& io) {
    const D2xxApi& api = d2xx();
    uint32_t count = 0;
    // A transfer that completes inside the call returns its count at once; only an I/O-pending
    // failure goes on to polling, and any other failure is traced and returns whatever count
    // holds.
    if (call(handle, buffer, length, &count, io.system())) return count;
    if (const uint32_t error = api.lastError(handle); error != platform::kErrorIoPending) {
        trace::callFailed(name, "error", error);
        return count;
    }
    for (;;) {
        // The result call is made with wait 0, so it never blocks; with no stop event the comma
        // expression sleeps and yields false, so polling goes on until completion.
        if (api.result(handle, io.system(), &count, 0)) return count;
        // A stopped transfer is abandoned, not cancelled: the driver still owns the block.
        if (stop ? stop->wait(kPollMs) : (platform::sleepMs(kPollMs), false)) return count;
    }
}

} // namespace

uint32_t ftdiWrite(FtHandle handle, const uint8_t* buffer, uint32_t length, platform::Event* stop,
                   platform::Overlapped& io) {
    return transfer(d2xx().write, "FT_W32_WriteFile", handle, const_cast<uint8_t*>(buffer), length,
                    stop, io);
}

uint32_t ftdiRead(FtHandle handle, uint8_t* buffer, uint32_t length, platform::Event* stop,
                  platform::Overlapped& io) {
    return transfer(d2xx().read, "FT_W32_ReadFile", handle, buffer, length, stop, io);
}

uint32_t ftdiWaiting(FtHandle handle) {
    uint32_t waiting = 0;
    return traceStatus("FT_GetQueueStatus", d2xx().queue(handle, &waiting)) == kD2xxOk ? waiting
                                                                                       : 0;
}

uint32_t ftdiTakeWaiting(FtHandle handle, uint8_t* buffer, uint32_t length) {
    const uint32_t waiting = ftdiWaiting(handle);
    if (waiting == 0) return 0;
    // For example, 300 bytes waiting with length 256 asks for 256, leaving 44 queued.
    const uint32_t wanted = waiting < length ? waiting : length;
    uint32_t count = 0;
    if (!d2xx().read(handle, buffer, wanted, &count, nullptr)) {
        traceLastError("FT_W32_ReadFile", handle);
        return 0;
    }
    // A driver's count past what was asked for is not believed.
    return count < wanted ? count : wanted;
}

bool ftdiWriteNow(FtHandle handle, const uint8_t* data, uint32_t length) {
    uint32_t count = 0;
    if (d2xx().write(handle, const_cast<uint8_t*>(data), length, &count, nullptr)) return true;
    traceLastError("FT_W32_WriteFile", handle);
    return false;
}

void ftdiSetLine(FtHandle handle, uint8_t stopBitsField) {
    const D2xxApi& api = d2xx();
    D2xxLineSettings line;
    if (!api.getLineSettings(handle, &line)) traceLastError("FT_W32_GetCommState", handle);
    line.flags &= ~kParityCheckBit;
    line.length = 28;
    line.byteSize = 8;
    line.stopBits = stopBitsField;
    if (!api.setLineSettings(handle, &line)) traceLastError("FT_W32_SetCommState", handle);
}

void ftdiSetRate(FtHandle handle, uint32_t rate) {
    traceStatus("FT_SetBaudRate", d2xx().rate(handle, rate));
}

void ftdiSetHandshake(FtHandle handle, bool rtsCts) {
    traceStatus("FT_SetFlowControl", d2xx().flow(handle, rtsCts ? kRtsCtsHandshake : 0, 0, 0));
}

int ftdiRateStep(FtHandle handle, LinkKind linkKind, uint32_t rate, int32_t& linkState,
                 uint32_t& stateTime, platform::Event* stop, platform::Overlapped& io) {
    const uint32_t now = platform::tickMs();
    const uint32_t state = static_cast<uint32_t>(linkState);
    const uint32_t step = state & 0xFF;
    // Unsigned subtraction keeps this right across a tick wrap.
    const bool waited = now - stateTime >= kStepMs;
    auto next = [&](uint32_t newState) {
        linkState = static_cast<int32_t>(newState);
        stateTime = now;
    };
    const D2xxApi& api = d2xx();

    // Direct-rate trace: linkState 0x0200 sets the rate, then becomes 0x0201; after 10 ms it jumps
    // by 3 to 0x0204 and returns 1. Step 4 and above then return 0.
    if (isDirectRate(linkKind)) {
        if (step == 0) {
            const uint32_t status = traceStatus("FT_SetBaudRate", api.rate(handle, rate));
            if (status == kD2xxOk) {
                next(state + 1);
                return 0;
            }
            if (status == kD2xxRateRefused) {
                // Moves to the next stage with step 0 and leaves stateTime as it was, so the next
                // stage starts without the 10 ms wait.
                linkState = static_cast<int32_t>((state & ~0xFFu) + 0x100);
                return 1;
            }
            return 0; // any other failure: the next turn tries again
        }
        if (step == 1) {
            if (!waited) return 0;
            next(state + 3);
            return 1;
        }
        return 0;
    }
    if (isPacketSwitched(linkKind)) {
        // DTR is dropped, the rate packet is written 10 ms later, DTR is raised after another 10
        // ms, and step 4 is reached after a final 10 ms.
        switch (step) {
        case 0:
            traceStatus("FT_ClrDtr", api.lineLow(handle));
            next(state + 1);
            return 0;
        case 1: {
            if (!waited) return 0;
            const auto packet = protocol::buildRatePacket(rate);
            ftdiWrite(handle, packet.data(), static_cast<uint32_t>(packet.size()), stop, io);
            next(state + 1);
            return 0;
        }
        case 2:
            if (!waited) return 0;
            traceStatus("FT_SetDtr", api.lineHigh(handle));
            next(state + 1);
            return 0;
        case 3:
            if (!waited) return 0;
            next(state + 1);
            return 1;
        default:
            return 0;
        }
    }
    // A link kind that is neither direct-rate nor packet-switched never finishes the change here.
    return 0;
}

} // namespace zs::transport
