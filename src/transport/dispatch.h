#pragma once
#include "platform/event.h"
#include "platform/overlapped.h"
#include "transport/device_link.h"

#include <cstdint>

namespace zs::transport {

// The transfers of a device, on the link attached to it (WinUSB raw, no frame; a record with
// no link transfers nothing). The caller keeps the record alive for the call and serialises
// the transfers of one device.
uint32_t deviceWrite(DeviceLink& device, const uint8_t* buffer, uint32_t length,
                     platform::Event* stop, platform::Overlapped& io);
// `readPending` is the device's flag of a socket receive still posted; the time-out applies
// to socket links only (an FTDI read ends on completion or stop).
uint32_t deviceRead(DeviceLink& device, uint8_t* buffer, uint32_t length, platform::Event* stop,
                    platform::Overlapped& io, int32_t* readPending, uint32_t timeoutMs);
// One turn of the device's line-rate change (FTDI or TCP); 1 at once for UDP and WinUSB,
// whose rate is not changed, with linkState untouched.
int deviceRateStep(DeviceLink& device, uint32_t rate, platform::Event* stop);

} // namespace zs::transport
