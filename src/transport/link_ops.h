#pragma once
#include "platform/event.h"
#include "platform/overlapped.h"
#include "protocol/command_encoder.h"

#include <cstdint>
#include <string>

namespace zs::transport {

struct DeviceLink;

// What carries a device's bytes. A record gets its carrier when its link is attached and keeps
// it after the link closes, so a pulled-out instrument's record is still reopened as what it was.
enum class Carrier : uint8_t { None, Ftdi, Tcp, Udp, WinUsb };

// The lines of an FTDI chip: bit-bang mode on `mask` (on) or back to the serial port (off); the
// line held low (a break) or released; the line rate; the serial settings identification talks
// with (handshake by link kind, 8 data bits, stop-bits field 1 as the instruments were always set
// up, no event characters, 3 Mbaud unless a preset rate is given). And a network instrument's reset
// line, asserted or released by a line command on its command socket beside the I/O thread's
// receives (false where there is none). A link without a line does nothing with it.
struct LineControl {
    void (*bitBang)(DeviceLink& link, uint8_t mask, bool on);
    void (*holdLow)(DeviceLink& link, bool low);
    void (*setRate)(DeviceLink& link, uint32_t rate);
    void (*setUp)(DeviceLink& link, uint32_t presetRate);
    bool (*reset)(DeviceLink& link, bool assert, platform::Event* stop);
    // The instrument's reset by its lines, the steps and pauses its link and kind take; a stop
    // cuts the pauses short, never the steps, so the lines are always put back.
    void (*resetInstrument)(DeviceLink& link, platform::Event* stop);
};

// One link's operations. Each carrier has one table; the record's is chosen when its link is
// attached, so no call asks again which handle the record holds.
struct LinkOps {
    Carrier carrier;
    // The link's handle or socket is open.
    bool (*isOpen)(const DeviceLink& link);
    // Overlapped transfers that end on `stop` (may be null). `readPending` is the flag of a
    // socket receive still posted; the time-out applies to socket links only.
    uint32_t (*write)(DeviceLink& link, const uint8_t* buffer, uint32_t length,
                      platform::Event* stop, platform::Overlapped& io);
    uint32_t (*read)(DeviceLink& link, uint8_t* buffer, uint32_t length, platform::Event* stop,
                     platform::Overlapped& io, int32_t* readPending, uint32_t timeoutMs);
    // As `read`, but on FTDI only what already waits, never blocking (0 when nothing does).
    uint32_t (*readAvailable)(DeviceLink& link, uint8_t* buffer, uint32_t length,
                              platform::Event* stop, platform::Overlapped& io, int32_t* readPending,
                              uint32_t timeoutMs);
    // What already waits on the link, at most `length` bytes, read without an overlapped block:
    // the polling reads of the FTDI I/O threads. 0 on links that are not polled, or on failure.
    uint32_t (*takeWaiting)(DeviceLink& link, uint8_t* buffer, uint32_t length);
    // A command's bytes, sent beside the I/O thread's receives and never on their block: as
    // they are on FTDI and TCP, in one datagram on UDP, in one command frame on WinUSB.
    void (*command)(DeviceLink& link, const uint8_t* data, uint32_t length, platform::Event* stop);
    // One turn of a line-rate change; 1 at once where the rate is not changed.
    int (*rateStep)(DeviceLink& link, uint32_t rate, platform::Event* stop);
    LineControl lines;
    // The command encoders of the two instrument families on this link.
    const protocol::CommandEncoder* tagged;
    const protocol::CommandEncoder* sync;
    // What an instrument on this link takes beyond its program's own settling time after a
    // program switch.
    uint32_t programSettleMs;
    // Closes the handle or socket and sets it back to "none"; failures are ignored.
    void (*close)(DeviceLink& link);
    // Withdraws a receive left posted on the record's command block (sockets only).
    void (*withdrawPosted)(DeviceLink& link);
    // "USB <serial>", "Wi-Fi <address> channel <n>", "Ethernet <address>:<port>",
    // "WinUSB <path>": how the trace names the link.
    std::string (*name)(const DeviceLink& link);
};

const LinkOps& linkOps(Carrier carrier);

} // namespace zs::transport
