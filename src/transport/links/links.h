#pragma once
#include "transport/link_ops.h"

// The operations tables of the links, one per carrier.
namespace zs::transport::links {

extern const LinkOps kNoLink;
extern const LinkOps kFtdiLink;
extern const LinkOps kTcpLink;
extern const LinkOps kUdpLink;
extern const LinkOps kWinUsbLink;

// An address in host order as dotted decimal.
std::string dotted(uint32_t address);

} // namespace zs::transport::links
