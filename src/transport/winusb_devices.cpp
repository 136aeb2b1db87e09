/*
 * Wraps the binding's device-interface enumeration for the instrument class in an object that owns
 * the set for its lifetime, and opens one listed path into a device file with WinUSB initialised
 * on it.
 */
#include "transport/winusb_devices.h"

#include "platform/overlapped.h"
#include "trace/trace.h"
#include "transport/winusb_binding.h"

namespace zs::transport {

WinUsbInterfaces::WinUsbInterfaces() {
    const WinUsbApi& api = winUsb();
    // Without a bound driver, the set stays null and listing_ keeps its NoDriver default.
    if (!api.bound || !api.openInterfaceSet) return;
    set_ = api.openInterfaceSet(kInstrumentInterfaceClass);
    listing_ = set_ ? Listing::Ready : Listing::Unreadable;
    if (!set_) trace::callFailed("SetupDiGetClassDevs", "error", platform::lastSystemError());
}

WinUsbInterfaces::~WinUsbInterfaces() {
    const WinUsbApi& api = winUsb();
    // A failed open left set_ null, so there is nothing to release then.
    if (set_ && api.closeInterfaceSet) api.closeInterfaceSet(set_);
}

WinUsbInterfaces::Entry WinUsbInterfaces::at(uint32_t index, std::u16string& path,
                                             uint32_t& error) const {
    // Cleared first, so only a Skip carries a non-zero error.
    error = 0;
    const WinUsbApi& api = winUsb();
    // A null set, whether NoDriver or Unreadable, reads as an empty list, so a caller's loop ends
    // at index 0.
    if (!set_ || !api.interfacePath) return Entry::End;
    const uint32_t status = api.interfacePath(set_, index, &path);
    if (status == kNoMoreItems) return Entry::End;
    if (status == 0) return Entry::Path;
    error = status;
    trace::callFailed("SetupDiGetDeviceInterfaceDetail", "error", status);
    return Entry::Skip;
}

WinUsbOpening openWinUsbInterface(const std::u16string& path, void*& interfaceHandle, void*& file) {
    // Both outputs start as none, so every failing return below leaves them that way.
    interfaceHandle = nullptr;
    file = kInvalidFile;
    const WinUsbApi& api = winUsb();
    if (!api.bound || !api.openFile) return WinUsbOpening::FileRefused;
    file = api.openFile(path);
    if (file == kInvalidFile) {
        trace::callFailed("CreateFile", "error", platform::lastSystemError());
        return WinUsbOpening::FileRefused;
    }
    // A reported success with a null handle also counts as failure; the file is closed then, so
    // the caller is left owning nothing.
    if (!api.initialize(file, &interfaceHandle) || !interfaceHandle) {
        trace::callFailed("WinUsb_Initialize", "error", platform::lastSystemError());
        interfaceHandle = nullptr;
        api.closeFile(file);
        file = kInvalidFile;
        return WinUsbOpening::NotInitialised;
    }
    return WinUsbOpening::Opened;
}

} // namespace zs::transport
