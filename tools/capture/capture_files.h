#pragma once
// The files of one capture: one sound file, or a new one every `splitFrames` frames, each
// saying in its metadata what it holds and where it starts; and a sidecar JSON that lists the
// files, their sample counts and the gaps.
#include "capture_engine.h"
#include "sound_file.h"

#include <memory>
#include <string>
#include <vector>

namespace zs::capture {

// What a capture records, as every file states it.
struct CaptureInfo {
    int32_t deviceType = 0;
    int64_t serial = -1; // -1: none known
    uint32_t channels = 0;
    double rate = 0;
    double gain = 1;
    uint32_t channelMask = 1;
    std::vector<std::string> units;    // per channel
    std::vector<double> sensitivities; // per channel
    std::string host;
};

struct FileLayout {
    std::string path; // with split: PATH-0001.EXT, PATH-0002.EXT, ...
    SoundFormat format = SoundFormat::Wav;
    uint64_t splitFrames = 0; // 0: one file
    double fullScale = 0;     // FLAC
};

struct WrittenFile {
    std::string path;
    uint64_t firstFrame = 0; // in the stream, gaps counted
    uint64_t frames = 0;
    uint64_t timeReference = 0;
};

struct Gap {
    uint64_t at = 0;     // stream frame
    uint64_t frames = 0; // lost
    size_t file = 0;     // the file the frames after it go to
    uint64_t fileFrame = 0;
};

// The sound file name of part `number` (from 1) of a split capture.
std::string splitPath(const std::string& path, unsigned number);
// The sidecar of a capture written to `path`: the same name with .json.
std::string sidecarPath(const std::string& path);
// ISO 8601 UTC with milliseconds ("2024-05-17T10:20:30.250Z").
std::string isoUtc(int64_t utcMs);

class CaptureFiles : public CaptureSink {
  public:
    CaptureFiles(FileLayout layout, CaptureInfo info);
    ~CaptureFiles() override;

    void begin(int64_t startUtcMs) override;
    void samples(const double* data, size_t frames) override;
    void gap(uint64_t at, uint64_t frames) override;

    // Closes the open file and writes the sidecar with how the capture ended; throws
    // std::runtime_error when the sidecar cannot be written.
    void finish(const std::string& end);

    bool begun() const { return begun_; }
    uint64_t bytes() const; // on disk so far, every file
    const std::vector<WrittenFile>& files() const { return files_; }
    const std::vector<Gap>& gaps() const { return gaps_; }
    uint64_t clipped() const;

  private:
    void openNext();
    void closeCurrent();
    SoundMetadata metadata(const WrittenFile& f) const;

    FileLayout layout_;
    CaptureInfo info_;
    bool begun_ = false;
    int64_t startUtcMs_ = 0;
    uint64_t midnightFrames_ = 0; // frames from UTC midnight to the start
    uint64_t stream_ = 0;         // stream frames so far, gaps counted
    uint64_t closedBytes_ = 0, clipped_ = 0;
    std::unique_ptr<SoundFile> current_;
    std::vector<WrittenFile> files_;
    std::vector<Gap> gaps_;
};

} // namespace zs::capture
