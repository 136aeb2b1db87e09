// The simulated D2XX driver as a shared library under the vendor's name, exporting the
// vendor's function names, so the shipped library binds it exactly as it binds the real one.
// Its controls for tests are in d2xx_controls.cpp.
#include "sim/d2xx/sim_library_folder.h"
#include "sim/sim_d2xx.h"
#include "sim/sim_export.h"

using zs::sim::SimD2xx;
using zs::transport::D2xxApi;
using zs::transport::D2xxLineSettings;
using zs::transport::D2xxProgramData;
using zs::transport::FtHandle;

namespace {
// Every export fetches the function table through this accessor, so the environment step below
// runs before each forwarded call, including the first one a host makes.
const D2xxApi& t() {
    // Called on every forwarded call, so any instruments the environment names are plugged before
    // the table function touches devices.
    zs::sim::plugFromEnvironment();
    // Each export below hands its arguments unchanged to one member of this table and returns that
    // member's result as is.
    return SimD2xx::table();
}
} // namespace

// The two untyped pointers pass straight to count; what they must point to is decided by flags
// there.
SIM_EXPORT uint32_t ZS_D2XX_API FT_ListDevices(void* a, void* b, uint32_t flags) {
    return t().count(a, b, flags);
}
// All seven Win32-style arguments reach open unchanged, including the security and template
// pointers.
SIM_EXPORT FtHandle ZS_D2XX_API FT_W32_CreateFile(const char* name, uint32_t access, uint32_t share,
                                                  void* security, uint32_t disposition,
                                                  uint32_t flags, void* templateFile) {
    return t().open(name, access, share, security, disposition, flags, templateFile);
}
// The caller owns data; configuration fills it for the device behind h.
SIM_EXPORT uint32_t ZS_D2XX_API FT_EE_Read(FtHandle h, D2xxProgramData* data) {
    return t().configuration(h, data);
}
SIM_EXPORT int32_t ZS_D2XX_API FT_W32_CloseHandle(FtHandle h) {
    return t().close(h);
}
SIM_EXPORT uint32_t ZS_D2XX_API FT_SetFlowControl(FtHandle h, uint16_t flow, uint8_t on,
                                                  uint8_t off) {
    return t().flow(h, flow, on, off);
}
SIM_EXPORT int32_t ZS_D2XX_API FT_W32_GetCommState(FtHandle h, D2xxLineSettings* dcb) {
    return t().getLineSettings(h, dcb);
}
SIM_EXPORT int32_t ZS_D2XX_API FT_W32_SetCommState(FtHandle h, D2xxLineSettings* dcb) {
    return t().setLineSettings(h, dcb);
}
SIM_EXPORT uint32_t ZS_D2XX_API FT_SetChars(FtHandle h, uint8_t a, uint8_t b, uint8_t c,
                                            uint8_t d) {
    return t().characters(h, a, b, c, d);
}
SIM_EXPORT uint32_t ZS_D2XX_API FT_SetBaudRate(FtHandle h, uint32_t rate) {
    return t().rate(h, rate);
}
SIM_EXPORT uint32_t ZS_D2XX_API FT_GetQueueStatus(FtHandle h, uint32_t* waiting) {
    return t().queue(h, waiting);
}
// done and overlapped go to write as given, so whether the write completes at once or later is up
// to the table.
SIM_EXPORT int32_t ZS_D2XX_API FT_W32_WriteFile(FtHandle h, void* buffer, uint32_t length,
                                                uint32_t* done, void* overlapped) {
    return t().write(h, buffer, length, done, overlapped);
}
SIM_EXPORT int32_t ZS_D2XX_API FT_W32_ReadFile(FtHandle h, void* buffer, uint32_t length,
                                               uint32_t* done, void* overlapped) {
    return t().read(h, buffer, length, done, overlapped);
}
// Unlike Win32's GetLastError, this takes the handle, and the table keeps the error per handle.
SIM_EXPORT uint32_t ZS_D2XX_API FT_W32_GetLastError(FtHandle h) {
    return t().lastError(h);
}
SIM_EXPORT int32_t ZS_D2XX_API FT_W32_GetOverlappedResult(FtHandle h, void* overlapped,
                                                          uint32_t* done, int32_t wait) {
    return t().result(h, overlapped, done, wait);
}
SIM_EXPORT uint32_t ZS_D2XX_API FT_ClrDtr(FtHandle h) {
    return t().lineLow(h);
}
SIM_EXPORT uint32_t ZS_D2XX_API FT_SetDtr(FtHandle h) {
    return t().lineHigh(h);
}
// Break on and off bypass t() and call SimD2xx::setBreak directly, so they skip the environment
// step the other exports run.
SIM_EXPORT uint32_t ZS_D2XX_API FT_SetBreakOn(FtHandle h) {
    return SimD2xx::setBreak(h, true);
}
SIM_EXPORT uint32_t ZS_D2XX_API FT_SetBreakOff(FtHandle h) {
    return SimD2xx::setBreak(h, false);
}
SIM_EXPORT uint32_t ZS_D2XX_API FT_SetBitMode(FtHandle h, uint8_t mask, uint8_t mode) {
    return t().bitMode(h, mask, mode);
}
SIM_EXPORT uint32_t ZS_D2XX_API FT_ResetDevice(FtHandle h) {
    return t().reset(h);
}
