/*
 * Attaches network instruments to the device list and reconnects them when their links drop. For
 * Wi-Fi, a TCP command connection is bound to a local address and sends a hello, and the reply's
 * channel code decides how many data connections to open, on consecutive data ports. Each
 * connected channel's record is listed, then identified by identifyDevices, and the I/O threads
 * start. For Ethernet, a UDP query goes to one address or to each adapter's directed broadcast,
 * and each socket's first accepted reply becomes a listed record with its own connected UDP
 * socket, already marked identified. Every record goes into state::lib().devices before the I/O
 * threads are started.
 */
#include "discovery/network_attach.h"

#include "discovery/address_text.h"
#include "discovery/identification.h"
#include "engine/command_engine.h"
#include "engine/io_threads.h"
#include "platform/adapters.h"
#include "platform/clock.h"
#include "platform/little_endian.h"
#include "platform/sockets.h"
#include "platform/text.h"
#include "protocol/datagram.h"
#include "protocol/line_command.h"
#include "state/description_guard.h"
#include "state/library.h"
#include "telemetry/record_decoder.h"
#include "trace/trace.h"
#include "transport/socket_transport.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace zs::discovery {

using platform::kNoSocket;
using platform::SocketAddress;
using platform::SocketHandle;
using state::DevStruct;

namespace {

// The connect timeout serves every TCP connect and the UDP connects; the query wait is a plain
// sleep before any Ethernet reply is read.
constexpr uint32_t kConnectTimeoutMs = 5000;
constexpr uint32_t kHelloTimeoutMs = 150;
constexpr uint32_t kQueryWaitMs = 1000;
constexpr uint32_t kReplyCapacity = 4096;

// Only these three hello codes are recognised; channelsOf gives any other code, or no reply, a
// count of zero.
constexpr uint32_t kChannelCodeOne = 0;
constexpr uint32_t kChannelCodeTwo = 55;
constexpr uint32_t kChannelCodeCombined = 247;

// A query's reply starts as the query did, mark before head.
constexpr uint32_t kReplyWord0 = protocol::kDatagramMark;
constexpr uint32_t kReplyWord1 = protocol::kDatagramHead;

// Both malformed text and an address that parses to 0 give nullopt, so callers treat them alike.
std::optional<uint32_t> parsedAddress(const char16_t* text) {
    const auto narrow = addressText(text);
    if (!narrow) return std::nullopt;
    const uint32_t address = parseDottedAddress(*narrow);
    if (address == 0) return std::nullopt;
    return address;
}

// The first adapter on the device's network.
std::optional<uint32_t> localAddressFor(uint32_t device) {
    // No adapter table means no local address, the same as no matching adapter.
    const auto table = platform::adapterTable();
    if (!table) return std::nullopt;
    for (const auto& a : *table)
        if ((a.address & a.mask) == (device & a.mask)) return a.address;
    return std::nullopt;
}

// "Wi-Fi a.b.c.d:port" for the trace.
std::string wifiName(uint32_t device, uint16_t port) {
    return "Wi-Fi " + platform::formatDottedAddress(device) + ":" + std::to_string(port);
}

// Binds to `local` with port 0, so the system picks the port, then connects within the timeout. On
// any failure the socket is closed and kNoSocket returned; on success the caller owns the socket.
SocketHandle connectedTcp(uint32_t local, uint32_t device, uint16_t port) {
    const SocketHandle s = platform::openTcpSocket();
    if (s == kNoSocket) {
        ZS_TRACE_LINE(wifiName(device, port), ": no socket");
        return kNoSocket;
    }
    if (!platform::bindSocket(s, SocketAddress{local, 0})) {
        ZS_TRACE_LINE(wifiName(device, port), ": cannot bind to ",
                      platform::formatDottedAddress(local));
        platform::closeSocket(s);
        return kNoSocket;
    }
    if (!platform::connectSocket(s, SocketAddress{device, port}, kConnectTimeoutMs)) {
        ZS_TRACE_LINE(wifiName(device, port), ": connect failed within ", kConnectTimeoutMs, " ms");
        platform::closeSocket(s);
        return kNoSocket;
    }
    ZS_TRACE_LINE(wifiName(device, port), ": connected from ",
                  platform::formatDottedAddress(local));
    return s;
}

// Drops the old event and zeroes the overlapped block before making a new event, so the next
// posted operation starts from no leftover state; it is used before the hello and after each
// reconnect.
void freshIoBlock(DevStruct& d) {
    d.ioOverlapped.closeEvent();
    d.ioOverlapped.block = {};
    d.ioOverlapped.ensureEvent();
}

} // namespace

// The hello is nine bytes, the lead byte then zeros. The stop event is made once, manual-reset and
// unsignalled, on the first record and lent to every receive of the reply.
std::optional<uint32_t> helloChannelCode(SocketHandle command, DevStruct& first) {
    const uint8_t hello[9] = {protocol::kChannelHelloLead};
    if (!platform::sendAll(command, hello, sizeof hello)) return std::nullopt;
    if (!first.stopEvent)
        first.stopEvent = std::make_unique<platform::Event>(platform::Event::Reset::Manual, false);
    uint8_t reply[protocol::kChannelHelloReplySize] = {};
    platform::Overlapped io;
    io.ensureEvent();
    int32_t pending = 0;
    uint32_t got = 0;
    // The reply may come in pieces, as any bytes on a stream may.
    const uint32_t deadline = platform::tickMs() + kHelloTimeoutMs;
    while (got < sizeof reply) {
        // At least one receive, however late: what has arrived is taken even then.
        const int32_t left =
            std::max<int32_t>(0, static_cast<int32_t>(deadline - platform::tickMs()));
        const uint32_t n =
            transport::socketReceive(command, reply + got, sizeof reply - got, &pending,
                                     first.stopEvent.get(), io, static_cast<uint32_t>(left));
        got += n;
        if (n == 0 && !pending) break; // closed, or the receive failed
        // A receive given no wait was the last chance: the loop ends after taking what it
        // returned.
        if (left == 0) break;
    }
    // A receive still posted would land in `reply` after this frame is gone.
    if (pending) platform::cancelPosted(command, io);
    // A partial reply counts as no reply.
    if (got != sizeof reply) return std::nullopt;
    // The channel code is the little-endian word right after the reply's first byte.
    return platform::le32(reply + 1);
}

// A given address wins and the table is ignored; adapters whose address is 0 are skipped, and no
// table gives an empty list.
std::vector<uint32_t>
ethernetQueryTargets(std::optional<uint32_t> given,
                     const std::optional<std::vector<platform::AdapterAddress>>& table) {
    if (given) return {*given};
    std::vector<uint32_t> targets;
    if (table)
        for (const auto& a : *table)
            if (a.address != 0) targets.push_back(platform::directedBroadcast(a));
    return targets;
}

namespace {

// The instrument's address and the local one to reach it from (given, or the adapter on its
// network).
struct WiFiAddresses {
    uint32_t device = 0, local = 0;
};
// The device address is parsed first because finding the local adapter needs it; a local text that
// is given must parse, with no fallback to the adapter search.
std::optional<WiFiAddresses> wifiAddresses(const char16_t* localText, const char16_t* deviceText) {
    const auto device = parsedAddress(deviceText);
    if (!device) {
        ZS_TRACE_LINE("Wi-Fi: the instrument's address is not a dotted IPv4 address");
        return std::nullopt;
    }
    const auto local = localText ? parsedAddress(localText) : localAddressFor(*device);
    if (!local) {
        ZS_TRACE_LINE("Wi-Fi ", platform::formatDottedAddress(*device),
                      localText ? ": the local address is not a dotted IPv4 address"
                                : ": no adapter of this host is on its network");
        return std::nullopt;
    }
    return WiFiAddresses{*device, *local};
}

// What the hello reply's channel code announces.
struct WiFiChannels {
    uint32_t count = 0;
    bool combined = false; // both channels in one record stream
};
// A missing code compares unequal to every constant, so it falls through with count 0, as an
// unknown code does; only the traces differ.
WiFiChannels channelsOf(std::optional<uint32_t> code, const WiFiAddresses& at) {
    WiFiChannels c;
    if (code == kChannelCodeOne) {
        c.count = 1;
    } else if (code == kChannelCodeTwo) {
        c.count = 2;
    } else if (code == kChannelCodeCombined) {
        c = {2, true};
    }
    if (!code)
        ZS_TRACE_LINE(wifiName(at.device, kWiFiCommandPort), ": no hello reply within ",
                      kHelloTimeoutMs, " ms: no channel to attach");
    else
        ZS_TRACE_LINE(wifiName(at.device, kWiFiCommandPort), ": hello reply, channel code ", *code,
                      ": ", c.count, c.count == 1 ? " channel" : " channels");
    return c;
}

// Each announced channel's data connection, its record listed.
void listWiFiChannels(std::shared_ptr<DevStruct> (&channels)[2], const WiFiChannels& announced,
                      const WiFiAddresses& at) {
    auto& list = state::lib().devices;
    for (uint32_t i = 0; i < announced.count; ++i) {
        const SocketHandle data =
            connectedTcp(at.local, at.device, static_cast<uint16_t>(kWiFiDataPort + i));
        if (data == kNoSocket) continue;
        DevStruct& d = *channels[i];
        transport::attachTcp(d, data);
        d.wifiLocal = at.local;
        d.wifiDevice = at.device;
        d.channelIndex = static_cast<int32_t>(i);
        d.linkKind = (announced.combined || i == 1) ? transport::LinkKind::TcpChannel1
                                                    : transport::LinkKind::TcpChannel0;
        list.push_back(channels[i]);
    }
}

} // namespace

int attachWiFiDevice(const char16_t* localText, const char16_t* deviceText, int32_t* index) {
    if (index) *index = -1;
    // Sockets must be available before any address is parsed or any socket opened.
    if (!state::lib().useSockets()) {
        ZS_TRACE_LINE("Wi-Fi: sockets unavailable");
        return 0;
    }
    const auto at = wifiAddresses(localText, deviceText);
    if (!at) return 0;

    const SocketHandle command = platform::openTcpSocket();
    if (command == kNoSocket) return 0;
    // Until `shared` takes the command socket, a failure here must close it directly.
    if (!platform::bindSocket(command, SocketAddress{at->local, 0})) {
        ZS_TRACE_LINE(wifiName(at->device, kWiFiCommandPort), ": cannot bind to ",
                      platform::formatDottedAddress(at->local));
        platform::closeSocket(command);
        return 0;
    }
    // Both channels' records share the command connection, which closes with the last.
    auto shared = std::make_shared<transport::auto_close_socket>(command);
    std::shared_ptr<DevStruct> channels[2] = {std::make_shared<DevStruct>(),
                                              std::make_shared<DevStruct>()};
    // Both records hold the command connection before it connects, so it is shared however the
    // attach ends.
    for (auto& c : channels) c->commandSocket = shared;
    if (!platform::connectSocket(command, SocketAddress{at->device, kWiFiCommandPort},
                                 kConnectTimeoutMs)) {
        ZS_TRACE_LINE(wifiName(at->device, kWiFiCommandPort), ": connect failed within ",
                      kConnectTimeoutMs, " ms");
        return 0;
    }
    ZS_TRACE_LINE(wifiName(at->device, kWiFiCommandPort), ": connected from ",
                  platform::formatDottedAddress(at->local));

    // Both records get fresh I/O blocks before the hello borrows channel 0's stop event.
    for (auto& c : channels) freshIoBlock(*c);
    const WiFiChannels announced = channelsOf(helloChannelCode(command, *channels[0]), *at);
    const auto& list = state::lib().devices;
    // The list size before listing tells whether this instrument added any record.
    const size_t listedBefore = list.size();
    listWiFiChannels(channels, announced, *at);
    // Identifies every unidentified record in the list, not only these, and removes those that
    // fail. 1 is still returned when no channel was announced, because the command connection was
    // made.
    identifyDevices(true, 0);
    // Only a record of this instrument has a position to give: an instrument that announced
    // no channel leaves -1 rather than the position of another instrument listed before.
    if (index && list.size() > listedBefore) *index = static_cast<int32_t>(list.size()) - 1;
    engine::startIoThreads();
    return 1;
}

namespace {

// One socket per target, each with the query sent; the targets that could not be sent to are
// left out.
std::vector<SocketHandle> sendEthernetQueries(const std::vector<uint32_t>& targets) {
    const std::vector<uint8_t> query = protocol::datagramCommand(protocol::kDatagramQuery);
    std::vector<SocketHandle> sockets;
    for (uint32_t target : targets) {
        const SocketHandle s = platform::openUdpSocket();
        if (s == kNoSocket) continue;
        // Binds to any local address and port 0; the result is not checked, and a failed send
        // drops the socket below.
        platform::bindSocket(s, SocketAddress{0, 0});
        // A given address may be a broadcast one too (the host's subnet's), which the system
        // refuses to send to from a socket not allowed to broadcast.
        platform::enableBroadcast(s);
        if (!platform::sendTo(s, query.data(), query.size(),
                              SocketAddress{target, kEthernetQueryPort})) {
            ZS_TRACE_LINE("Ethernet: the query to ", platform::formatDottedAddress(target), ":",
                          kEthernetQueryPort, " could not be sent");
            platform::closeSocket(s);
            continue;
        }
        ZS_TRACE_LINE("Ethernet: query sent to ", platform::formatDottedAddress(target), ":",
                      kEthernetQueryPort);
        sockets.push_back(s);
    }
    return sockets;
}

// Names the reply's sender, address and port, for the trace.
std::string ethernetName(const SocketAddress& from) {
    return "Ethernet " + platform::formatDottedAddress(from.address) + ":" +
           std::to_string(from.port);
}

// NotOne keeps reading the same socket; Listed and Failed both end it.
enum class Reply { NotOne, Listed, Failed };

// A datagram that answers the query becomes a record with its own connected socket, its
// identity and first values from the reply.
Reply listEthernetReply(const uint8_t* r, uint32_t length, const SocketAddress& from,
                        std::optional<uint32_t> given) {
    // A reply echoes the mark, head and query words, then carries the type at bytes 12-13 and the
    // program at 14-15, hence at least 16 bytes.
    if (length < 16 || platform::le32(r) != kReplyWord0 || platform::le32(r + 4) != kReplyWord1 ||
        platform::le32(r + 8) != protocol::kDatagramQuery) {
        ZS_TRACE_LINE(ethernetName(from), ": ", length, " bytes that are no query reply");
        return Reply::NotOne;
    }
    if (given && (from.address & ~*given) != 0) {
        ZS_TRACE_LINE(ethernetName(from), ": reply passed over: not from the address given");
        return Reply::NotOne;
    }
    const auto& table = state::lib().description;
    auto d = std::make_shared<DevStruct>();
    d->linkKind = transport::LinkKind::Ethernet;
    // Marked identified so identifyDevices leaves it alone: its identity comes from the reply.
    d->linkState = transport::kIdentificationOver;
    transport::attachUdp(*d, platform::openUdpSocket());
    // On each failure the record is not listed and is released with `d`.
    if (!d->linked()) return Reply::Failed;
    // The peer is stored in network order; reopenEthernet converts it back.
    d->udpPeer = transport::UdpPeer{platform::hostToNetwork16(from.port),
                                    platform::hostToNetwork32(from.address)};
    if (!platform::connectSocket(d->udpSocket, from, kConnectTimeoutMs)) {
        ZS_TRACE_LINE(ethernetName(from), ": the data socket cannot be connected");
        return Reply::Failed;
    }
    d->state.samplingRate = 0;
    // Type and program are little-endian 16-bit words.
    d->state.deviceType = static_cast<uint16_t>(r[12] | r[13] << 8);
    d->state.programNumber = static_cast<uint16_t>(r[14] | r[15] << 8);
    if (!d->selectLayout(table)) {
        ZS_TRACE_LINE(ethernetName(from), ": type ", d->state.deviceType, ", program ",
                      d->state.programNumber, " has no layout in the description");
        return Reply::Failed;
    }
    ZS_TRACE_LINE(ethernetName(from), ": attached: type ", d->state.deviceType, ", program ",
                  d->state.programNumber);
    // Decoding starts at the type word, with the length rounded down to whole words. Example: 23
    // bytes gives 11, rounded to 10.
    telemetry::decodeCheckedByTable(table, std::span<const uint8_t>(r + 12, (length - 12) & ~1u),
                                    d->rows, d->state);
    state::lib().devices.push_back(std::move(d));
    return Reply::Listed;
}

// Each socket's replies, until one is listed or one fails: one instrument per socket.
int listEthernetReplies(const std::vector<SocketHandle>& sockets, std::optional<uint32_t> given) {
    int attached = 0;
    std::vector<uint8_t> reply(kReplyCapacity);
    for (SocketHandle s : sockets) {
        for (;;) {
            SocketAddress from;
            const int n = platform::receiveFrom(s, reply.data(), reply.size(), from, 0);
            if (n <= 0) break;
            const Reply r = listEthernetReply(reply.data(), static_cast<uint32_t>(n), from, given);
            if (r == Reply::NotOne) continue;
            if (r == Reply::Listed) ++attached;
            break;
        }
    }
    return attached;
}

} // namespace

int attachEthDevice(const char16_t* addressText, int32_t* index) {
    if (index) *index = -1;
    if (!state::lib().useSockets()) return 0;
    // The description must be loaded before listEthernetReply selects layouts from it.
    state::ensureDescriptionLoaded();

    std::optional<uint32_t> given;
    if (addressText) {
        given = parsedAddress(addressText);
        if (!given) {
            ZS_TRACE_LINE("Ethernet: the address is not a dotted IPv4 address");
            return 0;
        }
    }
    const std::vector<uint32_t> targets =
        ethernetQueryTargets(given, given ? std::nullopt : platform::adapterTable());
    if (targets.empty()) {
        ZS_TRACE_LINE("Ethernet: no adapter to send the query from");
        return 0;
    }
    const std::vector<SocketHandle> sockets = sendEthernetQueries(targets);
    if (sockets.empty()) return 0; // no query went out: no reply to wait for
    // Replies are read only after this wait, so any that come later go unread.
    platform::sleepMs(kQueryWaitMs);
    const int attached = listEthernetReplies(sockets, given);
    // The query sockets are closed; listed records use their own sockets.
    for (SocketHandle s : sockets) platform::closeSocket(s);

    if (attached == 0) {
        ZS_TRACE_LINE("Ethernet: no instrument attached (replies were awaited ", kQueryWaitMs,
                      " ms)");
        return 0;
    }
    // The last listed record is this call's, since every record it adds goes to the end.
    if (index) *index = static_cast<int32_t>(state::lib().devices.size()) - 1;
    engine::startIoThreads();
    return attached;
}

bool reopenClosedWiFi(DevStruct& d) {
    // A record with no Wi-Fi device address is not a Wi-Fi link and counts as up.
    if (d.wifiDevice == 0) return true;
    // A channel whose last reconnect could not connect has no socket: it connects again too.
    const bool dataClosed = d.tcpSocket == kNoSocket || platform::peerClosed(d.tcpSocket);
    // A record without a command connection cannot have its command connection closed.
    const bool commandClosed = d.commandSocket && (d.commandSocket->socket == kNoSocket ||
                                                   platform::peerClosed(d.commandSocket->socket));
    if (!dataClosed && !commandClosed) return true;
    ZS_TRACE_LINE(transport::linkName(d), ": the instrument closed the ",
                  dataClosed ? "data" : "command", " connection; connecting again");
    // Nothing posted may complete into the record from the old connection.
    platform::cancelPosted(d.tcpSocket, d.streamOverlapped);
    transport::withdrawPostedReceive(d);
    // If this connect fails, the record holds a kNoSocket command connection, which the next call
    // sees as closed and connects again.
    if (commandClosed) {
        // The sibling channel keeps the old one until it is reconnected itself.
        const SocketHandle command = connectedTcp(d.wifiLocal, d.wifiDevice, kWiFiCommandPort);
        d.commandSocket = std::make_shared<transport::auto_close_socket>(command);
    }
    // The old data socket is closed only after its posted operations are cancelled and withdrawn.
    platform::closeSocket(d.tcpSocket);
    d.tcpSocket = connectedTcp(d.wifiLocal, d.wifiDevice,
                               static_cast<uint16_t>(kWiFiDataPort + d.channelIndex));
    freshIoBlock(d);
    // Success depends on the data connection alone, even when the new command connection failed.
    return d.tcpSocket != kNoSocket;
}

bool reopenEthernet(DevStruct& d) {
    // Converts the peer back to host order from the network order stored at listing.
    const SocketAddress peer{platform::networkToHost32(d.udpPeer.address),
                             platform::networkToHost16(d.udpPeer.port)};
    const SocketHandle s = platform::openUdpSocket();
    // The new socket is connected before the old one is touched, so a failure leaves the record as
    // it was.
    if (s == kNoSocket || !platform::connectSocket(s, peer, kConnectTimeoutMs)) {
        platform::closeSocket(s);
        return false;
    }
    // Nothing posted may complete into the record from the old socket.
    platform::cancelPosted(d.udpSocket, d.streamOverlapped);
    transport::withdrawPostedReceive(d);
    // The old socket is closed only after its posted receive is cancelled and withdrawn, then
    // replaced.
    platform::closeSocket(d.udpSocket);
    d.udpSocket = s;
    freshIoBlock(d);
    return true;
}

} // namespace zs::discovery
