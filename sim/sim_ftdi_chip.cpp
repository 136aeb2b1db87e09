/*
 * Presents the simulated D2XX devices as USB chips to a libusb-style host, outside Windows.
 * simFtdiChips lists the present devices through the simulated driver's table. It groups devices
 * whose serial and description end in the same channel letter into one multi-channel chip.
 * SimFtdiPort turns the host's vendor control requests and bulk transfers on a chip into D2XX
 * calls on the handle of each claimed channel. Bulk-in data goes out in packets, each opened by
 * the two modem-status bytes. A channel must be claimed before bulk traffic reaches a device, and
 * the destructor releases every channel.
 */
#ifndef _WIN32
#include "sim/sim_ftdi_chip.h"

#include "sim/sim_d2xx.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <thread>

namespace zs::sim {
namespace {

using transport::D2xxApi;
using transport::kNoFtdiHandle;

// libusb's error codes.
constexpr int kErrorIo = -1;
constexpr int kErrorInvalidParam = -2;
constexpr int kErrorNoDevice = -4;
constexpr int kErrorNotFound = -5;
constexpr int kErrorBusy = -6;
constexpr int kErrorOverflow = -8;
constexpr int kErrorPipe = -9;

// FTDI's vendor requests.
enum Request : uint8_t {
    kReset = 0x00,
    kModemCtrl = 0x01,
    kSetFlowCtrl = 0x02,
    kSetBaudRate = 0x03,
    kSetData = 0x04,
    kPollModemStatus = 0x05,
    kSetEventChar = 0x06,
    kSetErrorChar = 0x07,
    kSetLatencyTimer = 0x09,
    kGetLatencyTimer = 0x0A,
    kSetBitmode = 0x0B,
    kReadPins = 0x0C,
};

// CTS and DSR up; transmitter empty.
constexpr uint8_t kModemStatus[2] = {0x31, 0x60};

// ftdiChipType finds an entry by its exact name, as the first field, and the first match wins.
constexpr FtdiChipType kTypes[] = {
    {"ft232r", 0x6001, 0x0600, 1, 64, false},  {"ftx", 0x6015, 0x1000, 1, 64, false},
    {"ft2232d", 0x6010, 0x0500, 2, 64, false}, {"ft232h", 0x6014, 0x0900, 1, 512, true},
    {"ft2232h", 0x6010, 0x0700, 2, 512, true}, {"ft4232h", 0x6011, 0x0800, 4, 512, true},
};

const D2xxApi& d2xx() {
    return SimD2xx::table();
}

// The channel letter a D2XX name of a multi-channel chip ends in, or 0.
char channelLetter(const SimD2xxDevice& d) {
    const std::string& s = d.serial;
    const std::string& t = d.description;
    if (s.size() < 2 || t.size() < 3) return 0;
    const char letter = s.back();
    if (letter < 'A' || letter > 'D' || t.back() != letter || t[t.size() - 2] != ' ') return 0;
    return letter;
}

void presentStrings(SimFtdiChip& chip, const SimD2xxDevice& d) {
    chip.hasSerial = !d.usbNoSerial;
    chip.hasProduct = !d.usbNoProduct;
    chip.hasManufacturer = !d.usbNoManufacturer;
    chip.denied = d.usbDenied;
}

} // namespace

// A name that matches no entry, including an empty one, gives nullptr.
const FtdiChipType* ftdiChipType(std::string_view name) {
    for (const FtdiChipType& t : kTypes)
        if (name == t.name) return &t;
    return nullptr;
}

const FtdiChipType& defaultFtdiChipType(int channels) {
    // Three or more channels choose ft4232h, two choose ft2232h and anything else chooses ft232h;
    // all three names are in kTypes, so the dereference holds.
    return *ftdiChipType(channels > 2 ? "ft4232h" : channels == 2 ? "ft2232h" : "ft232h");
}

// The divisor is value's low 14 bits. The eighths code takes value's top two bits plus one index
// bit, bit 8 on high-speed chips and bit 0 otherwise. The base is 12 MHz when a high-speed chip
// sets index bit 9, and 3 MHz otherwise. For example, value 16696 (code 1, divisor 312) on a 3 MHz
// base gives 24e6/(2496+4) = 9600.
uint32_t ftdiChipRate(const FtdiChipType& type, uint16_t value, uint16_t index) {
    // The fraction's code, and the eighths it stands for.
    static constexpr uint32_t kEighths[8] = {0, 4, 2, 1, 3, 5, 6, 7};
    const uint32_t high = type.highSpeed ? (index >> 8) & 1 : index & 1;
    const uint32_t code = (value >> 14) | high << 2;
    const uint32_t divisor = value & 0x3FFF;
    const double base = type.highSpeed && (index & 0x200) ? 12e6 : 3e6;
    if (divisor == 0 && code == 0) return static_cast<uint32_t>(base);
    if (divisor == 1 && code == 0) return static_cast<uint32_t>(std::lround(base / 1.5));
    // Divisor 0 or 1 combined with a nonzero fraction code cannot be decoded, so 0 marks the rate
    // as invalid.
    if (divisor < 2) return 0; // no sub-integer divisor below 2
    return static_cast<uint32_t>(std::lround(base * 8 / (divisor * 8 + kEighths[code])));
}

std::vector<SimFtdiChip> simFtdiChips() {
    SimD2xx& sim = SimD2xx::instance();
    // The whole scan runs under the lock, so the count, the indexes and the lookups all see the
    // same device list.
    return sim.locked([&] {
        std::vector<SimFtdiChip> out;
        std::map<std::string, size_t> chips; // serial and description without the letter
        uint32_t count = 0;
        // When the count call fails, no chip is listed.
        if (d2xx().count(&count, nullptr, transport::kD2xxListNumberOnly) != 0) return out;
        for (uint32_t i = 0; i < count; ++i) {
            char serial[64] = {};
            d2xx().serial(reinterpret_cast<void*>(static_cast<uintptr_t>(i)), serial,
                          transport::kD2xxListSerialByIndex);
            SimD2xxDevice* d = sim.find(serial);
            if (!d) continue;
            const FtdiChipType* named = ftdiChipType(d->usbChip);
            const char letter = channelLetter(*d);
            // A device without a channel letter becomes a chip on its own. Its type comes from
            // usbChip or defaults to ft232h, and its serial fills channel 0.
            if (!letter) {
                SimFtdiChip chip;
                chip.key = d->serial;
                chip.type = named ? named : &defaultFtdiChipType(1);
                chip.product = d->description;
                chip.serial = d->serial;
                chip.channels.assign(static_cast<size_t>(chip.type->channels), "");
                chip.channels[0] = d->serial;
                presentStrings(chip, *d);
                out.push_back(std::move(chip));
                continue;
            }
            const std::string base = d->serial.substr(0, d->serial.size() - 1);
            const std::string text = d->description.substr(0, d->description.size() - 2);
            // Devices belong to the same chip when their serial without the letter and their
            // description without " X" both agree. The first device of a group sets the chip's
            // key, type and strings.
            auto [at, added] = chips.emplace(base + '\n' + text, out.size());
            if (added) {
                SimFtdiChip chip;
                chip.key = d->serial;
                chip.type = named;
                chip.product = text;
                chip.serial = base;
                presentStrings(chip, *d);
                out.push_back(std::move(chip));
            }
            SimFtdiChip& chip = out[at->second];
            const size_t channel = static_cast<size_t>(letter - 'A');
            // The channel list grows until it reaches this letter's slot.
            if (chip.channels.size() <= channel) chip.channels.resize(channel + 1);
            chip.channels[channel] = d->serial;
        }
        for (SimFtdiChip& chip : out) {
            if (!chip.type)
                chip.type = &defaultFtdiChipType(static_cast<int>(chip.channels.size()));
            // Trims or extends the list to the type's channel count, so a letter beyond that count
            // is dropped and missing channels stay empty.
            chip.channels.resize(static_cast<size_t>(chip.type->channels));
        }
        return out;
    });
}

SimFtdiPort::~SimFtdiPort() {
    // Releasing a channel closes its handle if it has one.
    for (int i = 0; i < static_cast<int>(channels_.size()); ++i) release(i);
}

// Claiming an already claimed channel succeeds without a second open. A channel whose serial is
// empty succeeds without any handle.
int SimFtdiPort::claim(int number) {
    if (number < 0 || number >= chip_.type->channels) return kErrorNotFound;
    std::lock_guard lock(mutex_);
    Channel& c = channels_[static_cast<size_t>(number)];
    if (c.handle != kNoFtdiHandle) return 0;
    const std::string& serial = chip_.channels[static_cast<size_t>(number)];
    // A channel with no instrument behind it is claimed but carries nothing.
    if (serial.empty()) return 0;
    c.handle =
        d2xx().open(serial.c_str(), 0xC0000000, 0, nullptr, 3, transport::kD2xxOpenFlags, nullptr);
    // Another program has the channel.
    return c.handle == kNoFtdiHandle ? kErrorBusy : 0;
}

// Returns the channel to a default-constructed Channel, which also drops its latency, characters
// and break state.
int SimFtdiPort::release(int number) {
    if (number < 0 || number >= static_cast<int>(channels_.size())) return kErrorNotFound;
    std::lock_guard lock(mutex_);
    Channel& c = channels_[static_cast<size_t>(number)];
    if (c.handle != kNoFtdiHandle) d2xx().close(c.handle);
    c = Channel{};
    return 0;
}

SimFtdiPort::Channel* SimFtdiPort::channelFor(uint16_t port) {
    // Ports 0 and 1 both select channel 0, and port 2 selects channel 1.
    const int n = port == 0 ? 0 : port - 1;
    if (n >= chip_.type->channels) return nullptr;
    return &channels_[static_cast<size_t>(n)];
}

int SimFtdiPort::control(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                         unsigned char* data, uint16_t length) {
    // Bits 5-6 of the request type must hold 2. Most settings on an unclaimed channel answer 0
    // without reaching a device, and a nonzero driver status becomes kErrorIo.
    if ((requestType & 0x60) != 0x40) return kErrorPipe; // vendor requests only
    // The port is the index's low byte, except in the rate request of the full-speed chips,
    // whose index carries the divisor's high bit there and the port above it.
    const bool fullSpeedRate = request == kSetBaudRate && !chip_.type->highSpeed;
    std::lock_guard lock(mutex_);
    // For example, a full-speed rate request with index 0x0201 targets port 2, which is channel 1,
    // and its bit 0 feeds the rate's fraction.
    Channel* c = channelFor(fullSpeedRate ? index >> 8 : index & 0xFF);
    if (!c) return kErrorPipe;
    const auto h = c->handle;
    const bool open = h != kNoFtdiHandle;
    const bool in = (requestType & 0x80) != 0;
    auto done = [](uint32_t status) { return status == 0 ? 0 : kErrorIo; };
    switch (request) {
    case kReset:
        if (!open) return 0;
        // Value 0 resets the device and value 1 drains the input. The drain reads without an
        // OVERLAPPED, so it completes at once; any other value does nothing.
        if (value == 0) return done(d2xx().reset(h));
        if (value == 1) { // the bytes on their way to the host go
            uint32_t waiting = 0;
            if (d2xx().queue(h, &waiting) == 0 && waiting) {
                std::vector<uint8_t> drop(waiting);
                uint32_t n = 0;
                d2xx().read(h, drop.data(), waiting, &n, nullptr);
            }
        }
        return 0;
    case kModemCtrl:
        // DTR (mask bit 0 in the high byte) is the line the instruments watch; RTS is held
        // by the handshake.
        if (open && (value & 0x0100))
            return done(value & 1 ? d2xx().lineHigh(h) : d2xx().lineLow(h));
        return 0;
    case kSetFlowCtrl:
        return open ? done(d2xx().flow(h, static_cast<uint16_t>(index & 0xFF00),
                                       static_cast<uint8_t>(value),
                                       static_cast<uint8_t>(value >> 8)))
                    : 0;
    case kSetBaudRate: {
        const uint32_t rate = ftdiChipRate(*chip_.type, value, index);
        // A rate that cannot be decoded is rejected even on an unclaimed channel.
        if (!rate) return kErrorPipe;
        return open ? done(d2xx().rate(h, rate)) : 0;
    }
    case kSetData: {
        if (!open) return 0;
        transport::D2xxLineSettings line;
        // The current settings are read first, so that the rate and the other fields survive this
        // change.
        if (!d2xx().getLineSettings(h, &line)) return kErrorIo;
        line.byteSize = static_cast<uint8_t>(value & 0xFF);
        line.parity = static_cast<uint8_t>((value >> 8) & 7);
        line.stopBits = static_cast<uint8_t>((value >> 11) & 3);
        if (!d2xx().setLineSettings(h, &line)) return kErrorIo;
        // Value bit 14 requests a break. setBreak is called only when that bit differs from what
        // the channel last sent.
        const bool breakOn = (value >> 14) & 1;
        if (breakOn != c->breakOn && SimD2xx::setBreak(h, breakOn) != 0) return kErrorIo;
        c->breakOn = breakOn;
        return 0;
    }
    case kPollModemStatus:
        if (!in || length < 2 || !data) return kErrorOverflow;
        std::copy_n(kModemStatus, 2, data);
        return 2;
    case kSetEventChar:
    case kSetErrorChar:
        // Both character pairs are kept on the channel because the driver call sets all four at
        // once. Values stored while the channel is unclaimed go out with the next such request
        // after a claim.
        if (request == kSetEventChar) {
            c->eventChar = static_cast<uint8_t>(value);
            c->eventEnabled = static_cast<uint8_t>(value >> 8);
        } else {
            c->errorChar = static_cast<uint8_t>(value);
            c->errorEnabled = static_cast<uint8_t>(value >> 8);
        }
        return open ? done(d2xx().characters(h, c->eventChar, c->eventEnabled, c->errorChar,
                                             c->errorEnabled))
                    : 0;
    case kSetLatencyTimer:
        // A latency of zero is refused. The stored value is how long the bulk reads sleep when the
        // chip has nothing.
        if ((value & 0xFF) == 0) return kErrorPipe;
        c->latencyMs = static_cast<uint8_t>(value);
        return 0;
    case kGetLatencyTimer:
        if (!in || length < 1 || !data) return kErrorOverflow;
        data[0] = c->latencyMs;
        return 1;
    case kSetBitmode:
        return open ? done(d2xx().bitMode(h, static_cast<uint8_t>(value),
                                          static_cast<uint8_t>(value >> 8)))
                    : 0;
    case kReadPins:
        if (!in || length < 1 || !data) return kErrorOverflow;
        data[0] = 0;
        return 1;
    default:
        return kErrorPipe;
    }
}

// Interface n has its data in on 0x81 + 2n and its data out on 0x02 + 2n. For example, 0x83 is
// channel 1 in and 0x04 is channel 1 out, while 0x03 fails the check and answers kErrorPipe. The
// channel is copied under the lock, so the sleeps and driver calls that follow run without holding
// it.
int SimFtdiPort::bulk(uint8_t endpoint, unsigned char* data, int length, int* transferred) {
    *transferred = 0;
    if (length < 0 || (length > 0 && !data)) return kErrorInvalidParam;
    // Interface n has its data in on 0x81 + 2n and its data out on 0x02 + 2n.
    const bool in = (endpoint & 0x80) != 0;
    const int number = ((endpoint & 0x7F) - (in ? 1 : 2)) / 2;
    if (number < 0 || number >= chip_.type->channels ||
        (endpoint & 0x7F) != (in ? 1 : 2) + 2 * number)
        return kErrorPipe;
    Channel c;
    {
        std::lock_guard lock(mutex_);
        c = channels_[static_cast<size_t>(number)];
    }
    if (c.handle == kNoFtdiHandle) {
        // A channel with no device behind it answers reads with the status bytes alone, after its
        // latency time.
        if (chip_.channels[static_cast<size_t>(number)].empty() && in && length >= 2) {
            std::this_thread::sleep_for(std::chrono::milliseconds(c.latencyMs));
            std::copy_n(kModemStatus, 2, data);
            *transferred = 2;
            return 0;
        }
        return kErrorIo; // the interface was not claimed
    }
    if (in) return bulkIn(c, data, length, transferred);
    uint32_t n = 0;
    // The write carries no OVERLAPPED, so it completes within the call; a failing write reports
    // kErrorNoDevice.
    if (!d2xx().write(c.handle, data, static_cast<uint32_t>(length), &n, nullptr))
        return kErrorNoDevice;
    *transferred = static_cast<int>(n);
    return 0;
}

// What the chip has, in packets of the endpoint's size each opened by the two modem-status
// bytes; when it has nothing, the status alone once its latency time has passed.
int SimFtdiPort::bulkIn(Channel& c, unsigned char* data, int length, int* transferred) {
    const int packet = chip_.type->maxPacket;
    if (length < 2) return kErrorOverflow;
    uint32_t waiting = 0;
    if (d2xx().queue(c.handle, &waiting) != 0) return kErrorNoDevice;
    // When nothing is queued, it sleeps for the latency time once and then checks the queue again.
    if (!waiting) {
        std::this_thread::sleep_for(std::chrono::milliseconds(c.latencyMs));
        if (d2xx().queue(c.handle, &waiting) != 0) return kErrorNoDevice;
    }
    const int tail = length % packet;
    // Each whole packet carries packet-2 data bytes, and a tail longer than two bytes carries
    // tail-2 more. With 64-byte packets, a length of 200 gives 3*62 + 6 = 192.
    const int room = length / packet * (packet - 2) + (tail > 2 ? tail - 2 : 0);
    std::vector<unsigned char> bytes(std::min<uint32_t>(waiting, static_cast<uint32_t>(room)));
    uint32_t n = 0;
    if (!bytes.empty() &&
        !d2xx().read(c.handle, bytes.data(), static_cast<uint32_t>(bytes.size()), &n, nullptr))
        return kErrorNoDevice;
    int at = 0;
    size_t taken = 0;
    // The do-while writes at least one packet, so with no data the transfer is the two status
    // bytes alone.
    do {
        const size_t chunk = std::min<size_t>(static_cast<size_t>(packet - 2), n - taken);
        std::copy_n(kModemStatus, 2, data + at);
        std::copy_n(bytes.data() + taken, chunk, data + at + 2);
        at += 2 + static_cast<int>(chunk);
        taken += chunk;
        // A full last packet is followed by the status alone, which ends the transfer.
        if (taken == n && chunk == static_cast<size_t>(packet - 2) && at + 2 <= length) {
            std::copy_n(kModemStatus, 2, data + at);
            at += 2;
        }
    } while (taken < n);
    *transferred = at;
    return 0;
}

} // namespace zs::sim
#endif
