// Tele mode and virtual devices.
#include "api/guard.h"
#include "discovery/tele_mode.h"
#include "zentrel_signal.h"

using namespace zs;
using state::LibraryState;

extern "C" {

ZS_EXPORT int32_t ZS_CALL TurnOnTele(int32_t mode) {
    return ZS_EXPORT_CALL(mode).run([&]() -> int32_t {
        // Passes turnOnTele's result through; 0 also when the library state is absent or the call
        // throws.
        return api::guarded<int32_t>(0, [&](LibraryState&) { return discovery::turnOnTele(mode); });
    });
}

ZS_EXPORT int32_t ZS_CALL TurnOffTele(void) {
    return ZS_EXPORT_CALL().run([&]() -> int32_t {
        return api::guarded<int32_t>(0, [](LibraryState&) { return discovery::turnOffTele(); });
    });
}

// Has no result: a rejected index, buffer or length, or an absent library state, goes unreported
// to the host.
ZS_EXPORT void ZS_CALL K427_Configure(uint32_t index, double* buffer, int32_t length) {
    ZS_EXPORT_CALL(index, buffer, length).run([&] {
        api::guardedVoid(
            [&](LibraryState&) { discovery::configureSignalBuffer(index, buffer, length); });
    });
}

ZS_EXPORT int32_t ZS_CALL K427_SelectVirtualDevice(uint32_t index, int32_t program) {
    return ZS_EXPORT_CALL(index, program).run([&]() -> int32_t {
        // Returns 0 also when the library state is absent or selectVirtualDevice throws.
        return api::guarded<int32_t>(
            0, [&](LibraryState&) { return discovery::selectVirtualDevice(index, program); });
    });
}

ZS_EXPORT void ZS_CALL K427_SwitchOffVirtualDevice(uint32_t index) {
    ZS_EXPORT_CALL(index).run([&] {
        // Failures are swallowed by guardedVoid, so the host cannot tell whether anything was
        // switched off.
        api::guardedVoid([&](LibraryState&) { discovery::switchOffVirtualDevice(index); });
    });
}

} // extern "C"
