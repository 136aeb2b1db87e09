/*
 * Writes sync packets and cuts them out of a byte stream. syncPacket emits the four sync bytes,
 * the byte length, the words and their wrapping 16-bit sum. CDinPacketProcess walks the same
 * layout with one state per field, keeping state_, count_, sum_ and cursor_ in the base class
 * between calls, so a packet may arrive in any number of pieces.
 */
#include "protocol/sync_packet.h"

#include "trace/debug_output.h"

#include <cstring>

namespace zs::protocol {
namespace {

constexpr uint8_t kSync[4] = {0x11, 0x22, 0x33, 0x44};

// Sync-packet states.
enum : uint32_t {
    kAwaitSync = 0, // .. 3: awaiting kSync[state]; at 0 nothing has matched
    kDinLengthLow = kAwaitSync + sizeof kSync,
    kDinLengthHigh = 5,
    kDinPayloadLow = 6,
    kDinPayloadHigh = 7,
    kDinSumLow = 8,
    kDinSumHigh = 9,
};

} // namespace

Bytes syncPacket(const uint16_t* words, size_t count) {
    if (count > kSyncMaxWords) return {};
    Bytes out(kSyncBytes.begin(), kSyncBytes.end());
    out.reserve(kSyncBytes.size() + 2 + 2 * count + 2);
    // The length field counts bytes, so two words give 4.
    putWord(out, static_cast<uint16_t>(2 * count));
    uint16_t sum = 0;
    for (size_t i = 0; i < count; ++i) {
        putWord(out, words[i]);
        // The sum wraps at 16 bits; for example, words 0xFFFF and 2 give 1.
        sum = static_cast<uint16_t>(sum + words[i]);
    }
    putWord(out, sum);
    return out;
}

bool CDinPacketProcess::process(const uint8_t* bytes, uint32_t length, uint32_t& position) {
    while (position < length) {
        if (state_ == kAwaitSync) {
            // With nothing matched, the search jumps straight to the next 0x11; if none is left,
            // every byte has been used.
            position = findStart(bytes, length, position, kSync[0]);
            if (position == length) return false;
        }
        // Whole words of payload go in at once.
        if (state_ == kDinPayloadLow && count_ >= 2 && length - position >= 2) {
            // The payload length is always even here, so n, rounded down to even and capped at
            // count_, keeps word alignment. The low byte of each word is added unshifted and the
            // high byte shifted by 8, as in the byte path.
            uint32_t n = (length - position) & ~1u;
            if (n > count_) n = count_;
            const uint8_t* src = bytes + position;
            uint32_t sum = sum_;
            for (uint32_t i = 0; i < n; i += 2)
                sum += src[i] | static_cast<uint32_t>(src[i + 1]) << 8;
            std::memcpy(cursor_, src, n);
            cursor_ += n;
            sum_ = sum;
            count_ -= n;
            position += n;
            if (count_ == 0) state_ = kDinSumLow;
            continue;
        }
        const uint8_t b = bytes[position++];
        switch (state_) {
        case kAwaitSync:
        case kAwaitSync + 1:
        case kAwaitSync + 2:
        case kAwaitSync + 3:
            // On a mismatch the byte itself may begin a new sync, so 11 11 22 33 44 still matches.
            if (b == kSync[state_ - kAwaitSync])
                ++state_;
            else
                state_ = b == kSync[0] ? kAwaitSync + 1 : kAwaitSync;
            break;
        case kDinLengthLow:
            count_ = b;
            state_ = kDinLengthHigh;
            break;
        case kDinLengthHigh: {
            // The lowest bit is cleared, so length bytes 05 00 give a 4-byte payload.
            const uint32_t l = (count_ | static_cast<uint32_t>(b) << 8) & ~1u;
            // A zero or too-long length drops back to the search without re-scanning the length
            // bytes.
            if (l == 0 || l > capacity_) {
                state_ = kAwaitSync;
                break;
            }
            count_ = l;
            payloadLength_ = l;
            cursor_ = payload_;
            sum_ = 0;
            state_ = kDinPayloadLow;
            break;
        }
        case kDinPayloadLow:
            *cursor_++ = b;
            sum_ += b;
            state_ = kDinPayloadHigh;
            break;
        case kDinPayloadHigh:
            *cursor_++ = b;
            sum_ += static_cast<uint32_t>(b) << 8;
            count_ -= 2;
            state_ = count_ == 0 ? kDinSumLow : kDinPayloadLow;
            break;
        case kDinSumLow:
            expectedSum_ = b;
            state_ = kDinSumHigh;
            break;
        case kDinSumHigh:
            expectedSum_ |= static_cast<uint32_t>(b) << 8;
            // The 32-bit running sum is compared only in its low 16 bits.
            if ((sum_ & 0xFFFF) == (expectedSum_ & 0xFFFF)) {
                state_ = kAwaitSync;
                return true;
            }
            trace::debugOutput("CDinPacketProcess CSum error [3]\n");
            state_ = b == kSync[0] ? kAwaitSync + 1 : kAwaitSync;
            break;
        default:
            state_ = kAwaitSync;
            break;
        }
    }
    return false;
}

} // namespace zs::protocol
