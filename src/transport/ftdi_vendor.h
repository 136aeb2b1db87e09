#pragma once
#include <cstdint>

namespace zs::transport {

// FTDI's USB vendor id, which every one of its chips reports.
inline constexpr uint16_t kFtdiVendor = 0x0403;

} // namespace zs::transport
