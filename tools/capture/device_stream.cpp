/*
 * Builds the stream format and capture info for one listed device. It checks the index against the
 * library's device count, reads the description file and picks the signal layout whose type code
 * matches the device's type. Rate and channel count come from that layout's high-speed or normal
 * fields, depending on the device's speed. The info then gets the serial, the layout's unit for
 * each channel, each channel's sensor value from the library, and this computer's name.
 */
#include "device_stream.h"

#include "platform/text.h"
#include "zsdesc/description_source.h"

#include <algorithm>
#include <stdexcept>
#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif
#include <vector>

namespace zs::capture {
namespace {

// Returns "unknown" when the system call fails. The buffer starts zeroed, and gethostname gets one
// byte less than its size, so a cut name still ends in a zero.
std::string hostName() {
    char name[256] = {};
#ifdef _WIN32
    DWORD size = sizeof name;
    if (!GetComputerNameA(name, &size)) return "unknown";
#else
    if (gethostname(name, sizeof name - 1) != 0) return "unknown";
#endif
    return name;
}

} // namespace

DeviceStream deviceStream(const zs::host::Library& lib, int32_t index,
                          const std::string& descriptionPath) {
    const int32_t count = ZS_HOST_GET(lib, K427_GetDeviceCount)();
    if (index < 0 || index >= count)
        throw std::runtime_error("no device " + std::to_string(index) + " (" +
                                 std::to_string(count) + " found)");
    const zsdesc::Description description = zsdesc::readDescriptionFile(descriptionPath);
    const int32_t type = ZS_HOST_GET(lib, K427_GetDeviceType)(index);
    const zsdesc::SignalLayout* layout = nullptr;
    for (const auto& s : description.signalLayouts)
        if (static_cast<int64_t>(s.typeCode) == type) layout = &s; // the last one counts
    if (!layout)
        throw std::runtime_error("device " + std::to_string(index) + " (type " +
                                 std::to_string(type) +
                                 ") records no raw signal: its type has no signal layout");
    const bool high = ZS_HOST_GET(lib, K427_IsDeviceHighSpeed)(index) != 0;
    DeviceStream d;
    d.format.rate = high ? layout->samplingRateHigh : layout->samplingRateNormal;
    // The channel count is the low four bits of the stream config, capped at 8: a config of 0x2B
    // gives 11, which becomes 8.
    d.format.channels =
        std::min(8u, (high ? layout->streamConfigHigh : layout->streamConfigNormal) & 0xF);
    // Written as `!(rate > 0)` so a NaN rate is refused as well as zero or a negative one.
    if (!(d.format.rate > 0) || d.format.channels == 0)
        throw std::runtime_error("the signal layout of type " + std::to_string(type) +
                                 " gives no sampling rate or channels");
    CaptureInfo& info = d.info;
    info.deviceType = type;
    const int32_t vin = ZS_HOST_GET(lib, K427_GetDeviceVIN)(index);
    // -1 is kept to mean no serial. Any other value is read as unsigned, so 0xFFFFFFFE becomes
    // 4294967294, not -2.
    info.serial = vin == -1 ? -1 : static_cast<int64_t>(static_cast<uint32_t>(vin));
    info.channels = d.format.channels;
    info.rate = d.format.rate;
    // The unit text is read up to its first zero and converted to UTF-8, once for all channels.
    const std::string unit = zs::platform::utf8FromUtf16(std::u16string(layout->unitText.data()));
    for (uint32_t c = 0; c < d.format.channels; ++c) {
        info.units.push_back(unit);
        info.sensitivities.push_back(
            ZS_HOST_GET(lib, K427_GetSensor)(index, static_cast<int32_t>(c)));
    }
    info.host = hostName();
    return d;
}

} // namespace zs::capture
