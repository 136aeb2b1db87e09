/*
 * Provides the link-independent parts of the raw-signal threads: the filter reset, online tracking
 * by packet time, and the output ring filled by a host callback. signalArrived and offlineCheck
 * share lastPacketTick and online. fill and setSignalSendCallback both hold signalSendLock, so the
 * callback and its user value change only between calls.
 */
#include "engine/signal_threads.h"

#include "engine/signal_path.h"
#include "platform/clock.h"
#include "state/library.h"
#include "trace/trace.h"

#include <algorithm>
#include <cstring>
#include <span>

namespace zs::engine {

using state::DevStruct;

void clearFilters(DevStruct& d) {
    for (uint32_t c = 0; c < 8; ++c)
        d.filterX1[c] = d.filterX2[c] = d.filterY1[c] = d.filterY2[c] = 0.0;
}

void signalArrived(DevStruct& d) {
    d.lastPacketTick = platform::tickMs();
    if (d.online.exchange(1) == 0) ZS_TRACE_LINE(transport::linkName(d), ": signal again; on line");
}

void blockArrived(DevStruct& d, std::span<const uint8_t> block) {
    processSignalBlock(d, state::lib().description, block);
    signalArrived(d);
}

bool offlineCheck(DevStruct& d) {
    // Unsigned subtraction keeps the interval right when the tick counter wraps.
    if (platform::tickMs() - d.lastPacketTick.load() < kSignalOfflineAfterMs) return false;
    if (d.online.exchange(0) == 1)
        ZS_TRACE_LINE(transport::linkName(d), ": no signal for ", kSignalOfflineAfterMs,
                      " ms; off line");
    return true;
}

void setSignalSendCallback(DevStruct& d, state::SignalSendCallback callback, int32_t user) {
    // The thread calls the function under this lock, so no call outlives the change.
    platform::RecursiveLock lock(d.signalSendLock);
    d.signalSendUser.store(user);
    d.signalSendCallback.store(callback);
}

bool OutputRing::fill(DevStruct& d) {
    platform::RecursiveLock lock(d.signalSendLock);
    const state::SignalSendCallback callback = d.signalSendCallback.load();
    if (!callback) return false;
    Block& block = blocks_[index_];
    if (block.filled) return true;
    // The sequence number goes little-endian into the first two bytes, and the callback fills the
    // block from byte 2 on.
    block.bytes[0] = static_cast<uint8_t>(sequence_);
    block.bytes[1] = static_cast<uint8_t>(sequence_ >> 8);
    ++sequence_;
    block.filled = true;
    callback(block.bytes.data() + 2, kOutputBlockUnits, d.signalSendUser.load());
    return true;
}

void OutputRing::advance() {
    blocks_[index_].filled = false;
    index_ = (index_ + 1) % kOutputRingBlocks;
}

uint32_t outputBurst(uint32_t level) {
    // For example, level 1700 gives n = 10 and so two blocks, level 1530 gives one, and anything
    // below 1530 gives none.
    const uint32_t n = level / kOutputBlockUnits;
    return n >= 9 ? std::min<uint32_t>(n - 8, 4) : 0;
}

} // namespace zs::engine
