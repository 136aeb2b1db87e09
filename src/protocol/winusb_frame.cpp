/*
 * Builds 512-byte WinUSB command frames and joins incoming fragment frames of one tag into
 * records. FragmentJoiner appends each fragment's payload words until a frame carries the
 * last-fragment bit, and keeps the joined bytes until the following call clears them.
 */
#include "protocol/winusb_frame.h"

#include "platform/little_endian.h"

#include <cstring>

namespace zs::protocol {

WinUsbFrame winUsbFrame(uint16_t control, const uint8_t* payload, size_t length) {
    WinUsbFrame frame{};
    const size_t n = length >= kWinUsbFramePayload ? kWinUsbFramePayload : length;
    frame[0] = static_cast<uint8_t>(kWinUsbCommandHead);
    frame[1] = static_cast<uint8_t>(kWinUsbCommandHead >> 8);
    frame[2] = static_cast<uint8_t>(control);
    frame[3] = static_cast<uint8_t>(control >> 8);
    if (n && payload) std::memcpy(frame.data() + 4, payload, n);
    return frame;
}

WinUsbFrame winUsbCommandFrame(const uint8_t* payload, size_t length) {
    const size_t n = length >= kWinUsbFramePayload ? kWinUsbFramePayload : length;
    // The word count is n >> 1, so a 10-byte payload gives control 0x8005.
    return winUsbFrame(static_cast<uint16_t>((n >> 1) | kWinUsbLastFragment), payload, n);
}

bool isWinUsbFragment(const uint8_t* frame, uint32_t count, uint16_t tag) {
    // Only a full 512-byte read whose first 16-bit word is the tag counts as a fragment.
    return count == kWinUsbFrameSize && platform::le16(frame) == tag;
}

FragmentJoiner::FragmentJoiner(uint16_t tag, size_t limit, Overflow overflow)
    : tag_(tag), limit_(limit), overflow_(overflow) {
    joined_.reserve(limit);
}

std::optional<std::span<const uint8_t>> FragmentJoiner::add(const uint8_t* f, uint32_t count) {
    // Clearing waits for the next call so that the span returned last time stays valid until then.
    if (complete_) {
        joined_.clear();
        complete_ = false;
    }
    if (!isWinUsbFragment(f, count, tag_)) return std::nullopt;
    const uint16_t control = platform::le16(f + 2);
    const uint32_t words = winUsbFragmentWords(control);
    // For example, with limit 1016, two full fragments of 508 bytes each fit and a third
    // overflows.
    if (!discarding_ && joined_.size() + 2 * words <= limit_) {
        joined_.insert(joined_.end(), f + 4, f + 4 + 2 * words);
    } else if (overflow_ == Overflow::Restart) {
        joined_.assign(f + 4, f + 4 + 2 * words);
    } else {
        // discarding_ stays set until the last fragment, so the whole run yields nothing.
        joined_.clear();
        discarding_ = true;
    }
    if (!(control & kWinUsbLastFragment)) return std::nullopt;
    const bool whole = !discarding_;
    discarding_ = false;
    complete_ = true;
    if (!whole) return std::nullopt;
    return std::span<const uint8_t>(joined_);
}

} // namespace zs::protocol
