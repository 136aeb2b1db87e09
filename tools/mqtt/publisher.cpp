/*
 * Runs one background thread that owns the libmosquitto client. That thread connects with doubling
 * backoff and publishes the retained states and then the spooled messages at QoS 1. After any
 * failure it rewinds the spool and starts over with a fresh client. Callers touch only the spool
 * and the state map, always under lock_, and wait on changed_, which onPublish and close signal.
 * The three static callbacks run inside mosquitto_loop, which run() calls with the lock released,
 * so the callbacks take lock_ themselves. close() first queues the off-line status and flushes,
 * then sets stopping_ so that run() disconnects cleanly and destroys the client.
 */
#include "publisher.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mosquitto.h>
#include <stdexcept>
#include <vector>

namespace zs::mqtt {
namespace {

// Also given to libmosquitto as its send maximum in connect(); sendWaiting stops taking from the
// spool once inFlight_ holds this many.
constexpr size_t kWindow = 64; // messages in flight at once
constexpr int kKeepAliveSeconds = 10;
// run() looks at the spool only between loop turns, so a message queued during a turn waits for
// the next one.
constexpr int kLoopMs = 20; // how long one turn waits on the socket
// Backoff after the first failure and after every accepted connection; it is also the floor of the
// cap, so a reconnectMax below it still gives 250 ms.
constexpr auto kFirstBackoff = std::chrono::milliseconds(250);

// mosquitto_lib_init runs once per process, however many publishers are made.
std::once_flag g_libraryReady;

// MOSQ_ERR_ERRNO carries its cause in errno, so the system's text is used instead of
// libmosquitto's generic one.
std::string problem(int rc) {
    if (rc == MOSQ_ERR_ERRNO) return std::strerror(errno);
    return mosquitto_strerror(rc);
}

std::string urlText(const BrokerUrl& url) {
    return (url.tls ? "mqtts://" : "mqtt://") + url.host + ":" + std::to_string(url.port);
}

} // namespace

BrokerUrl parseBrokerUrl(const std::string& url) {
    BrokerUrl out;
    std::string rest;
    if (url.rfind("mqtt://", 0) == 0) {
        rest = url.substr(7);
    } else if (url.rfind("mqtts://", 0) == 0) {
        out.tls = true;
        rest = url.substr(8);
    } else {
        throw std::invalid_argument("a broker URL starts with mqtt:// or mqtts://: " + url);
    }
    // One trailing slash is allowed and dropped.
    if (!rest.empty() && rest.back() == '/') rest.pop_back();
    out.port = out.tls ? 8883 : 1883;
    size_t hostEnd = rest.size();
    if (!rest.empty() && rest.front() == '[') { // [IPv6]:port
        hostEnd = rest.find(']');
        if (hostEnd == std::string::npos) throw std::invalid_argument("unclosed [ in " + url);
        out.host = rest.substr(1, hostEnd - 1);
        // Moves hostEnd past the closing bracket, so the port check below sees what follows it.
        ++hostEnd;
    } else {
        // With no colon, find returns npos and min clamps hostEnd to the whole rest.
        hostEnd = std::min(rest.find(':'), rest.size());
        out.host = rest.substr(0, hostEnd);
    }
    if (out.host.empty() || out.host.find('/') != std::string::npos)
        throw std::invalid_argument("no broker host in " + url);
    if (hostEnd < rest.size()) {
        if (rest[hostEnd] != ':')
            throw std::invalid_argument("unexpected text after the host in " + url);
        const std::string port = rest.substr(hostEnd + 1);
        // The length check keeps stoi from overflowing on long digit strings; after it the range
        // check refuses 0 and 70000.
        if (port.empty() || port.size() > 5 ||
            port.find_first_not_of("0123456789") != std::string::npos || std::stoi(port) < 1 ||
            std::stoi(port) > 65535)
            throw std::invalid_argument("the port of " + url + " is not 1..65535");
        out.port = std::stoi(port);
    }
    return out;
}

// The spool is opened before the thread starts, so its recovery is reported from the constructor;
// the status topic is seeded as a state so sendWaiting publishes it on every connection.
Publisher::Publisher(PublisherOptions options)
    : options_(std::move(options)),
      spool_(options_.spoolPath, options_.spoolBytes, options_.memoryBytes, options_.durability) {
    std::call_once(g_libraryReady, [] { mosquitto_lib_init(); });
    if (options_.report && !spool_.recovery().empty()) options_.report(spool_.recovery());
    states_[options_.statusTopic].payload = statusPayload(true);
    thread_ = std::thread([this] { run(); });
}

// Sets only stopping_, not closing_, so run() destroys the client without a DISCONNECT and the
// broker sends the last will.
Publisher::~Publisher() {
    {
        std::lock_guard<std::mutex> lk(lock_);
        stopping_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void Publisher::publish(std::string topic, std::string payload) {
    std::lock_guard<std::mutex> lk(lock_);
    spool_.push({std::move(topic), std::move(payload)});
}

// An unchanged payload that was already sent is left alone; otherwise both flags reset so
// sendWaiting republishes it and only the new publish's ack can clear it.
void Publisher::setState(const std::string& topic, std::string payload) {
    std::lock_guard<std::mutex> lk(lock_);
    State& s = states_[topic];
    if (s.payload == payload && s.sent) return;
    s.payload = std::move(payload);
    s.sent = false;
    s.mid = -1;
}

// Called with lock_ held. droppedReported_ starts at UINT64_MAX, so this stays false until
// sendWaiting has copied the current drop count into the status.
bool Publisher::allAcknowledged() const {
    if (!spool_.empty() || droppedReported_ != spool_.dropped()) return false;
    return std::all_of(states_.begin(), states_.end(),
                       [](const auto& s) { return s.second.sent && s.second.mid < 0; });
}

// The predicate is checked again on each notify from onPublish and close; a zero limit checks it
// once.
bool Publisher::flush(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lk(lock_);
    return changed_.wait_for(lk, limit, [this] { return allAcknowledged(); });
}

void Publisher::close(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    {
        std::lock_guard<std::mutex> lk(lock_);
        closing_ = true; // the status stays off line from here on
        State& s = states_[options_.statusTopic];
        s.payload = statusPayload(false);
        s.sent = false;
        s.mid = -1;
    }
    // Clamping at zero keeps a deadline that has already passed from becoming a negative wait; the
    // join below is not bounded by limit.
    flush(std::chrono::duration_cast<std::chrono::milliseconds>(
        std::max(end - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration{})));
    {
        std::lock_guard<std::mutex> lk(lock_);
        stopping_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
}

PublisherCounts Publisher::counts() const {
    std::lock_guard<std::mutex> lk(lock_);
    return {acknowledged_, spool_.dropped(), spool_.count(), connected_};
}

std::string Publisher::statusPayload(bool online) const {
    // Gives, for example, {"online":true,"dropped":3}.
    return std::string("{\"online\":") + (online ? "true" : "false") +
           ",\"dropped\":" + std::to_string(spool_.dropped()) + "}";
}

// Holds lock_ except around mosquitto_loop and the disconnect, so the callbacks those invoke can
// lock it.
void Publisher::run() {
    std::unique_lock<std::mutex> lk(lock_);
    while (!stopping_) {
        if (!mosq_) {
            if (std::chrono::steady_clock::now() < nextAttempt_) {
                // Woken early only by the destructor or close; the loop then checks stopping_
                // again.
                changed_.wait_until(lk, nextAttempt_);
                continue;
            }
            // A failed connect has already destroyed the client and set nextAttempt_, so the loop
            // goes back to waiting.
            if (!connect()) continue;
        }
        // Nothing is published until CONNACK arrives; while connecting_ the turn only drives the
        // handshake.
        if (connected_) sendWaiting();
        lk.unlock();
        const int rc = mosquitto_loop(mosq_, kLoopMs, 1);
        lk.lock();
        // A loop error, a disconnect callback (broken_) or a refused CONNACK (neither connecting
        // nor connected) each end in a fresh client after the backoff.
        if (rc != MOSQ_ERR_SUCCESS)
            dropConnection(problem(rc));
        else if (broken_ || (!connected_ && !connecting_))
            dropConnection(lastProblem_);
    }
    if (mosq_) {
        // A clean disconnect keeps the broker from sending the last will: close() has just
        // published the off-line status itself.
        if (connected_ && closing_) {
            lk.unlock(); // the disconnect calls onDisconnect at once
            mosquitto_disconnect(mosq_);
            mosquitto_loop(mosq_, kLoopMs, 1);
            lk.lock();
        }
        mosquitto_destroy(mosq_);
        mosq_ = nullptr;
        connected_ = false;
    }
}

bool Publisher::connect() {
    // A new client for every connection: libmosquitto then holds no messages of its own
    // from an earlier one, and the spool alone decides what is sent again.
    mosq_ = mosquitto_new(options_.clientId.c_str(), true, this);
    if (!mosq_) throw std::runtime_error("cannot make an MQTT client: out of memory");
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_int_option(mosq_, MOSQ_OPT_SEND_MAXIMUM, static_cast<int>(kWindow));
    // The will has no dropped count, unlike statusPayload, because it is fixed when the client is
    // made.
    const std::string will = "{\"online\":false}";
    mosquitto_will_set(mosq_, options_.statusTopic.c_str(), static_cast<int>(will.size()),
                       will.data(), 1, true);
    // A username with an empty password sends no password at all.
    if (!options_.username.empty())
        mosquitto_username_pw_set(mosq_, options_.username.c_str(),
                                  options_.password.empty() ? nullptr : options_.password.c_str());
    // rc carries the TLS setup result, so a bad CA file fails like a refused connection, through
    // dropConnection and the backoff.
    int rc = MOSQ_ERR_SUCCESS;
    if (options_.broker.tls) {
        if (options_.caFile.empty())
            rc = mosquitto_int_option(mosq_, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
        else
            rc = mosquitto_tls_set(mosq_, options_.caFile.c_str(), nullptr, nullptr, nullptr,
                                   nullptr);
    }
    mosquitto_connect_callback_set(mosq_, onConnect);
    mosquitto_disconnect_callback_set(mosq_, onDisconnect);
    mosquitto_publish_callback_set(mosq_, onPublish);
    if (rc == MOSQ_ERR_SUCCESS)
        rc = mosquitto_connect(mosq_, options_.broker.host.c_str(), options_.broker.port,
                               kKeepAliveSeconds);
    // Every failure here also destroys the client and schedules the next attempt.
    if (rc != MOSQ_ERR_SUCCESS) {
        dropConnection(problem(rc));
        return false;
    }
    // Cleared by onConnect; until then run() does not take !connected_ as a failure.
    connecting_ = true;
    return true;
}

// Everything unacknowledged goes back: the spool cursor returns to its oldest unacknowledged entry
// and every state must be sent again.
void Publisher::dropConnection(const std::string& why) {
    const bool wasConnected = connected_;
    if (mosq_) mosquitto_destroy(mosq_);
    mosq_ = nullptr;
    connected_ = connecting_ = broken_ = false;
    // What was in flight is sent again, in its order.
    inFlight_.clear();
    spool_.rewind();
    for (auto& [topic, s] : states_) {
        s.sent = false;
        s.mid = -1;
    }
    // Repeated failures to connect are reported once, not at every attempt.
    if (options_.report && (wasConnected || why != lastProblem_))
        options_.report((wasConnected ? "connection to " + urlText(options_.broker) + " lost: "
                                      : "cannot connect to " + urlText(options_.broker) + ": ") +
                        why + "; " + std::to_string(spool_.count()) + " messages wait");
    lastProblem_ = why;
    nextAttempt_ = std::chrono::steady_clock::now() + backoff_;
    // With reconnectMax at 10 s, the waits are 250, 500, 1000, 2000, 4000 and 8000 ms, then 10000
    // ms each; onConnect resets the backoff to 250 ms.
    backoff_ = std::min(backoff_ * 2, std::max(options_.reconnectMax, kFirstBackoff));
}

// States go out before queued messages. If a state publish fails, the return skips the messages
// too, and both wait for the next turn.
void Publisher::sendWaiting() {
    // A new drop count republishes the status with that number, except after close(), which has
    // set the status off line.
    if (droppedReported_ != spool_.dropped() && !closing_) {
        State& s = states_[options_.statusTopic];
        s.payload = statusPayload(true);
        s.sent = false;
        s.mid = -1;
    }
    droppedReported_ = spool_.dropped();
    for (auto& [topic, s] : states_) {
        if (s.sent) continue;
        int mid = 0;
        if (mosquitto_publish(mosq_, &mid, topic.c_str(), static_cast<int>(s.payload.size()),
                              s.payload.data(), 1, true) != MOSQ_ERR_SUCCESS)
            return;
        s.sent = true;
        s.mid = mid;
    }
    // Messages go out in spool order; a failed publish gives the message back so the next turn
    // starts from it.
    while (inFlight_.size() < kWindow) {
        const auto t = spool_.take();
        if (!t) break;
        const Message& m = t->message;
        int mid = 0;
        if (mosquitto_publish(mosq_, &mid, m.topic.c_str(), static_cast<int>(m.payload.size()),
                              m.payload.data(), 1, false) != MOSQ_ERR_SUCCESS) {
            spool_.giveBack(t->id);
            break;
        }
        // Maps libmosquitto's mid to the spool id so onPublish acknowledges the right entry.
        inFlight_[mid] = t->id;
    }
}

// A non-zero rc is a CONNACK refusal. connecting_ falls, so run() drops the client on its next
// check, using lastProblem_ as the reason; because why then equals lastProblem_, dropConnection
// does not report the refusal again.
void Publisher::onConnect(mosquitto*, void* self, int rc) {
    auto* p = static_cast<Publisher*>(self);
    {
        std::lock_guard<std::mutex> lk(p->lock_);
        p->connecting_ = false;
        if (rc != 0) {
            p->lastProblem_ = std::string("refused: ") + mosquitto_connack_string(rc);
            if (p->options_.report)
                p->options_.report("broker " + urlText(p->options_.broker) + " " + p->lastProblem_);
            return;
        }
        p->connected_ = true;
        p->backoff_ = kFirstBackoff;
        p->lastProblem_.clear();
        // Sent again below: the broker may have lost what it retained.
        for (auto& [topic, s] : p->states_) {
            s.sent = false;
            s.mid = -1;
        }
    }
    if (p->options_.report) p->options_.report("connected to " + urlText(p->options_.broker));
}

// An rc of 0 is a disconnect this client asked for; any other rc replaces lastProblem_ with its
// reason.
void Publisher::onDisconnect(mosquitto*, void* self, int rc) {
    auto* p = static_cast<Publisher*>(self);
    std::lock_guard<std::mutex> lk(p->lock_);
    p->broken_ = true; // dropConnection tells whether it was connected
    if (rc != 0) p->lastProblem_ = problem(rc);
}

// A mid not in inFlight_ belongs to a state, and clearing that state's mid is what lets
// allAcknowledged count it done; flush waiters are notified either way.
void Publisher::onPublish(mosquitto*, void* self, int mid) {
    auto* p = static_cast<Publisher*>(self);
    {
        std::lock_guard<std::mutex> lk(p->lock_);
        if (const auto it = p->inFlight_.find(mid); it != p->inFlight_.end()) {
            try {
                p->spool_.acknowledge(it->second);
            } catch (const std::exception& e) { // never through libmosquitto
                if (p->options_.report) p->options_.report(e.what());
            }
            p->inFlight_.erase(it);
            ++p->acknowledged_;
        } else {
            for (auto& [topic, s] : p->states_)
                if (s.mid == mid) s.mid = -1;
        }
    }
    p->changed_.notify_all();
}

} // namespace zs::mqtt
