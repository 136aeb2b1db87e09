#include "engine/stream_threads.h"

#include "platform/clock.h"
#include "platform/little_endian.h"
#include "state/library.h"
#include "telemetry/record_decoder.h"
#include "trace/trace.h"
#include "transport/dispatch.h"

#include <cstring>

namespace zs::engine {

using state::DevStruct;

void startTicks(DevStruct& d) {
    const uint32_t now = platform::tickMs();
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

std::optional<std::span<const uint8_t>> FragmentJoiner::add(const uint8_t* f, uint32_t count) {
    if (complete_) {
        joined_.clear();
        complete_ = false;
    }
    if (count != transport::kWinUsbFrameSize || platform::le16(f) != kStreamFragmentTag)
        return std::nullopt;
    const uint16_t control = platform::le16(f + 2);
    const uint32_t words = transport::winUsbFragmentWords(control);
    if (!discarding_ && joined_.size() + 2 * words <= kRecordBufferSize) {
        joined_.insert(joined_.end(), f + 4, f + 4 + 2 * words);
    } else {
        joined_.clear();
        discarding_ = true;
    }
    if (!(control & transport::kWinUsbLastFragment)) return std::nullopt;
    const bool whole = !discarding_;
    discarding_ = false;
    complete_ = true;
    if (!whole) return std::nullopt;
    return std::span<const uint8_t>(joined_);
}

namespace {

constexpr uint8_t kDatagramStart[8] = {0x34, 0x75, 0x85, 0x84, 0xCB, 0x8A, 0x7A, 0x7B};
constexpr uint32_t kDatagramRecordOffset = 10;
// The instruments mark a datagram that carries a record with either of two types.
constexpr uint16_t kRecordDatagramType = 10;
constexpr uint16_t kRecordDatagramTypeAlt = 9;

} // namespace

std::optional<std::span<const uint8_t>> streamDatagramRecord(const transport::UdpPeer& peer,
                                                             std::span<const uint8_t> datagram,
                                                             const uint8_t* from,
                                                             int32_t fromLength) {
    const uint8_t* b = datagram.data();
    if (datagram.size() < 12 || std::memcmp(b, kDatagramStart, sizeof kDatagramStart) != 0)
        return std::nullopt;
    const uint16_t type = platform::le16(b + 8);
    if (type != kRecordDatagramType && type != kRecordDatagramTypeAlt) return std::nullopt;
    if (!from || fromLength < 8) return std::nullopt;
    uint16_t port;
    uint32_t address;
    std::memcpy(&port, from + 2, sizeof port);
    std::memcpy(&address, from + 4, sizeof address);
    if (port != peer.port || address != peer.address) return std::nullopt;
    return datagram.subspan(kDatagramRecordOffset);
}

} // namespace zs::engine
