#include "trace/trace.h"

#include "platform/failure_report.h"
#include "platform/local_time.h"
#include "platform/text.h"
#include "platform/trace_sink.h"

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>

namespace zs::trace {

namespace detail {
std::atomic<int> g_level{0};
}

namespace {

using Clock = std::chrono::steady_clock;

// All constant-initialised: the library's entry may run before any other constructor.
std::mutex g_mutex;                     // one line at a time, and no line while the sink changes
std::atomic<uint64_t> g_traceNumber{0}; // counts the traces begun, for the repeat counts
platform::TraceSink g_sink;
Clock::time_point g_start;
std::atomic<uint32_t> g_lastThread{0};
thread_local uint32_t t_thread = 0;
thread_local const char* t_export = nullptr;

constexpr size_t kHostTextLimit = 512;

uint32_t threadNumber() {
    if (t_thread == 0) t_thread = g_lastThread.fetch_add(1, std::memory_order_relaxed) + 1;
    return t_thread;
}

// "seconds.milliseconds tN " since the trace started.
void appendStamp(std::string& out) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - g_start).count();
    char stamp[48];
    const int n =
        std::snprintf(stamp, sizeof stamp, "%lld.%03lld t%u ", static_cast<long long>(ms / 1000),
                      static_cast<long long>(ms % 1000), threadNumber());
    if (n > 0) out.append(stamp, static_cast<size_t>(n));
}

void writeLocked(std::string_view text) {
    std::string line;
    appendStamp(line);
    line += text;
    line += '\n';
    platform::writeTrace(g_sink, line);
}

} // namespace

namespace {

struct Setting {
    Level level = Level::Debug;
    std::string_view file; // empty: standard error
};

Setting parse(std::string_view setting) {
    if (setting == "1" || setting == "debug") return {Level::Debug, {}};
    if (setting == "error") return {Level::Error, {}};
    for (auto [prefix, level] : {std::pair{std::string_view("debug:"), Level::Debug},
                                 std::pair{std::string_view("error:"), Level::Error}})
        if (setting.size() > prefix.size() && setting.substr(0, prefix.size()) == prefix)
            return {level, setting.substr(prefix.size())};
    return {Level::Debug, setting};
}

// The platform layer's failed calls reach the trace through this.
void platformCallFailed(const char* call, const char* codeName, int64_t code) noexcept {
    callFailed(call, codeName, code);
}

} // namespace

bool configure(std::string_view text) noexcept {
    try {
        std::lock_guard lock(g_mutex);
        detail::g_level.store(static_cast<int>(Level::Off), std::memory_order_relaxed);
        g_traceNumber.fetch_add(1, std::memory_order_relaxed);
        platform::setFailureListener(nullptr);
        platform::closeTraceSink(g_sink);
        if (text.empty() || text == "0") return true;
        const Setting setting = parse(text);
        if (setting.file.empty()) {
            platform::useStandardError(g_sink);
        } else if (!platform::openTraceFile(g_sink, setting.file)) {
            // Whoever asked for the trace is told why there is none.
            platform::TraceSink error;
            platform::useStandardError(error);
            platform::writeTrace(error, "ZentrelSignal: cannot open the trace file " +
                                            std::string(setting.file) + "\n");
            return false;
        }
        g_start = Clock::now();
        const platform::CalendarTime t = platform::localTimeNow();
        char header[128];
        std::snprintf(header, sizeof header,
                      "trace on: process %u, local time %04d-%02d-%02d %02d:%02d:%02d.%03d, %s",
                      platform::processId(), t.year, t.month, t.day, t.hour, t.minute, t.second,
                      t.milliseconds, setting.level == Level::Debug ? "every line" : "errors only");
        writeLocked(header);
        detail::g_level.store(static_cast<int>(setting.level), std::memory_order_relaxed);
        platform::setFailureListener(platformCallFailed);
        return true;
    } catch (...) {
        return false;
    }
}

void startFromEnvironment() noexcept {
    try {
        configure(platform::environmentText(kVariable).value_or(std::string()));
    } catch (...) {
    }
}

void stop() noexcept {
    configure({});
}

void writeLine(std::string_view text) noexcept {
    try {
        std::lock_guard lock(g_mutex);
        if (enabled(Level::Error)) writeLocked(text);
    } catch (...) {
    }
}

void append(std::string& out, std::string_view text) {
    out += text;
}
void append(std::string& out, const char* text) {
    out += text ? text : "null";
}
void append(std::string& out, const std::string& text) {
    out += text;
}
void append(std::string& out, bool value) {
    out += value ? "true" : "false";
}
void append(std::string& out, double value) {
    char text[32];
    const auto r = std::to_chars(text, text + sizeof text, value);
    out.append(text, r.ptr);
}
void append(std::string& out, Hex value) {
    char text[24] = "0x";
    const auto r = std::to_chars(text + 2, text + sizeof text, value.value, 16);
    out.append(text, r.ptr);
}
void append(std::string& out, HostText value) {
    if (!value.text) {
        out += "null";
        return;
    }
    const size_t length = platform::utf16Length(value.text, kHostTextLimit);
    out += '"';
    out += platform::utf8FromUtf16(std::u16string_view(value.text, length));
    out += '"';
}
void appendSigned(std::string& out, int64_t value) {
    char text[24];
    const auto r = std::to_chars(text, text + sizeof text, value);
    out.append(text, r.ptr);
}
void appendUnsigned(std::string& out, uint64_t value) {
    char text[24];
    const auto r = std::to_chars(text, text + sizeof text, value);
    out.append(text, r.ptr);
}

void setCurrentExport(const char* name) noexcept {
    t_export = name;
}
void leaveExport() noexcept {
    t_export = nullptr;
}

namespace {
// The failure a thread traced last, and how many times in a row it came: a call that keeps
// failing (the queue read of an unplugged instrument, each turn of its thread) would otherwise
// fill an errors-only trace with the same line.
struct LastFailure {
    const char* call = nullptr;
    const char* codeName = nullptr;
    int64_t code = 0;
    uint64_t times = 0;
    uint64_t trace = 0; // which trace it went to: a new one starts the count again
};
thread_local LastFailure t_lastFailure;
} // namespace

void callFailed(const char* call, const char* codeName, int64_t code) noexcept {
    if (!enabled(Level::Error)) return;
    LastFailure& last = t_lastFailure;
    const uint64_t trace = g_traceNumber.load(std::memory_order_relaxed);
    if (last.call && last.trace == trace && std::strcmp(last.call, call) == 0 &&
        std::strcmp(last.codeName, codeName) == 0 && last.code == code) {
        // Repeats show at 2, 4, 8, ... in a row, with their count.
        ++last.times;
        if ((last.times & (last.times - 1)) != 0) return;
    } else {
        last = {call, codeName, code, 1, trace};
    }
    const char* where = t_export ? t_export : "";
    const char* colon = t_export ? ": " : "";
    // Under an export the line says which one, as an exception's line does.
    if (last.times == 1)
        emit(where, colon, call, " failed: ", codeName, " ", code);
    else
        emit(where, colon, call, " failed: ", codeName, " ", code, " (", last.times,
             " times in a row)");
}

void caughtException() noexcept {
    if (!enabled(Level::Error)) return;
    const char* where = t_export ? t_export : "library";
    try {
        throw;
    } catch (const std::exception& e) {
        emit(where, ": exception caught: ", e.what());
    } catch (...) {
        emit(where, ": exception caught, not a std::exception");
    }
}

} // namespace zs::trace
