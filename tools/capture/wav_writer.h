#pragma once
// A 32-bit float WAV file written without libsndfile, for builds that lack it (Windows): the
// same chunks the libsndfile writer gives (fmt, fact, bext, LIST/INFO, data), and RF64 with its
// ds64 chunk once the data outgrow what a RIFF header can count.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace zs::capture {

struct SoundMetadata;

class WavWriter {
  public:
    // The largest RIFF size a plain WAV header counts; past it the file becomes RF64.
    static constexpr uint64_t kRiffLimit = 0xFFFFFFFFull;

    // Throws std::runtime_error when the file cannot be created. `riffLimit` lower than
    // kRiffLimit only to try the RF64 form on small files.
    WavWriter(const std::string& path, double rate, uint32_t channels,
              const SoundMetadata& metadata, uint64_t riffLimit = kRiffLimit);
    ~WavWriter();
    WavWriter(const WavWriter&) = delete;
    WavWriter& operator=(const WavWriter&) = delete;

    // Appends whole frames of interleaved samples; returns how many were written (fewer when
    // the disk or a size limit refuses more).
    size_t write(const float* samples, size_t frames);
    // Writes the sizes into the header and closes; false when the file could not be completed.
    bool close();

    uint64_t frames() const { return frames_; }

  private:
    std::string path_;
    std::FILE* file_ = nullptr;
    uint32_t channels_;
    uint64_t riffLimit_;
    uint64_t dataStart_ = 0; // offset of the first sample
    uint64_t frames_ = 0;
    std::vector<char> buffer_;
};

} // namespace zs::capture
