/*
 * Supplies a libusb function table over the simulator. Devices from the simulated WinUSB interface
 * set are listed together with the FTDI chips made from simulated D2XX devices, and each call goes
 * to WinUSB or to a SimFtdiPort depending on whether the device carries a chip. A process-wide
 * State keeps addresses, kernel-driver bindings, claims and detach counts, so claim, release and
 * the kernel-driver calls agree across handles. WinUSB transfers are asynchronous: submit posts an
 * overlapped pipe call and queues the transfer on its context, and handleEvents polls the queue
 * and runs callbacks on the caller's thread. Chips take only synchronous control and bulk
 * transfers.
 */
#ifndef _WIN32
#include "sim/sim_libusb.h"

#include "platform/clock.h"
#include "platform/event.h"
#include "platform/overlapped.h"
#include "sim/sim_d2xx.h"
#include "sim/sim_ftdi_chip.h"
#include "sim/sim_winusb.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

using zs::transport::WinUsbApi;

// A context: the transfers submitted and not yet handed back, and the event that wakes its
// event handling when one is submitted, withdrawn or the handling is interrupted.
struct libusb_context {
    // Guards outstanding, which submit and cancel change and handleEvents walks.
    std::mutex mutex;
    std::vector<libusb_transfer*> outstanding;
    // Auto-reset, so one set releases a single wait in handleEvents and is then cleared.
    zs::platform::Event wake{zs::platform::Event::Reset::Auto};
};

// A WinUSB instrument, or an FTDI chip (`chip` set), counted as libusb counts references.
struct libusb_device {
    // Starts with one reference, the one the device list hands out; unrefDevice deletes the device
    // when the count reaches zero.
    libusb_device(libusb_context* c, std::u16string p, uint8_t a,
                  std::shared_ptr<const zs::sim::SimFtdiChip> f = nullptr)
        : ctx(c), path(std::move(p)), address(a), chip(std::move(f)) {}
    libusb_context* ctx;
    std::u16string path;
    uint8_t address;
    // Null for a WinUSB instrument. Each handle opened on a chip copies this description into its
    // own port.
    std::shared_ptr<const zs::sim::SimFtdiChip> chip;
    std::atomic<int> references{1};
};

struct libusb_device_handle {
    // Holds one device reference, taken by openDevice and dropped by closeDevice.
    explicit libusb_device_handle(libusb_device* d, void* f = nullptr) : device(d), file(f) {}
    libusb_device* device;
    void* file = nullptr;  // WinUSB
    void* iface = nullptr; // WinUSB
    // Set only for FTDI chips. Every call below tells a chip from a WinUSB instrument by whether
    // this is set.
    std::unique_ptr<zs::sim::SimFtdiPort> ftdi;
    bool autoDetach = false;
    // Interface numbers this handle holds; each is mirrored by its key in the shared State's
    // claimed set.
    std::set<int> claimed;
    std::set<int> detachedOnClaim; // interfaces whose kernel driver comes back on release
};

namespace zs::sim {
namespace {

namespace usb = transport::usb;

// Negative libusb error codes returned by the functions below.
constexpr int kErrorIo = -1;
constexpr int kErrorInvalidParam = -2;
constexpr int kErrorAccess = -3;
constexpr int kErrorPipe = -9;
constexpr int kErrorNotSupported = -12;

// A transfer with the overlapped record its WinUSB pipe call is posted on.
struct SimTransfer {
    // Must stay the first member, because sim() casts a libusb_transfer pointer straight back to
    // its SimTransfer.
    libusb_transfer usb{};
    platform::Overlapped io;
    bool atOnce = false; // the pipe call completed inside the submit
    // Bytes moved, filled by the pipe call or by overlappedResult, and copied into actual_length
    // on completion.
    uint32_t count = 0;
};

// Valid only for transfers made by allocTransfer.
SimTransfer& sim(libusb_transfer* t) {
    return *reinterpret_cast<SimTransfer*>(t);
}

const WinUsbApi& winUsb() {
    return SimWinUsb::table();
}

// Addresses stay with their device for the process, as a plugged device keeps its address.
struct State {
    std::mutex mutex;
    // A path keeps its address once given; nothing here erases an entry, simUsbReset included.
    std::map<std::u16string, uint8_t> addresses;
    // Keys come from interfaceKey.
    std::set<std::u16string> kernelDrivers; // by interface
    std::set<std::u16string> claimed;       // an interface one handle holds, another cannot claim
    // Counts both detachKernelDriver calls and claims that auto-detached; simUsbDetaches reads
    // them.
    std::map<std::u16string, uint32_t> detaches;
    std::set<std::u16string> chipsSeen; // FTDI chips, whose serial driver binds when plugged
    uint32_t chipResets = 0;            // the simulated devices' resets when they were seen
};
State& state() {
    // Made on first use and shared by every context.
    static State s;
    return s;
}

// An interface of a device: the device's path, and "#N" for interfaces after the first.
std::u16string interfaceKey(const std::u16string& path, int number) {
    // Interface 0 keeps the bare path, so simUsbBindKernelDriver on a WinUSB path binds that
    // device's only interface. Other numbers add one character, so interface 2 gives path#2.
    if (number == 0) return path;
    std::u16string key = path + u"#";
    key += static_cast<char16_t>(u'0' + number);
    return key;
}

// Forgets the FTDI chips' interfaces once their simulated devices were all forgotten. Under
// the state's lock.
void forgetResetChips() {
    State& s = state();
    // Does nothing until the simulator's reset counter moves. Then every key starting with ftdi:
    // is dropped, so chips listed later start with a bound driver again. WinUSB keys are kept.
    const uint32_t resets = SimD2xx::instance().resets();
    if (resets == s.chipResets) return;
    s.chipResets = resets;
    // rfind from position 0 can only match at the start, so this is a prefix test.
    auto chipKey = [](const std::u16string& key) { return key.rfind(u"ftdi:", 0) == 0; };
    std::erase_if(s.kernelDrivers, chipKey);
    std::erase_if(s.claimed, chipKey);
    std::erase_if(s.chipsSeen, chipKey);
    std::erase_if(s.detaches, [&](const auto& entry) { return chipKey(entry.first); });
}

std::u16string chipPath(const SimFtdiChip& chip) {
    // The serial is widened byte by byte, so only ASCII serials come through unchanged.
    const std::string text = "ftdi:" + chip.key;
    return std::u16string(text.begin(), text.end());
}

uint8_t addressOf(const std::u16string& path) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    // The first path gets 1 and the 127th gets 127; the 128th wraps to 1, so addresses stay within
    // 1 to 127 but can repeat.
    auto [at, added] = s.addresses.emplace(path, 0);
    if (added) at->second = static_cast<uint8_t>(1 + (s.addresses.size() - 1) % 127);
    return at->second;
}

int init(libusb_context** ctx) {
    if (!ctx) return kErrorIo;
    *ctx = new libusb_context;
    return 0;
}

void exitContext(libusb_context* ctx) {
    delete ctx;
}

ssize_t getDeviceList(libusb_context* ctx, libusb_device*** list) {
    if (!list) return kErrorInvalidParam;
    // WinUSB instruments are listed first, in interface-set order, and the chips after them.
    std::vector<libusb_device*> found;
    void* set = winUsb().openInterfaceSet(transport::kInstrumentInterfaceClass);
    for (uint32_t i = 0; set; ++i) {
        std::u16string path;
        const uint32_t r = winUsb().interfacePath(set, i, &path);
        if (r == transport::kNoMoreItems) break;
        // An entry that fails with an error other than the end is skipped, and the walk goes on.
        if (r == 0) found.push_back(new libusb_device(ctx, path, addressOf(path)));
    }
    if (set) winUsb().closeInterfaceSet(set);
    for (SimFtdiChip& chip : simFtdiChips()) {
        const std::u16string path = chipPath(chip);
        {
            std::lock_guard lock(state().mutex);
            forgetResetChips();
            // The first time a chip is listed, a driver is bound to each of its channel
            // interfaces, as when it is plugged in. Later listings leave the bindings as hosts
            // changed them.
            if (state().chipsSeen.insert(path).second)
                for (int i = 0; i < chip.type->channels; ++i)
                    state().kernelDrivers.insert(interfaceKey(path, i));
        }
        found.push_back(new libusb_device(ctx, path, addressOf(path),
                                          std::make_shared<SimFtdiChip>(std::move(chip))));
    }
    *list = new libusb_device*[found.size() + 1];
    std::copy(found.begin(), found.end(), *list);
    (*list)[found.size()] = nullptr;
    return static_cast<ssize_t>(found.size());
}

libusb_device* refDevice(libusb_device* d) {
    if (d) d->references.fetch_add(1);
    return d;
}

void unrefDevice(libusb_device* d) {
    // fetch_sub returns the earlier count, so the caller that takes it from 1 to 0 deletes.
    if (d && d->references.fetch_sub(1) == 1) delete d;
}

void freeDeviceList(libusb_device** list, int unref) {
    if (!list) return;
    // With unref 0, the devices outlive the list and each needs its own unrefDevice later.
    if (unref)
        for (libusb_device** d = list; *d; ++d) unrefDevice(*d);
    delete[] list;
}

int getDeviceDescriptor(libusb_device* device, libusb_device_descriptor* d) {
    if (!device || !d) return kErrorInvalidParam;
    // Chips report FTDI's vendor id and their type's product and bcdDevice. String indexes 1 to 3
    // are given only for strings the chip has (0 otherwise), as stringDescriptorAscii answers.
    if (const auto& chip = device->chip) {
        *d = libusb_device_descriptor{18,
                                      1,
                                      0x0200,
                                      0,
                                      0,
                                      0,
                                      64,
                                      kFtdiVendor,
                                      chip->type->product,
                                      chip->type->bcdDevice,
                                      static_cast<uint8_t>(chip->hasManufacturer ? 1 : 0),
                                      static_cast<uint8_t>(chip->hasProduct ? 2 : 0),
                                      static_cast<uint8_t>(chip->hasSerial ? 3 : 0),
                                      1};
        return 0;
    }
    *d = libusb_device_descriptor{18,     1, 0x0200, 0, 0, 0, 64, kSimUsbVendor, kSimUsbProduct,
                                  0x0100, 1, 2,      3, 1};
    return 0;
}

// One vendor-class interface with the instruments' pipes: commands and data, and in
// raw-signal mode the status and the signal played.
struct Config {
    // The endpoint addresses are the WinUSB pipe ids, so a host passes the numbers it reads here
    // straight to the pipe calls.
    libusb_endpoint_descriptor endpoints[4] = {
        {7, 5, transport::kWinUsbInPipe, usb::kTransferTypeBulk, 512, 0, 0, 0, nullptr, 0},
        {7, 5, transport::kWinUsbOutPipe, usb::kTransferTypeBulk, 512, 0, 0, 0, nullptr, 0},
        {7, 5, transport::kWinUsbStatusPipe, usb::kTransferTypeBulk, 512, 0, 0, 0, nullptr, 0},
        {7, 5, transport::kWinUsbSignalOutPipe, usb::kTransferTypeBulk, 512, 0, 0, 0, nullptr, 0}};
    libusb_interface_descriptor setting{9, 4, 0, 0,         4,       usb::kVendorClass,
                                        0, 0, 0, endpoints, nullptr, 0};
    libusb_interface iface{&setting, 1};
    // The total length 9 + 9 + 4 * 7 = 46 counts the configuration, the interface and the four
    // endpoints.
    libusb_config_descriptor config{9, 2, 9 + 9 + 4 * 7, 1, 1, 0, 0x80, 50, &iface, nullptr, 0};
};

// An FTDI chip's: one vendor-class interface per channel, data in first, then data out.
struct ChipConfig {
    // Sized for four channels; only the first type.channels entries are filled, and the
    // configuration's interface count limits what a host reads.
    libusb_endpoint_descriptor endpoints[4][2];
    libusb_interface_descriptor settings[4];
    libusb_interface interfaces[4];
    libusb_config_descriptor config;

    explicit ChipConfig(const FtdiChipType& type) {
        const int n = type.channels;
        for (int i = 0; i < n; ++i) {
            // Channel 0 uses 0x81 in and 0x02 out, channel 1 uses 0x83 and 0x04, and so on.
            const auto in = static_cast<uint8_t>(0x81 + 2 * i);
            const auto out = static_cast<uint8_t>(0x02 + 2 * i);
            endpoints[i][0] = {7, 5,       in, usb::kTransferTypeBulk, type.maxPacket, 0, 0,
                               0, nullptr, 0};
            endpoints[i][1] = {7, 5,       out, usb::kTransferTypeBulk, type.maxPacket, 0, 0,
                               0, nullptr, 0};
            // The interface string index is 2 only on multi-channel chips, and 0 on single-channel
            // ones.
            settings[i] = {9,
                           4,
                           static_cast<uint8_t>(i),
                           0,
                           2,
                           usb::kVendorClass,
                           0xFF,
                           0xFF,
                           static_cast<uint8_t>(n > 1 ? 2 : 0),
                           endpoints[i],
                           nullptr,
                           0};
            interfaces[i] = {&settings[i], 1};
        }
        // The total length for two channels is 9 + 2 * (9 + 14) = 55.
        config = {9,
                  2,
                  static_cast<uint16_t>(9 + n * (9 + 2 * 7)),
                  static_cast<uint8_t>(n),
                  1,
                  0,
                  0x80,
                  45,
                  interfaces,
                  nullptr,
                  0};
    }
};

// Each kind of descriptor is freed through the record that holds it.
std::mutex g_configMutex;
// Keyed by the pointer handed out, so freeConfigDescriptor can tell a chip's record from a WinUSB
// Config.
std::map<libusb_config_descriptor*, std::unique_ptr<ChipConfig>> g_chipConfigs;

int getActiveConfigDescriptor(libusb_device* d, libusb_config_descriptor** config) {
    if (!d || !config) return kErrorInvalidParam;
    if (d->chip) {
        // A fresh record for each call; the map owns it until the pointer is freed.
        auto chip = std::make_unique<ChipConfig>(*d->chip->type);
        *config = &chip->config;
        std::lock_guard lock(g_configMutex);
        g_chipConfigs.emplace(*config, std::move(chip));
        return 0;
    }
    *config = &(new Config)->config;
    return 0;
}

int getConfigDescriptor(libusb_device* d, uint8_t index, libusb_config_descriptor** config) {
    return index == 0 ? getActiveConfigDescriptor(d, config) : usb::kErrorNotFound;
}

void freeConfigDescriptor(libusb_config_descriptor* config) {
    if (!config) return;
    {
        std::lock_guard lock(g_configMutex);
        // Erasing destroys the chip's record. Any pointer not found here must be the member of a
        // Config.
        if (g_chipConfigs.erase(config)) return;
    }
    // Steps back from the config member to the Config that holds it.
    delete reinterpret_cast<Config*>(reinterpret_cast<char*>(config) - offsetof(Config, config));
}

uint8_t busNumber(libusb_device*) {
    return 1;
}
uint8_t deviceAddress(libusb_device* d) {
    return d->address;
}

int interfaceCount(const libusb_device_handle* h) {
    // Valid interface numbers run from 0 to this count minus 1.
    return h->device->chip ? h->device->chip->type->channels : 1;
}

int openDevice(libusb_device* d, libusb_device_handle** handle) {
    if (!d || !handle) return kErrorInvalidParam;
    if (d->chip) {
        // A chip marked denied fails to open with a permission error.
        if (d->chip->denied) return kErrorAccess;
        *handle = new libusb_device_handle(refDevice(d));
        (*handle)->ftdi = std::make_unique<SimFtdiPort>(*d->chip);
        return 0;
    }
    void* file = winUsb().openFile(d->path);
    // A file that will not open is reported as no permission, whatever the cause.
    if (file == transport::kInvalidFile) return kErrorAccess;
    *handle = new libusb_device_handle(refDevice(d), file);
    return 0;
}

int kernelDriverActive(libusb_device_handle* h, int number) {
    if (!h || number < 0 || number >= interfaceCount(h)) return usb::kErrorNotFound;
    std::lock_guard lock(state().mutex);
    // Read from the shared bindings, so a detach through one handle shows through every handle.
    return state().kernelDrivers.count(interfaceKey(h->device->path, number)) ? 1 : 0;
}

int detachKernelDriver(libusb_device_handle* h, int number) {
    if (!h || number < 0 || number >= interfaceCount(h)) return usb::kErrorNotFound;
    std::lock_guard lock(state().mutex);
    const std::u16string key = interfaceKey(h->device->path, number);
    // Detaching an interface that has no driver bound fails and adds no count.
    if (!state().kernelDrivers.erase(key)) return usb::kErrorNotFound;
    ++state().detaches[key];
    return 0;
}

int attachKernelDriver(libusb_device_handle* h, int number) {
    if (!h || number < 0 || number >= interfaceCount(h)) return usb::kErrorNotFound;
    std::lock_guard lock(state().mutex);
    const std::u16string key = interfaceKey(h->device->path, number);
    // A claimed interface cannot take a driver back.
    if (state().claimed.count(key)) return usb::kErrorBusy;
    // Only the FTDI chips have a kernel driver that wants them.
    if (!h->device->chip) return usb::kErrorNotFound;
    return state().kernelDrivers.insert(key).second ? 0 : usb::kErrorBusy;
}

int setAutoDetachKernelDriver(libusb_device_handle* h, int enable) {
    if (!h) return kErrorInvalidParam;
    std::lock_guard lock(state().mutex);
    h->autoDetach = enable != 0;
    return 0;
}

// A kernel driver, or another handle, holds the interface until it lets it go; with
// auto-detach on, the claim takes it from the kernel driver and the release gives it back.
int claimInterface(libusb_device_handle* h, int number) {
    if (!h || number < 0 || number >= interfaceCount(h)) return usb::kErrorNotFound;
    const std::u16string key = interfaceKey(h->device->path, number);
    bool detached = false;
    {
        std::lock_guard lock(state().mutex);
        // Claiming again through the same handle succeeds and changes nothing.
        if (h->claimed.count(number)) return 0;
        if (state().claimed.count(key)) return usb::kErrorBusy;
        if (state().kernelDrivers.count(key)) {
            // A bound driver blocks the claim unless auto-detach is on. Then the driver is
            // detached and counted, and the handle notes it so the release binds it again.
            if (!h->autoDetach) return usb::kErrorBusy;
            state().kernelDrivers.erase(key);
            ++state().detaches[key];
            detached = true;
        }
        // The key is reserved before the lock is dropped, so a claim through another handle sees
        // it busy while the port or WinUSB is set up outside the lock.
        state().claimed.insert(key);
    }
    const bool ok = h->ftdi ? h->ftdi->claim(number) == 0 : winUsb().initialize(h->file, &h->iface);
    std::lock_guard lock(state().mutex);
    // On failure the reservation and any detach are undone, but the detach count stays raised.
    // Chips report busy here, and WinUSB an I/O error.
    if (!ok) {
        state().claimed.erase(key);
        if (detached) state().kernelDrivers.insert(key);
        return h->ftdi ? usb::kErrorBusy : kErrorIo;
    }
    h->claimed.insert(number);
    if (detached) h->detachedOnClaim.insert(number);
    return 0;
}

int releaseInterface(libusb_device_handle* h, int number) {
    if (!h || number < 0 || number >= interfaceCount(h)) return usb::kErrorNotFound;
    {
        std::lock_guard lock(state().mutex);
        // Only an interface this handle claimed can be released.
        if (!h->claimed.count(number)) return usb::kErrorNotFound;
    }
    if (h->ftdi) {
        h->ftdi->release(number);
    } else {
        winUsb().free(h->iface);
        // A WinUSB handle has a single interface, so there is only one iface to free.
        h->iface = nullptr;
    }
    const std::u16string key = interfaceKey(h->device->path, number);
    std::lock_guard lock(state().mutex);
    h->claimed.erase(number);
    state().claimed.erase(key);
    // A driver is bound again only if this handle's claim detached it; one removed by
    // detachKernelDriver stays off.
    if (h->detachedOnClaim.erase(number)) state().kernelDrivers.insert(key);
    return 0;
}

void closeDevice(libusb_device_handle* h) {
    if (!h) return;
    std::set<int> claimed;
    {
        std::lock_guard lock(state().mutex);
        // Copied under the lock, because releaseInterface erases from h->claimed while the loop
        // runs.
        claimed = h->claimed;
    }
    for (int number : claimed) releaseInterface(h, number);
    if (!h->ftdi) winUsb().closeFile(h->file);
    libusb_device* d = h->device;
    // The handle goes first, then its device reference, which may delete the device.
    delete h;
    unrefDevice(d);
}

int controlTransfer(libusb_device_handle* h, uint8_t requestType, uint8_t request, uint16_t value,
                    uint16_t index, unsigned char* data, uint16_t length, unsigned int) {
    if (!h) return kErrorInvalidParam;
    if (!h->ftdi) return kErrorPipe; // the WinUSB instruments take no vendor requests
    return h->ftdi->control(requestType, request, value, index, data, length);
}

int bulkTransfer(libusb_device_handle* h, unsigned char endpoint, unsigned char* data, int length,
                 int* transferred, unsigned int) {
    int moved = 0;
    // transferred is written in every case, and is 0 when there is no handle or nothing moved.
    const int r = !h        ? kErrorInvalidParam
                  : h->ftdi ? h->ftdi->bulk(endpoint, data, length, &moved)
                            : kErrorNotSupported; // the WinUSB side is asynchronous only
    if (transferred) *transferred = moved;
    return r;
}

// Index 0 is the language list, which libusb refuses to convert; a string the device does
// not have stalls.
int stringDescriptorAscii(libusb_device_handle* h, uint8_t index, unsigned char* data, int length) {
    // length must leave room for the terminating zero.
    if (!h || !data || length <= 0 || index == 0) return kErrorInvalidParam;
    std::string text;
    if (const auto& chip = h->device->chip) {
        if (index == 1 && chip->hasManufacturer)
            text = chip->manufacturer;
        else if (index == 2 && chip->hasProduct)
            text = chip->product;
        else if (index == 3 && chip->hasSerial)
            text = chip->serial;
        else
            return kErrorPipe;
    } else if (index <= 3) {
        const char* texts[] = {"pid.codes", "Simulated WinUSB instrument", ""};
        // For a WinUSB device, index 3 is the device path, narrowed character by character.
        text = index == 3 ? std::string(h->device->path.begin(), h->device->path.end())
                          : texts[index - 1];
    } else {
        return kErrorPipe;
    }
    // Copies at most length - 1 bytes and always terminates. Example: length 5 and "FTDI Chip"
    // give "FTDI" and return 4.
    const size_t n = std::min(text.size(), static_cast<size_t>(length - 1));
    std::memcpy(data, text.data(), n);
    data[n] = 0;
    return static_cast<int>(n);
}

int getConfiguration(libusb_device_handle* h, int* config) {
    if (!h || !config) return kErrorInvalidParam;
    *config = 1;
    return 0;
}

int setConfiguration(libusb_device_handle* h, int config) {
    if (!h) return kErrorInvalidParam;
    // Only configuration 1 exists.
    return config == 1 ? 0 : usb::kErrorNotFound;
}

libusb_transfer* allocTransfer(int) {
    // Returns the libusb_transfer at the start of a new SimTransfer, which sim() and freeTransfer
    // recover.
    return &(new SimTransfer)->usb;
}

void freeTransfer(libusb_transfer* t) {
    if (t) delete &sim(t);
}

libusb_context* contextOf(libusb_transfer* t) {
    return t->dev_handle->device->ctx;
}

int submitTransfer(libusb_transfer* t) {
    libusb_device_handle* h = t->dev_handle;
    if (h && h->ftdi) return kErrorNotSupported; // the chips take synchronous transfers only
    if (!h || !h->iface) return usb::kErrorNotFound;
    SimTransfer& s = sim(t);
    // Gives the overlapped record an event for handleEvents to wait on.
    s.io.ensureEvent();
    // Bit 7 of the endpoint address picks reading or writing.
    const auto call = (t->endpoint & 0x80) ? winUsb().readPipe : winUsb().writePipe;
    s.atOnce = call(h->iface, t->endpoint, t->buffer, static_cast<uint32_t>(t->length), &s.count,
                    s.io.system()) != 0;
    // A pending call is the normal asynchronous case. Any other failure is returned, and the
    // transfer is not queued.
    if (!s.atOnce && platform::lastSystemError() != platform::kErrorIoPending) return kErrorIo;
    libusb_context* ctx = contextOf(t);
    {
        std::lock_guard lock(ctx->mutex);
        // A transfer that finished at once is queued too, so its callback runs from handleEvents
        // and never inside the submit.
        ctx->outstanding.push_back(t);
    }
    // Wakes a handleEvents that is already waiting, so it starts watching this transfer.
    ctx->wake.set();
    return 0;
}

int cancelTransfer(libusb_transfer* t) {
    libusb_context* ctx = contextOf(t);
    {
        std::lock_guard lock(ctx->mutex);
        auto& out = ctx->outstanding;
        // A transfer already handed back cannot be cancelled.
        if (std::find(out.begin(), out.end(), t) == out.end()) return usb::kErrorNotFound;
    }
    // The transfer stays queued; handleEvents later picks up the aborted result and runs the
    // callback.
    winUsb().abortPipe(t->dev_handle->iface, t->endpoint);
    ctx->wake.set();
    return 0;
}

// The state of a submitted transfer: its libusb status once it is over, -1 while it is out.
int statusOf(libusb_transfer* t) {
    SimTransfer& s = sim(t);
    if (s.atOnce) return usb::kCompleted;
    // Polls without waiting (last argument 0); a call still pending reports kErrorIoIncomplete.
    if (winUsb().overlappedResult(t->dev_handle->iface, s.io.system(), &s.count, 0))
        return usb::kCompleted;
    switch (platform::lastSystemError()) {
    case platform::kErrorIoIncomplete:
        return -1;
    case 995: // aborted
        return usb::kCancelled;
    default:
        return usb::kError;
    }
}

// Hands back the transfers that are over, calling their callbacks as libusb does on the
// thread that handles events; waits for one at most the time-out.
int handleEvents(libusb_context* ctx, libusb_timeval* tv, int* completed) {
    // A null timeval waits without limit. Otherwise the time-out becomes whole milliseconds; for
    // example, 1 s and 500000 us give 1500.
    const uint32_t limit = tv ? static_cast<uint32_t>(tv->tv_sec * 1000 + tv->tv_usec / 1000)
                              : platform::kWaitInfinite;
    const uint32_t start = platform::tickMs();
    for (;;) {
        std::vector<std::pair<libusb_transfer*, int>> over;
        std::vector<platform::Event*> waits;
        {
            std::lock_guard lock(ctx->mutex);
            auto& out = ctx->outstanding;
            // Finished transfers leave the queue under the lock, and pending ones add their events
            // to the wait.
            for (auto it = out.begin(); it != out.end();) {
                const int status = statusOf(*it);
                if (status < 0) {
                    waits.push_back(sim(*it).io.ioEvent);
                    ++it;
                } else {
                    over.emplace_back(*it, status);
                    it = out.erase(it);
                }
            }
        }
        // Callbacks run after the lock is released, so a callback may submit or cancel without
        // deadlock.
        for (auto [t, status] : over) {
            t->status = status;
            t->actual_length = status == usb::kCompleted ? static_cast<int>(sim(t).count) : 0;
            if (t->callback) t->callback(t);
        }
        // Returns after any completion, or at once when the caller's completed flag is already
        // set.
        if (!over.empty() || (completed && *completed)) return 0;
        const uint32_t elapsed = platform::tickMs() - start;
        if (limit != platform::kWaitInfinite && elapsed >= limit) return 0;
        // The wake event goes last, so its index identifies it.
        waits.push_back(&ctx->wake);
        // Waits for the time left. A transfer's event loops round to collect it.
        const int woken = platform::waitAny(
            waits.data(), waits.size(), limit == platform::kWaitInfinite ? limit : limit - elapsed);
        // A submit, a withdrawal or an interruption returns, as libusb's handling does.
        if (woken == static_cast<int>(waits.size()) - 1) return 0;
    }
}

int clearHalt(libusb_device_handle*, unsigned char) {
    // Reports success without touching any pipe.
    return 0;
}

void interruptEventHandler(libusb_context* ctx) {
    ctx->wake.set();
}

} // namespace

const transport::LibUsb& simLibUsb() {
    // Built once, on the first call.
    static const transport::LibUsb f = [] {
        transport::LibUsb t;
        t.libusb_init = init;
        t.libusb_exit = exitContext;
        t.libusb_get_device_list = getDeviceList;
        t.libusb_free_device_list = freeDeviceList;
        t.libusb_get_device_descriptor = getDeviceDescriptor;
        t.libusb_get_active_config_descriptor = getActiveConfigDescriptor;
        t.libusb_free_config_descriptor = freeConfigDescriptor;
        t.libusb_get_bus_number = busNumber;
        t.libusb_get_device_address = deviceAddress;
        t.libusb_open = openDevice;
        t.libusb_close = closeDevice;
        t.libusb_kernel_driver_active = kernelDriverActive;
        t.libusb_detach_kernel_driver = detachKernelDriver;
        t.libusb_claim_interface = claimInterface;
        t.libusb_release_interface = releaseInterface;
        t.libusb_alloc_transfer = allocTransfer;
        t.libusb_free_transfer = freeTransfer;
        t.libusb_submit_transfer = submitTransfer;
        t.libusb_cancel_transfer = cancelTransfer;
        t.libusb_handle_events_timeout_completed = handleEvents;
        t.libusb_clear_halt = clearHalt;
        t.libusb_interrupt_event_handler = interruptEventHandler;
        return t;
    }();
    return f;
}

const SimLibUsbChips& simLibUsbChips() {
    // Members are filled in the order SimLibUsbChips declares them.
    static const SimLibUsbChips f{
        refDevice,        unrefDevice,          getConfigDescriptor,       getConfiguration,
        setConfiguration, attachKernelDriver,   setAutoDetachKernelDriver, controlTransfer,
        bulkTransfer,     stringDescriptorAscii};
    return f;
}

bool simUsbFtdiDriverAttached(const std::string& serial) {
    // The serial's position among the chip's channels is its interface number. A serial on no chip
    // reports no driver.
    for (const SimFtdiChip& chip : simFtdiChips())
        for (size_t i = 0; i < chip.channels.size(); ++i)
            if (chip.channels[i] == serial) {
                std::lock_guard lock(state().mutex);
                forgetResetChips();
                const std::u16string path = chipPath(chip);
                // A chip no host has looked at yet still has the driver the kernel bound.
                return !state().chipsSeen.count(path) ||
                       state().kernelDrivers.count(interfaceKey(path, static_cast<int>(i)));
            }
    return false;
}

void simUsbBindKernelDriver(const std::u16string& path) {
    std::lock_guard lock(state().mutex);
    // The key is bound as given, so a bare path means interface 0.
    state().kernelDrivers.insert(path);
}

uint32_t simUsbDetaches(const std::u16string& path) {
    std::lock_guard lock(state().mutex);
    auto at = state().detaches.find(path);
    return at == state().detaches.end() ? 0 : at->second;
}

void simUsbReset() {
    // Addresses and chipResets are kept. Claims held by open handles are forgotten along with the
    // rest.
    std::lock_guard lock(state().mutex);
    state().kernelDrivers.clear();
    state().detaches.clear();
    state().claimed.clear();
    state().chipsSeen.clear();
}

} // namespace zs::sim
#endif
