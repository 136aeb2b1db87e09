#include "platform/clock.h"
#include "transport/device_link.h"
#include "transport/links/links.h"
#include "transport/socket_transport.h"

namespace zs::transport::links {
namespace {

// A socket link closes after a pause, so the instrument sees the last command before the
// connection goes; a receive may still be posted into the record's buffer until it settles.
void closeSocketLink(DeviceLink& link, SocketHandle& socket) {
    if (socket == kNoSocket) return;
    platform::sleepMs(100);
    platform::closeSocket(socket);
    socket = kNoSocket;
    platform::settlePosted(link.ioOverlapped);
    platform::settlePosted(link.streamOverlapped);
}

void withdrawPosted(DeviceLink& link) {
    if (link.ioOverlapped.posted != platform::PostedIo::None)
        platform::cancelPosted(link.ioOverlapped.postedSocket, link.ioOverlapped);
    link.readPending = 0;
}

} // namespace

// Wi-Fi: the data channel's TCP connection, line control on the shared command socket.
constinit const LinkOps kTcpLink{
    Carrier::Tcp,
    [](const DeviceLink& link) { return link.tcpSocket != kNoSocket; },
    [](DeviceLink& link, const uint8_t* buffer, uint32_t length, platform::Event* stop,
       platform::Overlapped& io) { return socketSend(link.tcpSocket, buffer, length, stop, io); },
    [](DeviceLink& link, uint8_t* buffer, uint32_t length, platform::Event* stop,
       platform::Overlapped& io, int32_t* readPending, uint32_t timeoutMs) {
        return socketReceive(link.tcpSocket, buffer, length, readPending, stop, io, timeoutMs);
    },
    // A plain send: the I/O thread may have a receive posted on the record's block. It ends at
    // the stop, or gives up on a peer that has stopped reading.
    [](DeviceLink& link, const uint8_t* data, uint32_t length, platform::Event* stop) {
        platform::sendAllWithin(link.tcpSocket, data, length, stop, kSocketSendTimeoutMs);
    },
    [](DeviceLink& link, uint32_t rate, platform::Event* stop) {
        return tcpRateStep(link.tcpSocket, link.commandSocketHandle(), link.channelIndex, rate,
                           link.linkState, link.stateTime, stop, link.ioOverlapped);
    },
    [](DeviceLink& link) { closeSocketLink(link, link.tcpSocket); },
    withdrawPosted,
    [](const DeviceLink& link) {
        const std::string channel = "channel " + std::to_string(link.channelIndex);
        if (link.wifiDevice == 0) return "Wi-Fi " + channel;
        return "Wi-Fi " + dotted(link.wifiDevice) + " " + channel;
    },
};

// Ethernet: one connected UDP socket; the instrument's rate is not changed.
constinit const LinkOps kUdpLink{
    Carrier::Udp,
    [](const DeviceLink& link) { return link.udpSocket != kNoSocket; },
    [](DeviceLink& link, const uint8_t* buffer, uint32_t length, platform::Event* stop,
       platform::Overlapped& io) { return socketSend(link.udpSocket, buffer, length, stop, io); },
    [](DeviceLink& link, uint8_t* buffer, uint32_t length, platform::Event* stop,
       platform::Overlapped& io, int32_t* readPending, uint32_t timeoutMs) {
        return socketReceive(link.udpSocket, buffer, length, readPending, stop, io, timeoutMs);
    },
    [](DeviceLink& link, const uint8_t* data, uint32_t length, platform::Event* stop) {
        platform::sendDatagramWithin(link.udpSocket, data, length, stop, kSocketSendTimeoutMs);
    },
    [](DeviceLink&, uint32_t, platform::Event*) { return 1; },
    [](DeviceLink& link) { closeSocketLink(link, link.udpSocket); },
    withdrawPosted,
    [](const DeviceLink& link) {
        return "Ethernet " + dotted(platform::hostToNetwork32(link.udpPeer.address)) + ":" +
               std::to_string(platform::hostToNetwork16(link.udpPeer.port));
    },
};

} // namespace zs::transport::links
