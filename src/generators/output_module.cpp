/*
 * Keeps a module's wanted frequency and level in shared atomics and lets a reader thread push them
 * out. The host side writes the words through ModuleState. The thread parses the module's packets
 * and answers each status packet with the one command still needed. A frequency stays pending
 * until an acknowledge packet echoes the same word. The level is sent again whenever a status
 * reports a different level word. moduleFrame wraps a 32-bit command in the sync or the tagged
 * packet form, to match the parser the thread was started with.
 */
#include "generators/output_module.h"

#include "engine/command_engine.h"
#include "platform/little_endian.h"
#include "transport/ftdi_transport.h"

#include <cmath>

namespace zs::generators {
namespace {

constexpr uint32_t kIdleWaitMs = 5;
// Results above this word are clamped: hz at half of clockHz gives 8388608, which is sent as
// 8388607.
constexpr int32_t kMaxFreqWord = 0x7FFFFF;
constexpr int32_t kMaxLevelCode = 117;

// The attenuation code of a level in dB: half-dB steps of 0 .. 117.
int32_t attenuationCode(double db) {
    // Rounds -2 × db to a whole code. For example, -3.2 dB gives floor(6.9) = 6, which is -3 dB,
    // and -70 dB gives 140, which is held at 117.
    const double code = std::floor(-2.0 * db + 0.5);
    if (!(code > 0.0)) return 0; // also NaN
    return code > kMaxLevelCode ? kMaxLevelCode : static_cast<int32_t>(code);
}

} // namespace

bool ModuleState::setFrequency(double hz) {
    if (!std::isfinite(hz) || hz < 0.0) return false;
    // If clockHz is 0, then 0 Hz gives NaN, sent as 1, and any other frequency gives infinity,
    // clamped to kMaxFreqWord.
    const double v = std::floor(hz / clockHz.load() * 16777216.0 + 0.5);
    int32_t word;
    if (std::isnan(v) || v == 0.0)
        word = 1;
    else if (v > kMaxFreqWord)
        word = kMaxFreqWord;
    else if (v < INT32_MIN) // out of range for the 32-bit word; keep it negative
        word = INT32_MIN;
    else
        word = static_cast<int32_t>(v);
    // The lock pairs with acknowledgeFrequency, so an acknowledge checked against the old word
    // cannot clear the flag set for the new one.
    std::lock_guard lock(frequencyLock);
    freqWord.store(word);
    pendingStep.store(1); // after the word, so the reader never sends a stale one as pending
    return true;
}

void ModuleState::acknowledgeFrequency(uint32_t word) {
    std::lock_guard lock(frequencyLock);
    // Only an echo of the current word clears the flag. An acknowledge for an older word leaves it
    // pending, so the new word is sent again.
    if (pendingStep.load() == 1 && word == static_cast<uint32_t>(freqWord.load()))
        pendingStep.store(0);
}

void ModuleState::setLevel(double db) {
    // Levels above 0 dB are taken as 0. levelDb keeps the rounded level even while the output is
    // off, and levelWord is 0 in that case.
    const int32_t code = attenuationCode(db < 0.0 ? db : 0.0);
    levelDb.store(-code / 2.0);
    levelWord.store(outputOff.load() ? 0 : code | 0x8000);
}

void ModuleState::setOutput(bool on) {
    outputOff.store(on ? 0 : 1);
    // Turning the output on rebuilds the word from the stored levelDb, so a level set while off
    // takes effect here.
    const int32_t code = attenuationCode(levelDb.load());
    levelWord.store(on ? code | 0x8000 : 0);
}

std::vector<uint8_t> moduleFrame(bool tagged, uint32_t command) {
    // In tagged form, the command goes out as four little-endian bytes in a tagged packet. In sync
    // form, it goes out as two 16-bit words, low half first.
    if (tagged) {
        const uint8_t payload[4] = {
            static_cast<uint8_t>(command), static_cast<uint8_t>(command >> 8),
            static_cast<uint8_t>(command >> 16), static_cast<uint8_t>(command >> 24)};
        return protocol::taggedPacket(payload, sizeof payload, 0);
    }
    const uint16_t words[2] = {static_cast<uint16_t>(command),
                               static_cast<uint16_t>(command >> 16)};
    return protocol::syncPacket(words, 2);
}

bool ModuleReader::answer(const uint8_t* payload, uint32_t length, ModuleState& state,
                          uint32_t& command) {
    if (length < kModulePacketMinimum) return false;
    const uint16_t kind = platform::le16(payload);
    if (kind == kModuleStatus) {
        // A pending frequency comes first; the level is compared only when none is pending. So one
        // status brings at most one command.
        if (state.pendingStep.load() == 1) {
            command = frequencyCommand(state.freqWord.load());
            return true;
        }
        const int32_t level = state.levelWord.load();
        if (level != platform::le16(payload + 4)) {
            command = levelCommand(level);
            return true;
        }
        return false;
    }
    // An acknowledge whose word at offset 2 is 1 carries the acknowledged frequency word at offset
    // 4.
    if (kind == kModuleAcknowledge && platform::le16(payload + 2) == 1)
        state.acknowledgeFrequency(platform::le32(payload + 4));
    return false;
}

void ModuleReader::start(transport::FtHandle handle, bool tagged, protocol::CPacketProcess& parser,
                         ModuleState& state) {
    // Any running thread is stopped first, so one reader never runs two threads.
    stop();
    thread_ = std::make_unique<platform::IoThread>(
        [this, handle, tagged, &parser, &state] { run(handle, tagged, parser, state); }, false);
    if (!thread_->start()) thread_.reset();
}

void ModuleReader::stop() {
    if (!thread_) return;
    // stop_ is set before the join so that waits on it end. It is reset afterwards so a later
    // start begins unsignalled.
    stop_.set();
    thread_->join();
    thread_.reset();
    stop_.reset();
}

void ModuleReader::send(transport::FtHandle handle, bool tagged, uint32_t command) {
    frame_ = moduleFrame(tagged, command);
    // Errors are not reported: an unacknowledged frequency goes out again at the next status.
    transport::ftdiWrite(handle, frame_.data(), static_cast<uint32_t>(frame_.size()), &stop_,
                         writeIo_);
}

void ModuleReader::run(transport::FtHandle handle, bool tagged, protocol::CPacketProcess& parser,
                       ModuleState& state) {
    // The events are made on the thread itself, before the first read or write uses them.
    readIo_.ensureEvent();
    writeIo_.ensureEvent();
    while (!stop_.tryAcquire()) {
        const uint32_t waiting = transport::ftdiWaiting(handle);
        // Asks for what is queued, between 1 and kReadLimit bytes. With nothing waiting, it still
        // asks for 1 byte.
        const uint32_t want = waiting < 1 ? 1 : (waiting > kReadLimit ? kReadLimit : waiting);
        const uint32_t got = transport::ftdiRead(handle, buffer_.data(), want, &stop_, readIo_);
        if (got == 0) {
            // Nothing came (a driver that completes empty reads at once, or a failing
            // handle): pause rather than spin.
            if (stop_.wait(kIdleWaitMs)) break;
            continue;
        }
        uint32_t position = 0;
        // Each complete packet in the chunk is answered in turn. position moves through the chunk,
        // and an unfinished packet stays in the parser until the next read.
        while (parser.process(buffer_.data(), got, position)) {
            uint32_t command = 0;
            if (answer(parser.payload(), parser.payloadLength(), state, command))
                send(handle, tagged, command);
        }
    }
}

} // namespace zs::generators
