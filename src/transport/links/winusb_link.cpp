#include "platform/text.h"
#include "transport/device_link.h"
#include "transport/dispatch.h"
#include "transport/links/links.h"
#include "transport/winusb_binding.h"

namespace zs::transport::links {
namespace {

bool isOpen(const DeviceLink& link) {
    return link.winUsbHandle != nullptr;
}

// Nothing may complete into the record once its interface goes.
void close(DeviceLink& link) {
    if (!isOpen(link)) return;
    winUsbAbandon(link.winUsbHandle, link.ioOverlapped);
    winUsbAbandon(link.winUsbHandle, link.streamOverlapped);
    releaseWinUsb(link.winUsbHandle, link.winUsbFile);
}

} // namespace

// Raw pipe transfers (no frame); commands go in one command frame. The rate is not changed.
constinit const LinkOps kWinUsbLink{
    Carrier::WinUsb,
    isOpen,
    [](DeviceLink& link, const uint8_t* buffer, uint32_t length, platform::Event* stop,
       platform::Overlapped& io) {
        return winUsbWrite(link.winUsbHandle, buffer, length, stop, io);
    },
    [](DeviceLink& link, uint8_t* buffer, uint32_t length, platform::Event* stop,
       platform::Overlapped& io, int32_t*,
       uint32_t) { return winUsbRead(link.winUsbHandle, buffer, length, stop, io); },
    [](DeviceLink& link, const uint8_t* data, uint32_t length, platform::Event* stop) {
        if (isOpen(link)) winUsbFramedWrite(link, data, length, stop);
    },
    [](DeviceLink&, uint32_t, platform::Event*) { return 1; },
    close,
    [](DeviceLink&) {},
    [](const DeviceLink& link) { return "WinUSB " + platform::utf8FromUtf16(link.winUsbPath); },
};

} // namespace zs::transport::links
