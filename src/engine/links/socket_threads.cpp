#include "engine/command_engine.h"
#include "engine/links/link_threads.h"
#include "engine/stream_threads.h"
#include "platform/sockets.h"
#include "protocol/record_framing.h"
#include "state/library.h"
#include "telemetry/record_decoder.h"
#include "telemetry/record_identity.h"
#include "transport/stream_datagram.h"

namespace zs::engine {
namespace {

using state::DevStruct;

enum class Receive { Data, TimedOut, Failed, Stopped };

// One socket receive on the link's stream block into rxBuffer, waiting up to `sliceMs`. A
// receive that is still out stays posted, and the next call waits for it rather than post
// another: its bytes land in rxBuffer whenever they come.
Receive receiveSlice(DevStruct& d, platform::SocketHandle socket, bool withSender, uint32_t sliceMs,
                     uint32_t& count) {
    platform::Overlapped& io = d.streamOverlapped;
    count = 0;
    if (io.posted != platform::PostedIo::Receive) {
        const auto started = withSender
                                 ? platform::postReceiveFrom(socket, d.rxBuffer.data(),
                                                             transport::kRxBufferSize, io, count)
                                 : platform::postReceive(socket, d.rxBuffer.data(),
                                                         transport::kRxBufferSize, io, count);
        if (started == platform::IoStart::Done) return Receive::Data;
        if (started == platform::IoStart::Failed) return Receive::Failed;
    }
    switch (platform::waitPosted(io, d.stopEvent.get(), sliceMs)) {
    case platform::IoWait::Stopped:
        return Receive::Stopped;
    case platform::IoWait::TimedOut:
        return Receive::TimedOut;
    case platform::IoWait::Completed:
        break;
    }
    return platform::postedResult(io, count) ? Receive::Data : Receive::Failed;
}

constexpr uint32_t kReceiveSliceMs = 300;

// The turn every socket stream thread takes: the command slots served, one receive slice on
// the record's `socket`, then every receive already waiting (up to kReceivesPerTurn), each
// handed to `onData(count)` with what it brought into rxBuffer.
template <class OnData>
void socketStream(DevicePtr record, platform::SocketHandle transport::DeviceLink::*socket,
                  bool withSender, OnData&& onData) {
    DevStruct& d = *record;
    startTicks(d);
    while (!stopRequested(d)) {
        serviceCommands(record);
        uint32_t count = 0;
        Receive r = receiveSlice(d, d.*socket, withSender, kReceiveSliceMs, count);
        if (r != Receive::Data) {
            checkOnline(d);
            if (r == Receive::Stopped) break;
            // A link that fails at once would otherwise turn the loop without rest.
            if (r == Receive::Failed && pauseUnlessStopped(d, kStreamTurnMs)) break;
            continue;
        }
        onData(count);
        // A receive that is not complete at once stays posted for the next turn.
        for (uint32_t n = 1; n < kReceivesPerTurn; ++n) {
            r = receiveSlice(d, d.*socket, withSender, 0, count);
            if (r != Receive::Data) break;
            onData(count);
        }
        checkOnline(d);
        if (r == Receive::Stopped || pauseUnlessStopped(d, kStreamTurnMs)) break;
    }
}

void tcpStream(DevicePtr record) {
    DevStruct& d = *record;
    protocol::RecordFraming framing(d.encoder().records);
    bool firstRecord = true;
    const auto& table = state::lib().description;
    socketStream(record, &DevStruct::tcpSocket, false, [&](uint32_t count) {
        framing.feed(d.rxBuffer.data(), count, [&](std::span<const uint8_t> rec) {
            if (firstRecord && rec.size() >= 2) {
                // The first record tells what the instrument is.
                platform::MutexLock lock(d.dataLock);
                firstRecord = false;
                const telemetry::RecordIdentity id = telemetry::recordIdentity(rec);
                d.state.deviceType = id.deviceType;
                d.state.programNumber = id.programNumber;
                d.selectLayout(table);
                telemetry::decodeCheckedByTable(table, rec, d.rows, d.state);
            }
            deliverRecord(d, rec);
        });
    });
}

void udpStream(DevicePtr record) {
    DevStruct& d = *record;
    socketStream(record, &DevStruct::udpSocket, true, [&](uint32_t count) {
        const platform::Overlapped& io = d.streamOverlapped;
        const auto carried = transport::streamDatagramRecord(
            d.udpPeer, std::span<const uint8_t>(d.rxBuffer.data(), count), io.postedFrom,
            io.postedFromLength);
        if (carried) deliverRecord(d, *carried);
    });
}

} // namespace

// TCP and UDP instruments stream only; their records come by socket receives that stay
// posted across turns.
constinit const LinkThreads links::kTcpThreads{
    .carrier = transport::Carrier::Tcp,
    .stream = tcpStream,
    .signal = nullptr,
};

constinit const LinkThreads links::kUdpThreads{
    .carrier = transport::Carrier::Udp,
    .stream = udpStream,
    .signal = nullptr,
};

} // namespace zs::engine
