// What writing the spool ahead costs: the spool kept in memory first (a file only for what
// memory cannot hold), written to the file before a record is queued, and flushed to the
// device as well. Records of a realistic size (9 KiB) through the spool alone, while the broker
// takes them and across an outage, and zsig with four simulated instruments at their line
// rate with each kind of spool.
#include "bench_main.h"
#include "broker_harness.h"
#include "spool.h"

using namespace zs::mqtt::harness;
using zs::mqtt::Durability;
using zs::mqtt::Message;
using zs::mqtt::Spool;

namespace {

constexpr double kStreamSeconds = 5;
constexpr uint64_t kSpoolBytes = 256ull << 20;
constexpr uint64_t kMemoryBytes = 8ull << 20;
constexpr int kOutageRecords = 4000; // 36 MiB: beyond memory, so the file is used either way

Message record(uint64_t i) {
    return {"zentrel/bench/200705/values",
            "{\"seq\":" + std::to_string(i) + ",\"sets\":[" + std::string(9 * 1024, '7') + "]}"};
}

Durability durability(const benchmark::State& state) {
    return static_cast<Durability>(state.range(0));
}

// The broker takes each record at once: pushed, taken, acknowledged.
void BM_SpoolConnected(benchmark::State& state) {
    const Scratch scratch("spool-connected");
    Spool spool((scratch.dir / "spool").string(), kSpoolBytes, kMemoryBytes, durability(state));
    uint64_t i = 0;
    for (auto _ : state) {
        spool.push(record(i++));
        const auto t = spool.take();
        spool.acknowledge(t->id);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SpoolConnected)
    ->ArgName("durability")
    ->DenseRange(0, 2)
    ->Unit(benchmark::kMicrosecond);

// The broker is away while kOutageRecords arrive, then takes them all.
void BM_SpoolOutage(benchmark::State& state) {
    const Scratch scratch("spool-outage");
    for (auto _ : state) {
        Spool spool((scratch.dir / "spool").string(), kSpoolBytes, kMemoryBytes, durability(state));
        for (int i = 0; i < kOutageRecords; ++i) spool.push(record(static_cast<uint64_t>(i)));
        while (const auto t = spool.take()) spool.acknowledge(t->id);
        if (spool.dropped() > 0) return state.SkipWithError("records dropped");
    }
    state.SetItemsProcessed(state.iterations() * kOutageRecords);
}
BENCHMARK(BM_SpoolOutage)->ArgName("durability")->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

// zsig publishing four instruments: without --spool (memory first), with --spool (written
// ahead), with --spool --durable (flushed).
void BM_ZsigLineRate(benchmark::State& state) {
    const Scratch scratch("spool-line");
    Broker broker(scratch.dir);
    broker.start();
    Subscriber sub(broker.port(), "zentrel/bench/#", nullptr, false);
    if (!sub.waitSubscribed()) return state.SkipWithError("subscriber not subscribed");
    LineRateTotals totals;
    for (auto _ : state) {
        std::vector<std::string> args = {"watch",
                                         "--mqtt",
                                         broker.url(),
                                         "--topic",
                                         "zentrel/bench",
                                         "--duration",
                                         std::to_string(kStreamSeconds)};
        if (durability(state) != Durability::Memory)
            args.insert(args.end(), {"--spool", (scratch.dir / "zsig.spool").string()});
        if (durability(state) == Durability::Synced) args.emplace_back("--durable");
        const std::string error = totals.add(scratch.dir, sub, args, kStreamSeconds);
        if (!error.empty()) return state.SkipWithError(error.c_str());
        state.SetIterationTime(kStreamSeconds);
    }
    state.counters["msgs_per_s"] = totals.messages / totals.seconds;
    // Includes the simulated instruments, which run inside zsig's process.
    state.counters["zsig_cpu_ms_per_s"] = 1000 * totals.cpu / totals.seconds;
}
BENCHMARK(BM_ZsigLineRate)
    ->ArgName("durability")
    ->DenseRange(0, 2)
    ->UseManualTime()
    ->Unit(benchmark::kSecond)
    ->Iterations(3);

} // namespace

int main(int argc, char** argv) {
    return zs::bench::runBenchmarks(
        argc, argv,
        {{"BM_SpoolConnected/durability:1", "BM_SpoolConnected/durability:0"},
         {"BM_SpoolConnected/durability:2", "BM_SpoolConnected/durability:0"},
         {"BM_SpoolOutage/durability:1", "BM_SpoolOutage/durability:0"},
         {"BM_SpoolOutage/durability:2", "BM_SpoolOutage/durability:0"}});
}
