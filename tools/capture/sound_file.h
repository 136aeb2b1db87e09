#pragma once
// One sound file written through libsndfile: 32-bit float WAV that becomes RF64 by itself past
// 4 GiB, or 24-bit FLAC scaled to a full-scale value; with the strings every audio tool shows
// (WAV INFO, FLAC Vorbis comments) and, in WAV, the broadcast extension with its time reference.
// Builds without libsndfile (Windows) write the same WAV files with a writer of their own, and
// no FLAC.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

typedef struct sf_private_tag SNDFILE;

namespace zs::capture {

class WavWriter;

enum class SoundFormat { Wav, Flac };

struct SoundMetadata {
    std::string title, comment, software, date; // INFO / Vorbis strings
    // Broadcast extension (WAV only).
    std::string description, originator, originatorReference;
    std::string originationDate, originationTime; // "yyyy-mm-dd", "hh:mm:ss"
    uint64_t timeReference = 0;                   // samples since midnight of the origination
    std::string codingHistory;
};

class SoundFile {
  public:
    // Throws std::runtime_error when the file cannot be created. `fullScale` (FLAC only): the
    // sample value that maps to the largest 24-bit integer.
    SoundFile(const std::string& path, SoundFormat format, double rate, uint32_t channels,
              double fullScale, const SoundMetadata& metadata);
    ~SoundFile();
    SoundFile(const SoundFile&) = delete;
    SoundFile& operator=(const SoundFile&) = delete;

    // Appends `frames` frames of interleaved samples; throws std::runtime_error when not every
    // frame could be written (what was written stays in the file).
    void write(const double* data, size_t frames);
    // Completes the header; the file is valid afterwards whatever happened before.
    void close();

    uint64_t frames() const { return frames_; }
    uint64_t clipped() const { return clipped_; } // FLAC samples beyond full scale

  private:
    std::string path_;
    SNDFILE* file_ = nullptr;
    std::unique_ptr<WavWriter> wav_; // where there is no libsndfile
    SoundFormat format_;
    uint32_t channels_;
    double scale_ = 1;
    uint64_t frames_ = 0, clipped_ = 0;
    std::vector<float> floats_;
    std::vector<int> ints_;
};

} // namespace zs::capture
