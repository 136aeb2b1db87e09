/*
 * Tests the lookup helpers over device and file lists, and the mailbox handshake between a caller
 * and an I/O thread. The lookups are generic, exercised here on small local Dev and File types
 * with lambdas that turn a hit into an int. findMixed reads an index below 256 as a device
 * position and from 256 on as a file identifier. mailboxStoreAndWait stores a command into an
 * atomic slot that holds −1 when empty, then waits until another thread puts −1 back or a time
 * limit passes.
 */
#include "platform/clock.h"
#include "state/lookup.h"
#include "state/mailbox.h"

#include <atomic>
#include <gtest/gtest.h>
#include <list>
#include <memory>
#include <thread>

using namespace zs;

namespace {
// Minimal records carrying just the field the tests read back.
struct Dev {
    int tag;
};
struct File {
    uint32_t fileId;
};
using Devices = std::list<std::shared_ptr<Dev>>;
using Files = std::list<File>;

Devices threeDevices() {
    return {std::make_shared<Dev>(Dev{10}), std::make_shared<Dev>(Dev{11}),
            std::make_shared<Dev>(Dev{12})};
}

// -1 for not found, the device tag, or 1000 + file identifier.
int mixed(Devices& d, Files& f, int32_t index) {
    // findMixed calls the first lambda on a device hit and the second on a file hit, and returns
    // the last argument when nothing matches.
    return state::findMixed(
        d, f, index, [](std::shared_ptr<Dev>& p) { return p->tag; },
        [](File& file) { return static_cast<int>(1000 + file.fileId); }, -1);
}
} // namespace

TEST(Lookup, PositionRule) {
    auto devices = threeDevices();
    struct Case {
        int32_t index;
        int expected;
    } cases[] = {{0, 10}, {2, 12}, {3, -1}, {-1, -1}, {INT32_MIN, -1}, {256, -1}};
    for (auto c : cases) {
        auto* found = state::findByPosition(devices, c.index);
        EXPECT_EQ(found ? (*found)->tag : -1, c.expected) << c.index;
    }
    Devices none;
    // An empty list yields nullptr both for a position and for the first element.
    EXPECT_EQ(state::findByPosition(none, 0), nullptr);
    EXPECT_EQ(state::findFirst(none), nullptr);
    EXPECT_EQ((*state::findFirst(devices))->tag, 10);
}

TEST(Lookup, MixedAndFileRules) {
    auto devices = threeDevices();
    Files files;
    // With no file open, 256 is not found, rather than being read as a device position.
    EXPECT_EQ(mixed(devices, files, 256), -1); // no file open
    // Two files share identifier 300; the lookup returns the first of them, as the address check
    // at the end confirms.
    files = {{256}, {300}, {300}};
    struct Case {
        int32_t index;
        int expected;
    } cases[] = {{0, 10},     {2, 12},   {3, -1},  {255, -1}, {256, 1256},
                 {300, 1300}, {257, -1}, {-1, -1}, {-256, -1}};
    // 255 is still read as a position and finds nothing among three devices; 257 is an identifier
    // that no file holds.
    for (auto c : cases) EXPECT_EQ(mixed(devices, files, c.index), c.expected) << c.index;
    // Rule F does not split at 256: a small value is simply never an identifier.
    Files small = {{0}, {5}};
    EXPECT_EQ(state::findFile(small, 5u)->fileId, 5u);
    EXPECT_EQ(state::findFile(files, 1u), nullptr);
    EXPECT_EQ(state::findFile(files, 300u), &*std::next(files.begin()));
}

// With no thread to clear the slot, the default wait lasts at least 490 ms, allowing for coarse
// ticks, and the command is left in the slot.
TEST(Mailbox, UnansweredCommandTimesOutAndStaysPending) {
    std::atomic<int32_t> mailbox{-1};
    const uint32_t t0 = platform::tickMs();
    state::mailboxStoreAndWait(mailbox, 7);
    const uint32_t elapsed = platform::tickMs() - t0;
    EXPECT_GE(elapsed, 490u);
    EXPECT_LT(elapsed, 30000u); // the wait ends
    EXPECT_EQ(mailbox.load(), 7);
}

TEST(Mailbox, ReturnsOnceTheThreadClears) {
    std::atomic<int32_t> mailbox{-1};
    std::atomic<int32_t> taken{0};
    // Plays the I/O thread: it polls until a command appears, records it, then swaps −1 back,
    // which is what releases the waiter.
    std::thread io([&] {
        int32_t v;
        while ((v = mailbox.load()) < 0) platform::sleepMs(1);
        taken = v;
        mailbox.exchange(-1);
    });
    // A limit no run reaches: returning before it means the clear ended the wait.
    constexpr uint32_t kLimit = 60000;
    const uint32_t t0 = platform::tickMs();
    state::mailboxStoreAndWait(mailbox, 3, kLimit);
    EXPECT_LT(platform::tickMs() - t0, kLimit);
    io.join();
    EXPECT_EQ(taken.load(), 3);
}

// The third argument replaces the default limit; 690 leaves room for coarse ticks under 700.
TEST(Mailbox, LongerVariantWaitsItsOwnLimit) {
    std::atomic<int32_t> mailbox{-1};
    const uint32_t t0 = platform::tickMs();
    state::mailboxStoreAndWait(mailbox, 1, 700);
    EXPECT_GE(platform::tickMs() - t0, 690u);
}
