// A capture of a simulated WinUSB instrument's four channels at its highest rate (type 121,
// 25.6 kHz) for 60 s into a WAV file, through the shipped library loaded by name with the libusb
// stand-in beside it: the gaps (there must be none), the capture thread's CPU time per second
// of signal and the process's peak memory.
#include "bench_main.h"
#include "capture_engine.h"
#include "capture_files.h"

#include <cstdio>
#include <filesystem>
#include <sys/resource.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using zs::host::Library;

constexpr double kSeconds = 60;
constexpr zs::capture::StreamFormat kFormat{25600, 4};

double threadCpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void BM_CaptureFourChannelsWinUsb(benchmark::State& state) {
    Library usb(Library::programDirectory() + "/libusb-1.0.so.0");
    const auto reset = usb.get<void (*)()>("ZsSimUsb_Reset");
    const auto plug = usb.get<int (*)(const char*)>("ZsSimUsb_Plug");
    reset();
    if (plug("bench-capture|type=121,program=63,vin=0x41003,signal=1000:5000+250:2000") != 1)
        return state.SkipWithError("the libusb stand-in did not take the instrument");
    const fs::path dir =
        fs::temp_directory_path() / ("zs-bench-capture-" + std::to_string(getpid()));
    fs::create_directories(dir);
    zs::capture::CaptureStatus status;
    double cpu = 0;
    for (auto _ : state) {
        Library lib;
        ZS_HOST_GET(lib, K427_BuildFList)();
        zs::capture::CaptureInfo info;
        info.deviceType = 121;
        info.channels = kFormat.channels;
        info.rate = kFormat.rate;
        info.channelMask = 15;
        zs::capture::CaptureFiles files(
            {(dir / "bench.wav").string(), zs::capture::SoundFormat::Wav, 0, 0}, info);
        zs::capture::CaptureRequest request;
        request.rate = kFormat.rate;
        request.channelMask = 15;
        request.frames = static_cast<uint64_t>(kSeconds * kFormat.rate);
        const double before = threadCpuSeconds();
        const auto result = zs::capture::runCapture(lib, request, kFormat, files);
        cpu = threadCpuSeconds() - before;
        files.finish("complete");
        ZS_HOST_GET(lib, K427_FreeFList)();
        status = result.status;
        if (result.end != zs::capture::CaptureEnd::Complete)
            state.SkipWithError(result.message.c_str());
        state.SetIterationTime(kSeconds);
    }
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    state.counters["gaps"] = status.gaps;
    state.counters["lost_samples"] = static_cast<double>(status.lostFrames);
    // The capture's own thread: following the ring and writing the file.
    state.counters["cpu_ms_per_signal_s"] = 1000 * cpu / kSeconds;
    state.counters["peak_rss_MiB"] = static_cast<double>(u.ru_maxrss) / 1024;
    fs::remove_all(dir);
    reset();
}
BENCHMARK(BM_CaptureFourChannelsWinUsb)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);

} // namespace

int main(int argc, char** argv) {
    return zs::bench::runBenchmarks(argc, argv, {});
}
