#pragma once
// The words of a band selection, composed from the host's frequencies as each instrument
// family reads them.
#include <cstdint>
#include <optional>
#include <vector>

namespace zs::protocol {

// floor(y + 0.5) as a 64-bit integer cut to its low 32 bits; none when y has no 64-bit value.
std::optional<uint32_t> lowWordOfRounded(double y);

using BandWords = std::optional<std::vector<uint16_t>>;

// Centre frequency, bandwidth code and six ratios: the tagged family's word of the phase step
// at the instrument's clock (by device type), then the ratios and the code.
BandWords taggedBandWords(double frequency, int32_t bandwidthCode, const int32_t* ratios,
                          uint16_t deviceType);
// The sync family's five bands, each a ratio of the first; none without a first.
BandWords syncBandWords(double frequency, int32_t bandwidthCode, const int32_t* ratios,
                        uint16_t deviceType);
// Five low-frequency bands around `centre`, 2·B apart, B by `bandwidthIndex` (0..18).
BandWords lowFrequencyBandWords(double centre, int32_t bandwidthIndex);

} // namespace zs::protocol
