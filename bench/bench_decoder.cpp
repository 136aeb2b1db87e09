// The record decoder on every layout of the reference description, in items (descriptor
// words) per second.
#include "bench_main.h"
#include "sim/records/record_encoder.h"
#include "state/library.h"
#include "telemetry/data_processor.h"
#include "telemetry/record_decoder.h"

#include <cmath>
#include <string>
#include <vector>

namespace {

// One decodable case per layout: the device type, a processor whose selected layout and shaped
// tables (rows, state) the decode reads and fills, and one encoded record of that layout.
struct Sample {
    uint16_t type;
    zs::telemetry::CDataProcessor processor;
    std::vector<uint8_t> record;
};

// One record per layout, with values in every item, decoded into its shaped tables.
std::vector<Sample>& samples() {
    // Built once, on the first call; main calls samples() before registering anything, so the
    // description is read before any benchmark runs. If the library does not load, the vector
    // stays empty: main registers no per-layout benchmark and BM_DecodeAllLayouts skips.
    static std::vector<Sample> all = [] {
        std::vector<Sample> out;
        zs::state::libraryLoad(); // reads TeleDescFile.bin beside the benchmark
        if (!zs::state::libraryLoaded()) return out;
        const auto& table = zs::state::lib().description;
        // The iteration order of table.layouts fixes which layout each BM_DecodeRecord argument
        // names.
        for (const auto& [type, layout] : table.layouts) {
            Sample s;
            s.type = static_cast<uint16_t>(type);
            s.processor.state.deviceType = s.type;
            // A layout the processor cannot select, or one with no words, is dropped, so indices
            // count only the kept layouts.
            if (!s.processor.selectLayout(table) || layout.words.empty()) continue;
            zs::sim::RecordContent content;
            content.deviceType = s.type;
            // Every coordinate moves the value, so a misplaced item decodes to a different number:
            // channel 1, set 0, index 4, column 2 gives 40 + 1 + 0 + 1 + 0.25 = 42.25.
            content.value = [](int channel, int set, int index, int column) {
                return 40.0 + channel + set + 0.25 * index + 0.125 * column;
            };
            // Third-octave steps up from 31.5: column 3 gives 63, column 6 gives 126.
            content.bandFrequency = [](int, int column) {
                return 31.5 * std::pow(2.0, column / 3.0);
            };
            content.coefficient = [](uint32_t, int) { return 65536; };
            s.record =
                zs::sim::encodeRecord(layout.words, layout.wideColumns, content, layout.recordSize);
            out.push_back(std::move(s));
        }
        // Unloaded once every record is encoded; the benchmarks then decode with what each Sample
        // holds.
        zs::state::libraryUnload();
        return out;
    }();
    return all;
}

} // namespace

static void BM_DecodeRecord(benchmark::State& state) {
    auto& all = samples();
    const auto index = static_cast<size_t>(state.range(0));
    if (index >= all.size()) {
        state.SkipWithError("no such layout (TeleDescFile.bin missing?)");
        return;
    }
    Sample& s = all[index];
    const auto& words = s.processor.layout.words;
    // Each pass decodes the same record into the same rows, overwriting the previous pass's
    // result.
    for (auto _ : state) {
        benchmark::DoNotOptimize(zs::telemetry::decodeRecord(
            s.record, s.processor.rows, s.processor.state, words, s.processor.layout.sensorCount,
            s.processor.layout.wideColumns));
    }
    // Items are descriptor words, so items per second compares layouts of different sizes.
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(words.size()));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(s.record.size()));
    state.SetLabel("type " + std::to_string(s.type) + ", " + std::to_string(words.size()) +
                   " items");
}

// All layouts together: the figure the target applies to.
static void BM_DecodeAllLayouts(benchmark::State& state) {
    auto& all = samples();
    if (all.empty()) {
        state.SkipWithError("no layouts (TeleDescFile.bin missing?)");
        return;
    }
    int64_t items = 0;
    for (auto _ : state) {
        for (Sample& s : all) {
            const auto& l = s.processor.layout;
            benchmark::DoNotOptimize(zs::telemetry::decodeRecord(s.record, s.processor.rows,
                                                                 s.processor.state, l.words,
                                                                 l.sensorCount, l.wideColumns));
            // Words are summed over every layout in each pass, so the rate is descriptor words per
            // second across the whole set.
            items += static_cast<int64_t>(l.words.size());
        }
    }
    state.SetItemsProcessed(items);
}
BENCHMARK(BM_DecodeAllLayouts);

int main(int argc, char** argv) {
    // One registration per kept layout, with its index as the argument read back through
    // state.range(0).
    for (size_t i = 0; i < samples().size(); ++i)
        benchmark::RegisterBenchmark("BM_DecodeRecord", BM_DecodeRecord)
            ->Arg(static_cast<int64_t>(i));
    using zs::bench::Comparison;
    return zs::bench::runBenchmarks(argc, argv,
                                    {{"BM_DecodeAllLayouts", "", Comparison::TimeAtMost, 50e6}});
}
