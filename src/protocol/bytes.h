/*
 * Appends values low byte first, and longs low word first.
 */
#pragma once
// Little-endian words and longs appended to a frame being built.
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace zs::protocol {

using Bytes = std::vector<uint8_t>;

inline void putWord(Bytes& out, uint16_t w) {
    out.push_back(static_cast<uint8_t>(w));
    out.push_back(static_cast<uint8_t>(w >> 8));
}

// 0x12345678 appends 78 56 34 12.
inline void putLong(Bytes& out, uint32_t v) {
    putWord(out, static_cast<uint16_t>(v));
    putWord(out, static_cast<uint16_t>(v >> 16));
}

inline Bytes wordBytes(std::initializer_list<uint16_t> words) {
    Bytes out;
    out.reserve(2 * words.size());
    for (uint16_t w : words) putWord(out, w);
    return out;
}

} // namespace zs::protocol
