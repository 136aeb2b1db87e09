/*
 * Decodes one instrument record, a byte buffer of little-endian items, into channel rows and a
 * DecoderState that outlives the record, guided by a layout's list of 32-bit item words.
 * decodeRecord resets the per-record state fields, then walks the words in order, taking
 * itemLength bytes for each, and RecordWalk::apply routes each item by its kind or code to a
 * handler that writes the state, a row or the RecordScratch. The walk stops when the record runs
 * out, when an item does not fit, or when a device-type item disagrees with state.deviceType.
 * finish then writes defaults for items that did not come, moves pending coefficients into rows,
 * places histogram entries, spreads band frequencies and counts the decode. The checked entry
 * points first find the layout for state.deviceType and may compare a type word in the record
 * before decoding.
 */
#include "telemetry/record_decoder.h"

#include "platform/little_endian.h"
#include "platform/local_time.h"
#include "telemetry/description_file.h"
#include "telemetry/instrument_text.h"
#include "telemetry/item_codes.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

namespace zs::telemetry {
namespace {

// 10^x, exact for whole exponents on every platform: some C runtimes' pow is off by a unit in
// the last place there, and the library's values must not depend on the platform.
double powerOfTen(double x) {
    // Every power from 10^0 to 10^22 is exactly representable as a double, so a table lookup gives
    // the exact value; for x = -3 the lookup yields 1e3 and the result is 1.0 / 1000.
    static constexpr double kExact[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                        1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                        1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    if (x == std::floor(x) && std::fabs(x) <= 22.0) {
        const double p = kExact[static_cast<int>(std::fabs(x))];
        return x < 0 ? 1.0 / p : p;
    }
    return std::pow(10.0, x);
}

// The unsigned 32-bit value is reinterpreted as two's complement, so 0xFFFFFFFF reads as -1; the
// fixed-point decoders below rely on this for negative values.
int32_t readI32(const uint8_t* p) {
    return static_cast<int32_t>(platform::le32(p));
}
float readF32(const uint8_t* p) {
    // The bits go through memcpy rather than a pointer cast, which keeps the reinterpretation well
    // defined.
    const uint32_t bits = platform::le32(p);
    float v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}
double readF64(const uint8_t* p) {
    // The low 32-bit word comes first, as the whole item is little-endian.
    const uint64_t bits = uint64_t(platform::le32(p)) | uint64_t(platform::le32(p + 4)) << 32;
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

bool isValueItem(uint32_t word) {
    // Bits 24 to 27 give the item kind, and kinds 1 and 2 address a value cell, so they are sized
    // and decoded by their top nibble instead of by item code.
    const uint32_t kind = (word >> 24) & 0xF;
    return kind == 1 || kind == 2;
}

// How many bytes the decoder takes for an item.
size_t itemLength(uint32_t word) {
    // The top nibble sets the size of value items, and these sizes match the reads in valueOf:
    // nibbles 0 to 4 and 6 take 2 bytes, 12 takes 8 (a double), and the rest take 4. A NamedText
    // word whose bits 8 to 15 hold 3 takes 2 * 4 = 8 bytes.
    const uint32_t e = word >> 28;
    if (isValueItem(word)) return e < 5 || e == 6 ? 2 : e == 12 ? 8 : 4;
    switch (itemCode(word)) {
    case ItemCode::Text8Bit:
        return 10;
    case ItemCode::TextUtf16:
        return 66;
    case ItemCode::HoursMinutesSeconds:
        return 6;
    case ItemCode::NamedText:
        return 2 * (((word >> 8) & 0xFF) + 1);
    case ItemCode::SkippedWords:
        return 2 * (word & 0xFFF);
    default:
        break;
    }
    // For other codes the top nibble decides the size: words below 0x50000000 (nibble 0 to 4) and
    // nibble 6 take 2 bytes, 12 takes 8, 13 takes none, and any other nibble takes 4.
    if (word < 0x50000000 || e == 6) return 2;
    if (e == 12) return 8;
    if (e == 13) return 0;
    return 4;
}

double automationDate(uint32_t packed) {
    const InstrumentDateTime t = unpackInstrumentDateTime(packed);
    // An impossible time of day has no date to stand for: the cell keeps saying "no value".
    if (!t.valid) return kNoValue;
    // The unpacked fields are copied one by one because the platform conversion takes its own
    // calendar type.
    platform::CalendarTime c;
    c.year = t.year;
    c.month = t.month;
    c.day = t.day;
    c.hour = t.hour;
    c.minute = t.minute;
    c.second = t.second;
    return platform::oleDateFromCalendar(c);
}

double valueOf(uint32_t e, const uint8_t* p) {
    // The top nibble selects the encoding: 0 is unsigned 8.8 fixed point (0x0180 gives 1.5), 2 an
    // unsigned 16-bit integer, 5 signed 16.16 (0xFFFF8000 gives -0.5), 7 an unsigned 32-bit
    // integer, 10 a packed date-time, 11 a float and 12 a double. Any other nibble yields 0.0,
    // though itemLength still consumes its bytes.
    switch (e) {
    case 0:
        return platform::le16(p) / 256.0;
    case 2:
        return platform::le16(p);
    case 5:
        return readI32(p) / 65536.0;
    case 7:
        return platform::le32(p);
    case 10:
        return automationDate(platform::le32(p));
    case 11:
        return readF32(p);
    case 12:
        return readF64(p);
    default:
        return 0.0;
    }
}

template <size_t N>
void copyText(std::array<char16_t, N>& to, const uint8_t* units, size_t count) {
    // At most N - 1 units are copied, which leaves room for the terminator; with N = 11 and 33
    // units offered, 10 are copied and to[10] becomes 0.
    count = std::min(count, N - 1);
    for (size_t i = 0; i < count; ++i) to[i] = static_cast<char16_t>(platform::le16(units + 2 * i));
    to[count] = 0;
}

uint32_t bcd(uint8_t b, uint8_t tensMask) {
    // The low nibble holds the units and the high nibble the tens, limited by the mask: 0x59 with
    // mask 7 gives 9 + 50 = 59, and 0x23 with mask 3 gives 3 + 20 = 23.
    return (b & 0xF) + 10u * ((b >> 4) & tensMask);
}

// Coefficient results for one channel are held here until finish; an empty optional means the
// record did not carry that factor, and the row keeps its earlier value.
struct Pending {
    std::optional<double> correctionFactor;
    std::optional<double> inverseSensitivity;
    std::optional<double> signalFactor;
};

// Everything a record carries besides the state: which items it had, and what is written
// only when the record is complete.
struct RecordScratch {
    // Each flag records that the matching item appeared in this record; when a flag is false,
    // finish resets the matching state field to its default.
    bool statusWord = false;
    bool word4012 = false;
    bool startStop = false;
    bool date = false;
    bool time = false;
    bool text = false;
    bool range = false;
    bool serial = false;
    bool serial2 = false;
    bool nameCodes = false;
    bool word2032 = false;

    // Indexed by the channel number in the low byte of the coefficient word, up to kRowCount
    // channels.
    std::array<Pending, kRowCount> pending{};
    // -1 means that no HistogramPosition item came, and finish then places no entries.
    int32_t histogramPosition = -1;
    // One more than the highest entry index seen; entry indices come from a low byte, so they
    // always fit the 256 slots.
    uint32_t histogramEntryCount = 0;
    std::array<int32_t, 256> histogramEntries{};
    // One more than the highest channel any value item addressed, counted even when the cell lay
    // outside the layout's shape.
    uint32_t valueChannels = 0;
    // Index of the next slot in state.untaggedWords for the next zero word.
    size_t untagged = 0;
    // One flag per band-frequency table, set when its column 0xFFF arrived and the table must be
    // spread linearly in finish.
    std::array<bool, 3> interpolate{};
};

// Walks a single record: apply is called for each item in layout order, then finish once, and both
// share the scratch s and write through to the caller's rows and state.
class RecordWalk {
  public:
    RecordWalk(std::span<ChannelRow> rows, DecoderState& state, uint32_t sensorCount,
               uint32_t wideColumns)
        : rows_(rows), state_(state), sensorCount_(sensorCount), wideColumns_(wideColumns) {}

    // Applies one item; false when it ends the record.
    bool apply(uint32_t word, const uint8_t* p);
    void finish();

    // decodeRecord seeds this with the expected device type, and a DeviceType item overwrites it
    // with the type the record reports.
    uint16_t result = 0;
    RecordScratch s;

  private:
    // An out-of-range index gives null, so every handler drops items that address a channel the
    // caller supplied no row for.
    ChannelRow* row(uint32_t index) { return index < rows_.size() ? &rows_[index] : nullptr; }
    void value(uint32_t word, const uint8_t* p);
    void timeItem(ItemCode code, const uint8_t* p);
    void settingItem(ItemCode code, uint32_t word, const uint8_t* p);
    void keptItem(ItemCode code, uint32_t word, const uint8_t* p);
    void statisticsItem(ItemCode code, uint32_t word, const uint8_t* p);
    void textItem(ItemCode code, uint32_t word, const uint8_t* p);
    void coefficient(ItemCode code, uint32_t word, const uint8_t* p);
    void bandFrequency(ItemCode code, uint32_t word, uint32_t raw);
    void statisticsLevel(uint32_t word, uint16_t v);
    void percentileName(uint32_t word, uint16_t v);
    void text(uint32_t word, const uint8_t* p);
    void dateTime(uint32_t packed);

    std::span<ChannelRow> rows_;
    DecoderState& state_;
    uint32_t sensorCount_;
    uint32_t wideColumns_;
};

bool RecordWalk::apply(uint32_t word, const uint8_t* p) {
    // A zero word marks an untagged 16-bit word, stored in arrival order.
    if (word == 0) {
        DecoderState& st = state_;
        // The vector only grows, so entries past s.untagged can remain from an earlier, longer
        // record.
        if (st.untaggedWords.size() <= s.untagged) st.untaggedWords.resize(s.untagged + 1);
        st.untaggedWords[s.untagged++] = platform::le16(p);
        return true;
    }
    if (isValueItem(word)) {
        value(word, p);
        return true;
    }
    const ItemCode code = itemCode(word);
    switch (code) {
    case ItemCode::PackedDate:
    case ItemCode::HalfSeconds:
    case ItemCode::PackedDateTime:
    case ItemCode::BcdTime:
    case ItemCode::SecondsCount:
    case ItemCode::HoursMinutesSeconds:
    case ItemCode::Sequence:
        timeItem(code, p);
        return true;
    case ItemCode::DeviceType:
        // A type that differs from the expected one ends the walk, and decodeRecord returns that
        // type to its caller.
        result = platform::le16(p);
        return result == state_.deviceType;
    case ItemCode::ProgramNumber:
    case ItemCode::StatusWord:
    case ItemCode::StreamConfigWord:
    case ItemCode::StreamConfig:
    case ItemCode::SamplingRate:
    case ItemCode::Range:
    case ItemCode::ReversedRange:
    case ItemCode::StartStopState:
    case ItemCode::OverflowFlags:
    case ItemCode::UnderrangeFlags:
    case ItemCode::SerialNumber:
    case ItemCode::SecondSerialNumber:
    case ItemCode::ChannelNameCodes:
        settingItem(code, word, p);
        return true;
    case ItemCode::Word0028:
    case ItemCode::Word2022:
    case ItemCode::Word2030:
    case ItemCode::Word2032:
    case ItemCode::Words2036:
    case ItemCode::Word4012:
    case ItemCode::Word401E:
    case ItemCode::Value701D:
    case ItemCode::Real8031:
    case ItemCode::RealB034:
    case ItemCode::RealLists:
        keptItem(code, word, p);
        return true;
    case ItemCode::ShortCorrection:
    case ItemCode::Correction:
    case ItemCode::KBase:
    case ItemCode::Sensitivity:
    case ItemCode::SignalFactor:
        coefficient(code, word, p);
        return true;
    case ItemCode::StatisticsLevel:
    case ItemCode::PercentileName:
    case ItemCode::HistogramPosition:
    case ItemCode::HistogramEntry:
        statisticsItem(code, word, p);
        return true;
    case ItemCode::BandFrequencyHz:
    case ItemCode::BandFrequency8p8:
    case ItemCode::BandFrequencyPhase:
        bandFrequency(code, word, platform::le32(p));
        return true;
    case ItemCode::TextPage:
    case ItemCode::Text8Bit:
    case ItemCode::TextUtf16:
    case ItemCode::NamedText:
        textItem(code, word, p);
        return true;
    case ItemCode::SkippedWords:
        // The words were already passed over by itemLength, so nothing remains to read.
        return true;
    }
    return true; // a code this decoder does not know: skipped
}

void RecordWalk::timeItem(ItemCode code, const uint8_t* p) {
    DecoderState& st = state_;
    switch (code) {
    case ItemCode::PackedDate:
        st.packedDate = platform::le16(p);
        s.date = true;
        break;
    case ItemCode::HalfSeconds:
        // The item counts two-second steps, so the stored time is doubled; bit 15 of rangeWord,
        // which holds the low bit of the seconds, is cleared because the doubled value is always
        // even.
        st.packedTime = 2u * platform::le16(p);
        st.rangeWord &= 0x7FFF;
        s.time = true;
        break;
    case ItemCode::PackedDateTime:
        dateTime(platform::le32(p));
        break;
    case ItemCode::BcdTime: {
        // Byte 0 is not read. Bytes 1 to 3 hold the seconds, minutes and hours: 0x07, 0x30 and
        // 0x12 give 12 << 12 | 30 << 6 | 7 = 51079, and bit 15 of rangeWord becomes 1 because the
        // second is odd.
        const uint32_t seconds = bcd(p[1], 7), minutes = bcd(p[2], 7), hours = bcd(p[3], 3);
        st.packedTime = hours << 12 | minutes << 6 | seconds;
        st.rangeWord = static_cast<uint16_t>((st.rangeWord & 0x7FFF) | (seconds & 1) << 15);
        s.time = true;
        break;
    }
    case ItemCode::SecondsCount:
        st.secondsCount = readI32(p);
        break;
    case ItemCode::HoursMinutesSeconds: {
        const uint16_t h0 = platform::le16(p), h1 = platform::le16(p + 2),
                       h2 = platform::le16(p + 4);
        // Only the low byte of the first two words is used; 5 s, 2 min and 1 h give 5 + 60 * (2 +
        // 60) = 3725. A third word above 255 gives -1, the same value decodeRecord sets when no
        // time count comes.
        st.secondsCount = h2 > 255 ? -1 : (h0 & 0xFF) + 60 * ((h1 & 0xFF) + 60 * h2);
        break;
    }
    case ItemCode::Sequence: {
        const uint16_t v = platform::le16(p);
        // The gap is taken in 16-bit arithmetic, so it survives wraparound: expecting 0xFFFE and
        // receiving 1 counts 3 lost records. The expected number then follows the value received.
        if (v != st.nextSequence) {
            st.lostRecords += static_cast<uint16_t>(v - st.nextSequence);
            st.nextSequence = v;
        }
        ++st.nextSequence;
        break;
    }
    default:
        break;
    }
}

void RecordWalk::settingItem(ItemCode code, uint32_t word, const uint8_t* p) {
    DecoderState& st = state_;
    // Only the flag items use the channel in the low byte.
    const uint32_t ch = word & 0xFF;
    switch (code) {
    case ItemCode::ProgramNumber:
        st.programNumber = platform::le16(p);
        break;
    case ItemCode::StatusWord:
        st.statusWord = platform::le16(p);
        s.statusWord = true;
        break;
    case ItemCode::StreamConfigWord:
        st.streamConfig = platform::le16(p);
        break;
    case ItemCode::StreamConfig:
        st.streamConfig = platform::le32(p);
        break;
    case ItemCode::SamplingRate:
        // Signed 24.8 fixed point: 12800 gives 50.0.
        st.samplingRate = readI32(p) / 256.0;
        break;
    case ItemCode::Range:
        // Bit 15 of rangeWord (the low bit of the seconds) is kept, and only the low two bits of
        // the item are stored.
        st.rangeWord = static_cast<uint16_t>((st.rangeWord & 0x8000) | (platform::le16(p) & 3));
        s.range = true;
        break;
    case ItemCode::ReversedRange: {
        const uint16_t v = platform::le16(p);
        // 3 and 0x3FFF pass through unchanged (0x3FFF is also what finish writes when no range
        // came); a value ending in 0, 1 or 2 maps to 2, 1 or 0.
        const uint16_t range = v == 3 || v == 0x3FFF ? v : static_cast<uint16_t>(2 - (v & 3));
        st.rangeWord = static_cast<uint16_t>((st.rangeWord & 0x8000) | range);
        s.range = true;
        break;
    }
    case ItemCode::StartStopState:
        st.startStopState = platform::le16(p);
        s.startStop = true;
        break;
    case ItemCode::OverflowFlags:
        if (ChannelRow* r = row(ch)) r->overflowFlags = platform::le16(p);
        break;
    case ItemCode::UnderrangeFlags:
        if (ChannelRow* r = row(ch)) r->underrangeFlags = platform::le16(p);
        break;
    case ItemCode::SerialNumber:
        st.serialNumber = platform::le32(p);
        s.serial = true;
        break;
    case ItemCode::SecondSerialNumber:
        st.serialNumber2 = platform::le32(p);
        s.serial2 = true;
        break;
    case ItemCode::ChannelNameCodes:
        st.channelNameCodes = platform::le16(p);
        s.nameCodes = true;
        break;
    default:
        break;
    }
}

void RecordWalk::keptItem(ItemCode code, uint32_t word, const uint8_t* p) {
    DecoderState& st = state_;
    switch (code) {
    case ItemCode::Word0028:
        st.word0028 = platform::le16(p);
        break;
    case ItemCode::Word2022:
        st.word2022 = platform::le16(p);
        break;
    case ItemCode::Word2030:
        st.word2030 = platform::le16(p);
        break;
    case ItemCode::Word2032:
        st.word2032 = platform::le16(p);
        s.word2032 = true;
        break;
    case ItemCode::Words2036: {
        const uint32_t k = word & 0xF;
        // The low nibble picks one of six slots; 0 and 7 to 15 are ignored.
        if (k >= 1 && k <= 6) st.words2036[k - 1] = platform::le16(p);
        break;
    }
    case ItemCode::Word4012:
        st.word4012 = platform::le16(p);
        s.word4012 = true;
        break;
    case ItemCode::Word401E:
        st.word401E = platform::le16(p);
        break;
    case ItemCode::Value701D:
        st.value701D = platform::le32(p);
        break;
    case ItemCode::Real8031:
        // Unsigned 24.8 fixed point, narrowed to float.
        st.real8031 = static_cast<float>(platform::le32(p) / 256.0);
        break;
    case ItemCode::RealB034:
        st.realB034 = readF32(p);
        break;
    case ItemCode::RealLists: {
        // Bits 12 to 15 pick list 1 to 4, and the low 12 bits pick the column; the list grows to
        // fit. decodeRecord clears every list, so a list holds only this record's columns.
        const uint32_t k = (word >> 12) & 0xF;
        if (k < 1 || k > 4) break;
        auto& list = st.lists[k - 1];
        const uint32_t col = word & 0xFFF;
        if (list.size() < col + 1) list.resize(col + 1);
        list[col] = readF32(p);
        break;
    }
    default:
        break;
    }
}

void RecordWalk::statisticsItem(ItemCode code, uint32_t word, const uint8_t* p) {
    const uint32_t ch = word & 0xFF;
    switch (code) {
    case ItemCode::StatisticsLevel:
        statisticsLevel(word, platform::le16(p));
        break;
    case ItemCode::PercentileName:
        percentileName(word, platform::le16(p));
        break;
    case ItemCode::HistogramPosition:
        s.histogramPosition = readI32(p);
        break;
    case ItemCode::HistogramEntry:
        // Entries stay in the scratch until finish knows where the position puts them.
        s.histogramEntries[ch] = readI32(p);
        s.histogramEntryCount = std::max(s.histogramEntryCount, ch + 1);
        break;
    default:
        break;
    }
}

void RecordWalk::textItem(ItemCode code, uint32_t word, const uint8_t* p) {
    DecoderState& st = state_;
    switch (code) {
    case ItemCode::TextPage:
        // The page is used only by Text8Bit items that come after it, and decodeRecord resets it
        // to 1 for every record.
        st.textPage = p[0];
        break;
    case ItemCode::Text8Bit:
        // The 10 bytes are mapped through the current page, and the terminator goes to index 10.
        for (size_t i = 0; i < 10; ++i) st.deviceText[i] = instrumentCharacter(p[i], st.textPage);
        st.deviceText[10] = 0;
        s.text = true;
        break;
    case ItemCode::TextUtf16:
        // 33 units are offered (itemLength gives 66 bytes), and copyText clamps them to the array.
        copyText(st.deviceText, p, 33);
        s.text = true;
        break;
    case ItemCode::NamedText:
        text(word, p);
        break;
    default:
        break;
    }
}

void RecordWalk::value(uint32_t word, const uint8_t* p) {
    // The cell address comes from the word: channel in bits 16 to 19, set 1 to 3 in bits 20 to 23,
    // and then index and column, either 8 and 8 bits or, in wide mode, 4 and 12 bits. In narrow
    // mode, 0x01310204 decodes to row 1, values[2][2][4], read as 8.8.
    const uint32_t ch = (word >> 16) & 0xF;
    const uint32_t set = (word >> 20) & 0xF;
    const uint32_t idx = wideColumns_ == 0 ? (word >> 8) & 0xFF : (word >> 12) & 0xF;
    const uint32_t col = wideColumns_ == 0 ? word & 0xFF : word & 0xFFF;
    const double v = valueOf(word >> 28, p);
    ChannelRow* r = row(ch);
    if (!r || set < 1 || set > 3) return;
    auto& values = r->values[set - 1];
    // Only cells the layout shaped are written.
    if (idx < values.size() && col < values[idx].size()) values[idx][col] = v;
    // Counted even when the cell fell outside the shape, because finish uses this count to spread
    // histogram groups over channels.
    s.valueChannels = std::max(s.valueChannels, ch + 1);
}

void RecordWalk::coefficient(ItemCode code, uint32_t word, const uint8_t* p) {
    // When sel is between 1 and sensorCount the item targets sensor row sel - 1; otherwise it
    // targets row ch. Pending factors are always kept under ch, and only when the item is the
    // channel's own or sel is 2. With sensorCount 2, sel 2 and ch 0, row 1 takes the value and
    // channel 0 also gets a pending factor.
    const uint32_t sel = (word >> 8) & 0xFF;
    const uint32_t ch = word & 0xFF;
    // sel names a sensor when the device has that many; otherwise the item is the channel's.
    const bool own = sel == 0 || sel > sensorCount_;
    ChannelRow* target = row(own ? ch : sel - 1);
    Pending* pending = ch < s.pending.size() ? &s.pending[ch] : nullptr;
    const bool pend = pending && (own || sel == 2);
    switch (code) {
    case ItemCode::ShortCorrection:
        // Signed 8.8, and it sets no pending factor.
        if (target) target->correction = static_cast<int16_t>(platform::le16(p)) / 256.0;
        break;
    case ItemCode::Correction: {
        const double c = readI32(p) / 65536.0;
        if (target) target->correction = c;
        // The factor is 10^(c / 20), so c = 20 gives 10.
        if (pend) pending->correctionFactor = std::pow(10.0, c / 20.0);
        break;
    }
    case ItemCode::KBase: {
        // A sel beyond the sensor count is ignored; for sel 0 or 2 the value is also copied into
        // row ch's kBaseCopy.
        if (own && sel != 0) break;
        const double k = powerOfTen(readI32(p) / 65536.0);
        if (target) target->kBase = k;
        if (sel == 0 || sel == 2)
            if (ChannelRow* r = row(ch)) r->kBaseCopy = k;
        break;
    }
    case ItemCode::Sensitivity: {
        const double x = readI32(p) / 65536.0;
        if (target) target->sensitivity = powerOfTen(x);
        // The inverse is computed as 10^(-x) rather than as 1 / 10^x: x = 1.5 gives about 31.62
        // and 0.03162.
        if (pend) pending->inverseSensitivity = powerOfTen(-x);
        break;
    }
    case ItemCode::SignalFactor:
        // Only the pending factor of channel ch is set, whatever sel is.
        if (pending) pending->signalFactor = powerOfTen(readI32(p) / 65536.0);
        break;
    default:
        break;
    }
}

void RecordWalk::bandFrequency(ItemCode code, uint32_t word, uint32_t raw) {
    // An all-ones raw value is stored as 0.
    if (raw == 0xFFFFFFFF) raw = 0;
    uint32_t k = (word >> 12) & 0xF;
    double clock = 1152000.0;
    // Bits 12 to 15 pick the table: 1 to 3 use clock 1152000, 4 to 6 are tables 1 to 3 with clock
    // 96000, and 7 to 9 are tables 1 to 3 with clock 1228800. The values 0 and 10 to 15 are
    // rejected below.
    if (k >= 7) {
        k -= 6;
        clock = 1228800.0;
    } else if (k >= 4) {
        k -= 3;
        clock = 96000.0;
    }
    if (k < 1 || k > 3) return;
    // Phase items scale by clock / 2^32, so raw 0x80000000 on table 1 gives 576000.
    const double value = code == ItemCode::BandFrequency8p8  ? raw / 256.0
                         : code == ItemCode::BandFrequencyHz ? double(raw)
                                                             : clock * raw / 4294967296.0;
    auto& frequencies = state_.bandFrequencies[k - 1];
    const uint32_t col = word & 0xFFF;
    // Column 0xFFE writes slot 0 and column 0xFFF writes slot 1; the second also marks the table
    // for the linear spread in finish.
    const size_t at = col == 0xFFE ? 0 : col == 0xFFF ? 1 : col;
    if (at < frequencies.size()) frequencies[at] = value;
    if (col == 0xFFF) s.interpolate[k - 1] = true;
}

void RecordWalk::statisticsLevel(uint32_t word, uint16_t v) {
    ChannelRow* r = row((word >> 12) & 0xF);
    if (!r || r->statBlocks.empty() || r->statBlocks[0].items.empty()) return;
    const size_t n = r->statBlocks[0].items.size();
    // The low byte is a flat index across blocks, split by the item count of the first block: with
    // 4 items, index 9 is block 2, item 1. The level is unsigned 8.8.
    const size_t block = (word & 0xFF) / n, item = (word & 0xFF) % n;
    if (block < r->statBlocks.size() && item < r->statBlocks[block].items.size())
        r->statBlocks[block].items[item].level = v / 256.0;
}

void RecordWalk::percentileName(uint32_t word, uint16_t v) {
    // v is a fraction of 65536, rounded half up to a whole percent: 0x8000 gives 100 >> 1 after
    // the +1, that is 50, so the name is "L50". The largest result, 100, still fits in digits.
    const uint32_t percent = ((uint32_t(v) * 100 >> 15) + 1) >> 1;
    char digits[8];
    const int length = std::snprintf(digits, sizeof digits, "L%u", percent);
    const std::u16string name(digits, digits + length);
    for (ChannelRow& r : rows_) {
        if (r.statBlocks.empty() || r.statBlocks[0].items.empty()) continue;
        // The same item slot, the low byte modulo each row's item count, is named in every block
        // of every row that has statistics.
        const size_t item = (word & 0xFF) % r.statBlocks[0].items.size();
        for (StatBlock& block : r.statBlocks)
            if (item < block.items.size()) block.items[item].name = name;
    }
}

void RecordWalk::text(uint32_t word, const uint8_t* p) {
    // The unit count (bits 8 to 15, plus 1) matches the 2 * units bytes that itemLength consumed.
    // Kind 0 is the device text, 1 a row name, and 2 to 5 the sub-names 0 to 3; other kinds are
    // ignored.
    const size_t units = ((word >> 8) & 0xFF) + 1;
    const uint32_t kind = (word >> 4) & 0xF;
    const uint32_t c = word & 0xF;
    if (kind == 0) {
        copyText(state_.deviceText, p, units);
        s.text = true;
    } else if (ChannelRow* r = row(c); r && kind == 1) {
        copyText(r->name, p, units);
    } else if (r && kind >= 2 && kind <= 5) {
        copyText(r->subNames[kind - 2], p, units);
    }
}

void RecordWalk::dateTime(uint32_t packed) {
    const InstrumentDateTime t = unpackInstrumentDateTime(packed);
    DecoderState& st = state_;
    uint32_t bit = 1;
    if (t.valid) {
        // A valid time is stored in the same layouts that PackedDate and the time items use: (year
        // - 1980) << 9 | month << 5 | day, and hours << 12 | minutes << 6 | seconds.
        st.packedDate = static_cast<uint16_t>((t.year - 1980) << 9 | t.month << 5 | t.day);
        st.packedTime = uint32_t(t.hour) << 12 | uint32_t(t.minute) << 6 | uint32_t(t.second);
        bit = t.second & 1;
    } else {
        // An invalid time stores all-ones, and bit 15 of rangeWord is set.
        st.packedDate = 0xFFFF;
        st.packedTime = 0xFFFFFFFF;
    }
    st.rangeWord = static_cast<uint16_t>((st.rangeWord & 0x7FFF) | bit << 15);
    s.date = s.time = true;
}

void RecordWalk::finish() {
    DecoderState& st = state_;
    // Items absent from this record reset their fields, so values from an earlier record do not
    // remain.
    if (!s.statusWord) st.statusWord = 0;
    if (!s.word4012) st.word4012 = 0xFFFE;
    if (!s.startStop) st.startStopState = 0;
    if (!s.date) st.packedDate = 0;
    if (!s.time) st.packedTime = 0;
    if (!s.text) st.deviceText[0] = 0;
    if (!s.range) st.rangeWord = 0x3FFF;
    // When neither serial item came, the first serial keeps its earlier value while the second is
    // zeroed. When only the second came, the first is zeroed and then takes the second's value on
    // the next line.
    if (!s.serial2) st.serialNumber2 = 0;
    if (!s.serial && s.serial2) st.serialNumber = 0;
    if (!s.nameCodes) st.channelNameCodes = 0xFFFF;
    if (!s.word2032) st.word2032 = 0xFFFF;
    if (st.serialNumber == 0 && st.serialNumber2 != 0) st.serialNumber = st.serialNumber2;

    // Only the factors this record carried replace row values.
    for (size_t r = 0; r < std::min(rows_.size(), s.pending.size()); ++r) {
        const Pending& p = s.pending[r];
        if (p.correctionFactor) rows_[r].correctionFactor = *p.correctionFactor;
        if (p.inverseSensitivity) rows_[r].inverseSensitivity = *p.inverseSensitivity;
        if (p.signalFactor) rows_[r].signalFactor = *p.signalFactor;
    }

    // The position counts entry groups across the blocks of the value channels, channel
    // fastest. Without entries or value channels there is nowhere to put them.
    const int32_t position = s.histogramPosition;
    const uint32_t m = s.histogramEntryCount;
    if (position >= 0 && m > 0 && s.valueChannels > 0) {
        // per is the number of entry groups in one block. With per = 8 and m = 4, position 19 with
        // 2 value channels is group 2, so channel 0, block 1, and the entries start at offset 3 *
        // 4 = 12.
        const uint32_t per = kHistogramSize / m;
        const uint32_t group = uint32_t(position) / per;
        ChannelRow* r = row(group % s.valueChannels);
        const uint32_t block = group / s.valueChannels;
        if (r && block < r->statBlocks.size()) {
            auto& histogram = r->statBlocks[block].histogram;
            const size_t base = size_t(uint32_t(position) % per) * m;
            for (uint32_t j = 0; j < m && base + j < histogram.size(); ++j)
                histogram[base + j] = s.histogramEntries[j];
        }
    }

    // Slots 0 and 1 hold the endpoints, and the whole table is rewritten as a linear ramp: a table
    // of size 5 with 100 and 500 becomes 100, 200, 300, 400, 500. f0 and f1 are copied first
    // because the loop overwrites f[1].
    for (size_t t = 0; t < 3; ++t) {
        auto& f = st.bandFrequencies[t];
        if (!s.interpolate[t] || f.size() < 2) continue; // no span to spread
        const double f0 = f[0], f1 = f[1];
        const double steps = static_cast<double>(f.size() - 1);
        for (size_t j = 0; j < f.size(); ++j) f[j] = f0 + double(j) * (f1 - f0) / steps;
    }
    // Counted for every walk, including one ended by a device-type mismatch.
    ++st.decodeCount;
}

bool typeItemDiffers(std::span<const uint8_t> record, const StreamLayout& layout,
                     const DecoderState& state, uint16_t& found) {
    // The offset is rounded down to an even value. A record too short for the word counts as
    // differing, with type 0, so the checked decoders skip it.
    const size_t at = static_cast<size_t>(layout.typeOffset) & ~size_t(1);
    if (at + 2 > record.size()) {
        found = 0;
        return true;
    }
    found = platform::le16(record.data() + at);
    return found != state.deviceType;
}

} // namespace

InstrumentDateTime unpackInstrumentDateTime(uint32_t packed) {
    InstrumentDateTime t;
    // Seconds sit in bits 0 to 5, minutes in 6 to 11 and hours in 12 to 16; bits 17 to 31 count
    // days from the start of 2000.
    t.second = packed & 0x3F;
    t.minute = (packed >> 6) & 0x3F;
    t.hour = (packed >> 12) & 0x1F;
    uint32_t days = packed >> 17;
    // Each 1461-day cycle is four years. Its first year is the leap year with 366 days, and every
    // year divisible by 4 gets 29 days in February below.
    t.year = 2000 + 4 * static_cast<int>(days / 1461);
    days %= 1461;
    // Fewer than 1461 days remain, so at most three years are subtracted.
    for (uint32_t length = 366; days >= length; length = 365) {
        days -= length;
        ++t.year;
    }
    const int monthDays[12] = {31, t.year % 4 == 0 ? 29 : 28, 31, 30, 31, 30, 31, 31, 30, 31, 30,
                               31};
    t.month = 1;
    while (days >= uint32_t(monthDays[t.month - 1])) days -= monthDays[t.month++ - 1];
    t.day = static_cast<int>(days) + 1;
    // Only the time fields can be out of range, because the day count always lands on a real day.
    t.valid = t.hour <= 23 && t.minute <= 59 && t.second <= 59;
    return t;
}

uint16_t decodeRecord(std::span<const uint8_t> record, std::span<ChannelRow> rows,
                      DecoderState& state, std::span<const uint32_t> words, uint32_t sensorCount,
                      uint32_t wideColumns) {
    // These fields are reset before the walk because the walk writes only the fields its items
    // carry, and finish does not default these.
    state.realB034 = 0.0f;
    state.textPage = 1;
    state.secondsCount = -1;
    state.word0028 = 0;
    state.word2022 = 0;
    state.word401E = 0;
    for (auto& list : state.lists) list.clear();
    state.words2036 = {};
    state.real8031 = 0.0f;
    state.word2030 = 0;

    RecordWalk walk(rows, state, sensorCount, wideColumns);
    // For device types 141 and 143 the serial number is preset and marked as seen, so finish does
    // not clear it; a SerialNumber item can still overwrite it.
    if (state.deviceType == 141 || state.deviceType == 143) {
        state.serialNumber = 0x00020000;
        walk.s.serial = true;
    }
    walk.result = state.deviceType;

    size_t position = 0;
    for (const uint32_t word : words) {
        if (position >= record.size()) break;
        const size_t length = itemLength(word);
        // The test is written as a subtraction, which cannot overflow because position is below
        // record.size().
        if (length > record.size() - position) break; // the item does not fit
        const bool more = walk.apply(word, record.data() + position);
        position += length;
        if (!more) break;
    }
    walk.finish();
    return walk.result;
}

uint16_t decodeCheckedByTable(const DescriptionTable& table, std::span<const uint8_t> record,
                              std::span<ChannelRow> rows, DecoderState& state) {
    // If there is no layout for the device, the result is 0. A negative typeOffset skips the type
    // check; a differing type is returned without decoding.
    const auto found = table.layouts.find(state.deviceType);
    if (found == table.layouts.end()) return 0;
    const StreamLayout& layout = found->second;
    uint16_t type = 0;
    if (layout.typeOffset >= 0 && typeItemDiffers(record, layout, state, type)) return type;
    return decodeRecord(record, rows, state, layout.words, layout.sensorCount, layout.wideColumns);
}

void decodeCheckedByDevice(std::span<const uint8_t> record, std::span<ChannelRow> rows,
                           DecoderState& state, const StreamLayout& layout) {
    uint16_t type = 0;
    // Same as decodeCheckedByTable, but the caller supplies the layout and the result is not
    // returned.
    if (layout.typeOffset >= 0 && typeItemDiffers(record, layout, state, type)) return;
    decodeRecord(record, rows, state, layout.words, layout.sensorCount, layout.wideColumns);
}

uint32_t decodeSignalTrailer(const DescriptionTable& table, std::span<const uint8_t> block,
                             bool highSpeed, std::span<ChannelRow> rows, DecoderState& state) {
    const auto found = table.signalLayouts.find(state.deviceType);
    if (found == table.signalLayouts.end()) return 0;
    const SignalLayout& signal = found->second;
    uint64_t length = 0;
    // The trailer length is summed with itemSize in 64 bits, then clamped to 32 bits.
    for (const uint32_t word : signal.trailerWords) length += itemSize(word);
    const uint32_t trailerLength = static_cast<uint32_t>(std::min<uint64_t>(length, UINT32_MAX));
    // These are set before the decode, so items in the trailer can override them.
    state.streamConfig = highSpeed ? signal.streamConfigHigh : signal.streamConfigNormal;
    state.samplingRate = highSpeed ? signal.samplingRateHigh : signal.samplingRateNormal;
    // The length is rounded down to even, and the trailer is taken from the end of the block. A
    // sensor count of 0 makes every coefficient the channel's own. The length is returned even
    // when the block is too short to decode.
    const size_t start = 2 * (size_t(trailerLength) / 2);
    if (start <= block.size())
        decodeRecord(block.last(start), rows, state, signal.trailerWords, 0, 0);
    return trailerLength;
}

} // namespace zs::telemetry
