/*
 * Turns a plug text into simulated instruments. plugInstruments and plugWinUsbInstruments split
 * the text on ';' into device entries and parse every entry into a plan. Each plan's layout and
 * optional raw-signal model are resolved from the description before any device is added, so one
 * bad entry adds nothing. Then each plan creates a simulated device and attaches a streaming
 * instrument fed by a StreamSource. The two attach functions first install the identifying
 * instrument and set its write hook aside, then attach the stream instrument and chain the hooks
 * so each write reaches identification first and then the stream.
 */
#include "sim/stream/plugged_instruments.h"

#include "sim/sim_d2xx.h"
#include "sim/sim_ftdi_instrument.h"

#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace zs::sim {
namespace {

// Empty pieces are dropped, so "a;;b;" gives {"a","b"} and an empty text gives no parts, which
// adds no devices.
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, separator))
        if (!part.empty()) parts.push_back(part);
    return parts;
}

uint32_t number(const std::string& text) {
    size_t used = 0;
    // Base 0 accepts decimal, 0x hex or leading-0 octal, so "0x10" gives 16; stoul throws on a
    // value with no digits, including the empty value of a key written without '='.
    const unsigned long value = std::stoul(text, &used, 0);
    // Rejects trailing text ("12ab" stops with used 2) and anything that does not fit in 32 bits.
    if (used != text.size() || value > 0xFFFFFFFFul) throw std::invalid_argument(text);
    return static_cast<uint32_t>(value);
}

// Holds everything parsed from one FTDI entry until every entry has parsed, so nothing is added on
// a later failure.
struct Plan {
    std::string serial, description;
    FtdiInstrument model;
    StreamIdentity identity;
    // Points into the description's layouts and is set only after all keys are read.
    const zsdesc::Layout* layout = nullptr;
    double recordsPerSecond = 10;
    // Set by family=none; the device is still added with its USB settings but gets no instrument.
    bool silent = false;
    bool refuseOpen = false;
    std::vector<SignalTone> tones; // raw-signal mode, when not empty
    bool counter = false;          // raw-signal mode with the counter pattern
    // How the chip shows on USB (libusb hosts).
    std::string chip;
    bool noSerial = false, noProduct = false, noManufacturer = false, denied = false;
};

// "F:A+F:A": tones of frequency F Hz and amplitude A (sample values).
std::vector<SignalTone> parseTones(const std::string& text) {
    // Example: "50:1000+60:0.5" gives two tones; "50:" and "50" both throw, and an empty text
    // throws at the emptiness check.
    std::vector<SignalTone> tones;
    for (const auto& tone : split(text, '+')) {
        const auto colon = tone.find(':');
        if (colon == std::string::npos) throw std::invalid_argument(tone);
        size_t used = 0;
        SignalTone t;
        t.frequency = std::stod(tone.substr(0, colon), &used);
        // The used count must reach the colon, so a frequency such as "50Hz" is rejected instead
        // of being read as 50.
        if (used != colon) throw std::invalid_argument(tone);
        t.amplitude = std::stod(tone.substr(colon + 1), &used);
        if (used != tone.size() - colon - 1) throw std::invalid_argument(tone);
        tones.push_back(t);
    }
    if (tones.empty()) throw std::invalid_argument(text);
    return tones;
}

// The raw signal of the instrument's type at normal speed (the only speed hosts select).
SignalModel signalModel(const zsdesc::SignalLayout& layout, const StreamIdentity& id,
                        std::vector<SignalTone> tones, bool counter) {
    SignalModel m;
    m.counter = counter;
    m.deviceType = id.deviceType;
    m.program = id.programNumber;
    m.samplingRate = layout.samplingRateNormal;
    // The low nibble of the stream config is the channel count and the next nibble the format;
    // 0x23 gives 3 channels and format 2.
    m.channels = layout.streamConfigNormal & 0xF;
    m.format = (layout.streamConfigNormal >> 4) & 0xF;
    m.tones = std::move(tones);
    // Hosts on a busy machine may read late; a deep FIFO keeps the signal continuous.
    m.maxBacklogMs = 2000;
    return m;
}

// Returns the first layout whose typeCode matches; throwing makes the caller reject the whole
// text.
const zsdesc::Layout& layoutOf(const zsdesc::Description& description, uint16_t type) {
    for (const auto& layout : description.layouts)
        if (layout.typeCode == type) return layout;
    throw std::invalid_argument("no layout for type " + std::to_string(type));
}

const zsdesc::SignalLayout& signalLayoutOf(const zsdesc::Description& description, uint16_t type) {
    for (const auto& layout : description.signalLayouts)
        if (layout.typeCode == type) return layout;
    throw std::invalid_argument("no signal layout for type " + std::to_string(type));
}

// Because split drops empty fields, "A||x" becomes {"A","x"}: serial A with description x and no
// options.
Plan parseDevice(const std::string& text, const zsdesc::Description& description) {
    const auto fields = split(text, '|');
    if (fields.size() < 2 || fields.size() > 3) throw std::invalid_argument(text);
    Plan plan;
    plan.serial = fields[0];
    plan.description = fields[1];
    StreamIdentity& id = plan.identity;
    for (const auto& item :
         fields.size() == 3 ? split(fields[2], ',') : std::vector<std::string>{}) {
        const auto eq = item.find('=');
        const std::string key = item.substr(0, eq);
        // A key without '=' gets an empty value; flag keys ignore it, and numeric keys then throw
        // in number.
        const std::string value = eq == std::string::npos ? "" : item.substr(eq + 1);
        FtdiInstrument& m = plan.model;
        if (key == "family") {
            if (value == "tagged") {
                m.family = FtdiInstrument::Family::Tagged;
            } else if (value == "sync") {
                m.family = FtdiInstrument::Family::Sync;
            } else if (value == "none") {
                plan.silent = true;
            } else {
                throw std::invalid_argument(item);
            }
        } else if (key == "rate") {
            m.rate = number(value);
        } else if (key == "packet") {
            m.packetRate = true;
        } else if (key == "noquery") {
            m.answersQuery = false;
        } else if (key == "rates") {
            for (const auto& r : split(value, '+')) m.rateList.push_back(number(r));
        } else if (key == "mask") {
            m.resetMask = static_cast<uint8_t>(number(value));
        } else if (key == "programs") {
            for (const auto& p : split(value, '+'))
                m.programs.push_back(static_cast<uint16_t>(number(p)));
        } else if (key == "streams") {
            m.streams = true;
        } else if (key == "type") {
            id.deviceType = static_cast<uint16_t>(number(value));
        } else if (key == "program") {
            id.programNumber = static_cast<uint16_t>(number(value));
        } else if (key == "vin") {
            id.serialNumber = number(value);
        } else if (key == "records") {
            // Read through number, so only whole records per second can be given here.
            plan.recordsPerSecond = number(value);
        } else if (key == "refuse-open") {
            plan.refuseOpen = true;
        } else if (key == "chip") {
            plan.chip = value;
        } else if (key == "nostring") {
            for (const auto& s : split(value, '+')) {
                if (s == "serial") {
                    plan.noSerial = true;
                } else if (s == "product") {
                    plan.noProduct = true;
                } else if (s == "manufacturer") {
                    plan.noManufacturer = true;
                } else {
                    throw std::invalid_argument(item);
                }
            }
        } else if (key == "denied") {
            plan.denied = true;
        } else if (key == "signal") {
            plan.tones = parseTones(value);
        } else if (key == "counter") {
            plan.counter = true;
        } else {
            throw std::invalid_argument(item);
        }
    }
    // Resolved after the loop so type= may appear anywhere among the items.
    plan.layout = &layoutOf(description, id.deviceType);
    // Raw-signal mode is on when tones or the counter were given; the fast model copies the normal
    // one and then takes its rate and stream config from the high-speed fields, keeping the tones,
    // counter and backlog.
    if (!plan.tones.empty() || plan.counter) {
        const zsdesc::SignalLayout& signal = signalLayoutOf(description, id.deviceType);
        plan.model.signalNormal = signalModel(signal, id, plan.tones, plan.counter);
        plan.model.signalFast = plan.model.signalNormal;
        plan.model.signalFast->samplingRate = signal.samplingRateHigh;
        plan.model.signalFast->channels = signal.streamConfigHigh & 0xF;
        plan.model.signalFast->format = (signal.streamConfigHigh >> 4) & 0xF;
    }
    return plan;
}

struct WinUsbPlan {
    std::u16string path;
    StreamIdentity identity;
    double recordsPerSecond = 10;
    std::vector<SignalTone> tones;
    bool counter = false;
};

// An entry is PATH alone or PATH|options.
WinUsbPlan parseWinUsbDevice(const std::string& text) {
    const auto fields = split(text, '|');
    if (fields.empty() || fields.size() > 2) throw std::invalid_argument(text);
    WinUsbPlan plan;
    // Each char becomes one char16_t code unit.
    plan.path.assign(fields[0].begin(), fields[0].end());
    for (const auto& item :
         fields.size() == 2 ? split(fields[1], ',') : std::vector<std::string>{}) {
        // counter is the only flag key here; every other item must have '='.
        if (item == "counter") {
            plan.counter = true;
            continue;
        }
        const auto eq = item.find('=');
        if (eq == std::string::npos) throw std::invalid_argument(item);
        const std::string key = item.substr(0, eq);
        const std::string value = item.substr(eq + 1);
        if (key == "type") {
            plan.identity.deviceType = static_cast<uint16_t>(number(value));
        } else if (key == "program") {
            plan.identity.programNumber = static_cast<uint16_t>(number(value));
        } else if (key == "vin") {
            plan.identity.serialNumber = number(value);
        } else if (key == "records") {
            plan.recordsPerSecond = number(value);
        } else if (key == "signal") {
            plan.tones = parseTones(value);
        } else {
            throw std::invalid_argument(item);
        }
    }
    return plan;
}

// The device's write hook becomes `first`, then the hook attached since.
template <class Device, class Hook>
void writesGoFirstTo(Device& device, Hook first) {
    // Takes the currently installed hook as `then`, so this must be called after the later hook is
    // attached; `first` always runs before it.
    auto then = std::move(device.onWrite);
    device.onWrite = [first, then](Device& d, const uint8_t* bytes, size_t length) {
        first(d, bytes, length);
        then(d, bytes, length);
    };
}

} // namespace

// Identification first; every byte written also reaches the stream, which starts on the
// stream-on command (for the tagged family that is the acknowledge too).
std::shared_ptr<FtdiStreamInstrument>
attachStreamingFtdi(SimD2xxDevice& device, FtdiInstrument model, StreamSource source) {
    // The whole wiring runs inside the simulator's locked call, so the hooks are swapped as one
    // step for other code taking that lock.
    return SimD2xx::instance().locked([&] {
        // Identification replies carry the source's first record.
        model.record = source.record(0);
        const Framing framing =
            model.family == FtdiInstrument::Family::Tagged ? Framing::Tagged : Framing::Sync;
        FtdiInstrument::attach(device, std::move(model));
        // FtdiInstrument::attach has just set onWrite; it is moved out here so the stream's attach
        // does not overwrite it, and it is chained back in afterwards.
        auto identify = std::move(device.onWrite);
        auto stream = FtdiStreamInstrument::attach(device, std::move(source), framing);
        writesGoFirstTo(device, std::move(identify));
        return stream;
    });
}

std::shared_ptr<WinUsbStreamInstrument>
attachStreamingWinUsb(SimWinUsbDevice& device, WinUsbInstrument model, StreamSource source,
                      std::shared_ptr<WinUsbInstrument>* identity) {
    return SimWinUsb::instance().locked([&] {
        model.record = source.record(0);
        // The identifying part reports the same type and serial number as the stream's records.
        model.deviceType = source.identity().deviceType;
        model.serialNumber = source.identity().serialNumber;
        auto identifies = WinUsbInstrument::attach(device, std::move(model));
        // The optional out-pointer receives the identifying instrument so the caller can keep it
        // alive.
        if (identity) *identity = identifies;
        auto identify = std::move(device.onWrite);
        auto stream = WinUsbStreamInstrument::attach(device, std::move(source));
        writesGoFirstTo(device, std::move(identify));
        return stream;
    });
}

std::optional<std::vector<PluggedWinUsb>>
plugWinUsbInstruments(const std::string& text, const zsdesc::Description& description) {
    struct Ready {
        WinUsbPlan plan;
        const zsdesc::Layout* layout;
        std::optional<SignalModel> signal;
    };
    std::vector<Ready> ready;
    try {
        for (const auto& device : split(text, ';')) {
            WinUsbPlan plan = parseWinUsbDevice(device);
            const zsdesc::Layout& layout = layoutOf(description, plan.identity.deviceType);
            std::optional<SignalModel> signal;
            if (!plan.tones.empty() || plan.counter)
                signal = signalModel(signalLayoutOf(description, plan.identity.deviceType),
                                     plan.identity, plan.tones, plan.counter);
            // The layout pointer refers into the description, which must outlive this call's
            // second phase.
            ready.push_back({std::move(plan), &layout, std::move(signal)});
        }
    } catch (const std::exception&) {
        return std::nullopt;
    }
    SimWinUsb& usb = SimWinUsb::instance();
    std::vector<PluggedWinUsb> plugged;
    for (auto& r : ready) {
        SimWinUsbDevice& device = usb.addDevice(r.plan.path);
        // identity and stream start null and are filled by attachStreamingWinUsb below.
        PluggedWinUsb p{r.plan.path, nullptr, nullptr};
        WinUsbInstrument model;
        // WinUSB entries get only the normal-speed signal model; no fast copy is made.
        model.signal = std::move(r.signal);
        p.stream = attachStreamingWinUsb(
            device, std::move(model),
            StreamSource(*r.layout, r.plan.identity, r.plan.recordsPerSecond), &p.identity);
        plugged.push_back(std::move(p));
    }
    return plugged;
}

bool plugInstruments(const std::string& text, const zsdesc::Description& description) {
    std::vector<Plan> plans;
    try {
        for (const auto& device : split(text, ';'))
            plans.push_back(parseDevice(device, description));
    } catch (const std::exception&) {
        // Malformed text returns false before any device is added.
        return false;
    }
    SimD2xx& sim = SimD2xx::instance();
    for (auto& plan : plans) {
        SimD2xxDevice& device = sim.addDevice(plan.serial, plan.description);
        sim.locked([&] {
            // ORs in the Open role, so the device's open call fails while other failing roles stay
            // set.
            if (plan.refuseOpen) device.failingRoles |= roleBit(D2xxRole::Open);
            device.usbChip = plan.chip;
            device.usbNoSerial = plan.noSerial;
            device.usbNoProduct = plan.noProduct;
            device.usbNoManufacturer = plan.noManufacturer;
            device.usbDenied = plan.denied;
            return 0;
        });
        // Silent devices keep their USB settings but never answer.
        if (plan.silent) continue;
        attachStreamingFtdi(device, std::move(plan.model),
                            StreamSource(*plan.layout, plan.identity, plan.recordsPerSecond));
    }
    return true;
}

} // namespace zs::sim
