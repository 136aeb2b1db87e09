#pragma once
// SocketAddress as the system's IPv4 socket address, for the platform socket files.
#include "platform/sockets.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

namespace zs::platform {

// A sockaddr_in with its length, in the shape the socket calls take (bind, connect, sendto)
// and fill (getsockname, recvfrom).
struct NativeAddress {
    sockaddr_in in{};
    // What a filling call may write to; calls that take the address pass it unchanged.
    socklen_t length = sizeof in;

    NativeAddress() = default;
    explicit NativeAddress(const SocketAddress& a) {
        in.sin_family = AF_INET;
        in.sin_port = htons(a.port);
        in.sin_addr.s_addr = htonl(a.address);
    }

    SocketAddress address() const {
        return SocketAddress{ntohl(in.sin_addr.s_addr), ntohs(in.sin_port)};
    }
    sockaddr* data() { return reinterpret_cast<sockaddr*>(&in); }
    const sockaddr* data() const { return reinterpret_cast<const sockaddr*>(&in); }
};

} // namespace zs::platform
