#pragma once
// The framing of byte-stream links: the family's packets cut out of the bytes into one record
// buffer.
#include "protocol/command_encoder.h"

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace zs::protocol {

inline constexpr uint32_t kRecordBufferSize = 10240;

class RecordFraming {
  public:
    explicit RecordFraming(RecordPackets packets)
        : buffer_(kRecordBufferSize),
          parser_(recordParser(packets, kRecordBufferSize, buffer_.data())) {}
    RecordFraming(const RecordFraming&) = delete;
    RecordFraming& operator=(const RecordFraming&) = delete;

    // Calls `onRecord(payload)` for every record the bytes complete.
    template <class OnRecord>
    void feed(const uint8_t* bytes, uint32_t count, OnRecord&& onRecord) {
        uint32_t position = 0;
        while (parser_->process(bytes, count, position))
            onRecord(std::span<const uint8_t>(parser_->payload(), parser_->payloadLength()));
    }

  private:
    std::vector<uint8_t> buffer_;
    std::unique_ptr<CPacketProcess> parser_;
};

} // namespace zs::protocol
