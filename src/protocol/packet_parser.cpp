/*
 * Sets up and releases the payload buffer that the packet parsers fill, either owned or lent.
 */
#include "protocol/packet_parser.h"

namespace zs::protocol {

CPacketProcess::CPacketProcess(uint32_t capacity)
    : bufferSize_(capacity), capacity_(capacity), payload_(new uint8_t[capacity ? capacity : 1]),
      cursor_(payload_), ownsPayload_(true) {}

CPacketProcess::CPacketProcess(uint32_t capacity, uint8_t* lentBuffer)
    : bufferSize_(lentBuffer ? capacity : 0), capacity_(bufferSize_), payload_(lentBuffer),
      cursor_(lentBuffer), ownsPayload_(false) {}

CPacketProcess::~CPacketProcess() {
    if (ownsPayload_) delete[] payload_;
}

} // namespace zs::protocol
