/*
 * Provides the bookkeeping shared by the stream threads. Each delivered record is decoded into the
 * record's state under dataLock and refreshes lastPacketTick, which checkOnline compares against
 * kOfflineAfterMs to clear online.
 */
#include "engine/stream_threads.h"

#include "platform/clock.h"
#include "state/library.h"
#include "telemetry/record_decoder.h"
#include "trace/trace.h"

namespace zs::engine {

using state::DevStruct;

void startTicks(DevStruct& d) {
    const uint32_t now = platform::tickMs();
    // Both ticks start at now, so the offline timeout counts from the thread's start.
    d.lastPacketTick = now;
    d.seenPacketTick = now;
}

void deliverRecord(DevStruct& d, std::span<const uint8_t> bytes) {
    {
        platform::MutexLock lock(d.dataLock);
        telemetry::decodeCheckedByDevice(bytes, d.rows, d.state, d.layout);
    }
    d.lastPacketTick = platform::tickMs();
    d.recordsDelivered.fetch_add(1, std::memory_order_relaxed);
    if (d.online.exchange(1) == 0)
        ZS_TRACE_LINE(transport::linkName(d), ": records again; on line");
}

void checkOnline(DevStruct& d) {
    if (platform::tickMs() - d.lastPacketTick.load() >= kOfflineAfterMs &&
        d.online.exchange(0) == 1)
        ZS_TRACE_LINE(transport::linkName(d), ": no record for ", kOfflineAfterMs, " ms; off line");
}

} // namespace zs::engine
