// The diagnostic trace written to a file: its setting, its line format, the exports' calls and
// results, the exceptions they swallow, and the stages of an identification that finds nothing.
#include "discovery/identification.h"
#include "platform/sockets.h"
#include "sim/sim_ftdi_instrument.h"
#include "state/library.h"
#include "support/process_id.h"
#include "trace/trace.h"
#include "transport/d2xx.h"
#include "transport/ftdi_devices.h"
#include "transport/sim_fixtures.h"
#include "zentrel_signal.h"

#ifdef _WIN32
#include <winsock2.h>
#else
#include <sys/socket.h>
#endif

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace zs::test {
namespace {

using sim::FtdiInstrument;
using sim::SimD2xx;
using state::DevStruct;

// Per process: the unit suite's shards run at once in the same folder.
const std::string kTraceFileName = "trace-test-" + std::to_string(processId()) + ".log";
const char* const kTraceFile = kTraceFileName.c_str();

std::vector<std::string> fileLines(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

struct Line {
    std::string thread; // "t3"
    std::string text;   // after the time and the thread
};

// Every line must carry its time (seconds, three decimals) and thread.
std::vector<Line> traceLines() {
    static const std::regex format(R"(^[0-9]+\.[0-9]{3} (t[0-9]+) (.*)$)");
    std::vector<Line> lines;
    for (const std::string& raw : fileLines(kTraceFile)) {
        std::smatch m;
        EXPECT_TRUE(std::regex_match(raw, m, format)) << raw;
        if (!m.empty()) lines.push_back({m[1], m[2]});
    }
    return lines;
}

// The texts of the lines that start with `prefix`, the prefix cut off, in order.
std::vector<std::string> linesAfter(const std::vector<Line>& lines, const std::string& prefix) {
    std::vector<std::string> found;
    for (const Line& l : lines)
        if (l.text.rfind(prefix, 0) == 0) found.push_back(l.text.substr(prefix.size()));
    return found;
}

class TraceFile : public ::testing::Test {
  protected:
    void SetUp() override {
        std::remove(kTraceFile);
        ASSERT_TRUE(trace::configure(kTraceFile));
    }
    void TearDown() override {
        trace::stop();
        std::remove(kTraceFile);
    }
};

TEST(TraceSetting, OffWritesNothingAndAFileIsAppendedTo) {
    std::remove(kTraceFile);
    {
        std::ofstream earlier(kTraceFile, std::ios::binary);
        earlier << "earlier run\n";
    }
    int evaluated = 0;
    const auto counted = [&] { return ++evaluated; };
    for (const char* off : {"", "0"}) {
        EXPECT_TRUE(trace::configure(off)) << off;
        EXPECT_FALSE(trace::on()) << off;
        ZS_TRACE_LINE("unseen ", counted());
    }
    EXPECT_EQ(evaluated, 0); // no text is built while the trace is off

    ASSERT_TRUE(trace::configure(kTraceFile));
    EXPECT_TRUE(trace::on());
    ZS_TRACE_LINE("main ", counted());
    std::thread([&] { ZS_TRACE_LINE("other ", counted()); }).join();
    trace::stop();
    ZS_TRACE_LINE("after stop");

    const auto raw = fileLines(kTraceFile);
    ASSERT_EQ(raw.size(), 4u);
    EXPECT_EQ(raw[0], "earlier run");
    std::vector<Line> lines;
    for (size_t i = 1; i < raw.size(); ++i) {
        static const std::regex format(R"(^[0-9]+\.[0-9]{3} (t[0-9]+) (.*)$)");
        std::smatch m;
        ASSERT_TRUE(std::regex_match(raw[i], m, format)) << raw[i];
        lines.push_back({m[1], m[2]});
    }
    EXPECT_EQ(lines[0].text.rfind("trace on: process ", 0), 0u) << lines[0].text;
    EXPECT_EQ(lines[1].text, "main 1");
    EXPECT_EQ(lines[2].text, "other 2");
    EXPECT_NE(lines[1].thread, lines[2].thread);

    // A file that cannot be opened leaves the trace off.
    EXPECT_FALSE(trace::configure("no-such-folder/trace.log"));
    EXPECT_FALSE(trace::on());
    std::remove(kTraceFile);
}

// A driver whose device count throws, as a broken driver binding might.
uint32_t ZS_D2XX_API throwingCount(void*, void*, uint32_t) {
    throw std::runtime_error("driver fault");
}

class TracedExports : public TraceFile {
  protected:
    void SetUp() override {
        TraceFile::SetUp();
        state::libraryLoad();
    }
    void TearDown() override {
        state::libraryUnload();
        transport::installD2xxForTests(nullptr);
        TraceFile::TearDown();
    }
};

// Entry with the arguments and the result, also for calls refused before the library state is
// looked at, for exports without a result, and around an exception the export swallowed.
TEST_F(TracedExports, EntryAndResultOfEachCallAndTheExceptionsCaught) {
    std::u16string path = u"no-such-file.bin";
    EXPECT_EQ(K427_GetLibraryVersion(), 0x0002000B);
    EXPECT_EQ(K427_GetData(7, 9, 0, 0, 1), -1.0);
    EXPECT_EQ(K427_OpenFile(reinterpret_cast<const ZS_WCHAR*>(path.c_str())), -1);
    K427_CloseFile(300);
    transport::D2xxApi broken;
    broken.count = throwingCount;
    transport::installD2xxForTests(&broken);
    EXPECT_EQ(K427_BuildFList(), 0);

    const auto lines = traceLines();
    std::vector<std::string> texts;
    for (const Line& l : lines) texts.push_back(l.text);
    const std::vector<std::string> expected[] = {
        {"K427_GetLibraryVersion()", "K427_GetLibraryVersion -> 131083"},
        {"K427_GetData(7, 9, 0, 0, 1)", "K427_GetData -> -1"},
        {"K427_OpenFile(\"no-such-file.bin\")", "K427_OpenFile -> -1"},
        {"K427_CloseFile(300)", "K427_CloseFile -> done"},
        {"K427_BuildFList()", "K427_BuildFList: exception caught: driver fault",
         "K427_BuildFList -> 0"},
    };
    for (const auto& call : expected) {
        auto at = texts.begin();
        for (const std::string& text : call) {
            at = std::find(at, texts.end(), text);
            ASSERT_NE(at, texts.end()) << "missing or out of order: " << text;
        }
    }
}

class SilentIdentification : public TraceFile {
  protected:
    void SetUp() override {
        TraceFile::SetUp();
        useSimD2xx();
        state::libraryLoad();
    }
    void TearDown() override {
        state::libraryUnload();
        dropSimD2xx();
        TraceFile::TearDown();
    }

    // A simulated instrument that talks at no rate identification tries, opened and listed.
    std::shared_ptr<DevStruct> addSilent(const char* serial, transport::LinkKind linkKind,
                                         FtdiInstrument::Family family) {
        auto& device = SimD2xx::instance().addDevice(serial, "Simulated analyser");
        FtdiInstrument model;
        model.family = family;
        model.rate = 9600;
        instruments_.push_back(FtdiInstrument::attach(device, model));
        auto record = std::make_shared<DevStruct>();
        transport::attachFtdi(*record, transport::d2xx().open(serial, 0xC0000000, 0, nullptr, 3,
                                                              transport::kD2xxOpenFlags, nullptr));
        record->ftdiSerial = serial;
        record->linkKind = linkKind;
        state::lib().devices.push_back(record);
        return record;
    }

  private:
    std::vector<std::shared_ptr<FtdiInstrument>> instruments_;
};

// Every stage each family tries, what it waited for, and why identification gave up: silent
// instruments of both families, a record without a link and a driver whose rate call fails.
TEST_F(SilentIdentification, TraceShowsEachStageTriedAndWhyItGaveUp) {
    addSilent("TR000001", transport::LinkKind::FtdiDirect, FtdiInstrument::Family::Tagged);
    addSilent("TR000002", transport::LinkKind::FtdiDirectSync, FtdiInstrument::Family::Sync);
    auto unlinked = std::make_shared<DevStruct>();
    unlinked->linkKind = transport::LinkKind::FtdiDirect;
    state::lib().devices.push_back(unlinked);
    addSilent("TR000003", transport::LinkKind::FtdiDirect, FtdiInstrument::Family::Tagged);
    SimD2xx::instance().locked([] {
        return SimD2xx::instance().find("TR000003")->failingRoles =
                   sim::roleBit(sim::D2xxRole::Rate);
    });

    EXPECT_EQ(discovery::identifyDevices(true, 0), 0);
    EXPECT_TRUE(state::lib().devices.empty());

    const auto lines = traceLines();
    std::vector<std::string> tagged;
    for (const char* rate : {"2304000", "115200", "2048000"}) {
        const std::string stage = std::string("query at ") + rate + " baud";
        tagged.insert(tagged.end(), {stage, stage + ": query sent",
                                     stage + ": no reply to the query within 100 ms"});
    }
    for (const char* rate : {"2304000", "115200", "2048000"}) {
        const std::string stage = std::string("acknowledge at ") + rate + " baud";
        tagged.insert(tagged.end(), {stage, stage + ": acknowledge sent",
                                     stage + ": no identification record within 2000 ms"});
    }
    tagged.push_back("gave up: no answer at any rate; removed from the list");
    EXPECT_EQ(linesAfter(lines, "identify USB TR000001 (kind 2): "), tagged);

    const std::vector<std::string> sync = {
        "reset pulse",
        "reset pulse: line pulled",
        "reset pulse: line released",
        "reset pulse over after 800 ms",
        "program list at 768000 baud",
        "program list at 768000 baud: program list requested",
        "program list at 768000 baud: no program list within 100 ms",
        "listen at 230400 baud",
        "listen at 230400 baud: no identification record within 1000 ms",
        "wake-up at 1728000 baud",
        "wake-up at 1728000 baud: wake-up sent",
        "wake-up at 1728000 baud: no identification record within 2000 ms",
        "listen at 115200 baud",
        "listen at 115200 baud: no identification record within 1000 ms",
        "gave up: no answer at any rate; removed from the list",
    };
    EXPECT_EQ(linesAfter(lines, "identify USB TR000002 (kind 4): "), sync);

    EXPECT_EQ(linesAfter(lines, "identify record without a link (kind 2): "),
              std::vector<std::string>{"gave up: no link (the instrument went before it was "
                                       "opened again); removed from the list"});

    // Each stage waits on its rate call, then gives it up.
    std::vector<std::string> stalled;
    for (std::string text : linesAfter(lines, "identify USB TR000003 (kind 2): "))
        stalled.push_back(std::regex_replace(text, std::regex("for [0-9]+ ms"), "for N ms"));
    std::vector<std::string> expectedStalls;
    for (const char* stage : {"query", "acknowledge"})
        for (const char* rate : {"2304000", "115200", "2048000"}) {
            const std::string name = std::string(stage) + " at " + rate + " baud";
            expectedStalls.insert(expectedStalls.end(),
                                  {name, name + ": the rate call kept failing for N ms; stage "
                                                "given up"});
        }
    expectedStalls.push_back("gave up: no answer at any rate; removed from the list");
    EXPECT_EQ(stalled, expectedStalls);
}

// At a preset rate a tagged record only waits for what the instrument streams, three times.
TEST_F(SilentIdentification, PresetRateWaitsAreCountedUntilIdentificationGivesUp) {
    addSilent("TR000004", transport::LinkKind::FtdiDirect, FtdiInstrument::Family::Tagged)
        ->keepOnFailure = 1;

    EXPECT_EQ(discovery::identifyDevices(false, 768000), 0);

    const std::string stage = "preset-rate wait at 768000 baud";
    std::vector<std::string> expected;
    for (int wait = 1; wait <= 3; ++wait)
        expected.insert(expected.end(), {stage + ", wait " + std::to_string(wait) + " of 3",
                                         stage + ": no identification record within 2000 ms"});
    expected.push_back("gave up: no record at the preset rate in 3 waits; kept, marked done");
    EXPECT_EQ(linesAfter(traceLines(), "identify USB TR000004 (kind 2): "), expected);
}

// The level in the setting decides which lines are written; errors alone leave the debug
// lines out, and the destination after the level works as it does without one.
TEST(TraceSetting, LevelFiltersLines) {
    struct Case {
        std::string setting;
        bool debugLine;
    };
    for (const Case& c : {Case{std::string("error:") + kTraceFile, false},
                          Case{std::string("debug:") + kTraceFile, true}, Case{kTraceFile, true}}) {
        std::remove(kTraceFile);
        ASSERT_TRUE(trace::configure(c.setting)) << c.setting;
        EXPECT_TRUE(trace::enabled(trace::Level::Error)) << c.setting;
        EXPECT_EQ(trace::on(), c.debugLine) << c.setting;
        ZS_TRACE_LINE("debug line");
        ZS_TRACE_ERROR("error line");
        trace::callFailed("FT_W32_CreateFile", "error", 2);
        trace::stop();
        const auto lines = traceLines();
        std::vector<std::string> texts;
        for (const Line& l : lines) texts.push_back(l.text);
        std::vector<std::string> expected = {"error line", "FT_W32_CreateFile failed: error 2"};
        if (c.debugLine) expected.insert(expected.begin(), "debug line");
        ASSERT_FALSE(texts.empty()) << c.setting;
        texts.erase(texts.begin()); // the header
        EXPECT_EQ(texts, expected) << c.setting;
    }
    std::remove(kTraceFile);

    // To standard error, with or without the level; off as before.
    for (const auto& [setting, debug] :
         {std::pair{"1", true}, std::pair{"debug", true}, std::pair{"error", false}}) {
        ASSERT_TRUE(trace::configure(setting)) << setting;
        EXPECT_TRUE(trace::enabled(trace::Level::Error)) << setting;
        EXPECT_EQ(trace::on(), debug) << setting;
    }
    ASSERT_TRUE(trace::configure("0"));
    EXPECT_FALSE(trace::enabled(trace::Level::Error));
}

// A call that keeps failing the same way gives a line at its 1st, 2nd, 4th, 8th ... time, with
// the count; another failure between starts the count again.
TEST(TraceSetting, RepeatedFailuresAreCounted) {
    std::remove(kTraceFile);
    ASSERT_TRUE(trace::configure(std::string("error:") + kTraceFile));
    for (int i = 0; i < 20; ++i) trace::callFailed("FT_GetQueueStatus", "FT_STATUS", 4);
    trace::callFailed("recv", "errno", 104);
    trace::callFailed("FT_GetQueueStatus", "FT_STATUS", 4);
    trace::callFailed("FT_GetQueueStatus", "FT_STATUS", 3);
    trace::stop();
    std::vector<std::string> texts;
    for (const Line& l : traceLines()) texts.push_back(l.text);
    ASSERT_FALSE(texts.empty());
    texts.erase(texts.begin()); // the header
    const std::vector<std::string> expected = {
        "FT_GetQueueStatus failed: FT_STATUS 4",
        "FT_GetQueueStatus failed: FT_STATUS 4 (2 times in a row)",
        "FT_GetQueueStatus failed: FT_STATUS 4 (4 times in a row)",
        "FT_GetQueueStatus failed: FT_STATUS 4 (8 times in a row)",
        "FT_GetQueueStatus failed: FT_STATUS 4 (16 times in a row)",
        "recv failed: errno 104",
        "FT_GetQueueStatus failed: FT_STATUS 4",
        "FT_GetQueueStatus failed: FT_STATUS 3"};
    EXPECT_EQ(texts, expected);
    std::remove(kTraceFile);
}

// Closes `socket` with a zero linger time, which resets its connection.
void resetConnection(platform::SocketHandle socket) {
    linger l{};
    l.l_onoff = 1;
    l.l_linger = 0;
#ifdef _WIN32
    ::setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_LINGER,
                 reinterpret_cast<const char*>(&l), sizeof l);
#else
    ::setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_LINGER, &l, sizeof l);
#endif
    platform::closeSocket(socket);
}

class TracedFailures : public TraceFile {
  protected:
    void SetUp() override {
        std::remove(kTraceFile);
        ASSERT_TRUE(trace::configure(std::string("error:") + kTraceFile));
    }
    std::vector<std::string> texts() {
        std::vector<std::string> out;
        for (const Line& l : traceLines()) out.push_back(l.text);
        return out;
    }
    bool traced(const std::regex& pattern) {
        const auto all = texts();
        return std::any_of(all.begin(), all.end(),
                           [&](const std::string& t) { return std::regex_match(t, pattern); });
    }
};

// A driver that refuses to open a device: the call and its error are in the error trace.
TEST_F(TracedFailures, RefusedDriverOpenShowsCallAndError) {
    useSimD2xx();
    SimD2xx::instance().addDevice("TF000001", "Simulated analyser");
    SimD2xx::instance().locked([] {
        return SimD2xx::instance().find("TF000001")->failingRoles =
                   sim::roleBit(sim::D2xxRole::Open);
    });
    EXPECT_EQ(transport::openFtdi("TF000001", false), transport::kNoFtdiHandle);
    dropSimD2xx();
    EXPECT_TRUE(traced(std::regex("FT_W32_CreateFile failed: error [0-9]+"))) << texts().size();
}

// A connection refused and a connection reset by the peer, on loopback.
TEST_F(TracedFailures, RefusedConnectAndResetShowCallAndError) {
    platform::SocketsInUse sockets;
    // A port that was just free: nothing listens there once the listener is closed.
    platform::SocketHandle listener = platform::openTcpSocket();
    ASSERT_NE(listener, platform::kNoSocket);
    ASSERT_TRUE(platform::bindSocket(listener, {platform::kLoopbackAddress, 0}));
    platform::SocketAddress address;
    ASSERT_TRUE(platform::localAddress(listener, address));
    platform::closeSocket(listener);
    platform::SocketHandle client = platform::openTcpSocket();
    EXPECT_FALSE(platform::connectSocket(client, address, 2000));
    platform::closeSocket(client);
    EXPECT_TRUE(traced(std::regex("connect failed: (errno|WSA error) [0-9]+")));

    // The peer resets the connection.
    listener = platform::openTcpSocket();
    ASSERT_TRUE(platform::bindSocket(listener, {platform::kLoopbackAddress, 0}));
    ASSERT_TRUE(platform::listenSocket(listener, 1));
    ASSERT_TRUE(platform::localAddress(listener, address));
    client = platform::openTcpSocket();
    ASSERT_TRUE(platform::connectSocket(client, address, 2000));
    const platform::SocketHandle peer = platform::acceptSocket(listener, 2000);
    ASSERT_NE(peer, platform::kNoSocket);
    resetConnection(peer);
    // The reset fails the next receive; where it reads as an orderly close (Wine), the sends
    // that follow fail once the reset is seen.
    char buffer[16];
    bool failed = platform::receiveTimed(client, buffer, sizeof buffer, 2000) < 0;
    for (int i = 0; i < 100 && !failed; ++i)
        failed = !platform::sendAll(client, buffer, sizeof buffer) ||
                 platform::receiveTimed(client, buffer, sizeof buffer, 20) < 0;
    EXPECT_TRUE(failed);
    platform::closeSocket(client);
    platform::closeSocket(listener);
    EXPECT_TRUE(traced(std::regex("(recv|send) failed: (errno|WSA error) [0-9]+")));
}

} // namespace
} // namespace zs::test
