// zsig list: builds the device list (USB, or one Wi-Fi instrument, or the Ethernet ones)
// and shows one line per instrument.
#include "list_command.h"

#include "usb_drivers.h"

#include <algorithm>
#include <cstdio>
#include <memory>

namespace zsig {

// The Wi-Fi path attaches one instrument and throws when it does not answer. The Ethernet path
// attaches at the address, or at none when it is empty. USB builds the full list. In every case
// the count comes from the library afterwards.
int buildDeviceList(const zs::host::Library& lib, const ListRequest& request) {
    if (request.wifi) {
        const std::u16string address = utf16(request.address);
        int32_t index = -1;
        if (!ZS_HOST_GET(lib, K427_AttachWiFiDevice)(nullptr, wideText(address), &index))
            throw Failure("no Wi-Fi instrument answered at " + request.address);
    } else if (request.ethernet) {
        const std::u16string address = utf16(request.address);
        int32_t index = -1;
        // The Ethernet result is not checked: a search that finds nothing shows up as a count of
        // 0.
        ZS_HOST_GET(lib, K427_AttachEthDevice)
        (request.address.empty() ? nullptr : wideText(address), &index);
    } else {
        ZS_HOST_GET(lib, K427_BuildFList)();
    }
    return ZS_HOST_GET(lib, K427_GetDeviceCount)();
}

const char* linkName(const ListRequest& request) {
    return request.wifi ? "Wi-Fi" : request.ethernet ? "Ethernet" : "USB";
}

void printDeviceHeading() {
    std::printf("%-5s  %-5s  %-10s  %-8s  %-8s  %s\n", "index", "type", "serial", "channels",
                "link", "online");
}

// Rows cover positions first..end-1. A serial number of -1 is shown as "-", and any other value is
// printed unsigned.
void printDevices(const zs::host::Library& lib, int first, int end, const char* link) {
    for (int i = first; i < end; ++i) {
        const int32_t vin = ZS_HOST_GET(lib, K427_GetDeviceVIN)(i);
        // 16 bytes hold the 10 digits of the largest 32-bit value plus the terminating zero.
        char serial[16];
        if (vin == -1)
            std::snprintf(serial, sizeof serial, "-");
        else
            std::snprintf(serial, sizeof serial, "%u", static_cast<unsigned>(vin));
        std::printf("%-5d  %-5d  %-10s  %-8d  %-8s  %s\n", i,
                    ZS_HOST_GET(lib, K427_GetDeviceType)(i), serial,
                    ZS_HOST_GET(lib, K427_GetChannelN)(i), link,
                    ZS_HOST_GET(lib, K427_IsDeviceOnLine)(i) ? "yes" : "no");
    }
}

int runList(const zs::host::Library& lib, const ListRequest& request, const UsbTrace* trace) {
    const int count = buildDeviceList(lib, request);
    // Only a USB search gets the report of driver libraries.
    const bool usb = !request.wifi && !request.ethernet;
    if (usb) {
        const auto drivers = loadedUsbDrivers();
        const UsbReport report = trace ? trace->read() : UsbReport{};
        const std::string line = describeUsbDrivers(drivers, report);
        std::printf("%s\n", line.c_str());
        if (const std::string refused = describeRefused(report); !refused.empty())
            std::printf("%s\n", refused.c_str());
        // Without an FTDI driver the list builder stops before it looks at any USB device:
        // nothing is wrong with the search, there is nothing to search with.
        const bool ftdi = line.find("FTDI through") != std::string::npos;
        // With no devices and no FTDI driver, the driver line already explains the empty list, so
        // the command returns 0 instead of failing.
        if (count == 0 && !ftdi) {
            std::printf("no USB instruments listed: no FTDI driver could be loaded (the README "
                        "says which)\n");
            return 0;
        }
    }
    // The list is freed before throwing, as it is after printing.
    if (count == 0) {
        ZS_HOST_GET(lib, K427_FreeFList)();
        throw Failure("no instruments found");
    }
    printDeviceHeading();
    printDevices(lib, 0, count, linkName(request));
    ZS_HOST_GET(lib, K427_FreeFList)();
    return 0;
}

void addLinkOptions(CLI::App& command, ListRequest& request) {
    CLI::Option* wifi = command.add_option("--wifi", request.address,
                                           "The Wi-Fi instrument at this address instead of USB");
    CLI::Option* eth =
        command
            .add_option("--eth", request.address,
                        "Ethernet instruments at this address (none: every adapter's broadcast "
                        "address) instead of USB")
            ->expected(0, 1);
    // Both options write the same address field, so CLI11 rejects a command line that gives both.
    wifi->excludes(eth);
    // Which of them was given is known once the line is parsed.
    command.parse_complete_callback([&request, wifi, eth] {
        request.wifi = wifi->count() > 0;
        request.ethernet = eth->count() > 0;
    });
}

void addListCommand(CLI::App& app, Context& context) {
    auto request = std::make_shared<ListRequest>();
    CLI::App* cmd = context.command(app, "list", "List the instruments found, one line each",
                                    [request](Context& c) {
                                        // Before the library loads: it reads its trace setting
                                        // then.
                                        std::unique_ptr<UsbTrace> trace;
                                        // The trace is made before c.library() loads the library,
                                        // because the library reads ZS_TRACE as it loads. Only a
                                        // USB search reads it.
                                        if (!request->wifi && !request->ethernet)
                                            trace = std::make_unique<UsbTrace>();
                                        return runList(c.library(), *request, trace.get());
                                    });
    addLinkOptions(*cmd, *request);
}

} // namespace zsig
