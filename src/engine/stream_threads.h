#pragma once
#include "engine/command_packets.h"
#include "transport/packet_process.h"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace zs::engine {

// What the measurement-stream threads of every link share: the framing that cuts a link's
// bytes into records, the delivery of a record into the result tables, and the online mark.
// The thread bodies themselves are each link's own (engine/links/).

inline constexpr uint32_t kOfflineAfterMs = 1500;
inline constexpr uint32_t kStreamTurnMs = 100;
// What one turn takes of a backlog at most: an instrument faster than the turns is followed
// and a flood drains in a turn or two, while commands still go out every turn.
inline constexpr uint32_t kReceivesPerTurn = 1024;
inline constexpr uint32_t kFramesPerTurn = 4096;
inline constexpr uint32_t kRecordBufferSize = 10240;
// The tag of the WinUSB frames that carry a record's fragments.
inline constexpr uint16_t kStreamFragmentTag = 2;

// The framing of byte-stream links: sync packets for the sync family, tagged packets for
// every other instrument, both cutting into one record buffer.
class StreamFraming {
  public:
    explicit StreamFraming(transport::LinkKind linkKind)
        : buffer_(kRecordBufferSize), dout_(kRecordBufferSize, buffer_.data()),
          din_(kRecordBufferSize, buffer_.data()),
          parser_(isSyncFamily(linkKind) ? static_cast<transport::CPacketProcess&>(din_)
                                         : static_cast<transport::CPacketProcess&>(dout_)) {}
    StreamFraming(const StreamFraming&) = delete;
    StreamFraming& operator=(const StreamFraming&) = delete;

    // Calls `onRecord(payload)` for every record the bytes complete.
    template <class OnRecord>
    void feed(const uint8_t* bytes, uint32_t count, OnRecord&& onRecord) {
        uint32_t position = 0;
        while (parser_.process(bytes, count, position))
            onRecord(std::span<const uint8_t>(parser_.payload(), parser_.payloadLength()));
    }

  private:
    std::vector<uint8_t> buffer_;
    transport::CDoutPacketProcess dout_;
    transport::CDinPacketProcess din_;
    transport::CPacketProcess& parser_;
};

// Joins the 512-byte stream fragments of a WinUSB instrument into records no longer than
// kRecordBufferSize; a run that outgrows it is dropped up to its last fragment.
class FragmentJoiner {
  public:
    FragmentJoiner() { joined_.reserve(kRecordBufferSize); }
    // One frame read from the IN pipe; a record when it completes one. The span lives until
    // the next call.
    std::optional<std::span<const uint8_t>> add(const uint8_t* frame, uint32_t count);

  private:
    std::vector<uint8_t> joined_;
    bool discarding_ = false;
    bool complete_ = false;
};

// The record a stream datagram carries when it comes from the instrument's own address and
// port (`from`: the sender's socket address as the receive stored it); nothing otherwise.
std::optional<std::span<const uint8_t>> streamDatagramRecord(const transport::UdpPeer& peer,
                                                             std::span<const uint8_t> datagram,
                                                             const uint8_t* from,
                                                             int32_t fromLength);

// Decodes one received record into the result tables under dataLock, then marks the device
// online. Shared by every thread that delivers records.
void deliverRecord(state::DevStruct& record, std::span<const uint8_t> bytes);

// A thread's start counts as a record's arrival, so `online` is not lost before the first.
void startTicks(state::DevStruct& record);

// `online` falls to 0 once no record has arrived for kOfflineAfterMs.
void checkOnline(state::DevStruct& record);

} // namespace zs::engine
