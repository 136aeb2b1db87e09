/*
 * Copies newly written samples out of a ring that the writer publishes only by its position. take
 * works out how much came since read_, adding whole laps from the elapsed time when a look is
 * late. It leaves an unfinished frame for later, keeps at most length minus margin of the newest
 * whole frames and copies them, unwrapped, into copy_. settle then cuts from the front the frames
 * the writer overwrote during that copy.
 */
#include "ring_follower.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace zs::capture {

// margin_ is a quarter of the ring, in whole frames: a length of 4800 with 2 channels gives
// 4800/2/4*2 = 1200 samples. Zero channels are treated as one.
RingFollower::RingFollower(const double* ring, size_t length, uint32_t channels,
                           double samplesPerSecond)
    : ring_(ring), length_(length), channels_(channels == 0 ? 1 : channels),
      samplesPerSecond_(samplesPerSecond), margin_(length / channels_ / 4 * channels_),
      copy_(length) {}

// With length 4800, margin 1200 and 48000 samples per second, this gives 3600/48000 = 0.075 s.
double RingFollower::safeIntervalSeconds() const {
    return static_cast<double>(length_ - margin_) / samplesPerSecond_;
}

RingLook RingFollower::take(size_t writeIndex, double elapsedSeconds) {
    RingLook r;
    if (length_ == 0 || writeIndex >= length_) return r;
    const size_t delta = (writeIndex + length_ - read_) % length_;
    uint64_t written = delta;
    if (elapsedSeconds > safeIntervalSeconds()) {
        // The position repeats every lap; the time says how many laps there were.
        const double expected = elapsedSeconds * samplesPerSecond_;
        // For example, delta 100, length 4800 and an expected 9700 give (9700-100)/4800 = 2 laps,
        // so written becomes 9700.
        const double laps = std::round((expected - static_cast<double>(delta)) / length_);
        if (laps > 0) written += static_cast<uint64_t>(laps) * length_;
    }
    // A frame the writer has not finished stays for the next look.
    const size_t partial = static_cast<size_t>(written % channels_);
    const uint64_t whole = written - partial;
    const size_t end = (writeIndex + length_ - partial) % length_;
    const size_t limit = length_ - margin_;
    // At most `limit` samples are copied; the older whole frames beyond that are reported as lost.
    size_t keep = static_cast<size_t>(std::min<uint64_t>(whole, limit));
    keep -= keep % channels_;
    r.lost = whole - keep;
    r.pending = static_cast<size_t>(std::min<uint64_t>(written, length_));
    const size_t start = (end + length_ - keep) % length_;
    const size_t first = std::min(keep, length_ - start);
    std::memcpy(copy_.data(), ring_ + start, first * sizeof(double));
    std::memcpy(copy_.data() + first, ring_, (keep - first) * sizeof(double));
    r.data = copy_.data();
    r.samples = keep;
    // read_ stops before the unfinished frame, so the next look starts with it.
    read_ = end;
    return r;
}

RingLook RingFollower::settle(RingLook r, size_t writeIndex, size_t writeAfterCopy) {
    if (r.samples == 0 || writeAfterCopy >= length_) return r;
    // The writer went on from `writeIndex`; the copy began `room` samples ahead of it.
    const size_t advance = (writeAfterCopy + length_ - writeIndex) % length_;
    const size_t start = (read_ + length_ - r.samples) % length_;
    const size_t room = (start + length_ - writeIndex) % length_;
    // If the writer moved no further than the gap ahead of the copy's start, nothing that was
    // copied was overwritten.
    if (advance <= room) return r;
    size_t spoiled = std::min(advance - room, r.samples);
    // Rounded up to whole frames, so data still begins at a frame boundary.
    spoiled = std::min(r.samples, (spoiled + channels_ - 1) / channels_ * channels_);
    r.data += spoiled;
    r.samples -= spoiled;
    r.lost += spoiled;
    return r;
}

} // namespace zs::capture
