#pragma once
// What identification sends an instrument to learn what it is, by family: the tagged family's
// query (a tagged packet of two zero words) and acknowledge (the stream-on two-byte command);
// the sync family's program-list request (the sync packet of two zero words), program
// selection and wake-up. Replies that list rates carry the identity mark in their third word.
#include "protocol/bytes.h"
#include "protocol/command_codes.h"
#include "protocol/sync_packet.h"
#include "protocol/tagged_packet.h"

#include <cstdint>

namespace zs::protocol {

inline constexpr uint16_t kRateListMark = 0xAAAA;
// The wake-up's first word; the rest of its 25 words are zero.
inline constexpr uint16_t kWakeUpWord = 0xFFCD;
inline constexpr size_t kWakeUpWords = 25;

inline Bytes taggedQuery() {
    return taggedPacket(wordBytes({0, 0}));
}

inline Bytes taggedAcknowledge() {
    const auto bytes = twoByteCommand(byte(TwoByteCommand::StreamOn));
    return Bytes(bytes.begin(), bytes.end());
}

inline Bytes programListRequest() {
    const uint16_t words[] = {0, 0};
    return syncPacket(words, 2);
}

inline Bytes programSelect(uint16_t program) {
    const uint16_t words[] = {0, program};
    return syncPacket(words, 2);
}

// Sent with two zero bytes after the packet.
inline Bytes wakeUp() {
    uint16_t words[kWakeUpWords] = {kWakeUpWord};
    Bytes out = syncPacket(words, kWakeUpWords);
    out.insert(out.end(), 2, 0);
    return out;
}

} // namespace zs::protocol
