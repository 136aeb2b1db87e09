#pragma once
#include <functional>
#include <string_view>

namespace zs::trace {

// A diagnostic meant for a debugger (a packet's bad checksum): the system's debugger output
// (Windows), the trace's error level, and a capture when one is installed (tests).
void debugOutput(std::string_view text);

using DebugCapture = std::function<void(std::string_view)>;
void setDebugCapture(DebugCapture capture);

} // namespace zs::trace
