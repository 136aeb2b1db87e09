/*
 * Builds host command datagrams as five longs (head, mark, command, mark, head) followed by the
 * raw payload. It also picks the record out of an instrument datagram by checking the datagram's
 * eight start bytes and its 16-bit type.
 */
#include "protocol/datagram.h"

#include "platform/little_endian.h"

#include <cstring>

namespace zs::protocol {
namespace {

constexpr uint8_t kRecordStart[8] = {0x34, 0x75, 0x85, 0x84, 0xCB, 0x8A, 0x7A, 0x7B};
// The record begins right after the eight start bytes and the two type bytes.
constexpr uint32_t kRecordOffset = 10;
// The instruments mark a datagram that carries a record with either of two types.
constexpr uint16_t kRecordType = 10;
constexpr uint16_t kRecordTypeAlt = 9;

} // namespace

Bytes datagramCommand(uint32_t command, const uint8_t* payload, size_t length) {
    Bytes out;
    // The framing is twenty bytes, so a query with no payload is exactly 20 bytes long.
    out.reserve(20 + length);
    putLong(out, kDatagramHead);
    putLong(out, kDatagramMark);
    putLong(out, command);
    putLong(out, kDatagramMark);
    putLong(out, kDatagramHead);
    if (length) out.insert(out.end(), payload, payload + length);
    return out;
}

std::optional<std::span<const uint8_t>> datagramRecord(std::span<const uint8_t> datagram) {
    const uint8_t* b = datagram.data();
    // Twelve bytes are the least that lets both the start and the type be read; a 12-byte datagram
    // yields a two-byte record.
    if (datagram.size() < 12 || std::memcmp(b, kRecordStart, sizeof kRecordStart) != 0)
        return std::nullopt;
    const uint16_t type = platform::le16(b + 8);
    if (type != kRecordType && type != kRecordTypeAlt) return std::nullopt;
    return datagram.subspan(kRecordOffset);
}

} // namespace zs::protocol
