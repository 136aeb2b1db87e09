/*
 * Encodes instrument commands into wire frames and sends them on a device's link. The frame
 * builders (twoByteCommand, taggedPacket, syncPacket, datagramCommand) write fixed headers and
 * little-endian words. The senders choose a frame by instrument family and by the record's
 * carrier. Tagged-family commands are first described as an Encoding that holds each link's form,
 * and sendEncoding picks the one matching d.carrier. Sync-family commands go as sync packets on
 * FTDI or TCP.
 */
#include "engine/command_packets.h"

#include "platform/sockets.h"
#include "protocol/command_codes.h"
#include "transport/dispatch.h"
#include "transport/socket_transport.h"

#include <optional>

namespace zs::engine {
namespace {

using state::DevStruct;
using Code = protocol::CommandCode;
using TwoByte = protocol::TwoByteCommand;
using protocol::byte;
using protocol::ModeKind;
using protocol::word;

// Least significant byte first: 0x1234 goes out as 0x34, 0x12.
void putWord(std::vector<uint8_t>& out, uint16_t w) {
    out.push_back(static_cast<uint8_t>(w));
    out.push_back(static_cast<uint8_t>(w >> 8));
}

// Low word first, so the 32 bits go out least significant byte first.
void putLong(std::vector<uint8_t>& out, uint32_t v) {
    putWord(out, static_cast<uint16_t>(v));
    putWord(out, static_cast<uint16_t>(v >> 16));
}

// Any non-zero value, such as 2 or -1, becomes the single flag value 1.
uint16_t flag(int32_t v) {
    return v != 0 ? 1 : 0;
}

// A command's bytes on the record's link, beside the I/O thread's receives.
void command(DevStruct& d, const uint8_t* data, size_t length) {
    d.ops().command(d, data, static_cast<uint32_t>(length), d.stopEvent.get());
}

// What the tagged family sends for one command, by link.
struct Encoding {
    std::optional<uint8_t> twoByte;       // FTDI and TCP; else the tagged packet of `payload`
    std::vector<uint8_t> payload;         // tagged packet and WinUSB payload; empty: none
    std::optional<uint32_t> datagram;     // UDP datagram command; none: UDP gets nothing
    std::vector<uint8_t> datagramPayload; // already padded to whole 32-bit words
};

// The datagram that carries an instrument command: the payload's words padded to 32 bits.
void carryInDatagram(Encoding& e) {
    // A one-word payload (2 bytes) is padded to 4 bytes; a three-word payload (6 bytes) is padded
    // to 8.
    e.datagram = kDatagramCommand;
    e.datagramPayload = e.payload;
    while (e.datagramPayload.size() % 4 != 0) e.datagramPayload.push_back(0);
}

void sendEncoding(DevStruct& d, const Encoding& e) {
    // An unlinked record gets nothing, whatever its carrier.
    if (!d.linked()) return;
    switch (d.carrier) {
    case transport::Carrier::Ftdi:
    case transport::Carrier::Tcp:
        // The two-byte form wins when it is set, and the tagged packet is the fallback. An empty
        // payload with no two-byte form sends nothing.
        if (e.twoByte) {
            const auto frame = twoByteCommand(*e.twoByte);
            command(d, frame.data(), frame.size());
        } else if (!e.payload.empty()) {
            const auto frame = taggedPacket(e.payload.data(), e.payload.size());
            // taggedPacket returns an empty vector for a payload above kTaggedMaxPayload, so such
            // a command is not sent at all rather than cut short.
            if (!frame.empty()) command(d, frame.data(), frame.size());
        }
        break;
    case transport::Carrier::WinUsb:
        // WinUSB carries the bare payload, with no signature, length or checksum around it.
        if (!e.payload.empty()) command(d, e.payload.data(), e.payload.size());
        break;
    case transport::Carrier::Udp:
        // Encodings that set no datagram, such as the signal mode's, send nothing over UDP.
        if (e.datagram) {
            const auto frame =
                datagramCommand(*e.datagram, e.datagramPayload.data(), e.datagramPayload.size());
            command(d, frame.data(), frame.size());
        }
        break;
    case transport::Carrier::None:
        break;
    }
}

// The tagged family's command that has a tagged packet of `words` on every link.
Encoding taggedCommand(std::initializer_list<uint16_t> words) {
    // For {Start}, the payload is 2 bytes. FTDI and TCP get it as a tagged packet, WinUSB as is,
    // and UDP gets datagram command 11 with those bytes padded to 4.
    Encoding e;
    e.payload = wordBytes(words);
    carryInDatagram(e);
    return e;
}

// The tagged family's command whose FTDI and TCP form is a two-byte command.
Encoding twoByteWithPayload(uint8_t command, std::initializer_list<uint16_t> words) {
    // Starts from the tagged encoding, so WinUSB and UDP keep its payload and datagram; only FTDI
    // and TCP switch to the two-byte form.
    Encoding e = taggedCommand(words);
    e.twoByte = command;
    return e;
}

// The sync family's fixed command (code, value) on FTDI or TCP; other links get nothing.
void sendSyncCommand(DevStruct& d, uint16_t code, uint16_t value) {
    const uint16_t words[] = {code, value};
    const auto frame = syncPacket(words, 2);
    // Sync-family records on WinUSB or UDP receive nothing from these commands.
    if (d.hasFtdi() || d.hasTcp()) command(d, frame.data(), frame.size());
}

} // namespace

std::array<uint8_t, 2> twoByteCommand(uint8_t command) {
    // The lead byte comes before the command byte, with no length or checksum.
    return {kTwoByteLead, command};
}

std::vector<uint8_t> taggedPacket(const uint8_t* payload, size_t length, uint8_t variant) {
    // The length travels in a 16-bit word, so anything above 65535 bytes yields an empty vector,
    // which callers treat as nothing to send.
    if (length > kTaggedMaxPayload) return {};
    std::vector<uint8_t> out;
    out.reserve(kTaggedHeaderSize + length + 1);
    // Seven signature characters go out; the string literal's terminating zero is left off.
    out.insert(out.end(), kTaggedSignature, kTaggedSignature + 7);
    out.push_back(variant);
    putWord(out, static_cast<uint16_t>(length));
    // The checksum is the sum of the payload bytes modulo 256, without the header. Example:
    // payload 05 00 01 00 gives sum 06 and a 15-byte frame (10 header bytes, 4 payload bytes, 1
    // sum byte).
    uint8_t sum = 0;
    for (size_t i = 0; i < length; ++i) {
        out.push_back(payload[i]);
        sum = static_cast<uint8_t>(sum + payload[i]);
    }
    out.push_back(sum);
    return out;
}

std::vector<uint8_t> syncPacket(const uint16_t* words, size_t count) {
    // The length field counts bytes, so at most 32767 words fit; more words yield an empty vector.
    if (count > kSyncMaxWords) return {};
    std::vector<uint8_t> out(kSyncBytes.begin(), kSyncBytes.end());
    out.reserve(kSyncBytes.size() + 2 + 2 * count + 2);
    // Example: words {3, 1} give the four sync bytes, length 4, the two words and sum 4, which is
    // twelve bytes in all.
    putWord(out, static_cast<uint16_t>(2 * count));
    // The sum covers the words only, modulo 65536.
    uint16_t sum = 0;
    for (size_t i = 0; i < count; ++i) {
        putWord(out, words[i]);
        sum = static_cast<uint16_t>(sum + words[i]);
    }
    putWord(out, sum);
    return out;
}

std::vector<uint8_t> datagramCommand(uint32_t command, const uint8_t* payload, size_t length) {
    std::vector<uint8_t> out;
    // Five 32-bit header words (20 bytes) come before the payload. The command sits in the middle,
    // between the two marks and the two heads.
    out.reserve(20 + length);
    putLong(out, kDatagramHead);
    putLong(out, kDatagramMark);
    putLong(out, command);
    putLong(out, kDatagramMark);
    putLong(out, kDatagramHead);
    // With no payload, the frame is just the 20-byte header, as for the stream-mode datagram.
    if (length) out.insert(out.end(), payload, payload + length);
    return out;
}

std::vector<uint8_t> wordBytes(std::initializer_list<uint16_t> words) {
    std::vector<uint8_t> out;
    out.reserve(2 * words.size());
    for (uint16_t w : words) putWord(out, w);
    return out;
}

void sendTaggedPacket(DevicePtr record, const uint8_t* payload, size_t length, uint8_t variant) {
    // These writers go straight to deviceWrite on the record's overlapped block, so they act only
    // on FTDI records; all others are skipped.
    if (!record || !record->hasFtdi()) return;
    const auto frame = taggedPacket(payload, length, variant);
    if (frame.empty()) return;
    transport::deviceWrite(*record, frame.data(), static_cast<uint32_t>(frame.size()),
                           record->stopEvent.get(), record->ioOverlapped);
}

void sendSyncPacket(DevicePtr record, const std::vector<uint16_t>& words) {
    if (!record || !record->hasFtdi()) return;
    const auto frame = syncPacket(words.data(), words.size());
    if (frame.empty()) return;
    transport::deviceWrite(*record, frame.data(), static_cast<uint32_t>(frame.size()),
                           record->stopEvent.get(), record->ioOverlapped);
}

void sendTaggedCommand(DevicePtr record, const uint8_t* payload, size_t length) {
    if (!record) return;
    Encoding e;
    // Only the payload is set, so FTDI and TCP get a tagged packet, WinUSB gets the payload as is,
    // and UDP gets nothing because no datagram is chosen.
    e.payload.assign(payload, payload + length);
    sendEncoding(*record, e);
}

void sendStreamMode(DevicePtr record, int32_t on) {
    if (!record) return;
    // The sync family receives the raw value as its mode word, not the 0/1 flag.
    if (isSyncFamily(record->linkKind))
        return sendSyncCommand(*record, word(Code::Mode), static_cast<uint16_t>(on));
    const uint16_t f = flag(on);
    Encoding e;
    // Only exactly 1 and exactly 0 have their own two-byte commands. Any other value, such as 2,
    // picks StreamOther, while the payload and datagram still treat it as on.
    e.twoByte = byte(on == 1   ? TwoByte::StreamOn
                     : on == 0 ? TwoByte::StreamOff
                               : TwoByte::StreamOther);
    e.payload = wordBytes({word(Code::Mode), f, f, f});
    // The stream datagram has no payload, and bit 31 of its command marks on. Example: on = 1
    // gives 8 | 0x80000000.
    e.datagram = kDatagramStream | (on != 0 ? kDatagramStreamOn : 0);
    sendEncoding(*record, e);
}

void sendSignalMode(DevicePtr record, int32_t highSpeed) {
    if (!record) return;
    Encoding e;
    // highSpeed changes only the two-byte command; the payload is the same for both speeds and no
    // datagram is set. There is no family check, so sync-family records take this tagged encoding
    // too.
    e.twoByte = byte(highSpeed != 0 ? TwoByte::SignalHigh : TwoByte::SignalNormal);
    e.payload = wordBytes({word(Code::Mode), word(ModeKind::Signal)});
    sendEncoding(*record, e);
}

void sendReset(DevicePtr record) {
    if (!record) return;
    if (isSyncFamily(record->linkKind)) return sendSyncCommand(*record, word(Code::Reset), 0);
    sendEncoding(*record, twoByteWithPayload(byte(TwoByte::Reset), {word(Code::Reset), 0}));
}

void sendStartStop(DevicePtr record) {
    if (!record) return;
    if (isSyncFamily(record->linkKind)) return sendSyncCommand(*record, word(Code::StartStop), 0);
    sendEncoding(*record, twoByteWithPayload(byte(TwoByte::StartStop), {word(Code::StartStop), 0}));
}

void sendStart(DevicePtr record) {
    if (!record || isSyncFamily(record->linkKind)) return;
    sendEncoding(*record, taggedCommand({word(Code::Start)}));
}

void sendStop(DevicePtr record) {
    if (!record || isSyncFamily(record->linkKind)) return;
    sendEncoding(*record, taggedCommand({word(Code::Stop)}));
}

uint8_t rangeCommandByte(int32_t range, uint16_t programNumber) {
    const uint32_t r = static_cast<uint32_t>(range);
    // For ranges 0, 1, 2, 3, programs below 28 give e = 0, 1, 2, 3, and programs from 28 on give e
    // = 2, 1, 0, 3. Each step of e moves the byte by 16.
    const uint32_t e = programNumber < 28 ? r : (r == 3 ? 3 : 2 - r);
    return static_cast<uint8_t>(byte(TwoByte::RangeBase) + 16 * e);
}

uint16_t rangeWord(int32_t range, uint16_t programNumber) {
    const uint32_t r = static_cast<uint32_t>(range);
    // The word maps the other way round. From program 28 on, and for range 3 on any program, the
    // range is sent as is; below 28, range 0 becomes 2 and range 2 becomes 0. Example: range 0 on
    // program 30 gives byte RangeBase + 32 and word 0.
    if (programNumber >= 28 || r == 3) return static_cast<uint16_t>(r);
    return static_cast<uint16_t>(2 - r);
}

void sendRange(DevicePtr record, int32_t range) {
    if (!record) return;
    if (isSyncFamily(record->linkKind))
        return sendSyncCommand(*record, word(Code::Range), static_cast<uint16_t>(range));
    // Both mappings use the program number held in the record's state at the moment the command is
    // built.
    const uint16_t program = record->state.programNumber;
    sendEncoding(*record, twoByteWithPayload(rangeCommandByte(range, program),
                                             {word(Code::Range), rangeWord(range, program)}));
}

void sendPolarity(DevicePtr record, int32_t polarity) {
    if (!record) return;
    if (isSyncFamily(record->linkKind))
        return sendSyncCommand(*record, word(Code::Polarity), flag(polarity));
    sendEncoding(*record, twoByteWithPayload(
                              byte(polarity != 0 ? TwoByte::PolarityOn : TwoByte::PolarityOff),
                              {word(Code::Polarity), flag(polarity)}));
}

void sendIcpMode(DevicePtr record, int32_t mode) {
    if (!record) return;
    // The sync family also gets the tagged form, on whichever link comes first.
    if (isSyncFamily(record->linkKind)) sendSyncCommand(*record, word(Code::IcpMode), flag(mode));
    sendEncoding(*record, taggedCommand({word(Code::IcpMode), flag(mode)}));
}

void sendZeroChannelMode(DevicePtr record, int32_t mode) {
    if (!record || isSyncFamily(record->linkKind)) return;
    sendEncoding(*record, taggedCommand({word(Code::ZeroChannelMode), flag(mode)}));
}

void sendSigRegMode(DevicePtr record, uint16_t mode, uint16_t gain, uint16_t mask) {
    if (!record || isSyncFamily(record->linkKind)) return;
    sendEncoding(*record, taggedCommand({word(Code::SigRegMode), mode, gain, mask}));
}

void sendRingEntry(DevicePtr record, const state::RingEntry& entry) {
    if (!record || isSyncFamily(record->linkKind)) return;
    Encoding e;
    // The entry's bytes go out as one tagged payload; UDP records get nothing because no datagram
    // is set.
    e.payload.assign(entry.bytes, entry.bytes + sizeof entry.bytes);
    sendEncoding(*record, e);
}

void sendBands(DevicePtr record, const std::vector<uint16_t>& words) {
    if (!record) return;
    if (isSyncFamily(record->linkKind)) {
        // Sync-family bands go as one sync packet over FTDI only; TCP, WinUSB and UDP records of
        // that family get nothing.
        if (record->hasFtdi()) sendSyncPacket(record, words);
        return;
    }
    // A band set shorter than the instrument's 20 bytes would be read as a different
    // selection: send nothing rather than pad or cut it.
    if (words.size() * 2 < kBandPayloadSize) return;
    Encoding e;
    // Only the first ten words are sent; any further words in the set are ignored.
    for (size_t i = 0; i < kBandPayloadSize / 2; ++i) putWord(e.payload, words[i]);
    sendEncoding(*record, e);
}

void sendSwitchOff(DevicePtr record) {
    if (!record || isSyncFamily(record->linkKind)) return;
    // The payload is two words (code and key), 4 bytes in all. It goes through sendTaggedCommand,
    // so UDP records are skipped.
    const auto payload = wordBytes({word(Code::SwitchOff), protocol::kSwitchOffKey});
    sendTaggedCommand(record, payload.data(), payload.size());
}

void sendDateTime(DevicePtr record, uint32_t value) {
    if (!record) return;
    std::vector<uint8_t> payload = wordBytes({word(Code::DateTime)});
    // The value is followed by its bitwise complement, both low byte first, for 10 bytes in all.
    // There is no family check, so sync-family records take it too.
    putLong(payload, value);
    putLong(payload, ~value);
    sendTaggedCommand(record, payload.data(), payload.size());
}

void sendProgramSwitch(DevicePtr record, std::u16string_view name) {
    if (!record) return;
    std::vector<uint8_t> payload = wordBytes({word(Code::ProgramSwitch)});
    // Each UTF-16 code unit goes out as one little-endian word, and a zero word ends the name.
    // Example: "AB" gives 8 bytes: the code word, 'A', 'B' and 0.
    for (char16_t c : name) putWord(payload, static_cast<uint16_t>(c));
    putWord(payload, 0);
    sendTaggedCommand(record, payload.data(), payload.size());
}

void sendGeneratorItem(DevicePtr record, int32_t code, int32_t value) {
    // There is no null check here because sendTaggedPacket skips null and non-FTDI records. The
    // payload is the code word followed by the 32-bit value, 6 bytes in all.
    std::vector<uint8_t> payload = wordBytes({static_cast<uint16_t>(code)});
    putLong(payload, static_cast<uint32_t>(value));
    sendTaggedPacket(std::move(record), payload.data(), payload.size(), 0);
}

void sendRateSwitch(DevicePtr record, uint32_t baudRate) {
    std::vector<uint8_t> payload = wordBytes({word(Code::Mode), word(ModeKind::LineRate)});
    // The rate and kLineRateFlag share one 32-bit field after the two mode words, giving an 8-byte
    // tagged payload that goes over FTDI only.
    putLong(payload, baudRate | protocol::kLineRateFlag);
    sendTaggedPacket(std::move(record), payload.data(), payload.size(), 0);
}

} // namespace zs::engine
