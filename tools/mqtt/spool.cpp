/*
 * Keeps an ordered queue of messages in memory and, in write-ahead mode or when memory runs short,
 * in a ring inside a file. The file's header records where the oldest unacknowledged entry starts.
 * memory_ holds the entries the publisher can take, with consecutive ids; cursor_ marks the next
 * one to hand out. fileOnly_ counts the entries still only in the file from diskNext_ on, and
 * refill() loads them in order as memory frees. The ring positions head_, diskNext_ and tail_ are
 * reduced modulo the ring size only when the file is read or written. When the ring is full, push
 * drops the oldest entry and counts it in dropped_.
 */
#include "spool.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace zs::mqtt {
namespace {

// The file's header holds two copies of the ring's size and head, written in turn, so a crash
// while one is written leaves the other: magic (8), ring size (8), head (8), counter (4),
// CRC-32 of the rest (4).
constexpr char kMagic[8] = {'Z', 'S', 'S', 'P', 'O', 'O', 'L', '1'};
// Slots 0 and 1 alternate at the start of the file, before the ring.
constexpr uint64_t kSlot = 32;

// Little-endian, whatever the host's byte order.
void put32(char* out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(v >> (8 * i));
}

void put64(char* out, uint64_t v) {
    for (int i = 0; i < 8; ++i) out[i] = static_cast<char>(v >> (8 * i));
}

uint64_t getN(const char* in, int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i)
        v |= static_cast<uint64_t>(static_cast<unsigned char>(in[i])) << (8 * i);
    return v;
}

uint32_t get32(const char* in) {
    return static_cast<uint32_t>(getN(in, 4));
}

uint64_t get64(const char* in) {
    return getN(in, 8);
}

constexpr std::array<uint32_t, 256> crcTable() {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t[i] = c;
    }
    return t;
}
constexpr auto kCrcTable = crcTable();

// CRC-32 (IEEE), continued from `crc` (0 to start).
uint32_t crc32(const char* data, size_t size, uint32_t crc = 0) {
    // The inversion at both ends lets a result be passed back as crc to continue over more bytes,
    // as writeEntry does for the frame and then the text.
    crc = ~crc;
    for (size_t i = 0; i < size; ++i)
        crc = kCrcTable[(crc ^ static_cast<unsigned char>(data[i])) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

} // namespace

// Only a write-ahead spool opens its file at once and reuses its contents; a memory spool creates
// the file on its first overflow.
Spool::Spool(std::string path, uint64_t diskBytes, uint64_t memoryBytes, Durability durability)
    : path_(std::move(path)), diskBytes_(diskBytes), memoryBytes_(memoryBytes),
      durability_(durability) {
    if (writeAhead()) open(true);
}

Spool::~Spool() {
    if (fd_ < 0) return;
    ::close(fd_);
    // A memory spool's file is always removed; a write-ahead file is removed only when nothing
    // waits, so unacknowledged messages stay for the next run.
    if (!writeAhead() || waiting_ == 0) ::unlink(path_.c_str());
}

void Spool::open(bool reopenExisting) {
    fd_ =
        ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | (reopenExisting ? 0 : O_TRUNC), 0600);
    if (fd_ < 0)
        throw std::runtime_error("cannot write the spool " + path_ + ": " + std::strerror(errno));
    struct stat st {};
    // Only a non-empty file is parsed. A failed parse closes the descriptor, so the destructor
    // leaves the file in place.
    if (reopenExisting && ::fstat(fd_, &st) == 0 && st.st_size > 0) {
        try {
            reopen();
        } catch (...) {
            ::close(fd_);
            fd_ = -1;
            throw;
        }
    } else if (writeAhead()) {
        // A memory spool's file gets no header.
        saveHead();
    }
}

void Spool::reopen() {
    char slots[2 * kSlot];
    if (!readRing(0, slots, sizeof slots, true))
        throw std::runtime_error(path_ + " is not a spool file (too short): remove it or give " +
                                 "another");
    const char* best = nullptr;
    // A slot counts only if its magic matches, its CRC is right and its ring size is non-zero.
    for (const char* s : {slots, slots + kSlot}) {
        if (std::memcmp(s, kMagic, 8) != 0 || crc32(s, kSlot - 4) != get32(s + kSlot - 4)) continue;
        if (get64(s + 8) == 0) continue;
        // The signed difference keeps the order right when the 32-bit counter wraps: 1 beats
        // 0xFFFFFFFF because 1 - 0xFFFFFFFF is 2.
        if (!best || static_cast<int32_t>(get32(s + 24) - get32(best + 24)) > 0) best = s;
    }
    if (!best)
        throw std::runtime_error(path_ + " is not a spool file (no valid header): remove it or " +
                                 "give another");
    const uint64_t asked = ringBytes();
    // The file's recorded size overrides the requested one, since its entries sit at positions
    // modulo that size.
    diskBytes_ = get64(best + 8) + kFileHeader;
    headerWrites_ = get32(best + 24);
    head_ = diskNext_ = tail_ = get64(best + 16);

    uint64_t found = 0;
    bool torn = false;
    // Scanning stops at the first entry that is missing, stored at a different position or failing
    // its CRC, or at a full ring.
    while (tail_ - head_ < ringBytes() && readEntry(tail_, &torn)) {
        const uint64_t size = entrySizeAt(tail_);
        if (tail_ + size - head_ > ringBytes()) break; // would overlap the head: not ours
        tail_ += size;
        ++found;
    }
    if (torn)
        recovery_ = "the spool " + path_ +
                    " ended in an entry cut short (written when zsig was stopped): dropped";
    if (found > 0) {
        recovery_ += std::string(recovery_.empty() ? "" : "; ") + std::to_string(found) +
                     " messages of an earlier run found in the spool " + path_ +
                     ", sent before new ones";
        if (asked != ringBytes())
            recovery_ += " (the file keeps its size, " + std::to_string(diskBytes_) +
                         " bytes, until it is empty)";
    } else if (asked != ringBytes()) {
        // With nothing kept, the requested size takes effect: the file is emptied and saveHead
        // below writes a fresh header.
        diskBytes_ = asked + kFileHeader;
        if (::ftruncate(fd_, 0) != 0)
            throw std::runtime_error("cannot write the spool " + path_ + ": " +
                                     std::strerror(errno));
    }
    // All recovered entries start out only in the file; refill loads as many as memory allows.
    fileOnly_ = waiting_ = found;
    saveHead();
    refill();
}

void Spool::push(Message m) {
    const uint64_t size = cost(m);
    const uint64_t ring = ringBytes();
    // In write-ahead mode, a message larger than the whole ring is dropped; in memory mode, it is
    // dropped only if it fits neither memory nor the ring.
    if (writeAhead() ? size > ring : size > memoryBytes_ && size > ring) {
        ++dropped_;
        return;
    }
    if (writeAhead()) {
        while (ring - diskUsed() < size) dropOldest();
        const uint64_t at = tail_;
        writeEntry(m);
        // Kept in memory too only if no older entry is file-only, so memory_ stays in file order;
        // diskNext_ then moves past it, since it needs no refill.
        if (fileOnly_ == 0 && memoryUsed_ + size <= memoryBytes_) {
            memoryUsed_ += size;
            memory_.push_back({nextId_++, at, size, std::move(m)});
            diskNext_ = tail_;
        } else {
            ++fileOnly_;
        }
    } else {
        // Memory mode tries memory first, then the file, and when the file is full too it drops
        // the oldest entry and tries again.
        for (;;) {
            if (fileOnly_ == 0 && memoryUsed_ + size <= memoryBytes_) {
                memoryUsed_ += size;
                memory_.push_back({nextId_++, kNowhere, size, std::move(m)});
                ++waiting_;
                return;
            }
            if (size <= ring - diskUsed()) break;
            dropOldest();
        }
        if (fd_ < 0) open(false);
        writeEntry(m);
        ++fileOnly_;
    }
    ++waiting_;
}

std::optional<Spool::Taken> Spool::take() {
    for (;;) {
        while (cursor_ < memory_.size() && memory_[cursor_].acknowledged) ++cursor_;
        if (cursor_ < memory_.size()) break;
        if (fileOnly_ == 0) return std::nullopt;
        // When nothing is left to take, refill loads at least one entry, so this loop ends.
        refill();
    }
    const Entry& e = memory_[cursor_++];
    return Taken{e.id, e.message};
}

void Spool::giveBack(uint64_t id) {
    if (memory_.empty() || id < memory_.front().id) return;
    // Ids map to memory_ positions by subtracting the front id: with a front id of 10, giving back
    // id 13 puts the cursor at 3 or lower.
    cursor_ = std::min<size_t>(cursor_, id - memory_.front().id);
}

void Spool::acknowledge(uint64_t id) {
    // Ids already released, or never handed out, are ignored, and so is a second acknowledgement.
    if (memory_.empty() || id < memory_.front().id || id - memory_.front().id >= memory_.size())
        return;
    Entry& e = memory_[id - memory_.front().id];
    if (e.acknowledged) return;
    e.acknowledged = true;
    --waiting_;
    const uint64_t head = head_;
    while (!memory_.empty() && memory_.front().acknowledged) release();
    if (writeAhead() && head_ != head) saveHead();
    refill();
}

void Spool::rewind() {
    cursor_ = 0;
}

void Spool::release() {
    const Entry& e = memory_.front();
    memoryUsed_ -= e.size;
    // An entry only in memory (kNowhere) leaves head_ alone.
    if (e.at != kNowhere) head_ = e.at + e.size;
    memory_.pop_front();
    if (cursor_ > 0) --cursor_;
}

void Spool::dropOldest() {
    if (!memory_.empty()) {
        // An entry that was already acknowledged is not counted as dropped.
        if (!memory_.front().acknowledged) {
            --waiting_;
            ++dropped_;
        }
        release();
    } else if (fileOnly_ > 0) {
        // A file-only entry is skipped without being read, but it still uses up an id.
        diskNext_ += entrySizeAt(diskNext_);
        head_ = diskNext_;
        --fileOnly_;
        --waiting_;
        ++dropped_;
        ++nextId_;
    }
    if (writeAhead()) saveHead();
    refill();
}

void Spool::refill() {
    while (fileOnly_ > 0) {
        const uint64_t size = entrySizeAt(diskNext_);
        const bool nothingToTake = cursor_ >= memory_.size();
        // Stops when memory is full, unless nothing is left to take; in that case one more entry
        // is loaded, however large.
        if (memoryUsed_ + size > memoryBytes_ && !nothingToTake) break;
        auto m = readEntry(diskNext_);
        if (!m) throw std::runtime_error("the spool " + path_ + " was changed by someone else");
        memory_.push_back({nextId_++, writeAhead() ? diskNext_ : kNowhere, size, std::move(*m)});
        memoryUsed_ += size;
        diskNext_ += size;
        --fileOnly_;
        // In memory mode, the file's space is freed as soon as an entry is loaded.
        if (!writeAhead()) head_ = diskNext_;
    }
    // Without a file to reopen, the next outage writes from the file's start.
    if (!writeAhead() && fileOnly_ == 0) head_ = diskNext_ = tail_ = 0;
}

// Each entry is its ring position (8), the topic size (4), the payload size (4) and a CRC (4) over
// the first 16 bytes, then the topic and payload; the stored position tells a current entry from
// older bytes left at that place.
void Spool::writeEntry(const Message& m) {
    std::string entry(cost(m), '\0');
    put64(entry.data(), tail_);
    put32(entry.data() + 8, static_cast<uint32_t>(m.topic.size()));
    put32(entry.data() + 12, static_cast<uint32_t>(m.payload.size()));
    std::memcpy(entry.data() + kFrame, m.topic.data(), m.topic.size());
    std::memcpy(entry.data() + kFrame + m.topic.size(), m.payload.data(), m.payload.size());
    put32(entry.data() + 16,
          crc32(entry.data() + kFrame, entry.size() - kFrame, crc32(entry.data(), 16)));
    writeRing(tail_, entry.data(), entry.size());
    // With Synced durability, push returns only after the data is on disk.
    if (durability_ == Durability::Synced && ::fdatasync(fd_) != 0)
        throw std::runtime_error("cannot write the spool " + path_ + ": " + std::strerror(errno));
    tail_ += entry.size();
}

uint64_t Spool::entrySizeAt(uint64_t at) const {
    char frame[kFrame];
    // Returns 0 when the frame runs past the file's end.
    if (!readRing(at, frame, kFrame)) return 0;
    return kFrame + get32(frame + 8) + get32(frame + 12);
}

std::optional<Message> Spool::readEntry(uint64_t at, bool* torn) const {
    char frame[kFrame];
    if (!readRing(at, frame, kFrame) || get64(frame) != at) return std::nullopt;
    // The position matches: an entry was begun here, so anything wrong now is a torn one.
    if (torn) *torn = true;
    const uint64_t topicSize = get32(frame + 8), payloadSize = get32(frame + 12);
    // A size larger than the ring can only come from damaged bytes, so it is refused before
    // anything is allocated.
    if (kFrame + topicSize + payloadSize > ringBytes()) return std::nullopt;
    std::string text(topicSize + payloadSize, '\0');
    if (!readRing(at + kFrame, text.data(), text.size()) ||
        crc32(text.data(), text.size(), crc32(frame, 16)) != get32(frame + 16))
        return std::nullopt;
    if (torn) *torn = false;
    return Message{text.substr(0, topicSize), text.substr(topicSize)};
}

void Spool::saveHead() {
    char slot[kSlot] = {};
    std::memcpy(slot, kMagic, 8);
    put64(slot + 8, ringBytes());
    put64(slot + 16, head_);
    put32(slot + 24, static_cast<uint32_t>(++headerWrites_));
    put32(slot + 28, crc32(slot, kSlot - 4));
    // Odd counters go to slot 1 and even ones to slot 0, so a new write never replaces the newest
    // valid slot.
    const off_t at = static_cast<off_t>((headerWrites_ % 2) * kSlot);
    if (::pwrite(fd_, slot, kSlot, at) != static_cast<ssize_t>(kSlot))
        throw std::runtime_error("cannot write the spool " + path_ + ": " + std::strerror(errno));
}

void Spool::writeRing(uint64_t at, const char* data, uint64_t size) {
    const uint64_t ring = ringBytes();
    while (size > 0) {
        const uint64_t offset = at % ring;
        // A write may wrap: with a 100-byte ring, 30 bytes at position 190 go to offsets 90..99
        // and then 0..19.
        const uint64_t part = std::min(size, ring - offset);
        const ssize_t n = ::pwrite(fd_, data, part, static_cast<off_t>(kFileHeader + offset));
        // A zero-byte write also counts as a failure, so the loop cannot spin.
        if (n <= 0)
            throw std::runtime_error("cannot write the spool " + path_ + ": " +
                                     std::strerror(errno));
        at += static_cast<uint64_t>(n);
        data += n;
        size -= static_cast<uint64_t>(n);
    }
}

bool Spool::readRing(uint64_t at, char* data, uint64_t size, bool header) const {
    // header reads raw file offsets from 0 with no wrap; a false result means the file ended
    // first, which callers take as not a spool or as no entry.
    const uint64_t ring = header ? UINT64_MAX : ringBytes();
    while (size > 0) {
        const uint64_t offset = at % ring;
        const uint64_t part = std::min(size, ring - offset);
        const ssize_t n =
            ::pread(fd_, data, part, static_cast<off_t>((header ? 0 : kFileHeader) + offset));
        if (n < 0)
            throw std::runtime_error("cannot read the spool " + path_ + ": " +
                                     std::strerror(errno));
        if (n == 0) return false; // past the file's end
        at += static_cast<uint64_t>(n);
        data += n;
        size -= static_cast<uint64_t>(n);
    }
    return true;
}

} // namespace zs::mqtt
