#include "generators/gen_registry.h"

#include "platform/clock.h"
#include "platform/little_endian.h"
#include "platform/serial_port.h"
#include "state/lookup.h"
#include "transport/ftdi_devices.h"
#include "transport/ftdi_transport.h"

#include <algorithm>
#include <map>
#include <memory>

namespace zs::generators {
namespace {

using transport::FtHandle;

constexpr uint32_t kAnswerWaitMs = 500;
constexpr uint32_t kReplyRead = 1024;
constexpr uint32_t kReplyCounted = 1023;
constexpr uint32_t kModuleRead = 1024;
constexpr uint32_t kModuleScanLimit = 16 * kModuleRead;
constexpr uint32_t kModuleRate = 115200;
const char kVisaUsbResources[] = "USB[0-9]*::?*INSTR";

struct FtdiModule {
    FtHandle handle;
    bool tagged;
    std::string serial;
};

void closeAll(std::vector<FtdiModule>& modules) {
    for (auto& m : modules) transport::closeFtdi(m.handle);
    modules.clear();
}

// FTDI devices that may be output modules, opened. A "QRNT" device stands alone: what was
// recorded before it is closed and dropped, and the scan ends there.
std::vector<FtdiModule> openFtdiCandidates() {
    std::vector<FtdiModule> found;
    uint32_t status = 0;
    const uint32_t count = transport::countFtdiDevices(status).value_or(0);
    for (uint32_t i = 0; i < count; ++i) {
        const auto serial = transport::ftdiSerialAt(i);
        if (!serial) continue;
        const std::string& number = *serial;
        const bool secondChannel = number.size() > 7 && number.back() == 'B';
        const FtHandle h = transport::openFtdi(number);
        if (h == transport::kNoFtdiHandle) continue;
        const auto description = transport::ftdiStoredDescription(h, status);
        if (!description) {
            transport::closeFtdi(h);
            continue;
        }
        const std::string& text = *description;
        if (text == "QRNT") {
            closeAll(found);
            found.push_back({h, false, number});
            break;
        }
        if (text == "Brevane DOUT20")
            found.push_back({h, !secondChannel, number});
        else if (text == "Brevane DOUT21")
            found.push_back({h, false, number});
        else
            transport::closeFtdi(h);
    }
    return found;
}

// One stop bit, no handshake: the modules' own line.
void setUpLine(FtHandle h) {
    transport::ftdiSetLine(h, 0);
    transport::ftdiSetRate(h, kModuleRate);
    transport::ftdiSetHandshake(h, false);
}

// Whether a status packet is among the bytes the module has queued. Everything queued is
// looked at (up to a bound), so stale bytes in front of the first status do not hide it.
bool sendsStatus(FtHandle h, protocol::CPacketProcess& parser) {
    for (uint32_t total = 0; total < kModuleScanLimit;) {
        uint8_t bytes[kModuleRead];
        const uint32_t got = transport::ftdiTakeWaiting(h, bytes, kModuleRead);
        if (got == 0) return false;
        total += got;
        uint32_t position = 0;
        while (parser.process(bytes, got, position)) {
            const uint8_t* p = parser.payload();
            if (parser.payloadLength() >= kModulePacketMinimum &&
                platform::le16(p) == kModuleStatus)
                return true;
        }
    }
    return false;
}

bool acceptReply(const char* reply, uint32_t length) {
    if (length == 0) return false;
    const auto commas = std::count(reply, reply + length, ',');
    const char last = reply[length - 1];
    return commas == 3 && (last == '\r' || last == '\n');
}

} // namespace

std::vector<std::string> scanGenerators(GenDevice& probe) {
    // Every port that opens is asked at once; the answers are collected after one wait.
    std::map<std::string, std::unique_ptr<platform::SerialPort>> ports;
    for (const auto& path : platform::serialPortCandidates()) {
        auto port = platform::SerialPort::open(path);
        if (!port) continue;
        static const char kQuery[] = "*IDN?\r\n";
        port->write(kQuery, sizeof kQuery - 1);
        ports[path] = std::move(port);
    }

    std::vector<FtdiModule> modules = openFtdiCandidates();
    for (const auto& m : modules) setUpLine(m.handle);

    platform::sleepMs(kAnswerWaitMs);

    std::vector<std::string> names;
    for (auto& [path, port] : ports) {
        char reply[kReplyRead];
        const int32_t n = port->read(reply, sizeof reply);
        if (n > 0 &&
            acceptReply(reply, std::min<uint32_t>(static_cast<uint32_t>(n), kReplyCounted)))
            names.push_back(path);
        port.reset();
    }

    if (probe.visaAvailable()) {
        const VisaApi& v = *probe.visaApi();
        ViSession findList = 0;
        uint32_t count = 0;
        char description[kVisaDescriptionLength] = {};
        // A find list that was made is closed, even one that found nothing.
        if (v.findRsrc(probe.visaManager(), kVisaUsbResources, &findList, &count, description) ==
            kVisaOk) {
            if (count >= 1) {
                description[kVisaDescriptionLength - 1] = '\0';
                names.emplace_back(description);
            }
            for (uint32_t i = 1; i < count; ++i) {
                char next[kVisaDescriptionLength] = {};
                if (v.findNext(findList, next) != kVisaOk) continue;
                next[kVisaDescriptionLength - 1] = '\0';
                names.emplace_back(next);
            }
            v.close(findList);
        }
    }

    // Each module gets a parser of its own, so a packet one module left unfinished cannot
    // join the next module's bytes.
    for (const bool tagged : {false, true}) {
        for (const auto& m : modules) {
            if (m.tagged != tagged) continue;
            std::unique_ptr<protocol::CPacketProcess> parser;
            if (tagged)
                parser = std::make_unique<protocol::CDoutPacketProcess>(kParserBufferSize);
            else
                parser = std::make_unique<protocol::CDinPacketProcess>(kParserBufferSize);
            if (sendsStatus(m.handle, *parser))
                names.push_back((tagged ? "DOUT_" : "DIN_") + m.serial);
        }
    }
    closeAll(modules);
    return names;
}

int32_t buildGenList(state::GeneratorList& list) {
    list.clear(); // each generator closes as it goes
    std::vector<std::string> names;
    {
        GenDevice probe;
        names = scanGenerators(probe);
    }
    for (auto& name : names) {
        auto generator = std::make_unique<GenDevice>();
        generator->entryName = std::move(name);
        list.push_back(std::move(generator));
    }
    return static_cast<int32_t>(list.size());
}

GenDevice* findGenerator(state::GeneratorList& list, int32_t index) {
    auto* entry = state::findByPosition(list, index);
    return entry ? static_cast<GenDevice*>(entry->get()) : nullptr;
}

} // namespace zs::generators
