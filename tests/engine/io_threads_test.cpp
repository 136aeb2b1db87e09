/*
 * Tests starting and stopping the engine's per-device I/O threads on devices added through the
 * StreamDevices fixture, whose simulated instruments log every command they receive by name. Each
 * test adds devices, calls engine::startIoThreads, and then checks three things: the record's
 * ioThread pointer, its command ring indices, and the instrument's command log. K427_SetSMode
 * takes device indices in the order the devices were added, so the first device is 0. Restarts
 * must leave the ring empty and the stop event reset, and must send nothing beyond one opening
 * command per start.
 */
#include "engine/stream_fixture.h"

#include <gtest/gtest.h>

namespace zs::test {
namespace {

using K = transport::LinkKind;

using sim::D2xxCall;
using sim::D2xxRole;

class IoThreads : public StreamDevices {
  protected:
    // Number of logged commands carrying the given name; the tests use it to prove a command went
    // out exactly once or a known number of times.
    static size_t count(const sim::StreamState& s, const std::string& name) {
        return s.log.named(name).size();
    }
};

TEST_F(IoThreads, StartGivesEachListedDeviceOneThreadAndOneOpeningCommand) {
    engine::startIoThreads(); // empty list: nothing to do
    auto a = addFtdi(K::FtdiDirect, 28, 40, 0, "ZS000001");
    engine::startIoThreads();
    ASSERT_NE(a.record->ioThread, nullptr);
    auto b = addFtdi(K::FtdiDirect, 28, 40, 0, "ZS000002");
    engine::startIoThreads(); // only the new one starts
    ASSERT_NE(b.record->ioThread, nullptr);
    // Device a got only one streamMode although startIoThreads ran again after it was added, so a
    // device whose thread already runs is not started twice.
    EXPECT_EQ(count(*a.instrument, "streamMode"), 1u);
    EXPECT_EQ(count(*b.instrument, "streamMode"), 1u);
    // The opening command is streamMode with the single value 1, and it is the very first command
    // the instrument logs.
    EXPECT_EQ(a.instrument->log.all().front(), (sim::Command{"streamMode", {1}, {}}));
}

TEST_F(IoThreads, RestartDropsRingEntries) {
    auto f = addFtdi(K::FtdiDirect, 28, 40, 0);
    engine::startIoThreads();
    engine::stopIoThread(*f.record);
    EXPECT_EQ(f.record->ioThread, nullptr);
    {
        // A stale byte and write index 3 are planted under ringLock, so the restart below can be
        // seen to clear them.
        std::lock_guard lock(f.record->ringLock);
        f.record->commandRing[0].bytes[0] = 17;
        f.record->ringWriteIndex = 3;
    }
    engine::startIoThreads();
    // Both indices are back at zero, so entries left in the ring before the stop are dropped
    // rather than sent.
    EXPECT_EQ(f.record->ringWriteIndex.load(), 0u);
    EXPECT_EQ(f.record->ringReadIndex.load(), 0u);
    // The stop event is reset again, or the new thread would find it set and leave at once.
    EXPECT_FALSE(f.record->stopEvent->wait(0));
    EXPECT_TRUE(f.instrument->log.named("calibration").empty());
}

TEST_F(IoThreads, SetSModeChangesOnlyBetweenZeroAndNonZero) {
    auto f = addFtdi(K::FtdiDirect, 28, 40, 0);
    engine::startIoThreads();
    // The thread pointer is kept so the next steps can show that asking for mode 0 while already
    // in mode 0 neither replaces the thread nor sends another streamMode.
    const auto* thread = f.record->ioThread.get();
    EXPECT_EQ(K427_SetSMode(0, 0), 1);
    EXPECT_EQ(f.record->ioThread.get(), thread);
    EXPECT_EQ(count(*f.instrument, "streamMode"), 1u);

    // Going from 0 to 1 records sMode 1 and sends exactly one signalMode.
    EXPECT_EQ(K427_SetSMode(0, 1), 1);
    EXPECT_EQ(f.record->sMode, 1);
    EXPECT_EQ(count(*f.instrument, "signalMode"), 1u);
    // Going from 1 to 2 is not a change between zero and non-zero: sMode stays 1 and no second
    // signalMode is sent.
    EXPECT_EQ(K427_SetSMode(0, 2), 1);
    EXPECT_EQ(f.record->sMode, 1);
    EXPECT_EQ(count(*f.instrument, "signalMode"), 1u);

    // Back to 0 sends a second streamMode while the thread stays in place.
    EXPECT_EQ(K427_SetSMode(0, 0), 1);
    EXPECT_EQ(count(*f.instrument, "streamMode"), 2u);
    EXPECT_NE(f.record->ioThread, nullptr);

    // With one device in the list, index 1 and 0xFFFFFFFF are out of range and return 0.
    EXPECT_EQ(K427_SetSMode(1, 1), 0);
    EXPECT_EQ(K427_SetSMode(0xFFFFFFFF, 1), 0);
}

TEST_F(IoThreads, RawSignalModeSwitchesTheLineRateOnlyAboveTheDefault) {
    struct Case {
        K linkKind;
        uint32_t baud;
        bool switches;
    };
    // Only direct and packet-switched FTDI links switch, and only at a rate above 115200;
    // sync-family, TCP and multi-port links never switch, even at 230400.
    const Case cases[] = {{K::FtdiDirect, 115200, false},
                          {K::FtdiDirect, 230400, true},
                          {K::FtdiPacketSwitched, 921600, true},
                          {K::FtdiDirectSync, 230400, false},
                          {K::FtdiPacketSwitchedSync, 230400, false},
                          {K::TcpChannel1, 230400, false},
                          {K::MultiPortOutput, 230400, false}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "linkKind " << transport::code(c.linkKind) << " baud " << c.baud);
        // Devices pile up within this one test, so each case needs its own serial; n is also the
        // new device's index for K427_SetSMode.
        const std::string serial = "ZS1" + std::to_string(n);
        // Sync-family links use type 43 with 42, all others type 28 with 40.
        const uint16_t type = transport::isSyncFamily(c.linkKind) ? 43 : 28;
        auto f = addFtdi(c.linkKind, type, type == 43 ? 42 : 40, 0, serial.c_str());
        f.record->baudRate = c.baud;
        engine::startIoThreads();
        // The driver call history is cleared under the simulator's lock, so only the calls made by
        // K427_SetSMode are compared.
        sim::SimD2xx::instance().locked([&] {
            f.device->history.clear();
            return 0;
        });
        ASSERT_EQ(K427_SetSMode(n++, 1), 1);
        const auto switches = f.instrument->log.named("rateSwitch");
        const auto history = sim::SimD2xx::instance().locked([&] { return f.device->history; });
        // A switch shows up twice: as one rateSwitch command to the instrument carrying the baud,
        // and as exactly one Rate call with the same baud at the driver.
        if (c.switches) {
            ASSERT_EQ(switches.size(), 1u);
            EXPECT_EQ(switches[0].values, std::vector<int64_t>{c.baud});
            EXPECT_EQ(history, (std::vector<D2xxCall>{D2xxCall{D2xxRole::Rate, c.baud}}));
        } else {
            EXPECT_TRUE(switches.empty());
            EXPECT_TRUE(history.empty());
        }
        // The FTDI signal thread serves it, after the opening command.
        EXPECT_NE(f.record->ioThread, nullptr);
        // The signalMode count is checked only for links outside the sync family.
        if (!transport::isSyncFamily(c.linkKind)) {
            EXPECT_EQ(count(*f.instrument, "signalMode"), 1u);
        }
    }
}

TEST_F(IoThreads, NetworkDevicesHaveNoRawSignalThread) {
    auto t = addTcp(K::TcpChannel0, 28, 40, 5);
    auto u = addUdp(38, 38, 5);
    engine::startIoThreads();
    // Network links deliver from their own threads, so the opening command is waited for with a
    // timeout instead of counted at once.
    ASSERT_TRUE(t.instrument->log.waitFor("streamMode", 2000));
    ASSERT_TRUE(u.instrument->log.waitFor("streamMode", 2000));
    EXPECT_EQ(K427_SetSMode(0, 1), 1);
    // After the switch to signal mode the TCP record has no I/O thread.
    EXPECT_EQ(t.record->ioThread, nullptr);
    EXPECT_TRUE(t.instrument->log.waitFor("signalMode", 2000)); // TCP still gets the command
    EXPECT_EQ(K427_SetSMode(1, 1), 1);
    EXPECT_EQ(u.record->ioThread, nullptr);
    // UDP has no signal command: only the stream-on of the start ever arrives.
    EXPECT_FALSE(u.instrument->log.waitFor("signalMode", 300));
    // The UDP instrument's log still holds that single streamMode and nothing else.
    EXPECT_EQ(u.instrument->log.all().size(), 1u);
}

// Stopping and starting again and again, with every link streaming, leaves nothing behind
// and races nothing (run under the sanitizers).
TEST_F(IoThreads, HundredRestartsWhileStreaming) {
    auto f = addFtdi(K::FtdiDirect, 28, 40, 200);
    auto t = addTcp(K::TcpChannel0, 28, 40, 200);
    auto u = addUdp(38, 38, 200);
    auto w = addWinUsb(132, 132, 200);
    engine::startIoThreads();
    for (int i = 0; i < 100; ++i) {
        // Every device record is stopped before any is started again, and each must have lost its
        // thread.
        for (auto& d : state::lib().devices) engine::stopIoThread(*d);
        for (auto& d : state::lib().devices) EXPECT_EQ(d->ioThread, nullptr);
        engine::startIoThreads();
    }
    // 101 opening commands: one for the first start plus one for each of the 100 restarts. The
    // FTDI log is counted directly, while the other links are waited on.
    EXPECT_EQ(count(*f.instrument, "streamMode"), 101u);
    EXPECT_TRUE(t.instrument->log.waitFor("streamMode", 2000, 100));
    EXPECT_TRUE(u.instrument->log.waitFor("streamMode", 2000, 100));
    EXPECT_TRUE(w.instrument->log.waitFor("streamMode", 2000, 100));
    // All four devices, indices 0 to 3, must report online again after the restarts.
    for (int32_t i = 0; i < 4; ++i)
        EXPECT_TRUE(eventually([&] { return K427_IsDeviceOnLine(i) == 1; })) << i;
}

} // namespace
} // namespace zs::test
