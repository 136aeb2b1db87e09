/*
 * Forwards a device's writes, reads and rate steps to the operations table chosen by the record's
 * carrier and returns whatever that carrier's operation returns; the caller serialises the
 * transfers of one device.
 */
#include "transport/dispatch.h"

namespace zs::transport {

uint32_t deviceWrite(DeviceLink& device, const uint8_t* buffer, uint32_t length,
                     platform::Event* stop, platform::Overlapped& io) {
    return device.ops().write(device, buffer, length, stop, io);
}

uint32_t deviceRead(DeviceLink& device, uint8_t* buffer, uint32_t length, platform::Event* stop,
                    platform::Overlapped& io, int32_t* readPending, uint32_t timeoutMs) {
    return device.ops().read(device, buffer, length, stop, io, readPending, timeoutMs);
}

int deviceRateStep(DeviceLink& device, uint32_t rate, platform::Event* stop) {
    return device.ops().rateStep(device, rate, stop);
}

} // namespace zs::transport
