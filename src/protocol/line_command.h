#pragma once
// A Wi-Fi instrument's command socket takes line commands: 0x1B, a code and a value (each a
// little-endian long).
#include <array>
#include <cstdint>

namespace zs::protocol {

inline constexpr uint8_t kLineCommandLead = 0x1B;
// The hello on a new command connection has this lead and eight zero bytes; the reply is the
// lead and the channel code (a little-endian long).
inline constexpr uint8_t kChannelHelloLead = 0x11;
inline constexpr uint32_t kChannelHelloReplySize = 5;

// Line-command codes: the rate-change window and the instrument's reset line, by data
// channel of the network instrument.
inline uint32_t rateWindowCode(int32_t channelIndex) {
    return channelIndex ? 32 : 16;
}
inline uint32_t resetLineCode(int32_t channelIndex) {
    return channelIndex ? 1 : 64;
}
inline constexpr uint32_t kRateWindowOpen = 0x30;
inline constexpr uint32_t kRateWindowClose = 0;
inline constexpr uint32_t kResetLineAssert = 0x41;
inline constexpr uint32_t kResetLineRelease = 0;

inline std::array<uint8_t, 9> lineCommand(uint32_t code, uint32_t value) {
    return {kLineCommandLead,
            static_cast<uint8_t>(code),
            static_cast<uint8_t>(code >> 8),
            static_cast<uint8_t>(code >> 16),
            static_cast<uint8_t>(code >> 24),
            static_cast<uint8_t>(value),
            static_cast<uint8_t>(value >> 8),
            static_cast<uint8_t>(value >> 16),
            static_cast<uint8_t>(value >> 24)};
}

} // namespace zs::protocol
