#pragma once
// What each instrument family sends for each command, on each kind of link. A link's
// operations name the encoder of each family they carry; the record's family picks one of the
// two, so the command path asks neither which family nor which link it has.
#include "protocol/band_words.h"
#include "protocol/bytes.h"
#include "protocol/packet_parser.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace zs::protocol {

// One write of a command. Most go beside the I/O thread's receives; the packets that change
// an instrument's line rate or outputs and the sync band set are `awaited`: written on the
// record's own overlapped block and waited for.
struct Frame {
    Bytes bytes;
    bool awaited = false;
};
using Frames = std::vector<Frame>;

// The packets a family's records arrive in.
enum class RecordPackets : uint8_t { Tagged, Sync };

struct CommandEncoder {
    RecordPackets records;
    // False where identification switches the program, not a program-switch command.
    bool switchesProgramByName;
    Frames (*streamMode)(int32_t on);
    Frames (*signalMode)(int32_t highSpeed);
    Frames (*reset)();
    Frames (*startStop)();
    Frames (*start)();
    Frames (*stop)();
    // The range mapping depends on the instrument's program number.
    Frames (*range)(int32_t range, uint16_t programNumber);
    Frames (*polarity)(int32_t polarity);
    Frames (*icpMode)(int32_t mode);
    Frames (*zeroChannelMode)(int32_t mode);
    Frames (*sigRegMode)(uint16_t mode, uint16_t gain, uint16_t mask);
    Frames (*ringEntry)(std::span<const uint8_t, 16> entry);
    // A band set taken out of the record's pending words.
    Frames (*bands)(std::span<const uint16_t> words);
    Frames (*switchOff)();
    Frames (*dateTime)(uint32_t value);
    Frames (*programSwitch)(std::u16string_view name);
    Frames (*generatorItem)(int32_t code, int32_t value);
    Frames (*rateSwitch)(uint32_t baudRate);
    // The words of a band request; none when refused.
    BandWords (*bandWords)(double frequency, int32_t bandwidthCode, const int32_t* ratios,
                           uint16_t deviceType);
    // Low-frequency bands; null where the family has none.
    BandWords (*lowFrequencyBandWords)(double centre, int32_t bandwidthIndex);
};

// The parser that cuts this family's records out of a byte stream, into `buffer`.
std::unique_ptr<CPacketProcess> recordParser(RecordPackets packets, uint32_t capacity,
                                             uint8_t* buffer);

// Range byte of the two-byte command and range word of the WinUSB and UDP commands: older
// programs (number below 28) number the ranges the other way round.
uint8_t rangeCommandByte(int32_t range, uint16_t programNumber);
uint16_t rangeWord(int32_t range, uint16_t programNumber);

// A band set shorter than this would be read by the tagged family as a different selection.
inline constexpr size_t kBandPayloadSize = 20;

// By family (tagged, sync) and link.
extern const CommandEncoder kTaggedOverFtdi, kTaggedOverTcp, kTaggedOverWinUsb, kTaggedOverUdp,
    kSyncOverFtdi, kSyncOverTcp, kSyncOverWinUsb, kSyncOverUdp, kNoCommands;

} // namespace zs::protocol
