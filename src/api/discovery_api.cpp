// Device lists, reconnection and network attach.
#include "api/guard.h"
#include "discovery/network_attach.h"
#include "discovery/usb_lists.h"
#include "zentrel_signal.h"

using namespace zs;
using state::LibraryState;

namespace {
// Reinterprets the pointer as UTF-16 char16_t without converting the text.
const char16_t* text(const ZS_WCHAR* t) {
    return reinterpret_cast<const char16_t*>(t);
}
} // namespace

extern "C" {

ZS_EXPORT int32_t ZS_CALL K427_BuildFList(void) {
    return ZS_EXPORT_CALL().run([&]() -> int32_t {
        // The three list builders differ only in which list they build; the state argument is
        // unused and the builder's result is returned directly.
        return api::guarded<int32_t>(0, [](LibraryState&) { return discovery::buildFList(); });
    });
}

ZS_EXPORT int32_t ZS_CALL K427_BuildL700List(void) {
    return ZS_EXPORT_CALL().run([&]() -> int32_t {
        return api::guarded<int32_t>(0, [](LibraryState&) { return discovery::buildL700List(); });
    });
}

ZS_EXPORT int32_t ZS_CALL QM730_BuildQM730List(void) {
    return ZS_EXPORT_CALL().run([&]() -> int32_t {
        return api::guarded<int32_t>(0, [](LibraryState&) { return discovery::buildQM730List(); });
    });
}

ZS_EXPORT int32_t ZS_CALL K427_FreeFList(void) {
    return ZS_EXPORT_CALL().run([&]() -> int32_t {
        return api::guarded<int32_t>(0, [](LibraryState&) {
            // freeFList returns nothing, so the body always reports 0.
            discovery::freeFList();
            return 0;
        });
    });
}

ZS_EXPORT int32_t ZS_CALL K427_ReconnectDevice(int32_t index) {
    return ZS_EXPORT_CALL(index).run([&]() -> int32_t {
        return api::guarded<int32_t>(0, [&](LibraryState&) {
            // A negative index is passed on as a large unsigned value.
            return discovery::reconnectDevice(static_cast<uint32_t>(index));
        });
    });
}

ZS_EXPORT int32_t ZS_CALL K427_ReconnectDeviceSoft(int32_t index) {
    return ZS_EXPORT_CALL(index).run([&]() -> int32_t {
        return api::guarded<int32_t>(0, [&](LibraryState&) {
            // The soft variant sets the top bit of the same index, so index 3 reaches
            // reconnectDevice as 0x80000003.
            return discovery::reconnectDevice(static_cast<uint32_t>(index) | 0x80000000u);
        });
    });
}

ZS_EXPORT int32_t ZS_CALL K427_AttachWiFiDevice(const ZS_WCHAR* localAddress,
                                                const ZS_WCHAR* deviceAddress, int32_t* index) {
    return ZS_EXPORT_CALL(api::hostText(localAddress), api::hostText(deviceAddress), index)
        .run([&]() -> int32_t {
            // The out index is set to -1 first, so the caller sees -1 unless attachWiFiDevice
            // writes another value.
            if (index) *index = -1;
            return api::guarded<int32_t>(0, [&](LibraryState&) {
                // Both addresses go on as raw UTF-16 pointers, unchecked for null here.
                return discovery::attachWiFiDevice(text(localAddress), text(deviceAddress), index);
            });
        });
}

ZS_EXPORT int32_t ZS_CALL K427_AttachEthDevice(const ZS_WCHAR* address, int32_t* index) {
    return ZS_EXPORT_CALL(api::hostText(address), index).run([&]() -> int32_t {
        // As for Wi-Fi, the out index reads -1 unless attachEthDevice writes another value.
        if (index) *index = -1;
        return api::guarded<int32_t>(
            0, [&](LibraryState&) { return discovery::attachEthDevice(text(address), index); });
    });
}

} // extern "C"
