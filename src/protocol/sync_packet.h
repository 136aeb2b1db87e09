#pragma once
// Sync packets: 11 22 33 44, a 16-bit length (lowest bit ignored), the payload and its 16-bit
// word sum. Both directions use the one form.
#include "protocol/bytes.h"
#include "protocol/packet_parser.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace zs::protocol {

inline constexpr std::array<uint8_t, 4> kSyncBytes = {0x11, 0x22, 0x33, 0x44};
inline constexpr size_t kSyncMaxWords = 32767; // the length field counts bytes in 16 bits

// Empty when the words do not fit the length field.
Bytes syncPacket(const uint16_t* words, size_t count);

// A bad checksum is reported on the debug output.
class CDinPacketProcess : public CPacketProcess {
  public:
    using CPacketProcess::CPacketProcess;
    bool process(const uint8_t* bytes, uint32_t length, uint32_t& position) override;
};

} // namespace zs::protocol
