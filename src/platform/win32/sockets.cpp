/*
 * Wraps Winsock for the platform's socket calls: IPv4 TCP and UDP sockets, blocking sends and
 * receives bounded by select(), and overlapped transfers posted on a caller's Overlapped record.
 * Every failing call goes through failed(), which reports the WSA error and sets it again so
 * callers can still read it. The timed calls wait with selectOne first and only then call the
 * blocking function, so a zero result means time-out rather than failure. An overlapped transfer
 * follows one order: a post call marks the record as posted, waitPosted waits on its event,
 * postedResult collects the count and clears the mark, and settlePosted or cancelPosted drain a
 * transfer that is still marked.
 */
#include "platform/sockets.h"

#include "platform/clock.h"
#include "platform/failure_report.h"
#include "platform/socket_address_native.h"

#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

namespace zs::platform {
namespace {

// Reports the call that just failed with its WSAGetLastError; returns `result` for the caller.
template <class T>
T failed(const char* call, T result) {
    // The error is captured before reporting, so the same value can be set again for the caller
    // afterwards.
    const int error = ::WSAGetLastError();
    reportFailure(call, "WSA error", error);
    ::WSASetLastError(error); // callers may still look at it
    return result;
}

// SocketHandle holds the native SOCKET value, and this cast is how the functions here reach it.
SOCKET sock(SocketHandle s) {
    return static_cast<SOCKET>(s);
}

// Always AF_INET; the TCP and UDP openers differ only in type and protocol. On INVALID_SOCKET the
// failure is reported and kNoSocket is returned.
SocketHandle open(int type, int protocol) {
    // WSASocket with the overlapped flag, as socket() gives on Windows.
    const SOCKET s = ::WSASocketW(AF_INET, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED);
    return s == INVALID_SOCKET ? failed("WSASocket", kNoSocket) : static_cast<SocketHandle>(s);
}

// select() for one socket: 1 ready, 0 time-out, -1 error.
int selectOne(SocketHandle s, bool write, uint32_t timeoutMs) {
    // The socket goes into both the read-or-write set and the error set, so a failed non-blocking
    // connect, which Winsock signals through the error set, also ends the wait.
    fd_set set;
    FD_ZERO(&set);
    FD_SET(sock(s), &set);
    fd_set errors;
    FD_ZERO(&errors);
    FD_SET(sock(s), &errors);
    // Milliseconds are split into seconds and microseconds: 2500 ms gives {2, 500000}.
    timeval tv{static_cast<long>(timeoutMs / 1000), static_cast<long>((timeoutMs % 1000) * 1000)};
    // Winsock ignores the first argument; an infinite time-out passes a null timeval, so select
    // blocks until the socket is ready.
    const int n = ::select(0, write ? nullptr : &set, write ? &set : nullptr, &errors,
                           timeoutMs == kWaitInfinite ? nullptr : &tv);
    // Any positive count becomes 1. With one socket in two sets n can be 2, and a socket in error
    // counts as ready.
    return n < 0 ? -1 : (n > 0 ? 1 : 0);
}

// The record's system() storage serves as the Win32 OVERLAPPED block that the WSA calls fill and
// HasOverlappedIoCompleted reads.
OVERLAPPED* native(Overlapped& io) {
    return reinterpret_cast<OVERLAPPED*>(io.system());
}

} // namespace

SocketHandle openTcpSocket() {
    return open(SOCK_STREAM, IPPROTO_TCP);
}
SocketHandle openUdpSocket() {
    return open(SOCK_DGRAM, IPPROTO_UDP);
}

void closeSocket(SocketHandle socket) {
    // kNoSocket is skipped, so this may be called on a handle that was never opened.
    if (socket != kNoSocket) ::closesocket(sock(socket));
}

bool bindSocket(SocketHandle socket, const SocketAddress& local) {
    const NativeAddress sa(local);
    // The || with failed(..., false) reports and yields false only when bind fails; listen and the
    // setsockopt calls use the same idiom.
    return ::bind(sock(socket), sa.data(), sa.length) == 0 || failed("bind", false);
}

bool listenSocket(SocketHandle socket, int backlog) {
    return ::listen(sock(socket), backlog) == 0 || failed("listen", false);
}

bool localAddress(SocketHandle socket, SocketAddress& out) {
    NativeAddress sa;
    // sa.length is the in/out length that getsockname requires.
    if (::getsockname(sock(socket), sa.data(), &sa.length) != 0)
        return failed("getsockname", false);
    out = sa.address();
    return true;
}

SocketHandle acceptSocket(SocketHandle listener, uint32_t timeoutMs) {
    // On time-out or select error this returns kNoSocket without a report; the peer's address is
    // not collected.
    if (selectOne(listener, false, timeoutMs) != 1) return kNoSocket;
    const SOCKET s = ::accept(sock(listener), nullptr, nullptr);
    return s == INVALID_SOCKET ? failed("accept", kNoSocket) : static_cast<SocketHandle>(s);
}

bool connectSocket(SocketHandle socket, const SocketAddress& peer, uint32_t timeoutMs) {
    // The socket is made non-blocking so that the connect can be bounded by timeoutMs; blocking
    // mode is set again below on every path.
    u_long on = 1;
    ::ioctlsocket(sock(socket), FIONBIO, &on);
    const NativeAddress sa(peer);
    bool ok = ::connect(sock(socket), sa.data(), sa.length) == 0;
    // WSAEWOULDBLOCK means the connection is under way; any other error fails at once.
    if (!ok && ::WSAGetLastError() != WSAEWOULDBLOCK) {
        failed("connect", false);
    } else if (!ok) {
        // A refusal shows as "not writable" within the time-out, its error in the error set.
        if (selectOne(socket, true, timeoutMs) != 1) {
            // On time-out or error the pending SO_ERROR tells why; zero means nothing was reported
            // yet, so it counts as WSAETIMEDOUT.
            int error = 0;
            int len = sizeof error;
            ::getsockopt(sock(socket), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &len);
            reportFailure("connect", "WSA error", error != 0 ? error : WSAETIMEDOUT);
        } else {
            // Being writable does not prove the connection succeeded, so SO_ERROR must still read
            // zero.
            int error = 0;
            int len = sizeof error;
            if (::getsockopt(sock(socket), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error),
                             &len) != 0)
                failed("getsockopt", false);
            else if (error != 0)
                reportFailure("connect", "WSA error", error);
            else
                ok = true;
        }
    }
    // Blocking mode comes back even after a failure, so the later send and recv calls block.
    u_long off = 0;
    ::ioctlsocket(sock(socket), FIONBIO, &off);
    return ok;
}

bool setSendBufferSize(SocketHandle socket, int bytes) {
    return ::setsockopt(sock(socket), SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&bytes),
                        sizeof bytes) == 0 ||
           failed("setsockopt", false);
}

bool setReceiveBufferSize(SocketHandle socket, int bytes) {
    return ::setsockopt(sock(socket), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&bytes),
                        sizeof bytes) == 0 ||
           failed("setsockopt", false);
}

// Winsock refuses sendto to a broadcast address unless SO_BROADCAST is set.
bool enableBroadcast(SocketHandle socket) {
    const BOOL on = TRUE;
    return ::setsockopt(sock(socket), SOL_SOCKET, SO_BROADCAST, reinterpret_cast<const char*>(&on),
                        sizeof on) == 0 ||
           failed("setsockopt", false);
}

bool sendAll(SocketHandle socket, const void* data, size_t length) {
    auto p = static_cast<const char*>(data);
    // send on a stream socket may take fewer bytes than asked, so each pass advances past what was
    // taken: 10000 bytes taken as 8192 then 1808 end after two passes.
    while (length > 0) {
        const int n = ::send(sock(socket), p, static_cast<int>(length), 0);
        if (n == SOCKET_ERROR) return failed("send", false);
        p += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

bool sendAllWithin(SocketHandle socket, const void* data, size_t length, Event* stop,
                   uint32_t timeoutMs) {
    // select() cannot wait on the stop event as well, so room is awaited in short slices.
    constexpr uint32_t kSliceMs = 20;
    auto p = static_cast<const char*>(data);
    // The clock starts once, so the deadline covers the whole buffer, not each send.
    const uint32_t start = tickMs();
    while (length > 0) {
        // Room that is there now is used even after a stop request, as elsewhere: only the
        // wait for room ends at a stop.
        for (uint32_t slice = 0;; slice = kSliceMs) {
            // A stop or a deadline returns false without a failure report.
            if (slice != 0 && stop && stop->wait(0)) return false;
            // The unsigned subtraction keeps the elapsed time right across a wrap of the tick
            // counter.
            const uint32_t spent = tickMs() - start;
            if (slice != 0 && timeoutMs != kWaitInfinite && spent >= timeoutMs) return false;
            // With a finite time-out the slice is cut to the time left: 50 ms left waits 20 ms, 5
            // ms left waits 5 ms.
            const uint32_t left = timeoutMs == kWaitInfinite ? slice : timeoutMs - spent;
            const int ready = selectOne(socket, true, left < slice ? left : slice);
            if (ready < 0) return failed("select", false);
            if (ready > 0) break;
        }
        const int n = ::send(sock(socket), p, static_cast<int>(length), 0);
        if (n == SOCKET_ERROR) return failed("send", false);
        p += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

bool sendDatagramWithin(SocketHandle socket, const void* data, size_t length, Event* stop,
                        uint32_t timeoutMs) {
    // On Windows an ICMP port-unreachable from an earlier datagram can surface as an error on the
    // next UDP send, so that error is retried once with a fresh time-out.
    if (sendAllWithin(socket, data, length, stop, timeoutMs)) return true;
    // failed() set the error again after reporting, which is why it can still be read here.
    const int error = WSAGetLastError();
    return (error == WSAECONNRESET || error == WSAECONNREFUSED) &&
           sendAllWithin(socket, data, length, stop, timeoutMs);
}

bool peerClosed(SocketHandle socket) {
    // This polls without waiting and probes only a readable socket. MSG_PEEK leaves any pending
    // data in place; a zero-byte read means an orderly close, and a hard error other than
    // would-block means a broken connection.
    if (selectOne(socket, false, 0) <= 0) return false;
    char byte;
    const int n = ::recv(sock(socket), &byte, 1, MSG_PEEK);
    return n == 0 || (n == SOCKET_ERROR && WSAGetLastError() != WSAEWOULDBLOCK);
}

int receiveTimed(SocketHandle socket, void* buffer, size_t length, uint32_t timeoutMs) {
    const int ready = selectOne(socket, false, timeoutMs);
    // 0 on time-out and -1 on select error are passed straight on.
    if (ready <= 0) return ready;
    const int n = ::recv(sock(socket), static_cast<char*>(buffer), static_cast<int>(length), 0);
    return n == SOCKET_ERROR ? failed("recv", -1) : n;
}

bool sendTo(SocketHandle socket, const void* data, size_t length, const SocketAddress& peer) {
    const NativeAddress sa(peer);
    const int n = ::sendto(sock(socket), static_cast<const char*>(data), static_cast<int>(length),
                           0, sa.data(), sa.length);
    // A SOCKET_ERROR is reported; any other count short of length yields false without a report.
    return n == static_cast<int>(length) || (n == SOCKET_ERROR && failed("sendto", false));
}

int receiveFrom(SocketHandle socket, void* buffer, size_t length, SocketAddress& from,
                uint32_t timeoutMs) {
    const int ready = selectOne(socket, false, timeoutMs);
    // The same time-out convention as receiveTimed applies; `from` is written only when a datagram
    // arrives.
    if (ready <= 0) return ready;
    NativeAddress sa;
    const int n = ::recvfrom(sock(socket), static_cast<char*>(buffer), static_cast<int>(length), 0,
                             sa.data(), &sa.length);
    if (n == SOCKET_ERROR) return failed("recvfrom", -1);
    from = sa.address();
    return n;
}

// --- The transports' transfers: Winsock overlapped I/O on the record's block -----------------

IoStart postSend(SocketHandle socket, const uint8_t* data, uint32_t length, Overlapped& io,
                 uint32_t& count) {
    // The record is marked as posted, with its socket, before WSASend, because a pending send
    // completes later and settlePosted and cancelPosted depend on the mark; a send that completes
    // at once, or fails, clears it again.
    io.ensureEvent();
    io.postedSocket = socket;
    io.posted = PostedIo::Send;
    // The WSABUF only points at the caller's data, which must stay valid until a pending send
    // completes.
    WSABUF buf{length, reinterpret_cast<char*>(const_cast<uint8_t*>(data))};
    DWORD sent = 0;
    count = 0;
    if (::WSASend(sock(socket), &buf, 1, &sent, 0, native(io), nullptr) == 0) {
        io.posted = PostedIo::None;
        count = sent;
        return IoStart::Done;
    }
    // WSA_IO_PENDING is the normal answer for a queued transfer, not a failure, and the mark stays
    // set.
    if (::WSAGetLastError() == WSA_IO_PENDING) return IoStart::Pending;
    io.posted = PostedIo::None;
    return failed("WSASend", IoStart::Failed);
}

IoStart postReceive(SocketHandle socket, uint8_t* buffer, uint32_t length, Overlapped& io,
                    uint32_t& count) {
    io.ensureEvent();
    io.postedSocket = socket;
    io.posted = PostedIo::Receive;
    WSABUF buf{length, reinterpret_cast<char*>(buffer)};
    DWORD received = 0;
    // flags is in/out for WSARecv; zero asks for a normal receive.
    DWORD flags = 0;
    count = 0;
    if (::WSARecv(sock(socket), &buf, 1, &received, &flags, native(io), nullptr) == 0) {
        io.posted = PostedIo::None;
        count = received;
        return IoStart::Done;
    }
    if (::WSAGetLastError() == WSA_IO_PENDING) return IoStart::Pending;
    io.posted = PostedIo::None;
    return failed("WSARecv", IoStart::Failed);
}

IoStart postReceiveFrom(SocketHandle socket, uint8_t* buffer, uint32_t length, Overlapped& io,
                        uint32_t& count) {
    io.ensureEvent();
    io.postedSocket = socket;
    io.posted = PostedIo::Receive;
    // This receive also fills the record's postedFrom with the sender's address.
    io.postedWithSender = true;
    // The address and its length are written when the receive completes, so they live in
    // the record, not on this stack.
    io.postedFromLength = static_cast<int32_t>(sizeof io.postedFrom);
    // Flags are written on completion too, so they live in the record along with the address.
    io.postedFlags = 0;
    WSABUF buf{length, reinterpret_cast<char*>(buffer)};
    DWORD received = 0;
    count = 0;
    if (::WSARecvFrom(sock(socket), &buf, 1, &received, reinterpret_cast<DWORD*>(&io.postedFlags),
                      reinterpret_cast<sockaddr*>(io.postedFrom),
                      reinterpret_cast<INT*>(&io.postedFromLength), native(io), nullptr) == 0) {
        io.posted = PostedIo::None;
        count = received;
        return IoStart::Done;
    }
    if (::WSAGetLastError() == WSA_IO_PENDING) return IoStart::Pending;
    io.posted = PostedIo::None;
    return failed("WSARecvFrom", IoStart::Failed);
}

// The time left is worked out again on each pass, so a wake-up that ends without completion does
// not stretch the deadline.
IoWait waitPosted(Overlapped& io, Event* stop, uint32_t timeoutMs) {
    Event& done = io.ensureEvent();
    const uint32_t start = tickMs();
    for (;;) {
        uint32_t wait = kWaitInfinite;
        if (timeoutMs != kWaitInfinite) {
            const uint32_t elapsed = tickMs() - start;
            // Past the deadline the wait becomes 0, a poll, so that pass returns TimedOut unless
            // the block has completed.
            wait = elapsed >= timeoutMs ? 0 : timeoutMs - elapsed;
        }
        // waitAny's 1 is the stop event; without a stop event a plain wait maps to 0 or
        // kWaitTimedOut.
        const int r = stop ? waitAny({&done, stop}, wait) : (done.wait(wait) ? 0 : kWaitTimedOut);
        if (r == 1) return IoWait::Stopped;
        // An earlier transfer that completed at once may have left the auto-reset event set:
        // only the block's own status says this transfer is over.
        if (HasOverlappedIoCompleted(native(io))) return IoWait::Completed;
        // A signal without completion loops back to wait for the time that is left.
        if (r == kWaitTimedOut) return IoWait::TimedOut;
    }
}

bool postedResult(Overlapped& io, uint32_t& count) {
    DWORD transferred = 0;
    DWORD flags = 0;
    // fWait is FALSE, so this never blocks.
    const BOOL ok =
        ::WSAGetOverlappedResult(sock(io.postedSocket), native(io), &transferred, FALSE, &flags);
    count = ok ? transferred : 0;
    // The mark is cleared once the transfer is over, whether it failed or not.
    if (ok || HasOverlappedIoCompleted(native(io))) io.posted = PostedIo::None;
    if (ok) return true;
    // Still under way is no failure.
    return HasOverlappedIoCompleted(native(io)) ? failed("WSAGetOverlappedResult", false) : false;
}

void settlePosted(Overlapped& io, uint32_t timeoutMs) {
    // Records that hold no posted transfer return at once.
    if (io.posted == PostedIo::None) return;
    const uint32_t start = tickMs();
    // Closing the socket cancels the transfer; its status still lands in the block.
    while (!HasOverlappedIoCompleted(native(io)) && tickMs() - start < timeoutMs)
        if (io.ioEvent)
            io.ioEvent->wait(10);
        else
            sleepMs(10);
    io.posted = PostedIo::None;
}

void cancelPosted(SocketHandle socket, Overlapped& io, uint32_t timeoutMs) {
    if (io.posted == PostedIo::None) return;
    // The transfer's own socket: the caller's may be another one, or none.
    const SocketHandle owner = io.postedSocket != kNoSocket ? io.postedSocket : socket;
    // CancelIoEx is aimed at this block only; its result is not checked, because settlePosted
    // waits for the status either way.
    CancelIoEx(reinterpret_cast<HANDLE>(sock(owner)), native(io));
    settlePosted(io, timeoutMs);
}

} // namespace zs::platform
