/*
 * Carries out a device's pending host commands on its I/O thread, and sends them as frames from
 * the record's encoder. A mailbox with a negative value is idle; a value of zero or above is
 * pending and is set back to -1 once its action has run. The band set and the command ring each
 * have their own lock, which is dropped while frames go out so the host can keep adding to them.
 * Program switch, reset and date/time can also be called directly.
 */
#include "engine/command_engine.h"

#include "engine/program_table.h"
#include "platform/clock.h"
#include "platform/pauses.h"
#include "platform/sockets.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace zs::engine {
namespace {

using state::DevStruct;

using platform::Pauses;

// Reads a mailbox, runs its command when one is pending, then marks it served.
template <class Action>
void serveMailbox(std::atomic<int32_t>& box, Action&& action) {
    const int32_t value = box.load();
    if (value < 0) return;
    action(value);
    // Written only after the action returns, so the slot shows pending for the whole send.
    box.exchange(-1);
}

// Sends a copy taken under the lock, so the host may append while the send waits; what it
// appended meanwhile stays pending for the next pass.
void serveBands(const DevicePtr& record) {
    DevStruct& d = *record;
    std::vector<uint16_t> words;
    {
        platform::MutexLock lock(d.bandLock);
        if (d.bandBytes.empty()) return;
        // Copied so the lock is not held during the send.
        words = d.bandBytes;
    }
    writeFrames(d, d.encoder().bands(words));
    platform::MutexLock lock(d.bandLock);
    // Only the sent prefix goes. Six words sent while the host appended two leaves those two. The
    // min keeps the erase inside a set the host shrank meanwhile.
    d.bandBytes.erase(d.bandBytes.begin(),
                      d.bandBytes.begin() +
                          static_cast<std::ptrdiff_t>(std::min(words.size(), d.bandBytes.size())));
}

// One entry per pass, oldest first. Indices are taken modulo the ring so that a corrupt
// index cannot reach outside it.
void serveRing(const DevicePtr& record) {
    DevStruct& d = *record;
    state::RingEntry entry;
    {
        platform::MutexLock lock(d.ringLock);
        const uint32_t read = d.ringReadIndex.load();
        // Equal indices mean the ring is empty.
        if (read == d.ringWriteIndex.load()) return;
        entry = d.commandRing[read % kRingSize];
    }
    writeFrames(d, d.encoder().ringEntry(std::span<const uint8_t, 16>(entry.bytes)));
    platform::MutexLock lock(d.ringLock);
    // Wraps: read index 31 becomes 0.
    d.ringReadIndex.store((d.ringReadIndex.load() % kRingSize + 1) % kRingSize);
}

// The queue's lock is held only to take the items out: a send can wait on the device, and
// the generator exports must not wait with it.
void serveGenerators(const DevicePtr& record) {
    std::vector<state::GeneratorQueue::Item> items;
    state::GeneratorQueue::Item item;
    while (record->generatorQueue.pop(item)) items.push_back(item);
    for (const auto& i : items)
        writeFrames(*record, record->encoder().generatorItem(i.command, i.value));
}

} // namespace

void writeFrames(DevStruct& d, const protocol::Frames& frames) {
    // Nothing is sent with no frames or with the link closed.
    if (frames.empty() || !d.linked()) return;
    const transport::LinkOps& link = d.ops();
    for (const protocol::Frame& f : frames) {
        const auto length = static_cast<uint32_t>(f.bytes.size());
        // Awaited frames go through the write that uses the record's I/O block; the others go
        // through the plain command call.
        if (f.awaited)
            link.write(d, f.bytes.data(), length, d.stopEvent.get(), d.ioOverlapped);
        else
            link.command(d, f.bytes.data(), length, d.stopEvent.get());
    }
}

void switchProgram(DevicePtr record, int32_t index) {
    if (!record) return;
    DevStruct& d = *record;
    const protocol::CommandEncoder& encoder = d.encoder();
    if (!encoder.switchesProgramByName) {
        // Indices outside 0–199 are ignored. The device is not sent anything.
        if (index >= 0 && index < 200) d.requestedProgram = static_cast<uint16_t>(index);
        return;
    }
    const auto entry = programEntry(index);
    // An index with no program entry is ignored.
    if (!entry) return;
    writeFrames(d, encoder.programSwitch(entry->name.substr(0, kProgramNameMax)));
    d.online = 0;
    Pauses pause(d.stopEvent.get());
    // The pause lasts the entry's settle time plus the link's own settle time, when a link is
    // open.
    pause(entry->settleMs + (d.linked() ? d.ops().programSettleMs : 0));
}

void resetDevice(DevicePtr record) {
    if (!record) return;
    DevStruct& d = *record;
    d.ops().lines.resetInstrument(d, d.stopEvent.get());
    d.online = 0;
}

uint32_t dateTimeValue(const platform::CalendarTime& t) {
    // A second of 60 is accepted, for a leap second.
    if (t.month < 1 || t.month > 12 || t.day < 1 || t.day > 31 || t.hour < 0 || t.hour > 23 ||
        t.minute < 0 || t.minute > 59 || t.second < 0 || t.second > 60)
        return kNoDateTime;
    // Whole seconds: the half second below only absorbs the rounding of the day fractions.
    platform::CalendarTime now = t;
    now.milliseconds = 0;
    platform::CalendarTime epoch;
    epoch.year = 2000;
    epoch.month = 1;
    epoch.day = 1;
    const double span = platform::oleDateFromCalendar(now) - platform::oleDateFromCalendar(epoch);
    // Half a second in days, 1/(2·86400). It is added away from zero before truncation.
    constexpr double kHalfSecond = 1.0 / 172800;
    const double days = span < 0 ? span - kHalfSecond : span + kHalfSecond;
    // The day count must fit in 15 bits.
    if (days < 0 || days >= 32768) return kNoDateTime;
    // 2000-01-02 12:34:56: 1<<17 + 12<<12 + 34<<6 + 56 = 182456.
    return static_cast<uint32_t>(days) << 17 | static_cast<uint32_t>(t.hour) << 12 |
           static_cast<uint32_t>(t.minute) << 6 | static_cast<uint32_t>(t.second);
}

void sendDateTimeNow(DevicePtr record) {
    if (record)
        writeFrames(*record, record->encoder().dateTime(dateTimeValue(platform::localTimeNow())));
}

void serviceCommands(DevicePtr record) {
    if (!record) return;
    DevStruct& d = *record;
    const protocol::CommandEncoder& encode = d.encoder();
    const auto send = [&](const protocol::Frames& frames) { writeFrames(d, frames); };
    // The slots are served in this order on every pass, each at most once.
    serveMailbox(d.resetCmd, [&](int32_t) { send(encode.reset()); });
    serveMailbox(d.startStopCmd, [&](int32_t) { send(encode.startStop()); });
    serveMailbox(d.startCmd, [&](int32_t) { send(encode.start()); });
    serveMailbox(d.stopCmd, [&](int32_t) { send(encode.stop()); });
    serveMailbox(d.rangeCmd, [&](int32_t v) { send(encode.range(v, d.state.programNumber)); });
    serveMailbox(d.polCmd, [&](int32_t v) { send(encode.polarity(v)); });
    serveMailbox(d.icpModeCmd, [&](int32_t v) { send(encode.icpMode(v)); });
    serveMailbox(d.zChModeCmd, [&](int32_t v) { send(encode.zeroChannelMode(v)); });
    serveMailbox(d.sigRegModeCmd, [&](int32_t v) {
        const auto param = static_cast<uint32_t>(d.sigRegParam.load());
        // The parameter's low 16 bits and high 16 bits go as two separate words.
        send(encode.sigRegMode(static_cast<uint16_t>(v), static_cast<uint16_t>(param),
                               static_cast<uint16_t>(param >> 16)));
    });
    serveBands(record);
    serveRing(record);
    serveMailbox(d.programCmd, [&](int32_t v) { switchProgram(record, v); });
    serveMailbox(d.resetDeviceCmd, [&](int32_t) { resetDevice(record); });
    serveMailbox(d.switchOffCmd, [&](int32_t) { send(encode.switchOff()); });
    serveMailbox(d.dateTimeCmd, [&](int32_t) { sendDateTimeNow(record); });
    serveGenerators(record);
}

} // namespace zs::engine
