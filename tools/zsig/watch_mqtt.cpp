// zsig watch --mqtt: every record of every listed instrument (or of one) as a JSON message to
// an MQTT broker, through the publisher of tools/mqtt, which spools what the broker cannot take.
#include "output.h"
#include "publisher.h"
#include "watch_command.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <thread>
#include <unistd.h>
#include <vector>

namespace zsig {
namespace {

// The sleep after a pass in which no instrument had a record. A pass that found a record polls
// again at once, so a busy stream is never delayed by it.
constexpr auto kPoll = std::chrono::milliseconds(10);
// How often the on-line states are compared and the dropped count is checked. It is measured in
// elapsed time, not in loop passes, so the rate does not depend on how many records arrive.
constexpr auto kStateCheck = std::chrono::milliseconds(200);
// The longest time the end of a run waits for the publisher to send what is still queued. The
// tests expect zsig to exit within 5 s of Ctrl-C.
constexpr auto kFlushLimit = std::chrono::seconds(4);
// The spool holds an hour of four instruments at 10 records a second (what the library shows
// of a stream) of about 9 KiB each; memory takes the first seconds of an outage.
constexpr uint64_t kDefaultSpoolBytes = 4ull * 10 * 3600 * 9 * 1024;
// The cap on the in-memory part of the spool. runWatchMqtt lowers it to a quarter of the spool
// size, so --spool-size 2M gives 512 KiB and the default spool gives the full 8 MiB.
constexpr uint64_t kMemoryBytes = 8ull << 20;

// One watched instrument, kept across the loop: its position in the device list, the identity read
// with its latest record, and what has been published for it.
struct Instrument {
    int32_t index = 0;
    int32_t serial = -1; // -1 until its first record says it
    int32_t type = 0;
    // The count of this instrument's published records. It is incremented before each message is
    // built, so the first message carries seq 1, and it restarts at 1 in every run.
    uint64_t records = 0;
    int online = -1;                          // last published state; -1: none yet
    std::vector<std::string> discoveryTopics; // Home Assistant configs published for it
};

// The buffer starts zeroed and only size - 1 bytes are offered to gethostname, so a truncated name
// still ends in a zero byte. A failed call or an empty name gives "localhost", which then goes
// into the default topic prefix and the client id.
std::string hostName() {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == 0) return "localhost";
    return name;
}

// A credential from env:VARIABLE or file:PATH (the file's first line).
std::string credential(const std::string& source, const char* variable) {
    // An empty source means the option was not given. The fixed variable is read, and if it is
    // unset the result is an empty string rather than an error.
    if (source.empty()) {
        const char* v = std::getenv(variable);
        return v ? v : "";
    }
    // rfind at position 0 tests only for the prefix.
    if (source.rfind("env:", 0) == 0) {
        const char* v = std::getenv(source.c_str() + 4);
        if (!v) throw Failure("the environment has no " + source.substr(4));
        return v;
    }
    // Any other source is taken as file:PATH, since the option check in addMqttOptions lets only
    // env: and file: through. substr(5) drops "file:".
    std::ifstream in(source.substr(5), std::ios::binary);
    std::string line;
    if (!in || !std::getline(in, line)) throw Failure("cannot read " + source.substr(5));
    // A carriage return left over from a CRLF file is removed so that it does not become part of
    // the credential.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

// Random for every start, so a consumer tells the sequence numbers of two runs apart; records
// sent again from the spool after a restart keep the run they were made in.
std::string runIdentifier() {
    std::random_device random;
    char text[17];
    // Two 32-bit draws, each printed as 8 hex digits, fill 16 characters; the terminating zero
    // makes 17.
    std::snprintf(text, sizeof text, "%08x%08x", random(), random());
    return text;
}

// These are the identity fields shared by values and status messages. Callers use this only once
// serial is non-negative.
std::string instrumentFields(const Instrument& in, const char* link) {
    return "\"serial\":" + std::to_string(in.serial) + ",\"type\":" + std::to_string(in.type) +
           ",\"link\":" + jsonString(link);
}

// One record: the cells of each channel, band set and averaging as two arrays indexed by band,
// the labels and the values (null where the record wrote none), which keeps a message a fifth
// of the size of one object per value.
std::string recordMessage(const Instrument& in, const char* link, const std::string& run,
                          const std::string& time, double recordTime,
                          const std::vector<Cell>& cells) {
    // seq is counted per instrument and per run, so two runs can give the same seq; the run field
    // tells them apart.
    std::string out = "{" + instrumentFields(in, link) + ",\"run\":\"" + run +
                      "\",\"seq\":" + std::to_string(in.records) + ",\"time\":\"" + time + "\"";
    const std::string stamp = isoTime(recordTime);
    // When isoTime returns an empty string, record_time is left out of the message instead of
    // being sent empty.
    if (!stamp.empty()) out += ",\"record_time\":\"" + stamp + "\"";
    out += ",\"sets\":[";
    bool firstSet = true;
    // Cells are grouped into runs of consecutive cells that share channel, group and averaging, so
    // the input must come ordered that way. Example: three cells of channel 1, group 0, averaging
    // 2 followed by 31 cells of channel 1, group 1 give two sets, with 3 and 31 bands.
    for (size_t begin = 0, end = 0; begin < cells.size(); begin = end) {
        const Cell& head = cells[begin];
        bool written = false;
        for (end = begin; end < cells.size() && cells[end].channel == head.channel &&
                          cells[end].group == head.group && cells[end].averaging == head.averaging;
             ++end)
            written = written || cells[end].value != kNoValue;
        // A set in which every cell holds kNoValue is left out entirely rather than sent as an
        // array of nulls.
        if (!written) continue;
        out += firstSet ? "{" : ",{";
        firstSet = false;
        // band_set counts from 1 while group counts from 0. discoveryConfig and its value template
        // apply the same +1, so the two must stay in step.
        out += "\"channel\":" + std::to_string(head.channel) +
               ",\"band_set\":" + std::to_string(head.group + 1) +
               ",\"averaging\":" + std::to_string(head.averaging) +
               ",\"averaging_name\":" + jsonString(head.averagingName) + ",\"bands\":[";
        // Labels and values are written in the same cell order, so values[i] belongs to bands[i].
        for (size_t i = begin; i < end; ++i)
            out += (i == begin ? "" : ",") + jsonString(cells[i].bandLabel);
        out += "],\"values\":[";
        for (size_t i = begin; i < end; ++i)
            out += (i == begin ? "" : ",") +
                   (cells[i].value == kNoValue ? std::string("null") : jsonNumber(cells[i].value));
        out += "]}";
    }
    return out + "]}";
}

// The per-instrument payload that the availability template of discoveryConfig reads through
// value_json.online.
std::string statusMessage(const Instrument& in, const char* link, bool online) {
    return "{" + instrumentFields(in, link) + ",\"online\":" + (online ? "true" : "false") + "}";
}

// The values Home Assistant shows of an instrument: per channel, every band of the band set
// with the fewest bands (the overall levels, where the others are spectra), in the first
// averaging the record wrote of it.
std::vector<Cell> headline(const std::vector<Cell>& cells) {
    // First pass: for each (channel, group), note the averaging of its first written cell and
    // count the written cells in that averaging. Written cells of other averagings in the same
    // group are not counted.
    std::map<std::pair<int, int>, std::pair<int, int>> sets; // (channel, group) -> (avg, bands)
    for (const Cell& c : cells) {
        if (c.value == kNoValue) continue;
        const auto [it, made] = sets.try_emplace({c.channel, c.group}, c.averaging, 0);
        it->second.second += it->second.first == c.averaging;
    }
    std::map<int, std::pair<int, int>> chosen; // channel -> (group, averaging)
    for (const auto& [key, set] : sets) {
        const auto it = chosen.find(key.first);
        // Second pass, in ascending (channel, group) order: a later group replaces the chosen one
        // only if it has strictly fewer bands, so a tie keeps the lower group. Example: group 0
        // with 3 bands and group 1 with 31 bands choose group 0.
        if (it == chosen.end() || set.second < sets.at({key.first, it->second.first}).second)
            chosen[key.first] = {key.second, set.first};
    }
    std::vector<Cell> out;
    // Third pass: keep the written cells of each channel's chosen group and averaging, in their
    // original order. A channel with nothing written gives none.
    for (const Cell& c : cells)
        if (c.value != kNoValue && chosen.count(c.channel) &&
            chosen.at(c.channel) == std::pair(c.group, c.averaging))
            out.push_back(c);
    return out;
}

// Gives the part of the unique id and of the discovery topic that is specific to one sensor. It
// ends in column, which the value template also uses as the index into values.
std::string discoveryObject(const Cell& c) {
    return "c" + std::to_string(c.channel) + "_s" + std::to_string(c.group + 1) + "_a" +
           std::to_string(c.averaging) + "_b" + std::to_string(c.column);
}

// A Home Assistant MQTT discovery config of one sensor: the value of cell `c` in the
// instrument's values messages, available while both the instrument and the host are on line.
std::string discoveryConfig(const Instrument& in, const Cell& c, const std::string& prefix) {
    const std::string serial = std::to_string(in.serial);
    std::string name = "ch" + std::to_string(c.channel) + " set " + std::to_string(c.group + 1);
    // An empty averaging name or band label is skipped, so the sensor name never holds a double
    // space.
    for (const std::string& part : {c.averagingName, c.bandLabel})
        if (!part.empty()) name += " " + part;
    const std::string online = "{{ 'online' if value_json.online else 'offline' }}";
    // The Jinja template finds the set by channel, band_set and averaging rather than by position,
    // because a record leaves out sets with nothing written. It yields None when the set is
    // missing.
    const std::string value = "{% set s = value_json.sets | selectattr('channel', 'eq', " +
                              std::to_string(c.channel) + ") | selectattr('band_set', 'eq', " +
                              std::to_string(c.group + 1) + ") | selectattr('averaging', 'eq', " +
                              std::to_string(c.averaging) + ") | list %}{{ s[0]['values'][" +
                              std::to_string(c.column) + "] if s else None }}";
    // Both availability entries read a JSON boolean named online. Mode "all" makes the sensor
    // unavailable as soon as either the instrument's status or the host's status says off line.
    return "{\"name\":" + jsonString(name) + ",\"unique_id\":\"zsig_" + serial + "_" +
           discoveryObject(c) +
           "\",\"state_topic\":" + jsonString(prefix + "/" + serial + "/values") +
           ",\"value_template\":" + jsonString(value) +
           ",\"unit_of_measurement\":\"dB\",\"state_class\":\"measurement\",\"availability\":[{"
           "\"topic\":" +
           jsonString(prefix + "/" + serial + "/status") +
           ",\"value_template\":" + jsonString(online) +
           "},{\"topic\":" + jsonString(prefix + "/status") +
           ",\"value_template\":" + jsonString(online) +
           "}],\"availability_mode\":\"all\",\"device\":{\"identifiers\":[\"zsig_" + serial +
           "\"],\"name\":\"Instrument " + serial + "\",\"model\":\"type " +
           std::to_string(in.type) + "\",\"serial_number\":\"" + serial +
           "\"},\"origin\":{\"name\":\"zsig\"}}";
}

// Prints only when the count differs from the last one printed, so a steady count is reported
// once. shown is the caller's copy of the last printed value.
void reportDropped(uint64_t dropped, uint64_t& shown) {
    if (dropped == shown) return;
    shown = dropped;
    std::fprintf(stderr, "zsig: spool full: %llu oldest records dropped\n",
                 static_cast<unsigned long long>(dropped));
}

} // namespace

// The options are checked and assembled first, then the device list is built and the publisher is
// made. Every failure after the list exists frees it before throwing. The loop runs until an
// interrupt or the end of the duration. Then the states go off line, the configs are removed if
// asked, the queue gets up to kFlushLimit, and a Failure is thrown if anything is still unsent.
int runWatchMqtt(const zs::host::Library& lib, const WatchRequest& request) {
    using Clock = std::chrono::steady_clock;
    const MqttRequest& mq = request.mqtt;
    zs::mqtt::PublisherOptions options;
    try {
        // Turning invalid_argument into UsageError gives the usage exit status (2 in the tests)
        // rather than the one for a failed run.
        options.broker = zs::mqtt::parseBrokerUrl(mq.url);
    } catch (const std::invalid_argument& e) {
        throw UsageError(e.what());
    }
    if (!mq.caFile.empty() && !options.broker.tls)
        throw UsageError("--cafile is for mqtts:// brokers");
    options.caFile = mq.caFile;
    options.username = credential(mq.usernameSource, "ZSIG_MQTT_USERNAME");
    options.password = credential(mq.passwordSource, "ZSIG_MQTT_PASSWORD");
    const std::string host = hostName();
    const std::string prefix = mq.topicPrefix.empty() ? "zentrel/" + host : mq.topicPrefix;
    // The pid keeps two zsig processes on the same host from sharing a client id.
    options.clientId = "zsig-" + host + "-" + std::to_string(getpid());
    options.statusTopic = prefix + "/status";
    // The default spool file name also carries the pid, so no later run ever finds it. That is why
    // it gets Memory durability below.
    options.spoolPath = !mq.spoolPath.empty()
                            ? mq.spoolPath
                            : (std::filesystem::temp_directory_path() /
                               ("zsig-mqtt-" + std::to_string(getpid()) + ".spool"))
                                  .string();
    options.spoolBytes = mq.spoolBytes > 0 ? mq.spoolBytes : kDefaultSpoolBytes;
    // A spool of its own name outlives the run: written ahead, it is found again by the next
    // start. The default one is this process's alone, so memory first is enough.
    options.durability = mq.spoolPath.empty() ? zs::mqtt::Durability::Memory
                         : mq.durable         ? zs::mqtt::Durability::Synced
                                              : zs::mqtt::Durability::WriteAhead;
    // These checks come before the device list is built or the publisher is made, so a bad command
    // line fails without touching devices or the broker.
    if (mq.durable && mq.spoolPath.empty())
        throw UsageError("--durable needs --spool PATH, the file a restart finds again");
    if (mq.haRemove && mq.haPrefix.empty()) throw UsageError("--ha-remove needs --ha-discovery");
    options.memoryBytes = std::min(kMemoryBytes, options.spoolBytes / 4);
    // Fractional seconds become whole milliseconds: 0.5 gives 500 ms.
    options.reconnectMax =
        std::chrono::milliseconds(static_cast<int64_t>(mq.reconnectMaxSeconds * 1000));
    options.report = [](const std::string& text) {
        std::fprintf(stderr, "zsig: %s\n", text.c_str());
    };

    // The list stays allocated until freeList, which every path from here to the end calls.
    const int count = buildDeviceList(lib, request.list);
    const auto freeList = ZS_HOST_GET(lib, K427_FreeFList);
    std::vector<Instrument> instruments;
    // A negative request.index selects every instrument; otherwise only the one at that index, if
    // the list has it.
    for (int i = 0; i < count; ++i)
        if (request.index < 0 || request.index == i) {
            instruments.emplace_back();
            instruments.back().index = i;
        }
    if (instruments.empty()) {
        freeList();
        throw Failure(request.index < 0 ? std::string("no instruments found")
                                        : "no device " + std::to_string(request.index) + " (" +
                                              std::to_string(count) + " found)");
    }
    const auto wait = ZS_HOST_GET(lib, K427_WaitForTelePacket);
    const auto serialOf = ZS_HOST_GET(lib, K427_GetDeviceVIN);
    const auto typeOf = ZS_HOST_GET(lib, K427_GetDeviceType);
    const auto isOnLine = ZS_HOST_GET(lib, K427_IsDeviceOnLine);
    const auto recordTime = ZS_HOST_GET(lib, K427_GetDateTime);
    const char* link = linkName(request.list);

    uint64_t records = 0, droppedShown = 0;
    const std::string run = runIdentifier();
    {
        // The publisher lives inside this block, so it is destroyed before the function returns,
        // and also when the final Failure is thrown.
        std::unique_ptr<zs::mqtt::Publisher> made;
        try {
            made = std::make_unique<zs::mqtt::Publisher>(options);
        } catch (const std::runtime_error& e) {
            freeList();
            throw Failure(e.what());
        }
        zs::mqtt::Publisher& publisher = *made;
        std::printf("publishing %zu instrument%s to %s under %s/ (Ctrl-C ends)\n",
                    instruments.size(), instruments.size() == 1 ? "" : "s", mq.url.c_str(),
                    prefix.c_str());
        std::fflush(stdout);
        // Only identified instruments have a status topic. A message goes out only when the state
        // differs from the last one published. ending forces off line for every instrument that
        // was ever identified.
        const auto updateStates = [&](bool ending) {
            for (Instrument& in : instruments) {
                if (in.serial < 0) continue;
                const int online = ending ? 0 : isOnLine(in.index) ? 1 : 0;
                if (online == in.online) continue;
                in.online = online;
                publisher.setState(prefix + "/" + std::to_string(in.serial) + "/status",
                                   statusMessage(in, link, online == 1));
            }
        };
        watchInterrupts(true);
        const auto start = Clock::now();
        auto lastCheck = start;
        while (!interrupted()) {
            const auto now = Clock::now();
            // A duration of zero or less means no limit.
            if (request.durationSeconds > 0 &&
                std::chrono::duration<double>(now - start).count() >= request.durationSeconds)
                break;
            bool any = false;
            for (Instrument& in : instruments) {
                // A false result means this instrument has no record in this pass; the other
                // instruments are still polled.
                if (!wait(in.index, 0)) continue;
                any = true;
                const std::string time = isoNow(true);
                const auto cells = readCells(lib, in.index);
                // The identity is read again with every record, so an instrument that reports it
                // only once records flow still gets a topic.
                in.serial = serialOf(in.index);
                in.type = typeOf(in.index);
                // A record that comes before identification is read and discarded. It is neither
                // counted nor published, so seq starts with the first published record.
                if (in.serial < 0) continue; // not identified yet: no topic to publish under
                ++in.records;
                ++records;
                publisher.publish(prefix + "/" + std::to_string(in.serial) + "/values",
                                  recordMessage(in, link, run, time, recordTime(in.index), cells));
                // Discovery configs are published once per instrument. If headline finds no
                // written cell, the list stays empty and the next record tries again.
                if (!mq.haPrefix.empty() && in.discoveryTopics.empty()) {
                    for (const Cell& c : headline(cells)) {
                        in.discoveryTopics.push_back(mq.haPrefix + "/sensor/zsig_" +
                                                     std::to_string(in.serial) + "/" +
                                                     discoveryObject(c) + "/config");
                        publisher.setState(in.discoveryTopics.back(),
                                           discoveryConfig(in, c, prefix));
                    }
                }
            }
            // The dropped count is checked here, so the "spool full" message lags a drop by at
            // most about kStateCheck.
            if (now - lastCheck >= kStateCheck) {
                lastCheck = now;
                updateStates(false);
                reportDropped(publisher.counts().dropped, droppedShown);
            }
            // The loop sleeps only when the whole pass found nothing.
            if (!any) std::this_thread::sleep_for(kPoll);
        }
        watchInterrupts(false);
        // This runs after the loop, so the final off-line statuses are queued before close
        // flushes.
        updateStates(true);
        // An empty payload on a config topic removes the sensor. It is sent only on the normal end
        // of the loop.
        if (mq.haRemove)
            for (const Instrument& in : instruments)
                for (const std::string& topic : in.discoveryTopics) publisher.setState(topic, "");
        if (publisher.counts().waiting > 0)
            std::fprintf(stderr, "zsig: sending what waits (at most %lld s)\n",
                         static_cast<long long>(kFlushLimit.count()));
        // close waits at most kFlushLimit. Records still unacknowledged after that are reported in
        // counts.waiting.
        publisher.close(kFlushLimit);
        freeList();
        const auto counts = publisher.counts();
        // This last report catches drops made after the final state check.
        reportDropped(counts.dropped, droppedShown);
        std::printf("%llu records from %zu instrument%s: %llu published, %llu dropped, %llu not "
                    "sent\n",
                    static_cast<unsigned long long>(records), instruments.size(),
                    instruments.size() == 1 ? "" : "s",
                    static_cast<unsigned long long>(counts.acknowledged),
                    static_cast<unsigned long long>(counts.dropped),
                    static_cast<unsigned long long>(counts.waiting));
        // Records left unsent make the run fail (exit 1 in the tests). With a file spool, the
        // message names the file where they wait.
        if (counts.waiting > 0)
            throw Failure(std::to_string(counts.waiting) +
                          " records could not be sent before the end" +
                          (options.durability == zs::mqtt::Durability::Memory
                               ? std::string()
                               : "; they wait in " + options.spoolPath + " for the next start"));
    }
    return 0;
}

// Only declares the options and their per-option checks. Rules that tie options together, such as
// --durable needing --spool, are enforced in runWatchMqtt.
void addMqttOptions(CLI::App& command, MqttRequest& request, CLI::Option* csv) {
    command
        .add_option("--mqtt", request.url,
                    "Publish every record to this MQTT broker (mqtt://HOST[:PORT], "
                    "mqtts://HOST[:PORT]); without INDEX every instrument's")
        ->excludes(csv);
    command.add_option("--topic", request.topicPrefix,
                       "Topic prefix: PREFIX/SERIAL/values, PREFIX/SERIAL/status and "
                       "PREFIX/status (default zentrel/HOSTNAME)");
    command
        .add_option("--cafile", request.caFile,
                    "mqtts: the certificate authorities to trust (default: the system's)")
        ->check(CLI::ExistingFile);
    // A CLI11 validator accepts by returning an empty string. A literal credential is refused, so
    // none is ever written on the command line.
    const auto source = [](const std::string& text) {
        if (text.rfind("env:", 0) == 0 || text.rfind("file:", 0) == 0) return std::string();
        return std::string("give env:VARIABLE or file:PATH, never the text itself");
    };
    command
        .add_option("--username", request.usernameSource,
                    "env:VARIABLE or file:PATH holding the user name (default: "
                    "ZSIG_MQTT_USERNAME when set)")
        ->check(source);
    command
        .add_option("--password", request.passwordSource,
                    "env:VARIABLE or file:PATH holding the password (default: "
                    "ZSIG_MQTT_PASSWORD when set)")
        ->check(source);
    command.add_option("--spool", request.spoolPath,
                       "The spool file for records the broker has not acknowledged. Each record "
                       "is written to it before it is queued; what is left when zsig ends or is "
                       "killed is sent first, in order, by the next start with the same PATH "
                       "(default: one in the temporary folder, for this run only)");
    command.add_flag("--durable", request.durable,
                     "With --spool: flush each record to the device before it is queued, so a "
                     "power cut loses none either (costs a disk flush per record)");
    command
        .add_option(
            "--spool-size", request.spoolBytes,
            "Bytes of the spool file; when full the oldest records are dropped and "
            "counted: bytes, or with k, M, G (default about an hour of four instruments, 1.3G)")
        ->transform(CLI::AsSizeValue(false));
    command
        .add_option("--reconnect-max", request.reconnectMaxSeconds,
                    "Longest wait between attempts to reach the broker, seconds (default 10)")
        ->check(CLI::Range(0.25, 3600.0));
    // expected(0, 1) lets the option be given without a value. The discovery test relies on a bare
    // --ha-discovery publishing under homeassistant/.
    command
        .add_option("--ha-discovery", request.haPrefix,
                    "Publish retained Home Assistant MQTT discovery configs for each instrument's "
                    "headline values under this discovery prefix (default homeassistant)")
        ->expected(0, 1)
        ->default_str("homeassistant");
    command.add_flag("--ha-remove", request.haRemove,
                     "With --ha-discovery: remove the configs (empty retained messages) when zsig "
                     "ends cleanly");
}

} // namespace zsig
