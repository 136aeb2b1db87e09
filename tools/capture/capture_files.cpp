/*
 * Writes a capture's samples to one sound file or to numbered parts and, at the end, a JSON
 * sidecar describing them. CaptureFiles is driven as a CaptureSink: begin records the start time,
 * samples opens parts on demand and closes each at splitFrames, and gap records a loss while
 * advancing the stream position without writing. Each part's first frame and time reference come
 * from that position, so later parts stay in step with losses. finish closes the last part and
 * lists every file and gap in the sidecar.
 */
#include "capture_files.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace zs::capture {
namespace {

// Milliseconds per day, used to find the time since UTC midnight.
constexpr int64_t kDayMs = 86400000;

// The shortest text that reads back as `v`.
std::string number(double v) {
    char buf[32];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& s : items) out += (out.empty() ? "" : ", ") + s;
    return out;
}

std::string joined(const std::vector<double>& items) {
    std::vector<std::string> texts;
    for (double v : items) texts.push_back(number(v));
    return joined(texts);
}

// (stem, extension) of a path: "a/b.wav" -> ("a/b", ".wav").
std::pair<std::string, std::string> stemAndExtension(const std::string& path) {
    const auto slash = path.find_last_of("/\\");
    const auto dot = path.find_last_of('.');
    // A dot counts only in the last path component and not as its first character, so "a/.hidden"
    // and "a.b/c" have no extension.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash) ||
        dot == (slash == std::string::npos ? 0 : slash + 1))
        return {path, ""};
    return {path.substr(0, dot), path.substr(dot)};
}

std::tm utcParts(int64_t utcMs) {
    // Rounds toward negative infinity, so -1 ms falls in second -1, matching the 0..999
    // millisecond tail that isoUtc adds (999 for -1).
    const auto t = static_cast<std::time_t>(utcMs >= 0 ? utcMs / 1000 : (utcMs - 999) / 1000);
    std::tm parts{};
#ifdef _WIN32
    gmtime_s(&parts, &t);
#else
    gmtime_r(&t, &parts);
#endif
    return parts;
}

std::string formatted(const std::tm& parts, const char* pattern) {
    char text[40];
    // strftime returns 0 when the result does not fit in 40 bytes, giving an empty string.
    return std::string(text, std::strftime(text, sizeof text, pattern, &parts));
}

} // namespace

std::string splitPath(const std::string& path, unsigned number) {
    const auto [stem, extension] = stemAndExtension(path);
    char part[16];
    // Four digits go before the extension: "a/b.wav" part 3 is "a/b-0003.wav".
    std::snprintf(part, sizeof part, "-%04u", number);
    return stem + part + extension;
}

std::string sidecarPath(const std::string& path) {
    // "a/b.wav" gives "a/b.json"; the sidecar takes the unnumbered stem, beside a single file or
    // the parts.
    return stemAndExtension(path).first + ".json";
}

std::string isoUtc(int64_t utcMs) {
    const int64_t ms = ((utcMs % 1000) + 1000) % 1000;
    char tail[8];
    std::snprintf(tail, sizeof tail, ".%03dZ", static_cast<int>(ms));
    return formatted(utcParts(utcMs), "%Y-%m-%dT%H:%M:%S") + tail;
}

CaptureFiles::CaptureFiles(FileLayout layout, CaptureInfo info)
    : layout_(std::move(layout)), info_(std::move(info)) {}

CaptureFiles::~CaptureFiles() = default;

void CaptureFiles::begin(int64_t startUtcMs) {
    begun_ = true;
    startUtcMs_ = startUtcMs;
    // Frames since UTC midnight at the start: 1000 ms after midnight at 48000 Hz gives 48000, the
    // base of every file's time reference.
    const int64_t sinceMidnight = ((startUtcMs % kDayMs) + kDayMs) % kDayMs;
    midnightFrames_ =
        static_cast<uint64_t>(std::llround(static_cast<double>(sinceMidnight) * info_.rate / 1000));
}

SoundMetadata CaptureFiles::metadata(const WrittenFile& f) const {
    const std::string serial = info_.serial < 0 ? "unknown" : std::to_string(info_.serial);
    const std::string units = joined(info_.units);
    const std::string start = isoUtc(startUtcMs_);
    // The file's own start, counting gaps because the stream position includes them: first frame
    // 96000 at 48000 Hz is 2000 ms after the capture start.
    const auto fileStartMs =
        startUtcMs_ + std::llround(static_cast<double>(f.firstFrame) * 1000 / info_.rate);
    SoundMetadata m;
    m.title = "Instrument type " + std::to_string(info_.deviceType) + ", serial " + serial;
    m.comment =
        "instrument type: " + std::to_string(info_.deviceType) + "\nserial number: " + serial +
        "\nchannels: " + std::to_string(info_.channels) + "\nunits: " + units +
        "\nsensitivities: " + joined(info_.sensitivities) +
        "\nsampling rate: " + number(info_.rate) + " Hz\ngain: " + number(info_.gain) +
        "\nchannel mask: " + std::to_string(info_.channelMask) + "\ncapture start (UTC): " + start +
        "\nfirst sample of this file: " + std::to_string(f.firstFrame) + "\nhost: " + info_.host;
    if (layout_.format == SoundFormat::Flac)
        m.comment += "\nfull scale: " + number(layout_.fullScale) +
                     (info_.units.empty() ? "" : " " + info_.units.front());
    m.software = "zsig capture";
    m.date = isoUtc(fileStartMs);
    m.description = "type " + std::to_string(info_.deviceType) + " serial " + serial + "; " +
                    std::to_string(info_.channels) + " ch " + units + "; sensitivity " +
                    joined(info_.sensitivities) + "; " + number(info_.rate) + " Hz; gain " +
                    number(info_.gain) + "; start " + start + "; host " + info_.host;
    m.originator = "zsig";
    m.originatorReference = serial;
    const std::tm parts = utcParts(startUtcMs_);
    m.originationDate = formatted(parts, "%Y-%m-%d");
    m.originationTime = formatted(parts, "%H:%M:%S");
    m.timeReference = f.timeReference;
    m.codingHistory = "A=PCM,F=" + number(info_.rate) + ",W=32,M=" +
                      (info_.channels == 1 ? "mono" : std::to_string(info_.channels) + "ch") +
                      ",T=zsig capture\r\n";
    return m;
}

void CaptureFiles::openNext() {
    WrittenFile f;
    // Parts are numbered from 1 in opening order; without splitting every open uses the same path.
    f.path = layout_.splitFrames ? splitPath(layout_.path, static_cast<unsigned>(files_.size() + 1))
                                 : layout_.path;
    f.firstFrame = stream_;
    f.timeReference = midnightFrames_ + stream_;
    // The metadata is built from f before f joins files_, so it carries this file's first frame
    // and time reference.
    current_ = std::make_unique<SoundFile>(f.path, layout_.format, info_.rate, info_.channels,
                                           layout_.fullScale, metadata(f));
    files_.push_back(f);
}

void CaptureFiles::closeCurrent() {
    if (!current_) return;
    current_->close();
    // Clipped counts and byte sizes of closed files are kept as totals; a size that cannot be read
    // is left out.
    clipped_ += current_->clipped();
    current_.reset();
    std::error_code error;
    const auto size = std::filesystem::file_size(files_.back().path, error);
    if (!error) closedBytes_ += size;
}

void CaptureFiles::samples(const double* data, size_t frames) {
    while (frames > 0) {
        if (!current_) openNext();
        WrittenFile& f = files_.back();
        size_t n = frames;
        // One block may span parts: with splitFrames 500, 400 in the part and 250 incoming, 100 go
        // here, the part closes, and the next open takes 150.
        if (layout_.splitFrames)
            n = static_cast<size_t>(std::min<uint64_t>(n, layout_.splitFrames - f.frames));
        try {
            current_->write(data, n);
        } catch (...) {
            stream_ += current_->frames() - f.frames;
            f.frames = current_->frames();
            throw;
        }
        f.frames += n;
        stream_ += n;
        data += n * info_.channels;
        frames -= n;
        if (layout_.splitFrames && f.frames == layout_.splitFrames) closeCurrent();
    }
}

void CaptureFiles::gap(uint64_t at, uint64_t frames) {
    // With no file open the gap points at the next file to be opened, at its frame 0; otherwise at
    // the open file and the frames it holds.
    Gap g{at, frames, files_.size(), 0};
    if (current_) {
        g.file = files_.size() - 1;
        g.fileFrame = files_.back().frames;
    }
    gaps_.push_back(g);
    // Lost frames advance the stream position, so the next file's first frame and time reference
    // include them.
    stream_ += frames;
}

uint64_t CaptureFiles::bytes() const {
    uint64_t total = closedBytes_;
    if (current_) {
        std::error_code error;
        const auto size = std::filesystem::file_size(files_.back().path, error);
        if (!error) total += size;
    }
    return total;
}

uint64_t CaptureFiles::clipped() const {
    return clipped_ + (current_ ? current_->clipped() : 0);
}

void CaptureFiles::finish(const std::string& end) {
    // Closes the open part first so its clipped count is in the total the sidecar reports.
    closeCurrent();
    nlohmann::ordered_json j;
    j["format"] = layout_.format == SoundFormat::Flac ? "flac" : "wav";
    j["device_type"] = info_.deviceType;
    // A negative serial is written as null, as start_utc is when begin never ran.
    if (info_.serial >= 0)
        j["serial"] = info_.serial;
    else
        j["serial"] = nullptr;
    j["channels"] = info_.channels;
    j["rate"] = info_.rate;
    j["gain"] = info_.gain;
    j["channel_mask"] = info_.channelMask;
    j["units"] = info_.units;
    j["sensitivities"] = info_.sensitivities;
    if (layout_.format == SoundFormat::Flac) {
        j["full_scale"] = layout_.fullScale;
        j["clipped"] = clipped_;
    }
    j["host"] = info_.host;
    if (begun_)
        j["start_utc"] = isoUtc(startUtcMs_);
    else
        j["start_utc"] = nullptr;
    j["end"] = end;
    uint64_t samples = 0, lost = 0;
    j["files"] = nlohmann::ordered_json::array();
    for (const auto& f : files_) {
        samples += f.frames;
        j["files"].push_back({{"path", f.path},
                              {"first_sample", f.firstFrame},
                              {"samples", f.frames},
                              {"time_reference", f.timeReference}});
    }
    j["gaps"] = nlohmann::ordered_json::array();
    for (const auto& g : gaps_) {
        lost += g.frames;
        j["gaps"].push_back(
            {{"at", g.at}, {"samples", g.frames}, {"file", g.file}, {"file_sample", g.fileFrame}});
    }
    j["samples"] = samples;
    j["lost_samples"] = lost;
    const std::string path = sidecarPath(layout_.path);
    std::ofstream out(path, std::ios::binary);
    out << j.dump(2) << '\n';
    // An unwritable sidecar throws after the sound files are already closed.
    if (!out.flush()) throw std::runtime_error("cannot write " + path);
}

} // namespace zs::capture
