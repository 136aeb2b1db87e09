/*
 * Writes sound through libsndfile. The constructor opens either RF64 float, which is downgraded to
 * plain WAV while small, or 24-bit FLAC, whose scale_ maps fullScale to 2^23. For WAV it also sets
 * the broadcast extension, and for both formats it sets the strings. write converts each call's
 * interleaved doubles in reused float or int buffers, adds the frames libsndfile accepted and
 * throws on a short write. close ends the file once, and the destructor calls it.
 */
#include "sound_file.h"

#include "wav_writer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <sndfile.h>
#include <stdexcept>

namespace zs::capture {
namespace {

// Full scale stands for 2^23, as readers that normalise 24-bit samples divide by it.
constexpr double kFullScale24 = 8388608.0;
// This is the largest positive 24-bit value; negative samples may reach -2^23.
constexpr double kMax24 = kFullScale24 - 1;

// Copies `text` into a fixed field of the broadcast extension, cut to fit, zero-padded.
template <size_t N>
void field(char (&out)[N], const std::string& text) {
    std::memset(out, 0, N);
    // At most N bytes are copied: a text of N bytes or more fills the field with no terminating
    // zero.
    std::memcpy(out, text.data(), std::min(N, text.size()));
}

void setStrings(SNDFILE* file, const SoundMetadata& m) {
    const struct {
        int kind;
        const std::string& text;
    } strings[] = {{SF_STR_TITLE, m.title},
                   {SF_STR_COMMENT, m.comment},
                   {SF_STR_SOFTWARE, m.software},
                   {SF_STR_DATE, m.date}};
    // Empty texts are skipped, so no empty string entry is set.
    for (const auto& s : strings)
        if (!s.text.empty()) sf_set_string(file, s.kind, s.text.c_str());
}

void setBroadcastInfo(SNDFILE* file, const SoundMetadata& m) {
    SF_BROADCAST_INFO info;
    std::memset(&info, 0, sizeof info);
    field(info.description, m.description);
    field(info.originator, m.originator);
    field(info.originator_reference, m.originatorReference);
    field(info.origination_date, m.originationDate);
    field(info.origination_time, m.originationTime);
    // The 64-bit sample count is split into two 32-bit halves, low first.
    info.time_reference_low = static_cast<uint32_t>(m.timeReference);
    info.time_reference_high = static_cast<uint32_t>(m.timeReference >> 32);
    info.version = 1;
    field(info.coding_history, m.codingHistory);
    // The size counts only the bytes field() actually copied.
    info.coding_history_size =
        static_cast<uint32_t>(std::min(m.codingHistory.size(), sizeof info.coding_history));
    sf_command(file, SFC_SET_BROADCAST_INFO, &info, sizeof info);
}

} // namespace

SoundFile::SoundFile(const std::string& path, SoundFormat format, double rate, uint32_t channels,
                     double fullScale, const SoundMetadata& metadata)
    : path_(path), format_(format), channels_(channels) {
    SF_INFO info;
    std::memset(&info, 0, sizeof info);
    // The rate is rounded to a whole number of hertz: 47999.6 becomes 48000.
    info.samplerate = static_cast<int>(std::lround(rate));
    info.channels = static_cast<int>(channels);
    if (format == SoundFormat::Flac) {
        if (!(fullScale > 0)) throw std::runtime_error("FLAC needs a positive full-scale value");
        // With fullScale 10 the scale is 838860.8, so a sample of 5 becomes 4194304.
        scale_ = kFullScale24 / fullScale;
        info.format = SF_FORMAT_FLAC | SF_FORMAT_PCM_24;
    } else {
        info.format = SF_FORMAT_RF64 | SF_FORMAT_FLOAT;
    }
    file_ = sf_open(path.c_str(), SFM_WRITE, &info);
    // With a null handle, sf_strerror reports the error of the failed open.
    if (!file_) throw std::runtime_error("cannot create " + path + ": " + sf_strerror(nullptr));
    if (format == SoundFormat::Wav) {
        // A plain WAV file unless the data outgrow the 4 GiB a RIFF header can count.
        sf_command(file_, SFC_RF64_AUTO_DOWNGRADE, nullptr, SF_TRUE);
        setBroadcastInfo(file_, metadata);
    }
    setStrings(file_, metadata);
}

SoundFile::~SoundFile() {
    close();
}

void SoundFile::write(const double* data, size_t frames) {
    if (!file_) throw std::runtime_error(path_ + " is closed");
    const size_t n = frames * channels_;
    sf_count_t done = 0;
    if (format_ == SoundFormat::Wav) {
        floats_.resize(n);
        for (size_t i = 0; i < n; ++i) floats_[i] = static_cast<float>(data[i]);
        done = sf_writef_float(file_, floats_.data(), static_cast<sf_count_t>(frames));
    } else {
        // 24-bit integers in the top of an int, as libsndfile takes them.
        ints_.resize(n);
        for (size_t i = 0; i < n; ++i) {
            double v = std::nearbyint(data[i] * scale_);
            // Values past either end are clamped and counted in clipped_.
            if (v > kMax24 || v < -kFullScale24) {
                ++clipped_;
                v = std::clamp(v, -kFullScale24, kMax24);
            }
            // Shifting by 8 bits puts the 24 bits at the top of a 32-bit int: -8388608*256 =
            // -2^31, which still fits.
            ints_[i] = static_cast<int>(v) * 256;
        }
        done = sf_writef_int(file_, ints_.data(), static_cast<sf_count_t>(frames));
    }
    // Frames that were accepted are counted even when the call then throws for a short write.
    if (done > 0) frames_ += static_cast<uint64_t>(done);
    if (done != static_cast<sf_count_t>(frames))
        throw std::runtime_error("cannot write " + path_ + ": " + sf_strerror(file_));
}

void SoundFile::close() {
    // A second call, such as the one from the destructor, returns at once.
    if (!file_) return;
    sf_close(file_);
    file_ = nullptr;
}

} // namespace zs::capture
