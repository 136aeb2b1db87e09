#pragma once
// The item codes of instrument records: the upper half of a descriptor word (bits 16-31). The
// top four bits are also the item's value encoding, so one item can come in several codes.
#include <cstdint>

namespace zs::telemetry {

enum class ItemCode : uint16_t {
    // Date, time and counters.
    PackedDate = 0x0001,     // DOS-style packed date
    HalfSeconds = 0x0002,    // packed time in two-second steps
    PackedDateTime = 0x5007, // the instruments' packed date-time
    BcdTime = 0x5033,        // seconds, minutes, hours in BCD
    SecondsCount = 0x5008,
    HoursMinutesSeconds = 0xF01A, // three words, seconds first
    Sequence = 0x2025,

    // What the record is and how the instrument is set.
    DeviceType = 0x201B, // a record of another type ends here
    ProgramNumber = 0x201C,
    StatusWord = 0x0006,
    StreamConfigWord = 0x200E,
    StreamConfig = 0x700E,
    SamplingRate = 0x800F,
    Range = 0x2011,
    ReversedRange = 0x2021, // numbered the other way round
    StartStopState = 0x4010,
    OverflowFlags = 0x4013,
    UnderrangeFlags = 0x4014,
    SerialNumber = 0x5004,
    SecondSerialNumber = 0x502C,
    ChannelNameCodes = 0x202E,

    // Words the library keeps for the host as they come.
    Word0028 = 0x0028,
    Word2022 = 0x2022,
    Word2030 = 0x2030,
    Word2032 = 0x2032,
    Words2036 = 0x2036,
    Word4012 = 0x4012,
    Word401E = 0x401E,
    Value701D = 0x701D,
    Real8031 = 0x8031,
    RealB034 = 0xB034,
    RealLists = 0xB035,

    // Per-channel coefficients.
    ShortCorrection = 0x3018,
    Correction = 0x500A,
    KBase = 0x500B,
    Sensitivity = 0x500C,
    SignalFactor = 0x500D,

    // Statistics.
    StatisticsLevel = 0x0017,
    PercentileName = 0x6016,
    HistogramPosition = 0x7023,
    HistogramEntry = 0x7024,

    // Band frequencies, by how the value is scaled.
    BandFrequencyHz = 0x7020,
    BandFrequency8p8 = 0x8020,   // Hz in 24.8 fixed point
    BandFrequencyPhase = 0x901F, // a fraction of the set's clock

    // Texts.
    TextPage = 0x2019,     // character page of the instrument's 8-bit texts
    Text8Bit = 0xF003,     // ten characters of the instrument's character pages
    TextUtf16 = 0xF005,    // 33 UTF-16 units
    NamedText = 0xF02F,    // device text, channel name or short name, by sub-kind
    SkippedWords = 0xF037, // a run of words no one reads
};

constexpr ItemCode itemCode(uint32_t word) {
    return static_cast<ItemCode>(word >> 16);
}

} // namespace zs::telemetry
