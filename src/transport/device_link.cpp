/*
 * Attaches a record to a carrier and sends naming, closing and withdrawing a posted receive
 * through the operations table that carrier selects, so each call after attaching reaches that
 * carrier's operations.
 */
#include "transport/device_link.h"

#include "trace/trace.h"

namespace zs::transport {

void attachFtdi(DeviceLink& link, FtHandle handle) {
    link.carrier = Carrier::Ftdi;
    link.ftdiHandle = handle;
}

void attachTcp(DeviceLink& link, SocketHandle socket) {
    link.carrier = Carrier::Tcp;
    link.tcpSocket = socket;
}

void attachUdp(DeviceLink& link, SocketHandle socket) {
    link.carrier = Carrier::Udp;
    link.udpSocket = socket;
}

void attachWinUsb(DeviceLink& link, void* interfaceHandle, void* file) {
    link.carrier = Carrier::WinUsb;
    link.winUsbHandle = interfaceHandle;
    link.winUsbFile = file;
}

std::string linkName(const DeviceLink& link) {
    return link.ops().name(link);
}

void closeLink(DeviceLink& link) {
    // Returns before tracing, so a record with no open link writes no close line.
    if (!link.linked()) return;
    ZS_TRACE_LINE(linkName(link), ": link closed");
    link.ops().close(link);
}

void withdrawPostedReceive(DeviceLink& link) {
    link.ops().withdrawPosted(link);
}

} // namespace zs::transport
