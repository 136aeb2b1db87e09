/*
 * Finds which USB driver libraries are loaded into the process and what the ZentrelSignal
 * library's trace says it bound, and turns both into lines for zsig list. UsbTrace must be built
 * before the library loads. It either points ZS_TRACE at a temporary file of its own, which it
 * deletes later, or notes how long the user's trace file already is. read() then parses only what
 * was written since. parseUsbTrace condenses those lines into a UsbReport. describeUsbDrivers uses
 * the report to filter the drivers found by loadedUsbDrivers, and describeRefused reports the
 * devices refused.
 */
#include "usb_drivers.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>

#ifdef _WIN32
#include <windows.h>
#else
#include <link.h>
#endif

namespace zsig {
namespace {

struct Known {
    const char* file; // the file name, or its start on Linux (versions follow)
    const char* link;
    const char* binding;
};
#ifdef _WIN32
constexpr Known kKnown[] = {{"ftd2xx.dll", "FTDI", "D2XX"}, {"winusb.dll", "WinUSB", "WinUSB"}};
#else
// On Linux these are name prefixes, because loaded files carry version suffixes such as
// libftdi1.so.2.
constexpr Known kKnown[] = {{"libftd2xx.so", "FTDI", "D2XX"},
                            {"libftdi1.so", "FTDI", "libftdi1"},
                            {"libusb-1.0.so", "WinUSB", "libusb-1.0"}};

// dl_iterate_phdr calls this once for each loaded object. Returning 0 keeps it iterating. An empty
// name matches no entry.
int collect(dl_phdr_info* info, size_t, void* out) {
    const std::string path = info->dlpi_name ? info->dlpi_name : "";
    // A path with no slash gives npos, and npos + 1 wraps to 0, so the whole path is used as the
    // name.
    const std::string name = path.substr(path.find_last_of('/') + 1);
    for (const Known& k : kKnown)
        if (name.rfind(k.file, 0) == 0)
            static_cast<std::vector<UsbDriver>*>(out)->push_back({k.link, k.binding, path});
    return 0;
}
#endif

} // namespace

std::vector<UsbDriver> loadedUsbDrivers() {
    std::vector<UsbDriver> drivers;
#ifdef _WIN32
    for (const Known& k : kKnown) {
        // GetModuleHandleA finds only modules already loaded; it never loads one.
        HMODULE module = GetModuleHandleA(k.file);
        if (!module) continue;
        char path[MAX_PATH] = {};
        GetModuleFileNameA(module, path, MAX_PATH);
        drivers.push_back({k.link, k.binding, path});
    }
#else
    dl_iterate_phdr(collect, &drivers);
#endif
    // "FTDI" sorts before "WinUSB". Stable sorting keeps table order within a link, so D2XX stays
    // ahead of libftdi1.
    std::stable_sort(drivers.begin(), drivers.end(),
                     [](const UsbDriver& a, const UsbDriver& b) { return a.link < b.link; });
    return drivers;
}

namespace {

// Settings that send the trace to standard error or ask for errors alone: nothing to read.
bool isTraceLevelWord(const std::string& setting) {
    return setting == "1" || setting == "debug" || setting == "error" ||
           setting.rfind("error:", 0) == 0;
}

} // namespace

UsbTrace::UsbTrace() {
    const char* set = std::getenv("ZS_TRACE");
    const std::string setting = set ? set : "";
    std::error_code e;
    if (setting.empty() || setting == "0") {
        // When ZS_TRACE is unset or "0", the trace goes to a file named from this object's address
        // and the clock. own_ makes the destructor remove it.
        path_ = std::filesystem::temp_directory_path(e) /
                ("zsig-usb-" + std::to_string(reinterpret_cast<uintptr_t>(this)) + "-" +
                 std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) +
                 ".trace");
        own_ = true;
#ifdef _WIN32
        // The variable is set in this process's environment, so the library loaded afterwards
        // writes its trace to the file.
        _putenv_s("ZS_TRACE", path_.string().c_str());
#else
        setenv("ZS_TRACE", path_.string().c_str(), 1);
#endif
    } else if (!isTraceLevelWord(setting)) {
        // The user's own file; at the error level alone it holds no driver lines to read.
        path_ = setting.rfind("debug:", 0) == 0 ? setting.substr(6) : setting;
        // Starting from the current size skips lines written before this command. A missing file
        // starts at 0.
        from_ = std::filesystem::file_size(path_, e);
        if (e) from_ = 0;
    }
}

UsbTrace::~UsbTrace() {
    if (!own_) return;
    std::error_code e;
    std::filesystem::remove(path_, e);
}

UsbReport UsbTrace::read() const {
    std::ifstream in(path_, std::ios::binary);
    // With no path or no readable file, known stays false, and describeUsbDrivers then names every
    // loaded driver.
    if (path_.empty() || !in) return {};
    in.seekg(static_cast<std::streamoff>(from_));
    std::ostringstream text;
    text << in.rdbuf();
    UsbReport r = parseUsbTrace(text.str());
    r.known = true;
    return r;
}

UsbReport parseUsbTrace(const std::string& lines) {
    UsbReport r;
    std::istringstream in(lines);
    // Each line is tested against the markers in this order, and only the first match counts.
    for (std::string line; std::getline(in, line);) {
        auto after = [&](const std::string& marker) -> std::optional<std::string> {
            const size_t at = line.find(marker);
            if (at == std::string::npos) return std::nullopt;
            return line.substr(at + marker.size());
        };
        if (auto name = after("USB: FTDI driver ")) {
            const std::string bound = name->substr(0, name->find(' '));
            // The first word after the marker is the binding. Any word other than libftdi1 is
            // recorded as D2XX.
            r.ftdi = bound == "libftdi1" ? "libftdi1" : "D2XX";
        } else if (auto tried = after("USB: no FTDI driver could be bound (tried ")) {
            // The list of files tried ends at the first colon.
            r.ftdiTried = tried->substr(0, tried->find(':'));
        } else if (after("USB: WinUSB through ") && line.find(" bound") != std::string::npos) {
            r.winUsb = true;
        } else if (after(" refused: permission denied")) {
            ++r.refused;
        }
    }
    return r;
}

std::string describeUsbDrivers(const std::vector<UsbDriver>& drivers, const UsbReport& report) {
    std::string line = "USB drivers:";
    bool ftdi = false;
    for (const UsbDriver& d : drivers) {
        // With a known report, FTDI drivers are named only when their binding is the one bound,
        // and the others only when WinUSB was bound. With D2XX and libftdi1 both loaded and
        // libftdi1 bound, only libftdi1 is named.
        if (report.known && (d.link == "FTDI" ? d.binding != report.ftdi : !report.winUsb))
            continue;
        // The first entry follows the colon with a space, and later entries follow a comma.
        line += (line.back() == ':' ? " " : ", ") + d.link + " through " + d.binding + " (" +
                d.path + ")";
        ftdi = ftdi || d.link == "FTDI";
    }
    // When no FTDI driver was named, the files tried come from the trace, or from the platform's
    // defaults when the trace gave none.
    if (!ftdi) {
        std::string tried = report.ftdiTried;
#ifdef _WIN32
        if (tried.empty()) tried = "ftd2xx.dll";
#else
        if (tried.empty()) tried = "libftd2xx.so, libftdi1.so.2";
#endif
        line += std::string(line.back() == ':' ? " " : ", ") + "no FTDI driver (tried " + tried +
                ": none could be loaded)";
    }
    return line;
}

std::string describeRefused(const UsbReport& report) {
    // Returns an empty string for zero refusals, the singular for one and the plural for more.
    if (report.refused == 0) return {};
    return std::to_string(report.refused) +
           (report.refused == 1 ? " FTDI device was" : " FTDI devices were") +
           " refused: permission denied: install `packaging/60-zentrel-signal.rules`, see README";
}

} // namespace zsig
