#pragma once
// Failed system calls of the platform layer, told to one listener (the trace installs itself
// while it is on). Quiet when no one listens; a report costs one atomic load then.
#include <cstdint>

namespace zs::platform {

using FailureListener = void (*)(const char* call, const char* codeName, int64_t code) noexcept;

void setFailureListener(FailureListener listener) noexcept;

// `call` failed with `code`, an error of the kind `codeName` names ("errno", "WSA error").
void reportFailure(const char* call, const char* codeName, int64_t code) noexcept;

} // namespace zs::platform
