/*
 * Tests the output-module generator. ModuleState turns frequency, level and output switch into the
 * words to send, and encoders turn those words into commands and frames. ModuleReader::answer
 * decides from each status or acknowledgement payload which command, if any, to send, and a reader
 * thread drives a simulated module over the simulated D2XX. The state tests read the atomics
 * directly, and the reader tests feed it payloads built by the simulator's model. A race test
 * checks that acknowledging an older frequency never clears a newer pending one, and the last test
 * checks how many bytes the thread reads each turn.
 */
#include "generators/output_module.h"
#include "sim/sim_output_module.h"
#include "transport/sim_fixtures.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <thread>

namespace zs::test {
namespace {

using generators::ModuleReader;
using generators::ModuleState;
using ::testing::ElementsAreArray;

// Each case starts from word 777 with nothing pending. An accepted value replaces the word and
// sets pendingStep to 1; a refused one leaves both alone. The word is hz / 48000 * 2^24 rounded,
// then clamped to at least 1 and at most 0x7FFFFF. For example, 24000 Hz gives 2^23, which is
// clamped. Negatives, NaN and both infinities are refused, even though 1e12 is only clamped.
TEST(ModuleSettings, FrequencyWordFromHertz) {
    const struct {
        double hz;
        int32_t word; // 0: refused, the earlier setting stays
    } cases[] = {
        {1000.0, 349525},    // 1000 / 48000 * 2^24, rounded
        {0.0, 1},            // zero would stop the module
        {0.001, 1},          // rounds to zero
        {1.0, 350},          // 349.525 rounds down
        {24000.0, 0x7FFFFF}, // above the word's range
        {1e12, 0x7FFFFF},    // far above it
        {-1000.0, 0},        // no module makes a negative frequency
        {-0.001, 0},
        {std::nan(""), 0},
        {HUGE_VAL, 0},
        {-HUGE_VAL, 0},
    };
    for (const auto& c : cases) {
        ModuleState s;
        s.freqWord = 777;
        s.pendingStep = 0;
        EXPECT_EQ(s.setFrequency(c.hz), c.word != 0) << c.hz;
        EXPECT_EQ(s.freqWord.load(), c.word != 0 ? c.word : 777) << c.hz;
        EXPECT_EQ(s.pendingStep.load(), c.word != 0 ? 1 : 0) << c.hz;
    }
}

// The level is rounded to half decibels and clamped to the range -58.5 to 0. While the output is
// off, the level word stays 0. When it is on, the word is 0x8000 plus the attenuation in
// half-decibel steps: -3.3 rounds to -3.5, which is 7 steps and gives 0x8007, and -20 is 40 steps,
// giving 0x8028.
TEST(ModuleSettings, LevelCodeInHalfDecibels) {
    const struct {
        double db;
        double levelDb;
        int32_t wordWhenOn;
    } cases[] = {
        {-3.3, -3.5, 0x8007},   {-3.2, -3.0, 0x8006},    {0.0, 0.0, 0x8000},     {6.0, 0.0, 0x8000},
        {-58.5, -58.5, 0x8075}, {-100.0, -58.5, 0x8075}, {-20.0, -20.0, 0x8028},
    };
    for (const auto& c : cases) {
        ModuleState off;
        off.setLevel(c.db);
        EXPECT_DOUBLE_EQ(off.levelDb.load(), c.levelDb) << c.db;
        EXPECT_EQ(off.levelWord.load(), 0) << "output off sends no level";
        ModuleState on;
        on.setOutput(true);
        on.setLevel(c.db);
        EXPECT_EQ(on.levelWord.load(), c.wordWhenOn) << c.db;
    }
}

// A fresh state has the output off. Switching it off zeroes the level word but keeps levelDb, so
// switching it on again restores 0x8007 without a new setLevel.
TEST(ModuleSettings, OutputSwitchKeepsTheLevel) {
    ModuleState s;
    EXPECT_EQ(s.outputOff.load(), 1);
    s.setLevel(-3.3);
    s.setOutput(true);
    EXPECT_EQ(s.outputOff.load(), 0);
    EXPECT_EQ(s.levelWord.load(), 0x8007);
    s.setOutput(false);
    EXPECT_EQ(s.levelWord.load(), 0);
    s.setOutput(true);
    EXPECT_EQ(s.levelWord.load(), 0x8007);
}

// 349525 is 0x055555, and frequencyCommand shifts it up a byte and adds 0x05; levelCommand puts
// 0x8007 above 0x0004. Both frames carry a two-byte length of 4 and then the command's bytes high
// first. The tagged frame starts with an 8-byte text header and ends in one byte; the sync frame
// starts with four fixed bytes and ends in two.
TEST(ModuleFrames, BothFamiliesByteForByte) {
    const uint32_t word = generators::frequencyCommand(349525);
    EXPECT_EQ(word, 0x05555505u);
    const uint8_t tagged[] = {'k', 'X', '-',  'w',  'a',  'v',  'e', 0,
                              4,   0,   0x05, 0x55, 0x55, 0x05, 0xB4};
    EXPECT_THAT(generators::moduleFrame(true, word), ElementsAreArray(tagged));
    const uint8_t sync[] = {0x11, 0x22, 0x33, 0x44, 4, 0, 0x05, 0x55, 0x55, 0x05, 0x5A, 0x5A};
    EXPECT_THAT(generators::moduleFrame(false, word), ElementsAreArray(sync));
    EXPECT_EQ(generators::levelCommand(0x8007), 0x80070004u);
}

// The payloads come from the simulated module's model, so the reader is fed what the simulator
// itself sends.
std::vector<uint8_t> status(uint16_t level) {
    return sim::OutputModuleModel::statusPayload(level);
}
std::vector<uint8_t> ack(uint16_t step, uint32_t value) {
    return sim::OutputModuleModel::acknowledgePayload(step, value);
}

// answer returns true and fills command only when something must be sent: a pending frequency
// before anything else, otherwise a level command when the reported level word differs from the
// wanted one. An acknowledgement clears pendingStep only if both its step and its value match the
// pending ones, and it returns false. Payloads under 8 bytes, or of another kind, are ignored.
TEST(ModuleReaderRules, StatusAndAcknowledgement) {
    ModuleState s; // 1000 Hz pending, output off (level word 0)
    uint32_t command = 0;
    auto answer = [&](const std::vector<uint8_t>& p) {
        // command is zeroed before each call, so a value left from an earlier answer cannot
        // satisfy a later check.
        command = 0;
        return ModuleReader::answer(p.data(), static_cast<uint32_t>(p.size()), s, command);
    };
    ASSERT_TRUE(answer(status(0)));
    EXPECT_EQ(command, generators::frequencyCommand(349525)) << "pending frequency goes first";
    EXPECT_FALSE(answer(ack(1, 349524)));
    EXPECT_EQ(s.pendingStep.load(), 1) << "a different value is no acknowledgement";
    EXPECT_FALSE(answer(ack(2, 349525)));
    EXPECT_EQ(s.pendingStep.load(), 1) << "nor is another step";
    EXPECT_FALSE(answer(ack(1, 349525)));
    EXPECT_EQ(s.pendingStep.load(), 0);
    EXPECT_FALSE(answer(status(0))) << "level word matches: nothing to send";
    s.setOutput(true);
    s.setLevel(-3.3);
    ASSERT_TRUE(answer(status(0)));
    EXPECT_EQ(command, generators::levelCommand(0x8007));
    EXPECT_FALSE(answer(status(0x8007)));
    std::vector<uint8_t> shortStatus = status(0);
    shortStatus.resize(6);
    EXPECT_FALSE(answer(shortStatus)) << "payloads under 8 bytes are ignored";
    const std::vector<uint8_t> other = {99, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_FALSE(answer(other));
}

// The module acknowledges 1000 Hz again and again while the host sets 1000 Hz and at once
// 2000 Hz: the newer setting must stay pending, whatever moment it lands in.
TEST(ModuleReaderRules, AcknowledgementNeverSwallowsANewerFrequency) {
    // The module thread answers the same 1000 Hz acknowledgement in a loop, while the main thread
    // sets 1000 Hz and then 2000 Hz. After settling, a pendingStep of 0 means an acknowledgement
    // cleared the 2000 Hz request, which is counted as lost.
    ModuleState s;
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> answers{0};
    const std::vector<uint8_t> acknowledged = ack(1, 349525); // 1000 Hz
    std::thread module([&] {
        while (!stop.load()) {
            uint32_t command = 0;
            ModuleReader::answer(acknowledged.data(), static_cast<uint32_t>(acknowledged.size()), s,
                                 command);
            answers.fetch_add(1);
        }
    });
    // Two whole answers after a moment: any answer that had started before it has ended.
    auto settle = [&] {
        const uint64_t from = answers.load();
        while (answers.load() < from + 2) std::this_thread::yield();
    };
    int lost = 0;
    // Each round sets both frequencies again, so the looping acknowledgement gets 5000 chances to
    // land between the two settings or during the second.
    for (int round = 0; round < 5000; ++round) {
        s.setFrequency(1000.0);
        s.setFrequency(2000.0); // perhaps while 1000 Hz is being acknowledged
        settle();
        if (s.pendingStep.load() == 0) ++lost; // nothing acknowledges 2000 Hz
    }
    stop = true;
    module.join();
    EXPECT_EQ(lost, 0);
}

// The reader thread against a simulated module on the simulated D2XX.
class ModuleReaderThread : public SimD2xxTest,
                           public ::testing::WithParamInterface<sim::OutputModuleModel::Family> {
  protected:
    // This polls the same way as the generator fixture: the predicate runs under the D2XX
    // simulator's lock every 2 ms until it holds or timeoutMs has passed.
    template <class Pred>
    bool eventually(Pred pred, int timeoutMs = 3000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            if (sim::SimD2xx::instance().locked(pred)) return true;
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    bool tagged() const { return GetParam() == sim::OutputModuleModel::Family::Tagged; }
};

// A fresh ModuleState starts with 1000 Hz pending, so the first status brings frequency word
// 349525, and once that is acknowledged pendingStep is 0. The level is then set, and after the
// module reports 0x8007, five more status packets must bring no level command. 2000 Hz gives 2000
// / 48000 * 2^24 = 699050.67, which rounds to 699051.
TEST_P(ModuleReaderThread, BringsTheModuleToTheRequestedState) {
    auto& device = sim::SimD2xx::instance().addDevice("ZS41000A", "Brevane DOUT20");
    sim::OutputModuleModel model;
    model.family = GetParam();
    model.statusPeriodMs = 1;
    auto module = sim::OutputModuleModel::attach(device, model);
    const auto h = transport::d2xx().open("ZS41000A", 0xC0000000, 0, nullptr, 3,
                                          transport::kD2xxOpenFlagsOverlapped, nullptr);
    ASSERT_NE(h, transport::kNoFtdiHandle);

    ModuleState state;
    protocol::CDinPacketProcess syncParser(128);
    protocol::CDoutPacketProcess taggedParser(128);
    // Tagged modules use the DOUT parser and sync modules the DIN parser; the reader gets the one
    // that matches the family flag it is given.
    protocol::CPacketProcess& parser =
        tagged() ? static_cast<protocol::CPacketProcess&>(taggedParser) : syncParser;
    ModuleReader reader;
    reader.start(h, tagged(), parser, state);

    ASSERT_TRUE(eventually([&] { return module->frequencyCommands > 0; }));
    EXPECT_EQ(module->freqWord, 349525u);
    ASSERT_TRUE(eventually([&] { return state.pendingStep.load() == 0; }));

    state.setOutput(true);
    state.setLevel(-3.3);
    ASSERT_TRUE(eventually([&] { return module->levelWord == 0x8007; }));
    // Once the module reports the level asked for, further status packets get no command.
    const uint32_t levels = sim::SimD2xx::instance().locked([&] { return module->levelCommands; });
    const uint32_t seen = sim::SimD2xx::instance().locked([&] { return module->statusSent; });
    ASSERT_TRUE(eventually([&] { return module->statusSent >= seen + 5; }));
    EXPECT_EQ(sim::SimD2xx::instance().locked([&] { return module->levelCommands; }), levels);

    state.setFrequency(2000.0);
    ASSERT_TRUE(eventually([&] { return module->freqWord == 699051u; }));
    ASSERT_TRUE(eventually([&] { return state.pendingStep.load() == 0; }));
    reader.stop();
    EXPECT_FALSE(reader.running());
    transport::d2xx().close(h);
}

// With acknowledgeOffset 1 the module's acknowledgement never matches the value it was sent, so
// answer rejects it and the frequency stays pending. The frequency then goes out again at each
// status, and three commands show it was resent at least twice.
TEST_P(ModuleReaderThread, UnacknowledgedFrequencyIsSentAgainAtEveryStatus) {
    auto& device = sim::SimD2xx::instance().addDevice("ZS41000A", "Brevane DOUT20");
    sim::OutputModuleModel model;
    model.family = GetParam();
    model.statusPeriodMs = 1;
    model.acknowledgeOffset = 1; // acknowledges a value it was not sent
    auto module = sim::OutputModuleModel::attach(device, model);
    const auto h = transport::d2xx().open("ZS41000A", 0xC0000000, 0, nullptr, 3,
                                          transport::kD2xxOpenFlagsOverlapped, nullptr);
    ModuleState state;
    protocol::CDinPacketProcess syncParser(128);
    protocol::CDoutPacketProcess taggedParser(128);
    protocol::CPacketProcess& parser =
        tagged() ? static_cast<protocol::CPacketProcess&>(taggedParser) : syncParser;
    ModuleReader reader;
    reader.start(h, tagged(), parser, state);
    ASSERT_TRUE(eventually([&] { return module->frequencyCommands >= 3; }));
    EXPECT_EQ(state.pendingStep.load(), 1);
    reader.stop();
    transport::d2xx().close(h);
}

INSTANTIATE_TEST_SUITE_P(Families, ModuleReaderThread,
                         ::testing::Values(sim::OutputModuleModel::Family::Tagged,
                                           sim::OutputModuleModel::Family::Sync));

// The 10000 queued bytes must leave in reads of 4096, 4096 and 10000 - 8192 = 1808. onPoll records
// the queue length at each look, and turns that read nothing give zero differences, which are
// dropped before the comparison.
TEST_F(SimD2xxTest, ModuleReaderReadsAtMost4096BytesATurn) {
    auto& device = sim::SimD2xx::instance().addDevice("ZS41000A", "Brevane DOUT21");
    // The queue is looked at once a turn, so what left it between two looks is one read.
    std::vector<size_t> queued;
    device.onPoll = [&](sim::SimD2xxDevice& d) { queued.push_back(d.input.size()); };
    device.queue(std::vector<uint8_t>(10000, 0xEE));
    const auto h = transport::d2xx().open("ZS41000A", 0xC0000000, 0, nullptr, 3,
                                          transport::kD2xxOpenFlagsOverlapped, nullptr);
    ModuleState state;
    protocol::CDinPacketProcess parser(128);
    ModuleReader reader;
    reader.start(h, false, parser, state);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    for (;;) {
        // The loop stops once a look has seen the queue empty, or after three seconds. queued is
        // read under the simulator's lock because onPoll appends to it while the reader runs.
        const bool drained =
            sim::SimD2xx::instance().locked([&] { return !queued.empty() && queued.back() == 0; });
        if (drained || std::chrono::steady_clock::now() > end) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    reader.stop();
    transport::d2xx().close(h);
    ASSERT_FALSE(queued.empty());
    EXPECT_EQ(queued.back(), 0u);
    std::vector<size_t> reads;
    // The difference between two consecutive queue lengths is the number of bytes taken between
    // those looks.
    for (size_t i = 1; i < queued.size(); ++i) reads.push_back(queued[i - 1] - queued[i]);
    reads.erase(std::remove(reads.begin(), reads.end(), 0u), reads.end());
    EXPECT_THAT(reads, ElementsAreArray({4096u, 4096u, 1808u}));
}

} // namespace
} // namespace zs::test
