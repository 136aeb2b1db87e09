#pragma once
// Failed D2XX calls in the trace's error level, with the driver's own error code.
#include "trace/trace.h"
#include "transport/d2xx.h"

namespace zs::transport {

// A status call's result, traced when it is not FT_OK; returned unchanged.
inline uint32_t traceStatus(const char* call, uint32_t status) noexcept {
    if (status != kD2xxOk) trace::callFailed(call, "FT_STATUS", status);
    return status;
}

// A Win32-style call that returned failure, traced with the driver's last error for `handle`.
// The driver is asked only while errors are traced.
inline void traceLastError(const char* call, FtHandle handle) noexcept {
    if (!trace::enabled(trace::Level::Error)) return;
    const D2xxApi& api = d2xx();
    trace::callFailed(call, "error", api.lastError ? api.lastError(handle) : 0);
}

} // namespace zs::transport
