/*
 * Implements the platform socket calls on POSIX with poll. It offers blocking and time-limited TCP
 * and UDP operations, and reports each failed system call through reportFailure while keeping
 * errno for the caller. The second half stands in for overlapped transfers: postSend, postReceive
 * and postReceiveFrom try once without blocking, and when the socket is not ready they leave the
 * buffer recorded in the Overlapped record. waitPosted then polls the socket against the stop
 * event and a deadline, and finishes the transfer into the block's two status words, which
 * postedResult reads.
 */
#include "platform/sockets.h"

#include "platform/clock.h"
#include "platform/failure_report.h"
#include "platform/socket_address_native.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zs::platform {
namespace {

int fd(SocketHandle s) {
    return static_cast<int>(s);
}

// Reports the call that just failed with its errno; returns `result` for the caller's return.
template <class T>
T failed(const char* call, T result) {
    // The listener may make calls that overwrite errno, so the value is taken before the report
    // and put back after it.
    const int error = errno; // callers may still look at it
    reportFailure(call, "errno", error);
    errno = error;
    return result;
}

SocketHandle open(int type) {
    // SOCK_CLOEXEC keeps the descriptor from being inherited by programs started through exec.
    const int s = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    return s < 0 ? failed("socket", kNoSocket) : s;
}

// Remaining milliseconds of a time-limited wait, as poll takes them (-1: no limit).
int remaining(uint32_t start, uint32_t timeoutMs) {
    if (timeoutMs == kWaitInfinite) return -1;
    // The unsigned subtraction survives a tick wrap. For example, a start of 0xFFFFFF00 and a tick
    // of 0x100 give an elapsed time of 0x200, which is 512 ms.
    const uint32_t elapsed = tickMs() - start;
    return elapsed >= timeoutMs ? 0 : static_cast<int>(timeoutMs - elapsed);
}

// Polls one socket for `events`, together with the stop event. 1: socket ready, 0: time-out,
// 2: stop. The socket wins a tie, as the transfer does on Windows.
int pollWithStop(int s, short events, Event* stop, uint32_t start, uint32_t timeoutMs) {
    for (;;) {
        // Poll ignores an entry whose descriptor is -1, and nfds is 1 without a stop event anyway.
        // The stop event counts as set when its native descriptor is readable.
        pollfd fds[2] = {{s, events, 0}, {stop ? stop->native() : -1, POLLIN, 0}};
        // Recomputed on every pass, so a poll retried after EINTR keeps the original deadline
        // instead of starting a fresh one.
        const int wait = remaining(start, timeoutMs);
        const int n = ::poll(fds, stop ? 2 : 1, wait);
        if (n < 0) {
            if (errno == EINTR) continue;
            return 1; // let the transfer itself report the error
        }
        if (n > 0) {
            // Any flag on the socket, including POLLERR or POLLHUP, counts as ready, so the
            // transfer that follows meets the error and reports it.
            if (fds[0].revents) return 1;
            if (stop && (fds[1].revents & POLLIN)) return 2;
        }
        // A poll that ends before the deadline with nothing useful, such as only error flags on
        // the stop descriptor or an early return, goes round again. Only a poll given zero time
        // ends as a time-out.
        if (wait == 0) return 0;
    }
}

bool wouldBlock(int error) {
    // POSIX allows these two codes to differ, so both are checked.
    return error == EAGAIN || error == EWOULDBLOCK;
}

} // namespace

SocketHandle openTcpSocket() {
    return open(SOCK_STREAM);
}
SocketHandle openUdpSocket() {
    return open(SOCK_DGRAM);
}

void closeSocket(SocketHandle socket) {
    // kNoSocket is skipped, so a handle whose open failed can still be passed here.
    if (socket != kNoSocket) ::close(fd(socket));
}

bool bindSocket(SocketHandle socket, const SocketAddress& local) {
    // Reuse lets a fixed TCP port be bound while old connections linger in TIME_WAIT. For a
    // UDP socket or a port the system chooses it would let the port be shared with another
    // socket that asked for reuse, and datagrams could go to either.
    int type = 0;
    socklen_t typeLength = sizeof type;
    if (local.port != 0 && ::getsockopt(fd(socket), SOL_SOCKET, SO_TYPE, &type, &typeLength) == 0 &&
        type == SOCK_STREAM) {
        const int one = 1;
        ::setsockopt(fd(socket), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    }
    const NativeAddress sa(local);
    // failed() reports and returns false, so the `||` turns a failed bind into a reported false
    // and a successful one into true.
    return ::bind(fd(socket), sa.data(), sa.length) == 0 || failed("bind", false);
}

bool listenSocket(SocketHandle socket, int backlog) {
    return ::listen(fd(socket), backlog) == 0 || failed("listen", false);
}

bool localAddress(SocketHandle socket, SocketAddress& out) {
    NativeAddress sa;
    // sa.length goes in as the buffer size and comes back as the size the system wrote.
    if (::getsockname(fd(socket), sa.data(), &sa.length) != 0) return failed("getsockname", false);
    out = sa.address();
    return true;
}

SocketHandle acceptSocket(SocketHandle listener, uint32_t timeoutMs) {
    // A time-out returns kNoSocket without any report; only a failing accept4 is reported.
    if (pollWithStop(fd(listener), POLLIN, nullptr, tickMs(), timeoutMs) != 1) return kNoSocket;
    const int s = ::accept4(fd(listener), nullptr, nullptr, SOCK_CLOEXEC);
    return s < 0 ? failed("accept", kNoSocket) : s;
}

bool connectSocket(SocketHandle socket, const SocketAddress& peer, uint32_t timeoutMs) {
    const int s = fd(socket);
    // The socket is non-blocking only for this call, so the connect can be limited in time. The
    // saved flags are restored before every return.
    const int flags = ::fcntl(s, F_GETFL);
    ::fcntl(s, F_SETFL, flags | O_NONBLOCK);
    const NativeAddress sa(peer);
    bool ok = ::connect(s, sa.data(), sa.length) == 0;
    // EINPROGRESS means the connection is still under way; any other error ends the attempt at
    // once.
    if (!ok && errno != EINPROGRESS) {
        failed("connect", false);
    } else if (!ok) {
        // A time-out has no failing call behind it, so it is reported as ETIMEDOUT by hand.
        if (pollWithStop(s, POLLOUT, nullptr, tickMs(), timeoutMs) != 1) {
            reportFailure("connect", "errno", ETIMEDOUT);
        } else {
            // Once the socket is writable, SO_ERROR holds the outcome of the connect: zero means
            // it succeeded.
            int error = 0;
            socklen_t len = sizeof error;
            if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &len) != 0)
                failed("getsockopt", false);
            else if (error != 0)
                reportFailure("connect", "errno", error);
            else
                ok = true;
        }
    }
    ::fcntl(s, F_SETFL, flags);
    // The flags are already restored here; a socket left non-blocking would make the blocking
    // sendAll fail with EAGAIN.
    return ok;
}

bool setSendBufferSize(SocketHandle socket, int bytes) {
    return ::setsockopt(fd(socket), SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) == 0 ||
           failed("setsockopt", false);
}

bool setReceiveBufferSize(SocketHandle socket, int bytes) {
    return ::setsockopt(fd(socket), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) == 0 ||
           failed("setsockopt", false);
}

bool enableBroadcast(SocketHandle socket) {
    const int on = 1;
    return ::setsockopt(fd(socket), SOL_SOCKET, SO_BROADCAST, &on, sizeof on) == 0 ||
           failed("setsockopt", false);
}

bool sendAll(SocketHandle socket, const void* data, size_t length) {
    auto p = static_cast<const uint8_t*>(data);
    // The socket blocks, so each send takes some bytes. The loop advances past partial sends until
    // all are gone.
    while (length > 0) {
        // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a
        // SIGPIPE.
        const ssize_t n = ::send(fd(socket), p, length, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return failed("send", false);
        }
        p += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

bool sendAllWithin(SocketHandle socket, const void* data, size_t length, Event* stop,
                   uint32_t timeoutMs) {
    auto p = static_cast<const uint8_t*>(data);
    // One start time serves the whole transfer, so the time limit covers all chunks together, not
    // each one.
    const uint32_t start = tickMs();
    while (length > 0) {
        // MSG_DONTWAIT makes this send non-blocking whatever the socket's mode. When the buffer is
        // full, the loop waits in poll for room, the stop event or the deadline.
        const ssize_t n = ::send(fd(socket), p, length, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (!wouldBlock(errno)) return failed("send", false);
            // A time-out or a stop returns false without a report.
            if (pollWithStop(fd(socket), POLLOUT, stop, start, timeoutMs) != 1) return false;
            continue;
        }
        p += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

bool sendDatagramWithin(SocketHandle socket, const void* data, size_t length, Event* stop,
                        uint32_t timeoutMs) {
    if (sendAllWithin(socket, data, length, stop, timeoutMs)) return true;
    // On a connected datagram socket, ECONNREFUSED reports an earlier datagram's refusal rather
    // than this one, so the same datagram is tried once more.
    return errno == ECONNREFUSED && sendAllWithin(socket, data, length, stop, timeoutMs);
}

bool peerClosed(SocketHandle socket) {
    // A zero-time poll: a socket with nothing to read counts as open.
    pollfd p{fd(socket), POLLIN, 0};
    if (::poll(&p, 1, 0) != 1) return false;
    // Error, hang-up or an invalid descriptor counts as closed without reading.
    if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return true;
    uint8_t byte;
    ssize_t n;
    // Peeking leaves any pending data in place. A result of 0 is an orderly shutdown, would-block
    // means still open, and any other error counts as closed.
    while ((n = ::recv(fd(socket), &byte, 1, MSG_PEEK | MSG_DONTWAIT)) < 0 && errno == EINTR) {
    }
    return n == 0 || (n < 0 && !wouldBlock(errno));
}

int receiveTimed(SocketHandle socket, void* buffer, size_t length, uint32_t timeoutMs) {
    // Returns 0 both for a time-out and for a wake-up with nothing to take; -1 only for a reported
    // error.
    if (pollWithStop(fd(socket), POLLIN, nullptr, tickMs(), timeoutMs) != 1) return 0;
    ssize_t n;
    while ((n = ::recv(fd(socket), buffer, length, MSG_DONTWAIT)) < 0 && errno == EINTR) {
    }
    if (n < 0) return wouldBlock(errno) ? 0 : failed("recv", -1);
    return static_cast<int>(n);
}

bool sendTo(SocketHandle socket, const void* data, size_t length, const SocketAddress& peer) {
    const NativeAddress sa(peer);
    const ssize_t n = ::sendto(fd(socket), data, length, MSG_NOSIGNAL, sa.data(), sa.length);
    // Only a full send is a success. A short but non-negative count returns false without a
    // report.
    return n == static_cast<ssize_t>(length) || (n < 0 && failed("sendto", false));
}

int receiveFrom(SocketHandle socket, void* buffer, size_t length, SocketAddress& from,
                uint32_t timeoutMs) {
    if (pollWithStop(fd(socket), POLLIN, nullptr, tickMs(), timeoutMs) != 1) return 0;
    NativeAddress sa;
    const ssize_t n = ::recvfrom(fd(socket), buffer, length, MSG_DONTWAIT, sa.data(), &sa.length);
    if (n < 0) return wouldBlock(errno) ? 0 : failed("recvfrom", -1);
    // The sender is written only when a datagram was taken.
    from = sa.address();
    return static_cast<int>(n);
}

// --- The transports' transfers -------------------------------------------------------------
//
// Nothing is left in the kernel: a post that cannot finish at once records its buffer in
// the overlapped record, and waitPosted finishes it when the socket becomes ready.

namespace {

// Sends what the socket takes now. Returns false on a hard error.
bool sendSome(Overlapped& io) {
    // Resumes from postedDone and advances it, so repeated calls continue one partly sent buffer
    // until it is full or the socket would block.
    while (io.postedDone < io.postedLength) {
        const ssize_t n = ::send(fd(io.postedSocket), io.postedBuffer + io.postedDone,
                                 io.postedLength - io.postedDone, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Would-block returns true with the transfer still partial. A hard error is reported
            // and returns false.
            return wouldBlock(errno) || failed("send", false);
        }
        io.postedDone += static_cast<uint32_t>(n);
    }
    return true;
}

// One receive attempt. 1: done (count in postedDone), 0: not ready, -1: error.
int receiveOnce(Overlapped& io) {
    ssize_t n;
    for (;;) {
        // Receives the sender into sockaddr_storage, then copies at most sizeof postedFrom (16)
        // bytes. An IPv4 sockaddr_in fits whole.
        if (io.postedWithSender) {
            sockaddr_storage from{};
            socklen_t fromLength = sizeof from;
            n = ::recvfrom(fd(io.postedSocket), io.postedBuffer, io.postedLength, MSG_DONTWAIT,
                           reinterpret_cast<sockaddr*>(&from), &fromLength);
            if (n >= 0) {
                const size_t kept = std::min<size_t>(fromLength, sizeof io.postedFrom);
                std::memcpy(io.postedFrom, &from, kept);
                io.postedFromLength = static_cast<int32_t>(kept);
            }
        } else {
            n = ::recv(fd(io.postedSocket), io.postedBuffer, io.postedLength, MSG_DONTWAIT);
        }
        // Only EINTR repeats the attempt; data, would-block and real errors all leave the loop.
        if (n >= 0 || errno != EINTR) break;
    }
    if (n < 0) return wouldBlock(errno) ? 0 : failed(io.postedWithSender ? "recvfrom" : "recv", -1);
    // A zero-byte result is done too: for TCP the peer closed, and for UDP the datagram was empty.
    io.postedDone = static_cast<uint32_t>(n);
    return 1;
}

// Marks the posted transfer finished; `failed` makes postedResult report failure.
void finish(Overlapped& io, bool failed) {
    // The block's status words carry the outcome for postedResult: internal nonzero means failure,
    // and internalHigh holds the bytes moved, which is 0 on failure.
    io.posted = PostedIo::None;
    io.block.internal = failed ? 1u : 0u;
    io.block.internalHigh = failed ? 0u : io.postedDone;
}

IoStart postReceiveOnce(SocketHandle socket, uint8_t* buffer, uint32_t length, Overlapped& io,
                        uint32_t& count) {
    // The buffer stays recorded, so it must stay valid until waitPosted completes the receive or
    // settlePosted or cancelPosted forgets it.
    io.posted = PostedIo::Receive;
    io.postedSocket = socket;
    io.postedBuffer = buffer;
    io.postedLength = length;
    io.postedDone = 0;
    count = 0;
    const int r = receiveOnce(io);
    // Still posted: waitPosted finishes it later.
    if (r == 0) return IoStart::Pending;
    // Finished at once: nothing stays posted and the block is not written, so the result goes back
    // through count.
    io.posted = PostedIo::None;
    if (r < 0) return IoStart::Failed;
    count = io.postedDone;
    return IoStart::Done;
}

} // namespace

IoStart postSend(SocketHandle socket, const uint8_t* data, uint32_t length, Overlapped& io,
                 uint32_t& count) {
    io.posted = PostedIo::Send;
    io.postedSocket = socket;
    // The send path only reads from the buffer; the cast lets sends and receives share one record.
    io.postedBuffer = const_cast<uint8_t*>(data);
    io.postedLength = length;
    io.postedDone = 0;
    count = 0;
    // A partial send stays Pending with postedDone counting what went out. For example, if the
    // socket takes 600 of 1000 bytes, waitPosted sends the remaining 400.
    if (!sendSome(io)) {
        io.posted = PostedIo::None;
        return IoStart::Failed;
    }
    if (io.postedDone == length) {
        io.posted = PostedIo::None;
        count = length;
        return IoStart::Done;
    }
    return IoStart::Pending;
}

IoStart postReceive(SocketHandle socket, uint8_t* buffer, uint32_t length, Overlapped& io,
                    uint32_t& count) {
    // Set before the shared path, so receiveOnce picks recv instead of recvfrom.
    io.postedWithSender = false;
    return postReceiveOnce(socket, buffer, length, io, count);
}

IoStart postReceiveFrom(SocketHandle socket, uint8_t* buffer, uint32_t length, Overlapped& io,
                        uint32_t& count) {
    io.postedWithSender = true;
    // Cleared, so a receive that fails or is still pending shows no sender length from an earlier
    // one.
    io.postedFromLength = 0;
    return postReceiveOnce(socket, buffer, length, io, count);
}

IoWait waitPosted(Overlapped& io, Event* stop, uint32_t timeoutMs) {
    // One start time for the whole wait. A send that makes progress on each pass still ends at the
    // original deadline.
    const uint32_t start = tickMs();
    for (;;) {
        // Nothing posted, whether finished earlier or withdrawn, is Completed at once;
        // postedResult then tells the outcome.
        if (io.posted == PostedIo::None) return IoWait::Completed;
        const short events = io.posted == PostedIo::Send ? POLLOUT : POLLIN;
        const int r = pollWithStop(fd(io.postedSocket), events, stop, start, timeoutMs);
        // A time-out or a stop leaves the transfer posted, so the caller can wait again or
        // withdraw it.
        if (r == 0) return IoWait::TimedOut;
        if (r == 2) return IoWait::Stopped;
        if (io.posted == PostedIo::Send) {
            if (!sendSome(io)) {
                // Completed only says the transfer ended. After a hard error postedResult reports
                // failure with a count of 0.
                finish(io, true);
                return IoWait::Completed;
            }
            if (io.postedDone == io.postedLength) {
                finish(io, false);
                return IoWait::Completed;
            }
        } else {
            const int got = receiveOnce(io);
            if (got != 0) {
                finish(io, got < 0);
                return IoWait::Completed;
            }
            // Readable but nothing to take (a dropped datagram): the receive stays posted.
        }
    }
}

bool postedResult(Overlapped& io, uint32_t& count) {
    // A transfer still posted, or one finished with failure, gives false and a count of 0. A send
    // of 1000 bytes that finished gives true and 1000.
    if (io.posted != PostedIo::None || io.block.internal != 0) {
        count = 0;
        return false;
    }
    count = io.block.internalHigh;
    return true;
}

// Forgets the transfer; the second argument plays no part on this platform.
void settlePosted(Overlapped& io, uint32_t) {
    io.posted = PostedIo::None;
}

// The socket and the third argument play no part here either.
void cancelPosted(SocketHandle, Overlapped& io, uint32_t) {
    // Nothing is in the kernel: forgetting the buffer withdraws the receive.
    io.posted = PostedIo::None;
}

} // namespace zs::platform
