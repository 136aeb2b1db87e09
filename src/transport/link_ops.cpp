/*
 * Maps each carrier to its single operations table. The Carrier::None case falls through to the
 * table of a record without a link, whose transfers move no bytes, report the link as closed and
 * close nothing. Its rate step returns 1 at once, so a rate change on such a record finishes
 * immediately.
 */
#include "transport/link_ops.h"

#include "transport/links/links.h"

namespace zs::transport {

const LinkOps& linkOps(Carrier carrier) {
    switch (carrier) {
    case Carrier::Ftdi:
        return links::kFtdiLink;
    case Carrier::Tcp:
        return links::kTcpLink;
    case Carrier::Udp:
        return links::kUdpLink;
    case Carrier::WinUsb:
        return links::kWinUsbLink;
    case Carrier::None:
        break;
    }
    return links::kNoLink;
}

namespace links {

namespace {

bool closed(const DeviceLink&) {
    return false;
}

uint32_t noWrite(DeviceLink&, const uint8_t*, uint32_t, platform::Event*, platform::Overlapped&) {
    return 0;
}

// This stub serves as both read and readAvailable, whose signatures match.
uint32_t noRead(DeviceLink&, uint8_t*, uint32_t, platform::Event*, platform::Overlapped&, int32_t*,
                uint32_t) {
    return 0;
}

void noCommand(DeviceLink&, const uint8_t*, uint32_t, platform::Event*) {}

void nothingToClose(DeviceLink&) {}

std::string noName(const DeviceLink&) {
    // This text names the record in the trace when it has no carrier.
    return "record without a link";
}

} // namespace

// A record whose link was never attached: every transfer fails, nothing to close.
constinit const LinkOps kNoLink{
    .carrier = Carrier::None,
    .isOpen = closed,
    .write = noWrite,
    .read = noRead,
    .readAvailable = noRead,
    .takeWaiting = notPolled,
    .command = noCommand,
    .rateStep = fixedRate,
    .lines = kNoLines,
    .tagged = &protocol::kNoCommands,
    .sync = &protocol::kNoCommands,
    .programSettleMs = 0,
    .close = nothingToClose,
    .withdrawPosted = nothingPosted,
    .name = noName,
};

} // namespace links
} // namespace zs::transport
