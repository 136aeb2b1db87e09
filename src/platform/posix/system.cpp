#include "platform/debug_output.h"
#include "platform/io_thread.h"
#include "platform/sockets.h"

#include <pthread.h>
#include <string>

namespace zs::platform {

// No debugger channel on Linux: the trace carries these texts there.
void writeSystemDebugOutput(const std::string&) {}

bool socketsStartup() {
    return true;
}
void socketsCleanup() {}

void raiseCurrentThreadPriority() {
    // Ordinary users may not raise priorities under the default scheduler; nothing to do.
}

} // namespace zs::platform
