#pragma once
#include "transport/device_link.h"

#include <cstdint>
#include <optional>
#include <span>

namespace zs::transport {

// The record a stream datagram carries when it comes from the instrument's own address and
// port (`from`: the sender's socket address as the receive stored it); nothing otherwise.
std::optional<std::span<const uint8_t>> streamDatagramRecord(const UdpPeer& peer,
                                                             std::span<const uint8_t> datagram,
                                                             const uint8_t* from,
                                                             int32_t fromLength);

} // namespace zs::transport
