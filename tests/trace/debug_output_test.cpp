/*
 * Checks that a capture callback set with setDebugCapture receives each debugOutput text
 * unchanged, and that passing nullptr stops the capture.
 */
#include "trace/debug_output.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace zs::trace;

TEST(DebugOutput, CaptureSeesEveryTextUntilRemoved) {
    std::vector<std::string> seen;
    setDebugCapture([&](std::string_view t) { seen.emplace_back(t); });
    debugOutput("first\n");
    debugOutput("second");
    setDebugCapture(nullptr);
    debugOutput("unseen");
    EXPECT_EQ(seen, (std::vector<std::string>{"first\n", "second"}));
}
