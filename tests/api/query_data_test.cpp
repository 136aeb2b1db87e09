/*
 * Exercises the library's exported query calls against device records placed directly in the
 * library state and against a recorded file opened through the fixture. Device tests append a
 * DevStruct with addDevice, set its fields and read them back by position 0; file tests open a
 * built file and pass its returned identifier, 256 in a fresh test, to the same calls. Each query
 * is checked for its answer on valid input and for its failure value (0, 0.0, nullptr or -1.0) on
 * bad indexes. The spectrum test fills the library's tele ring with a known tone and checks one
 * bin.
 */
#include "api/file_fixture.h"
#include "platform/clock.h"
#include "platform/local_time.h"
#include "zentrel_signal.h"

#include <atomic>
#include <cmath>
#include <gtest/gtest.h>
#include <thread>

using namespace zs;
using namespace zs::test;

namespace {

// Appends to the library's device list, so the first call makes this record answer at index 0; the
// shared pointer lets the test change fields that the queries then read.
std::shared_ptr<state::DevStruct> addDevice() {
    auto d = std::make_shared<state::DevStruct>();
    state::lib().devices.push_back(d);
    return d;
}

// Copies up to the first zero, so the buffer must be terminated; the name queries write a
// terminator even when they cut the text.
std::u16string text(const ZS_WCHAR* buffer) {
    std::u16string s;
    for (; *buffer; ++buffer) s += static_cast<char16_t>(*buffer);
    return s;
}

// Its address is what RegisterCallbackStoresBothFields compares against the stored callback
// pointer.
std::atomic<int> g_calls{0};
void ZS_CDECL countingCallback(uint8_t*, int32_t, int32_t) {
    ++g_calls;
}

} // namespace

// With an empty device list every index has nothing to answer for, including 256, where file
// identifiers start; GetData alone fails with -1.0, and the name queries still clear the first
// buffer element, which is why it is set to 'x' before each call.
TEST_F(LibraryTest, EveryQueryGivesItsBadIndexResultWithoutDevices) {
    for (int32_t index : {0, 1, -1, 255, 256, 1000}) {
        EXPECT_EQ(K427_GetDeviceType(index), 0);
        EXPECT_EQ(K427_GetDeviceRange(index), 0);
        EXPECT_EQ(K427_GetDeviceVIN(index), 0);
        EXPECT_EQ(K427_GetStartStopState(index), 0);
        EXPECT_EQ(K427_GetOverflowState(index, 0), 0);
        EXPECT_EQ(K427_GetUnderrangeState(index, 0), 0);
        EXPECT_EQ(K427_IsDeviceOnLine(index), 0);
        EXPECT_EQ(K427_IsDeviceHighSpeed(index), 0);
        EXPECT_EQ(K427_GetChannelN(index), 0);
        EXPECT_EQ(K427_GetFSampling(index), 0.0);
        EXPECT_EQ(K427_GetCorrection(index, 0), 0.0);
        EXPECT_EQ(K427_GetSensor(index, 0), 0.0);
        EXPECT_EQ(K427_GetKBase(index, 0), 0.0);
        EXPECT_EQ(K427_GetBaseLevel(index, 0), 0.0);
        EXPECT_EQ(K427_GetDateTime(index), 0.0);
        EXPECT_EQ(K427_WaitForTelePacket(index, 0), 0);
        EXPECT_EQ(K427_GetWPtr(index), nullptr);
        K427_RegisterCallbackForSignalSend(index, countingCallback, 1);
        EXPECT_EQ(K427_GetData(index, 0, 0, 0, 0), -1.0);
        ZS_WCHAR buffer[8] = {'x', 'x'};
        EXPECT_EQ(K427_GetAverName(index, 0, 0, buffer, 8), 0);
        EXPECT_EQ(buffer[0], 0);
        buffer[0] = 'x';
        EXPECT_EQ(K427_GetBandName(index, 0, 0, 0, buffer, 8), 0);
        EXPECT_EQ(buffer[0], 0);
    }
    // With no first device GetSpectrum fails before writing anything, so the 7s stay.
    double out[4] = {7, 7, 7, 7};
    EXPECT_EQ(GetSpectrum(out, 1), 0);
    EXPECT_EQ(out[0], 7.0);
}

// Checks the defaults of a DevStruct made with no fields set, both directly and through the
// queries at index 0.
TEST_F(LibraryTest, FreshDeviceRecordAnswersItsInitialValues) {
    auto d = addDevice();
    EXPECT_EQ(d->startCmd.load(), -1);
    EXPECT_EQ(d->sigRegModeCmd.load(), -1);
    EXPECT_EQ(d->sigRegParam.load(), -1);
    EXPECT_EQ(d->requestedProgram, 0xFFFFu);
    EXPECT_EQ(d->ioThread, nullptr);
    EXPECT_FALSE(d->hasFtdi() || d->hasTcp() || d->hasUdp() || d->hasWinUsb());
    EXPECT_EQ(K427_GetDeviceVIN(0), -1); // not known yet
    EXPECT_EQ(K427_IsDeviceOnLine(0), 1);
    EXPECT_EQ(K427_IsDeviceHighSpeed(0), 0);
    EXPECT_EQ(GetTeleType(), 0);
    // Rule P does not reach files, rule M does not treat 256 as a position.
    EXPECT_EQ(K427_IsDeviceHighSpeed(256), 0);
    EXPECT_EQ(K427_GetDeviceType(256), 0);
}

TEST_F(LibraryTest, DeviceFieldQueries) {
    auto d = addDevice();
    d->state.deviceType = 43;
    d->state.rangeWord = 0x0102;
    d->state.startStopState = 0xABCD;
    d->state.samplingRate = 51200.0;
    d->rows[7].overflowFlags = 3;
    d->rows[2].underrangeFlags = 9;
    d->layout.channelCount = 2;
    d->layout.sensorCount = 4;
    // Eight rows are filled, but the coefficient queries accept only indexes below the larger of
    // sensorCount and channelCount, here 4.
    for (int c = 0; c < 8; ++c) {
        d->rows[c].correction = c + 0.5;
        d->rows[c].sensitivity = c + 0.25;
        d->rows[c].kBase = c + 0.125;
        d->baseLevel[c] = 90.0 + c;
    }
    EXPECT_EQ(K427_GetDeviceType(0), 43);
    // Only the low two bits of the range word are reported: 0x0102 & 3 gives 2.
    EXPECT_EQ(K427_GetDeviceRange(0), 2);
    EXPECT_EQ(K427_GetStartStopState(0), 0xABCD);
    EXPECT_EQ(K427_GetFSampling(0), 51200.0);
    EXPECT_EQ(K427_GetChannelN(0), 2);
    // Row flags are read by row index 0 to 7: row 7 gives 3, and index 8 gives 0, the bad-index
    // result.
    EXPECT_EQ(K427_GetOverflowState(0, 7), 3);
    EXPECT_EQ(K427_GetOverflowState(0, 8), 0);
    EXPECT_EQ(K427_GetUnderrangeState(0, 2), 9);
    EXPECT_EQ(K427_GetUnderrangeState(0, -1), 0);
    // Coefficients exist for the larger of the sensor and channel counts (4 here).
    EXPECT_EQ(K427_GetCorrection(0, 3), 3.5);
    EXPECT_EQ(K427_GetSensor(0, 3), 3.25);
    EXPECT_EQ(K427_GetKBase(0, 3), 3.125);
    EXPECT_EQ(K427_GetCorrection(0, 4), 0.0);
    EXPECT_EQ(K427_GetKBase(0, -1), 0.0);
    // Base levels are bounded by the eight entries, not by the counts: index 7 gives 90 + 7, index
    // 8 gives 0.
    EXPECT_EQ(K427_GetBaseLevel(0, 7), 97.0);
    EXPECT_EQ(K427_GetBaseLevel(0, 8), 0.0);
    d->highSpeed = 1;
    EXPECT_EQ(K427_IsDeviceHighSpeed(0), 1);
    d->online = 0;
    EXPECT_EQ(K427_IsDeviceOnLine(0), 0);
    double sample = 0;
    // GetWPtr hands back the stored pointer itself, so the test compares addresses.
    d->signalWritePtr = &sample;
    EXPECT_EQ(K427_GetWPtr(0), &sample);
}

// The packed date keeps year minus 1980 from bit 9, month from bit 5 and day in the low five bits;
// the packed time keeps hour from bit 12, minute from bit 6 and seconds below, e.g. 13:45:30 is 13
// << 12 | 45 << 6 | 30.
TEST_F(LibraryTest, DateTimeOfThePackedFields) {
    auto d = addDevice();
    struct Case {
        uint16_t date;
        uint32_t time;
        platform::CalendarTime expected; // year 0: no valid date
    } cases[] = {
        {(2010 - 1980) << 9 | 3 << 5 | 15, 13 << 12 | 45 << 6 | 30, {2010, 3, 15, 13, 45, 30}},
        {(1980 - 1980) << 9 | 1 << 5 | 1, 0, {1980, 1, 1, 0, 0, 0}},
        {(2024 - 1980) << 9 | 2 << 5 | 29, 23 << 12 | 59 << 6 | 59, {2024, 2, 29, 23, 59, 59}},
        {0, 0, {0}},                                       // month 0
        {(2023 - 1980) << 9 | 2 << 5 | 29, 0, {0}},        // no 29 February in 2023
        {(2010 - 1980) << 9 | 3 << 5 | 15, 24 << 12, {0}}, // hour 24
    };
    for (const auto& c : cases) {
        d->state.packedDate = c.date;
        d->state.packedTime = c.time;
        // A zero year in the table stands for a date the query must reject with 0.0; otherwise the
        // expectation comes from the platform conversion, so only the field decoding is under test
        // here.
        const double expected = c.expected.year ? platform::oleDateFromCalendar(c.expected) : 0.0;
        EXPECT_DOUBLE_EQ(K427_GetDateTime(0), expected) << c.date << " " << c.time;
    }
    d->state.packedDate = (2010 - 1980) << 9 | 3 << 5 | 15;
    d->state.packedTime = 13 << 12 | 45 << 6 | 30;
    // Pins the absolute value: 40252 days for the date plus 49530 / 86400 = 0.5732638889 of a day
    // for 13:45:30.
    EXPECT_NEAR(K427_GetDateTime(0), 40252.573263888889, 1e-9); // 15 March 2010 13:45:30
}

TEST_F(LibraryTest, WaitForTelePacket) {
    auto d = addDevice();
    d->lastPacketTick = 100;
    d->seenPacketTick = 100;
    // With timeout 0 the call answers at once: 1 when lastPacketTick differs from seenPacketTick,
    // after which the next call gives 0.
    EXPECT_EQ(K427_WaitForTelePacket(0, 0), 0);
    d->lastPacketTick = 200;
    EXPECT_EQ(K427_WaitForTelePacket(0, 0), 1);
    EXPECT_EQ(K427_WaitForTelePacket(0, 0), 0); // reported once

    // With a 100 ms timeout and no new tick the call must wait out the time; 90 ms leaves a margin
    // for the tick counter.
    const uint32_t t0 = platform::tickMs();
    EXPECT_EQ(K427_WaitForTelePacket(0, 100), 0); // silent device
    EXPECT_GE(platform::tickMs() - t0, 90u);

    // Records keep arriving until the waiter has seen one, however late (on a loaded machine)
    // it starts waiting.
    std::atomic<bool> seen{false};
    std::thread io([&] {
        // Ticks start at 300 and grow by 10, so every write differs from the earlier 200 and from
        // the previous write.
        for (uint32_t tick = 300; !seen; tick += 10) {
            platform::sleepMs(20);
            d->lastPacketTick = tick;
        }
    });
    // 5000 ms only bounds the wait; the call returns as soon as it sees a changed tick.
    EXPECT_EQ(K427_WaitForTelePacket(0, 5000), 1);
    seen = true;
    io.join();
    EXPECT_EQ(d->seenPacketTick.load(), 200u); // the timed form leaves it alone
}

// Both fields are atomics on the record, read here with load(); registering nullptr clears the
// pointer.
TEST_F(LibraryTest, RegisterCallbackStoresBothFields) {
    auto d = addDevice();
    K427_RegisterCallbackForSignalSend(0, countingCallback, 42);
    EXPECT_EQ(d->signalSendUser.load(), 42);
    ASSERT_EQ(d->signalSendCallback.load(), &countingCallback);
    K427_RegisterCallbackForSignalSend(0, nullptr, 0);
    EXPECT_EQ(d->signalSendCallback.load(), nullptr);
}

// GetData takes row, band set, averaging index and column; stored values are fixed point with
// 65536 per unit, so 3 * 65536 reads 3.0.
TEST_F(FileTest, DataAndLabelsOfARecordedFile) {
    const int32_t id = K427_OpenFile(wide(write("a.bin", encodeA(RecordA{}))));
    ASSERT_EQ(id, 256);
    struct Case {
        int32_t row, group, avg, column;
        double expected;
    } cases[] = {
        {0, 0, 0, 0, 1.0},    {0, 0, 0, 1, 2.0},  {1, 0, 0, 0, 3.0},  {1, 0, 0, 1, -1.0 * 1},
        {0, 0, 0, 2, 1000.0}, // past the values: the band frequencies
        {0, 0, 0, 3, 2000.0}, {0, 0, 0, 4, -1.0}, {0, 2, 0, 0, 5.0},  {2, 0, 0, 0, -1.0},
        {8, 0, 0, 0, -1.0},   {0, 3, 0, 0, -1.0}, {0, 0, 1, 0, -1.0}, {-1, 0, 0, 0, -1.0},
        {0, 1, 0, 0, -1.0}, // band set 2 has no values
    };
    // Case {1,0,0,1} expects -1.0 as a real value, -65536 / 65536, equal to the failure result
    // that the out-of-range cases give.
    for (const auto& c : cases)
        EXPECT_EQ(K427_GetData(id, c.row, c.group, c.avg, c.column), c.expected)
            << c.row << "," << c.group << "," << c.avg << "," << c.column;

    ZS_WCHAR buffer[32];
    // The name comes from the description's single averaging entry; 16 is the length of the full
    // name.
    EXPECT_EQ(K427_GetAverName(id, 0, 0, buffer, 32), 16);
    EXPECT_EQ(text(buffer), u"Fast, A-weighted");
    EXPECT_EQ(K427_GetAverName(id, 0, 0, buffer, 4), 16); // full length, cut copy
    EXPECT_EQ(text(buffer), u"Fas");
    EXPECT_EQ(K427_GetAverName(id, 0, 1, buffer, 32), 0);
    EXPECT_EQ(K427_GetAverName(id, 2, 0, buffer, 32), 16); // one map serves every band set
    EXPECT_EQ(K427_GetAverName(id, 1, 0, buffer, 32), 0);  // band set 2 has no index 0
    EXPECT_EQ(K427_GetAverName(id, 0, 0, nullptr, 32), 0);
    EXPECT_EQ(K427_GetAverName(id, 0, 0, buffer, 0), 0);

    // Band set 1 has frequencies: labelled with them; set 3 has none: the band names.
    EXPECT_EQ(K427_GetBandName(id, 0, 0, 1, buffer, 32), 7);
    EXPECT_EQ(text(buffer), u"2000.00");
    // Only two frequencies are recorded, so band 2 has no label.
    EXPECT_EQ(K427_GetBandName(id, 0, 0, 2, buffer, 32), 0);
    EXPECT_EQ(K427_GetBandName(id, 2, 0, 0, buffer, 32), 3);
    EXPECT_EQ(text(buffer), u"Lin"); // bandNameBase3 = 1
    EXPECT_EQ(K427_GetBandName(id, 3, 0, 0, buffer, 32), 0);
    // A two-element buffer holds one character and the terminator, yet the full length 3 is
    // returned.
    EXPECT_EQ(K427_GetBandName(id, 2, 0, 0, buffer, 2), 3);
    EXPECT_EQ(text(buffer), u"L");

    // The device queries also answer for a file from its decoded record: range 0x0102 reads 2,
    // serial is the VIN and overflow1 is row 1's flag.
    EXPECT_EQ(K427_GetDeviceType(id), static_cast<int32_t>(kTypeA));
    EXPECT_EQ(K427_GetDeviceRange(id), 2);
    EXPECT_EQ(K427_GetDeviceVIN(id), 123456);
    EXPECT_EQ(K427_GetStartStopState(id), 1);
    EXPECT_EQ(K427_GetOverflowState(id, 1), 5);
    EXPECT_EQ(K427_IsDeviceOnLine(id), 1);
}

// Drops the two frequency descriptors from the layout and the matching eight bytes, offsets 38 to
// 45, from the record, so band set 1 falls back to band names.
TEST_F(FileTest, BandNamesOfTheFirstSetUseEveryThirdName) {
    auto& layout = state::lib().description.layouts.at(kTypeA);
    layout.words.erase(layout.words.begin() + 14, layout.words.begin() + 16); // no frequencies
    // The record size shrinks with the bytes: 50 - 8 = 42.
    layout.recordSize = kRecordSizeA - 8;
    auto bytes = encodeA(RecordA{});
    bytes.erase(bytes.begin() + 38, bytes.begin() + 46);
    auto& names = state::lib().description.bandNames;
    names = {u"n0", u"n1", u"n2", u"n3", u"n4", u"n5"};
    layout.bandNameBase1 = 2;
    const int32_t id = K427_OpenFile(wide(write("a.bin", bytes)));
    ASSERT_EQ(id, 256);
    ZS_WCHAR buffer[8];
    EXPECT_EQ(K427_GetBandName(id, 0, 0, 0, buffer, 8), 2);
    EXPECT_EQ(text(buffer), u"n2");
    EXPECT_EQ(K427_GetBandName(id, 0, 0, 1, buffer, 8), 2);
    EXPECT_EQ(text(buffer), u"n5");                // band 1 * 3 + 2
    EXPECT_EQ(K427_GetData(id, 0, 0, 0, 2), -1.0); // no frequencies to read on into
}

// GetSpectrum answers only with sMode 1, a write pointer, and the first device's buffer being the
// library's tele ring; each refusal returns 0 and leaves out untouched.
TEST_F(LibraryTest, SpectrumNeedsTheTeleRingOfTheFirstDevice) {
    auto d = addDevice();
    std::vector<double> out(10650, 7.0);
    EXPECT_EQ(GetSpectrum(out.data(), 1), 0); // measurement mode
    d->sMode = 1;
    EXPECT_EQ(GetSpectrum(out.data(), 1), 0); // no write pointer
    std::vector<double> hostBuffer(131072);
    d->signalBuffer = hostBuffer.data();
    d->signalWritePtr = hostBuffer.data() + 100;
    EXPECT_EQ(GetSpectrum(out.data(), 1), 0); // a host buffer, not the tele ring
    EXPECT_EQ(out[0], 7.0);

    auto& s = state::lib();
    s.teleRing.reset(new double[131072]);
    s.teleRingLength = 131072;
    const double kPi = 3.141592653589793;
    // A tone of amplitude 0.5 making 2000 cycles per 65536 samples; its mean power is 0.5 * 0.5 /
    // 2 = 0.125, about -9.03 dB.
    for (int i = 0; i < 131072; ++i) s.teleRing[i] = 0.5 * std::sin(2 * kPi * 2000 * i / 65536.0);
    d->signalBuffer = s.teleRing.get();
    d->signalWritePtr = s.teleRing.get() + 1000;
    EXPECT_EQ(GetSpectrum(out.data(), 1), 1);
    // The tone's bin 2000 is expected at out index 1727, within 0.01 dB.
    EXPECT_NEAR(out[2000 - 273], 10 * std::log10(0.25 / 2), 0.01);
    // A null output buffer is refused even with everything else in place.
    EXPECT_EQ(GetSpectrum(nullptr, 1), 0);
}
