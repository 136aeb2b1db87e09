#pragma once
// Records an instrument's raw signal through the library's exports: binds a ring to the device,
// switches it to raw-signal recording, follows the write pointer and hands every sample, in
// the order and channel interleaving the library wrote, to a sink, with every overrun reported
// as a gap. The device is back in measurement mode, and the ring unbound, when it returns.
#include "hostlib/zs_host.h"

#include <cstdint>
#include <functional>
#include <string>

namespace zs::capture {

// What the ring carries: the instrument's signal layout at its speed.
struct StreamFormat {
    double rate = 0;       // frames per second
    uint32_t channels = 0; // samples per frame
};

struct CaptureRequest {
    int32_t index = 0;
    double rate = 0; // asked of the instrument
    double gain = 1;
    uint32_t channelMask = 1;
    uint64_t frames = 0;       // 0: until stopped
    double ringSeconds = 4;    // at least 2
    uint32_t pollMs = 10;      // how often the ring is read
    double silenceSeconds = 3; // no sample this long ends the capture (5 s before the first)
    // Test hook: the reader sleeps `stallMs` once, after `stallAfterFrames` frames.
    uint64_t stallAfterFrames = 0;
    uint32_t stallMs = 0;
};

// Where the samples go. `samples` and `gap` may throw to end the capture (a write that failed).
class CaptureSink {
  public:
    virtual ~CaptureSink() = default;
    // Before the first samples: the capture's start in milliseconds since 1970 (UTC).
    virtual void begin(int64_t startUtcMs) = 0;
    // `frames` frames of interleaved samples.
    virtual void samples(const double* data, size_t frames) = 0;
    // `frames` frames were lost at stream frame `at` (frames taken and lost before it).
    virtual void gap(uint64_t at, uint64_t frames) = 0;
};

// Hands every call to two sinks: one stream into two sets of files, or files and a tap.
class TeeSink : public CaptureSink {
  public:
    TeeSink(CaptureSink& a, CaptureSink& b) : a_(a), b_(b) {}
    void begin(int64_t startUtcMs) override {
        a_.begin(startUtcMs);
        b_.begin(startUtcMs);
    }
    void samples(const double* data, size_t frames) override {
        a_.samples(data, frames);
        b_.samples(data, frames);
    }
    void gap(uint64_t at, uint64_t frames) override {
        a_.gap(at, frames);
        b_.gap(at, frames);
    }

  private:
    CaptureSink& a_;
    CaptureSink& b_;
};

// The state the progress display shows, after every look at the ring.
struct CaptureStatus {
    double elapsedSeconds = 0;
    uint64_t frames = 0;     // taken
    uint64_t lostFrames = 0; // in gaps
    uint32_t gaps = 0;
    double ringFill = 0; // 0..1: how much of the ring was unread at the last look
};

enum class CaptureEnd { Complete, Interrupted, DeviceSilent, WriteFailed };

struct CaptureResult {
    CaptureEnd end = CaptureEnd::Complete;
    CaptureStatus status;
    std::string message; // for the ends other than Complete and Interrupted
};

struct CaptureHooks {
    std::function<bool()> stopRequested;                     // polled; true ends the capture
    std::function<void(const CaptureStatus&)> progress;      // after every look
    std::function<void(const double* ring, size_t)> started; // the ring, once bound
    std::function<void()> unbinding;                         // before the ring is unbound and freed
};

// How a capture ended, as the sidecar says it: "complete", "interrupted", ...
const char* captureEndName(CaptureEnd end);

// Captures from device `request.index` of the library's list. Throws std::runtime_error when
// the device is not in the list.
CaptureResult runCapture(const zs::host::Library& lib, const CaptureRequest& request,
                         const StreamFormat& format, CaptureSink& sink,
                         const CaptureHooks& hooks = {});

} // namespace zs::capture
