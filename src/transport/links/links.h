#pragma once
#include "transport/link_ops.h"

// The operations tables of the links, one per carrier.
namespace zs::transport::links {

extern const LinkOps kNoLink;
extern const LinkOps kFtdiLink;
extern const LinkOps kTcpLink;
extern const LinkOps kUdpLink;
extern const LinkOps kWinUsbLink;

// For links whose rate is not changed (1: the change is over at once), that never leave a
// receive posted, or without the chip's lines or a reset line.
inline int fixedRate(DeviceLink&, uint32_t, platform::Event*) {
    return 1;
}
inline void nothingPosted(DeviceLink&) {}
inline uint32_t notPolled(DeviceLink&, uint8_t*, uint32_t) {
    return 0;
}
inline void noBitBang(DeviceLink&, uint8_t, bool) {}
inline void noLineHold(DeviceLink&, bool) {}
inline void noLineRate(DeviceLink&, uint32_t) {}
inline void noLineSetUp(DeviceLink&, uint32_t) {}
inline bool noResetLine(DeviceLink&, bool, platform::Event*) {
    return false;
}
inline void noInstrumentReset(DeviceLink&, platform::Event*) {}
inline constexpr LineControl kNoLines{noBitBang,   noLineHold,  noLineRate,
                                      noLineSetUp, noResetLine, noInstrumentReset};

} // namespace zs::transport::links
