// Loading the shipped library as a host does (dlopen, then dlclose) beside loading a trivial
// library with the same imports: what the library's own load adds (its description file read,
// its state built and torn down again).
#include "bench_main.h"

#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <string>

namespace {

std::string besideBenchmark(const char* name) {
    return std::string(ZS_BENCH_BIN_DIR) + "/" + name;
}

void loadAndUnload(benchmark::State& state, const std::string& path) {
    for (auto _ : state) {
        void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!library) {
            state.SkipWithError(dlerror());
            break;
        }
        dlclose(library);
        // A library that stays mapped after dlclose would be measured loading only once.
        if (void* still = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD)) {
            dlclose(still);
            state.SkipWithError("the library stays loaded after dlclose");
            break;
        }
    }
}

void BM_LoadLibrary(benchmark::State& state) {
    loadAndUnload(state, besideBenchmark("libZentrelSignal.so"));
}
BENCHMARK(BM_LoadLibrary)->Unit(benchmark::kMicrosecond);

void BM_LoadTrivialLibrary(benchmark::State& state) {
    loadAndUnload(state, besideBenchmark("libzs_bench_trivial.so"));
}
BENCHMARK(BM_LoadTrivialLibrary)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv) {
    using zs::bench::Comparison;
    return zs::bench::runBenchmarks(
        argc, argv, {{"BM_LoadLibrary", "BM_LoadTrivialLibrary", Comparison::TimeAtMost, 0}});
}
