#include "discovery/identification.h"

#include "platform/clock.h"
#include "platform/little_endian.h"
#include "protocol/identification_packets.h"
#include "state/library.h"
#include "telemetry/record_decoder.h"
#include "telemetry/record_identity.h"
#include "trace/trace.h"
#include "transport/dispatch.h"

#include <algorithm>
#include <map>
#include <memory>
#include <span>

namespace zs::discovery {

using protocol::CPacketProcess;
using state::DevStruct;
using transport::LinkKind;

namespace {

constexpr uint32_t kRates[3] = {2304000, 115200, 2048000};
constexpr uint32_t kNetworkExtraMs = 150;
constexpr uint32_t kReadSize = static_cast<uint32_t>(transport::kRxBufferSize);

// The level written on a sync-family instrument's reset line while it is held.
constexpr uint8_t kResetPulse = 0x20;

// Every link but FTDI counts as a network one, whose time-outs get an extra allowance.
bool isNetwork(const DevStruct& d) {
    return d.carrier != transport::Carrier::Ftdi;
}

// A record's stages, each in turn until one brings the identification record; past the last
// the record has failed. linkState holds the stage from bit 8 and its step in bits 0-7.
// Tagged-packet records: the query at each rate of kRates, then the acknowledge at each.
constexpr uint32_t kTaggedQuery = 0;       // .. 2, at kRates[stage]
constexpr uint32_t kTaggedAcknowledge = 3; // .. 5, at kRates[stage - kTaggedAcknowledge]
constexpr uint32_t kTaggedOver = 6;
// At a preset rate a tagged record only waits for its record, in this stage.
constexpr uint32_t kTaggedPresetWait = kTaggedAcknowledge + 1;
// Sync-packet records.
constexpr uint32_t kSyncReset = 0;       // a pulse on the reset line, or its network command
constexpr uint32_t kSyncProgramList = 1; // at 768000 baud: the program list, then a selection
constexpr uint32_t kSyncListen230400 = 2;
constexpr uint32_t kSyncWakeUp = 3; // at 1728000 baud
constexpr uint32_t kSyncListen115200 = 4;
constexpr uint32_t kSyncOver = 5;
constexpr uint32_t kSyncNoPresetWait = 7; // sync records have none: past the last stage

// Steps within a stage. Those below kRateSet belong to the rate change (transport).
constexpr uint32_t kRateSet = 4;       // the rate is in place: send
constexpr uint32_t kAwaitReply = 5;    // sent: read what comes back
constexpr uint32_t kAwaitIdentity = 6; // a program selected: read the identification record
// The steps of the reset stage.
constexpr uint32_t kPullLine = 0;
constexpr uint32_t kHoldLine = 1;
constexpr uint32_t kLineReleased = 2;

constexpr int32_t linkStateOf(uint32_t stage, uint32_t step) {
    return static_cast<int32_t>(stage << 8 | step);
}
uint32_t stageOf(int32_t linkState) {
    return static_cast<uint32_t>(linkState) >> 8;
}
uint32_t stageOf(const DevStruct& d) {
    return stageOf(d.linkState);
}
uint32_t stepOf(const DevStruct& d) {
    return static_cast<uint32_t>(d.linkState) & 0xFF;
}
void setStep(DevStruct& d, uint32_t step, uint32_t now) {
    d.linkState = static_cast<int32_t>((static_cast<uint32_t>(d.linkState) & ~0xFFu) | step);
    d.stateTime = now;
}
void setState(DevStruct& d, int32_t state, uint32_t now) {
    d.linkState = state;
    d.stateTime = now;
}

struct StepClock {
    int32_t linkState;
    uint32_t since;
};

struct Pass {
    bool removeFailed;
    uint32_t presetRate;
    int count = 0;
    std::map<const DevStruct*, uint32_t> presetWaits;
    std::map<const DevStruct*, StepClock> rateClocks;
    std::map<const DevStruct*, uint32_t> tracedStages; // only while the trace is on
};

// Tries of a tagged-packet record at a preset rate, each a 2000 ms wait; then it fails.
constexpr uint32_t kPresetTries = 3;

// The stage as the trace names it, after what the turn functions do in it.
std::string stageName(const DevStruct& d, uint32_t stage, const Pass& pass) {
    const auto at = [](uint32_t rate) { return " at " + std::to_string(rate) + " baud"; };
    if (transport::identifiedByTaggedPackets(d.linkKind)) {
        if (pass.presetRate != 0) return "preset-rate wait" + at(pass.presetRate);
        if (stage < kTaggedAcknowledge) return "query" + at(kRates[stage - kTaggedQuery]);
        if (stage < kTaggedOver) return "acknowledge" + at(kRates[stage - kTaggedAcknowledge]);
        return "tagged stages over";
    }
    switch (stage) {
    case kSyncReset:
        return isNetwork(d) ? "reset line" : "reset pulse";
    case kSyncProgramList:
        return "program list" + at(768000);
    case kSyncListen230400:
        return "listen" + at(230400);
    case kSyncWakeUp:
        return "wake-up" + at(1728000);
    case kSyncListen115200:
        return "listen" + at(115200);
    default:
        return "sync stages over";
    }
}

// What the stage waits for at its step when its time runs out.
const char* awaited(const DevStruct& d, uint32_t stage, uint32_t step, const Pass& pass) {
    if (transport::identifiedByTaggedPackets(d.linkKind))
        return pass.presetRate == 0 && stage < kTaggedAcknowledge ? "reply to the query"
                                                                  : "identification record";
    if (stage == kSyncReset) return nullptr; // the pulse's pause, not a wait for the instrument
    if (stage == kSyncProgramList && step == kAwaitReply) return "program list";
    return "identification record";
}

std::string traceName(const DevStruct& d) {
    return "identify " + transport::linkName(d) + " (kind " +
           std::to_string(transport::code(d.linkKind)) + ")";
}

// Moves to the next stage once `timeoutMs` (lengthened on network links) has passed.
void nextStageAfter(DevStruct& d, const Pass& pass, uint32_t now, uint32_t timeoutMs) {
    if (isNetwork(d)) timeoutMs += kNetworkExtraMs;
    if (d.linkState == transport::kIdentificationOver || now - d.stateTime < timeoutMs) return;
    if (trace::on()) {
        const char* what = awaited(d, stageOf(d), stepOf(d), pass);
        const std::string stage = stageName(d, stageOf(d), pass);
        if (what)
            trace::emit(traceName(d), ": ", stage, ": no ", what, " within ", timeoutMs, " ms");
        else
            trace::emit(traceName(d), ": ", stage, " over after ", timeoutMs, " ms");
    }
    d.linkState = linkStateOf(stageOf(d) + 1, 0);
}

void ensureLinkObjects(DevStruct& d, bool tagged) {
    if (!d.packetProcessor) {
        if (tagged)
            d.packetProcessor = std::make_unique<protocol::CDoutPacketProcess>(8192);
        else
            d.packetProcessor = std::make_unique<protocol::CDinPacketProcess>(5120);
    }
    if (!d.stopEvent)
        d.stopEvent = std::make_unique<platform::Event>(platform::Event::Reset::Manual, false);
}

void send(DevStruct& d, const uint8_t* bytes, uint32_t length) {
    transport::deviceWrite(d, bytes, length, d.stopEvent.get(), d.ioOverlapped);
}
void send(DevStruct& d, const protocol::Bytes& bytes) {
    send(d, bytes.data(), static_cast<uint32_t>(bytes.size()));
}

// One read into rxBuffer: on FTDI only what waits (never blocking), else a socket read with
// the time-out. Returns the bytes read.
uint32_t readOnce(DevStruct& d, uint32_t timeoutMs) {
    return d.ops().readAvailable(d, d.rxBuffer.data(), kReadSize, d.stopEvent.get(), d.ioOverlapped,
                                 &d.readPending, timeoutMs + kNetworkExtraMs);
}

// Reads once and hands every completed packet to `onPacket` (payload, length); `onPacket`
// returns false to stop looking at the rest. The packet-size limit is `limit` meanwhile
// (0: unchanged).
template <class Fn>
void readPackets(DevStruct& d, uint32_t timeoutMs, uint32_t limit, Fn&& onPacket) {
    const uint32_t n = readOnce(d, timeoutMs);
    if (n == 0) return;
    CPacketProcess& p = *d.packetProcessor;
    const uint32_t saved = p.capacity();
    if (limit != 0 && limit < saved) p.setCapacity(limit);
    uint32_t position = 0;
    while (p.process(d.rxBuffer.data(), n, position))
        if (!onPacket(p.payload(), p.payloadLength())) break;
    p.setCapacity(saved);
}

enum class Outcome { Going, Remove };

// A failed record the caller keeps is marked done even without keepOnFailure: left in a
// failure stage it would get turns for ever.
Outcome failure(DevStruct& d, bool removeFailed, const char* reason) {
    ZS_TRACE_LINE(traceName(d), ": gave up: ", reason,
                  removeFailed ? "; removed from the list" : "; kept, marked done");
    if (removeFailed) return Outcome::Remove;
    d.linkState = transport::kIdentificationOver;
    return Outcome::Going;
}

// A rate step waits at most 100 ms before its next turn moves it on. One that has not moved
// for this long, its turn taken, has a driver call that keeps failing (an instrument pulled
// out), and its stage is given up.
constexpr uint32_t kRateStallMs = 400;

// The rate step while the step is below kRateSet.
void rateStep(DevStruct& d, uint32_t rate, Pass& pass) {
    if (stepOf(d) >= kRateSet) return;
    const int32_t before = d.linkState;
    transport::deviceRateStep(d, rate, d.stopEvent.get());
    const uint32_t now = platform::tickMs();
    if (trace::on() && stageOf(d) != stageOf(before))
        trace::emit(traceName(d), ": ", stageName(d, stageOf(before), pass),
                    ": the driver refused the rate");
    StepClock& clock = pass.rateClocks.try_emplace(&d, StepClock{before, now}).first->second;
    if (d.linkState != before || clock.linkState != before) {
        clock = StepClock{d.linkState, now};
        return;
    }
    if (now - clock.since >= kRateStallMs) {
        ZS_TRACE_LINE(traceName(d), ": ", stageName(d, stageOf(d), pass),
                      ": the rate call kept failing for ", now - clock.since,
                      " ms; stage given up");
        setState(d, linkStateOf(stageOf(d) + 1, 0), now);
    }
}

// At a preset rate a tagged record only waits for its record, up to kPresetTries times.
void presetRateWait(DevStruct& d, Pass& pass) {
    transport::deviceRateStep(d, pass.presetRate, d.stopEvent.get());
    // A wait that timed out comes back as the next stage at step 0; count it.
    if (stageOf(d) == kTaggedPresetWait + 1 && stepOf(d) != kAwaitReply &&
        ++pass.presetWaits[&d] >= kPresetTries) {
        d.linkState = linkStateOf(kTaggedOver, 0);
    } else {
        d.linkState = linkStateOf(kTaggedPresetWait, kAwaitReply);
    }
}

// The highest rate a query reply lists (0 when it lists none).
uint32_t highestListedRate(const uint8_t* p, uint32_t length) {
    uint32_t highest = 0;
    if (length < 16 || platform::le16(p + 4) != protocol::kRateListMark) return 0;
    uint32_t count = platform::le16(p + 12);
    if (count > length / 4) count = length / 4;
    for (uint32_t i = 0; i < count && 14 + 4 * i + 4 <= length; ++i)
        highest = std::max(highest, platform::le32(p + 14 + 4 * i));
    return highest;
}

// The query at the stage's rate; a reply moves the record to the acknowledge at that rate.
void taggedQueryStage(DevStruct& d, Pass& pass, uint32_t stage, uint32_t now) {
    const uint32_t rate = kRates[stage - kTaggedQuery];
    const uint32_t step = stepOf(d);
    const bool network = isNetwork(d);
    if (step < kRateSet) {
        rateStep(d, rate, pass);
    } else if (step == kRateSet) {
        if (network && d.hasTcp()) readOnce(d, 50);
        send(d, protocol::taggedQuery());
        setStep(d, kAwaitReply, now);
    } else {
        readPackets(d, 50, 64, [&](const uint8_t* p, uint32_t length) {
            if (length < 4 || platform::le16(p) != 0) return true;
            d.maxBaudRate = highestListedRate(p, length);
            if (!network) send(d, protocol::taggedAcknowledge());
            // The acknowledge at the rate that answered, which is already set.
            setState(d, linkStateOf(stage - kTaggedQuery + kTaggedAcknowledge, kRateSet), now);
            return true;
        });
        if (stageOf(d) == stage) nextStageAfter(d, pass, now, 100);
    }
}

// The acknowledge at the stage's rate, then a wait for the identification record.
void taggedAcknowledgeStage(DevStruct& d, Pass& pass, uint32_t stage, uint32_t now) {
    const uint32_t rate = kRates[stage - kTaggedAcknowledge];
    const uint32_t step = stepOf(d);
    if (step < kRateSet) {
        rateStep(d, rate, pass);
    } else if (step == kRateSet) {
        send(d, protocol::taggedAcknowledge());
        setStep(d, kAwaitReply, now);
    } else {
        readPackets(d, 50, 0, [&](const uint8_t* p, uint32_t length) {
            if (length >= 2 && platform::le16(p) == 61) return true;
            applyIdentificationAtRate(d, rate, p, length);
            ++pass.count;
            return true;
        });
        nextStageAfter(d, pass, now, 2000);
    }
}

Outcome taggedTurn(DevStruct& d, Pass& pass) {
    ensureLinkObjects(d, true);
    if (pass.presetRate != 0) presetRateWait(d, pass);
    const uint32_t now = platform::tickMs();
    const uint32_t stage = stageOf(d);
    if (stage < kTaggedAcknowledge) {
        taggedQueryStage(d, pass, stage, now);
        return Outcome::Going;
    }
    if (stage < kTaggedOver) {
        taggedAcknowledgeStage(d, pass, stage, now);
        return Outcome::Going;
    }
    // Past the tagged stages: a multi-port output may still speak sync packets.
    if (d.multiDout && !d.keepOnFailure) {
        ZS_TRACE_LINE(traceName(d), ": no answer to tagged packets; trying sync packets");
        d.linkState = linkStateOf(kSyncReset, kPullLine);
        d.linkKind = LinkKind::MultiPortOutput;
        d.packetProcessor.reset();
        return Outcome::Going;
    }
    return failure(d, pass.removeFailed,
                   pass.presetRate != 0 ? "no record at the preset rate in 3 waits"
                                        : "no answer at any rate");
}

// The first packet of at least `minLength` bytes is the identification record.
void readIdentification(DevStruct& d, Pass& pass, uint32_t timeoutMs, uint32_t minLength,
                        uint32_t rate) {
    readPackets(d, timeoutMs, 0, [&](const uint8_t* p, uint32_t length) {
        if (length < minLength) return true;
        if (rate != 0) d.baudRate = rate;
        applyIdentification(d, p, length);
        ++pass.count;
        return false;
    });
}

// A pulse on the reset line (a network link's reset command), held 400 ms past the last byte
// the instrument sent, then a pause.
void syncResetStage(DevStruct& d, Pass& pass, uint32_t now) {
    const uint32_t step = stepOf(d);
    const bool network = isNetwork(d);
    const uint8_t mask = transport::resetLine(d.linkKind);
    if (step == kPullLine) {
        if (network) {
            d.ops().lines.reset(d, true, d.stopEvent.get());
        } else {
            d.ops().lines.bitBang(d, mask, true);
            send(d, &kResetPulse, 1);
        }
        setStep(d, kHoldLine, now);
    } else if (step == kHoldLine) {
        if (!network && readOnce(d, 0) != 0) d.stateTime = now;
        if (now - d.stateTime >= 400) {
            if (network)
                d.ops().lines.reset(d, false, d.stopEvent.get());
            else
                d.ops().lines.bitBang(d, mask, false);
            setStep(d, kLineReleased, now);
        }
    } else {
        nextStageAfter(d, pass, now, 800);
    }
}

// The program the record asked for when the list has it, else the list's first.
uint16_t programToSelect(const DevStruct& d, const uint8_t* list, uint32_t length) {
    uint16_t program = platform::le16(list + 2);
    for (uint32_t i = 1; i < length / 2; ++i)
        if (platform::le16(list + 2 * i) == d.requestedProgram)
            program = platform::le16(list + 2 * i);
    return program;
}

// At 768000 baud: the program list, a program selected from it, its identification record.
void syncProgramListStage(DevStruct& d, Pass& pass, uint32_t now) {
    const uint32_t step = stepOf(d);
    if (step < kRateSet) {
        rateStep(d, 768000, pass);
    } else if (step == kRateSet) {
        if (isNetwork(d) && d.hasTcp()) readOnce(d, 250);
        send(d, protocol::programListRequest());
        setStep(d, kAwaitReply, now);
    } else if (step == kAwaitReply) {
        readPackets(d, 150, 22, [&](const uint8_t* p, uint32_t length) {
            if (length <= 2 || platform::le16(p) != 0) return true;
            d.baudRate = 768000;
            const uint16_t program = programToSelect(d, p, length);
            send(d, protocol::programSelect(program));
            setStep(d, kAwaitIdentity, now);
            return false;
        });
        if (stepOf(d) == kAwaitReply) nextStageAfter(d, pass, now, 100);
    } else {
        readIdentification(d, pass, 2000, 17, 0);
        nextStageAfter(d, pass, now, 2000);
    }
}

// At `rate`: only a wait for an identification record of at least `minLength` bytes.
void syncListenStage(DevStruct& d, Pass& pass, uint32_t now, uint32_t rate, uint32_t minLength,
                     uint32_t readTimeoutMs, uint32_t stageTimeoutMs) {
    if (stepOf(d) < kRateSet) {
        rateStep(d, rate, pass);
    } else {
        readIdentification(d, pass, readTimeoutMs, minLength, rate);
        nextStageAfter(d, pass, now, stageTimeoutMs);
    }
}

// At 1728000 baud: the wake-up packet, then any record is the identification.
void syncWakeUpStage(DevStruct& d, Pass& pass, uint32_t now) {
    const uint32_t step = stepOf(d);
    if (step < kRateSet) {
        rateStep(d, 1728000, pass);
    } else if (step == kRateSet) {
        send(d, protocol::wakeUp());
        setStep(d, kAwaitReply, now);
    } else {
        readIdentification(d, pass, 2000, 1, 1728000);
        nextStageAfter(d, pass, now, 2000);
    }
}

Outcome syncTurn(DevStruct& d, Pass& pass) {
    ensureLinkObjects(d, false);
    if (pass.presetRate != 0) {
        transport::deviceRateStep(d, pass.presetRate, d.stopEvent.get());
        d.linkState = linkStateOf(kSyncNoPresetWait, kAwaitReply);
    }
    const uint32_t now = platform::tickMs();
    switch (stageOf(d)) {
    case kSyncReset:
        syncResetStage(d, pass, now);
        break;
    case kSyncProgramList:
        syncProgramListStage(d, pass, now);
        break;
    case kSyncListen230400:
        syncListenStage(d, pass, now, 230400, 17, 1000, 1000);
        break;
    case kSyncWakeUp:
        syncWakeUpStage(d, pass, now);
        break;
    case kSyncListen115200:
        syncListenStage(d, pass, now, 115200, 8, 2000, 1000);
        break;
    default:
        return failure(d, pass.removeFailed,
                       pass.presetRate != 0 ? "sync-packet instruments have no preset-rate wait"
                                            : "no answer at any rate");
    }
    return Outcome::Going;
}

constexpr const char* kNoLink = "no link (the instrument went before it was opened again)";

bool stopSignalled(const DevStruct& d) {
    return d.stopEvent && d.stopEvent->wait(0);
}

// The turn's news: a stage entered, a step of it that talks to the instrument, an identity.
void traceTurn(DevStruct& d, Pass& pass, int32_t before, bool applied) {
    if (d.linkState == transport::kIdentificationOver) {
        if (applied)
            trace::emit(traceName(d), ": identified: type ", d.state.deviceType, ", program ",
                        d.state.programNumber, ", serial ", d.state.serialNumber, " at ",
                        d.baudRate, " baud");
        return;
    }
    const uint32_t stage = stageOf(d), step = stepOf(d);
    const bool tagged = transport::identifiedByTaggedPackets(d.linkKind);
    if (tagged && pass.presetRate != 0) {
        // Each wait at the preset rate is its stage at kAwaitReply; what lies between is
        // bookkeeping.
        constexpr int32_t kWaiting = linkStateOf(kTaggedPresetWait, kAwaitReply);
        if (d.linkState == kWaiting && before != kWaiting) {
            const auto waits = pass.presetWaits.find(&d);
            const uint32_t done = waits == pass.presetWaits.end() ? 0 : waits->second;
            trace::emit(traceName(d), ": ", stageName(d, stage, pass), ", wait ", done + 1, " of ",
                        kPresetTries);
        }
        return;
    }
    // Past the last stage the next turn gives up, and says why.
    if (stage >= (tagged ? kTaggedOver : kSyncOver)) return;
    // A stage is named on its first turn, even one whose rate call does not move it.
    const auto traced = pass.tracedStages.find(&d);
    if (traced == pass.tracedStages.end() || traced->second != stage) {
        pass.tracedStages[&d] = stage;
        trace::emit(traceName(d), ": ", stageName(d, stage, pass));
    }
    if (d.linkState == before) return;
    const char* news = nullptr;
    if (tagged) {
        if (step == kAwaitReply)
            news = stage < kTaggedAcknowledge ? "query sent" : "acknowledge sent";
    } else if (stage == kSyncReset) {
        if (step == kHoldLine) news = "line pulled";
        if (step == kLineReleased) news = "line released";
    } else if (stage == kSyncProgramList && step == kAwaitReply) {
        news = "program list requested";
    } else if (stage == kSyncProgramList && step == kAwaitIdentity) {
        news = "program selected";
    } else if (stage == kSyncWakeUp && step == kAwaitReply) {
        news = "wake-up sent";
    }
    if (news) trace::emit(traceName(d), ": ", stageName(d, stage, pass), ": ", news);
}

} // namespace

int identifyDevices(bool removeFailed, uint32_t presetRate) {
    state::DeviceList& list = state::lib().devices;
    for (const auto& d : list)
        if (!d->ioThread && d->linked()) d->ops().lines.setUp(*d, presetRate);

    Pass pass{removeFailed, presetRate, 0, {}, {}, {}};
    for (;;) {
        bool active = false;
        for (auto it = list.begin(); it != list.end();) {
            const std::shared_ptr<DevStruct> d = *it; // kept alive through a removal
            if (d->linkKind == LinkKind::NoneOrWinUsb ||
                d->linkState == transport::kIdentificationOver) {
                ++it;
                continue;
            }
            active = true;
            // A record with nothing to talk to (its instrument went before it was reopened)
            // fails at once.
            const int32_t before = d->linkState;
            const int countBefore = pass.count;
            const Outcome outcome = !d->linked() ? failure(*d, removeFailed, kNoLink)
                                    : transport::identifiedByTaggedPackets(d->linkKind)
                                        ? taggedTurn(*d, pass)
                                        : syncTurn(*d, pass);
            if (trace::on() && outcome == Outcome::Going)
                traceTurn(*d, pass, before, pass.count != countBefore);
            if (outcome == Outcome::Remove) {
                pass.presetWaits.erase(d.get());
                pass.rateClocks.erase(d.get());
                pass.tracedStages.erase(d.get());
                it = list.erase(it);
                if (it == list.end()) break;
                continue;
            }
            if (stopSignalled(**it) || (*it)->linkKind == LinkKind::NoneOrWinUsb) break;
            ++it;
        }
        if (!active) return pass.count;
    }
}

void applyIdentificationAtRate(DevStruct& device, uint32_t rate, const uint8_t* record,
                               uint32_t length) {
    device.linkState = transport::kIdentificationOver;
    if (device.linkKind == LinkKind::FtdiDirect && device.maxBaudRate > rate)
        rate = device.maxBaudRate;
    device.baudRate = rate;
    if (length < 4) return;
    const telemetry::RecordIdentity id = telemetry::recordIdentity({record, length});
    device.state.deviceType = id.deviceType;
    device.state.programNumber = id.programNumber;
    const auto& table = state::lib().description;
    if (device.selectLayout(table))
        telemetry::decodeCheckedByTable(table, std::span<const uint8_t>(record, length & ~1u),
                                        device.rows, device.state);
}

void applyIdentification(DevStruct& device, const uint8_t* record, uint32_t length) {
    device.linkState = transport::kIdentificationOver;
    if (length < 4) return;
    device.state.deviceType = platform::le16(record);
    device.state.programNumber = platform::le16(record + 2);
    const auto& table = state::lib().description;
    if (device.selectLayout(table))
        telemetry::decodeCheckedByTable(table, std::span<const uint8_t>(record, length),
                                        device.rows, device.state);
}

} // namespace zs::discovery
