#pragma once
#include <cstdint>

#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

namespace zs::test {

// Names what a test program makes for itself apart from what another one running at once
// makes.
inline uint32_t processId() {
#ifdef _WIN32
    return static_cast<uint32_t>(_getpid());
#else
    return static_cast<uint32_t>(getpid());
#endif
}

} // namespace zs::test
