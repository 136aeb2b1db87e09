#include "platform/text.h"
#include "protocol/winusb_frame.h"
#include "transport/device_link.h"
#include "transport/links/links.h"
#include "transport/winusb_binding.h"

namespace zs::transport::links {
namespace {

bool isOpen(const DeviceLink& link) {
    return link.winUsbHandle != nullptr;
}

uint32_t write(DeviceLink& link, const uint8_t* buffer, uint32_t length, platform::Event* stop,
               platform::Overlapped& io) {
    return winUsbWrite(link.winUsbHandle, buffer, length, stop, io);
}

// A pipe read ends on completion or stop; it has no time-out.
uint32_t read(DeviceLink& link, uint8_t* buffer, uint32_t length, platform::Event* stop,
              platform::Overlapped& io, int32_t*, uint32_t) {
    return winUsbRead(link.winUsbHandle, buffer, length, stop, io);
}

// One command frame, cut at what a frame holds.
void command(DeviceLink& link, const uint8_t* data, uint32_t length, platform::Event* stop) {
    if (!isOpen(link)) return;
    const protocol::WinUsbFrame frame = protocol::winUsbCommandFrame(data, length);
    winUsbWrite(link.winUsbHandle, frame.data(), protocol::kWinUsbFrameSize, stop,
                link.ioOverlapped);
}

// Nothing may complete into the record once its interface goes.
void close(DeviceLink& link) {
    if (!isOpen(link)) return;
    winUsbAbandon(link.winUsbHandle, link.ioOverlapped);
    winUsbAbandon(link.winUsbHandle, link.streamOverlapped);
    releaseWinUsb(link.winUsbHandle, link.winUsbFile);
}

std::string name(const DeviceLink& link) {
    return "WinUSB " + platform::utf8FromUtf16(link.winUsbPath);
}

} // namespace

// Raw pipe transfers (no frame); commands go in one command frame. The rate is not changed.
constinit const LinkOps kWinUsbLink{
    .carrier = Carrier::WinUsb,
    .isOpen = isOpen,
    .write = write,
    .read = read,
    .readAvailable = read,
    .takeWaiting = notPolled,
    .command = command,
    .rateStep = fixedRate,
    .lines = kNoLines,
    .tagged = &protocol::kTaggedOverWinUsb,
    .sync = &protocol::kSyncOverWinUsb,
    // The instrument starts its new program over its USB connection.
    .programSettleMs = 1000,
    .close = close,
    .withdrawPosted = nothingPosted,
    .name = name,
};

} // namespace zs::transport::links
