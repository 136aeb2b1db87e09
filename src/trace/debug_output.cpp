/*
 * Sends one diagnostic text to the trace at error level, with trailing line breaks removed, then
 * to the platform's debugger output, and then to a capture callback if one is installed. A single
 * mutex guards the capture, so installing it and calling it never overlap.
 */
#include "trace/debug_output.h"

#include "platform/debug_output.h"
#include "trace/trace.h"

#include <mutex>
#include <string>

namespace zs::trace {
namespace {
std::mutex& captureMutex() {
    static std::mutex m;
    return m;
}
DebugCapture& capture() {
    static DebugCapture c;
    return c;
}
} // namespace

void debugOutput(std::string_view text) {
    // The trace carries these notes where no debugger listens (every platform but Windows).
    if (enabled(Level::Error)) {
        std::string_view line = text;
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
        emit(line);
    }
    std::string copy(text);
    platform::writeSystemDebugOutput(copy);
    std::lock_guard lock(captureMutex());
    if (capture()) capture()(copy);
}

void setDebugCapture(DebugCapture c) {
    std::lock_guard lock(captureMutex());
    capture() = std::move(c);
}

} // namespace zs::trace
