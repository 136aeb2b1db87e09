/*
 * Writes form-1 tagged packets and cuts every tagged form out of a byte stream. taggedPacket emits
 * the seven signature characters, the variant byte, the length, the payload and its 8-bit byte
 * sum. CDoutPacketProcess matches the signature, then branches on the variant byte into one of
 * three chains of states, keeping its position in the base class between calls. Bad checksums and
 * broken signature matches fall back through resync.
 */
#include "protocol/tagged_packet.h"

#include "trace/debug_output.h"

#include <cstring>

namespace zs::protocol {
namespace {

constexpr uint8_t kSignature[7] = {'k', 'X', '-', 'w', 'a', 'v', 'e'};

// Tagged-packet states, by variant.
enum : uint32_t {
    kAwaitSignature = 0, // .. 6: awaiting kSignature[state]; at 0 nothing has matched
    // Each variant's states are consecutive (length low, length high, then sum or payload), so the
    // shared length cases advance with ++state_; renumbering them would break that.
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

} // namespace

Bytes taggedPacket(const uint8_t* payload, size_t length, uint8_t variant) {
    if (length > kTaggedMaxPayload) return {};
    Bytes out;
    out.reserve(kTaggedHeaderSize + length + 1);
    // Only the seven characters go out; the array's terminating zero does not.
    out.insert(out.end(), kTaggedSignature, kTaggedSignature + 7);
    out.push_back(variant);
    putWord(out, static_cast<uint16_t>(length));
    uint8_t sum = 0;
    for (size_t i = 0; i < length; ++i) {
        out.push_back(payload[i]);
        // For example, payload 1, 2, 3 gives sum 6 and a 14-byte packet.
        sum = static_cast<uint8_t>(sum + payload[i]);
    }
    out.push_back(sum);
    return out;
}

void CDoutPacketProcess::resync(uint8_t byte) {
    // A byte that broke a partial match may itself be the first signature character, so the search
    // resumes at state 1 rather than 0.
    state_ = byte == kSignature[0] ? kAwaitSignature + 1 : kAwaitSignature;
}

bool CDoutPacketProcess::process(const uint8_t* bytes, uint32_t length, uint32_t& position) {
    while (position < length) {
        if (state_ == kAwaitSignature) {
            // With nothing matched, the search skips to the next 'k'.
            position = findStart(bytes, length, position, kSignature[0]);
            if (position == length) return false;
        }
        // A run of form-1 payload bytes goes in at once.
        if (state_ == kForm1Payload) {
            // A form-1 payload has no word size, so any run up to the remaining count is copied
            // and byte-summed.
            uint32_t n = length - position;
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
            // n covers whole words only and is capped at count_ - word; at a count_ of 4 or less
            // this path is skipped and the byte cases take over.
            const uint32_t word = state_ == kV2PayloadLow ? 2 : 4;
            uint32_t n = (length - position) / word * word;
            if (n > count_ - word) n = count_ - word;
            if (n != 0) {
                const uint8_t* src = bytes + position;
                uint32_t sum = sum_;
                if (word == 2) {
                    // Variant 2 subtracts each little-endian word from the sent sum, while variant
                    // 3 adds little-endian longs.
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
            if (b == kSignature[state_ - kAwaitSignature])
                ++state_;
            else
                resync(b);
            break;
        case kVariant:
            variantByte_ = b;
            // Any variant byte other than '2' or '3' is read as form 1; variant() reports this
            // byte until the next packet's variant byte arrives.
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
            const uint32_t l = count_ | static_cast<uint32_t>(b) << 8;
            // Variant 2 needs a whole number of 16-bit words and variant 3 a whole number of
            // 32-bit longs, so length 6 passes for variant 2 but is dropped for variant 3.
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
            // This moves to the form-1 payload, the variant-2 sum or the variant-3 sum.
            ++state_;
            break;
        }

        case kForm1Sum:
            // Only the low byte of the running sum is compared.
            if (b == (sum_ & 0xFF)) {
                state_ = kAwaitSignature;
                return true;
            }
            trace::debugOutput("CDoutPacketProcess CSum error [1]\n");
            resync(b);
            break;

        case kV2SumLow:
            // The sent sum seeds sum_, which the payload words then count down.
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
            // For example, a sent sum of 0x0305 with payload words 0x0102 and 0x0203 ends at zero.
            if ((sum_ & 0xFFFF) == 0) {
                state_ = kAwaitSignature;
                return true;
            }
            trace::debugOutput("CDoutPacketProcess CSum error [2]\n");
            resync(b);
            break;

        case kV3SumLow:
            // Unlike variant 2, the expected sum is kept apart, and sum_ accumulates from zero.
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
            // Bytes 0 to 2 of each long shift by 0, 8 and 16; the fourth byte is shifted by 24
            // below.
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
            // The 32-bit sum is folded once and the fold's carry is dropped, so 0x0001FFFF gives
            // (1 + 0xFFFF) & 0xFFFF = 0.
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
            state_ = kAwaitSignature;
            break;
        }
    }
    return false;
}

} // namespace zs::protocol
