#pragma once
#include "support/process_id.h"

#include <cstdint>
#include <string>

namespace zs::test {

// A loopback address of its own for each simulated network instrument, so instruments on
// fixed ports never meet one left by another test or another test program running at once.
inline uint32_t freshLoopbackAddress() {
    static uint32_t next = 0;
    // Spread over 200 second octets even where process ids are multiples of four (Wine's), and
    // from a place of its own in the third: two test processes that share a second octet
    // would otherwise take the same addresses in the same order.
    const uint32_t spread = processId() * 2654435761u;
    const uint32_t process = spread >> 16;
    const uint32_t start = (spread & 0xFFFF) % 250;
    ++next;
    return 0x7F000000u | (20 + process % 200) << 16 | ((start + next) % 250) << 8 | 1;
}

inline std::string dotted(uint32_t a) {
    return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xFF) + "." +
           std::to_string((a >> 8) & 0xFF) + "." + std::to_string(a & 0xFF);
}

inline std::u16string wide(const std::string& s) {
    return std::u16string(s.begin(), s.end());
}

} // namespace zs::test
