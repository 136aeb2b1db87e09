// A simulated FTDI and a simulated TCP instrument streaming measurement records at their
// line rate (2304000 bit/s) into an I/O thread: records decoded per second against the
// records the line carries, and the I/O thread's CPU time per second of stream against the
// CPU time of decoding the same records alone. Then an instrument on each link at 10, 50 and
// 200 records a second: records delivered against records sent and how far the host's values
// lag behind; and how soon fresh records show after a flood.
#include "engine/io_threads.h"
#include "platform/clock.h"
#include "platform/sockets.h"
#include "sim/sim_d2xx.h"
#include "sim/stream/stream_instruments.h"
#include "state/library.h"
#include "telemetry/record_decoder.h"
#include "transport/d2xx.h"
#include "transport/winusb_binding.h"
#include "zentrel_signal.h"
#include "zsdesc/description_json.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <fstream>
#include <nlohmann/json.hpp>

namespace {

using namespace zs;

constexpr double kLineBitsPerSecond = 2304000;
constexpr uint32_t kStreamMs = 3000;
constexpr uint16_t kType = 28, kProgram = 40;

const zsdesc::Layout& layout() {
    static const zsdesc::Description description = [] {
        std::ifstream in(ZS_REFERENCE_SOURCE);
        return zsdesc::descriptionFromJson(nlohmann::json::parse(in));
    }();
    for (const auto& l : description.layouts)
        if (l.typeCode == kType) return l;
    throw std::runtime_error("no layout");
}

// Records per second a line carries: ten bits a byte, the record in its tagged frame.
double lineRecordsPerSecond() {
    static const double rate = [] {
        sim::StreamSource s(layout(), {kType, kProgram, 1}, 0);
        const size_t frame = sim::frameRecord(sim::Framing::Tagged, s.record(0)).size();
        return kLineBitsPerSecond / 10.0 / static_cast<double>(frame);
    }();
    return rate;
}

sim::StreamSource lineRateSource() {
    sim::StreamSource s(layout(), {kType, kProgram, 0x00031001}, lineRecordsPerSecond());
    s.precompute(64);
    return s;
}

std::shared_ptr<state::DevStruct> newRecord(transport::LinkKind linkKind) {
    auto d = std::make_shared<state::DevStruct>();
    d->linkKind = linkKind;
    d->state.deviceType = kType;
    d->state.programNumber = kProgram;
    d->selectLayout(state::lib().description);
    return d;
}

// Streams for kStreamMs once the thread runs, then reports records decoded per second and
// the thread's CPU time per second of stream.
void measure(benchmark::State& state, const std::shared_ptr<state::DevStruct>& d,
             sim::StreamState& instrument, const std::function<void()>& drain) {
    engine::startIoThreads();
    // Past the first read (dropped) and into the steady stream.
    while (instrument.recordsSent() < 5) platform::sleepMs(5);
    platform::sleepMs(300);
    const uint64_t sent0 = instrument.recordsSent();
    const double cpu0 = d->ioThread->cpuSeconds();
    const uint32_t t0 = platform::tickMs();
    platform::sleepMs(kStreamMs);
    const uint64_t sent1 = instrument.recordsSent();
    const double cpu1 = d->ioThread->cpuSeconds();
    const double seconds = (platform::tickMs() - t0) / 1000.0;
    instrument.stopStreaming();
    drain();
    platform::sleepMs(300); // the thread takes what is still on the way
    const bool online = d->online.load() == 1;
    engine::stopIoThread(*d);
    if (!online) state.SkipWithError("the device did not stay online");
    state.SetIterationTime(seconds);
    state.counters["records_per_s"] = static_cast<double>(sent1 - sent0) / seconds;
    state.counters["line_records_per_s"] = lineRecordsPerSecond();
    state.counters["io_cpu_ms_per_s"] = (cpu1 - cpu0) * 1000.0 / seconds;
}

void BM_FtdiStreamAtLineRate(benchmark::State& state) {
    sim::SimD2xx::instance().reset();
    transport::installD2xxForTests(&sim::SimD2xx::table());
    state::libraryLoad();
    for (auto _ : state) {
        auto& device = sim::SimD2xx::instance().addDevice("ZSBENCH1", "Simulated analyser");
        auto instrument =
            sim::FtdiStreamInstrument::attach(device, lineRateSource(), sim::Framing::Tagged);
        auto d = newRecord(transport::LinkKind::FtdiDirect);
        transport::attachFtdi(*d, transport::d2xx().open("ZSBENCH1", 0xC0000000, 0, nullptr, 3,
                                                         transport::kD2xxOpenFlags, nullptr));
        state::lib().devices.push_back(d);
        measure(state, d, *instrument, [] {});
        state::lib().devices.clear();
    }
    state::libraryUnload();
    transport::installD2xxForTests(nullptr);
    sim::SimD2xx::instance().reset();
}
BENCHMARK(BM_FtdiStreamAtLineRate)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_TcpStreamAtLineRate(benchmark::State& state) {
    state::libraryLoad();
    for (auto _ : state) {
        sim::TcpStreamInstrument instrument(lineRateSource(), sim::Framing::Tagged);
        auto d = newRecord(transport::LinkKind::TcpChannel0);
        transport::attachTcp(*d, platform::openTcpSocket());
        if (!platform::connectSocket(d->tcpSocket, {platform::kLoopbackAddress, instrument.port()},
                                     5000)) {
            state.SkipWithError("no loopback connection");
            break;
        }
        state::lib().devices.push_back(d);
        measure(state, d, instrument, [] {});
        state::lib().devices.clear();
    }
    state::libraryUnload();
}
BENCHMARK(BM_TcpStreamAtLineRate)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// The reference: the decoder alone on the same records, CPU time per second of stream at
// the line rate (records per second times the time one decode takes).
void BM_DecodeOnlyAtLineRate(benchmark::State& state) {
    state::libraryLoad();
    auto d = newRecord(transport::LinkKind::FtdiDirect);
    const auto source = lineRateSource();
    std::vector<std::vector<uint8_t>> records;
    for (int n = 0; n < 64; ++n) records.push_back(source.record(static_cast<uint64_t>(n)));
    size_t n = 0;
    for (auto _ : state) {
        const auto& r = records[n++ % records.size()];
        telemetry::decodeCheckedByDevice(r, d->rows, d->state, d->layout);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["io_cpu_ms_per_s"] = benchmark::Counter(
        static_cast<double>(state.iterations()) / (lineRecordsPerSecond() * 1000.0),
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state::libraryUnload();
}
BENCHMARK(BM_DecodeOnlyAtLineRate);

// --- records delivered against records sent, on every link ----------------------------------

enum class Link { Ftdi, Tcp, Udp, WinUsb };
constexpr const char* kLinkNames[] = {"ftdi", "tcp", "udp", "winusb"};

uint16_t networkOrder16(uint16_t v) {
    return static_cast<uint16_t>(v >> 8 | v << 8);
}
uint32_t networkOrder32(uint32_t v) {
    return v >> 24 | (v >> 8 & 0xFF00) | (v << 8 & 0xFF0000) | v << 24;
}

// One instrument streaming on one link, its record the only one in the library's list.
struct Streaming {
    std::shared_ptr<state::DevStruct> record;
    sim::StreamState* instrument = nullptr;
    std::function<void(uint64_t)> push;
    std::shared_ptr<void> owner; // keeps the instrument
    std::function<void()> release;
};

// The simulated drivers through the seam, installed for the whole benchmark.
void installSimDrivers() {
    sim::SimD2xx::instance().reset();
    transport::installD2xxForTests(&sim::SimD2xx::table());
    sim::SimWinUsb::instance().reset();
    transport::installWinUsbForTests(&sim::SimWinUsb::table());
}
void removeSimDrivers() {
    transport::installWinUsbForTests(nullptr);
    sim::SimWinUsb::instance().reset();
    transport::installD2xxForTests(nullptr);
    sim::SimD2xx::instance().reset();
}

Streaming streaming(Link link, double rate) {
    Streaming s;
    sim::StreamSource source(layout(), {kType, kProgram, 0x00031001}, rate);
    source.precompute(64);
    switch (link) {
    case Link::Ftdi: {
        auto& device = sim::SimD2xx::instance().addDevice("ZSBENCH2", "Simulated analyser");
        auto instrument =
            sim::FtdiStreamInstrument::attach(device, std::move(source), sim::Framing::Tagged);
        s.record = newRecord(transport::LinkKind::FtdiDirect);
        transport::attachFtdi(*s.record,
                              transport::d2xx().open("ZSBENCH2", 0xC0000000, 0, nullptr, 3,
                                                     transport::kD2xxOpenFlags, nullptr));
        s.instrument = instrument.get();
        s.push = [i = instrument.get(), &device](uint64_t n) { i->push(device, n); };
        s.owner = instrument;
        break;
    }
    case Link::Tcp: {
        auto instrument =
            std::make_shared<sim::TcpStreamInstrument>(std::move(source), sim::Framing::Tagged);
        s.record = newRecord(transport::LinkKind::TcpChannel0);
        transport::attachTcp(*s.record, platform::openTcpSocket());
        platform::connectSocket(s.record->tcpSocket,
                                {platform::kLoopbackAddress, instrument->port()}, 5000);
        s.instrument = instrument.get();
        s.push = [i = instrument.get()](uint64_t n) { i->push(n); };
        s.owner = instrument;
        break;
    }
    case Link::Udp: {
        auto instrument = std::make_shared<sim::UdpStreamInstrument>(std::move(source));
        s.record = newRecord(transport::LinkKind::Ethernet);
        const auto socket = platform::openUdpSocket();
        platform::bindSocket(socket, {platform::kLoopbackAddress, 0});
        platform::connectSocket(socket, {platform::kLoopbackAddress, instrument->port()}, 1000);
        transport::attachUdp(*s.record, socket);
        s.record->udpPeer.port = networkOrder16(instrument->port());
        s.record->udpPeer.address = networkOrder32(platform::kLoopbackAddress);
        s.instrument = instrument.get();
        s.push = [i = instrument.get()](uint64_t n) { i->push(n); };
        s.owner = instrument;
        break;
    }
    case Link::WinUsb: {
        auto& device = sim::SimWinUsb::instance().addDevice(u"\\\\?\\usb#bench#1");
        const auto& api = transport::winUsb();
        std::u16string path;
        void* set = api.openInterfaceSet(transport::kInstrumentInterfaceClass);
        for (uint32_t i = 0; set; ++i) {
            std::u16string next;
            const uint32_t r = api.interfacePath(set, i, &next);
            if (r == transport::kNoMoreItems) break;
            if (r == 0) path = next;
        }
        if (set) api.closeInterfaceSet(set);
        void* file = api.openFile(path);
        void* handle = nullptr;
        api.initialize(file, &handle);
        s.record = newRecord(transport::LinkKind::NoneOrWinUsb);
        transport::attachWinUsb(*s.record, handle, file);
        auto instrument = sim::WinUsbStreamInstrument::attach(device, std::move(source));
        s.instrument = instrument.get();
        s.push = [i = instrument.get()](uint64_t n) { i->push(n); };
        s.owner = instrument;
        s.release = [instrument] { instrument->stop(); };
        break;
    }
    }
    state::lib().devices.push_back(s.record);
    return s;
}

void stopStreaming(Streaming& s) {
    engine::stopIoThread(*s.record);
    if (s.release) s.release();
    state::lib().devices.clear();
}

template <class Done>
bool within(uint32_t limitMs, Done&& done) {
    const uint32_t start = platform::tickMs();
    while (!done()) {
        if (platform::tickMs() - start >= limitMs) return done();
        platform::sleepMs(2);
    }
    return true;
}

// Waits until nothing more arrives for 300 ms (at most 3 s): what was on its way is in.
void settle(const Streaming& s) {
    uint32_t last = s.record->recordsDelivered.load();
    uint32_t quietSince = platform::tickMs();
    within(3000, [&] {
        const uint32_t now = s.record->recordsDelivered.load();
        if (now != last) {
            last = now;
            quietSince = platform::tickMs();
        }
        return platform::tickMs() - quietSince >= 300;
    });
}

constexpr uint32_t kDeliveryMs = 2000;

// range(0): the link; range(1): records per second. Counters: delivered_per_sent (1 when
// every record sent arrived), and max_lag_ms, the most records waiting at any moment times
// the record period: how far the host's values fall behind the instrument.
void BM_DeliveredVsSent(benchmark::State& state) {
    const auto link = static_cast<Link>(state.range(0));
    const double rate = static_cast<double>(state.range(1));
    state.SetLabel(kLinkNames[state.range(0)]);
    installSimDrivers();
    state::libraryLoad();
    for (auto _ : state) {
        Streaming s = streaming(link, rate);
        engine::startIoThreads();
        if (!within(5000, [&] { return s.record->recordsDelivered.load() > 0; })) {
            state.SkipWithError("no record arrived");
            stopStreaming(s);
            break;
        }
        s.instrument->stopStreaming();
        settle(s);
        const uint64_t sent0 = s.instrument->recordsSent();
        const uint64_t delivered0 = s.record->recordsDelivered.load();
        s.instrument->startStreaming();
        uint64_t maxWaiting = 0;
        const uint32_t t0 = platform::tickMs();
        while (platform::tickMs() - t0 < kDeliveryMs) {
            const uint64_t sent = s.instrument->recordsSent() - sent0;
            const uint64_t delivered = s.record->recordsDelivered.load() - delivered0;
            if (sent > delivered) maxWaiting = std::max(maxWaiting, sent - delivered);
            platform::sleepMs(2);
        }
        s.instrument->stopStreaming();
        settle(s);
        const double sent = static_cast<double>(s.instrument->recordsSent() - sent0);
        const double delivered =
            static_cast<double>(s.record->recordsDelivered.load() - delivered0);
        stopStreaming(s);
        state.SetIterationTime(kDeliveryMs / 1000.0);
        state.counters["sent"] = sent;
        state.counters["delivered"] = delivered;
        state.counters["delivered_per_sent"] = sent > 0 ? delivered / sent : 0;
        state.counters["max_lag_ms"] = static_cast<double>(maxWaiting) * 1000.0 / rate;
    }
    state::libraryUnload();
    removeSimDrivers();
}
BENCHMARK(BM_DeliveredVsSent)
    ->ArgsProduct({{0, 1, 2, 3}, {10, 50, 200}})
    ->ArgNames({"link", "rate"})
    ->Iterations(1)
    ->Repetitions(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// An instrument at 50 records a second sends 3000 records at once, then streams on: how long
// until the host's values show a record sent after the flood (counter fresh_after_ms).
// The links whose instruments send on their own clock: the simulated FTDI instrument makes its
// records as the driver polls it, so no flood can wait on that link.
void BM_FreshAfterFlood(benchmark::State& state) {
    const auto link = static_cast<Link>(state.range(0));
    state.SetLabel(kLinkNames[state.range(0)]);
    installSimDrivers();
    state::libraryLoad();
    for (auto _ : state) {
        Streaming s = streaming(link, 50);
        engine::startIoThreads();
        if (!within(5000, [&] { return s.record->recordsDelivered.load() > 0; })) {
            state.SkipWithError("no record arrived");
            stopStreaming(s);
            break;
        }
        const auto item = s.instrument->withSource(
            [](const sim::StreamSource& src) { return src.items().at(0); });
        const auto shown = [&] {
            return K427_GetData(0, item.channel, item.set - 1, item.index, item.column);
        };
        s.push(3000);
        const uint32_t t0 = platform::tickMs();
        const uint64_t fresh = s.instrument->recordsSent();
        const bool showed = within(30000, [&] {
            const uint64_t last = s.instrument->recordsSent();
            for (uint64_t n = fresh; n < last; ++n)
                if (shown() == s.instrument->withSource([&](const sim::StreamSource& src) {
                        return src.value(n, item);
                    }))
                    return true;
            return false;
        });
        const double ms = platform::tickMs() - t0;
        stopStreaming(s);
        if (!showed) state.SkipWithError("no fresh record within 30 s");
        state.SetIterationTime(ms / 1000.0);
        state.counters["fresh_after_ms"] = ms;
    }
    state::libraryUnload();
    removeSimDrivers();
}
BENCHMARK(BM_FreshAfterFlood)
    ->DenseRange(1, 3)
    ->ArgName("link")
    ->Iterations(1)
    ->Repetitions(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
