/*
 * Drives one generator entry. open chooses a transport from the form of the name, wraps it in a
 * connection, and then identifies the device so its kind can be set. send and receive go through
 * whichever connection is held; with none they report 0 and read nothing. A module takes another
 * path: its identity is a fixed text chosen by the selected parser, and its replies go to a reader
 * thread rather than to receive. The free helpers turn a raw identification reply into trimmed
 * text, a kind and a maker-and-model prefix.
 */
#include "generators/gen_device.h"

#include "platform/clock.h"
#include "transport/ftdi_devices.h"

#include <algorithm>

namespace zs::generators {
namespace {

// These are fixed identities returned for modules, one per parser kind. shortNameOf cuts each of
// them after its second field.
const char kModuleIdentitySync[] = "Brevane,BRV-AX-410[DIN],,";
const char kModuleIdentityTagged[] = "Brevane,BRV-AX-410[DOUT],,";

} // namespace

GenDevice::GenDevice() {
    visa_ = visa();
    // VISA stays unavailable when the binding is missing or the default resource manager fails to
    // open. open then refuses every name that is neither a serial path nor a module name.
    if (visa_ && visa_->openDefaultRM(&visaManager_) == kVisaOk) visaAvailable_ = true;
}

GenDevice::~GenDevice() {
    close();
    // The manager is closed only after close() has dropped any VISA session opened from it.
    if (visaAvailable_) visa_->close(visaManager_);
}

bool GenDevice::openModule(const std::string& serial, bool tagged) {
    const transport::FtHandle h = transport::openFtdi(serial, true);
    if (h == transport::kNoFtdiHandle) return false;
    // The parser is set before the reader starts, because the thread parses with it and identify
    // reads parser_ to pick the fixed text.
    parser_ = tagged ? static_cast<protocol::CPacketProcess*>(&taggedParser_) : &syncParser_;
    kind_ = GenKind::Module;
    connection_ = moduleConnection(h, reader_);
    reader_.start(h, tagged, *parser_, module_);
    return true;
}

bool GenDevice::open(const std::string& name) {
    close();
    if (platform::isSerialPortName(name)) {
        auto port = platform::SerialPort::open(name);
        if (!port) return false;
        // Output mode 0 before anything else; the reply, if any, is not needed.
        static const char kOutputMode[] = "OUTM 0\r\n";
        port->write(kOutputMode, sizeof kOutputMode - 1);
        connection_ = serialConnection(std::move(port));
        kind_ = GenKind::Generic;
    } else if (name.starts_with("DIN_")) {
        // substr strips the prefix, so "DIN_A1" opens serial number "A1" with the sync parser, and
        // "DOUT_" strips 5 characters instead.
        if (!openModule(name.substr(4), false)) return false;
    } else if (name.starts_with("DOUT_")) {
        if (!openModule(name.substr(5), true)) return false;
    } else {
        ViSession instrument = 0;
        if (!visaAvailable_ ||
            visa_->open(visaManager_, name.c_str(), 0, 0, &instrument) != kVisaOk)
            return false;
        connection_ = visaConnection(*visa_, instrument);
        kind_ = GenKind::Generic;
    }
    // isOpen_ is set before identify, because identify returns empty while the device is closed.
    isOpen_ = true;
    name_ = name;
    identify(); // tells a "StanfordResearchSystems" generator apart
    return true;
}

void GenDevice::close() {
    if (!isOpen_) return;
    isOpen_ = false;
    // Resetting the connection does the real closing. name_ and kind_ keep their values.
    connection_.reset();
}

std::string GenDevice::identify() {
    if (!isOpen_) return {};
    if (kind_ == GenKind::Module)
        return parser_ == &syncParser_ ? kModuleIdentitySync : kModuleIdentityTagged;
    uint8_t reply[kIdentifyCapacity];
    uint32_t length = 0;
    if (send("*IDN?") != 0 || receive(reply, sizeof reply, length) != 0) return {};
    std::string text = identityText(reply, length);
    // kind_ changes only on an answered identify. A failed send or receive returns empty and
    // leaves the kind as it was.
    kind_ = identityKind(text);
    return text;
}

std::string GenDevice::shortName() {
    return shortNameOf(identify());
}

std::string identityText(const uint8_t* reply, uint32_t length) {
    // For example, a reported length of 300 keeps 255 bytes, and a reply "OK\r\n" becomes "OK".
    std::string text(reinterpret_cast<const char*>(reply),
                     std::min<uint32_t>(length, kIdentifyCapacity - 1));
    while (!text.empty() && (text.back() == '\t' || text.back() == '\n' || text.back() == '\r' ||
                             text.back() == ' '))
        text.pop_back();
    return text;
}

GenKind identityKind(std::string_view identity) {
    return identity.find("StanfordResearchSystems") != std::string_view::npos ? GenKind::Stanford
                                                                              : GenKind::Generic;
}

std::string shortNameOf(std::string_view identity) {
    const size_t first = identity.find(',');
    if (first == std::string_view::npos) return {};
    const size_t second = identity.find(',', first + 1);
    if (second == std::string_view::npos) return {};
    // For example, "A,B,C,D" gives "A,B".
    return std::string(identity.substr(0, second));
}

int32_t GenDevice::send(std::string_view text) {
    // With no connection, sending counts as success.
    return connection_ ? connection_->send(text) : 0;
}

int32_t GenDevice::receive(uint8_t* buffer, uint32_t capacity, uint32_t& length) {
    // length is zeroed first, so a refused or absent read never leaves a stale count.
    length = 0;
    if (!buffer || capacity < 2) return kGenFailed;
    return connection_ ? connection_->receive(buffer, capacity, length) : 0;
}

} // namespace zs::generators
