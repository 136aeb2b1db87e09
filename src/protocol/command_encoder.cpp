/*
 * Builds at compile time one table of command functions for each instrument family and link kind.
 * Each function returns the frames to write for one command. The Carry parameter picks each
 * command's form. FTDI and TCP wrap payloads in tagged or sync packets or send two-byte commands,
 * WinUSB sends the bare payload, UDP sends instrument datagrams, and None sends nothing. A command
 * that a family or link lacks returns no frames, so callers can write whatever comes back without
 * checking which one they hold.
 */
#include "protocol/command_encoder.h"

#include "protocol/command_codes.h"
#include "protocol/datagram.h"
#include "protocol/sync_packet.h"
#include "protocol/tagged_packet.h"

namespace zs::protocol {
namespace {

using Code = CommandCode;

// None backs kNoCommands, in which every frame-returning command yields none.
enum class Carry { Ftdi, Tcp, WinUsb, Udp, None };

template <Carry C>
constexpr bool kByteStream = C == Carry::Ftdi || C == Carry::Tcp;

// Any nonzero value becomes 1.
uint16_t flag(int32_t v) {
    return v != 0 ? 1 : 0;
}

Frames one(Bytes bytes, bool awaited = false) {
    Frames frames;
    // An empty payload gives no frame at all, so empty results pass along as nothing to send.
    if (!bytes.empty()) frames.push_back({std::move(bytes), awaited});
    return frames;
}

void append(Frames& to, Frames more) {
    for (Frame& f : more) to.push_back(std::move(f));
}

// --- The tagged family ---

// A command payload as the link carries it: in a tagged packet on a byte stream, as it is on
// WinUSB (the link frames it), in an instrument datagram with its words padded to 32 bits on
// UDP unless the command has no datagram form.
template <Carry C>
Frames carry(const Bytes& payload, bool hasDatagram = true) {
    if (payload.empty()) return {};
    if constexpr (kByteStream<C>) {
        return one(taggedPacket(payload));
    } else if constexpr (C == Carry::WinUsb) {
        return one(payload);
    } else if constexpr (C == Carry::Udp) {
        if (!hasDatagram) return {};
        // A 6-byte payload gets two zero bytes.
        Bytes padded = payload;
        while (padded.size() % 4 != 0) padded.push_back(0);
        return one(datagramCommand(kDatagramCommand, padded.data(), padded.size()));
    } else {
        return {};
    }
}

// A command whose byte-stream form is a two-byte command.
template <Carry C>
Frames twoByteOr(uint8_t command, const Bytes& payload) {
    // Only the byte streams use the two-byte form; other links carry the word payload.
    if constexpr (kByteStream<C>) {
        const auto bytes = twoByteCommand(command);
        return one(Bytes(bytes.begin(), bytes.end()));
    } else {
        return carry<C>(payload);
    }
}

// The packets only an FTDI link carries, written on the record's block.
template <Carry C>
Frames overFtdiAwaited(Bytes frame) {
    // On every other link these commands give no frames.
    if constexpr (C == Carry::Ftdi)
        return one(std::move(frame), true);
    else
        return {};
}

template <Carry C>
Frames taggedStreamMode(int32_t on) {
    if constexpr (C == Carry::Udp) {
        // UDP has its own stream datagram, and any nonzero value sets its on bit.
        return one(datagramCommand(kDatagramStream | (on != 0 ? kDatagramStreamOn : 0)));
    } else {
        // A value such as 5 picks StreamOther on byte streams, yet the word payload still carries
        // 1.
        const uint16_t f = flag(on);
        return twoByteOr<C>(byte(on == 1   ? TwoByteCommand::StreamOn
                                 : on == 0 ? TwoByteCommand::StreamOff
                                           : TwoByteCommand::StreamOther),
                            wordBytes({word(Code::Mode), f, f, f}));
    }
}

template <Carry C>
Frames signalMode(int32_t highSpeed) {
    // UDP has no signal-mode command.
    if constexpr (C == Carry::Udp) return {};
    return twoByteOr<C>(
        byte(highSpeed != 0 ? TwoByteCommand::SignalHigh : TwoByteCommand::SignalNormal),
        wordBytes({word(Code::Mode), word(ModeKind::Signal)}));
}

template <Carry C>
Frames taggedReset() {
    return twoByteOr<C>(byte(TwoByteCommand::Reset), wordBytes({word(Code::Reset), 0}));
}

template <Carry C>
Frames taggedStartStop() {
    return twoByteOr<C>(byte(TwoByteCommand::StartStop), wordBytes({word(Code::StartStop), 0}));
}

template <Carry C>
Frames taggedStart() {
    return carry<C>(wordBytes({word(Code::Start)}));
}

template <Carry C>
Frames taggedStop() {
    return carry<C>(wordBytes({word(Code::Stop)}));
}

template <Carry C>
Frames taggedRange(int32_t range, uint16_t program) {
    // Both forms map the range through the program number.
    return twoByteOr<C>(rangeCommandByte(range, program),
                        wordBytes({word(Code::Range), rangeWord(range, program)}));
}

template <Carry C>
Frames taggedPolarity(int32_t polarity) {
    return twoByteOr<C>(
        byte(polarity != 0 ? TwoByteCommand::PolarityOn : TwoByteCommand::PolarityOff),
        wordBytes({word(Code::Polarity), flag(polarity)}));
}

template <Carry C>
Frames taggedIcpMode(int32_t mode) {
    return carry<C>(wordBytes({word(Code::IcpMode), flag(mode)}));
}

template <Carry C>
Frames taggedZeroChannelMode(int32_t mode) {
    return carry<C>(wordBytes({word(Code::ZeroChannelMode), flag(mode)}));
}

template <Carry C>
Frames taggedSigRegMode(uint16_t mode, uint16_t gain, uint16_t mask) {
    return carry<C>(wordBytes({word(Code::SigRegMode), mode, gain, mask}));
}

template <Carry C>
Frames taggedRingEntry(std::span<const uint8_t, 16> entry) {
    // The 16 raw bytes are sent, with no datagram form.
    return carry<C>(Bytes(entry.begin(), entry.end()), false);
}

template <Carry C>
Frames taggedBands(std::span<const uint16_t> words) {
    // A shorter set would be read as a different selection: send nothing rather than pad it.
    if (words.size() * 2 < kBandPayloadSize) return {};
    Bytes payload;
    // Only the first ten words go; any beyond them are dropped.
    for (size_t i = 0; i < kBandPayloadSize / 2; ++i) putWord(payload, words[i]);
    return carry<C>(payload, false);
}

template <Carry C>
Frames taggedSwitchOff() {
    return carry<C>(wordBytes({word(Code::SwitchOff), kSwitchOffKey}), false);
}

template <Carry C>
Frames dateTime(uint32_t value) {
    Bytes payload = wordBytes({word(Code::DateTime)});
    // The value, then its complement: 1 is followed by 0xFFFFFFFE.
    putLong(payload, value);
    putLong(payload, ~value);
    return carry<C>(payload, false);
}

template <Carry C>
Frames programSwitch(std::u16string_view name) {
    Bytes payload = wordBytes({word(Code::ProgramSwitch)});
    // Each UTF-16 unit goes as a word, and a zero word ends the name.
    for (char16_t c : name) putWord(payload, static_cast<uint16_t>(c));
    putWord(payload, 0);
    return carry<C>(payload, false);
}

template <Carry C>
Frames generatorItem(int32_t code, int32_t value) {
    // The item code is cut to 16 bits and the value sent as a long, on FTDI only.
    Bytes payload = wordBytes({static_cast<uint16_t>(code)});
    putLong(payload, static_cast<uint32_t>(value));
    return overFtdiAwaited<C>(taggedPacket(payload));
}

template <Carry C>
Frames taggedRateSwitch(uint32_t baudRate) {
    Bytes payload = wordBytes({word(Code::Mode), word(ModeKind::LineRate)});
    // 115200 goes as 0x8001C200.
    putLong(payload, baudRate | kLineRateFlag);
    return overFtdiAwaited<C>(taggedPacket(payload));
}

// --- The sync family: sync packets on FTDI and TCP, some tagged forms beside them ---

template <Carry C>
Frames syncCommand(Code code, uint16_t value) {
    // Sync packets exist only on byte streams; WinUSB and UDP get nothing.
    if constexpr (kByteStream<C>) {
        const uint16_t words[] = {word(code), value};
        return one(syncPacket(words, 2));
    } else {
        return {};
    }
}

Frames nothing() {
    return {};
}

template <Carry C>
Frames syncStreamMode(int32_t on) {
    // The value goes as it is, cut to 16 bits, not as a 0/1 flag.
    return syncCommand<C>(Code::Mode, static_cast<uint16_t>(on));
}

template <Carry C>
Frames syncReset() {
    return syncCommand<C>(Code::Reset, 0);
}

template <Carry C>
Frames syncStartStop() {
    return syncCommand<C>(Code::StartStop, 0);
}

template <Carry C>
Frames syncRange(int32_t range, uint16_t) {
    return syncCommand<C>(Code::Range, static_cast<uint16_t>(range));
}

template <Carry C>
Frames syncPolarity(int32_t polarity) {
    return syncCommand<C>(Code::Polarity, flag(polarity));
}

// The sync form, then the tagged form on whichever link the record has.
template <Carry C>
Frames syncIcpMode(int32_t mode) {
    // Byte streams get both forms; other links get the tagged form alone.
    Frames frames = syncCommand<C>(Code::IcpMode, flag(mode));
    append(frames, taggedIcpMode<C>(mode));
    return frames;
}

Frames noZeroChannelMode(int32_t) {
    return {};
}
Frames noSigRegMode(uint16_t, uint16_t, uint16_t) {
    return {};
}
Frames noRingEntry(std::span<const uint8_t, 16>) {
    return {};
}
Frames noRateSwitch(uint32_t) {
    return {};
}

template <Carry C>
Frames syncBands(std::span<const uint16_t> words) {
    // All the words go in one sync packet, with no length check, and only on FTDI.
    return overFtdiAwaited<C>(syncPacket(words.data(), words.size()));
}

template <Carry C>
constexpr CommandEncoder tagged() {
    return {
        .records = RecordPackets::Tagged,
        .switchesProgramByName = true,
        .streamMode = taggedStreamMode<C>,
        .signalMode = signalMode<C>,
        .reset = taggedReset<C>,
        .startStop = taggedStartStop<C>,
        .start = taggedStart<C>,
        .stop = taggedStop<C>,
        .range = taggedRange<C>,
        .polarity = taggedPolarity<C>,
        .icpMode = taggedIcpMode<C>,
        .zeroChannelMode = taggedZeroChannelMode<C>,
        .sigRegMode = taggedSigRegMode<C>,
        .ringEntry = taggedRingEntry<C>,
        .bands = taggedBands<C>,
        .switchOff = taggedSwitchOff<C>,
        .dateTime = dateTime<C>,
        .programSwitch = programSwitch<C>,
        .generatorItem = generatorItem<C>,
        .rateSwitch = taggedRateSwitch<C>,
        .bandWords = taggedBandWords,
        .lowFrequencyBandWords = nullptr,
    };
}

// Identification switches a sync-family instrument's program when it next runs; the line rate
// is not told by packet when its thread starts.
template <Carry C>
constexpr CommandEncoder sync() {
    // Start, stop and switch-off send nothing here; this family has no zero-channel, sig-reg,
    // ring-entry or rate-switch commands, but it does have low-frequency bands.
    return {
        .records = RecordPackets::Sync,
        .switchesProgramByName = false,
        .streamMode = syncStreamMode<C>,
        .signalMode = signalMode<C>,
        .reset = syncReset<C>,
        .startStop = syncStartStop<C>,
        .start = nothing,
        .stop = nothing,
        .range = syncRange<C>,
        .polarity = syncPolarity<C>,
        .icpMode = syncIcpMode<C>,
        .zeroChannelMode = noZeroChannelMode,
        .sigRegMode = noSigRegMode,
        .ringEntry = noRingEntry,
        .bands = syncBands<C>,
        .switchOff = nothing,
        .dateTime = dateTime<C>,
        .programSwitch = programSwitch<C>,
        .generatorItem = generatorItem<C>,
        .rateSwitch = noRateSwitch,
        .bandWords = syncBandWords,
        .lowFrequencyBandWords = lowFrequencyBandWords,
    };
}

} // namespace

std::unique_ptr<CPacketProcess> recordParser(RecordPackets packets, uint32_t capacity,
                                             uint8_t* buffer) {
    // Sync records use CDinPacketProcess, and tagged ones use CDoutPacketProcess.
    if (packets == RecordPackets::Sync)
        return std::make_unique<CDinPacketProcess>(capacity, buffer);
    return std::make_unique<CDoutPacketProcess>(capacity, buffer);
}

uint8_t rangeCommandByte(int32_t range, uint16_t programNumber) {
    const uint32_t r = static_cast<uint32_t>(range);
    // From program 28 up, ranges 0..2 are reversed and 3 is kept: range 0 with program 30 gives
    // 0x7A + 32 = 0x9A.
    const uint32_t e = programNumber < 28 ? r : (r == 3 ? 3 : 2 - r);
    return static_cast<uint8_t>(byte(TwoByteCommand::RangeBase) + 16 * e);
}

uint16_t rangeWord(int32_t range, uint16_t programNumber) {
    const uint32_t r = static_cast<uint32_t>(range);
    // The word reverses below program 28 instead: range 0 gives 2 with program 10 and 0 with
    // program 30.
    if (programNumber >= 28 || r == 3) return static_cast<uint16_t>(r);
    return static_cast<uint16_t>(2 - r);
}

// constinit requires each table to be built at compile time, so every table is ready before any
// dynamic initialisation reads it.
constinit const CommandEncoder kTaggedOverFtdi = tagged<Carry::Ftdi>();
constinit const CommandEncoder kTaggedOverTcp = tagged<Carry::Tcp>();
constinit const CommandEncoder kTaggedOverWinUsb = tagged<Carry::WinUsb>();
constinit const CommandEncoder kTaggedOverUdp = tagged<Carry::Udp>();
constinit const CommandEncoder kSyncOverFtdi = sync<Carry::Ftdi>();
constinit const CommandEncoder kSyncOverTcp = sync<Carry::Tcp>();
constinit const CommandEncoder kSyncOverWinUsb = sync<Carry::WinUsb>();
constinit const CommandEncoder kSyncOverUdp = sync<Carry::Udp>();
constinit const CommandEncoder kNoCommands = tagged<Carry::None>();

} // namespace zs::protocol
