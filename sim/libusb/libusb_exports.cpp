// The libusb-1.0 stand-in as a shared library under libusb's file name (its functions are in
// libusb_functions.cpp), so that the shipped library, and libftdi1, bind it as they bind the
// real one. The ZsSimUsb_ functions let a test that loaded it plug WinUSB instruments in and
// read what they saw; the ZsSimD2xx_ ones do the same for the FTDI instruments.
#include "sim/d2xx/sim_library_folder.h"
#include "sim/libusb/libusb_functions.h"
#include "sim/records/instrument_records.h"
#include "sim/sim_export.h"
#include "sim/sim_libusb.h"
#include "sim/stream/plugged_instruments.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

using zs::sim::PluggedWinUsb;
using zs::sim::SimWinUsb;
using zs::transport::LibUsb;

namespace {

std::mutex g_mutex;
std::vector<PluggedWinUsb>& plugged() {
    static std::vector<PluggedWinUsb> all;
    return all;
}

bool plug(const char* text) {
    try {
        auto added = zs::sim::plugWinUsbInstruments(
            text, zs::sim::referenceDescription(zs::sim::simLibraryFolder()));
        if (!added) return false;
        std::lock_guard lock(g_mutex);
        for (auto& p : *added) plugged().push_back(std::move(p));
        return true;
    } catch (const std::exception&) {
        return false; // no description source beside the library
    }
}

std::u16string wide(const char* path) {
    const std::string narrow = path ? path : "";
    return std::u16string(narrow.begin(), narrow.end());
}

} // namespace

// The instruments named by ZS_SIM_WINUSB (and the FTDI ones ZS_SIM_D2XX names) are plugged
// in before the first call sees devices.
void zs::sim::beforeLibUsbCall() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (const char* text = std::getenv("ZS_SIM_WINUSB")) plug(text);
        zs::sim::plugFromEnvironment();
    });
}

// --- Control of the simulator by a test (C calling convention) --------------------------------

// Unplugs every instrument and forgets the kernel drivers.
SIM_EXPORT void ZsSimUsb_Reset() {
    std::vector<PluggedWinUsb> gone;
    {
        std::lock_guard lock(g_mutex);
        gone.swap(plugged());
    }
    for (auto& p : gone) p.stream->stop();
    SimWinUsb::instance().reset();
    zs::sim::simUsbReset();
}

// Plugs in WinUSB instruments described as ZS_SIM_WINUSB describes them; 1 when the text was
// understood (and its devices added), else 0.
SIM_EXPORT int ZsSimUsb_Plug(const char* text) {
    return text && plug(text) ? 1 : 0;
}

// The commands the instrument at `path` received, decoded, one a line, copied into `out` as
// far as it fits; the length of the whole text, or -1 for an unknown path.
SIM_EXPORT int ZsSimUsb_Commands(const char* path, char* out, uint32_t capacity) {
    std::shared_ptr<zs::sim::WinUsbStreamInstrument> stream;
    {
        std::lock_guard lock(g_mutex);
        for (auto& p : plugged())
            if (p.path == wide(path)) stream = p.stream;
    }
    if (!stream) return -1;
    std::ostringstream text;
    for (const auto& c : stream->log.all()) text << c << '\n';
    return copyText(text.str(), out, capacity);
}

// A kernel driver bound to the instrument's interface, which the host must detach.
SIM_EXPORT void ZsSimUsb_BindKernelDriver(const char* path) {
    zs::sim::simUsbBindKernelDriver(wide(path));
}

// 1 when the kernel's serial driver holds the FTDI chip channel with this D2XX serial
// number, 0 when a host has detached it (or there is no such channel).
SIM_EXPORT int ZsSimUsb_FtdiDriverAttached(const char* serial) {
    return serial && zs::sim::simUsbFtdiDriverAttached(serial) ? 1 : 0;
}

// How many times a kernel driver was detached from the instrument.
SIM_EXPORT uint32_t ZsSimUsb_Detaches(const char* path) {
    return zs::sim::simUsbDetaches(wide(path));
}

// The signal blocks the instrument has played (raw-signal mode); -1 for an unknown path.
SIM_EXPORT int ZsSimUsb_OutputBlocks(const char* path) {
    auto& usb = SimWinUsb::instance();
    return usb.locked([&] {
        const zs::sim::SimWinUsbDevice* d = usb.find(wide(path));
        return d ? static_cast<int>(d->output.size()) : -1;
    });
}
