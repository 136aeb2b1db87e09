/*
 * Exports library-wide answers: a fixed version number, the device count, and a value from the
 * device that state::findFirst returns.
 */
#include "api/guard.h"
#include "state/lookup.h"
#include "zentrel_signal.h"

using namespace zs;

extern "C" {

ZS_EXPORT int32_t ZS_CALL K427_GetLibraryVersion(void) {
    // Runs outside api::guarded, so it answers the same constant even while the library state is
    // absent.
    return ZS_EXPORT_CALL().run([&]() -> int32_t { return 0x0002000B; });
}

ZS_EXPORT int32_t ZS_CALL K427_GetDeviceCount(void) {
    return ZS_EXPORT_CALL().run([&]() -> int32_t {
        return api::guarded<int32_t>(
            0, [](state::LibraryState& s) { return static_cast<int32_t>(s.devices.size()); });
    });
}

ZS_EXPORT int32_t ZS_CALL GetTeleType(void) {
    return ZS_EXPORT_CALL().run([&]() -> int32_t {
        // Gives -1 both when the library state is absent and when findFirst finds no device, so -1
        // cannot tell these cases apart.
        return api::guarded<int32_t>(-1, [](state::LibraryState& s) {
            auto* first = state::findFirst(s.devices);
            return first ? (*first)->sMode : -1;
        });
    });
}

} // extern "C"
