#include "engine/command_engine.h"
#include "engine/links/link_threads.h"
#include "engine/signal_threads.h"
#include "engine/stream_threads.h"
#include "platform/clock.h"
#include "protocol/record_framing.h"
#include "protocol/tagged_packet.h"

#include <vector>

namespace zs::engine {
namespace {

using state::DevStruct;

constexpr uint32_t kReadBufferSize = 65536;

void ftdiStream(DevicePtr record) {
    DevStruct& d = *record;
    std::vector<uint8_t> readBuffer(kReadBufferSize);
    protocol::RecordFraming framing(d.encoder().records);
    bool firstRead = true;
    startTicks(d);
    const transport::LinkOps& link = d.ops();
    while (!stopRequested(d)) {
        serviceCommands(record);
        const uint32_t count =
            link.takeWaiting(d, readBuffer.data(), static_cast<uint32_t>(readBuffer.size()));
        if (count > 0) {
            // The first read holds what piled up before the stream was switched on, possibly
            // cut anywhere: none of it is decoded.
            framing.feed(readBuffer.data(), count, [&](std::span<const uint8_t> r) {
                if (!firstRead) deliverRecord(d, r);
            });
            firstRead = false;
        }
        checkOnline(d);
        if (pauseUnlessStopped(d, kStreamTurnMs)) break;
    }
}

void ftdiSignal(DevicePtr record) {
    if (!record) return;
    DevStruct& d = *record;
    const transport::LinkOps& link = d.ops();
    std::vector<uint8_t> recordBuffer(protocol::kRecordBufferSize);
    protocol::CDoutPacketProcess parser(protocol::kRecordBufferSize, recordBuffer.data());
    std::vector<uint8_t> readBuffer(kReadBufferSize);

    // Whatever the instrument sent before it switched is not a signal block.
    for (int i = 0; i < 2; ++i) link.takeWaiting(d, readBuffer.data(), kReadBufferSize);
    clearFilters(d);
    // The first block completed may have started before the switch.
    uint32_t skip = 1;

    while (!stopRequested(d)) {
        serviceCommands(record);
        if (const uint32_t got = link.takeWaiting(d, readBuffer.data(), kReadBufferSize)) {
            for (uint32_t position = 0; parser.process(readBuffer.data(), got, position);) {
                if (skip > 0) {
                    --skip;
                    continue;
                }
                blockArrived(d, {parser.payload(), parser.payloadLength()});
            }
        }
        // A silent instrument is marked offline, but the loop still pauses between polls.
        offlineCheck(d);
        platform::sleepMs(kSignalTurnMs);
    }
}

} // namespace

// The FTDI threads poll what waits on the chip, a turn at a time.
constinit const LinkThreads links::kFtdiThreads{
    .carrier = transport::Carrier::Ftdi,
    .stream = ftdiStream,
    .signal = ftdiSignal,
};

} // namespace zs::engine
