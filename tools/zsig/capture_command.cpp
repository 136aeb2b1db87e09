// zsig capture: an instrument's raw signal to WAV (RF64 past 4 GiB) or FLAC files in the
// channels' calibrated units, with metadata, rotation and a sidecar listing files and gaps.
#include "capture_files.h"
#include "device_stream.h"
#include "list_command.h"
#include "output.h"
#include "watch_command.h"

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

namespace zsig {
namespace {

namespace fs = std::filesystem;

// Options as CLI11 fills them. run checks the combinations that CLI11 cannot, such as needing
// exactly one of durationSeconds and samples.
struct CaptureOptions {
    ListRequest list;
    // -1 until the required INDEX is parsed; CLI11 then keeps it non-negative.
    int32_t index = -1;
    double rate = 0;
    double gain = 1;
    // Kept as text and parsed by parseIndex in run, so a form such as 0xF is accepted.
    std::string channelMask = "1";
    double durationSeconds = 0;
    // 0 means not given; likewise 0 for durationSeconds, splitSeconds (no split) and fullScale.
    uint64_t samples = 0;
    std::string format; // empty: from the file name
    double splitSeconds = 0;
    double fullScale = 0;
    std::string path;
};

bool endsWith(const std::string& s, const std::string& tail) {
    // The size check comes first so the compare offset cannot underflow.
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

std::string megabytes(uint64_t bytes) {
    char text[32];
    // Decimal megabytes with one decimal: 2500000 bytes gives "2.5 MB".
    std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
    return text;
}

// The device list, freed whatever happens.
struct DeviceList {
    const zs::host::Library& lib;
    int count;
    // The count comes from buildDeviceList; the destructor frees the list on every way out of run,
    // throws included, and deleted copies keep it from being freed twice.
    DeviceList(const zs::host::Library& l, const ListRequest& r)
        : lib(l), count(buildDeviceList(l, r)) {}
    ~DeviceList() { ZS_HOST_GET(lib, K427_FreeFList)(); }
    DeviceList(const DeviceList&) = delete;
    DeviceList& operator=(const DeviceList&) = delete;
};

// Validates everything that needs no device before the device is opened, so usage errors cost no
// device work and leave no files. Then the stream is opened, the sink is built and the capture
// runs, after which the summary and warnings are printed and the end decides the exit.
int run(Context& context, const CaptureOptions& o) {
    // Bits for up to four channels, so 15 (0xF) is the first four.
    const int32_t mask = parseIndex(o.channelMask, "--channels");
    if (mask < 1 || mask > 15) throw UsageError("--channels takes a mask of 1 to 15");
    // Both or neither is a usage error; CLI11's excludes only rules out both.
    if ((o.durationSeconds > 0) == (o.samples > 0))
        throw UsageError("capture needs --duration or --samples");
    // An explicit --format wins; otherwise a path ending in ".flac" gives FLAC and any other name
    // gives WAV.
    const std::string format = !o.format.empty()           ? o.format
                               : endsWith(o.path, ".flac") ? "flac"
                                                           : "wav";
    const bool flac = format == "flac";
#ifndef ZS_CAPTURE_FLAC
    if (flac) throw UsageError("this zsig writes WAV only: FLAC needs libsndfile, which it lacks");
#endif
    // FLAC needs a scale to map values onto 24-bit integers; 0, the default, means none was given.
    if (flac && !(o.fullScale > 0))
        throw UsageError("FLAC stores integers: give --full-scale, the value in the channels' "
                         "unit that 24-bit full scale stands for");

    // A bare file name has an empty parent, meaning the current folder, which needs no check.
    const fs::path folder = fs::path(o.path).parent_path();
    if (!folder.empty() && !fs::is_directory(folder))
        throw Failure("cannot create " + o.path + ": there is no folder " + folder.string());

    const zs::host::Library& lib = context.library();
    DeviceList devices(lib, o.list);
    // The index is non-negative from the CLI check, so only the upper bound is tested here: index
    // 3 with one device gives "no device 3 (1 found)".
    if (o.index >= devices.count)
        throw Failure("no device " + std::to_string(o.index) + " (" +
                      std::to_string(devices.count) + " found)");
    zs::capture::DeviceStream device;
    try {
        // The description is read from the library's folder. Errors become Failure so that they
        // exit with status 1.
        device = zs::capture::deviceStream(lib, o.index, lib.directory() + "/TeleDescFile.bin");
    } catch (const std::runtime_error& e) {
        throw Failure(e.what());
    }
    const zs::capture::StreamFormat stream = device.format;
    // A difference of half a hertz or more only warns. Frame counts and the files use the device's
    // rate: --duration 1 asked at 48000 from a device at 51200 records 51200 frames.
    if (std::fabs(stream.rate - o.rate) >= 0.5)
        std::fprintf(stderr,
                     "zsig: the instrument streams at %s Hz, not the %s Hz asked for; the files "
                     "carry %s Hz\n",
                     exactNumber(stream.rate).c_str(), exactNumber(o.rate).c_str(),
                     exactNumber(stream.rate).c_str());

    // The device's own metadata, with the gain and mask of this request added for the files.
    zs::capture::CaptureInfo info = device.info;
    info.gain = o.gain;
    info.channelMask = static_cast<uint32_t>(mask);

    zs::capture::CaptureRequest request;
    request.index = o.index;
    request.rate = o.rate;
    request.gain = o.gain;
    request.channelMask = static_cast<uint32_t>(mask);
    // Frames per channel: --samples as given, or else the duration times the actual rate, rounded,
    // so 0.5 s at 48000 Hz gives 24000.
    request.frames = o.samples
                         ? o.samples
                         : static_cast<uint64_t>(std::llround(o.durationSeconds * stream.rate));
    zs::capture::FileLayout files;
    files.path = o.path;
    files.format = flac ? zs::capture::SoundFormat::Flac : zs::capture::SoundFormat::Wav;
    files.fullScale = o.fullScale;
    // The split in frames at the actual rate, where 0 means no split; a split that rounds to 0,
    // such as 0.00001 s at 48000 Hz (0.48 → 0), is rejected instead of silently turning splitting
    // off.
    files.splitFrames = static_cast<uint64_t>(std::llround(o.splitSeconds * stream.rate));
    if (o.splitSeconds > 0 && files.splitFrames == 0)
        throw UsageError("--split is shorter than one sample");

    // Built before the hooks because the progress hook reads its byte count.
    zs::capture::CaptureFiles sink(files, info);
    Progress bar("capture", request.frames);
    zs::capture::CaptureHooks hooks;
    // The capture can ask this whether to stop; it reports Ctrl-C once watchInterrupts(true) is in
    // force.
    hooks.stopRequested = [] { return interrupted(); };
    hooks.progress = [&](const zs::capture::CaptureStatus& s) {
        char detail[160];
        std::snprintf(detail, sizeof detail, "%.1f s  %llu samples  %s  ring %d%%  %u gap%s",
                      s.elapsedSeconds, static_cast<unsigned long long>(s.frames),
                      megabytes(sink.bytes()).c_str(), static_cast<int>(s.ringFill * 100 + 0.5),
                      s.gaps, s.gaps == 1 ? "" : "s");
        // Lost frames also move the bar, so a capture with gaps still reaches request.frames.
        bar.update(s.frames + s.lostFrames, detail);
    };
    // A file that reaches the size limit fails its write instead of ending the program, so
    // that what was written is closed properly.
#ifdef SIGXFSZ
    std::signal(SIGXFSZ, SIG_IGN);
#endif
    // Watching is switched off on both paths, before the rethrow and after a normal return.
    watchInterrupts(true);
    zs::capture::CaptureResult result;
    try {
        result = zs::capture::runCapture(lib, request, stream, sink, hooks);
    } catch (const std::exception& e) {
        watchInterrupts(false);
        throw Failure(e.what());
    }
    watchInterrupts(false);
    bar.finish();
    // No file was started, so nothing was recorded; the capture's own message, when there is one,
    // says why.
    if (!sink.begun())
        throw Failure(result.message.empty() ? "no samples were taken" : result.message);
    try {
        // A failure here only warns, so the exit still follows how the capture ended.
        sink.finish(zs::capture::captureEndName(result.end));
    } catch (const std::exception& e) {
        // The sound files are complete without it; what ended the capture matters more.
        std::fprintf(stderr, "zsig: %s\n", e.what());
    }

    const auto& s = result.status;
    // Seconds come from the frames actually taken: 24000 at 48000 Hz prints 0.5 s.
    std::printf("%llu samples (%s s) of %u channel%s at %s Hz from device %d in %zu file%s:\n",
                static_cast<unsigned long long>(s.frames),
                exactNumber(static_cast<double>(s.frames) / stream.rate).c_str(), stream.channels,
                stream.channels == 1 ? "" : "s", exactNumber(stream.rate).c_str(), o.index,
                sink.files().size(), sink.files().size() == 1 ? "" : "s");
    for (const auto& f : sink.files())
        std::printf("  %s  %llu samples\n", f.path.c_str(),
                    static_cast<unsigned long long>(f.frames));
    std::printf("sidecar %s\n", zs::capture::sidecarPath(o.path).c_str());
    // Gaps and clipping are warnings on stderr; neither changes the exit status.
    if (s.gaps)
        std::fprintf(stderr, "zsig: %u gap%s: %llu samples were lost (the sidecar lists them)\n",
                     s.gaps, s.gaps == 1 ? "" : "s", static_cast<unsigned long long>(s.lostFrames));
    if (sink.clipped())
        std::fprintf(stderr, "zsig: %llu samples beyond --full-scale were clipped\n",
                     static_cast<unsigned long long>(sink.clipped()));
    // A complete or interrupted capture exits 0; any other end becomes a Failure with status 1,
    // raised after the files are closed and the summary is printed.
    switch (result.end) {
    case zs::capture::CaptureEnd::Complete:
        return 0;
    case zs::capture::CaptureEnd::Interrupted:
        std::fprintf(stderr, "zsig: interrupted; the files hold every sample taken until then\n");
        return 0;
    default:
        throw Failure(result.message + "; the files hold the " + std::to_string(s.frames) +
                      " samples taken before");
    }
}

} // namespace

void addCaptureCommand(CLI::App& app, Context& context) {
    // Shared so that the run lambda kept by the context still reaches the options after this
    // function returns.
    auto o = std::make_shared<CaptureOptions>();
    CLI::App* cmd = context.command(
        app, "capture",
        "Record a device's raw signal to WAV (RF64 past 4 GiB) or FLAC files in its calibrated "
        "units, with a sidecar JSON listing the files and any gaps",
        [o](Context& c) { return run(c, *o); });
    cmd->add_option("INDEX", o->index, "Position of the USB device in the list")
        ->required()
        ->check(CLI::NonNegativeNumber);
    cmd->add_option("--rate", o->rate, "Sampling rate to record at, Hz")
        ->required()
        ->check(CLI::PositiveNumber);
    cmd->add_option("--gain", o->gain, "Input gain, in steps of 0.5 (default 1)");
    cmd->add_option("--channels", o->channelMask,
                    "Channel mask, 1 to 15 (0xF: the first four channels; default 1)");
    CLI::Option* duration =
        cmd->add_option("--duration", o->durationSeconds, "Record this many seconds")
            ->check(CLI::PositiveNumber);
    CLI::Option* samples =
        cmd->add_option("--samples", o->samples, "Record this many samples per channel")
            ->check(CLI::PositiveNumber);
    // CLI11 rejects both together; run rejects neither being given.
    duration->excludes(samples);
#ifdef ZS_CAPTURE_FLAC
    const char* formats =
        "wav (32-bit float) or flac (24-bit); default: from the file name, else wav";
#else
    const char* formats = "wav (32-bit float); flac needs libsndfile, which this zsig lacks";
#endif
    // flac is accepted even in builds without FLAC, so that run can say why it cannot write it.
    cmd->add_option("--format", o->format, formats)->check(CLI::IsMember({"wav", "flac"}));
    cmd->add_option("--split", o->splitSeconds,
                    "Start a new file every this many seconds (PATH-0001.wav, PATH-0002.wav, ...)")
        ->check(CLI::PositiveNumber);
    cmd->add_option("--full-scale", o->fullScale,
                    "FLAC: the value, in the channels' unit, that 24-bit full scale stands for")
        ->check(CLI::PositiveNumber);
    cmd->add_option("-o,--output", o->path, "The sound file (with --split: the name of the parts)")
        ->required();
}

} // namespace zsig
