/*
 * The same SoundFile built on WavWriter, for builds without libsndfile. FLAC is refused when the
 * file is made. write narrows doubles to floats for the writer and counts the whole frames it
 * took. close throws when the header could not be completed.
 */
#include "sound_file.h"
#include "wav_writer.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace zs::capture {

SoundFile::SoundFile(const std::string& path, SoundFormat format, double rate, uint32_t channels,
                     double, const SoundMetadata& metadata)
    : path_(path), format_(format), channels_(channels) {
    if (format == SoundFormat::Flac)
        throw std::runtime_error("FLAC files need libsndfile, which this build lacks: use WAV");
    wav_ = std::make_unique<WavWriter>(path, rate, channels, metadata);
}

SoundFile::~SoundFile() {
    // The destructor closes without throwing, and close's result is dropped.
    if (wav_) wav_->close();
}

void SoundFile::write(const double* data, size_t frames) {
    if (!wav_) throw std::runtime_error(path_ + " is closed");
    const size_t n = frames * channels_;
    floats_.resize(n);
    for (size_t i = 0; i < n; ++i) floats_[i] = static_cast<float>(data[i]);
    const size_t done = wav_->write(floats_.data(), frames);
    frames_ += done;
    // The message reports whatever errno the failed write left behind.
    if (done != frames)
        throw std::runtime_error("cannot write " + path_ + ": " + std::strerror(errno));
}

void SoundFile::close() {
    if (!wav_) return;
    const bool ok = wav_->close();
    // wav_ is reset before the throw, so a later close or the destructor does nothing more.
    wav_.reset();
    if (!ok) throw std::runtime_error("cannot complete " + path_);
}

} // namespace zs::capture
