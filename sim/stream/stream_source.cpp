/*
 * Produces the records a simulated streaming instrument sends and paces them by a millisecond
 * clock. The constructor copies the layout's words and wide-column count and takes the record size
 * from encoding record 0. content(n) builds record n from its number and the identity, record(n)
 * encodes that content or returns a cached copy, and value(n) gives what a reader should decode
 * from it. start and takeDue count how many records fall due by a given time, while take numbers
 * hand-pushed records and moves the clock's base past them.
 */
#include "sim/stream/stream_source.h"

#include "zsdesc/description_json.h"

#include <cmath>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace zs::sim {

StreamSource::StreamSource(const zsdesc::Layout& layout, StreamIdentity identity,
                           double recordsPerSecond)
    : words_(layout.words), wideColumns_(layout.wideColumns), identity_(identity),
      rate_(recordsPerSecond), items_(valueItems(layout.words, layout.wideColumns)) {
    // Measured by encoding record 0 before any cache exists; recordSize() reports this length.
    recordSize_ = static_cast<uint32_t>(record(0).size());
}

void StreamSource::precompute(uint32_t count) {
    cache_.clear();
    for (uint32_t n = 0; n < count; ++n)
        cache_.push_back(encodeRecord(words_, wideColumns_, content(n)));
}

RecordContent StreamSource::content(uint64_t n) const {
    // With a cache, n wraps at its size, so the sequence, time and value fields repeat with the
    // cached cycle.
    if (!cache_.empty()) n %= cache_.size();
    RecordContent c;
    c.deviceType = identity_.deviceType;
    c.programNumber = identity_.programNumber;
    // The sequence keeps only 16 bits: record 65536 carries sequence 0 again.
    c.sequence = static_cast<uint16_t>(n);
    c.packedDate = (2025 - 1980) << 9 | 3 << 5 | 14;
    // The low field steps by 2 per record and wraps every 30 records: record 31 carries 2.
    c.packedTime = 9u << 12 | 15u << 6 | static_cast<uint32_t>(2 * (n % 30));
    c.serialNumber = identity_.serialNumber;
    c.range = 1;
    c.startStop = 1;
    // Records 0, 3, 6 and every third one after them set the overflow bit.
    c.overflow = n % 3 == 0 ? 0x0001 : 0;
    c.untagged = {0, 0};
    // The phase repeats every 1000 records, so record 1000 carries the same values as record 0.
    const double phase = 0.7 * static_cast<double>(n % 1000);
    // Band levels of a noise spectrum that swells and settles from record to record.
    c.value = [phase](int channel, int set, int index, int column) {
        return 55.0 + 2.0 * channel + 3.0 * set + 0.5 * index - 0.4 * column +
               8.0 * std::sin(phase + 0.4 * column + channel);
    };
    c.bandFrequency = [](int, int column) {
        // Frequencies step by a tenth of a decade from 1000 at column 4, rounded to two decimals:
        // column 5 gives 1258.93 and column 14 gives 10000.
        return std::round(1000.0 * std::pow(10.0, (column - 4) / 10.0) * 100.0) / 100.0;
    };
    return c;
}

std::vector<uint8_t> StreamSource::record(uint64_t n) const {
    if (!cache_.empty()) return cache_[n % cache_.size()];
    return encodeRecord(words_, wideColumns_, content(n));
}

double StreamSource::value(uint64_t n, const ValueItem& item) const {
    // The top four bits of the item's word choose the representation, so the result is the value
    // the encoded record can hold rather than the raw double.
    return representable(item.word >> 28,
                         content(n).value(item.channel, item.set, item.index, item.column));
}

void StreamSource::start(uint32_t nowMs) {
    running_ = true;
    startMs_ = nowMs;
    // Keeping next_ in startCount_ lets a restart go on numbering while the new clock counts only
    // from this moment.
    startCount_ = next_;
}

uint64_t StreamSource::takeDue(uint32_t nowMs) {
    if (!running_ || rate_ <= 0) return 0;
    // The subtraction is done in 32-bit unsigned arithmetic, so a millisecond clock that wraps
    // past its maximum still gives the right elapsed time.
    const double elapsed = static_cast<uint32_t>(nowMs - startMs_) / 1000.0;
    // The +1 makes the first record due at start: at rate 10, 250 ms after start with nothing
    // taken, due is 0 + 2 + 1 = 3.
    const uint64_t due = startCount_ + static_cast<uint64_t>(elapsed * rate_) + 1;
    if (due <= next_) return 0;
    // At most one second's records, and at least one, go out per call: rate 10, next_ 5 and due 40
    // move next_ to 30 and return 10.
    const auto backlog = static_cast<uint64_t>(std::max(1.0, rate_));
    if (due - next_ > backlog) next_ = due - backlog;
    const uint64_t count = due - next_;
    next_ = due;
    return count;
}

uint64_t StreamSource::take(uint64_t count) {
    const uint64_t first = next_;
    next_ += count;
    // Raising the clock's base by the pushed count keeps takeDue from making those records due a
    // second time.
    if (running_) startCount_ += count; // pushed records do not count against the clock
    return first;
}

const zsdesc::Layout& referenceLayout(uint16_t typeCode) {
    static std::once_flag once;
    static zsdesc::Description description;
    // If parsing throws, std::call_once leaves the flag unset, so a later call tries the file
    // again.
    std::call_once(once, [] {
        std::ifstream in("TeleDescFile.json");
        if (!in) throw std::runtime_error("TeleDescFile.json is not beside the program");
        description = zsdesc::descriptionFromJson(nlohmann::json::parse(in));
    });
    // The returned reference stays valid because description is a function-local static; the first
    // layout with the code wins.
    for (const auto& layout : description.layouts)
        if (layout.typeCode == typeCode) return layout;
    throw std::runtime_error("the reference description has no layout for type " +
                             std::to_string(typeCode));
}

} // namespace zs::sim
