#pragma once
// Reads a ring of doubles that another thread fills and publishes only by its write position
// (the library's raw-signal buffer): what is new since the last look, in order, in whole
// frames, and how many samples were overwritten before they could be read.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace zs::capture {

struct RingLook {
    const double* data = nullptr; // the new frames, copied out of the ring
    size_t samples = 0;           // a whole number of frames
    uint64_t lost = 0;            // samples overwritten unread just before `data`, whole frames
    size_t pending = 0;           // samples written but not yet read at the look: the ring's fill
};

class RingFollower {
  public:
    // `samplesPerSecond` counts every channel's samples. The ring's length must be a multiple
    // of `channels`.
    RingFollower(const double* ring, size_t length, uint32_t channels, double samplesPerSecond);

    // Takes what was written up to `writeIndex`, `elapsedSeconds` after the previous look.
    // A look later than the ring can be trusted to hold counts the laps the writer made from
    // the time and the rate, as the position alone cannot tell them. `writeAfterCopy` is read
    // once the copy is made: samples the writer overwrote meanwhile count as lost.
    template <class ReadWriteIndex>
    RingLook look(size_t writeIndex, double elapsedSeconds, ReadWriteIndex writeAfterCopy) {
        RingLook r = take(writeIndex, elapsedSeconds);
        return settle(r, writeIndex, writeAfterCopy());
    }

    // The latest a look can come without the writer reaching unread samples.
    double safeIntervalSeconds() const;

  private:
    RingLook take(size_t writeIndex, double elapsedSeconds);
    RingLook settle(RingLook r, size_t writeIndex, size_t writeAfterCopy);

    const double* ring_;
    size_t length_;
    uint32_t channels_;
    double samplesPerSecond_;
    size_t margin_; // samples the writer may add while a copy is made
    size_t read_ = 0;
    std::vector<double> copy_;
};

} // namespace zs::capture
