// Throughput of the two packet parsers on a stream of back-to-back packets, fed in pieces
// the size of a typical device read. Reported as bytes per second (MB/s).
#include "protocol/sync_packet.h"
#include "protocol/tagged_packet.h"

#include <benchmark/benchmark.h>
#include <cstdint>
#include <vector>

namespace {

using zs::protocol::CDinPacketProcess;
using zs::protocol::CDoutPacketProcess;
using zs::protocol::CPacketProcess;

// Repeatable bytes, i·37 + 11 modulo 256: 11, 48, 85, and so on.
std::vector<uint8_t> payload(size_t n) {
    std::vector<uint8_t> p(n);
    for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(i * 37 + 11);
    return p;
}

// Little-endian, low byte first; bits above 16 are dropped, so 0x12345 writes 0x45 then 0x23.
void put16(std::vector<uint8_t>& out, uint32_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

// Packets are appended whole until the size reaches total, so the stream can run past total by
// part of a packet. Each starts with an 8-byte signature whose last byte is the variant, then the
// 16-bit payload length.
std::vector<uint8_t> taggedStream(uint8_t variant, size_t payloadSize, size_t total) {
    const auto p = payload(payloadSize);
    std::vector<uint8_t> out;
    while (out.size() < total) {
        const uint8_t sig[] = {'k', 'X', '-', 'w', 'a', 'v', 'e', variant};
        out.insert(out.end(), sig, sig + 8);
        put16(out, static_cast<uint32_t>(payloadSize));
        uint32_t s = 0;
        // Variant '2': the sum of little-endian 16-bit words, low 16 bits kept, written before the
        // payload.
        if (variant == '2') {
            for (size_t i = 0; i < payloadSize; i += 2) s += p[i] | p[i + 1] << 8;
            put16(out, s);
            out.insert(out.end(), p.begin(), p.end());
        } else if (variant == '3') {
            for (size_t i = 0; i < payloadSize; i += 4)
                s += p[i] | p[i + 1] << 8 | p[i + 2] << 16 | static_cast<uint32_t>(p[i + 3]) << 24;
            put16(out, (s >> 16) + (s & 0xFFFF));
            out.insert(out.end(), p.begin(), p.end());
        } else {
            for (uint8_t b : p) s += b;
            out.insert(out.end(), p.begin(), p.end());
            out.push_back(static_cast<uint8_t>(s));
        }
    }
    return out;
}

// Four sync bytes, the 16-bit length, the payload, then the 16-bit sum of its little-endian words.
std::vector<uint8_t> syncStream(size_t payloadSize, size_t total) {
    const auto p = payload(payloadSize);
    std::vector<uint8_t> out;
    while (out.size() < total) {
        const uint8_t sync[] = {0x11, 0x22, 0x33, 0x44};
        out.insert(out.end(), sync, sync + 4);
        put16(out, static_cast<uint32_t>(payloadSize));
        uint32_t s = 0;
        for (size_t i = 0; i < payloadSize; i += 2) s += p[i] | p[i + 1] << 8;
        out.insert(out.end(), p.begin(), p.end());
        put16(out, s);
    }
    return out;
}

// A 4 MiB stream read in 4096-byte pieces; the last piece is shorter when the size is not a
// multiple of 4096.
constexpr size_t kStream = 4 << 20;
constexpr uint32_t kRead = 4096;

void run(benchmark::State& state, CPacketProcess& parser, const std::vector<uint8_t>& stream) {
    size_t packets = 0;
    for (auto _ : state) {
        // Pieces are cut at fixed offsets regardless of packet edges, so packets straddle pieces
        // and must be completed across process calls. pos restarts at 0 for each piece, and
        // process is called until it returns false, so one piece can yield several packets.
        for (size_t at = 0; at < stream.size(); at += kRead) {
            const uint32_t n = static_cast<uint32_t>(std::min<size_t>(kRead, stream.size() - at));
            uint32_t pos = 0;
            while (parser.process(stream.data() + at, n, pos)) {
                // Reading the first payload byte keeps the parse from being optimized away.
                benchmark::DoNotOptimize(parser.payload()[0]);
                ++packets;
            }
        }
    }
    // Bytes per second counts the whole stream each pass, noise and headers included; packets/s is
    // reported as a rate over the run.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
    state.counters["packets/s"] =
        benchmark::Counter(static_cast<double>(packets), benchmark::Counter::kIsRate);
}

void BM_TaggedForm1(benchmark::State& state) {
    const auto stream = taggedStream('1', static_cast<size_t>(state.range(0)), kStream);
    CDoutPacketProcess parser(10240);
    run(state, parser, stream);
}
void BM_TaggedVariant2(benchmark::State& state) {
    const auto stream = taggedStream('2', static_cast<size_t>(state.range(0)), kStream);
    CDoutPacketProcess parser(10240);
    run(state, parser, stream);
}
void BM_TaggedVariant3(benchmark::State& state) {
    const auto stream = taggedStream('3', static_cast<size_t>(state.range(0)), kStream);
    CDoutPacketProcess parser(10240);
    run(state, parser, stream);
}
void BM_Sync(benchmark::State& state) {
    const auto stream = syncStream(static_cast<size_t>(state.range(0)), kStream);
    CDinPacketProcess parser(10240);
    run(state, parser, stream);
}
// No frame at all: the cost of searching for a signature.
void BM_TaggedNoise(benchmark::State& state) {
    const auto stream = payload(kStream);
    CDoutPacketProcess parser(10240);
    run(state, parser, stream);
}

// The argument is the payload size in bytes for each packet.
BENCHMARK(BM_TaggedForm1)->Arg(16)->Arg(512)->Arg(4096);
BENCHMARK(BM_TaggedVariant2)->Arg(16)->Arg(512)->Arg(4096);
BENCHMARK(BM_TaggedVariant3)->Arg(16)->Arg(512)->Arg(4096);
BENCHMARK(BM_Sync)->Arg(16)->Arg(512)->Arg(4096);
BENCHMARK(BM_TaggedNoise);

} // namespace

BENCHMARK_MAIN();
