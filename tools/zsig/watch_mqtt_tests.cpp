// zsig watch --mqtt against a real Mosquitto broker that each test starts on a loopback port of
// its own, with its own configuration, and a subscriber on libmosquitto: every record once
// with exact values, nothing lost while the broker is away, the spool's bound, the on-line
// states and the last will, TLS and credentials.
#include "broker_harness.h"

#include <cstdlib>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <regex>
#include <set>

using namespace zs::mqtt::harness;

namespace {

// Two simulated instruments of different families, configured through the simulator's environment
// variable. The tests later expect type 28 for the first and type 38 for the second.
const char* const kTwoInstruments =
    "ZS_SIM_D2XX=TG000001A|Brevane DOUT20|family=tagged,rate=2304000,vin=0x31001,records=20;"
    "SY000004B|QRNT|family=sync,rate=230400,streams,type=38,vin=0x31004";
// The first of those two on its own, for tests where one instrument is enough.
const char* const kOneInstrument =
    "ZS_SIM_D2XX=TG000001A|Brevane DOUT20|family=tagged,rate=2304000,vin=0x31001,records=20";

// Sequence numbers of each instrument's records, sorted, duplicates kept.
std::map<int, std::vector<uint64_t>> sequences(const std::map<int, std::vector<json>>& records) {
    // Duplicates are kept so that the QoS 1 tests can tell repeats from gaps by building a set.
    std::map<int, std::vector<uint64_t>> out;
    for (const auto& [serial, list] : records) {
        for (const auto& r : list) out[serial].push_back(r.at("seq").get<uint64_t>());
        std::sort(out[serial].begin(), out[serial].end());
    }
    return out;
}

// What the summary line says: records, published, dropped, not sent.
std::vector<uint64_t> summary(const std::string& out) {
    // Returns an empty vector when zsig printed no summary, as after a usage error, so callers
    // check for 4 fields before indexing. The regex accepts both "instrument" and "instruments".
    std::smatch m;
    const std::regex line(
        R"((\d+) records from \d+ instruments?: (\d+) published, (\d+) dropped, (\d+) not sent)");
    if (!std::regex_search(out, m, line)) return {};
    return {std::stoull(m[1]), std::stoull(m[2]), std::stoull(m[3]), std::stoull(m[4])};
}

// The last count of dropped records zsig printed.
uint64_t lastDropped(const std::string& err) {
    // zsig prints the count only when it changes, and the count only grows, so the last match is
    // the highest.
    static const std::regex dropped(R"(spool full: (\d+) oldest)");
    uint64_t last = 0;
    for (auto it = std::sregex_iterator(err.begin(), err.end(), dropped);
         it != std::sregex_iterator(); ++it)
        last = std::stoull((*it)[1]);
    return last;
}

// Whether the simulated instrument of that identity streams `value` in that cell.
int valueSent(uint32_t type, uint32_t serial, int channel, int set, int averaging, int band,
              double value) {
    // The simulator library is opened once, from the working directory; the result is -2 when it
    // or its symbol is missing. Callers count only results of 1, so a library that was never found
    // fails the later check on how many values were compared.
    static void* sim = dlopen((fs::current_path() / "libftd2xx.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    using Fn = int (*)(uint32_t, uint32_t, uint32_t, int, int, int, int, double);
    static auto fn = sim ? reinterpret_cast<Fn>(dlsym(sim, "ZsSim_ValueSent")) : nullptr;
    return fn ? fn(type, 40, serial, channel, set, averaging, band, value) : -2;
}

} // namespace

// Runs both instruments, then interrupts zsig. It checks the summary, seq 1..n per instrument,
// every value against the simulator, and the off-line states written at the end.
TEST(ZsigMqtt, EveryRecordArrivesOnceWithExactValuesAndCtrlCFlushes) {
    const Scratch scratch("once");
    const fs::path& dir = scratch.dir;
    Broker broker(dir);
    broker.start();
    // The subscriber is in place before zsig starts, so the first records are not missed.
    Subscriber sub(broker.port(), "zentrel/test/#", nullptr, false);
    ASSERT_TRUE(sub.waitSubscribed());
    Zsig zsig(dir, {"watch", "--mqtt", broker.url(), "--topic", "zentrel/test"}, {kTwoInstruments});
    ASSERT_TRUE(eventually([&] { return sub.recordCount() >= 16; })) << zsig.stderrText();
    EXPECT_EQ(sub.last("zentrel/test/status"), R"({"online":true,"dropped":0})");
    zsig.process->signal(SIGINT);
    const auto ctrlC = Clock::now();
    ASSERT_EQ(zsig.process->wait(), 0) << zsig.stderrText();
    // The flush after Ctrl-C is bounded by kFlushLimit, 4 s, so the process must end within 5 s.
    EXPECT_LT(Clock::now() - ctrlC, std::chrono::seconds(5));
    const auto counts = summary(slurp(zsig.out));
    ASSERT_EQ(counts.size(), 4u) << slurp(zsig.out);
    // The summary fields are, in order: records, published, dropped, not sent.
    EXPECT_EQ(counts[1], counts[0]) << "all published";
    EXPECT_EQ(counts[3], 0u);
    // Acknowledged means delivered to the broker; the subscriber gets the last ones shortly.
    ASSERT_TRUE(eventually([&] { return sub.recordCount() >= counts[0]; }));

    const auto records = sub.records();
    ASSERT_EQ(records.size(), 2u);
    size_t checked = 0;
    const std::regex isoUtcMs(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");
    for (const auto& [serial, list] : records) {
        SCOPED_TRACE(serial);
        const auto seq = sequences(records).at(serial);
        // The sorted sequence must equal 1, 2, 3 and so on. This rules out both duplicates and
        // gaps: [1, 2, 2, 3] fails at index 2.
        for (size_t i = 0; i < seq.size(); ++i) ASSERT_EQ(seq[i], i + 1) << "each record once";
        // The serial decides which of the two simulated instruments' types is expected.
        const int type = serial == 0x31001 ? 28 : 38;
        for (const json& r : list) {
            EXPECT_EQ(r.at("type"), type);
            EXPECT_EQ(r.at("link"), "USB");
            EXPECT_TRUE(std::regex_match(r.at("time").get<std::string>(), isoUtcMs))
                << r.at("time");
            ASSERT_FALSE(r.at("sets").empty());
            for (const json& set : r.at("sets")) {
                ASSERT_EQ(set.at("bands").size(), set.at("values").size());
                for (size_t band = 0; band < set.at("values").size(); ++band) {
                    const json& v = set.at("values")[band];
                    if (v.is_null()) continue;
                    // Parsed from the text as a double: equal only if the text was exact.
                    const int sent =
                        valueSent(type, serial, set.at("channel"), set.at("band_set"),
                                  set.at("averaging"), static_cast<int>(band), v.get<double>());
                    ASSERT_NE(sent, 0) << set.at("channel") << "/" << set.at("band_set") << "/"
                                       << band << " " << v.dump();
                    // The test fails only on a result of 0; only results of 1 count toward
                    // checked.
                    checked += sent == 1;
                }
            }
        }
        // After Ctrl-C, updateStates(true) writes online:false for each identified instrument, and
        // that is the last status on its topic.
        EXPECT_EQ(sub.last("zentrel/test/" + std::to_string(serial) + "/status"),
                  R"({"serial":)" + std::to_string(serial) + R"(,"type":)" + std::to_string(type) +
                      R"(,"link":"USB","online":false})");
    }
    // More than 100 compared values show that the simulator library was found and that values were
    // really checked.
    EXPECT_GT(checked, 100u) << "values of the simulators' band sets compared";
    EXPECT_EQ(sub.last("zentrel/test/status"), R"({"online":false,"dropped":0})");
}

// Stops the broker mid-stream and waits until records spill from memory into the 2M spool file.
// Then it starts the broker again and checks that every sequence number arrives at least once.
TEST(ZsigMqtt, BrokerAwayMidStreamLosesNoRecord) {
    const Scratch scratch("outage");
    const fs::path& dir = scratch.dir;
    Broker broker(dir);
    broker.start();
    auto sub = std::make_unique<Subscriber>(broker.port(), "zentrel/outage/#");
    ASSERT_TRUE(sub->waitSubscribed());
    const fs::path spool = dir / "zsig.spool";
    Zsig zsig(dir,
              {"watch", "--mqtt", broker.url(), "--topic", "zentrel/outage", "--spool",
               spool.string(), "--spool-size", "2M", "--reconnect-max", "0.5"},
              {kTwoInstruments});
    ASSERT_TRUE(eventually([&] { return sub->recordCount() >= 6; })) << zsig.stderrText();
    // By this point records have flowed, so the outage falls in the middle of the stream.
    broker.stop();
    // Away long enough that records fill memory (a quarter of the spool size) and reach the file.
    ASSERT_TRUE(eventually([&] { return fs::exists(spool) && fs::file_size(spool) > 200000; }))
        << zsig.stderrText();
    EXPECT_NE(zsig.stderrText().find("connection to " + broker.url() + " lost"), std::string::npos)
        << zsig.stderrText();
    broker.start();
    // The spool drains once zsig is back, then the file is emptied.
    ASSERT_TRUE(eventually([&] {
        const std::string err = zsig.stderrText();
        // The last "connected to" appearing after the first "lost" marks the reconnection.
        return err.rfind("connected to") > err.find("lost");
    })) << zsig.stderrText();
    const size_t before = sub->recordCount();
    // Waiting for 60 more records gives the spool time to drain before the interrupt.
    ASSERT_TRUE(eventually([&] { return sub->recordCount() >= before + 60; }));
    zsig.process->signal(SIGINT);
    ASSERT_EQ(zsig.process->wait(), 0) << zsig.stderrText();
    const auto counts = summary(slurp(zsig.out));
    ASSERT_EQ(counts.size(), 4u);
    EXPECT_EQ(counts[2], 0u) << "nothing dropped";
    EXPECT_FALSE(fs::exists(spool)) << "the spool is removed at the end";
    ASSERT_TRUE(eventually([&] { return sub->recordCount() >= counts[0]; }));
    // QoS 1 may deliver a record twice across the outage; none may be missing.
    uint64_t distinct = 0;
    for (const auto& [serial, seq] : sequences(sub->records())) {
        const std::set<uint64_t> unique(seq.begin(), seq.end());
        // The smallest value must be 1 and the largest must equal the number of distinct values,
        // which means 1..n with none missing. For example, {1, 2, 4} has a maximum of 4 but only 3
        // members.
        ASSERT_EQ(*unique.begin(), 1u) << serial;
        ASSERT_EQ(*unique.rbegin(), unique.size()) << serial << ": sequence numbers with a gap";
        distinct += unique.size();
    }
    EXPECT_EQ(distinct, counts[0]);
}

// Starts zsig with the broker down and a 64k spool, so the oldest records are dropped. After the
// broker returns, the records that arrive must be exactly the newest ones.
TEST(ZsigMqtt, AFullSpoolDropsTheOldestAndReportsTheCount) {
    const Scratch scratch("full");
    const fs::path& dir = scratch.dir;
    Broker broker(dir);
    broker.start();
    {
        // The subscriber's session is made while the broker is up, and kept while it is away.
        Subscriber sub(broker.port(), "zentrel/full/#");
        ASSERT_TRUE(sub.waitSubscribed());
    }
    // The broker is stopped before zsig starts, so zsig's first connection attempts fail and
    // records pile up.
    broker.stop();
    Zsig zsig(dir,
              {"watch", "--mqtt", broker.url(), "--topic", "zentrel/full", "--spool-size", "64k",
               "--reconnect-max", "0.5"},
              {kOneInstrument});
    ASSERT_TRUE(eventually([&] { return lastDropped(zsig.stderrText()) >= 3; }))
        << zsig.stderrText();
    broker.start();
    Subscriber sub(broker.port(), "zentrel/full/#");
    ASSERT_TRUE(eventually([&] { return sub.recordCount() >= 10; })) << zsig.stderrText();
    zsig.process->signal(SIGINT);
    ASSERT_EQ(zsig.process->wait(), 0) << zsig.stderrText();
    const auto counts = summary(slurp(zsig.out));
    ASSERT_EQ(counts.size(), 4u);
    ASSERT_GE(counts[2], 3u);
    EXPECT_EQ(lastDropped(zsig.stderrText()), counts[2]) << "the final count printed";
    // Only the records that were not dropped can arrive.
    ASSERT_TRUE(eventually([&] { return sub.recordCount() >= counts[0] - counts[2]; }));
    // The dropped are the oldest: what arrives is every later record, without a gap.
    const auto seq = sequences(sub.records()).at(0x31001);
    const std::set<uint64_t> unique(seq.begin(), seq.end());
    // For example, 25 records with 5 dropped must arrive as seq 6 through 25, which is 20 records.
    EXPECT_EQ(*unique.begin(), counts[2] + 1);
    EXPECT_EQ(*unique.rbegin(), counts[0]);
    EXPECT_EQ(unique.size(), counts[0] - counts[2]);
    // The host's status carries the count too.
    ASSERT_TRUE(eventually([&] {
        return sub.last("zentrel/full/status") ==
               R"({"online":false,"dropped":)" + std::to_string(counts[2]) + "}";
    })) << sub.last("zentrel/full/status");
}

// Checks that the statuses survive for subscribers who join late, and that a host killed without a
// clean end is marked off line by its last will.
TEST(ZsigMqtt, OnLineStatesAreRetainedAndTheLastWillMarksADeadHostOffLine) {
    const Scratch scratch("will");
    const fs::path& dir = scratch.dir;
    Broker broker(dir);
    broker.start();
    Zsig zsig(dir, {"watch", "--mqtt", broker.url(), "--topic", "zentrel/will"}, {kOneInstrument});
    {
        // A subscriber that comes later still sees the states: they are retained.
        ASSERT_TRUE(
            eventually([&] { return slurp(zsig.err).find("connected") != std::string::npos; }));
        // This subscriber joins after zsig has connected, so whatever it receives must come from
        // retention.
        Subscriber late(broker.port(), "zentrel/will/+/status", nullptr, false);
        ASSERT_TRUE(eventually([&] {
            return late.last("zentrel/will/200705/status") ==
                   R"({"serial":200705,"type":28,"link":"USB","online":true})";
        }));
    }
    // The host's own status topic shows on line while zsig runs.
    Subscriber sub(broker.port(), "zentrel/will/status", nullptr, false);
    ASSERT_TRUE(eventually(
        [&] { return sub.last("zentrel/will/status") == R"({"online":true,"dropped":0})"; }));
    zsig.process->signal(SIGKILL); // dies without a word: the broker publishes the will
    ASSERT_TRUE(eventually([&] {
        return sub.last("zentrel/will/status") == R"({"online":false})";
    })) << sub.last("zentrel/will/status");
    // A subscriber made after the death still receives the will as a retained message, so a late
    // reader also sees the host as off line.
    Subscriber after(broker.port(), "zentrel/will/status", nullptr, false);
    ASSERT_TRUE(eventually([&] {
        const auto m = after.messages();
        return !m.empty() && m.back().retained && m.back().payload == R"({"online":false})";
    }));
}

TEST(ZsigMqtt, TlsWithATestCertificateAndCredentials) {
    const Scratch scratch("tls");
    const fs::path& dir = scratch.dir;
    const std::string d = dir.string();
    // A certificate authority, and the broker's certificate for 127.0.0.1 signed by it; another
    // authority that signed nothing of this broker's.
    const std::string make =
        "cd " + d +
        " && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=zsig-test-ca "
        "-keyout ca.key -out ca.crt && openssl req -x509 -newkey rsa:2048 -nodes -days 2 "
        "-subj /CN=other-ca -keyout other.key -out other.crt && openssl req -newkey rsa:2048 "
        "-nodes -subj /CN=127.0.0.1 -keyout server.key -out server.csr && printf "
        "'subjectAltName=IP:127.0.0.1\\n' > san.ext && openssl x509 -req -in server.csr -CA ca.crt "
        "-CAkey ca.key -CAcreateserial -days 2 -extfile san.ext -out server.crt && "
        "mosquitto_passwd -b -c passwords station s3cret";
    // The commands run in a subshell so that all their output lands in openssl.log, which is shown
    // if any of them fails.
    ASSERT_EQ(std::system(("(" + make + ") >" + d + "/openssl.log 2>&1").c_str()), 0)
        << slurp(dir / "openssl.log");
    // The broker refuses anonymous clients and serves TLS with the certificate signed by the test
    // authority.
    Broker broker(dir, "allow_anonymous false\npassword_file " + d + "/passwords\ncafile " + d +
                           "/ca.crt\ncertfile " + d + "/server.crt\nkeyfile " + d +
                           "/server.key\n");
    broker.start();
    const Subscriber::Tls tls{d + "/ca.crt", "station", "s3cret"};
    Subscriber sub(broker.port(), "zentrel/tls/#", &tls, false);
    ASSERT_TRUE(sub.waitSubscribed());
    // The credential files end in a newline; credential() reads only the first line, so the
    // newline is not part of the value.
    std::ofstream(dir / "user") << "station\n";
    std::ofstream(dir / "secret") << "s3cret\n";
    std::ofstream(dir / "wrong") << "guess\n";

    // Each case gives the CA file, extra arguments, extra environment, whether records get
    // through, and a fragment expected on stderr when they do not. The last two cases fail at
    // authentication and at certificate verification.
    const struct {
        const char* name;
        std::string ca;
        std::vector<std::string> credentials, env;
        bool delivers;
        const char* message; // on stderr when nothing can be delivered
    } cases[] = {
        {"from the environment",
         "ca.crt",
         {},
         {"ZSIG_MQTT_USERNAME=station", "ZSIG_MQTT_PASSWORD=s3cret"},
         true,
         ""},
        {"from files",
         "ca.crt",
         {"--username", "file:" + d + "/user", "--password", "file:" + d + "/secret"},
         {},
         true,
         ""},
        {"named variables",
         "ca.crt",
         {"--username", "env:STATION", "--password", "env:SECRET"},
         {"STATION=station", "SECRET=s3cret"},
         true,
         ""},
        {"wrong password",
         "ca.crt",
         {"--username", "file:" + d + "/user", "--password", "file:" + d + "/wrong"},
         {},
         false,
         "not authori"},
        {"unknown authority",
         "other.crt",
         {"--username", "file:" + d + "/user", "--password", "file:" + d + "/secret"},
         {},
         false,
         "cannot connect"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = sub.recordCount();
        // --duration 1.5 makes each run end on its own; no signal is needed.
        std::vector<std::string> args = {"watch",        "--mqtt",      broker.url("mqtts"),
                                         "--topic",      "zentrel/tls", "--cafile",
                                         d + "/" + c.ca, "--duration",  "1.5"};
        args.insert(args.end(), c.credentials.begin(), c.credentials.end());
        std::vector<std::string> env = c.env;
        // The simulator setting is added to each case's environment.
        env.emplace_back(kOneInstrument);
        Zsig zsig(dir, args, env);
        const int status = zsig.process->wait();
        const auto counts = summary(slurp(zsig.out));
        // The summary is printed before the Failure for unsent records is thrown, so it is present
        // in the failing cases too.
        ASSERT_EQ(counts.size(), 4u) << zsig.stderrText();
        if (c.delivers) {
            EXPECT_EQ(status, 0) << zsig.stderrText();
            EXPECT_GT(counts[1], 0u);
            EXPECT_TRUE(eventually([&] { return sub.recordCount() >= before + counts[1]; }));
        } else {
            // Exit status 1 comes from the Failure for records not sent.
            EXPECT_EQ(status, 1) << "records not sent";
            EXPECT_EQ(counts[1], 0u);
            EXPECT_NE(zsig.stderrText().find(c.message), std::string::npos) << zsig.stderrText();
            // The subscriber received nothing from a failed run.
            EXPECT_EQ(sub.recordCount(), before);
        }
    }
}

namespace {

// One values message: its run, instrument and sequence number.
struct RecordKey {
    std::string run;
    int serial;
    uint64_t seq;
    // The defaulted comparison orders keys by run, then serial, then seq, which the map and set in
    // the restart test need.
    auto operator<=>(const RecordKey&) const = default;
};

// Only messages on values topics are kept; status and discovery messages are skipped.
std::vector<RecordKey> recordKeys(const std::vector<Received>& messages) {
    std::vector<RecordKey> out;
    for (const auto& m : messages)
        if (m.topic.ends_with("/values")) {
            const json j = json::parse(m.payload);
            out.push_back({j.at("run"), j.at("serial"), j.at("seq")});
        }
    return out;
}

} // namespace

// Kills zsig during an outage with records spooled, and cuts the file's last entry short. It then
// checks that a restart sends the spooled records once, oldest first, and ahead of its own
// records.
TEST(ZsigMqtt, AKilledZsigSendsWhatItSpooledAfterARestartInOrderAndOnceBarATornLastEntry) {
    const Scratch scratch("restart");
    const fs::path& dir = scratch.dir;
    Broker broker(dir);
    broker.start();
    // Sessions that end with the broker: a record the broker passed on just before it stopped
    // is not passed on again to this side, so what the second subscriber holds is what zsig
    // sent after the restart.
    Subscriber before(broker.port(), "zentrel/restart/#", nullptr, false);
    ASSERT_TRUE(before.waitSubscribed());
    const fs::path spool = dir / "zsig.spool";
    const std::vector<std::string> args = {"watch",        "--mqtt",          broker.url(),
                                           "--topic",      "zentrel/restart", "--spool",
                                           spool.string(), "--reconnect-max", "0.5"};
    {
        // The first run is in its own block, so its object is gone before the second run starts.
        Zsig first(dir, args, {kTwoInstruments});
        ASSERT_TRUE(eventually([&] { return before.recordCount() >= 6; })) << first.stderrText();
        broker.stop();
        ASSERT_TRUE(
            eventually([&] { return first.stderrText().find("lost") != std::string::npos; }));
        // Records keep coming while the broker is away; each is in the file when it is queued.
        const auto size = fs::file_size(spool);
        ASSERT_TRUE(eventually([&] { return fs::file_size(spool) > size + 100000; }));
        first.process->signal(SIGKILL);
        // A process killed by a signal reports 128 plus the signal number.
        ASSERT_EQ(first.process->wait(), 128 + SIGKILL);
    }
    // As if the kill came while the last record was written: its entry ends early.
    fs::resize_file(spool, fs::file_size(spool) - 100);
    const auto earlier = recordKeys(before.messages()); // it hears the second run too
    broker.start();
    Subscriber after(broker.port(), "zentrel/restart/#", nullptr, false);
    ASSERT_TRUE(after.waitSubscribed());
    Zsig second(dir, args, {kTwoInstruments});
    std::smatch found;
    std::string err;
    const std::regex recovered(R"((\d+) messages of an earlier run found)");
    ASSERT_TRUE(eventually([&] {
        err = second.stderrText();
        return std::regex_search(err, found, recovered);
    })) << second.stderrText();
    // The number of recovered messages is read from the second run's stderr.
    const uint64_t spooled = std::stoull(found[1]);
    EXPECT_NE(err.find("ended in an entry cut short"), std::string::npos) << err;
    EXPECT_GT(spooled, 10u);
    // The subscriber must receive the spooled records plus 20 new ones.
    ASSERT_TRUE(eventually([&] { return after.recordCount() >= spooled + 20; }));
    second.process->signal(SIGINT);
    ASSERT_EQ(second.process->wait(), 0) << second.stderrText();
    const auto counts = summary(slurp(second.out));
    ASSERT_EQ(counts.size(), 4u);
    // The published count covers the recovered records as well as the second run's own records.
    EXPECT_EQ(counts[1], counts[0] + spooled) << "the spooled records, then its own";
    EXPECT_FALSE(fs::exists(spool)) << "emptied, then removed";
    ASSERT_TRUE(eventually([&] { return after.recordCount() >= counts[1]; }));

    // After the restart: every record once, what was spooled oldest first and before anything
    // new.
    const auto keys = recordKeys(after.messages());
    ASSERT_FALSE(earlier.empty());
    const std::string firstRun = earlier.front().run;
    std::map<RecordKey, int> times;
    std::map<int, uint64_t> lastSeq;
    uint64_t old = 0;
    bool newSeen = false;
    // Each key may appear only once after the restart. First-run keys must all come before any
    // second-run key, and their seq must increase for each serial.
    for (const auto& k : keys) {
        ASSERT_EQ(++times[k], 1) << k.run << " " << k.serial << " " << k.seq;
        if (k.run == firstRun) {
            EXPECT_FALSE(newSeen) << "a spooled record after a new one";
            EXPECT_GT(k.seq, lastSeq[k.serial]) << "out of order";
            lastSeq[k.serial] = k.seq;
            ++old;
        } else {
            newSeen = true;
        }
    }
    // Every recovered record arrived.
    EXPECT_EQ(old, spooled);
    // Both runs without a gap, the first across the kill. Only a record in flight when the
    // broker stopped may have reached both subscribers (QoS 1: at least once).
    std::set<RecordKey> all(keys.begin(), keys.end());
    size_t resent = 0;
    // A key that is already in all is a record that both subscribers received.
    for (const auto& k : earlier) resent += !all.insert(k).second;
    EXPECT_LE(resent, 2u) << "more sent again than was in flight";
    std::map<std::string, std::map<int, std::vector<uint64_t>>> runs; // run -> serial -> seqs
    for (const auto& k : all) runs[k.run][k.serial].push_back(k.seq);
    ASSERT_EQ(runs.size(), 2u);
    for (const auto& [run, serials] : runs) {
        // Both runs have records of both instruments.
        ASSERT_EQ(serials.size(), 2u) << run;
        for (const auto& [serial, seqs] : serials) {
            EXPECT_EQ(seqs.front(), 1u) << run << " " << serial;
            // For each run and serial, the first seq must be 1 and the last must equal the count.
            // The cut-short entry was the last one written, so losing it shortens a sequence
            // without opening a gap.
            EXPECT_EQ(seqs.back(), seqs.size()) << run << " " << serial << ": a gap";
        }
    }
}

namespace {

// Home Assistant's MQTT sensor discovery schema: the keys a config may have and their types.
enum class Type { String, Int, Bool, List, Object, StringOrNull, StringOrList };
// StringOrList requires every element of an array to be a string; an empty array passes.
bool hasType(const json& v, Type t) {
    switch (t) {
    case Type::String:
        return v.is_string();
    case Type::Int:
        return v.is_number_integer();
    case Type::Bool:
        return v.is_boolean();
    case Type::List:
        return v.is_array();
    case Type::Object:
        return v.is_object();
    case Type::StringOrNull:
        return v.is_string() || v.is_null();
    case Type::StringOrList:
        return v.is_string() || (v.is_array() && std::all_of(v.begin(), v.end(), [](const json& e) {
                                     return e.is_string();
                                 }));
    }
    return false;
}

// Problems of one sensor config against the schema; empty when it conforms.
std::vector<std::string> schemaProblems(const json& config) {
    // Only the keys in these maps are accepted; any other key is reported as not a key of the
    // schema.
    static const std::map<std::string, Type> sensor = {{"availability", Type::List},
                                                       {"availability_mode", Type::String},
                                                       {"availability_template", Type::String},
                                                       {"availability_topic", Type::String},
                                                       {"device", Type::Object},
                                                       {"device_class", Type::StringOrNull},
                                                       {"enabled_by_default", Type::Bool},
                                                       {"encoding", Type::String},
                                                       {"entity_category", Type::String},
                                                       {"entity_picture", Type::String},
                                                       {"expire_after", Type::Int},
                                                       {"force_update", Type::Bool},
                                                       {"icon", Type::String},
                                                       {"json_attributes_template", Type::String},
                                                       {"json_attributes_topic", Type::String},
                                                       {"last_reset_value_template", Type::String},
                                                       {"name", Type::StringOrNull},
                                                       {"object_id", Type::String},
                                                       {"options", Type::List},
                                                       {"origin", Type::Object},
                                                       {"payload_available", Type::String},
                                                       {"payload_not_available", Type::String},
                                                       {"platform", Type::String},
                                                       {"qos", Type::Int},
                                                       {"state_class", Type::StringOrNull},
                                                       {"state_topic", Type::String},
                                                       {"suggested_display_precision", Type::Int},
                                                       {"unique_id", Type::String},
                                                       {"unit_of_measurement", Type::StringOrNull},
                                                       {"value_template", Type::String}};
    static const std::map<std::string, Type> availability = {
        {"topic", Type::String},
        {"payload_available", Type::String},
        {"payload_not_available", Type::String},
        {"value_template", Type::String}};
    static const std::map<std::string, Type> device = {
        {"configuration_url", Type::String}, {"connections", Type::List},
        {"hw_version", Type::String},        {"identifiers", Type::StringOrList},
        {"manufacturer", Type::String},      {"model", Type::String},
        {"model_id", Type::String},          {"name", Type::StringOrNull},
        {"serial_number", Type::String},     {"suggested_area", Type::String},
        {"sw_version", Type::String},        {"via_device", Type::String}};
    static const std::map<std::string, Type> origin = {
        {"name", Type::String}, {"sw_version", Type::String}, {"support_url", Type::String}};
    std::vector<std::string> problems;
    const auto check = [&](const json& object, const std::map<std::string, Type>& keys,
                           const std::vector<std::string>& required, const std::string& where) {
        // A value that is not an object gets a single problem and is not looked into further.
        // Otherwise, unknown keys and wrong types are listed first, then missing required keys.
        if (!object.is_object()) return problems.push_back(where + " is not an object");
        for (const auto& [key, value] : object.items()) {
            const auto it = keys.find(key);
            if (it == keys.end())
                problems.push_back(where + key + ": not a key of the schema");
            else if (!hasType(value, it->second))
                problems.push_back(where + key + ": wrong type " + value.dump());
        }
        for (const auto& key : required)
            if (!object.contains(key)) problems.push_back(where + key + ": required");
    };
    check(config, sensor, {"state_topic"}, "");
    // Returns early when the top level already fails, because the checks below index into the
    // config.
    if (!problems.empty()) return problems;
    // Each availability entry is checked on its own, with topic required.
    if (config.contains("availability"))
        for (const json& a : config["availability"])
            check(a, availability, {"topic"}, "availability.");
    if (config.contains("device")) {
        check(config["device"], device, {}, "device.");
        // A device needs identifiers or connections to be one.
        if (!config["device"].contains("identifiers") && !config["device"].contains("connections"))
            problems.push_back("device: neither identifiers nor connections");
    }
    if (config.contains("origin")) check(config["origin"], origin, {"name"}, "origin.");
    const std::set<std::string> modes = {"all", "any", "latest"};
    if (config.contains("availability_mode") && !modes.count(config["availability_mode"]))
        problems.push_back("availability_mode: " + config["availability_mode"].dump());
    const std::set<std::string> classes = {"measurement", "total", "total_increasing"};
    // The type table allows a null state_class, so only a string value is compared with the known
    // classes.
    if (config.contains("state_class") && config["state_class"].is_string() &&
        !classes.count(config["state_class"]))
        problems.push_back("state_class: " + config["state_class"].dump());
    return problems;
}

} // namespace

// A timed run publishes discovery configs. The test checks that they stay on the broker, match the
// schema, and point at values and statuses that zsig actually sends. A second run with --ha-remove
// must then clear every one of them.
TEST(ZsigMqtt, HomeAssistantDiscoveryConfigsFollowTheSchemaAndAreRemovedOnRequest) {
    const Scratch scratch("ha");
    const fs::path& dir = scratch.dir;
    Broker broker(dir);
    broker.start();
    // The "#" subscription hears values, statuses and configs alike.
    Subscriber live(broker.port(), "#", nullptr, false);
    ASSERT_TRUE(live.waitSubscribed());
    const std::vector<std::string> args = {"watch",   "--mqtt",     broker.url(),
                                           "--topic", "zentrel/ha", "--ha-discovery"};
    {
        // The run ends through --duration without --ha-remove, so the configs stay on the broker.
        std::vector<std::string> timed = args;
        timed.insert(timed.end(), {"--duration", "1.5"});
        Zsig zsig(dir, timed, {kTwoInstruments});
        ASSERT_EQ(zsig.process->wait(), 0) << zsig.stderrText();
    }
    // Kept by the broker for Home Assistant to find whenever it starts.
    Subscriber late(broker.port(), "homeassistant/#", nullptr, false);
    const std::regex configTopic(R"(homeassistant/sensor/zsig_(\d+)/[A-Za-z0-9_-]+/config)");
    std::map<std::string, json> configs;
    // Rebuilds configs from scratch on each call, keeping only retained messages on config topics.
    // It returns how many instruments have configs.
    const auto serialsSeen = [&] {
        std::set<std::string> serials;
        configs.clear();
        for (const auto& m : late.messages()) {
            std::smatch t;
            if (!std::regex_match(m.topic, t, configTopic) || !m.retained) continue;
            serials.insert(t[1]);
            configs[m.topic] = json::parse(m.payload);
        }
        return serials.size();
    };
    ASSERT_TRUE(eventually([&] { return serialsSeen() == 2; }));
    const auto records = live.records();
    std::set<std::string> uniqueIds;
    // The regex pulls the channel, band_set, averaging and values index out of a value template.
    const std::regex cell(
        R"('channel', 'eq', (\d+)\).*'band_set', 'eq', (\d+)\).*'averaging', 'eq', (\d+)\).*\['values'\]\[(\d+)\])");
    for (const auto& [topic, config] : configs) {
        SCOPED_TRACE(topic);
        std::smatch t;
        ASSERT_TRUE(std::regex_match(topic, t, configTopic));
        const std::string serial = t[1];
        const auto problems = schemaProblems(config);
        EXPECT_TRUE(problems.empty()) << ::testing::PrintToString(problems) << config.dump();
        if (!problems.empty()) continue;
        // Unique ids must differ across all configs of both instruments.
        EXPECT_TRUE(uniqueIds.insert(config.at("unique_id").get<std::string>()).second);
        EXPECT_EQ(config.at("state_topic"), "zentrel/ha/" + serial + "/values");
        EXPECT_FALSE(config.at("unit_of_measurement").get<std::string>().empty());
        const json& device = config.at("device");
        EXPECT_EQ(device.at("serial_number"), serial);
        EXPECT_EQ(device.at("identifiers"), json::array({"zsig_" + serial}));
        EXPECT_EQ(device.at("model"), serial == "200705" ? "type 28" : "type 38");
        // Available while the instrument and the host are on line, read from what zsig
        // publishes there: JSON with a boolean "online", mapped to HA's default payloads.
        ASSERT_EQ(config.at("availability").size(), 2u);
        EXPECT_EQ(config.at("availability_mode"), "all");
        std::set<std::string> availabilityTopics;
        for (const json& a : config.at("availability")) {
            availabilityTopics.insert(a.at("topic").get<std::string>());
            EXPECT_EQ(a.at("value_template"), "{{ 'online' if value_json.online else 'offline' }}");
            EXPECT_FALSE(a.contains("payload_available")) << "the default: online";
            const std::string status = live.last(a.at("topic"));
            ASSERT_FALSE(status.empty()) << a.at("topic");
            EXPECT_TRUE(json::parse(status).at("online").is_boolean()) << status;
        }
        EXPECT_EQ(availabilityTopics,
                  (std::set<std::string>{"zentrel/ha/" + serial + "/status", "zentrel/ha/status"}));
        // The template picks a value the records carry.
        std::smatch m;
        const std::string tpl = config.at("value_template");
        ASSERT_TRUE(std::regex_search(tpl, m, cell)) << tpl;
        // The template is checked against the last record of the same serial.
        const auto& list = records.at(std::stoi(serial));
        const json& last = list.back();
        bool present = false;
        for (const json& set : last.at("sets"))
            if (set.at("channel") == std::stoi(m[1]) && set.at("band_set") == std::stoi(m[2]) &&
                set.at("averaging") == std::stoi(m[3]))
                present = set.at("values").at(std::stoul(m[4])).is_number();
        EXPECT_TRUE(present) << tpl;
    }

    // With --ha-remove a clean end clears every config it published.
    std::vector<std::string> removing = args;
    removing.push_back("--ha-remove");
    // before is the number of messages received before the second run, so only messages after it
    // are searched.
    const size_t before = live.messages().size(), recordsBefore = live.recordCount();
    Zsig zsig(dir, removing, {kTwoInstruments});
    ASSERT_TRUE(eventually([&] { return live.recordCount() >= recordsBefore + 4; }));
    zsig.process->signal(SIGINT);
    ASSERT_EQ(zsig.process->wait(), 0) << zsig.stderrText();
    ASSERT_TRUE(eventually([&] {
        const auto messages = live.messages();
        return std::all_of(configs.begin(), configs.end(), [&](const auto& c) {
            // Walks from the newest message back to the first message of the second run. The
            // latest message on each config topic must have an empty payload.
            for (auto it = messages.rbegin(); it != messages.rend() - static_cast<long>(before);
                 ++it)
                if (it->topic == c.first) return it->payload.empty();
            return false;
        });
    }));
}

// Bad command lines must be rejected with exit status 2 and a message that names the problem.
TEST(ZsigMqtt, CommandLinesThatMakeNoSense) {
    const Scratch scratch("usage");
    const fs::path& dir = scratch.dir;
    const struct {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"watch"}, "INDEX"},
        {{"watch", "--mqtt", "http://127.0.0.1"}, "mqtt://"},
        {{"watch", "--mqtt", "mqtt://127.0.0.1:99999"}, "port"},
        {{"watch", "--mqtt", "mqtt://:1883"}, "host"},
        {{"watch", "--mqtt", "mqtt://127.0.0.1", "--password", "s3cret"}, "never the text"},
        {{"watch", "--mqtt", "mqtt://127.0.0.1", "--cafile", "zsig"}, "mqtts"},
        {{"watch", "0", "--mqtt", "mqtt://127.0.0.1", "--csv", "x.csv"}, "excludes"},
        {{"watch", "--mqtt", "mqtt://127.0.0.1", "--durable"}, "--spool"},
        {{"watch", "--mqtt", "mqtt://127.0.0.1", "--ha-remove"}, "--ha-discovery"},
    };
    for (const auto& c : cases) {
        Zsig zsig(dir, c.args, {});
        // Usage errors exit with 2, which keeps them distinct from the 1 given when records are
        // not sent.
        EXPECT_EQ(zsig.process->wait(), 2) << c.args.back();
        EXPECT_NE(zsig.stderrText().find(c.message), std::string::npos) << zsig.stderrText();
    }
}
