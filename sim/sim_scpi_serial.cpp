/*
 * Simulates a serial SCPI instrument on a pseudo-terminal; on Windows the terminal methods do
 * nothing. The constructor opens the master, sets the slave raw and starts a thread. That thread
 * runs `run`, which feeds each read to `take`. `take` splits the bytes into CR- or LF-ended
 * commands, logs them under `mutex_` and wakes waiters, then `answer` replies to "*IDN?" as
 * `reply_` says. Tests steer the reply with `setReply` and `setIdentity` and read the log, which
 * `mutex_` guards for both threads.
 */
#include "sim/sim_scpi_serial.h"

#ifndef _WIN32
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>

namespace zs::sim {

#ifndef _WIN32

SimScpiSerial::SimScpiSerial(std::string identity) : identity_(std::move(identity)) {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    // On failure `master_` stays negative, `path_` stays empty and no thread starts.
    if (master_ < 0) return;
    char name[128];
    if (::grantpt(master_) != 0 || ::unlockpt(master_) != 0 ||
        ::ptsname_r(master_, name, sizeof name) != 0) {
        ::close(master_);
        master_ = -1;
        return;
    }
    path_ = name;
    slave_ = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    termios t{};
    if (slave_ >= 0 && ::tcgetattr(slave_, &t) == 0) {
        ::cfmakeraw(&t); // no echo, no line editing, before the library ever opens it
        ::tcsetattr(slave_, TCSANOW, &t);
    }
    // Started even if the slave failed to open; `run` then polls the master alone.
    thread_ = std::thread([this] { run(); });
}

SimScpiSerial::~SimScpiSerial() {
    // `run` checks `stop_` at least every 10 ms, so the join returns promptly.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (slave_ >= 0) ::close(slave_);
    if (master_ >= 0) ::close(master_);
}

void SimScpiSerial::vanish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (slave_ >= 0) ::close(slave_);
    if (master_ >= 0) ::close(master_);
    // Marked closed so the destructor neither closes them a second time nor joins again.
    slave_ = master_ = -1;
}

void SimScpiSerial::run() {
    char bytes[512];
    while (!stop_) {
        pollfd p{master_, POLLIN, 0};
        // A 2 ms wait in endless mode keeps the filler stream fast; otherwise 10 ms bounds how
        // long a stop takes to notice.
        const int r = ::poll(&p, 1, endless_ ? 2 : 10);
        if (r > 0 && (p.revents & POLLIN)) {
            const ssize_t n = ::read(master_, bytes, sizeof bytes);
            if (n > 0) take(bytes, static_cast<size_t>(n));
        }
        if (endless_) put(std::string(64, '7'));
    }
}

void SimScpiSerial::put(const std::string& bytes) {
    // A full terminal buffer drops the rest: the reader is not reading.
    size_t done = 0;
    while (done < bytes.size()) {
        // The master is non-blocking, so a full buffer makes `write` fail and ends the loop
        // instead of stalling the thread.
        const ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
}

void SimScpiSerial::take(const char* bytes, size_t length) {
    {
        std::lock_guard lock(mutex_);
        // Every byte is kept as received, before splitting; `pending_` is touched only by this
        // thread and needs no lock.
        raw_.append(bytes, length);
    }
    for (size_t i = 0; i < length; ++i) {
        const char c = bytes[i];
        if (c != '\r' && c != '\n') {
            pending_ += c;
            continue;
        }
        if (pending_.empty()) continue; // the LF of a CR LF pair
        const std::string command = pending_;
        pending_.clear();
        {
            std::lock_guard lock(mutex_);
            log_.push_back(command);
        }
        // Waiters are woken before the reply is written, so they can see a command that has not
        // been answered yet.
        changed_.notify_all();
        answer(command);
    }
}

void SimScpiSerial::answer(const std::string& command) {
    std::string identity;
    Reply reply;
    {
        // Decided under the lock: a setReply() meanwhile must not be undone by this answer.
        std::lock_guard lock(mutex_);
        identity = identity_;
        reply = reply_;
        // Any other command clears endless mode, so only an "*IDN?" starts the stream.
        endless_ = command == "*IDN?" && reply == Reply::Endless;
    }
    // Written outside the lock, so a blocked terminal cannot hold up the test thread.
    if (command == "*IDN?" && reply == Reply::Identity) put(identity + "\r\n");
}

#else

SimScpiSerial::SimScpiSerial(std::string identity) : identity_(std::move(identity)) {}
SimScpiSerial::~SimScpiSerial() = default;
void SimScpiSerial::vanish() {}
void SimScpiSerial::run() {}
void SimScpiSerial::put(const std::string&) {}
void SimScpiSerial::take(const char*, size_t) {}
void SimScpiSerial::answer(const std::string&) {}

#endif

void SimScpiSerial::setReply(Reply reply) {
    std::lock_guard lock(mutex_);
    reply_ = reply;
    // `run` stops the filler on its next pass.
    if (reply != Reply::Endless) endless_ = false; // a generator that stops talking
}

void SimScpiSerial::setIdentity(std::string identity) {
    std::lock_guard lock(mutex_);
    identity_ = std::move(identity);
}

std::vector<std::string> SimScpiSerial::commands() const {
    std::lock_guard lock(mutex_);
    return log_;
}

// Returns false if fewer than `count` commands are logged when the time runs out; the count
// restarts with each `clearLog`.
bool SimScpiSerial::waitForCommands(size_t count, uint32_t timeoutMs) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return log_.size() >= count; });
}

bool SimScpiSerial::waitForCommand(const std::string& command, uint32_t timeoutMs) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        return std::find(log_.begin(), log_.end(), command) != log_.end();
    });
}

std::string SimScpiSerial::received() const {
    std::lock_guard lock(mutex_);
    return raw_;
}

std::string SimScpiSerial::lastCommand() const {
    std::lock_guard lock(mutex_);
    return log_.empty() ? std::string() : log_.back();
}

void SimScpiSerial::clearLog() {
    std::lock_guard lock(mutex_);
    // A partial command still held in `pending_` is not cleared and completes with its next line
    // end.
    log_.clear();
    raw_.clear();
}

} // namespace zs::sim
