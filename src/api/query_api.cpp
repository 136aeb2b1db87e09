// Device and file queries: field reads. A device's fields are read under its dataLock, which its
// I/O thread holds while it decodes, so a query never sees a value half written.
#include "api/guard.h"
#include "api/records.h"
#include "engine/signal_threads.h"
#include "platform/clock.h"
#include "state/record_queries.h"
#include "zentrel_signal.h"

#include <mutex>

using namespace zs;
using state::DevStruct;
using state::LibraryState;
using telemetry::CDataProcessor;

namespace {

// The device's dataLock for the time of one read; none for a file.
std::unique_lock<platform::Mutex> dataLockOf(DevStruct* d) {
    // A file has no DevStruct, so it gets an empty unique_lock that owns no mutex, and file reads
    // run without locking.
    if (!d) return {};
    return std::unique_lock(d->dataLock);
}

// Works for devices and files alike. It returns notFound when the library state is absent, when
// readMixed finds nothing at the index, or when the read throws.
template <class R, class Read>
R mixed(int32_t index, R notFound, Read&& read) {
    return api::guarded<R>(notFound, [&](LibraryState& s) {
        return api::readMixed<R>(s, index, notFound, [&](CDataProcessor& r, DevStruct* d) {
            // The lock lives until the lambda returns, so `read` runs and its result is formed
            // while dataLock is still held.
            const auto lock = dataLockOf(d);
            return read(r, d);
        });
    });
}

// Works for devices only; an index that names a file or nothing gives notFound.
template <class R, class Read>
R device(int32_t index, R notFound, Read&& read) {
    return api::guarded<R>(notFound, [&](LibraryState& s) {
        return api::readDevice<R>(s, index, notFound, [&](DevStruct& d) {
            const auto lock = dataLockOf(&d);
            return read(d);
        });
    });
}

// For what waits or touches only atomics: without the lock, which the I/O thread needs.
template <class R, class Read>
R deviceUnlocked(int32_t index, R notFound, Read&& read) {
    // readDevice still keeps a shared_ptr copy while `read` runs, so the device stays alive during
    // a long wait even though no lock is taken.
    return api::guarded<R>(
        notFound, [&](LibraryState& s) { return api::readDevice<R>(s, index, notFound, read); });
}

// Per-channel coefficients exist for the larger of the sensor and channel counts.
template <class Field>
double coefficient(int32_t index, int32_t channel, Field field) {
    return device<double>(index, 0.0, [&](DevStruct& d) {
        // Example: with sensorCount 4 and channelCount 8 the limit is 8, so channels 0..7 answer
        // if kRowCount allows them and channel 8 gives 0.0.
        const uint32_t limit = std::max(d.layout.sensorCount, d.layout.channelCount);
        // A negative channel becomes a very large unsigned value, so it fails both checks and
        // gives 0.0 rather than an out-of-bounds index.
        const auto c = static_cast<uint32_t>(channel);
        return c < limit && c < telemetry::kRowCount ? d.rows[c].*field : 0.0;
    });
}

} // namespace

extern "C" {

ZS_EXPORT int32_t ZS_CALL K427_GetDeviceType(int32_t index) {
    return ZS_EXPORT_CALL(index).run([&]() -> int32_t {
        return mixed<int32_t>(index, 0, [](CDataProcessor& r, DevStruct*) {
            return static_cast<int32_t>(r.state.deviceType);
        });
    });
}

ZS_EXPORT int32_t ZS_CALL K427_GetDeviceRange(int32_t index) {
    return ZS_EXPORT_CALL(index).run([&]() -> int32_t {
        return mixed<int32_t>(index, 0, [](CDataProcessor& r, DevStruct*) {
            // Only the low byte of rangeWord is kept; for example 0x1203 gives 3.
            return static_cast<int32_t>(r.state.rangeWord & 0xFF);
        });
    });
}

ZS_EXPORT int32_t ZS_CALL K427_GetDeviceVIN(int32_t index) {
    return ZS_EXPORT_CALL(index).run([&]() -> int32_t {
        return mixed<int32_t>(index, 0, [](CDataProcessor& r, DevStruct*) {
            return static_cast<int32_t>(r.state.serialNumber);
        });
    });
}

ZS_EXPORT int32_t ZS_CALL K427_GetStartStopState(int32_t index) {
    return ZS_EXPORT_CALL(index).run([&]() -> int32_t {
        return mixed<int32_t>(index, 0, [](CDataProcessor& r, DevStruct*) {
            return static_cast<int32_t>(r.state.startStopState);
        });
    });
}

ZS_EXPORT int32_t ZS_CALL K427_GetOverflowState(int32_t index, int32_t channel) {
    return ZS_EXPORT_CALL(index, channel).run([&]() -> int32_t {
        // The unsigned cast turns a negative channel into a large value, so anything outside 0..7
        // gives 0 before any lookup. A 0 result therefore also covers a bad channel.
        if (static_cast<uint32_t>(channel) >= 8) return 0;
        return mixed<int32_t>(index, 0, [&](CDataProcessor& r, DevStruct*) {
            return static_cast<int32_t>(r.rows[channel].overflowFlags);
        });
    });
}

ZS_EXPORT int32_t ZS_CALL K427_GetUnderrangeState(int32_t index, int32_t channel) {
    return ZS_EXPORT_CALL(index, channel).run([&]() -> int32_t {
        if (static_cast<uint32_t>(channel) >= 8) return 0;
        return mixed<int32_t>(index, 0, [&](CDataProcessor& r, DevStruct*) {
            return static_cast<int32_t>(r.rows[channel].underrangeFlags);
        });
    });
}

ZS_EXPORT int32_t ZS_CALL K427_IsDeviceOnLine(int32_t index) {
    return ZS_EXPORT_CALL(index).run([&]() -> int32_t {
        return mixed<int32_t>(index, 0, [](CDataProcessor&, DevStruct* d) {
            return d ? d->online.load() : 1; // an open file is always there
        });
    });
}

ZS_EXPORT int32_t ZS_CALL K427_IsDeviceHighSpeed(int32_t index) {
    return ZS_EXPORT_CALL(index).run([&]() -> int32_t {
        return device<int32_t>(index, 0,
                               [](DevStruct& d) { return static_cast<int32_t>(d.highSpeed); });
    });
}

ZS_EXPORT int32_t ZS_CALL K427_GetChannelN(int32_t index) {
    return ZS_EXPORT_CALL(index).run([&]() -> int32_t {
        return device<int32_t>(
            index, 0, [](DevStruct& d) { return static_cast<int32_t>(d.layout.channelCount); });
    });
}

ZS_EXPORT double ZS_CALL K427_GetFSampling(int32_t index) {
    return ZS_EXPORT_CALL(index).run([&]() -> double {
        // The rate is read under dataLock, so it is never half written by the I/O thread.
        return device<double>(index, 0.0, [](DevStruct& d) { return d.state.samplingRate; });
    });
}

ZS_EXPORT double ZS_CALL K427_GetCorrection(int32_t index, int32_t channel) {
    return ZS_EXPORT_CALL(index, channel).run([&]() -> double {
        return coefficient(index, channel, &telemetry::ChannelRow::correction);
    });
}

ZS_EXPORT double ZS_CALL K427_GetSensor(int32_t index, int32_t channel) {
    return ZS_EXPORT_CALL(index, channel).run([&]() -> double {
        return coefficient(index, channel, &telemetry::ChannelRow::sensitivity);
    });
}

ZS_EXPORT double ZS_CALL K427_GetKBase(int32_t index, int32_t channel) {
    return ZS_EXPORT_CALL(index, channel).run([&]() -> double {
        return coefficient(index, channel, &telemetry::ChannelRow::kBase);
    });
}

ZS_EXPORT double ZS_CALL K427_GetBaseLevel(int32_t index, int32_t channel) {
    return ZS_EXPORT_CALL(index, channel).run([&]() -> double {
        // The same 0..7 check as the overflow query guards the baseLevel index. It also gives 0.0
        // before the device is looked up.
        if (static_cast<uint32_t>(channel) >= 8) return 0.0;
        return device<double>(index, 0.0, [&](DevStruct& d) { return d.baseLevel[channel]; });
    });
}

// A recorded file answers with its current record's time: hosts that step through a file
// need each record's time as much as a live device's.
ZS_EXPORT double ZS_CALL K427_GetDateTime(int32_t index) {
    return ZS_EXPORT_CALL(index).run([&]() -> double {
        return mixed<double>(index, 0.0, [](CDataProcessor& r, DevStruct*) {
            // The packed date and time are converted together under the lock, so both come from
            // the same record.
            return state::packedDateTimeToOleDate(r.state.packedDate, r.state.packedTime);
        });
    });
}

ZS_EXPORT int32_t ZS_CALL K427_WaitForTelePacket(int32_t index, uint32_t timeoutMs) {
    return ZS_EXPORT_CALL(index, timeoutMs).run([&]() -> int32_t {
        // Returns 1 only when waitForTelePacket reports success within timeoutMs. Holding dataLock
        // for the whole wait would block the I/O thread that decodes the packet being waited for.
        return deviceUnlocked<int32_t>(
            index, 0, [&](DevStruct& d) { return state::waitForTelePacket(d, timeoutMs) ? 1 : 0; });
    });
}

ZS_EXPORT double* ZS_CALL K427_GetWPtr(int32_t index) {
    return ZS_EXPORT_CALL(index).run([&]() -> double* {
        // Returns nullptr for an unknown index; the pointer is read with an atomic load rather
        // than under dataLock.
        return deviceUnlocked<double*>(index, nullptr,
                                       [](DevStruct& d) { return d.signalWritePtr.load(); });
    });
}

ZS_EXPORT void ZS_CALL K427_RegisterCallbackForSignalSend(int32_t index,
                                                          ZS_SignalSendCallback callback,
                                                          int32_t user) {
    // The export has no result, so an unknown index or an absent library state leaves the callback
    // unset with no sign to the host.
    ZS_EXPORT_CALL(index, callback, user).run([&] {
        // The int result and the returned 0 exist only to fit deviceUnlocked's signature.
        deviceUnlocked<int>(index, 0, [&](DevStruct& d) {
            engine::setSignalSendCallback(d, callback, user);
            return 0;
        });
    });
}

} // extern "C"
