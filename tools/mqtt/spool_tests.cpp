// The spool in front of the broker: order kept through memory and the ring file, the oldest
// dropped (and counted) when the file is full, messages kept until acknowledged, and a
// write-ahead file that a new spool reopens after a crash with everything not acknowledged, in
// order, an entry cut short dropped.
#include "spool.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

using zs::mqtt::Durability;
using zs::mqtt::Message;
using zs::mqtt::Spool;
namespace fs = std::filesystem;

namespace {

std::string spoolPath(const std::string& name) {
    return (fs::temp_directory_path() / ("zs-spool-" + name + "-" + std::to_string(getpid())))
        .string();
}

// Message i: payloads of varying length, so records straddle the ring's end at changing offsets.
Message numbered(int i) {
    return {"zentrel/h/" + std::to_string(i % 4) + "/values",
            "{\"seq\":" + std::to_string(i) + ",\"pad\":\"" + std::string(i % 37, 'x') + "\"}"};
}

// The oldest message, sent and acknowledged.
std::optional<Message> pop(Spool& spool) {
    auto t = spool.take();
    if (!t) return std::nullopt;
    spool.acknowledge(t->id);
    return t->message;
}

// Takes and acknowledges everything; the sequence numbers of what came out.
std::vector<int> drain(Spool& spool) {
    std::vector<int> out;
    while (auto m = pop(spool)) out.push_back(std::stoi(m->payload.substr(7)));
    return out;
}

std::vector<int> range(int from, int to) {
    std::vector<int> out;
    for (int i = from; i < to; ++i) out.push_back(i);
    return out;
}

const char* name(Durability d) {
    return d == Durability::Memory       ? "memory"
           : d == Durability::WriteAhead ? "write-ahead"
                                         : "synced";
}

} // namespace

TEST(MqttSpool, KeepsTheOrderThroughMemoryAndAWrappingFile) {
    const struct {
        const char* name;
        uint64_t disk, memory;
        int batch; // pushed before each pop of one more or one fewer
    } cases[] = {
        {"memory-only", 0, 1 << 20, 50},
        {"small-memory", 4096, 300, 40},
        {"no-memory", 3000, 0, 20}, // every message through the file
        {"wraps-often", 900, 200, 7},
    };
    for (const Durability durability : {Durability::Memory, Durability::WriteAhead}) {
        for (const auto& c : cases) {
            if (durability != Durability::Memory && c.disk == 0) continue;
            SCOPED_TRACE(std::string(c.name) + " " + name(durability));
            const std::string path = spoolPath(c.name);
            {
                Spool spool(path, c.disk, c.memory, durability);
                int pushed = 0, popped = 0;
                for (int round = 0; round < 40; ++round) {
                    for (int i = 0; i < c.batch; ++i) spool.push(numbered(pushed++));
                    for (int i = 0; i < c.batch + (round % 2 ? 1 : -1) && !spool.empty(); ++i) {
                        const auto m = pop(spool);
                        ASSERT_TRUE(m);
                        EXPECT_EQ(m->topic, numbered(popped).topic);
                        ASSERT_EQ(m->payload, numbered(popped).payload);
                        ++popped;
                    }
                    EXPECT_EQ(spool.count(), static_cast<uint64_t>(pushed - popped));
                    EXPECT_LE(spool.diskUsed(), c.disk);
                }
                ASSERT_EQ(spool.dropped(), 0u) << "sized to hold what waits";
                EXPECT_EQ(drain(spool), range(popped, pushed));
                EXPECT_TRUE(spool.empty());
                EXPECT_EQ(spool.diskUsed(), 0u) << "acknowledged messages leave the file";
                if (c.disk > 0) {
                    EXPECT_LE(fs::file_size(path), c.disk);
                }
            }
            EXPECT_FALSE(fs::exists(path)) << "an empty spool removes its file";
        }
    }
}

TEST(MqttSpool, AFullFileDropsTheOldestAndCountsThem) {
    for (const Durability durability : {Durability::Memory, Durability::WriteAhead}) {
        SCOPED_TRACE(name(durability));
        const std::string path = spoolPath("full");
        Spool spool(path, 1500, 400, durability);
        const int pushed = 500;
        for (int i = 0; i < pushed; ++i) spool.push(numbered(i));
        EXPECT_LE(spool.diskUsed(), 1500u);
        EXPECT_LE(fs::file_size(path), 1500u);
        EXPECT_GT(spool.dropped(), 0u);
        EXPECT_EQ(spool.dropped() + spool.count(), static_cast<uint64_t>(pushed));
        // What is left is the newest, in order, without gaps.
        EXPECT_EQ(drain(spool), range(static_cast<int>(spool.dropped()), pushed));
    }
}

TEST(MqttSpool, TakenMessagesStayUntilAcknowledgedAndARewindSendsThemAgain) {
    for (const Durability durability : {Durability::Memory, Durability::WriteAhead}) {
        SCOPED_TRACE(name(durability));
        Spool spool(spoolPath("rewind"), 3000, 200, durability);
        for (int i = 0; i < 30; ++i) spool.push(numbered(i));
        std::vector<Spool::Taken> taken;
        for (int i = 0; i < 6; ++i) taken.push_back(*spool.take());
        EXPECT_EQ(spool.count(), 30u) << "taken is still queued";
        // Acknowledged out of order: 0 and 2, not 1.
        spool.acknowledge(taken[0].id);
        spool.acknowledge(taken[2].id);
        spool.acknowledge(taken[2].id); // twice counts once
        EXPECT_EQ(spool.count(), 28u);
        spool.rewind(); // the connection broke
        std::vector<int> again;
        for (int i = 0; i < 4; ++i)
            again.push_back(std::stoi(spool.take()->message.payload.substr(7)));
        EXPECT_EQ(again, (std::vector<int>{1, 3, 4, 5})) << "the unacknowledged, in order";
        const auto next = spool.take();
        spool.giveBack(next->id);
        EXPECT_EQ(spool.take()->message.payload, next->message.payload);
        spool.acknowledge(taken[1].id + 1000); // not queued: ignored
        spool.rewind();
        std::vector<int> expected = range(1, 30);
        expected.erase(expected.begin() + 1);
        EXPECT_EQ(drain(spool), expected);
        EXPECT_EQ(spool.dropped(), 0u);
    }
}

TEST(MqttSpool, MessageSizesAtTheLimits) {
    Spool spool(spoolPath("sizes"), 420, 100);
    const Message large{"t", std::string(250, 'L')}; // beyond memory, within the file
    const Message huge{"t", std::string(500, 'H')};  // beyond both: dropped itself
    spool.push(large);
    spool.push(huge);
    EXPECT_EQ(spool.dropped(), 1u);
    const Message small = numbered(1);
    spool.push(small);
    for (const Message* expected : {&large, &small}) {
        const auto m = pop(spool);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->payload, expected->payload);
    }
    EXPECT_FALSE(pop(spool));

    // Write-ahead, every message goes through the file: one larger than it is dropped.
    Spool ahead(spoolPath("sizes-ahead"), 400, 1000, Durability::WriteAhead);
    ahead.push(large);
    ahead.push(Message{"t", std::string(Spool::kFileHeader + 400, 'H')});
    EXPECT_EQ(ahead.dropped(), 1u);
    EXPECT_EQ(pop(ahead)->payload, large.payload);
}

TEST(MqttSpool, AReopenedWriteAheadFileHoldsWhatWasNotAcknowledgedInOrder) {
    const struct {
        const char* name;
        uint64_t disk, memory;
        int pushed, acknowledged, takenOnly; // before the first spool ends
    } cases[] = {
        {"in-memory-too", 8000, 1 << 20, 40, 10, 5}, {"file-only", 8000, 0, 40, 10, 5},
        {"wrapped", 2000, 300, 100, 88, 3}, // the ring's end passed more than once
        {"all-acknowledged", 8000, 300, 20, 20, 0},  {"none-taken", 8000, 300, 20, 0, 0},
    };
    for (const Durability durability : {Durability::WriteAhead, Durability::Synced}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " " + name(durability));
            const std::string path = spoolPath(c.name);
            {
                Spool spool(path, c.disk, c.memory, durability);
                int next = 0;
                for (int i = 0; i < c.pushed; ++i) {
                    spool.push(numbered(i));
                    // Sent as they come while the broker takes them, then not any more.
                    if (next < c.acknowledged) {
                        spool.acknowledge(spool.take()->id);
                        ++next;
                    }
                }
                for (int i = 0; i < c.takenOnly; ++i) spool.take(); // in flight at the crash
                ASSERT_EQ(spool.dropped(), 0u);
            } // as a killed process: the file stays as it was written
            ASSERT_EQ(fs::exists(path), c.acknowledged < c.pushed);
            {
                Spool again(path, c.disk, c.memory, durability);
                EXPECT_EQ(again.count(), static_cast<uint64_t>(c.pushed - c.acknowledged));
                if (c.acknowledged < c.pushed) {
                    EXPECT_NE(again.recovery().find(std::to_string(c.pushed - c.acknowledged) +
                                                    " messages of an earlier run"),
                              std::string::npos)
                        << again.recovery();
                }
                // New messages go after the old ones, and the file is reopened once more with
                // part of both taken.
                for (int i = c.pushed; i < c.pushed + 5; ++i) again.push(numbered(i));
                for (int i = 0; i < 3; ++i) pop(again);
            }
            Spool last(path, c.disk, c.memory, durability);
            EXPECT_EQ(drain(last), range(c.acknowledged + 3, c.pushed + 5));
            EXPECT_EQ(last.dropped(), 0u);
        }
    }
}

TEST(MqttSpool, AnEntryCutShortIsDroppedWithAMessage) {
    const uint64_t last = Spool::cost(numbered(5));
    const struct {
        const char* name;
        bool cut;         // the file ends inside the last entry, else one byte of it is changed
        uint64_t fromEnd; // where, from the file's end
    } cases[] = {
        {"cut short", true, last / 2},
        {"payload byte changed", false, 1},
        {"topic length changed", false, last - 11}, // the length's high byte
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = spoolPath("torn");
        {
            Spool spool(path, 10000, 0, Durability::WriteAhead);
            for (int i = 0; i < 6; ++i) spool.push(numbered(i));
        }
        const uint64_t end = fs::file_size(path);
        if (c.cut) {
            fs::resize_file(path, end - c.fromEnd);
        } else {
            std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
            f.seekp(static_cast<std::streamoff>(end - c.fromEnd));
            f.put('\x7F');
        }
        {
            Spool spool(path, 10000, 0, Durability::WriteAhead);
            EXPECT_NE(spool.recovery().find("cut short"), std::string::npos) << spool.recovery();
            EXPECT_NE(spool.recovery().find("5 messages"), std::string::npos) << spool.recovery();
            spool.push(numbered(6)); // written over the torn entry
        }
        Spool spool(path, 10000, 0, Durability::WriteAhead);
        EXPECT_EQ(spool.recovery().find("cut short"), std::string::npos) << spool.recovery();
        EXPECT_EQ(drain(spool), (std::vector<int>{0, 1, 2, 3, 4, 6}));
    }
}

TEST(MqttSpool, FilesThatAreNoSpoolAreRefusedAndLeftAlone) {
    const std::string path = spoolPath("foreign");
    const std::string text = std::string(200, 'x') + " someone's notes\n";
    std::ofstream(path, std::ios::binary) << text;
    EXPECT_THROW(Spool(path, 10000, 0, Durability::WriteAhead), std::runtime_error);
    std::ifstream in(path, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), text);
    fs::remove(path);
}

TEST(MqttSpool, AHeaderCopyCutShortFallsBackToTheOtherAndTheFileKeepsItsSize) {
    const std::string path = spoolPath("header");
    {
        Spool spool(path, 5000, 0, Durability::WriteAhead);
        for (int i = 0; i < 10; ++i) spool.push(numbered(i));
        for (int i = 0; i < 4; ++i) pop(spool);
    }
    // Spoil whichever copy of the header is newer: the older one still names a head, at worst
    // one acknowledgement behind (sent twice, never lost).
    {
        std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
        char slots[64];
        f.read(slots, 64);
        const auto counter = [&](int s) {
            return static_cast<unsigned char>(slots[s * 32 + 24]) |
                   static_cast<unsigned char>(slots[s * 32 + 25]) << 8;
        };
        f.seekp(counter(0) > counter(1) ? 24 : 32 + 24);
        f.put('\x55');
    }
    {
        Spool spool(path, 9000, 0, Durability::WriteAhead); // asks for another size
        EXPECT_NE(spool.recovery().find("keeps its size, 5000"), std::string::npos)
            << spool.recovery();
        EXPECT_EQ(drain(spool), range(3, 10));
    }
    EXPECT_FALSE(fs::exists(path));
}
