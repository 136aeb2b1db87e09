#include "transport/stream_datagram.h"

#include "protocol/datagram.h"

#include <cstring>

namespace zs::transport {

std::optional<std::span<const uint8_t>> streamDatagramRecord(const UdpPeer& peer,
                                                             std::span<const uint8_t> datagram,
                                                             const uint8_t* from,
                                                             int32_t fromLength) {
    const auto record = protocol::datagramRecord(datagram);
    if (!record || !from || fromLength < 8) return std::nullopt;
    // A socket address holds the port at byte 2 and the address at byte 4, both in network
    // order, as the peer does.
    uint16_t port;
    uint32_t address;
    std::memcpy(&port, from + 2, sizeof port);
    std::memcpy(&address, from + 4, sizeof address);
    if (port != peer.port || address != peer.address) return std::nullopt;
    return record;
}

} // namespace zs::transport
