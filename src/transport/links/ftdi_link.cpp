#include "platform/pauses.h"
#include "transport/device_link.h"
#include "transport/ftdi_transport.h"
#include "transport/links/links.h"

namespace zs::transport::links {
namespace {

bool isOpen(const DeviceLink& link) {
    return link.ftdiHandle != kNoFtdiHandle;
}

uint32_t write(DeviceLink& link, const uint8_t* buffer, uint32_t length, platform::Event* stop,
               platform::Overlapped& io) {
    return ftdiWrite(link.ftdiHandle, buffer, length, stop, io);
}

// An FTDI read ends on completion or stop; it has no time-out.
uint32_t read(DeviceLink& link, uint8_t* buffer, uint32_t length, platform::Event* stop,
              platform::Overlapped& io, int32_t*, uint32_t) {
    return ftdiRead(link.ftdiHandle, buffer, length, stop, io);
}

uint32_t readAvailable(DeviceLink& link, uint8_t* buffer, uint32_t length, platform::Event* stop,
                       platform::Overlapped& io, int32_t*, uint32_t) {
    const uint32_t waiting = ftdiWaiting(link.ftdiHandle);
    if (waiting == 0) return 0;
    return ftdiRead(link.ftdiHandle, buffer, waiting < length ? waiting : length, stop, io);
}

uint32_t takeWaiting(DeviceLink& link, uint8_t* buffer, uint32_t length) {
    return ftdiTakeWaiting(link.ftdiHandle, buffer, length);
}

// The instrument handles are opened for plain I/O, so the write completes before it returns
// and needs no overlapped block.
void command(DeviceLink& link, const uint8_t* data, uint32_t length, platform::Event*) {
    if (isOpen(link)) ftdiWriteNow(link.ftdiHandle, data, length);
}

int rateStep(DeviceLink& link, uint32_t rate, platform::Event* stop) {
    return ftdiRateStep(link.ftdiHandle, link.linkKind, rate, link.linkState, link.stateTime, stop,
                        link.ioOverlapped);
}

// Mode 4 drives the pins in `mask` from the bytes written; mode 0 is the serial port again.
void bitBang(DeviceLink& link, uint8_t mask, bool on) {
    d2xx().bitMode(link.ftdiHandle, mask, on ? 4 : 0);
}

void holdLineLow(DeviceLink& link, bool low) {
    const D2xxApi& api = d2xx();
    if (low)
        api.lineLow(link.ftdiHandle);
    else
        api.lineHigh(link.ftdiHandle);
}

void setLineRate(DeviceLink& link, uint32_t rate) {
    ftdiSetRate(link.ftdiHandle, rate);
}

// Stop-bits field 1 is what the instruments were always set up with.
void setUpLine(DeviceLink& link, uint32_t presetRate) {
    ftdiSetHandshake(link.ftdiHandle, usesHandshake(link.linkKind));
    ftdiSetLine(link.ftdiHandle, 1);
    d2xx().characters(link.ftdiHandle, 0, 0, 0, 0);
    if (presetRate == 0) ftdiSetRate(link.ftdiHandle, 3000000);
}

void close(DeviceLink& link) {
    if (!isOpen(link)) return;
    d2xx().close(link.ftdiHandle);
    link.ftdiHandle = kNoFtdiHandle;
}

// Reset by the lines. A sync-family instrument's reset line is a bit-bang pin, pulsed with its
// own level written; a packet-switched one is reset by two bytes sent with the line held low;
// the others by the two top pins in bit-bang mode, pulled low then released.
constexpr uint8_t kLowLineResetStart = 0xFD;
constexpr uint8_t kLowLineResetEnd = 0xFC;
constexpr uint8_t kResetPins = 0xC0;
constexpr uint8_t kResetPinsAsserted = 0x80;

void writeByte(DeviceLink& link, uint8_t byte) {
    command(link, &byte, 1, nullptr);
}

void resetInstrument(DeviceLink& link, platform::Event* stop) {
    if (!isOpen(link)) return;
    platform::Pauses pause(stop);
    if (isSyncFamily(link.linkKind)) {
        const uint8_t line = resetLine(link.linkKind);
        bitBang(link, line | 1, true);
        ftdiWrite(link.ftdiHandle, &line, 1, stop, link.ioOverlapped);
        pause(400);
        bitBang(link, line | 1, false);
        pause(800);
    } else if (link.linkKind == LinkKind::FtdiPacketSwitched ||
               link.linkKind == LinkKind::TcpChannel0) {
        holdLineLow(link, true);
        pause(10);
        writeByte(link, kLowLineResetStart);
        pause(100);
        writeByte(link, kLowLineResetEnd);
        pause(10);
        holdLineLow(link, false);
        pause(10);
    } else {
        bitBang(link, kResetPins, true);
        writeByte(link, kResetPinsAsserted);
        pause(100);
        writeByte(link, kResetPins);
        pause(600);
        bitBang(link, kResetPins, false);
    }
}

// A record whose instrument went keeps its serial number, so a reconnect's lines name it too.
std::string name(const DeviceLink& link) {
    return "USB " + (link.ftdiSerial.empty() ? std::string("(serial unknown)") : link.ftdiSerial);
}

} // namespace

constinit const LinkOps kFtdiLink{
    .carrier = Carrier::Ftdi,
    .isOpen = isOpen,
    .write = write,
    .read = read,
    .readAvailable = readAvailable,
    .takeWaiting = takeWaiting,
    .command = command,
    .rateStep = rateStep,
    .lines = {bitBang, holdLineLow, setLineRate, setUpLine, noResetLine, resetInstrument},
    .tagged = &protocol::kTaggedOverFtdi,
    .sync = &protocol::kSyncOverFtdi,
    .programSettleMs = 0,
    .close = close,
    .withdrawPosted = nothingPosted,
    .name = name,
};

} // namespace zs::transport::links
