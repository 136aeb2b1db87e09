/*
 * Reads single cells, averaging names and band labels out of a record's result tables for callers
 * outside the I/O thread. Each function first rejects arguments it can test without the record.
 * Then it takes the optional data lock, checks the table shape under it and copies the answer out.
 * The lock is released on return, so callers never hold references into tables that may be
 * reshaped.
 */
#include "state/result_access.h"

#include <cstdio>

namespace zs::state {

double readResult(const telemetry::CDataProcessor& r, uint32_t row, uint32_t group,
                  uint32_t averagingIndex, uint32_t column, platform::Mutex* dataLock) {
    // Checked before locking: row must be below kRowCount and group below 3, the sizes of the row
    // array and of values.
    if (row >= 8 || group > 2) return kNoResult;
    // The shape is read under the lock too: the I/O thread may reshape the tables (the
    // first record of a network instrument selects its layout) and move the cells.
    std::unique_lock<platform::Mutex> lock;
    if (dataLock) lock = std::unique_lock(*dataLock);
    // The row array always holds eight rows, but rows at or past the layout's channel count are
    // reported as absent.
    if (static_cast<int32_t>(row) >= static_cast<int32_t>(r.layout.channelCount)) return kNoResult;
    const auto& byIndex = r.rows[row].values[group];
    if (averagingIndex >= byIndex.size()) return kNoResult;
    const auto& values = byIndex[averagingIndex];
    const double* cell = nullptr;
    // Example: with ten values at this averaging index, column 12 gives k = 2 and returns the
    // third band frequency of the group.
    if (column < values.size()) {
        cell = &values[column];
    } else {
        const auto& frequencies = r.state.bandFrequencies[group];
        const size_t k = column - values.size();
        if (k >= frequencies.size()) return kNoResult;
        cell = &frequencies[k];
    }
    // The value is copied before the lock is released on return.
    return *cell;
}

bool averagingName(const telemetry::CDataProcessor& r, uint32_t group, uint32_t averagingIndex,
                   std::u16string& name, platform::Mutex* dataLock) {
    if (group > 2) return false;
    std::unique_lock<platform::Mutex> lock;
    if (dataLock) lock = std::unique_lock(*dataLock);
    if (averagingIndex >= r.rows[0].values[group].size()) return false; // row 0 decides
    // Names are looked up by averaging index, so an index the tables hold may still have no name.
    const auto it = r.layout.averagingNames.find(averagingIndex);
    if (it == r.layout.averagingNames.end()) return false;
    name = it->second;
    return true;
}

bool bandLabel(const telemetry::DescriptionTable& table, const telemetry::CDataProcessor& r,
               uint32_t group, uint32_t averagingIndex, uint32_t band, std::u16string& label,
               platform::Mutex* dataLock) {
    if (group > 2) return false;
    std::unique_lock<platform::Mutex> lock;
    if (dataLock) lock = std::unique_lock(*dataLock);
    const auto& byIndex = r.rows[0].values[group];
    if (averagingIndex >= byIndex.size()) return false;
    const size_t columns = byIndex[averagingIndex].size();
    const auto& frequencies = r.state.bandFrequencies[group];
    uint64_t nameIndex = 0;
    // Example for group 0: band 2 reads name bandNameBase1 + 6. The 64-bit index keeps a large
    // band from wrapping back into the table.
    switch (group) {
    case 0:
        if (band >= columns) return false;
        nameIndex = uint64_t{band} * 3 + r.layout.bandNameBase1; // every third name
        break;
    case 1:
        // Group 1 accepts a band that fits either the value columns or the band frequencies.
        if (band >= columns && band >= frequencies.size()) return false;
        nameIndex = uint64_t{r.layout.bandNameBase2} + band;
        break;
    default:
        if (band >= columns) return false;
        nameIndex = uint64_t{r.layout.bandNameBase3} + band;
        break;
    }
    // Known frequencies take precedence over names, and then the band must be within the frequency
    // list.
    if (!frequencies.empty()) {
        if (band >= frequencies.size()) return false;
        char text[64];
        // For example, 1000 Hz becomes "1000.00". The assign widens each char to one char16_t
        // unit.
        std::snprintf(text, sizeof text, "%.2lf", frequencies[band]);
        label.assign(text, text + std::char_traits<char>::length(text));
        return true;
    }
    if (nameIndex >= table.bandNames.size()) return false;
    label = table.bandNames[nameIndex];
    return true;
}

} // namespace zs::state
