/*
 * Turns a SignalModel into byte blocks and streams them in real time. appendSample encodes one
 * value in one of five sample formats. SignalBlockSource walks frames in order. For each sample it
 * sums the tones and adds Gaussian noise from its seeded generator, or it uses the counter pattern
 * instead. It closes each block with eight little-endian 16-bit trailer words. SignalStreamer owns
 * a source and a thread that wakes every 2 ms, works out how many blocks wall-clock time has made
 * due, and emits them under the driver's lock, dropping the oldest beyond the backlog.
 */
#include "sim/sim_signal.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numbers>

namespace zs::sim {
namespace {

// Little-endian, low byte first: 0x1234 appends 0x34 then 0x12.
void put16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

// Rounds half away from zero before clamping, so 2.5 gives 3 and 40000.0 clamped to the 16-bit
// range gives 32767.
int64_t clampRound(double v, int64_t lo, int64_t hi) {
    return std::clamp<int64_t>(static_cast<int64_t>(std::llround(v)), lo, hi);
}

} // namespace

// Formats outside 0..4 give 0, and appendSample writes nothing for them.
uint32_t signalSampleSize(uint32_t format) {
    switch (format) {
    case 0:
    case 4:
        return 2;
    case 1:
    case 3:
        return 3;
    case 2:
        return 4;
    default:
        return 0;
    }
}

void appendSample(std::vector<uint8_t>& out, uint32_t format, double value) {
    switch (format) {
    case 0:
        put16(out, static_cast<uint16_t>(clampRound(value, -32768, 32767)));
        break;
    case 4:
        // Format 4 stores value / 128 in 16 bits, so a value of 256 is stored as 2.
        put16(out, static_cast<uint16_t>(clampRound(value / 128.0, -32768, 32767)));
        break;
    case 1: {
        // A negative value keeps its two's-complement bits through the cast, and only the low
        // three bytes are written, so -1 becomes FF FF FF.
        const auto v = static_cast<uint32_t>(clampRound(value, -8388608, 8388607));
        for (int b = 0; b < 3; ++b) out.push_back(static_cast<uint8_t>(v >> (8 * b)));
        break;
    }
    case 2: {
        const auto v = static_cast<uint32_t>(clampRound(value, INT32_MIN, INT32_MAX));
        for (int b = 0; b < 4; ++b) out.push_back(static_cast<uint8_t>(v >> (8 * b)));
        break;
    }
    case 3: {
        // Both outer bytes are signed: value = b0 + 256 b1 + 65536 b2 with b0 in -128..127.
        const int64_t v = clampRound(value, -8388608 - 128, 8388607 - 128);
        // The clamp range sits 128 below the 24-bit range so that high stays in -128..127.
        // Example: v = 200 gives low = (328 & 0xFF) − 128 = −56, rest = 1, middle = 1, high = 0,
        // bytes C8 01 00, and −56 + 256 = 200.
        const int64_t low = ((v + 128) & 0xFF) - 128;
        const int64_t rest = (v - low) / 256;
        const int64_t middle = rest & 0xFF;
        const int64_t high = (rest - middle) / 256;
        out.push_back(static_cast<uint8_t>(low));
        out.push_back(static_cast<uint8_t>(middle));
        out.push_back(static_cast<uint8_t>(high));
        break;
    }
    default:
        break;
    }
}

SignalBlockSource::SignalBlockSource(SignalModel model, uint32_t seed)
    : model_(std::move(model)), random_(seed) {}

double SignalBlockSource::clean(uint64_t frame, uint32_t channel) const {
    // Time comes from the frame index, not a running sum, so skipped frames keep every tone's
    // phase continuous.
    const double t = static_cast<double>(frame) / model_.samplingRate;
    double v = 0.0;
    for (const SignalTone& tone : model_.tones)
        v += tone.amplitude * std::sin(2.0 * std::numbers::pi * tone.frequency * t + tone.phase);
    // Channel 0 gets the full sum, channel 1 half of it, channel 2 a third.
    return v / (channel + 1);
}

double SignalBlockSource::counterValue(uint64_t frame, uint32_t channel) const {
    // Example: frame 3 of a 2-channel model, channel 1, gives index 7 and value 7 − 32768 =
    // −32761; the index wraps every 65536 samples.
    const auto n = static_cast<int64_t>((frame * model_.channels + channel) % 65536) - 32768;
    // The factor 128 undoes appendSample's division by 128 in format 4, so n comes out exactly.
    return static_cast<double>(model_.format == 4 ? n * 128 : n);
}

std::vector<uint8_t> SignalBlockSource::nextBlock() {
    const uint32_t size = signalSampleSize(model_.format);
    std::vector<uint8_t> out;
    out.reserve(size_t(model_.framesPerBlock) * model_.channels * size + kSignalTrailerSize);
    // Frames go outermost and channels inside, so samples are interleaved; frame_ advances per
    // frame, so time and noise draws continue across blocks.
    for (uint32_t f = 0; f < model_.framesPerBlock; ++f, ++frame_)
        for (uint32_t c = 0; c < model_.channels; ++c)
            appendSample(out, model_.format,
                         model_.counter
                             ? counterValue(frame_, c)
                             : clean(frame_, c) +
                                   (model_.noise > 0 ? model_.noise * gauss_(random_) : 0));
    put16(out, model_.deviceType);
    put16(out, model_.program);
    put16(out, model_.rangeField);
    // Post-increment: the first block carries sequence 0, and the 16-bit counter wraps after
    // 65535.
    put16(out, sequence_++);
    put16(out, 0); // overflow
    put16(out, 0); // underrange
    // Seconds come from the frame count at the block's end, truncated: with the defaults the first
    // block ends at frame 256 and reports 0.
    const auto seconds = static_cast<uint32_t>(static_cast<double>(frame_) / model_.samplingRate);
    put16(out, static_cast<uint16_t>(seconds));
    put16(out, static_cast<uint16_t>(seconds >> 16));
    return out;
}

void SignalBlockSource::skipBlocks(uint64_t count) {
    // Advances frames and sequence as if count blocks had been built, but draws no noise for the
    // skipped frames.
    frame_ += count * model_.framesPerBlock;
    sequence_ = static_cast<uint16_t>(sequence_ + count);
}

SignalStreamer::SignalStreamer(SignalModel model, std::recursive_mutex& lock, Emit emit)
    : source_(std::move(model)), lock_(lock), emit_(std::move(emit)) {
    // The thread starts in the body, after every member it uses has been constructed.
    thread_ = std::thread([this] { run(); });
}

SignalStreamer::~SignalStreamer() {
    {
        // Setting stop_ under waitMutex_ keeps the thread from checking the predicate, missing the
        // flag and then sleeping through the notify.
        std::lock_guard l(waitMutex_);
        stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void SignalStreamer::run() {
    using Clock = std::chrono::steady_clock;
    const SignalModel& m = source_.model();
    const double blockSeconds = m.framesPerBlock / m.samplingRate;
    const uint64_t backlog =
        std::max<uint64_t>(1, static_cast<uint64_t>(m.maxBacklogMs / 1000.0 / blockSeconds));
    const auto start = Clock::now();
    uint64_t emitted = 0; // blocks produced or skipped since the start
    for (;;) {
        {
            std::unique_lock l(waitMutex_);
            wake_.wait_for(l, std::chrono::milliseconds(2), [&] { return stop_.load(); });
            if (stop_) return;
        }
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        // Due counts from the start time, so a late wakeup catches up with several blocks in one
        // pass.
        const auto due = static_cast<uint64_t>(elapsed / blockSeconds);
        if (due <= emitted) continue;
        // Whoever stops us may hold the driver's lock: never block on it.
        std::unique_lock driver(lock_, std::try_to_lock);
        if (!driver.owns_lock()) continue;
        // Only the newest backlog blocks are built: due − emitted = 100 with backlog 75 skips 25
        // and emits 75.
        if (due - emitted > backlog) {
            source_.skipBlocks(due - emitted - backlog);
            emitted = due - backlog;
        }
        for (; emitted < due; ++emitted) {
            emit_(source_.nextBlock());
            ++blocksSent_;
        }
    }
}

} // namespace zs::sim
