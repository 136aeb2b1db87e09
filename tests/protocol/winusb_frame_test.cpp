/*
 * Checks the WinUSB frame helpers, which are FragmentJoiner and the command and control frame
 * builders. A frame starts with a 16-bit little-endian tag and a 16-bit control word; inner
 * fragments have a zero control word, and a last fragment sets the last flag together with its
 * word count. FragmentJoiner returns a record only on the last fragment of a run of its own tag.
 * It passes over other tags and short frames, and when a record outgrows its capacity it either
 * drops the run or starts again from the fragment that did not fit.
 */
#include "protocol/winusb_frame.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <optional>
#include <vector>

namespace zs::test {
namespace {

using protocol::FragmentJoiner;
using Bytes = std::vector<uint8_t>;

constexpr uint16_t kTag = protocol::kWinUsbStreamFragment;
constexpr uint32_t kFull = protocol::kWinUsbFragmentWords;

// A fragment frame of `tag` carrying `words` words of `fill`, the last of its run or not.
Bytes fragment(uint16_t tag, uint32_t words, uint8_t fill, bool last) {
    // The frame is always full size, whatever the count, and is zero past the filled words.
    Bytes f(protocol::kWinUsbFrameSize, 0);
    f[0] = static_cast<uint8_t>(tag);
    f[1] = static_cast<uint8_t>(tag >> 8);
    const uint16_t control =
        last ? static_cast<uint16_t>(protocol::kWinUsbLastFragment | words) : 0;
    f[2] = static_cast<uint8_t>(control);
    f[3] = static_cast<uint8_t>(control >> 8);
    // Only up to kFull words are filled, so a last fragment claiming 0xFF words still fills one
    // frame at most.
    for (uint32_t i = 0; i < 2 * std::min(words, kFull); ++i) f[4 + i] = fill;
    return f;
}

struct Step {
    Bytes frame;
    std::optional<Bytes> record; // what the frame completes, if anything
};

// Every frame must complete exactly its step's record, or nothing when the step has none.
void run(FragmentJoiner& joiner, const std::vector<Step>& steps) {
    for (size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        const auto got =
            joiner.add(steps[i].frame.data(), static_cast<uint32_t>(steps[i].frame.size()));
        ASSERT_EQ(got.has_value(), steps[i].record.has_value());
        if (got) {
            EXPECT_EQ(Bytes(got->begin(), got->end()), *steps[i].record);
        }
    }
}

TEST(FragmentJoiner, JoinsARunAndPassesOverOtherFrames) {
    FragmentJoiner joiner(kTag, 2048, FragmentJoiner::Overflow::DropRun);
    Bytes whole(2 * kFull, 1);
    whole.insert(whole.end(), 6, 2);
    Bytes shortRead = fragment(kTag, 3, 9, true);
    // A 100-byte read is shorter than a frame, so the joiner ignores it even though it carries the
    // last flag.
    shortRead.resize(100);
    run(joiner, {{fragment(kTag, kFull, 1, false), std::nullopt},
                 {fragment(protocol::kWinUsbSignalFragment, 3, 7, true), std::nullopt},
                 {shortRead, std::nullopt},
                 {fragment(kTag, 3, 2, true), whole},
                 // The next run starts afresh; a last fragment's count never passes the frame.
                 {fragment(kTag, 0xFF, 5, true), Bytes(2 * kFull, 5)}});
}

TEST(FragmentJoiner, OverflowDropsTheRunOrStartsAgain) {
    // Two full fragments fit 1100 bytes; the third does not.
    const std::vector<Bytes> run3 = {fragment(kTag, kFull, 1, false),
                                     fragment(kTag, kFull, 2, false),
                                     fragment(kTag, kFull, 3, false), fragment(kTag, 2, 4, true)};
    {
        SCOPED_TRACE("drop run");
        FragmentJoiner joiner(kTag, 1100, FragmentJoiner::Overflow::DropRun);
        // Once the third fragment overflows, the rest of the run, including its last fragment,
        // gives nothing; the next run then completes on its own with 2 words, or 4 bytes.
        run(joiner, {{run3[0], std::nullopt},
                     {run3[1], std::nullopt},
                     {run3[2], std::nullopt},
                     {run3[3], std::nullopt},
                     {fragment(kTag, 2, 8, true), Bytes(4, 8)}});
    }
    {
        SCOPED_TRACE("restart");
        FragmentJoiner joiner(kTag, 1100, FragmentJoiner::Overflow::Restart);
        Bytes tail(2 * kFull, 3);
        tail.insert(tail.end(), 4, 4);
        // Restart keeps the fragment that did not fit, so the record is fragment 3 plus the last
        // fragment's 4 bytes.
        run(joiner, {{run3[0], std::nullopt},
                     {run3[1], std::nullopt},
                     {run3[2], std::nullopt},
                     {run3[3], tail}});
    }
}

TEST(WinUsbFrame, CommandFrameHeadAndCut) {
    const Bytes payload(600, 0x5A);
    const auto frame = protocol::winUsbCommandFrame(payload.data(), payload.size());
    EXPECT_EQ(frame[0], 0x65);
    EXPECT_EQ(frame[1], 0xAF);
    EXPECT_EQ(frame[2] | frame[3] << 8, 0x80FE); // 254 words, last
    // 600 bytes do not fit in one frame, so the frame is cut at 254 words; its last payload byte
    // sits at offset 4 + 507.
    EXPECT_EQ(frame[4 + 507], 0x5A);
    const auto hello = protocol::winUsbFrame(protocol::kWinUsbHelloControl, payload.data(), 4);
    EXPECT_EQ(hello[2] | hello[3] << 8, 0x1413);
    // Byte 8 follows the 4 copied payload bytes and must be zero.
    EXPECT_EQ(hello[8], 0);
}

} // namespace
} // namespace zs::test
