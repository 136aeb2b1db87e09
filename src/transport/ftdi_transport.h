#pragma once
#include "platform/event.h"
#include "platform/overlapped.h"
#include "transport/d2xx.h"
#include "transport/link_kind.h"

#include <cstdint>

namespace zs::transport {

// Byte transfers over a D2XX handle: a pending transfer is polled with the result call,
// waiting up to 5 ms on `stop` (may be null) between polls. A stop returns the count so far
// (normally 0) and leaves the transfer pending. 0 on failure.
uint32_t ftdiWrite(FtHandle handle, const uint8_t* buffer, uint32_t length, platform::Event* stop,
                   platform::Overlapped& io);
uint32_t ftdiRead(FtHandle handle, uint8_t* buffer, uint32_t length, platform::Event* stop,
                  platform::Overlapped& io);

// Plain I/O, for handles opened without overlapping: what waits in the receive queue (0 when
// nothing does or the call fails); at most `length` bytes of it, read at once; a write that is
// over when it returns (false on failure).
uint32_t ftdiWaiting(FtHandle handle);
uint32_t ftdiTakeWaiting(FtHandle handle, uint8_t* buffer, uint32_t length);
bool ftdiWriteNow(FtHandle handle, const uint8_t* data, uint32_t length);

// The chip's serial line: parity checking off, 8 data bits, structure length 28 and
// `stopBitsField` as the device-control block's stop-bits field holds it (0: one stop bit);
// the line rate; RTS/CTS handshake on or off.
void ftdiSetLine(FtHandle handle, uint8_t stopBitsField);
void ftdiSetRate(FtHandle handle, uint32_t rate);
void ftdiSetHandshake(FtHandle handle, bool rtsCts);

// One turn of the line-rate change of an FTDI link (stage in linkState bits 8 and up, step in
// bits 0-7, stateTime the tick of the last step). Returns 1 when this turn finished the
// change (step 4) or the rate was refused (next stage, step 0), else 0.
int ftdiRateStep(FtHandle handle, LinkKind linkKind, uint32_t rate, int32_t& linkState,
                 uint32_t& stateTime, platform::Event* stop, platform::Overlapped& io);

} // namespace zs::transport
