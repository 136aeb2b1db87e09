#include "transport/device_link.h"
#include "transport/ftdi_transport.h"
#include "transport/links/links.h"

namespace zs::transport::links {
namespace {

bool isOpen(const DeviceLink& link) {
    return link.ftdiHandle != kNoFtdiHandle;
}

uint32_t write(DeviceLink& link, const uint8_t* buffer, uint32_t length, platform::Event* stop,
               platform::Overlapped& io) {
    return ftdiWrite(link.ftdiHandle, buffer, length, stop, io);
}

// An FTDI read ends on completion or stop; it has no time-out.
uint32_t read(DeviceLink& link, uint8_t* buffer, uint32_t length, platform::Event* stop,
              platform::Overlapped& io, int32_t*, uint32_t) {
    return ftdiRead(link.ftdiHandle, buffer, length, stop, io);
}

// The instrument handles are opened for plain I/O, so the write completes before it returns
// and needs no overlapped block.
void command(DeviceLink& link, const uint8_t* data, uint32_t length, platform::Event*) {
    if (!isOpen(link)) return;
    uint32_t count = 0;
    d2xx().write(link.ftdiHandle, const_cast<uint8_t*>(data), length, &count, nullptr);
}

int rateStep(DeviceLink& link, uint32_t rate, platform::Event* stop) {
    return ftdiRateStep(link.ftdiHandle, link.linkKind, rate, link.linkState, link.stateTime, stop,
                        link.ioOverlapped);
}

void close(DeviceLink& link) {
    if (!isOpen(link)) return;
    d2xx().close(link.ftdiHandle);
    link.ftdiHandle = kNoFtdiHandle;
}

// A record whose instrument went keeps its serial number, so a reconnect's lines name it too.
std::string name(const DeviceLink& link) {
    return "USB " + (link.ftdiSerial.empty() ? std::string("(serial unknown)") : link.ftdiSerial);
}

} // namespace

constinit const LinkOps kFtdiLink{
    Carrier::Ftdi, isOpen, write, read, command, rateStep, close, [](DeviceLink&) {}, name,
};

} // namespace zs::transport::links
