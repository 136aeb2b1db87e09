#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace zsig {

// A USB driver library the ZentrelSignal library has loaded into this process: which
// instruments it serves ("FTDI", "WinUSB"), the binding ("D2XX", "libftdi1", "libusb-1.0",
// "WinUSB") and the file it was loaded from.
struct UsbDriver {
    std::string link, binding, path;
};

// The driver libraries loaded now (after a list build has bound them), FTDI first.
std::vector<UsbDriver> loadedUsbDrivers();

// What the library said of its USB drivers in its trace while a command ran: which FTDI
// binding it bound (or which it tried), whether libusb (Linux) or WinUSB is bound, and how many
// FTDI devices it could not open.
struct UsbReport {
    bool known = false;    // the trace could be read
    std::string ftdi;      // "D2XX", "libftdi1", or empty
    std::string ftdiTried; // the files looked for when no FTDI driver could be bound
    bool winUsb = false;
    uint32_t refused = 0;
};

// Reads the library's trace for a command: turns the trace on into a file of its own when the
// user has not asked for one (so it must exist before the library is loaded), or reads what the
// user's trace file gains meanwhile.
class UsbTrace {
  public:
    UsbTrace();
    ~UsbTrace();
    UsbTrace(const UsbTrace&) = delete;
    UsbTrace& operator=(const UsbTrace&) = delete;
    UsbReport read() const;

  private:
    std::filesystem::path path_;
    std::uintmax_t from_ = 0;
    bool own_ = false;
};

// The report from trace lines.
UsbReport parseUsbTrace(const std::string& lines);

// One line for the user: the bindings used, or why there is none for FTDI instruments. With a
// known report only what the library really bound is named (libftdi1 maps libusb whether or
// not the library's own libusb binding started).
std::string describeUsbDrivers(const std::vector<UsbDriver>& drivers, const UsbReport& report);

// The line for FTDI devices that could not be opened; empty when there were none.
std::string describeRefused(const UsbReport& report);

} // namespace zsig
