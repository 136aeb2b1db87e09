#include "platform/clock.h"
#include "platform/pauses.h"
#include "platform/text.h"
#include "protocol/line_command.h"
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

// The transfers and the close of a socket link, on the socket it carries.
template <SocketHandle DeviceLink::*kSocket>
struct On {
    static bool open(const DeviceLink& link) { return link.*kSocket != kNoSocket; }
    static uint32_t write(DeviceLink& link, const uint8_t* buffer, uint32_t length,
                          platform::Event* stop, platform::Overlapped& io) {
        return socketSend(link.*kSocket, buffer, length, stop, io);
    }
    static uint32_t read(DeviceLink& link, uint8_t* buffer, uint32_t length, platform::Event* stop,
                         platform::Overlapped& io, int32_t* readPending, uint32_t timeoutMs) {
        return socketReceive(link.*kSocket, buffer, length, readPending, stop, io, timeoutMs);
    }
    static void close(DeviceLink& link) { closeSocketLink(link, link.*kSocket); }
};
using Tcp = On<&DeviceLink::tcpSocket>;
using Udp = On<&DeviceLink::udpSocket>;

// --- Wi-Fi: the data channel's TCP connection, line control on the shared command socket ---

// A plain send: the I/O thread may have a receive posted on the record's block. It ends at the
// stop, or gives up on a peer that has stopped reading.
void tcpCommand(DeviceLink& link, const uint8_t* data, uint32_t length, platform::Event* stop) {
    platform::sendAllWithin(link.tcpSocket, data, length, stop, kSocketSendTimeoutMs);
}

int tcpRate(DeviceLink& link, uint32_t rate, platform::Event* stop) {
    return tcpRateStep(link.tcpSocket, link.commandSocketHandle(), link.channelIndex, rate,
                       link.linkState, link.stateTime, stop, link.ioOverlapped);
}

bool tcpResetLine(DeviceLink& link, bool assert, platform::Event* stop) {
    const SocketHandle command = link.commandSocketHandle();
    if (command == kNoSocket) return false;
    const auto bytes =
        protocol::lineCommand(protocol::resetLineCode(link.channelIndex),
                              assert ? protocol::kResetLineAssert : protocol::kResetLineRelease);
    platform::sendAllWithin(command, bytes.data(), bytes.size(), stop, kSocketSendTimeoutMs);
    return true;
}

// Only the sync family's channel has a reset line to pulse.
void tcpResetInstrument(DeviceLink& link, platform::Event* stop) {
    if (!Tcp::open(link) || !isSyncFamily(link.linkKind) || !tcpResetLine(link, true, stop)) return;
    platform::Pauses pause(stop);
    pause(350);
    tcpResetLine(link, false, stop);
    pause(950);
}

std::string tcpName(const DeviceLink& link) {
    const std::string channel = "channel " + std::to_string(link.channelIndex);
    if (link.wifiDevice == 0) return "Wi-Fi " + channel;
    return "Wi-Fi " + platform::formatDottedAddress(link.wifiDevice) + " " + channel;
}

// --- Ethernet: one connected UDP socket; the instrument's rate is not changed ---

void udpCommand(DeviceLink& link, const uint8_t* data, uint32_t length, platform::Event* stop) {
    platform::sendDatagramWithin(link.udpSocket, data, length, stop, kSocketSendTimeoutMs);
}

std::string udpName(const DeviceLink& link) {
    return "Ethernet " +
           platform::formatDottedAddress(platform::hostToNetwork32(link.udpPeer.address)) + ":" +
           std::to_string(platform::hostToNetwork16(link.udpPeer.port));
}

} // namespace

constinit const LinkOps kTcpLink{
    .carrier = Carrier::Tcp,
    .isOpen = Tcp::open,
    .write = Tcp::write,
    .read = Tcp::read,
    .readAvailable = Tcp::read,
    .takeWaiting = notPolled,
    .command = tcpCommand,
    .rateStep = tcpRate,
    .lines = {noBitBang, noLineHold, noLineRate, noLineSetUp, tcpResetLine, tcpResetInstrument},
    .tagged = &protocol::kTaggedOverTcp,
    .sync = &protocol::kSyncOverTcp,
    .programSettleMs = 0,
    .close = Tcp::close,
    .withdrawPosted = withdrawPosted,
    .name = tcpName,
};

constinit const LinkOps kUdpLink{
    .carrier = Carrier::Udp,
    .isOpen = Udp::open,
    .write = Udp::write,
    .read = Udp::read,
    .readAvailable = Udp::read,
    .takeWaiting = notPolled,
    .command = udpCommand,
    .rateStep = fixedRate,
    .lines = kNoLines,
    .tagged = &protocol::kTaggedOverUdp,
    .sync = &protocol::kSyncOverUdp,
    .programSettleMs = 0,
    .close = Udp::close,
    .withdrawPosted = withdrawPosted,
    .name = udpName,
};

} // namespace zs::transport::links
