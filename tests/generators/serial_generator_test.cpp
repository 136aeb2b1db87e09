// SCPI generators on serial ports: simulated generators behind pseudo-terminals.
#ifndef _WIN32
#include "generators/generator_fixture.h"
#include "platform/clock.h"
#include "sim/sim_scpi_serial.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <gmock/gmock.h>
#include <unistd.h>

namespace zs::test {
namespace {

using sim::SimScpiSerial;
using ::testing::ElementsAre;
using ::testing::EndsWith;

// The fixture owns simulated serial generators and exposes their port paths through the inherited
// ports list.
class SerialGeneratorTest : public GeneratorTest {
  protected:
    // Creates a simulator that answers with identity, records a test failure (without stopping) if
    // it is not ready, and appends its path to ports. The returned reference stays valid because
    // the simulator lives in a unique_ptr.
    SimScpiSerial& add(const std::string& identity) {
        sims.push_back(std::make_unique<SimScpiSerial>(identity));
        EXPECT_TRUE(sims.back()->ready());
        ports.push_back(sims.back()->path());
        return *sims.back();
    }
    // The simulators are held by unique_ptr, so each keeps its address while the vector grows and
    // every reference from add stays valid.
    std::vector<std::unique_ptr<SimScpiSerial>> sims;
};

// A reply counts as a generator only if it splits on commas into exactly four fields. Three
// fields, five fields, a silent port and a path that does not exist are all left out.
TEST_F(SerialGeneratorTest, ListsPortsWhoseReplyHasFourFields) {
    auto& four = add("Zentrel Simulation,SG-20,ZS0001,1.0");
    add("Zentrel Simulation,SG-20,ZS0002"); // three fields
    add("Zentrel,Simulation,SG,20,ZS0003"); // five
    // An empty identity with a Silent reply gives a port that answers nothing, so its probe has to
    // time out.
    add("").setReply(SimScpiSerial::Reply::Silent);
    ports.push_back("/dev/zs-no-such-port");
    ASSERT_EQ(K427_BuildGenList(), 1);
    EXPECT_EQ(K427_GetGenCount(), 1);
    EXPECT_THAT(entryNames(), ElementsAre(four.path()));
    // at(0) throws when a port received nothing, so this also proves that every simulated port was
    // probed, not only the listed one.
    for (auto& s : sims) EXPECT_EQ(s->commands().at(0), "*IDN?") << s->path();
    // Naming opens the port (output mode 0, identification) and asks for the name.
    four.clearLog();
    // The name keeps the first two of the four comma-separated fields.
    EXPECT_EQ(name(0), "Zentrel Simulation,SG-20");
    EXPECT_EQ(four.received(), "OUTM 0\r\n*IDN?\r\n*IDN?\r\n");
}

// The list is sorted by path as plain text, so "COM10" comes before "COM2" because '1' sorts
// before '2'.
TEST_F(SerialGeneratorTest, AnsweringPortsAreListedInPathTextOrder) {
    // Ports named COM2 and COM10: the text order puts COM10 first.
    const auto dir = std::filesystem::path("/dev/shm") /
                     ("zs-gen-" + std::to_string(::getpid()) + "-" +
                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) GTEST_SKIP() << "no /dev/shm to name ports in";
    SimScpiSerial com2("Zentrel Simulation,SG-20,COM2,1.0");
    SimScpiSerial com10("Zentrel Simulation,SG-20,COM10,1.0");
    // The links give the pseudo-terminals names of a chosen text, and the scan reaches them
    // through those names.
    std::filesystem::create_symlink(com2.path(), dir / "COM2");
    std::filesystem::create_symlink(com10.path(), dir / "COM10");
    // Assigning replaces the list rather than appending to it, so only these two links are probed.
    ports = {(dir / "COM2").string(), (dir / "COM10").string()};
    EXPECT_EQ(K427_BuildGenList(), 2);
    EXPECT_THAT(entryNames(), ElementsAre((dir / "COM10").string(), (dir / "COM2").string()));
    std::filesystem::remove_all(dir, ec);
}

// Every command ends in "\r\n". Channel 0 gets a bare FREQ and channel 1 a SOURCE2: prefix. The
// calls that return 0 (offset, signal type 3, channel 9) send nothing, so exactly five commands
// arrive.
TEST_F(SerialGeneratorTest, CommandsEndWithCarriageReturnAndLineFeed) {
    auto& generic = add("Zentrel Simulation,SG-20,ZS0001,1.0");
    ASSERT_EQ(K427_BuildGenList(), 1);
    EXPECT_EQ(K427_GenSetFreq(0, 1000.0, 0), 1);
    EXPECT_EQ(K427_GenSetFreq(0, 1000.0, 1), 1);
    EXPECT_EQ(K427_GenSetOffset(0, 0.0, 0), 0);
    EXPECT_EQ(K427_GenSetSignalType(0, 3, 0), 0);
    EXPECT_EQ(K427_GenSetFreq(0, 1000.0, 9), 0);
    // The log is inspected only after all five commands have arrived, with 2000 as the time-out.
    ASSERT_TRUE(generic.waitForCommands(5, 2000));
    EXPECT_THAT(generic.received(), EndsWith("*IDN?\r\nOUTM 0\r\n*IDN?\r\nFREQ 1000.000000\r\n"
                                             "SOURCE2:FREQ 1000.000000\r\n"));
    EXPECT_THAT(generic.commands(), ElementsAre("*IDN?", "OUTM 0", "*IDN?", "FREQ 1000.000000",
                                                "SOURCE2:FREQ 1000.000000"));
}

// With this identity the level goes out as AMPL 0.500000 VP, load 50.5 as TERM 0 and signal type 3
// as FUNC 2. Nothing is sent for the units call between the opening *IDN? and AMPL, and nothing
// for the refused 75-ohm load or the offset.
TEST_F(SerialGeneratorTest, StanfordGeneratorOverSerial) {
    auto& srs = add("StanfordResearchSystems,DS360,ZS0002,1.0");
    ASSERT_EQ(K427_BuildGenList(), 1);
    EXPECT_EQ(K427_GenSetUnits(0, 2, 0), 1);
    EXPECT_EQ(K427_GenSetLevel(0, 0.5, 0), 1);
    EXPECT_EQ(K427_GenSetOutputLoad(0, 50.5, 0), 1);
    EXPECT_EQ(K427_GenSetOutputLoad(0, 75.0, 0), 0);
    EXPECT_EQ(K427_GenSetSignalType(0, 3, 0), 1);
    EXPECT_EQ(K427_GenSetOffset(0, 0.0, 0), 0);
    ASSERT_TRUE(srs.waitForCommands(6, 2000));
    EXPECT_THAT(srs.received(), EndsWith("*IDN?\r\nAMPL 0.500000 VP\r\nTERM 0\r\nFUNC 2\r\n"));
}

// A silent generator, an endless reply and a vanished port: every export comes back within
// a bound set by the port's time-outs, and the reply buffer is never overrun.
TEST_F(SerialGeneratorTest, SilentEndlessAndVanishedGeneratorsDoNotHoldExports) {
    auto& answering = add("Zentrel Simulation,SG-20,ZS0001,1.0");
    ASSERT_EQ(K427_BuildGenList(), 1);
    constexpr uint32_t kBoundMs = 2500;

    // A Silent port opens but never answers, so reading the name can only end on a time-out,
    // giving an empty name.
    answering.setReply(SimScpiSerial::Reply::Silent);
    uint32_t start = platform::tickMs();
    EXPECT_EQ(name(0), "");
    // The tick values are unsigned, so the difference stays right even if the counter wraps
    // between the two readings.
    EXPECT_LT(platform::tickMs() - start, kBoundMs);

    answering.setReply(SimScpiSerial::Reply::Endless);
    start = platform::tickMs();
    EXPECT_EQ(name(0), ""); // digits without end and without commas: no maker and model
    EXPECT_LT(platform::tickMs() - start, kBoundMs);

    answering.setReply(SimScpiSerial::Reply::Identity);
    ASSERT_EQ(K427_GenSetFreq(0, 1000.0, 0), 1); // open from now on
    // Once the port is removed under the open handle, the next set and name calls must fail rather
    // than wait.
    answering.vanish();
    start = platform::tickMs();
    EXPECT_EQ(K427_GenSetFreq(0, 2000.0, 0), 0);
    EXPECT_EQ(name(0), "");
    EXPECT_LT(platform::tickMs() - start, kBoundMs);
}

TEST(SerialPort, ReadEndsAtTheTimeOutsAndFailsOnceThePortIsGone) {
    SimScpiSerial generator("Zentrel Simulation,SG-20,ZS0001,1.0");
    ASSERT_TRUE(generator.ready());
    auto port = platform::SerialPort::open(generator.path());
    ASSERT_TRUE(port);
    EXPECT_FALSE(platform::SerialPort::open("/dev/zs-no-such-port"));
    // /dev/null exists and opens as a file, so its refusal shows that open also checks that the
    // path is a terminal.
    EXPECT_FALSE(platform::SerialPort::open("/dev/null")) << "not a terminal";
    char buffer[64];
    // With nothing sent, read returns 0 at its time-out; -1 below means the port is gone.
    EXPECT_EQ(port->read(buffer, sizeof buffer), 0) << "nothing sent: the read times out";
    ASSERT_TRUE(port->write("*IDN?\r\n", 7));
    std::string reply;
    // The reply may come in pieces, so reads are joined until a line feed, with at most 20 reads,
    // each ended by the time-out.
    for (int i = 0; i < 20 && reply.find('\n') == std::string::npos; ++i) {
        const int32_t n = port->read(buffer, sizeof buffer);
        ASSERT_GE(n, 0);
        reply.append(buffer, static_cast<size_t>(n));
    }
    EXPECT_EQ(reply, "Zentrel Simulation,SG-20,ZS0001,1.0\r\n");
    generator.vanish();
    EXPECT_EQ(port->read(buffer, sizeof buffer), -1);
    EXPECT_FALSE(port->write("*IDN?\r\n", 7));
}

// The variable is a colon-separated list. Only entries starting "/dev/" with a name after it are
// added, and empty entries, repeats and a bare "/dev/" are dropped.
TEST(SerialPort, CandidatesTakeTheUsersPortsInPathOrder) {
    struct Case {
        const char* variable;
        std::vector<std::string> added; // beyond the system's own ports
    };
    const Case cases[] = {
        {"/dev/zs-b:/dev/zs-a", {"/dev/zs-a", "/dev/zs-b"}},
        {"/dev/zs-a::/dev/zs-a:", {"/dev/zs-a"}},            // empty entries, repeats
        {"zs-a:/tmp/zs-b:/dev/:/dev/pts/7", {"/dev/pts/7"}}, // only "/dev/" paths
        {"", {}},
    };
    // The system's own ports are read once with the variable unset, as the base that each case
    // adds to.
    const auto system = [] {
        ::unsetenv(platform::kExtraPortsVariable);
        return platform::systemSerialCandidates();
    }();
    for (const Case& c : cases) {
        ::setenv(platform::kExtraPortsVariable, c.variable, 1);
        auto expected = system;
        expected.insert(expected.end(), c.added.begin(), c.added.end());
        // The expected list is sorted, so the result must be in path order with the added ports
        // mixed in, not appended after the system's ports.
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(platform::systemSerialCandidates(), expected) << c.variable;
    }
    ::unsetenv(platform::kExtraPortsVariable);
}

} // namespace
} // namespace zs::test
#endif
