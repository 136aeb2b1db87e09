#pragma once
// FTDI chips at the USB level, for the libusb stand-in: the simulated D2XX devices grouped
// into chips as D2XX names their channels, each with the ids, bcdDevice, interfaces, endpoints
// and strings of a chip type, and a port per channel that answers FTDI's vendor requests and
// bulk transfers as the chip does (the divisor decoded to the rate the chip really makes, two
// modem-status bytes in front of every packet of data in). Hosts such as libftdi1 therefore
// meet the same simulated instruments a D2XX host meets.
#ifndef _WIN32
#include "transport/d2xx.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zs::sim {

inline constexpr uint16_t kFtdiVendor = 0x0403;

struct FtdiChipType {
    const char* name;
    uint16_t product;
    uint16_t bcdDevice; // how hosts tell the chip types apart
    int channels;
    uint16_t maxPacket; // 64 on full-speed chips, 512 on high-speed ones
    bool highSpeed;     // 120 MHz baud clock and the H chips' divisor layout
};

// The chip type named ("ft232r", "ftx", "ft2232d", "ft232h", "ft2232h", "ft4232h"), or null.
const FtdiChipType* ftdiChipType(std::string_view name);
// The high-speed chip with this many channels, for devices that name no type.
const FtdiChipType& defaultFtdiChipType(int channels);

// The rate in bits per second a chip runs at for the set-baud-rate request's value and index
// (divisor with its three fractional bits; the clock switch and the fraction's high bit in the
// index where the chip type puts them); 0 for a divisor the chip cannot use.
uint32_t ftdiChipRate(const FtdiChipType& type, uint16_t value, uint16_t index);

// A chip on the bus: the simulated devices that are its channels, in channel order.
struct SimFtdiChip {
    std::string key; // the first channel's D2XX serial number: names the chip to the tests
    const FtdiChipType* type = nullptr;
    std::string manufacturer = "FTDI", product, serial;
    bool hasManufacturer = true, hasProduct = true, hasSerial = true;
    bool denied = false; // opening refused for lack of permission
    std::vector<std::string> channels;
};

// The chips made of the present simulated devices, in the devices' order.
std::vector<SimFtdiChip> simFtdiChips();

// One open chip: a port per claimed interface on the channel's simulated device.
class SimFtdiPort {
  public:
    explicit SimFtdiPort(SimFtdiChip chip) : chip_(std::move(chip)) {}
    ~SimFtdiPort();
    SimFtdiPort(const SimFtdiPort&) = delete;
    SimFtdiPort& operator=(const SimFtdiPort&) = delete;

    const SimFtdiChip& chip() const { return chip_; }

    // libusb results: 0, or a negative libusb error.
    int claim(int interfaceNumber);
    int release(int interfaceNumber);

    // A vendor request on the control pipe: bytes moved, or a negative libusb error (a stall
    // for a request the chip does not know).
    int control(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                unsigned char* data, uint16_t length);
    // A bulk transfer on one of the chip's endpoints; `transferred` is set even on failure.
    int bulk(uint8_t endpoint, unsigned char* data, int length, int* transferred);

  private:
    struct Channel {
        transport::FtHandle handle = transport::kNoFtdiHandle;
        uint8_t latencyMs = 16;
        uint8_t eventChar = 0, eventEnabled = 0, errorChar = 0, errorEnabled = 0;
        bool breakOn = false;
    };
    Channel* channelFor(uint16_t index);
    int bulkIn(Channel& c, unsigned char* data, int length, int* transferred);

    SimFtdiChip chip_;
    mutable std::mutex mutex_;
    std::vector<Channel> channels_{4};
};

} // namespace zs::sim
#endif
