#pragma once
// Tagged packets: "kX-wave", a variant byte, a 16-bit length and, by variant, a payload with
// a byte sum after it (form 1), or a 16-bit word sum (variant "2") or folded 32-bit sum
// (variant "3") before it. The host sends form 1; instruments send every form.
#include "protocol/bytes.h"
#include "protocol/packet_parser.h"

#include <cstddef>
#include <cstdint>

namespace zs::protocol {

inline constexpr char kTaggedSignature[] = "kX-wave"; // 7 characters on the wire
inline constexpr size_t kTaggedHeaderSize = 10;       // signature, variant, length
inline constexpr size_t kTaggedMaxPayload = 65535;

// Form 1 with the given variant byte. Empty when the payload does not fit the length field.
Bytes taggedPacket(const uint8_t* payload, size_t length, uint8_t variant = 0);
inline Bytes taggedPacket(const Bytes& payload) {
    return taggedPacket(payload.data(), payload.size());
}

// A bad checksum is reported on the debug output.
class CDoutPacketProcess : public CPacketProcess {
  public:
    using CPacketProcess::CPacketProcess;
    bool process(const uint8_t* bytes, uint32_t length, uint32_t& position) override;
    uint8_t variant() const override { return variantByte_; }

  private:
    void resync(uint8_t byte);
    uint8_t variantByte_ = 0;
};

} // namespace zs::protocol
