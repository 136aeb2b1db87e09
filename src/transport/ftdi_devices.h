#pragma once
#include "transport/d2xx.h"

#include <cstdint>
#include <optional>
#include <string>

namespace zs::transport {

// The FTDI devices the driver lists, found and opened by serial number. The discovery of
// instruments and of output modules both use these; what they do with an open handle is the
// link's.

// How many devices the driver lists; nothing when the count call fails (`status` then holds
// its result).
std::optional<uint32_t> countFtdiDevices(uint32_t& status);

// The serial number of listed device `index`; nothing when the serial call fails.
std::optional<std::string> ftdiSerialAt(uint32_t index);

// The description of listed device `index` where the driver can give it without opening the
// device and opening it has a cost (libftdi1: the open takes the chip from the kernel's serial
// driver, so a list build must not open what it would not take); nothing otherwise.
std::optional<std::string> ftdiDescriptionBeforeOpen(uint32_t index);

// Opens a device by serial number for read and write, for plain I/O or, with `overlapped`, for
// overlapped I/O. kNoFtdiHandle when it cannot be opened.
FtHandle openFtdi(const std::string& serial, bool overlapped = false);

// The description stored in an open device's configuration; nothing when the configuration
// call fails (`status` then holds its result).
std::optional<std::string> ftdiStoredDescription(FtHandle handle, uint32_t& status);

// Resets the chip, which empties its buffers; closes the handle. Nothing for "none".
void resetFtdi(FtHandle handle);
void closeFtdi(FtHandle handle);

} // namespace zs::transport
