// The command path from the mailboxes to the link's write: one pass of the I/O thread's command
// service with a range, polarity, ICP mode, start and band set pending, for the tagged family on
// a byte-stream link, the sync family on a byte-stream link and the tagged family on datagrams.
// Beside it, the same frames sent with bare socket sends: what the path adds to the writes.
// The peer's end is drained after every pass, so each pass writes to an empty socket.
#include "bench_main.h"
#include "engine/command_engine.h"
#include "state/dev_struct.h"

#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace zs;
using Frames = std::vector<std::vector<uint8_t>>;

struct Case {
    transport::LinkKind kind;
    int socketType;
};

constexpr Case kCases[] = {
    {transport::LinkKind::TcpChannel0, SOCK_STREAM},
    {transport::LinkKind::TcpChannel1, SOCK_STREAM},
    {transport::LinkKind::Ethernet, SOCK_DGRAM},
};

const std::vector<uint16_t> kBands = {5, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};

std::shared_ptr<state::DevStruct> newRecord(const Case& c, int socket) {
    auto d = std::make_shared<state::DevStruct>();
    d->linkKind = c.kind;
    d->state.programNumber = 40;
    if (c.socketType == SOCK_STREAM)
        transport::attachTcp(*d, socket);
    else
        transport::attachUdp(*d, socket);
    return d;
}

void fillMailboxes(state::DevStruct& d, int32_t value) {
    d.rangeCmd = value;
    d.polCmd = value & 1;
    d.icpModeCmd = value & 1;
    d.startCmd = 1;
    platform::MutexLock lock(d.bandLock);
    d.bandBytes = kBands;
}

uint64_t drain(int socket) {
    uint8_t sink[4096];
    uint64_t bytes = 0;
    for (;;) {
        const ssize_t n = ::recv(socket, sink, sizeof sink, MSG_DONTWAIT);
        if (n <= 0) return bytes;
        bytes += static_cast<uint64_t>(n);
    }
}

// The frames one pass writes, each caught whole by a datagram pair.
Frames passFrames(const Case& c, int32_t value) {
    Frames frames;
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_DGRAM, 0, pair) != 0) return frames;
    auto d = newRecord(c, pair[0]);
    fillMailboxes(*d, value);
    engine::serviceCommands(d);
    uint8_t frame[65536];
    for (;;) {
        const ssize_t n = ::recv(pair[1], frame, sizeof frame, MSG_DONTWAIT);
        if (n <= 0) break;
        frames.emplace_back(frame, frame + n);
    }
    transport::closeLink(*d);
    ::close(pair[1]);
    return frames;
}

void BM_CommandPass(benchmark::State& state) {
    const Case& c = kCases[state.range(0)];
    int pair[2];
    if (::socketpair(AF_UNIX, c.socketType, 0, pair) != 0) {
        state.SkipWithError("no socket pair");
        return;
    }
    auto d = newRecord(c, pair[0]);
    uint64_t bytes = 0;
    int32_t value = 0;
    for (auto _ : state) {
        value = (value + 1) & 3;
        fillMailboxes(*d, value);
        engine::serviceCommands(d);
        bytes += drain(pair[1]);
    }
    state.counters["bytes_per_pass"] =
        static_cast<double>(bytes) / static_cast<double>(state.iterations());
    transport::closeLink(*d);
    ::close(pair[1]);
}

void BM_BareSends(benchmark::State& state) {
    const Case& c = kCases[state.range(0)];
    Frames passes[4];
    for (int32_t v = 0; v < 4; ++v) passes[v] = passFrames(c, v);
    int pair[2];
    if (passes[0].empty() || ::socketpair(AF_UNIX, c.socketType, 0, pair) != 0) {
        state.SkipWithError("no frames or no socket pair");
        return;
    }
    uint64_t bytes = 0;
    int32_t value = 0;
    for (auto _ : state) {
        value = (value + 1) & 3;
        for (const auto& f : passes[value]) ::send(pair[0], f.data(), f.size(), MSG_NOSIGNAL);
        bytes += drain(pair[1]);
    }
    state.counters["bytes_per_pass"] =
        static_cast<double>(bytes) / static_cast<double>(state.iterations());
    ::close(pair[0]);
    ::close(pair[1]);
}

BENCHMARK(BM_CommandPass)->DenseRange(0, 2);
BENCHMARK(BM_BareSends)->DenseRange(0, 2);

} // namespace

int main(int argc, char** argv) {
    using zs::bench::Comparison;
    std::vector<Comparison> comparisons;
    for (const char* arg : {"0", "1", "2"})
        comparisons.push_back({std::string("BM_CommandPass/") + arg,
                               std::string("BM_BareSends/") + arg, Comparison::TimeAtMost, 0});
    return zs::bench::runBenchmarks(argc, argv, std::move(comparisons));
}
