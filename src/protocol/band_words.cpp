/*
 * Turns frequencies into 32-bit phase-step values, each sent as two 16-bit words, for the tagged
 * and sync families. A step is frequency / clock × 2^32. The sync family uses a 96 kHz clock,
 * while the tagged family picks its clock by device type. A builder returns no words when a value
 * falls outside its conversion's range.
 */
#include "protocol/band_words.h"

#include "protocol/command_codes.h"

#include <cmath>
#include <iterator>

namespace zs::protocol {
namespace {

constexpr double kTwo32 = 4294967296.0;
constexpr double kTwo63 = 9223372036854775808.0;

// Picked by lowFrequencyBandWords' index: 19 entries, so the index runs from 0 to 18.
constexpr double kLowFrequencyBandwidths[] = {1,  1.5, 2.2, 3.3, 4.7, 6.8, 10,  15,  22,  33,
                                              47, 68,  100, 150, 220, 330, 470, 680, 1000};

// Low word, high word, then the code cut to 16 bits.
void putLong(std::vector<uint16_t>& words, uint32_t v, int32_t code) {
    words.push_back(static_cast<uint16_t>(v));
    words.push_back(static_cast<uint16_t>(v >> 16));
    words.push_back(static_cast<uint16_t>(code));
}

} // namespace

std::optional<uint32_t> lowWordOfRounded(double y) {
    const double r = std::floor(y + 0.5);
    // Rounds half up: 3.5 gives 4 and -2.5 gives -2. The test also rejects NaN.
    if (!(r >= -kTwo63 && r < kTwo63)) return std::nullopt;
    // Negatives keep their two's-complement low bits: -1 gives 0xFFFFFFFF.
    return static_cast<uint32_t>(static_cast<uint64_t>(static_cast<int64_t>(r)));
}

BandWords taggedBandWords(double frequency, int32_t bandwidthCode, const int32_t* ratios,
                          uint16_t deviceType) {
    const double clock = deviceType == 38 ? 1152000.0 : deviceType == 132 ? 1228800.0 : 96000.0;
    // 24000 at 96000 gives 2^30, sent as 0x0000 then 0x4000.
    const double x = frequency / clock * kTwo32 + 0.5;
    if (!(x >= 0 && x < kTwo32)) return std::nullopt;
    const auto f = static_cast<uint32_t>(x);
    std::vector<uint16_t> words = {word(CommandCode::Bands), static_cast<uint16_t>(f),
                                   static_cast<uint16_t>(f >> 16)};
    for (int i = 0; i < 6; ++i) words.push_back(static_cast<uint16_t>(ratios[i]));
    words.push_back(static_cast<uint16_t>(bandwidthCode));
    return words;
}

BandWords syncBandWords(double frequency, int32_t bandwidthCode, const int32_t* ratios, uint16_t) {
    // Each band is ratios[i]/ratios[0] of the step, so a zero first ratio is refused.
    if (ratios[0] == 0) return std::nullopt;
    const double k = frequency / 96000.0 * kTwo32;
    std::vector<uint16_t> words = {word(CommandCode::SyncBands)};
    for (int i = 1; i <= 5; ++i) {
        const auto v = lowWordOfRounded(static_cast<double>(ratios[i]) * k / ratios[0]);
        if (!v) return std::nullopt;
        putLong(words, *v, bandwidthCode);
    }
    return words;
}

BandWords lowFrequencyBandWords(double centre, int32_t bandwidthIndex) {
    if (bandwidthIndex < 0 ||
        bandwidthIndex >= static_cast<int32_t>(std::size(kLowFrequencyBandwidths)))
        return std::nullopt;
    const double b = kLowFrequencyBandwidths[bandwidthIndex];
    // For B = 10, centre must lie between 40 and 95960.
    if (!(4 * b <= centre && centre + 4 * b <= 96000)) return std::nullopt;
    std::vector<uint16_t> words = {word(CommandCode::SyncBands)};
    for (int m = -4; m <= 4; m += 2) {
        const auto v = lowWordOfRounded((centre + m * b) / 96000.0 * kTwo32);
        if (!v) return std::nullopt;
        putLong(words, *v, bandwidthIndex);
    }
    return words;
}

} // namespace zs::protocol
