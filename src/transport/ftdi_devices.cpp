/*
 * Lists, opens, reads the stored description of, resets and closes FTDI devices through the table
 * d2xx() returns, without a check of its own for a missing driver. Failed status calls are traced
 * with their FT_STATUS code, and failed Win32-style calls with the driver's last error.
 */
#include "transport/ftdi_devices.h"

#include "transport/d2xx_failure.h"

#ifndef _WIN32
#include "transport/linux/libftdi.h"
#endif

#include <array>

namespace zs::transport {
namespace {

constexpr uint32_t kOpenAccess = 0xC0000000; // read and write
constexpr uint32_t kOpenExisting = 3;

// A text the driver lists for device `index` (`flags` say which); nothing when the call fails.
std::optional<std::string> listedText(uint32_t index, uint32_t flags) {
    // The device index travels in the call's pointer argument, as the serial role takes it.
    std::array<char, 128> buffer{};
    if (traceStatus("FT_ListDevices",
                    d2xx().serial(reinterpret_cast<void*>(static_cast<uintptr_t>(index)),
                                  buffer.data(), flags)) != kD2xxOk)
        return std::nullopt;
    // Ends the text even when the driver filled all 128 bytes.
    buffer.back() = '\0';
    return std::string(buffer.data());
}

} // namespace

std::optional<uint32_t> countFtdiDevices(uint32_t& status) {
    uint32_t count = 0;
    // status is set on every path, so a caller sees the driver's code even when no count is
    // returned.
    status = traceStatus("FT_ListDevices", d2xx().count(&count, nullptr, kD2xxListNumberOnly));
    if (status != kD2xxOk) return std::nullopt;
    return count;
}

std::optional<std::string> ftdiSerialAt(uint32_t index) {
    return listedText(index, kD2xxListSerialByIndex);
}

std::optional<std::string> ftdiDescriptionBeforeOpen(uint32_t index) {
#ifdef _WIN32
    (void)index;
    return std::nullopt;
#else
    // A description before open comes from the libftdi table alone; with the vendor library this
    // gives nothing.
    if (!isLibFtdiTable(d2xx())) return std::nullopt;
    return listedText(index, kD2xxListDescriptionByIndex);
#endif
}

FtHandle openFtdi(const std::string& serial, bool overlapped) {
    const FtHandle h = d2xx().open(serial.c_str(), kOpenAccess, 0, nullptr, kOpenExisting,
                                   overlapped ? kD2xxOpenFlagsOverlapped : kD2xxOpenFlags, nullptr);
    // Null and -1 both count as no handle; either way the caller gets -1.
    if (h != nullptr && h != kNoFtdiHandle) return h;
    traceLastError("FT_W32_CreateFile", h);
    return kNoFtdiHandle;
}

std::optional<std::string> ftdiStoredDescription(FtHandle handle, uint32_t& status) {
    std::array<char, 256> manufacturer{}, manufacturerId{}, description{}, serial{};
    D2xxProgramData data;
    data.manufacturer = manufacturer.data();
    data.manufacturerId = manufacturerId.data();
    data.description = description.data();
    data.serialNumber = serial.data();
    status = traceStatus("FT_EE_Read", d2xx().configuration(handle, &data));
    if (status != kD2xxOk) return std::nullopt;
    description.back() = '\0';
    return std::string(description.data());
}

void resetFtdi(FtHandle handle) {
    if (handle != kNoFtdiHandle) traceStatus("FT_ResetDevice", d2xx().reset(handle));
}

void closeFtdi(FtHandle handle) {
    if (handle != kNoFtdiHandle && !d2xx().close(handle))
        traceLastError("FT_W32_CloseHandle", handle);
}

} // namespace zs::transport
