#pragma once
#include "platform/event.h"
#include "platform/overlapped.h"
#include "platform/sockets.h"

#include <cstdint>

namespace zs::transport {

using platform::SocketHandle;

// Overlapped socket transfers that end on `stop` (may be null).
// socketSend waits at most kSocketSendTimeoutMs for room: a stop returns 0 and leaves the
// send to the system; a time-out returns 0 and withdraws it.
inline constexpr uint32_t kSocketSendTimeoutMs = 1000;
uint32_t socketSend(SocketHandle socket, const uint8_t* buffer, uint32_t length,
                    platform::Event* stop, platform::Overlapped& io);

// Receives into `buffer`, waiting up to `timeoutMs`. A receive that times out stays posted
// (`*pending` = 1): the next call waits for that same receive, whose bytes land in the
// buffer given when it was posted, so callers pass the same buffer every time. 0 when
// nothing arrived in time, on failure or on stop.
uint32_t socketReceive(SocketHandle socket, uint8_t* buffer, uint32_t length, int32_t* pending,
                       platform::Event* stop, platform::Overlapped& io, uint32_t timeoutMs);

// Sends a line command on the command socket; false only when there is no command socket.
bool lineCommand(SocketHandle commandSocket, uint32_t code, uint32_t value, platform::Event* stop,
                 platform::Overlapped& io);

// One turn of the line-rate change of a TCP link: open the rate window, send the rate packet
// on the data socket, close the window, each 100 ms apart. 1 when this turn finished it.
int tcpRateStep(SocketHandle dataSocket, SocketHandle commandSocket, int32_t channelIndex,
                uint32_t rate, int32_t& linkState, uint32_t& stateTime, platform::Event* stop,
                platform::Overlapped& io);

} // namespace zs::transport
