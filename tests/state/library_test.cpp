/*
 * Tests the library-wide state that libraryLoad builds and libraryUnload tears down: empty device,
 * file and generator lists, precomputed spectrum tables, and exports that answer from that state.
 * Tests under LibraryTest get a fresh load and unload around each test. The lifecycle tests call
 * load and unload themselves, and one of them asserts the library is unloaded when it starts. The
 * spectrum checks compare the built tables against std::cos and std::sin within a few units in the
 * last place.
 */
#include "state/library.h"
#include "support/library_fixture.h"
#include "zentrel_signal.h"

#include <cmath>
#include <gtest/gtest.h>

using namespace zs;
using zs::test::LibraryTest;

TEST_F(LibraryTest, FreshStateIsEmpty) {
    auto& s = state::lib();
    EXPECT_TRUE(s.devices.empty());
    EXPECT_TRUE(s.files.empty());
    EXPECT_TRUE(s.generators.empty());
    // The first file identifier is 256, the value from which the mixed lookup reads an index as a
    // file identifier rather than a device position.
    EXPECT_EQ(s.nextFileId, 256u);
    EXPECT_EQ(s.descriptionLoaded, 0);
    EXPECT_EQ(s.teleRing, nullptr);
    EXPECT_EQ(s.teleRingLength, 0);
}

// The window is 1 − cos(2πi/65536) over 65536 entries: 0 at the start, 1 at a quarter, its peak of
// 2 at the middle, and symmetric about the middle, as the last loop checks.
TEST_F(LibraryTest, WindowTableValues) {
    const double* w = state::lib().spectrum.window;
    EXPECT_EQ(w[0], 0.0);
    // cos(π/2) in doubles is about 6e-17 rather than 0, so the quarter point is only near 1.
    EXPECT_NEAR(w[16384], 1.0, 1e-15);
    EXPECT_EQ(w[32768], 2.0);
    EXPECT_DOUBLE_EQ(w[65535], 1.0 - std::cos(2.0 * 3.141592653589793 * 65535 / 65536));
    for (int i = 1; i < 65536; i += 7)
        EXPECT_NEAR(w[i], 1.0 - std::cos(i * 2 * (1.0 / 65536) * 3.141592653589793), 4e-16) << i;
    for (int i = 1; i < 32768; i += 997) EXPECT_NEAR(w[i], w[65536 - i], 1e-12) << i;
}

// Entries come in pairs, the cosine and the negated sine of 2πi/65536, with the pair for i at 2i
// and 2i+1; at i = 16384 the angle is the double nearest π/2.
TEST_F(LibraryTest, TwiddleTableValues) {
    const double* t = state::lib().spectrum.twiddle;
    EXPECT_EQ(t[0], 1.0);
    EXPECT_EQ(t[1], -0.0);
    EXPECT_EQ(t[2 * 16384], 6.123233995736766e-17); // cos of the double nearest pi/2
    EXPECT_EQ(t[2 * 16384 + 1], -1.0);
    const double step = 6.283185307179586 / 65536;
    // Entries are the correctly rounded cosine and sine of the double angle; C runtimes
    // may differ from them in the last place.
    for (int i = 1; i < 32768; i += 3) {
        EXPECT_NEAR(t[2 * i], std::cos(i * step), 2.3e-16) << i;
        EXPECT_NEAR(t[2 * i + 1], -std::sin(i * step), 2.3e-16) << i;
    }
    // Two entries are pinned to exact doubles, which the tolerance of the loop above would not
    // single out.
    EXPECT_EQ(t[2 * 1918 + 1], -0.18285137647509633);
    EXPECT_EQ(t[2 * 4834 + 1], -0.44704036924925444);
}

// Each round must leave the library fully unloaded, so the next load starts again from an empty
// state with no devices.
TEST(LibraryLifecycle, LoadsAndUnloadsRepeatedly) {
    for (int round = 0; round < 3; ++round) {
        state::libraryLoad();
        ASSERT_TRUE(state::libraryLoaded());
        EXPECT_EQ(K427_GetDeviceCount(), 0);
        state::libraryUnload();
        EXPECT_FALSE(state::libraryLoaded());
    }
    state::libraryUnload(); // unloading twice is harmless
}

// Runs without the fixture and asserts nothing is loaded; the exports then give fixed answers: the
// version constant, no devices, and −1 for the tele type.
TEST(LibraryLifecycle, ExportsAnswerSafelyWhileUnloaded) {
    ASSERT_FALSE(state::libraryLoaded());
    EXPECT_EQ(K427_GetLibraryVersion(), 131083);
    EXPECT_EQ(K427_GetDeviceCount(), 0);
    EXPECT_EQ(GetTeleType(), -1);
}

// GetTeleType gives −1 without devices, otherwise the sMode of the first device in the list, which
// is 0 for a fresh record.
TEST_F(LibraryTest, FirstDeviceAnswersTeleType) {
    EXPECT_EQ(GetTeleType(), -1);
    auto& devices = state::lib().devices;
    devices.push_back(std::make_shared<state::DevStruct>());
    EXPECT_EQ(K427_GetDeviceCount(), 1);
    EXPECT_EQ(GetTeleType(), 0);
    devices.front()->sMode = 2;
    devices.push_back(std::make_shared<state::DevStruct>());
    EXPECT_EQ(GetTeleType(), 2); // always the first device
    EXPECT_EQ(K427_GetDeviceCount(), 2);
}

// installWinUsbForTests replaces what winUsb() returns; passing nullptr afterwards removes the
// fake so later tests see the system binding.
TEST(WinUsbBinding, TestSeamReplacesTheSystemBinding) {
    transport::WinUsbApi fake;
    fake.bound = 1;
    transport::installWinUsbForTests(&fake);
    EXPECT_EQ(transport::winUsb().bound, 1);
    transport::installWinUsbForTests(nullptr);
}
