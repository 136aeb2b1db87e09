/*
 * Wraps the capture engine for C callers: each exported function opens the library at the given
 * path, reads the device's stream layout through deviceStream, then either returns that layout or
 * runs runCapture. CallbackSink turns the caller's function pointers into the engine's sink and
 * hooks. ZsCapture_ToFiles tees the stream into a CaptureFiles writer and that sink, then finishes
 * the files and their sidecar. Every body runs inside guarded, so an exception becomes a 0 return
 * with a message in the caller's buffer.
 */
#include "capture_api.h"

#include "capture_engine.h"
#include "capture_files.h"
#include "device_stream.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <string>

namespace {

using namespace zs::capture;

// Copies at most size - 1 bytes and always terminates, so "abcdef" into a buffer of 4 gives "abc";
// a null buffer or zero size writes nothing.
void copyText(const std::string& text, char* out, size_t size) {
    if (!out || size == 0) return;
    const size_t n = std::min(text.size(), size - 1);
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
}

std::string descriptionOf(const zs::host::Library& lib) {
    return lib.directory() + "/TeleDescFile.bin";
}

CaptureRequest requestOf(const ZsCaptureRequest& r) {
    CaptureRequest c;
    c.index = r.index;
    c.rate = r.rate;
    c.gain = r.gain;
    c.channelMask = r.channel_mask;
    c.frames = r.frames;
    // A zero or negative ring, poll or silence value keeps the CaptureRequest default (4 s, 10 ms,
    // 3 s); the stall test fields stay 0, so C callers never stall.
    if (r.ring_seconds > 0) c.ringSeconds = r.ring_seconds;
    if (r.poll_ms > 0) c.pollMs = r.poll_ms;
    if (r.silence_seconds > 0) c.silenceSeconds = r.silence_seconds;
    return c;
}

// The callbacks as the engine's sink and hooks; a callback that asks to stop is heard at the
// engine's next poll.
class CallbackSink : public CaptureSink {
  public:
    // The callbacks are copied by value; a null pointer gives a set of all-null callbacks, each of
    // which is then skipped.
    explicit CallbackSink(const ZsCaptureCallbacks* c) : c_(c ? *c : ZsCaptureCallbacks{}) {}

    void begin(int64_t startUtcMs) override {
        startUtcMs_ = startUtcMs;
        if (c_.begin) c_.begin(c_.user, startUtcMs);
    }
    void samples(const double* data, size_t frames) override {
        // A nonzero return only latches stop_; the capture ends when the engine next polls
        // stopRequested.
        if (c_.samples && c_.samples(c_.user, data, frames)) stop_ = true;
    }
    void gap(uint64_t at, uint64_t frames) override {
        if (c_.gap && c_.gap(c_.user, at, frames)) stop_ = true;
    }

    CaptureHooks hooks() {
        CaptureHooks h;
        // The lambdas capture this, so the sink must outlive the runCapture call that uses them;
        // started and unbinding stay empty when the caller gave none, and the engine skips empty
        // hooks.
        h.stopRequested = [this] { return stop_ || (c_.stop && c_.stop(c_.user)); };
        if (c_.started)
            h.started = [this](const double* ring, size_t length) {
                c_.started(c_.user, ring, length);
            };
        if (c_.unbinding) h.unbinding = [this] { c_.unbinding(c_.user); };
        return h;
    }
    int64_t startUtcMs() const { return startUtcMs_; }

  private:
    ZsCaptureCallbacks c_;
    bool stop_ = false;
    int64_t startUtcMs_ = 0;
};

void fill(ZsCaptureResult* out, const CaptureResult& r, int64_t startUtcMs) {
    if (!out) return;
    *out = ZsCaptureResult{};
    out->end = static_cast<int32_t>(r.end);
    out->frames = r.status.frames;
    out->lost_frames = r.status.lostFrames;
    out->gaps = r.status.gaps;
    out->start_utc_ms = startUtcMs;
    copyText(r.message, out->message, sizeof out->message);
}

template <class F>
int guarded(char* error, size_t size, F&& f) {
    try {
        f();
        return 1;
    } catch (const std::exception& e) {
        copyText(e.what(), error, size);
    } catch (...) {
        copyText("unknown failure", error, size);
    }
    return 0;
}

} // namespace

extern "C" {

int ZsCapture_Stream(const char* library, int32_t index, ZsCaptureStream* out, char* error,
                     size_t error_size) {
    return guarded(error, error_size, [&] {
        const zs::host::Library lib(library ? library : "");
        const DeviceStream d = deviceStream(lib, index, descriptionOf(lib));
        if (out) *out = {d.format.rate, d.format.channels, d.info.deviceType};
    });
}

int ZsCapture_Follow(const char* library, const ZsCaptureRequest* request,
                     const ZsCaptureCallbacks* callbacks, ZsCaptureResult* result, char* error,
                     size_t error_size) {
    return guarded(error, error_size, [&] {
        if (!request) throw std::runtime_error("no request");
        const zs::host::Library lib(library ? library : "");
        const DeviceStream d = deviceStream(lib, request->index, descriptionOf(lib));
        // One object is both sink and hooks, so a stop asked by samples, gap or the stop callback
        // reaches the same check.
        CallbackSink sink(callbacks);
        const CaptureResult r = runCapture(lib, requestOf(*request), d.format, sink, sink.hooks());
        fill(result, r, sink.startUtcMs());
    });
}

int ZsCapture_ToFiles(const char* library, const ZsCaptureRequest* request,
                      const ZsCaptureFiles* files, const ZsCaptureCallbacks* callbacks,
                      ZsCaptureResult* result, char* sidecar, size_t sidecar_size, char* error,
                      size_t error_size) {
    return guarded(error, error_size, [&] {
        if (!request || !files || !files->path) throw std::runtime_error("no request or path");
        const zs::host::Library lib(library ? library : "");
        const DeviceStream d = deviceStream(lib, request->index, descriptionOf(lib));
        const std::string path = files->path;
        // An explicit format wins; otherwise a path ending in ".flac" selects flac and anything
        // else wav.
        const std::string format = files->format                                 ? files->format
                                   : path.size() >= 5 && path.ends_with(".flac") ? "flac"
                                                                                 : "wav";
        if (format != "wav" && format != "flac")
            throw std::runtime_error("the format is wav or flac, not " + format);
#ifndef ZS_CAPTURE_FLAC
        if (format == "flac")
            throw std::runtime_error("this build writes WAV only: FLAC needs libsndfile");
#endif
        FileLayout layout;
        layout.path = path;
        layout.format = format == "flac" ? SoundFormat::Flac : SoundFormat::Wav;
        layout.fullScale = files->full_scale;
        if (layout.format == SoundFormat::Flac && !(layout.fullScale > 0))
            throw std::runtime_error("FLAC stores integers: give the value in the channels' "
                                     "unit that 24-bit full scale stands for");
        // Split length in frames, rounded: 0.5 s at 1000 Hz gives 500, while 0.0001 s at 1000 Hz
        // rounds to 0, which the next check rejects.
        layout.splitFrames =
            static_cast<uint64_t>(std::llround(files->split_seconds * d.format.rate));
        if (files->split_seconds > 0 && layout.splitFrames == 0)
            throw std::runtime_error("the split is shorter than one sample");
        CaptureInfo info = d.info;
        info.gain = request->gain;
        info.channelMask = request->channel_mask;

        CaptureFiles out(layout, info);
        CallbackSink taps(callbacks);
        // Files come first, so a write that throws ends the capture before the taps see that
        // block; the hooks come from the taps alone.
        TeeSink both(out, taps);
        const CaptureResult r = runCapture(lib, requestOf(*request), d.format, both, taps.hooks());
        // With no frame begun no sound file was opened, so nothing is finished and no sidecar
        // written; the engine's reason, if any, becomes the error.
        if (!out.begun())
            throw std::runtime_error(r.message.empty() ? "no samples were taken" : r.message);
        out.finish(captureEndName(r.end));
        fill(result, r, taps.startUtcMs());
        copyText(sidecarPath(path), sidecar, sidecar_size);
    });
}

} // extern "C"
