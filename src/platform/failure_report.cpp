/*
 * Keeps one process-wide listener in an atomic. The release store pairs with the acquire load, so
 * a failure reported on any thread either calls the listener or does nothing.
 */
#include "platform/failure_report.h"

#include <atomic>

namespace zs::platform {
namespace {
std::atomic<FailureListener> g_listener{nullptr};
}

void setFailureListener(FailureListener listener) noexcept {
    g_listener.store(listener, std::memory_order_release);
}

void reportFailure(const char* call, const char* codeName, int64_t code) noexcept {
    if (const FailureListener listener = g_listener.load(std::memory_order_acquire))
        listener(call, codeName, code);
}

} // namespace zs::platform
