/*
 * Reassembles framed packets from a byte stream that arrives in chunks of any size, with two
 * byte-at-a-time state machines that keep their place in state_ across calls. CDoutPacketProcess
 * looks for a seven-byte signature, then reads a variant byte that picks one of three layouts of
 * little-endian length, checksum and payload. CDinPacketProcess looks for a four-byte sync, then
 * reads a length, 16-bit payload words and a trailing sum. Both copy the payload into the buffer
 * set up by the CPacketProcess constructors. They return true, with position just past the frame,
 * once its sum matches, and the caller then calls again from that position.
 */
#include "transport/packet_process.h"

#include "trace/debug_output.h"

#include <cstring>

namespace zs::transport {
namespace {

constexpr uint8_t kSignature[7] = {'k', 'X', '-', 'w', 'a', 'v', 'e'};
constexpr uint8_t kSync[4] = {0x11, 0x22, 0x33, 0x44};

// Tagged-packet states, by variant.
enum : uint32_t {
    kAwaitSignature = 0, // .. 6: awaiting kSignature[state]; at 0 nothing has matched
    // 7: the byte after a full signature picks the frame layout.
    kVariant = kAwaitSignature + sizeof kSignature,
    kForm1LengthLow = 8,
    kForm1LengthHigh = 9,
    kForm1Payload = 10,
    kForm1Sum = 11,
    kV2LengthLow = 15,
    kV2LengthHigh = 16,
    kV2SumLow = 17,
    kV2SumHigh = 18,
    kV2PayloadLow = 19,
    kV2PayloadHigh = 20,
    kV3LengthLow = 23,
    kV3LengthHigh = 24,
    kV3SumLow = 25,
    kV3SumHigh = 26,
    kV3Payload0 = 27, // .. 30
};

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

// Skips to the next candidate first byte of a frame: the search with nothing matched runs at
// memchr speed.
uint32_t findStart(const uint8_t* bytes, uint32_t length, uint32_t position, uint8_t first) {
    const void* p = std::memchr(bytes + position, first, length - position);
    // With no candidate, every remaining byte is skipped and position becomes length.
    return p ? static_cast<uint32_t>(static_cast<const uint8_t*>(p) - bytes) : length;
}

} // namespace

// Owns a fresh buffer of capacity bytes, at least one, so payload_ is never null; with capacity 0
// every frame length fails the length check.
CPacketProcess::CPacketProcess(uint32_t capacity)
    : bufferSize_(capacity), capacity_(capacity), payload_(new uint8_t[capacity ? capacity : 1]),
      cursor_(payload_), ownsPayload_(true) {}

// Uses the caller's buffer, which is never freed here and must outlive this object; a null buffer
// forces capacity 0, so every length is rejected and payload_ is never written.
CPacketProcess::CPacketProcess(uint32_t capacity, uint8_t* lentBuffer)
    : bufferSize_(lentBuffer ? capacity : 0), capacity_(bufferSize_), payload_(lentBuffer),
      cursor_(lentBuffer), ownsPayload_(false) {}

CPacketProcess::~CPacketProcess() {
    if (ownsPayload_) delete[] payload_;
}

// A mismatching byte that is itself the first signature byte starts a new match, so "kXk" followed
// by "X-wave" still syncs on the second 'k'.
void CDoutPacketProcess::resync(uint8_t byte) {
    state_ = byte == kSignature[0] ? kAwaitSignature + 1 : kAwaitSignature;
}

// Consumes bytes until a frame completes (true, position just past its last byte) or the input
// runs out (false, position == length); a partial frame stays in state_, count_, sum_ and cursor_
// for the next call.
bool CDoutPacketProcess::process(const uint8_t* bytes, uint32_t length, uint32_t& position) {
    while (position < length) {
        if (state_ == kAwaitSignature) {
            position = findStart(bytes, length, position, kSignature[0]);
            if (position == length) return false;
        }
        // A run of form-1 payload bytes goes in at once.
        if (state_ == kForm1Payload) {
            uint32_t n = length - position;
            // count_ is the payload still owed, so the copy stops at the frame's end and leaves
            // the sum byte for the switch.
            if (n > count_) n = count_;
            const uint8_t* src = bytes + position;
            uint32_t sum = sum_;
            for (uint32_t i = 0; i < n; ++i) sum += src[i];
            std::memcpy(cursor_, src, n);
            cursor_ += n;
            sum_ = sum;
            count_ -= n;
            position += n;
            if (count_ == 0) state_ = kForm1Sum;
            continue;
        }
        // Whole words of a variant "2" or "3" payload go in at once; the last word takes the
        // byte path, which checks the sum.
        if ((state_ == kV2PayloadLow || state_ == kV3Payload0) && count_ > 4) {
            const uint32_t word = state_ == kV2PayloadLow ? 2 : 4;
            // n is whole words, so the word state stays aligned, and it stops one word short of
            // the end: variant 3 with count_ 12 and 10 bytes at hand copies 8 and leaves 4 for the
            // byte path.
            uint32_t n = (length - position) / word * word;
            if (n > count_ - word) n = count_ - word;
            // With less than a word at hand, n is 0 and the byte goes through the switch.
            if (n != 0) {
                const uint8_t* src = bytes + position;
                uint32_t sum = sum_;
                if (word == 2) {
                    // Variant 2 subtracts each word from the sum sent ahead of the payload, so a
                    // good frame leaves 0 in the low 16 bits.
                    for (uint32_t i = 0; i < n; i += 2)
                        sum -= src[i] | static_cast<uint32_t>(src[i + 1]) << 8;
                } else {
                    for (uint32_t i = 0; i < n; i += 4)
                        sum += src[i] | static_cast<uint32_t>(src[i + 1]) << 8 |
                               static_cast<uint32_t>(src[i + 2]) << 16 |
                               static_cast<uint32_t>(src[i + 3]) << 24;
                }
                std::memcpy(cursor_, src, n);
                cursor_ += n;
                sum_ = sum;
                count_ -= n;
                position += n;
                continue;
            }
        }
        const uint8_t b = bytes[position++];
        switch (state_) {
        case kAwaitSignature:
        case kAwaitSignature + 1:
        case kAwaitSignature + 2:
        case kAwaitSignature + 3:
        case kAwaitSignature + 4:
        case kAwaitSignature + 5:
        case kAwaitSignature + 6:
            // At state 0, findStart has already placed b on the first signature byte, so this
            // matches at once.
            if (b == kSignature[state_ - kAwaitSignature])
                ++state_;
            else
                resync(b);
            break;
        case kVariant:
            variantByte_ = b;
            // Any variant byte other than '2' or '3' selects form 1; the byte itself is kept in
            // variantByte_.
            state_ = b == '2' ? kV2LengthLow : b == '3' ? kV3LengthLow : kForm1LengthLow;
            break;

        case kForm1LengthLow:
        case kV2LengthLow:
        case kV3LengthLow:
            count_ = b;
            ++state_;
            break;
        case kForm1LengthHigh:
        case kV2LengthHigh:
        case kV3LengthHigh: {
            // Little-endian: a low byte of 0x10 and a high byte of 0x01 give 272.
            const uint32_t l = count_ | static_cast<uint32_t>(b) << 8;
            // The length must fit payload_ and, for variants 2 and 3, be whole words, so the word
            // paths end exactly at zero.
            bool ok = l != 0 && l <= capacity_;
            if (state_ == kV2LengthHigh) ok = ok && l % 2 == 0;
            if (state_ == kV3LengthHigh) ok = ok && l % 4 == 0;
            if (!ok) {
                state_ = kAwaitSignature; // a bad length is dropped without a word
                break;
            }
            count_ = l;
            payloadLength_ = l;
            cursor_ = payload_;
            sum_ = 0;
            // For form 1 this reaches kForm1Payload; for variants 2 and 3 it reaches their sum
            // states, which come before the payload.
            ++state_;
            break;
        }

        case kForm1Sum:
            // Only the low byte of the plain byte sum is checked: payload 0x80, 0x90 sums to 0x110
            // and needs a sum byte of 0x10.
            if (b == (sum_ & 0xFF)) {
                state_ = kAwaitSignature;
                return true;
            }
            trace::debugOutput("CDoutPacketProcess CSum error [1]\n");
            // The rejected byte may itself open a new signature.
            resync(b);
            break;

        case kV2SumLow:
            sum_ = b;
            state_ = kV2SumHigh;
            break;
        case kV2SumHigh:
            sum_ |= static_cast<uint32_t>(b) << 8;
            state_ = kV2PayloadLow;
            break;
        case kV2PayloadLow:
            *cursor_++ = b;
            sum_ -= b;
            state_ = kV2PayloadHigh;
            break;
        case kV2PayloadHigh:
            *cursor_++ = b;
            sum_ -= static_cast<uint32_t>(b) << 8;
            count_ -= 2;
            if (count_ != 0) {
                state_ = kV2PayloadLow;
                break;
            }
            if ((sum_ & 0xFFFF) == 0) {
                state_ = kAwaitSignature;
                return true;
            }
            trace::debugOutput("CDoutPacketProcess CSum error [2]\n");
            resync(b);
            break;

        case kV3SumLow:
            expectedSum_ = b;
            state_ = kV3SumHigh;
            break;
        case kV3SumHigh:
            expectedSum_ |= static_cast<uint32_t>(b) << 8;
            state_ = kV3Payload0;
            break;
        case kV3Payload0:
        case kV3Payload0 + 1:
        case kV3Payload0 + 2:
            *cursor_++ = b;
            // The byte's place in the word sets its shift, so each group of four bytes is read as
            // a little-endian 32-bit word.
            sum_ += static_cast<uint32_t>(b) << (8 * (state_ - kV3Payload0));
            ++state_;
            break;
        case kV3Payload0 + 3: {
            *cursor_++ = b;
            sum_ += static_cast<uint32_t>(b) << 24;
            count_ -= 4;
            if (count_ != 0) {
                state_ = kV3Payload0;
                break;
            }
            // Folds the 32-bit sum into 16 bits once: 0x00030004 gives 7, and 0x0001FFFF gives 0.
            const uint32_t folded = ((sum_ >> 16) + (sum_ & 0xFFFF)) & 0xFFFF;
            if (folded == expectedSum_) {
                state_ = kAwaitSignature;
                return true;
            }
            trace::debugOutput("CDoutPacketProcess CSum error [3]\n");
            resync(b);
            break;
        }
        default:
            // States that no transition reaches restart the signature search.
            state_ = kAwaitSignature;
            break;
        }
    }
    return false;
}

// Same contract as the signature parser: true with position just past a frame whose sum matched,
// false with position == length.
bool CDinPacketProcess::process(const uint8_t* bytes, uint32_t length, uint32_t& position) {
    while (position < length) {
        if (state_ == kAwaitSync) {
            position = findStart(bytes, length, position, kSync[0]);
            if (position == length) return false;
        }
        // Whole words of payload go in at once.
        if (state_ == kDinPayloadLow && count_ >= 2 && length - position >= 2) {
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
            // The low bit is cleared, so a sent length of 5 is taken as 4, and 1 becomes 0, which
            // is rejected.
            const uint32_t l = (count_ | static_cast<uint32_t>(b) << 8) & ~1u;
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
            // Only the low 16 bits are compared, so carries past bit 15 in sum_ are ignored.
            if ((sum_ & 0xFFFF) == (expectedSum_ & 0xFFFF)) {
                state_ = kAwaitSync;
                return true;
            }
            trace::debugOutput("CDinPacketProcess CSum error [3]\n");
            // As with resync, the failing sum byte may begin the next sync.
            state_ = b == kSync[0] ? kAwaitSync + 1 : kAwaitSync;
            break;
        default:
            state_ = kAwaitSync;
            break;
        }
    }
    return false;
}

} // namespace zs::transport
