#include "transport/link_ops.h"

#include "transport/links/links.h"

#include <cstdio>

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

std::string dotted(uint32_t address) {
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", address >> 24, (address >> 16) & 0xFF,
                  (address >> 8) & 0xFF, address & 0xFF);
    return text;
}

// A record whose link was never attached: every transfer fails, nothing to close.
constinit const LinkOps kNoLink{
    Carrier::None,
    [](const DeviceLink&) { return false; },
    [](DeviceLink&, const uint8_t*, uint32_t, platform::Event*, platform::Overlapped&) {
        return uint32_t{0};
    },
    [](DeviceLink&, uint8_t*, uint32_t, platform::Event*, platform::Overlapped&, int32_t*,
       uint32_t) { return uint32_t{0}; },
    [](DeviceLink&, const uint8_t*, uint32_t, platform::Event*) {},
    [](DeviceLink&, uint32_t, platform::Event*) { return 1; },
    [](DeviceLink&) {},
    [](DeviceLink&) {},
    [](const DeviceLink&) { return std::string("record without a link"); },
};

} // namespace links
} // namespace zs::transport
