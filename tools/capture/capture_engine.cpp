/*
 * Runs one capture from start to end: checks the device index and stream layout, allocates the
 * ring, and binds it and switches the device through SignalSession before polling in a loop. Each
 * poll reads the write pointer, asks RingFollower what was written or overwritten since the last
 * look, and hands lost frames to the sink as a gap before new frames as samples. The loop ends on
 * the requested count, a stop request, silence or an exception; leaving scope then fires
 * unbinding, restores the device and frees the ring, in that order.
 */
#include "capture_engine.h"

#include "ring_follower.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <stdexcept>
#include <thread>
#include <vector>

namespace zs::capture {
namespace {

using Clock = std::chrono::steady_clock;
// The least silence allowed before the first frame, as the silence check below applies it.
constexpr double kStartSeconds = 5;

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// Raw-signal mode and the bound ring for as long as it lives; the ring is unbound before the
// caller frees it.
class SignalSession {
  public:
    // Binds the caller's ring, sends rate, gain and mask, then sets mode 1; the destructor sets
    // mode 0 and binds a null ring, undoing the steps in reverse, so the ring must outlive the
    // session.
    SignalSession(const zs::host::Library& lib, const CaptureRequest& r, std::vector<double>& ring)
        : configure_(ZS_HOST_GET(lib, K427_Configure)), setMode_(ZS_HOST_GET(lib, K427_SetSMode)),
          index_(static_cast<uint32_t>(r.index)) {
        configure_(index_, ring.data(), static_cast<int32_t>(ring.size()));
        ZS_HOST_GET(lib, K427_SendSigRegModeCmd)(r.index, &r.rate, &r.gain, r.channelMask);
        setMode_(index_, 1);
    }
    ~SignalSession() {
        setMode_(index_, 0);
        configure_(index_, nullptr, 0);
    }
    SignalSession(const SignalSession&) = delete;
    SignalSession& operator=(const SignalSession&) = delete;

  private:
    decltype(&K427_Configure) configure_;
    decltype(&K427_SetSMode) setMode_;
    uint32_t index_;
};

} // namespace

const char* captureEndName(CaptureEnd end) {
    switch (end) {
    case CaptureEnd::Complete:
        return "complete";
    case CaptureEnd::Interrupted:
        return "interrupted";
    case CaptureEnd::DeviceSilent:
        return "device silent";
    case CaptureEnd::WriteFailed:
        return "write failed";
    }
    return "";
}

CaptureResult runCapture(const zs::host::Library& lib, const CaptureRequest& request,
                         const StreamFormat& format, CaptureSink& sink, const CaptureHooks& hooks) {
    const int32_t count = ZS_HOST_GET(lib, K427_GetDeviceCount)();
    if (request.index < 0 || request.index >= count)
        throw std::runtime_error("no device " + std::to_string(request.index) + " (" +
                                 std::to_string(count) + " found)");
    if (!(format.rate > 0) || format.channels == 0 || format.channels > 8)
        throw std::runtime_error("the instrument's signal layout gives no rate or channels");
    const uint32_t channels = format.channels;
    // The ring holds at least 2 s: ringSeconds 4 at 1000 Hz with 3 channels gives 4000 frames,
    // 12000 doubles; ringSeconds 1 is raised to 2.
    const auto ringFrames =
        static_cast<size_t>(std::ceil(std::max(2.0, request.ringSeconds) * format.rate));
    std::vector<double> ring(ringFrames * channels, 0.0);
    const auto getWPtr = ZS_HOST_GET(lib, K427_GetWPtr);
    size_t lastWrite = 0;
    // A null pointer or one outside the ring keeps the last good offset (0 at first), so the
    // follower never gets an index past the ring.
    auto writeIndex = [&] {
        const double* p = getWPtr(request.index);
        if (p && p >= ring.data() && p < ring.data() + ring.size())
            lastWrite = static_cast<size_t>(p - ring.data());
        return lastWrite;
    };

    CaptureResult result;
    CaptureStatus& status = result.status;
    // Declared after ring, so the session is destroyed, and the ring unbound, before the vector
    // frees it.
    SignalSession session(lib, request, ring);
    // Declared after the session, so it is destroyed first: on every exit from here the unbinding
    // hook fires while the ring is still bound.
    struct Unbinding {
        const std::function<void()>& notify;
        ~Unbinding() {
            if (notify) notify();
        }
    } unbinding{hooks.unbinding};
    if (hooks.started) hooks.started(ring.data(), ring.size());
    RingFollower follower(ring.data(), ring.size(), channels, format.rate * channels);
    const auto start = Clock::now();
    auto lastLook = start, lastSample = start;
    bool begun = false, stalled = false;
    try {
        for (;;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(request.pollMs));
            // What came before a stop request is still taken.
            const bool stop = hooks.stopRequested && hooks.stopRequested();
            const auto now = Clock::now();
            const RingLook look = follower.look(writeIndex(), seconds(now - lastLook), writeIndex);
            lastLook = now;
            status.elapsedSeconds = seconds(now - start);
            status.ringFill = static_cast<double>(look.pending) / static_cast<double>(ring.size());
            // The follower counts values; dividing by channels gives frames, so 300 values over 3
            // channels are 100 frames.
            uint64_t lost = look.lost / channels;
            uint64_t frames = look.samples / channels;
            if (lost || frames) {
                lastSample = now;
                if (!begun) {
                    // The first frame was taken as long before now as the frames last.
                    const auto back = std::chrono::duration<double>(
                        static_cast<double>(lost + frames) / format.rate);
                    // Backdates by the frames found at this first look, by the wall clock rather
                    // than the steady one: 480 frames at 48000 Hz start 10 ms before now.
                    const auto first = std::chrono::system_clock::now() -
                                       std::chrono::duration_cast<std::chrono::milliseconds>(back);
                    sink.begin(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   first.time_since_epoch())
                                   .count());
                    begun = true;
                }
            }
            const uint64_t position = status.frames + status.lostFrames;
            // Both counts are clamped to what the request still allows, the gap first: with 1000
            // requested, 950 done and 80 lost, 50 become the gap and no frame is taken.
            if (request.frames) lost = std::min(lost, request.frames - position);
            if (lost) {
                sink.gap(position, lost);
                status.lostFrames += lost;
                ++status.gaps;
            }
            if (request.frames)
                frames = std::min(frames, request.frames - status.frames - status.lostFrames);
            if (frames) {
                sink.samples(look.data, static_cast<size_t>(frames));
                status.frames += frames;
            }
            if (hooks.progress) hooks.progress(status);
            if (request.stallMs && !stalled && status.frames >= request.stallAfterFrames &&
                status.frames > 0) {
                stalled = true;
                std::this_thread::sleep_for(std::chrono::milliseconds(request.stallMs));
            }
            if (request.frames && status.frames + status.lostFrames >= request.frames) break;
            if (stop) {
                result.end = CaptureEnd::Interrupted;
                break;
            }
            // An instrument takes a moment to start streaming.
            const double silence =
                begun ? request.silenceSeconds : std::max(request.silenceSeconds, kStartSeconds);
            // Silence counts from the last look that found frames or losses: with silenceSeconds 3
            // the limit is 5 s before the first frame and 3 s after.
            if (seconds(now - lastSample) >= silence) {
                result.end = CaptureEnd::DeviceSilent;
                result.message = begun ? "the instrument stopped sending its signal (unplugged?)"
                                       : "the instrument sent no raw signal";
                break;
            }
        }
    } catch (const std::exception& e) {
        // Any std::exception thrown inside the loop, such as a failed write in the sink, ends as
        // WriteFailed; the checks and setup before it throw to the caller instead.
        result.end = CaptureEnd::WriteFailed;
        result.message = e.what();
    }
    return result;
}

} // namespace zs::capture
