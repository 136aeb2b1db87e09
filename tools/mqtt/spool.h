#pragma once
// What waits for the broker: a first-in first-out queue of messages in a ring file of fixed size
// on disk, with the oldest also held in memory. A message stays queued until it is acknowledged:
// taken messages are sent, and a broken connection rewinds to the oldest one not acknowledged.
// When the file is full the oldest messages make room and are counted as dropped.
//
// Write-ahead spools put every message in the file before push() returns and keep the file
// when they end, so a process killed and started again on the same file finds every message
// not acknowledged, in order. The file frames each entry with its position in the queue's byte
// stream, its lengths and a CRC-32: an entry cut short by a crash is found and dropped.
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

namespace zs::mqtt {

struct Message {
    std::string topic;
    std::string payload;
};

enum class Durability {
    Memory,     // memory first, the file only for what memory cannot hold; gone at the end
    WriteAhead, // in the file before push() returns: survives the process being killed
    Synced,     // and flushed to the device (fdatasync): survives a power cut
};

class Spool {
  public:
    // `path`: the file, made on first use; `diskBytes`: its size; `memoryBytes`: what is held in
    // memory. A write-ahead spool reopens a file it left, keeping what it holds (and its size
    // until it is empty); std::runtime_error when the file cannot be used.
    Spool(std::string path, uint64_t diskBytes, uint64_t memoryBytes,
          Durability durability = Durability::Memory);
    ~Spool(); // removes the file unless it is write-ahead and still holds messages
    Spool(const Spool&) = delete;
    Spool& operator=(const Spool&) = delete;

    // Queues a message last, dropping the oldest while the file has no room for it (a message
    // that fits nowhere is dropped itself). std::runtime_error when the file cannot be written.
    void push(Message m);

    struct Taken {
        uint64_t id;
        Message message;
    };
    // The oldest message neither taken nor acknowledged; it stays queued.
    std::optional<Taken> take();
    // Gives back the message take() returned last, to be taken again next.
    void giveBack(uint64_t id);
    // Removes a taken message from the queue (and, once every older one is gone, from the file).
    // Ids no longer queued are ignored.
    void acknowledge(uint64_t id);
    // Every message taken and not acknowledged is taken again, in order (a connection broke).
    void rewind();

    bool empty() const { return waiting_ == 0; }
    uint64_t count() const { return waiting_; } // not acknowledged, taken or not
    uint64_t dropped() const { return dropped_; }
    uint64_t diskUsed() const { return tail_ - head_; }
    // What reopening the file found ("" when there was nothing to reopen).
    const std::string& recovery() const { return recovery_; }

    // What one message takes in the file.
    static uint64_t cost(const Message& m) { return kFrame + m.topic.size() + m.payload.size(); }
    // The file's own header, before the ring.
    static constexpr uint64_t kFileHeader = 64;

  private:
    // Each entry: its stream position (8), topic and payload lengths (4 + 4), CRC-32 (4) of
    // all of that and the text, and 4 reserved bytes.
    static constexpr uint64_t kFrame = 24;
    static constexpr uint64_t kNowhere = UINT64_MAX;

    struct Entry {
        uint64_t id;
        uint64_t at; // stream position in the file, kNowhere when only in memory
        uint64_t size;
        Message message;
        bool acknowledged = false;
    };

    bool writeAhead() const { return durability_ != Durability::Memory; }
    uint64_t ringBytes() const { return diskBytes_ > kFileHeader ? diskBytes_ - kFileHeader : 0; }
    void open(bool reopen);
    void reopen();
    void dropOldest();
    void release(); // the front entry leaves the queue
    // Moves entries from the file into memory while memory has room, keeping the order; one
    // even without room when every entry in memory is taken.
    void refill();
    void writeEntry(const Message& m);
    // The entry at stream position `at`, if a whole and valid one is there; `torn` tells an
    // entry begun there but not whole.
    std::optional<Message> readEntry(uint64_t at, bool* torn = nullptr) const;
    uint64_t entrySizeAt(uint64_t at) const;
    void saveHead();
    void writeRing(uint64_t at, const char* data, uint64_t size);
    // False past the file's end; `header`: at the file's start instead of in the ring.
    bool readRing(uint64_t at, char* data, uint64_t size, bool header = false) const;

    std::string path_;
    uint64_t diskBytes_, memoryBytes_;
    Durability durability_;
    std::deque<Entry> memory_; // the queue's front, in order, ids consecutive
    uint64_t memoryUsed_ = 0;
    size_t cursor_ = 0;     // memory_[cursor_] is the next to take
    uint64_t nextId_ = 0;   // of the next entry to enter memory
    uint64_t fileOnly_ = 0; // entries in the file after those in memory
    int fd_ = -1;
    // Positions in the byte stream of the ring: the oldest entry the file keeps, the oldest not
    // in memory, and the end. They only grow, so an old entry never passes for a new one.
    uint64_t head_ = 0, diskNext_ = 0, tail_ = 0;
    uint64_t headerWrites_ = 0;
    uint64_t waiting_ = 0;
    uint64_t dropped_ = 0;
    std::string recovery_;
};

} // namespace zs::mqtt
