/*
 * Serialises one record from a layout's list of 32-bit item words into little-endian bytes, taking
 * each item's value from a RecordContent. encodeRecord walks the words in order. A zero word takes
 * the next untagged 16-bit value. A value-item word (kind 1 or 2 in bits 24-27) is split by
 * valueItems into channel, set, index and column, and is written in the encoding named by its top
 * four bits. Any other word is matched on its upper 16 bits and then padded with zeros up to
 * encodedItemSize. representable gives back the value a reader would decode from the same
 * encoding.
 */
#include "sim/records/record_encoder.h"

#include <cmath>
#include <cstring>

namespace zs::sim {
namespace {

// Appends little-endian integers to a byte vector owned by the caller; it keeps only a reference,
// so that vector must outlive it.
class Writer {
  public:
    explicit Writer(std::vector<uint8_t>& out) : out_(out) {}
    // Keeps the low 16 bits only, low byte first, so 0x12345 is written as 0x45, 0x23.
    void u16(uint32_t v) {
        out_.push_back(static_cast<uint8_t>(v));
        out_.push_back(static_cast<uint8_t>(v >> 8));
    }
    // Writes the low half and then the high half, so 0x11223344 becomes 44 33 22 11.
    void u32(uint32_t v) {
        u16(v & 0xFFFF);
        u16(v >> 16);
    }
    void zeros(size_t n) { out_.insert(out_.end(), n, 0); }

  private:
    std::vector<uint8_t>& out_;
};

// For example, word 0x2011ABCD gives code 0x2011; the value-item test runs before this code is
// used.
uint32_t code(uint32_t word) {
    return word >> 16;
}

bool isValueItem(uint32_t word) {
    const uint32_t kind = (word >> 24) & 0xF;
    return kind == 1 || kind == 2;
}

// Saturates before rounding, so that values beyond the int32 range do not overflow the cast.
int32_t clampToI32(double v) {
    if (v >= 2147483647.0) return INT32_MAX;
    if (v <= -2147483648.0) return INT32_MIN;
    return static_cast<int32_t>(std::llround(v));
}

// The negated test sends zero, negatives and NaN to 0, and larger values saturate at max: 70000
// with max 65535 gives 65535.
uint32_t clampToU(double v, double max) {
    if (!(v > 0)) return 0;
    return static_cast<uint32_t>(std::llround(std::min(v, max)));
}

// The instruments' packed date-time: seconds, minutes, hours, then days since 2000-01-01.
uint32_t packInstrumentDateTime(uint16_t date, uint32_t time) {
    // The 16-bit date holds years since 1980 in bits 9-15, the month in bits 5-8 and the day in
    // bits 0-4. For example, 2024-05-17 gives 8766 days for 2000-2023, 121 for January to April
    // and 16 for the day, which is 8903.
    const int year = 1980 + (date >> 9), month = (date >> 5) & 0xF, day = date & 0x1F;
    long days = 0;
    // Every year divisible by four counts as 366 days.
    for (int y = 2000; y < year; ++y) days += (y % 4 == 0) ? 366 : 365;
    static const int kMonth[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    for (int m = 1; m < month && m <= 12; ++m) days += kMonth[m - 1] + (m == 2 && year % 4 == 0);
    days += day - 1;
    // A date before 2000 gives day 0, not a negative count.
    if (days < 0) days = 0;
    return static_cast<uint32_t>(days) << 17 | (time & 0x1FFFF);
}

// Encodes one value by its encoding number e: 0 is unsigned 8.8 fixed point, 2 is unsigned 16-bit,
// 5 is signed 16.16 fixed point, 7 is unsigned 32-bit, 11 is a float and 12 is a double written as
// two 32-bit halves, low half first. For example, 61.5 under encoding 0 becomes 15744.
void writeValue(Writer& w, uint32_t e, double v) {
    switch (e) {
    case 0:
        w.u16(clampToU(v * 256, 65535));
        break;
    case 2:
        w.u16(clampToU(v, 65535));
        break;
    case 5:
        w.u32(static_cast<uint32_t>(clampToI32(v * 65536)));
        break;
    case 7:
        w.u32(clampToU(v, 4294967295.0));
        break;
    case 11: {
        const float f = static_cast<float>(v);
        uint32_t bits;
        std::memcpy(&bits, &f, 4);
        w.u32(bits);
        break;
    }
    case 12: {
        uint64_t bits;
        std::memcpy(&bits, &v, 8);
        w.u32(static_cast<uint32_t>(bits));
        w.u32(static_cast<uint32_t>(bits >> 32));
        break;
    }
    default:
        // Any other encoding writes zeros: two bytes for 1, 3, 4 and 6, and four bytes otherwise.
        w.zeros(e < 5 || e == 6 ? 2 : 4);
        break;
    }
}

} // namespace

// The width depends on the encoding in the top four bits and, for encoding 15, on the 12-bit code
// in bits 16-27. Under code 0x02F the count sits in bits 8-15: a count of 5 gives 2*5+2 = 12
// bytes.
uint32_t encodedItemSize(uint32_t word) {
    const uint32_t e = word >> 28, c = (word >> 16) & 0xFFF;
    if (e <= 4 || e == 6) return 2;
    if (e == 12) return 8;
    if (e == 15) {
        if (c == 0x003) return 10;
        if (c == 0x005) return 66;
        if (c == 0x02F) return 2 * ((word >> 8) & 0xFF) + 2;
        return 6;
    }
    return 4;
}

// Applies the same scaling, rounding and clamping as writeValue, so a test can compare a decoded
// value exactly. For example, 61.3 under encoding 0 gives 15693/256 = 61.30078125. Encodings with
// no value give 0, which matches the zeros written for them.
double representable(uint32_t e, double v) {
    switch (e) {
    case 0:
        return clampToU(v * 256, 65535) / 256.0;
    case 2:
        return clampToU(v, 65535);
    case 5:
        return clampToI32(v * 65536) / 65536.0;
    case 7:
        return clampToU(v, 4294967295.0);
    case 11:
        return static_cast<float>(v);
    case 12:
        return v;
    default:
        return 0.0;
    }
}

// Skips every word that is not a value item. Word 0x01230405 gives channel 3 and set 2. In narrow
// mode it then gives index 4 and column 5; with wideColumns it gives index 0 and column 0x405.
std::vector<ValueItem> valueItems(std::span<const uint32_t> words, uint32_t wideColumns) {
    std::vector<ValueItem> items;
    for (uint32_t word : words) {
        if (!isValueItem(word)) continue;
        const int channel = (word >> 16) & 0xF, set = (word >> 20) & 0xF;
        const int index = wideColumns ? (word >> 12) & 0xF : (word >> 8) & 0xFF;
        const int column = wideColumns ? word & 0xFFF : word & 0xFF;
        items.push_back({word, channel, set, index, column});
    }
    return items;
}

// The content callbacks are optional, and a missing one gives 0. A nonzero recordSize pads the
// record with zeros or cuts it to that length; zero keeps the encoded length.
std::vector<uint8_t> encodeRecord(std::span<const uint32_t> words, uint32_t wideColumns,
                                  const RecordContent& c, uint32_t recordSize) {
    std::vector<uint8_t> out;
    Writer w(out);
    size_t untagged = 0;
    for (uint32_t word : words) {
        const size_t before = out.size();
        if (word == 0) {
            // Untagged slots beyond the content's list are written as 0, and the counter still
            // advances.
            w.u16(untagged < c.untagged.size() ? c.untagged[untagged] : 0);
            ++untagged;
        } else if (isValueItem(word)) {
            // Decodes this single word through valueItems, so that the field layout is defined in
            // one place.
            const auto item = valueItems(std::span<const uint32_t>(&word, 1), wideColumns).front();
            const double v = c.value ? c.value(item.channel, item.set, item.index, item.column) : 0;
            writeValue(w, word >> 28, v);
        } else {
            switch (code(word)) {
            case 0x0001:
                w.u16(c.packedDate);
                break;
            case 0x0002:
                w.u16(c.packedTime / 2);
                break;
            case 0x2011:
                w.u16(c.range);
                break;
            case 0x2021:
                // Maps range 0 to 2, 1 to 1 and 2 to 0; range 3 wraps to 3.
                w.u16((2u - c.range) & 3u);
                break; // the instrument's own range code
            case 0x201B:
                w.u16(c.deviceType);
                break;
            case 0x201C:
                w.u16(c.programNumber);
                break;
            case 0x2025:
                w.u16(c.sequence);
                break;
            case 0x4010:
                w.u16(c.startStop);
                break;
            case 0x4013:
                w.u16(c.overflow);
                break;
            case 0x4014:
                w.u16(c.underrange);
                break;
            case 0x5004:
                w.u32(c.serialNumber);
                break;
            case 0x5007:
                w.u32(packInstrumentDateTime(c.packedDate, c.packedTime));
                break;
            case 0x800F:
                // Written as a fixed-point value with eight fraction bits: a sampling rate of
                // 48000 becomes 12288000.
                w.u32(static_cast<uint32_t>(clampToI32(c.samplingRate * 256)));
                break;
            case 0x7020:
            case 0x8020: {
                // Digits 4-6 and 7-9 name sets 1-3 with other clocks.
                int set = static_cast<int>((word >> 12) & 0xF);
                // For example, 7 becomes 1 and 5 becomes 2; sets 1-3 are kept as they are.
                set = set >= 7 ? set - 6 : set >= 4 ? set - 3 : set;
                const int col = word & 0xFFF;
                const double f = c.bandFrequency ? c.bandFrequency(set, col) : 0;
                // Code 0x8020 scales the frequency by 256, while 0x7020 writes whole units; a
                // negative frequency becomes 0.
                w.u32(clampToU(code(word) == 0x8020 ? f * 256 : f, 4294967295.0));
                break;
            }
            case 0x500A:
            case 0x500B:
            case 0x500C:
            case 0x500D:
                w.u32(static_cast<uint32_t>(c.coefficient ? c.coefficient(code(word), word & 0xFF)
                                                          : 0));
                break;
            case 0xF005:
                // 33 16-bit units make the 66 bytes that encodedItemSize gives this code. Shorter
                // text is padded with zeros and longer text is cut.
                for (size_t i = 0; i < 33; ++i)
                    w.u16(i < c.deviceText.size() ? c.deviceText[i] : 0);
                break;
            default:
                break;
            }
            // Whatever the item's size, the record keeps the size its word announces.
            const size_t want = encodedItemSize(word);
            const size_t got = out.size() - before;
            if (got < want) w.zeros(want - got);
        }
    }
    if (recordSize) out.resize(recordSize, 0);
    return out;
}

} // namespace zs::sim
