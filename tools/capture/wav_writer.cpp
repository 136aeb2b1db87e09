#include "wav_writer.h"

#include "sound_file.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace zs::capture {
namespace {

static_assert(std::endian::native == std::endian::little, "samples are written as they lie");

constexpr uint16_t kFloatFormat = 3; // WAVE_FORMAT_IEEE_FLOAT
constexpr uint32_t kDs64Size = 28;   // RIFF size, data size, sample count, empty table
constexpr uint32_t kBextFixedSize = 602;
constexpr uint64_t kRiffSizeAt = 4, kDs64At = 20, kFactCountAt = 82;

void put16(std::vector<char>& out, uint16_t v) {
    for (int i = 0; i < 2; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}
void put32(std::vector<char>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}
void put64(std::vector<char>& out, uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}
void putId(std::vector<char>& out, const char* id) {
    out.insert(out.end(), id, id + 4);
}
// `text` in a fixed field, cut to fit and zero-padded.
void putField(std::vector<char>& out, const std::string& text, size_t size) {
    const size_t n = std::min(size, text.size());
    out.insert(out.end(), text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n));
    out.insert(out.end(), size - n, '\0');
}
// A chunk of `body`, padded to an even length as RIFF wants. The pad byte is counted in the
// chunk's size, as libsndfile does: its RF64 reader does not step over an uncounted one.
void putChunk(std::vector<char>& out, const char* id, std::vector<char> body) {
    if (body.size() % 2) body.push_back('\0');
    putId(out, id);
    put32(out, static_cast<uint32_t>(body.size()));
    out.insert(out.end(), body.begin(), body.end());
}

std::vector<char> bextBody(const SoundMetadata& m) {
    std::vector<char> b;
    putField(b, m.description, 256);
    putField(b, m.originator, 32);
    putField(b, m.originatorReference, 32);
    putField(b, m.originationDate, 10);
    putField(b, m.originationTime, 8);
    put64(b, m.timeReference);
    put16(b, 1);                         // version
    b.insert(b.end(), 64 + 10 + 180, 0); // UMID, loudness values, reserved
    b.insert(b.end(), m.codingHistory.begin(), m.codingHistory.end());
    return b;
}

std::vector<char> infoBody(const SoundMetadata& m) {
    std::vector<char> b;
    putId(b, "INFO");
    const struct {
        const char* id;
        const std::string& text;
    } strings[] = {{"INAM", m.title}, {"ICMT", m.comment}, {"ISFT", m.software}, {"ICRD", m.date}};
    for (const auto& s : strings) {
        if (s.text.empty()) continue;
        std::vector<char> text(s.text.begin(), s.text.end());
        text.push_back('\0');
        putChunk(b, s.id, text);
    }
    return b;
}

bool seekTo(std::FILE* f, uint64_t offset) {
#ifdef _WIN32
    return _fseeki64(f, static_cast<int64_t>(offset), SEEK_SET) == 0;
#else
    return fseeko(f, static_cast<off_t>(offset), SEEK_SET) == 0;
#endif
}

void writeAt(std::FILE* f, uint64_t offset, const std::vector<char>& bytes, bool& ok) {
    if (!seekTo(f, offset) || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size())
        ok = false;
}

} // namespace

WavWriter::WavWriter(const std::string& path, double rate, uint32_t channels,
                     const SoundMetadata& metadata, uint64_t riffLimit)
    : path_(path), channels_(channels), riffLimit_(riffLimit) {
    if (channels == 0) throw std::runtime_error("a sound file needs at least one channel");
    const auto sampleRate = static_cast<uint32_t>(std::lround(rate));
    std::vector<char> h;
    putId(h, "RIFF");
    put32(h, 0);
    putId(h, "WAVE");
    // Room for the ds64 chunk the file needs if it becomes RF64.
    putChunk(h, "JUNK", std::vector<char>(kDs64Size, 0));
    std::vector<char> fmt;
    put16(fmt, kFloatFormat);
    put16(fmt, static_cast<uint16_t>(channels));
    put32(fmt, sampleRate);
    put32(fmt, sampleRate * channels * 4);
    put16(fmt, static_cast<uint16_t>(channels * 4));
    put16(fmt, 32);
    put16(fmt, 0);
    putChunk(h, "fmt ", fmt);
    putChunk(h, "fact", std::vector<char>(4, 0));
    putChunk(h, "bext", bextBody(metadata));
    putChunk(h, "LIST", infoBody(metadata));
    putId(h, "data");
    put32(h, 0);
    dataStart_ = h.size();

    file_ = std::fopen(path.c_str(), "wb+");
    if (!file_) throw std::runtime_error("cannot create " + path + ": " + std::strerror(errno));
    // Unbuffered: a write the disk refuses fails in write(), not later in a flush.
    std::setvbuf(file_, nullptr, _IONBF, 0);
    if (std::fwrite(h.data(), 1, h.size(), file_) != h.size()) {
        std::fclose(file_);
        file_ = nullptr;
        throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
    }
}

WavWriter::~WavWriter() {
    close();
}

size_t WavWriter::write(const float* samples, size_t frames) {
    if (!file_ || frames == 0) return 0;
    const size_t floats = std::fwrite(samples, sizeof(float), frames * channels_, file_);
    const size_t whole = floats / channels_;
    frames_ += whole;
    // A frame cut short is written again whole by the next write, or left out at the close.
    if (floats % channels_ != 0) seekTo(file_, dataStart_ + frames_ * channels_ * 4);
    return whole;
}

bool WavWriter::close() {
    if (!file_) return true;
    bool ok = true;
    const uint64_t dataBytes = frames_ * channels_ * 4;
    const uint64_t end = dataStart_ + dataBytes;
    std::vector<char> riffSize, factCount, dataSize;
    if (end - 8 <= riffLimit_) {
        put32(riffSize, static_cast<uint32_t>(end - 8));
        put32(factCount, static_cast<uint32_t>(frames_));
        put32(dataSize, static_cast<uint32_t>(dataBytes));
        writeAt(file_, kRiffSizeAt, riffSize, ok);
    } else {
        std::vector<char> head;
        putId(head, "RF64");
        put32(head, 0xFFFFFFFF);
        writeAt(file_, 0, head, ok);
        std::vector<char> ds64;
        putId(ds64, "ds64");
        put32(ds64, kDs64Size);
        put64(ds64, end - 8);
        put64(ds64, dataBytes);
        put64(ds64, frames_);
        put32(ds64, 0);
        writeAt(file_, kDs64At - 8, ds64, ok);
        put32(factCount, 0xFFFFFFFF);
        put32(dataSize, 0xFFFFFFFF);
    }
    writeAt(file_, kFactCountAt, factCount, ok);
    writeAt(file_, dataStart_ - 4, dataSize, ok);
    if (std::fclose(file_) != 0) ok = false;
    file_ = nullptr;
    // A frame cut short by a refused write is not part of the file.
    std::error_code error;
    if (std::filesystem::file_size(path_, error) > end && !error)
        std::filesystem::resize_file(path_, end, error);
    return ok && !error;
}

} // namespace zs::capture
