#pragma once
// The codes instruments take as commands: the first 16-bit word of a tagged packet, sync packet,
// WinUSB command payload or UDP instrument datagram, and the command byte of a two-byte command.
#include <array>
#include <cstdint>

namespace zs::protocol {

enum class CommandCode : uint16_t {
    Reset = 1,
    StartStop = 2,
    Range = 3,
    Polarity = 4,
    SyncBands = 7, // the sync family's band selection
    Mode = 10,     // stream on/off, signal mode and line rate; the next word says which
    DateTime = 11,
    ProgramSwitch = 14,
    Bands = 16,
    Calibration = 17,
    IcpMode = 18,
    SwitchOff = 19,
    Start = 21,
    Stop = 22,
    ZeroChannelMode = 26,
    SigRegMode = 32,
};

// Second word of a Mode command when it is not the stream switch.
enum class ModeKind : uint16_t {
    LineRate = 2,
    IdentificationRecord = 3, // a WinUSB instrument sends its identification record
    Signal = 4,
};

// Switch-off takes this word after its code, so that no stray packet turns an instrument off.
inline constexpr uint16_t kSwitchOffKey = 325;

// Rate switch: the baud rate travels with this bit set.
inline constexpr uint32_t kLineRateFlag = 0x80000000u;

inline constexpr uint8_t kTwoByteLead = 0xA0;

// Command bytes of the two-byte command (after its lead).
enum class TwoByteCommand : uint8_t {
    StreamOther = 0x0A, // stream-mode values other than 0 and 1
    StreamOn = 0x1A,
    StreamOff = 0x2A,
    Reset = 0x3A,
    StartStop = 0x4A,
    SignalNormal = 0x5A,
    SignalHigh = 0x6A,
    RangeBase = 0x7A, // plus 16 times the range
    PolarityOn = 0xEA,
    PolarityOff = 0xFA,
};

// Settings a generator takes from the instrument's tagged packets: (item, value).
enum class GeneratorItem : int32_t {
    Frequency = 32,
    Amplitude = 33,
    Level = 34,
};

constexpr uint16_t word(CommandCode c) {
    return static_cast<uint16_t>(c);
}
constexpr uint16_t word(ModeKind k) {
    return static_cast<uint16_t>(k);
}
constexpr uint8_t byte(TwoByteCommand c) {
    return static_cast<uint8_t>(c);
}

constexpr std::array<uint8_t, 2> twoByteCommand(uint8_t command) {
    return {kTwoByteLead, command};
}

} // namespace zs::protocol
