/*
 * Lists the WinUSB interfaces, opens each one and runs a fixed frame exchange to identify the
 * instrument before keeping it. enumerateWinUsb walks up to 100 interfaces and shares one write
 * block, one read block and one stop event across all of them, handing each open handle to
 * identify through a Link. identify turns the stream off, says hello, asks for the identity, then
 * collects the streamed identification record and applies type, program, serial and decoded rows.
 * An identified interface is attached to a new list record or, when one is given, to that record,
 * which ends the walk.
 */
#include "discovery/winusb_enumeration.h"

#include "platform/clock.h"
#include "platform/text.h"
#include "protocol/command_codes.h"
#include "protocol/winusb_frame.h"
#include "state/library.h"
#include "telemetry/record_decoder.h"
#include "trace/trace.h"
#include "transport/winusb_binding.h"
#include "transport/winusb_devices.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

namespace zs::discovery {

using state::DevStruct;

namespace {

using protocol::kWinUsbFrameSize;
using protocol::word;
using Code = protocol::CommandCode;

// Borrows the caller's I/O blocks and stop event by reference, so it must not outlive them.
struct Link {
    void* handle;
    platform::Overlapped& writeIo;
    platform::Overlapped& readIo;
    platform::Event& stop;
};

// Little-endian word at a word index: bytes 0x34, 0x12 at index 0 give 0x1234.
uint16_t frameWord(const uint8_t* f, uint32_t index) {
    return static_cast<uint16_t>(f[2 * index] | f[2 * index + 1] << 8);
}

// A short write counts as a failure: only a whole frame is success.
bool sendFrame(Link& link, const protocol::WinUsbFrame& frame) {
    return transport::winUsbWrite(link.handle, frame.data(), kWinUsbFrameSize, &link.stop,
                                  link.writeIo) == kWinUsbFrameSize;
}

// A command of two words, in the frame of one command or with another control word.
bool sendCommand(Link& link, uint16_t code, uint16_t value) {
    return sendFrame(link, protocol::winUsbCommandFrame(protocol::wordBytes({code, value})));
}
bool sendWithControl(Link& link, uint16_t control, uint16_t code, uint16_t value) {
    const protocol::Bytes payload = protocol::wordBytes({code, value});
    return sendFrame(link, protocol::winUsbFrame(control, payload.data(), payload.size()));
}

// One 512-byte frame, waiting no later than `deadline`. A read that does not come in time is
// withdrawn and collected before the frame it was posted into goes. Shorter transfers are
// passed over: what an instrument streamed before a reconnect may still wait in the pipe.
bool readFrame(Link& link, uint8_t* frame, uint32_t deadline) {
    for (;;) {
        // The signed difference survives tick wraparound. A deadline of 5 with the tick at
        // 0xFFFFFFF0 gives 21 ms left.
        const int32_t left = static_cast<int32_t>(deadline - platform::tickMs());
        uint32_t count = 0;
        // With the deadline passed, the read is still posted with a zero wait. Any outcome other
        // than Done ends the read as a failure.
        if (transport::winUsbReadWithin(link.handle, frame, kWinUsbFrameSize, &link.stop,
                                        link.readIo, left > 0 ? static_cast<uint32_t>(left) : 0,
                                        count) != transport::PipeState::Done)
            return false;
        if (count == kWinUsbFrameSize) return true;
        // A short transfer is dropped, and reading goes on only while the deadline is still ahead.
        if (static_cast<int32_t>(deadline - platform::tickMs()) <= 0) return false;
    }
}

// The identification and description exchange: null when the record was applied, else why not.
const char* identify(Link& link, DevStruct& d) {
    uint8_t f[kWinUsbFrameSize];
    constexpr const char* kSendFailed = "a command frame could not be sent";
    // The control word of a last fragment of two words.
    const auto kLast2 = static_cast<uint16_t>(protocol::kWinUsbLastFragment | 2);
    // Stream off, then again with the hello control word.
    if (!sendCommand(link, word(Code::Mode), 0)) return kSendFailed;
    if (!sendWithControl(link, protocol::kWinUsbHelloControl, word(Code::Mode), 0))
        return kSendFailed;
    // One deadline covers the whole hello wait, so frames that do not match cannot make it last
    // longer.
    const uint32_t helloDeadline = platform::tickMs() + 500;
    for (;;) {
        if (!readFrame(link, f, helloDeadline)) return "no hello frame within 500 ms";
        // The hello reply is a reply word, a last-fragment control of two words, then two hello
        // marks.
        if (frameWord(f, 0) == protocol::kWinUsbReply && frameWord(f, 1) == kLast2 &&
            frameWord(f, 2) == protocol::kWinUsbHelloMark &&
            frameWord(f, 3) == protocol::kWinUsbHelloMark)
            break;
    }
    // The identity request: two zero words.
    if (!sendCommand(link, 0, 0)) return kSendFailed;
    if (!readFrame(link, f, platform::tickMs() + 500)) return "no identity frame within 500 ms";
    if (frameWord(f, 0) != protocol::kWinUsbReply ||
        !(frameWord(f, 1) & protocol::kWinUsbLastFragment) || frameWord(f, 2) != 0 ||
        frameWord(f, 4) != protocol::kWinUsbIdentityMark)
        return "the identity frame is malformed";
    // The serial is words 6 (low) and 7 (high): 0x5678 and 0x0001 give 0x00015678.
    const uint16_t type = frameWord(f, 3);
    const uint32_t serial = frameWord(f, 6) | static_cast<uint32_t>(frameWord(f, 7)) << 16;

    if (!sendCommand(link, word(Code::Mode), word(protocol::ModeKind::IdentificationRecord)))
        return kSendFailed;
    // One deadline covers every fragment of the record, not each one.
    const uint32_t deadline = platform::tickMs() + 700;
    std::vector<uint8_t> words;
    for (;;) {
        if (!readFrame(link, f, deadline))
            return "the identification record was not complete within 700 ms";
        // Frames that are not stream fragments, such as late replies, are passed over.
        if (frameWord(f, 0) != protocol::kWinUsbStreamFragment) continue;
        const uint16_t w1 = frameWord(f, 1);
        const uint32_t n = protocol::winUsbFragmentWords(w1);
        // A fragment's payload starts at byte 4, after its two header words. Its n words add 2n
        // bytes.
        words.insert(words.end(), f + 4, f + 4 + 2 * n);
        if (w1 & protocol::kWinUsbLastFragment) break;
    }
    // Four bytes are the least that hold the type and program words. The record's first word must
    // repeat the identity's type. Every earlier return leaves the record untouched.
    if (words.size() < 4 || frameWord(words.data(), 0) != type)
        return "the identification record is not of the identity's type";
    d.state.deviceType = type;
    d.state.programNumber = frameWord(words.data(), 1);
    const auto& table = state::lib().description;
    // The type must be set before this, since the layout is chosen by it.
    const bool shaped = d.selectLayout(table);
    // The layout selection clears the serial number; the identity frame's stands unless the
    // record carries one of its own.
    d.state.serialNumber = serial;
    // Without a layout the record keeps type, program and serial but gets no decoded rows. Either
    // way it counts as identified.
    if (shaped)
        telemetry::decodeCheckedByTable(table, std::span<const uint8_t>(words), d.rows, d.state);
    return nullptr;
}

} // namespace

void enumerateWinUsb(const std::shared_ptr<DevStruct>& given) {
    using transport::WinUsbInterfaces;
    const WinUsbInterfaces interfaces;
    // Without a driver or a readable list, nothing is opened and the given record stays unbound.
    switch (interfaces.listing()) {
    case WinUsbInterfaces::Listing::NoDriver:
        ZS_TRACE_LINE("WinUSB: no driver bound: no WinUSB instrument can be listed");
        return;
    case WinUsbInterfaces::Listing::Unreadable:
        ZS_TRACE_LINE("WinUSB: the instruments' interface list cannot be read");
        return;
    case WinUsbInterfaces::Listing::Ready:
        break;
    }
    // The events are created once and reused for every interface.
    platform::Overlapped writeIo, readIo;
    writeIo.ensureEvent();
    readIo.ensureEvent();
    // Since stop never fires, each transfer ends only by completing or by its wait running out.
    platform::Event stop(platform::Event::Reset::Auto, false); // never signalled

    for (uint32_t index = 0; index < 100; ++index) {
        std::u16string path;
        uint32_t error = 0;
        // End stops the walk. Skip passes over an entry whose path could not be read.
        const WinUsbInterfaces::Entry entry = interfaces.at(index, path, error);
        if (entry == WinUsbInterfaces::Entry::End) {
            ZS_TRACE_LINE("WinUSB: ", index, index == 1 ? " interface" : " interfaces", " listed");
            break;
        }
        if (entry == WinUsbInterfaces::Entry::Skip) {
            ZS_TRACE_LINE("WinUSB interface ", index, ": path unreadable (error ", error, ")");
            continue;
        }
        // Built only when a trace line needs it.
        const auto name = [&] { return "WinUSB " + platform::utf8FromUtf16(path); };
        void* handle = nullptr;
        void* file = transport::kInvalidFile;
        const transport::WinUsbOpening opening = transport::openWinUsbInterface(path, handle, file);
        if (opening == transport::WinUsbOpening::FileRefused) {
            ZS_TRACE_LINE(name(), ": open failed (another program has it, or it went)");
            continue;
        }
        if (opening == transport::WinUsbOpening::NotInitialised) {
            ZS_TRACE_LINE(name(), ": WinUSB initialisation failed");
            continue;
        }
        ZS_TRACE_LINE(name(), ": opened");
        // A given record is reused for each interface tried until one is identified.
        std::shared_ptr<DevStruct> record = given ? given : std::make_shared<DevStruct>();
        Link link{handle, writeIo, readIo, stop};
        const char* refused = identify(link, *record);
        if (!refused) {
            ZS_TRACE_LINE(name(), ": identified: type ", record->state.deviceType, ", program ",
                          record->state.programNumber, ", serial ", record->state.serialNumber);
            // The record now owns the handle and file. A refused interface is released below
            // instead.
            transport::attachWinUsb(*record, handle, file);
            record->winUsbPath = path;
            if (!given) {
                state::lib().devices.push_back(record);
            } else {
                break; // the given record holds one instrument
            }
        } else {
            ZS_TRACE_LINE(name(), ": identification gave up: ", refused, "; closed");
            transport::releaseWinUsb(handle, file);
        }
    }
}

} // namespace zs::discovery
