#pragma once
// WinUSB instruments speak in 512-byte frames both ways: a 16-bit head or tag, a control word
// (bit 15 marks the last fragment, whose low byte counts its words), then up to 254 words.
#include "protocol/bytes.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace zs::protocol {

inline constexpr uint32_t kWinUsbFrameSize = 512;
inline constexpr uint32_t kWinUsbFramePayload = 508;
inline constexpr uint16_t kWinUsbLastFragment = 0x8000;
inline constexpr uint32_t kWinUsbFragmentWords = 254; // what one frame carries after its header

// The head of every frame the host sends.
inline constexpr uint16_t kWinUsbCommandHead = 0xAF65;
// Tags of the frames an instrument sends.
inline constexpr uint16_t kWinUsbSignalFragment = 1;
inline constexpr uint16_t kWinUsbStreamFragment = 2;
inline constexpr uint16_t kWinUsbReply = 3;

// The identification exchange: a stream-off command, sent again with the hello control word;
// the hello reply carries the hello mark twice; the identity reply carries the identity mark.
inline constexpr uint16_t kWinUsbHelloControl = 0x1413;
inline constexpr uint16_t kWinUsbHelloMark = 0xEC0D;
inline constexpr uint16_t kWinUsbIdentityMark = 0xAAAA;

using WinUsbFrame = std::array<uint8_t, kWinUsbFrameSize>;

// A frame of head, control word and payload (cut at 508 bytes), zeros after.
WinUsbFrame winUsbFrame(uint16_t control, const uint8_t* payload, size_t length);
// One command: the payload's word count with the last-fragment bit as control.
WinUsbFrame winUsbCommandFrame(const uint8_t* payload, size_t length);
inline WinUsbFrame winUsbCommandFrame(const Bytes& payload) {
    return winUsbCommandFrame(payload.data(), payload.size());
}

// The payload words of an incoming fragment frame by its control word: a full frame's unless
// it is the last, whose low byte counts them, never more than the frame holds.
inline uint32_t winUsbFragmentWords(uint16_t control) {
    if (!(control & kWinUsbLastFragment)) return kWinUsbFragmentWords;
    const uint32_t n = control & 0xFFu;
    return n < kWinUsbFragmentWords ? n : kWinUsbFragmentWords;
}

// A whole frame with this tag.
bool isWinUsbFragment(const uint8_t* frame, uint32_t count, uint16_t tag);

// Joins the fragment frames of one tag into records no longer than `limit`. A run that would
// outgrow it is dropped up to its last fragment (DropRun), or dropped so far and begun again
// with the fragment that did not fit (Restart).
class FragmentJoiner {
  public:
    enum class Overflow { DropRun, Restart };
    FragmentJoiner(uint16_t tag, size_t limit, Overflow overflow);
    // One frame read from the IN pipe; a record when it completes one. The span lives until
    // the next call.
    std::optional<std::span<const uint8_t>> add(const uint8_t* frame, uint32_t count);

  private:
    uint16_t tag_;
    size_t limit_;
    Overflow overflow_;
    std::vector<uint8_t> joined_;
    bool discarding_ = false;
    bool complete_ = false;
};

} // namespace zs::protocol
