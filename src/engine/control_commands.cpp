/*
 * Turns host control values into command words, refuses those a word cannot hold, and places the
 * rest where the device's I/O thread picks them up. That place is a mailbox, the command ring, the
 * band buffer or the generator queue. Mailbox, ring and band requests then wait until the thread
 * has taken their entry; generator items are queued without waiting. Reads of the decoder state
 * take dataLock because the I/O thread rewrites it.
 */
#include "engine/control_commands.h"

#include "engine/command_engine.h"
#include "state/mailbox.h"

#include <cmath>
#include <mutex>

namespace zs::engine {

using state::DevStruct;
using Code = protocol::CommandCode;
using protocol::word;

namespace {

constexpr double kTwo32 = 4294967296.0;

// The I/O thread rewrites the decoder state with every record: read it under its lock.
struct Identity {
    uint16_t deviceType, programNumber;
};
Identity identity(DevStruct& d) {
    platform::MutexLock lock(d.dataLock);
    return {d.state.deviceType, d.state.programNumber};
}

bool bandsPending(DevStruct& d) {
    platform::MutexLock lock(d.bandLock);
    return !d.bandBytes.empty();
}

void appendBands(DevStruct& d, const std::vector<uint16_t>& words) {
    {
        // The lock is released before the wait, so the I/O thread can take the bands in the
        // meantime.
        platform::MutexLock lock(d.bandLock);
        d.bandBytes.insert(d.bandBytes.end(), words.begin(), words.end());
    }
    state::waitForSlot([&] { return !bandsPending(d); });
}

struct RateWindow {
    double centre, tolerance;
};
// The array index is the sampling-rate code, and the windows do not overlap, so at most one
// matches. Example: 48020 Hz is within 100 of 48000 and gives code 5.
constexpr RateWindow kRates[] = {{1230000, 100000}, {614000, 1000}, {307000, 1000}, {154000, 1000},
                                 {96000, 100},      {48000, 100},   {24000, 100},   {12000, 100},
                                 {6000, 100},       {3000, 100},    {1500, 100},    {750, 10},
                                 {375, 10},         {187, 10},      {93.8, 5}};

} // namespace

std::optional<uint16_t> samplingRateCode(double rate) {
    for (uint16_t code = 0; code < std::size(kRates); ++code)
        if (std::fabs(rate - kRates[code].centre) < kRates[code].tolerance) return code;
    return std::nullopt;
}

bool requestSigRegMode(DevStruct& d, double rate, double gain, uint32_t mask) {
    const auto code = samplingRateCode(rate);
    if (!code) return false;
    const auto gainWord = protocol::lowWordOfRounded(gain * 2);
    if (!gainWord) return false;
    if (mask < 1 || mask > 15) return false;
    const uint16_t type = identity(d).deviceType;
    if (type < 118 || type > 121) return false;
    // The mask goes in the high half and the gain word in the low half. The value is stored before
    // the code is posted, so the I/O thread finds it together with the code. Example: mask 5 and
    // gain word 3 give 0x00050003.
    d.sigRegParam = static_cast<int32_t>(mask << 16 | (*gainWord & 0xFFFF));
    state::mailboxStoreAndWait(d.sigRegModeCmd, *code);
    return true;
}

std::optional<int32_t> fixed16(double x) {
    // Rounds half up to the nearest 1/65536: 1.5 gives 98304, and -0.5 gives -32768.
    const double r = std::floor(x * 65536 + 0.5);
    if (std::isnan(r)) return std::nullopt;
    if (r >= 2147483647.0) return INT32_MAX;
    if (r <= -2147483648.0) return INT32_MIN;
    return static_cast<int32_t>(r);
}

bool requestCalibration(DevStruct& d, int32_t channel, double correction, double sensitivity,
                        double kBase) {
    const auto c = fixed16(correction);
    // A sensitivity of 0 gives log10 = -infinity, which clamps to INT32_MIN. A negative
    // sensitivity gives NaN, and the request is refused.
    const auto s = fixed16(std::log10(sensitivity));
    const auto k = fixed16(std::log10(kBase));
    if (!c || !s || !k) return false;
    // The channel goes in the high 16 bits and the calibration code in the low 16 bits; the three
    // 16.16 values follow.
    const uint32_t words[4] = {static_cast<uint32_t>(channel) << 16 | word(Code::Calibration),
                               static_cast<uint32_t>(*c), static_cast<uint32_t>(*s),
                               static_cast<uint32_t>(*k)};
    {
        platform::MutexLock lock(d.ringLock);
        const uint32_t e = d.ringWriteIndex.load() % kRingSize;
        // Each 32-bit word is stored least significant byte first into the entry's bytes 4w to
        // 4w+3.
        for (int w = 0; w < 4; ++w)
            for (int b = 0; b < 4; ++b)
                d.commandRing[e].bytes[4 * w + b] = static_cast<uint8_t>(words[w] >> (8 * b));
        const uint32_t n = (e + 1) % kRingSize;
        // One slot always stays unused, so equal indices mean empty. On a full ring the entry is
        // written into slot e, but the index does not move, so the thread never takes it.
        if (n != d.ringReadIndex.load()) d.ringWriteIndex = n;
    }
    // Waits until the read index catches up with the write index, which covers earlier pending
    // entries as well as this one.
    state::waitForSlot([&] { return d.ringReadIndex.load() == d.ringWriteIndex.load(); });
    return true;
}

bool requestBands(DevStruct& d, double frequency, int32_t bandwidthCode, const int32_t* ratios) {
    const auto words =
        d.encoder().bandWords(frequency, bandwidthCode, ratios, identity(d).deviceType);
    if (!words) return false;
    appendBands(d, *words);
    return true;
}

bool requestLowFrequencyBands(DevStruct& d, double centre, int32_t bandwidthIndex) {
    // The encoder may have no low-frequency function, and then nothing is requested.
    const auto lowFrequencyBands = d.encoder().lowFrequencyBandWords;
    const Identity id = identity(d);
    if (!lowFrequencyBands || id.programNumber != 42 || id.deviceType != 43) return false;
    const auto words = lowFrequencyBands(centre, bandwidthIndex);
    if (!words) return false;
    appendBands(d, *words);
    return true;
}

std::optional<int32_t> generatorWord(int32_t code, double value) {
    if (std::isnan(value)) return std::nullopt;
    switch (code) {
    case kGeneratorFrequency: {
        // 2^31 per 2 MHz; the word holds 0 up to 4 MHz.
        const double y = std::floor(value / 2000000.0 * 2147483648.0 + 0.5);
        // Example: 1 MHz gives 2^30, and 4 MHz gives 2^32, which is refused. Values from 2 MHz
        // upward keep their bits through uint32 and come out as negative int32.
        if (!(y >= 0 && y < kTwo32)) return std::nullopt;
        return static_cast<int32_t>(static_cast<uint32_t>(y));
    }
    case kGeneratorAmplitude: {
        // Percent, 100 % = 65536, clamped to the word's 0xFFFF; nothing below 0.
        const double y = std::floor(value * 0.01 * 65536 + 0.5);
        // NaN was filtered above. Zero and negative values give 0, and 100 % (65536) clamps to
        // 0xFFFF.
        if (!(y > 0)) return 0;
        return y >= 0xFFFF ? 0xFFFF : static_cast<int32_t>(y);
    }
    case kGeneratorLevel: {
        // The level is a 16.16 value, so -1.25 gives -81920.
        const double y = std::floor(value * 65536 + 0.5);
        if (!(y >= -2147483648.0 && y < 2147483648.0)) return std::nullopt;
        return static_cast<int32_t>(y);
    }
    default:
        return std::nullopt;
    }
}

bool requestGenerator(DevStruct& d, int32_t code, double value) {
    const auto word = generatorWord(code, value);
    if (!word) return false;
    // The item is queued without waiting for the I/O thread.
    d.generatorQueue.push({code, *word});
    return true;
}

} // namespace zs::engine
