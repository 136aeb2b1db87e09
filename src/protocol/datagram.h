#pragma once
// Ethernet instruments take commands in datagrams framed by a head and a mark (each a
// little-endian long), the command between them, then a payload of whole longs; they send
// their records in datagrams that start with the mark and head and carry a record type.
#include "protocol/bytes.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace zs::protocol {

inline constexpr uint32_t kDatagramHead = 0x7B7A8ACB;
inline constexpr uint32_t kDatagramMark = 0x84857534;
inline constexpr uint32_t kDatagramStream = 8;
inline constexpr uint32_t kDatagramStreamOn = 0x80000000;
inline constexpr uint32_t kDatagramQuery = 7;    // who is there; the reply echoes it
inline constexpr uint32_t kDatagramCommand = 11; // carries an instrument command's words

Bytes datagramCommand(uint32_t command, const uint8_t* payload = nullptr, size_t length = 0);

// The record a stream datagram carries; nothing when it is not one.
std::optional<std::span<const uint8_t>> datagramRecord(std::span<const uint8_t> datagram);

} // namespace zs::protocol
