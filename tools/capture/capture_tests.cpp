// The capture path: the ring follower against a writer we drive, the files read back through
// libsndfile, and captures of simulated instruments through the shipped library compared with a
// copy of the ring this test keeps itself.
#include "capture_engine.h"
#include "capture_files.h"
#include "e2e/sim_d2xx_driver.h"
#include "ring_follower.h"
#include "wav_writer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sndfile.h>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace zs::capture {
namespace {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------------
// The ring follower against a writer that numbers its samples 1, 2, 3, ...

struct FakeWriter {
    std::vector<double> ring;
    size_t w = 0;
    double next = 1;
    explicit FakeWriter(size_t length) : ring(length, 0.0) {}
    void write(size_t n) {
        for (size_t i = 0; i < n; ++i) {
            ring[w] = next++;
            w = (w + 1) % ring.size();
        }
    }
};

std::vector<double> values(const RingLook& look) {
    return {look.data, look.data + look.samples};
}

std::vector<double> run(double from, size_t n) {
    std::vector<double> out;
    for (size_t i = 0; i < n; ++i) out.push_back(from + static_cast<double>(i));
    return out;
}

// A ring of 12 samples, 2 channels, filled at 12 samples a second: it lasts 1 s, a quarter of
// it (2 samples) is kept free for the writer while a copy is made, so a look may come 10/12 s
// after the last.
constexpr size_t kLength = 12;
constexpr uint32_t kChannels = 2;
constexpr double kRate = 12;

TEST(RingFollower, TakesWhatIsNewInWholeFramesAcrossTheWrap) {
    FakeWriter writer(kLength);
    RingFollower follower(writer.ring.data(), kLength, kChannels, kRate);
    EXPECT_DOUBLE_EQ(follower.safeIntervalSeconds(), 10.0 / 12.0);
    const auto same = [&] { return writer.w; };
    struct Step {
        size_t write;
        double elapsed;
        std::vector<double> expected;
        size_t pending;
    } steps[] = {
        {0, 0.1, {}, 0},
        {5, 0.4, run(1, 4), 5},    // the fifth sample's frame is not complete
        {3, 0.3, run(5, 4), 4},    // it comes with the next
        {10, 0.8, run(9, 10), 10}, // across the end of the ring, as full as it may be
        {4, 0.3, run(19, 4), 4},
    };
    for (const auto& s : steps) {
        writer.write(s.write);
        const RingLook look = follower.look(writer.w, s.elapsed, same);
        EXPECT_EQ(values(look), s.expected) << "after writing " << s.write;
        EXPECT_EQ(look.lost, 0u);
        EXPECT_EQ(look.pending, s.pending);
    }
}

TEST(RingFollower, CountsOverwrittenSamplesFromTheTimeAndKeepsTheNewest) {
    const struct {
        size_t write;   // samples written since the last look
        double elapsed; // seconds since the last look
        uint64_t lost;
    } cases[] = {
        {12, 1.0, 2},   // one lap: the position alone would say nothing was written
        {30, 2.5, 20},  // two laps and a half: the same position as half a lap
        {24, 2.0, 14},  // whole laps: the position has not moved at all
        {36, 2.9, 26},  // the time a little short of the samples still rounds to the right lap
        {27, 2.25, 16}, // with an unfinished frame, which waits
    };
    for (const auto& c : cases) {
        FakeWriter writer(kLength);
        RingFollower follower(writer.ring.data(), kLength, kChannels, kRate);
        writer.write(c.write);
        const RingLook look = follower.look(writer.w, c.elapsed, [&] { return writer.w; });
        const size_t kept = (c.write - c.write % kChannels) - static_cast<size_t>(c.lost);
        EXPECT_EQ(look.lost, c.lost) << c.write;
        // The newest complete frames, and nothing of the unfinished one.
        EXPECT_EQ(values(look), run(static_cast<double>(c.lost) + 1, kept)) << c.write;
        EXPECT_EQ(look.pending, kLength);
        // The follower carries on from there.
        writer.write(4);
        const size_t from = c.write - c.write % kChannels;
        const RingLook next = follower.look(writer.w, 0.3, [&] { return writer.w; });
        EXPECT_EQ(next.lost, 0u);
        EXPECT_EQ(values(next).front(), static_cast<double>(from + 1)) << c.write;
    }
}

TEST(RingFollower, AWriterThatReachedTheCopyMeanwhileSpoilsItsOldestFrames) {
    FakeWriter writer(kLength);
    RingFollower follower(writer.ring.data(), kLength, kChannels, kRate);
    writer.write(10);
    // Two samples of room between the writer and the copied frames; three were written.
    const RingLook look = follower.look(writer.w, 0.8, [&] {
        writer.write(3);
        return writer.w;
    });
    EXPECT_EQ(look.lost, 2u);
    EXPECT_EQ(values(look), run(3, 8));
}

// ---------------------------------------------------------------------------------------------
// Files read back through libsndfile.

struct SoundData {
    SF_INFO info{};
    std::vector<float> samples;
    std::vector<double> doubles;
    std::string comment, date;
    SF_BROADCAST_INFO bext{};
    bool hasBext = false;
};

SoundData readSound(const std::string& path) {
    SoundData d;
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &d.info);
    if (!f) {
        ADD_FAILURE() << "cannot read " << path << ": " << sf_strerror(nullptr);
        return d;
    }
    d.samples.resize(static_cast<size_t>(d.info.frames * d.info.channels));
    d.doubles.resize(d.samples.size());
    EXPECT_EQ(sf_readf_float(f, d.samples.data(), d.info.frames), d.info.frames);
    sf_seek(f, 0, SEEK_SET);
    sf_command(f, SFC_SET_NORM_DOUBLE, nullptr, SF_TRUE);
    sf_readf_double(f, d.doubles.data(), d.info.frames);
    if (const char* c = sf_get_string(f, SF_STR_COMMENT)) d.comment = c;
    if (const char* c = sf_get_string(f, SF_STR_DATE)) d.date = c;
    d.hasBext = sf_command(f, SFC_GET_BROADCAST_INFO, &d.bext, sizeof d.bext) == SF_TRUE;
    sf_close(f);
    return d;
}

std::string firstBytes(const std::string& path, size_t n) {
    std::ifstream in(path, std::ios::binary);
    std::string s(n, '\0');
    in.read(s.data(), static_cast<std::streamsize>(n));
    return s;
}

nlohmann::json readJson(const std::string& path) {
    std::ifstream in(path);
    return nlohmann::json::parse(in);
}

uint64_t timeReference(const SF_BROADCAST_INFO& b) {
    return uint64_t(b.time_reference_high) << 32 | b.time_reference_low;
}

CaptureInfo twoChannels() {
    CaptureInfo info;
    info.deviceType = 119;
    info.serial = 266241;
    info.channels = 2;
    info.rate = 1000;
    info.gain = 1.5;
    info.channelMask = 3;
    info.units = {"Pa", "Pa"};
    info.sensitivities = {0.05, 0.1};
    info.host = "bench-7";
    return info;
}

class CaptureFilesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::replace(name.begin(), name.end(), '/', '-');
        dir = fs::temp_directory_path() / ("zs-capture-" + std::to_string(getpid()) + "-" + name);
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    fs::path dir;
};

// 2 channels at 1000 Hz; 2500 frames, a gap of 100 frames after the 1200th, split every 1000.
TEST_F(CaptureFilesTest, SplitFilesCarryEveryFrameOnceWithContinuingTimeReferences) {
    FileLayout layout{(dir / "run.wav").string(), SoundFormat::Wav, 1000, 0};
    CaptureFiles files(layout, twoChannels());
    std::vector<double> frames;
    for (int i = 0; i < 2 * 2500; ++i) frames.push_back(i * 0.001 - 1.25 + 1e-9 * (i % 7));
    // 10:00:00.250 UTC on 17 May 2024: 36000.25 s after midnight, 36000250 frames at 1000 Hz.
    const int64_t start = 1715940000250;
    files.begin(start);
    files.samples(frames.data(), 700); // into the first file, then across its end
    files.samples(frames.data() + 2 * 700, 500);
    files.gap(1200, 100);
    files.samples(frames.data() + 2 * 1200, 1300);
    files.finish("complete");

    ASSERT_EQ(files.files().size(), 3u);
    const uint64_t expectedFirst[] = {0, 1000, 2100}; // the third after the gap
    const sf_count_t expectedFrames[] = {1000, 1000, 500};
    std::vector<float> joined;
    for (size_t k = 0; k < 3; ++k) {
        const std::string path = (dir / ("run-000" + std::to_string(k + 1) + ".wav")).string();
        EXPECT_EQ(files.files()[k].path, path);
        const SoundData d = readSound(path);
        EXPECT_EQ(d.info.format & SF_FORMAT_SUBMASK, SF_FORMAT_FLOAT);
        EXPECT_EQ(firstBytes(path, 4), "RIFF") << "small files stay plain WAV";
        EXPECT_EQ(d.info.samplerate, 1000);
        EXPECT_EQ(d.info.channels, 2);
        EXPECT_EQ(d.info.frames, expectedFrames[k]);
        ASSERT_TRUE(d.hasBext);
        EXPECT_EQ(timeReference(d.bext), 36000250 + expectedFirst[k]);
        EXPECT_EQ(std::string(d.bext.originator_reference, 6), "266241");
        EXPECT_EQ(std::string(d.bext.origination_date, 10), "2024-05-17");
        EXPECT_EQ(std::string(d.bext.origination_time, 8), "10:00:00");
        EXPECT_NE(d.comment.find("units: Pa, Pa"), std::string::npos) << d.comment;
        EXPECT_NE(d.comment.find("sensitivities: 0.05, 0.1"), std::string::npos);
        EXPECT_NE(d.comment.find("gain: 1.5"), std::string::npos);
        EXPECT_NE(d.comment.find("capture start (UTC): 2024-05-17T10:00:00.250Z"),
                  std::string::npos);
        EXPECT_NE(d.comment.find("host: bench-7"), std::string::npos);
        EXPECT_NE(d.comment.find("first sample of this file: " + std::to_string(expectedFirst[k])),
                  std::string::npos);
        joined.insert(joined.end(), d.samples.begin(), d.samples.end());
    }
    EXPECT_EQ(readSound(files.files()[2].path).date, "2024-05-17T10:00:02.350Z");
    ASSERT_EQ(joined.size(), frames.size());
    for (size_t i = 0; i < joined.size(); ++i)
        ASSERT_EQ(joined[i], static_cast<float>(frames[i])) << "sample " << i;

    const auto j = readJson((dir / "run.json").string());
    EXPECT_EQ(j["end"], "complete");
    EXPECT_EQ(j["samples"], 2500);
    EXPECT_EQ(j["lost_samples"], 100);
    EXPECT_EQ(j["start_utc"], "2024-05-17T10:00:00.250Z");
    EXPECT_EQ(j["sensitivities"][0].get<double>(), 0.05);
    ASSERT_EQ(j["files"].size(), 3u);
    EXPECT_EQ(j["files"][2]["first_sample"], 2100);
    EXPECT_EQ(j["files"][2]["samples"], 500);
    EXPECT_EQ(j["files"][1]["time_reference"], 36001250);
    ASSERT_EQ(j["gaps"].size(), 1u);
    EXPECT_EQ(j["gaps"][0]["at"], 1200);
    EXPECT_EQ(j["gaps"][0]["samples"], 100);
    EXPECT_EQ(j["gaps"][0]["file"], 1);
    EXPECT_EQ(j["gaps"][0]["file_sample"], 200);
}

TEST_F(CaptureFilesTest, FlacHoldsTwentyFourBitsOfFullScaleAndCountsWhatItClips) {
    const double fullScale = 50;
    FileLayout layout{(dir / "run.flac").string(), SoundFormat::Flac, 0, fullScale};
    CaptureInfo info = twoChannels();
    CaptureFiles files(layout, info);
    std::vector<double> frames;
    for (int i = 0; i < 2 * 3000; ++i) frames.push_back(60 * std::sin(i * 0.0123) + 1e-7 * i);
    files.begin(0);
    files.samples(frames.data(), 3000);
    files.finish("complete");

    const SoundData d = readSound(layout.path);
    EXPECT_EQ(d.info.format, SF_FORMAT_FLAC | SF_FORMAT_PCM_24);
    EXPECT_EQ(d.info.frames, 3000);
    EXPECT_NE(d.comment.find("full scale: 50 Pa"), std::string::npos) << d.comment;
    const double step = fullScale / 8388608.0; // normalised reads divide by 2^23
    uint64_t clipped = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
        const double x = frames[i], back = d.doubles[i] * fullScale;
        if (std::fabs(x) >= fullScale) {
            ++clipped;
            EXPECT_NEAR(std::fabs(back), fullScale, step) << i;
        } else {
            ASSERT_NEAR(back, x, step / 2 + 1e-12) << i;
        }
    }
    EXPECT_GT(clipped, 0u);
    EXPECT_EQ(files.clipped(), clipped);
    const auto j = readJson((dir / "run.json").string());
    EXPECT_EQ(j["format"], "flac");
    EXPECT_EQ(j["full_scale"], 50);
    EXPECT_EQ(j["clipped"], clipped);
}

// The writer for builds without libsndfile, read back by libsndfile beside a file libsndfile
// wrote with the same samples and metadata: as a plain WAV, and as RF64 past its size limit.
TEST_F(CaptureFilesTest, OwnWavWriterGivesWhatLibsndfileWrites) {
    SoundMetadata m;
    m.title = "type 119, serial 266241";
    m.comment = "units: Pa, Pa\nsensitivities: 0.05, 0.1";
    m.software = "zsig 2.11";
    m.date = "2024-05-17T10:00:00.250Z";
    m.description = "two channels";
    m.originator = "zsig";
    m.originatorReference = "266241";
    m.originationDate = "2024-05-17";
    m.originationTime = "10:00:00";
    m.timeReference = (uint64_t(1) << 33) + 12345;                 // both halves used
    m.codingHistory = "A=PCM,F=1000,W=32,M=stereo,T=zsig2.11\r\n"; // odd: needs a pad
    std::vector<float> floats;
    std::vector<double> doubles;
    for (int i = 0; i < 2 * 1500; ++i) {
        doubles.push_back(std::sin(i * 0.01) * 94.5 + 1e-6 * i);
        floats.push_back(static_cast<float>(doubles.back()));
    }
    const std::string reference = (dir / "sndfile.wav").string();
    {
        SoundFile f(reference, SoundFormat::Wav, 1000, 2, 0, m);
        f.write(doubles.data(), 1500);
    }
    const SoundData want = readSound(reference);
    for (const uint64_t limit : {WavWriter::kRiffLimit, uint64_t(4096)}) {
        SCOPED_TRACE(limit);
        const std::string path = (dir / "own.wav").string();
        WavWriter w(path, 1000, 2, m, limit);
        ASSERT_EQ(w.write(floats.data(), 1000), 1000u);
        ASSERT_EQ(w.write(floats.data() + 2000, 500), 500u);
        ASSERT_TRUE(w.close());
        EXPECT_EQ(firstBytes(path, 4), limit == WavWriter::kRiffLimit ? "RIFF" : "RF64");
        const SoundData got = readSound(path);
        EXPECT_EQ(got.info.format,
                  SF_FORMAT_FLOAT |
                      (limit == WavWriter::kRiffLimit ? SF_FORMAT_WAV : SF_FORMAT_RF64));
        EXPECT_EQ(got.info.samplerate, 1000);
        EXPECT_EQ(got.info.channels, 2);
        EXPECT_EQ(got.info.frames, 1500);
        EXPECT_TRUE(got.samples == want.samples);
        EXPECT_EQ(got.comment, m.comment);
        EXPECT_EQ(got.date, m.date);
        ASSERT_TRUE(got.hasBext);
        // libsndfile adds a line of its own to the coding history, and writes version 2.
        const auto& b = got.bext;
        const auto& r = want.bext;
        EXPECT_EQ(std::memcmp(b.description, r.description, sizeof b.description), 0);
        EXPECT_EQ(std::memcmp(b.originator, r.originator, sizeof b.originator), 0);
        EXPECT_EQ(std::memcmp(b.originator_reference, r.originator_reference,
                              sizeof b.originator_reference),
                  0);
        EXPECT_EQ(std::string(b.origination_date, 10), "2024-05-17");
        EXPECT_EQ(std::string(b.origination_time, 8), "10:00:00");
        EXPECT_EQ(timeReference(b), m.timeReference);
        EXPECT_EQ(timeReference(r), m.timeReference);
        EXPECT_EQ(std::string(b.coding_history), m.codingHistory);
        fs::remove(path);
    }
}

// A disk that refuses part of a write (here a file size limit) leaves a valid file of the whole
// frames that were written.
TEST_F(CaptureFilesTest, OwnWavWriterKeepsWholeFramesWhenTheDiskRefuses) {
    const std::string path = (dir / "full.wav").string();
    std::vector<float> floats(3 * 4000);
    for (size_t i = 0; i < floats.size(); ++i) floats[i] = static_cast<float>(i);
    WavWriter w(path, 8000, 3, SoundMetadata{});
    const auto header = fs::file_size(path);
    // Room for 1000 frames and 2 samples of the next.
    const rlim_t limit = header + 12 * 1000 + 8;
    struct rlimit before {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = before;
    small.rlim_cur = limit;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const size_t written = w.write(floats.data(), 4000);
    setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, oldHandler);
    EXPECT_EQ(written, 1000u);
    EXPECT_EQ(w.write(floats.data(), 1), 1u) << "the limit is gone";
    EXPECT_TRUE(w.close());
    const SoundData got = readSound(path);
    ASSERT_EQ(got.info.frames, 1001);
    EXPECT_TRUE(std::equal(got.samples.begin(), got.samples.begin() + 3000, floats.begin()));
    EXPECT_EQ(got.samples[3000], 0.0f);
    EXPECT_EQ(fs::file_size(path), header + 12 * 1001);
}

TEST(CaptureNames, SplitAndSidecarPaths) {
    EXPECT_EQ(splitPath("out/run.wav", 1), "out/run-0001.wav");
    EXPECT_EQ(splitPath("run", 12), "run-0012");
    EXPECT_EQ(splitPath("a.b/run", 2), "a.b/run-0002");
    EXPECT_EQ(sidecarPath("out/run.flac"), "out/run.json");
    EXPECT_EQ(sidecarPath(".hidden"), ".hidden.json");
    EXPECT_EQ(isoUtc(1715940000250), "2024-05-17T10:00:00.250Z");
    EXPECT_EQ(isoUtc(0), "1970-01-01T00:00:00.000Z");
}

// ---------------------------------------------------------------------------------------------
// Captures of simulated instruments through the shipped library.

using zs::host::Library;
#define ZS(name) ZS_HOST_GET(lib, name)

// This test's own copy of everything the library writes into the ring: read on a thread of its
// own every millisecond from the moment the ring is bound until just before it is unbound.
class RingTap {
  public:
    RingTap(const Library& lib, int32_t index)
        : getWPtr_(ZS_HOST_GET(lib, K427_GetWPtr)), index_(index) {}
    ~RingTap() { stop(); }
    RingTap(const RingTap&) = delete;
    RingTap& operator=(const RingTap&) = delete;

    void start(const double* ring, size_t length) {
        thread_ = std::thread([this, ring, length] {
            size_t read = 0;
            for (;;) {
                const bool last = stop_;
                const double* p = getWPtr_(index_);
                if (p >= ring && p < ring + length) {
                    const auto w = static_cast<size_t>(p - ring);
                    std::lock_guard lock(mutex_);
                    for (; read != w; read = (read + 1) % length) copy_.push_back(ring[read]);
                }
                if (last) return;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    std::vector<double> samples() {
        std::lock_guard lock(mutex_);
        return copy_;
    }

  private:
    decltype(&K427_GetWPtr) getWPtr_;
    int32_t index_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<double> copy_;
    std::thread thread_;
};

// A sink that keeps the gaps it is told of.
struct GapLog : CaptureSink {
    std::vector<std::pair<uint64_t, uint64_t>> gaps;
    void begin(int64_t) override {}
    void samples(const double*, size_t) override {}
    void gap(uint64_t at, uint64_t frames) override { gaps.emplace_back(at, frames); }
};

// Every sample of the files, in order.
std::vector<float> joinedSamples(const std::vector<WrittenFile>& files) {
    std::vector<float> out;
    for (const auto& f : files) {
        const SoundData d = readSound(f.path);
        EXPECT_EQ(static_cast<uint64_t>(d.info.frames), f.frames) << f.path;
        out.insert(out.end(), d.samples.begin(), d.samples.end());
    }
    return out;
}

// `file` equals the reference from sample `from` on, as 32-bit floats, sample for sample.
void expectSameSamples(const std::vector<float>& file, size_t fileFrom,
                       const std::vector<double>& reference, size_t from, size_t count) {
    ASSERT_LE(fileFrom + count, file.size());
    ASSERT_LE(from + count, reference.size()) << "the test's own copy is shorter";
    for (size_t i = 0; i < count; ++i)
        ASSERT_EQ(file[fileFrom + i], static_cast<float>(reference[from + i]))
            << "sample " << fileFrom + i << " of the files";
}

// Type 118 streams one channel at 48 kHz at normal speed, type 121 four channels at 25.6 kHz.
constexpr StreamFormat kType118{48000, 1};
constexpr StreamFormat kType121{25600, 4};
const char* const kSines = "CP000001A|Brevane DOUT20|family=tagged,rate=2304000,type=118,"
                           "program=60,vin=0x41001,signal=1500:8000+3000:2000";
const char* const kCounter = "CP000002A|Brevane DOUT20|family=tagged,rate=2304000,type=121,"
                             "program=63,vin=0x41002,counter";

enum class Link { Ftdi, WinUsb };

class LibraryCapture : public CaptureFilesTest {
  protected:
    void SetUp() override {
        CaptureFilesTest::SetUp();
        driver.reset();
        usb.reset();
    }
    void TearDown() override {
        driver.reset();
        usb.reset();
        CaptureFilesTest::TearDown();
    }

    // Captures device 0 into `sink` while the tap copies the ring.
    CaptureResult capture(const Library& lib, const CaptureRequest& request,
                          const StreamFormat& format, CaptureSink& sink, RingTap& tap,
                          std::function<void(const CaptureStatus&)> progress = {}) {
        CaptureHooks hooks;
        hooks.started = [&](const double* ring, size_t length) { tap.start(ring, length); };
        hooks.unbinding = [&] { tap.stop(); };
        hooks.progress = std::move(progress);
        return runCapture(lib, request, format, sink, hooks);
    }

    // A WAV capture into the test's folder.
    FileLayout wav(const std::string& name, uint64_t splitFrames = 0) const {
        return {(dir / name).string(), SoundFormat::Wav, splitFrames, 0};
    }

    test::Driver driver;
    test::WinUsbStandIn usb;
};

// What the files of a capture of `type` say: its units are pascals, its sensitivities 1.
CaptureInfo infoOf(int32_t type, const StreamFormat& format) {
    CaptureInfo info;
    info.deviceType = type;
    info.channels = format.channels;
    info.rate = format.rate;
    info.channelMask = (1u << format.channels) - 1;
    info.units.assign(format.channels, "Pa");
    info.sensitivities.assign(format.channels, 1.0);
    return info;
}

struct FreeList {
    const Library& lib;
    ~FreeList() { ZS(K427_FreeFList)(); }
};

class LinkCapture : public LibraryCapture, public ::testing::WithParamInterface<Link> {};

INSTANTIATE_TEST_SUITE_P(Links, LinkCapture, ::testing::Values(Link::Ftdi, Link::WinUsb),
                         [](const ::testing::TestParamInfo<Link>& info) {
                             return info.param == Link::Ftdi ? "Ftdi" : "WinUsb";
                         });

TEST_P(LinkCapture, FilesHoldExactlyWhatTheLibraryWroteIntoTheRing) {
    if (GetParam() == Link::Ftdi)
        ASSERT_EQ(driver.plug(kSines), 1);
    else
        ASSERT_EQ(usb.plug("capture-usb|type=118,program=60,vin=0x41001,"
                           "signal=1500:8000+3000:2000"),
                  1);
    Library lib;
    FreeList freeList{lib};
    ASSERT_EQ(ZS(K427_BuildFList)(), 1);
    CaptureFiles files(wav("sines.wav"), infoOf(118, kType118));
    CaptureRequest request;
    request.rate = 48000;
    request.frames = 24000;
    RingTap tap(lib, 0);
    const CaptureResult result = capture(lib, request, kType118, files, tap);
    files.finish("complete");
    EXPECT_EQ(result.end, CaptureEnd::Complete) << result.message;
    EXPECT_EQ(result.status.frames, 24000u);
    EXPECT_EQ(result.status.gaps, 0u);
    // The device is back in measurement mode with no ring bound.
    EXPECT_EQ(ZS(K427_GetWPtr)(0), nullptr);

    const std::vector<double> reference = tap.samples();
    const std::vector<float> file = joinedSamples(files.files());
    ASSERT_EQ(file.size(), 24000u);
    expectSameSamples(file, 0, reference, 0, 24000);
    // The tones are there, past the instrument's fade-in.
    double peak = 0;
    for (size_t i = 12000; i < 24000; ++i) peak = std::max(peak, std::fabs(double(file[i])));
    EXPECT_GT(peak, 8000.0);
    EXPECT_LT(peak, 11000.0);
}

// Four channels of a counter pattern, split every 0.1 s, beside an unsplit capture of the same
// stream: the parts join into exactly the unsplit file and the ring's samples.
TEST_F(LibraryCapture, SplitPartsJoinIntoTheUnsplitCapture) {
    ASSERT_EQ(driver.plug(kCounter), 1);
    Library lib;
    FreeList freeList{lib};
    ASSERT_EQ(ZS(K427_BuildFList)(), 1);
    CaptureFiles whole(wav("whole.wav"), infoOf(121, kType121));
    CaptureFiles parts(wav("part.wav", 2560), infoOf(121, kType121));
    TeeSink both(whole, parts);
    CaptureRequest request;
    request.rate = 25600;
    request.channelMask = 15;
    request.frames = 8960; // three whole parts and a half
    RingTap tap(lib, 0);
    const CaptureResult result = capture(lib, request, kType121, both, tap);
    whole.finish("complete");
    parts.finish("complete");
    ASSERT_EQ(result.end, CaptureEnd::Complete) << result.message;

    ASSERT_EQ(parts.files().size(), 4u);
    for (size_t k = 0; k < 4; ++k) {
        EXPECT_EQ(parts.files()[k].frames, k < 3 ? 2560u : 1280u);
        EXPECT_EQ(parts.files()[k].firstFrame, 2560u * k);
    }
    const std::vector<float> joined = joinedSamples(parts.files());
    const std::vector<float> unsplit = joinedSamples(whole.files());
    ASSERT_EQ(unsplit.size(), 8960u * 4);
    EXPECT_TRUE(joined == unsplit);
    expectSameSamples(unsplit, 0, tap.samples(), 0, unsplit.size());
    // Each of the four channels carries its own signal.
    for (uint32_t c = 1; c < 4; ++c)
        EXPECT_NE(unsplit[4 * 4000 + c], unsplit[4 * 4000]) << "channel " << c;
}

// A reader that sleeps longer than the ring lasts loses samples: they are reported as one gap
// of the right length, and the samples on either side of it are exact.
TEST_F(LibraryCapture, ASlowReaderReportsTheGapAndKeepsTheSamplesAroundIt) {
    ASSERT_EQ(driver.plug(kSines), 1);
    Library lib;
    FreeList freeList{lib};
    ASSERT_EQ(ZS(K427_BuildFList)(), 1);
    CaptureFiles files(wav("slow.wav"), infoOf(118, kType118));
    GapLog log;
    TeeSink sink(files, log);
    CaptureRequest request;
    request.rate = 48000;
    request.ringSeconds = 2;
    request.stallAfterFrames = 9600;
    request.stallMs = 3000; // a lap and a half of the ring
    request.frames = 48000 * 4;
    RingTap tap(lib, 0);
    const CaptureResult result = capture(lib, request, kType118, sink, tap);
    files.finish("complete");
    ASSERT_EQ(result.end, CaptureEnd::Complete) << result.message;
    // The stall's gap comes first. A machine loaded enough to hold the reader back longer than
    // the ring lasts once more makes another: each is accounted for like the first.
    ASSERT_GE(log.gaps.size(), 1u);
    const auto [at, lost] = log.gaps.front();
    EXPECT_GE(at, 9600u);
    // The ring kept the newest 1.5 s of the 3 s asleep.
    EXPECT_GT(lost, 48000u * 1);
    EXPECT_LT(lost, 48000u * 3);
    uint64_t allLost = 0;
    for (const auto& gap : log.gaps) allLost += gap.second;
    EXPECT_EQ(result.status.lostFrames, allLost);
    EXPECT_EQ(result.status.frames + allLost, request.frames);

    // Between the gaps the file holds exactly the samples the ring had at those positions.
    const std::vector<double> reference = tap.samples();
    const std::vector<float> file = joinedSamples(files.files());
    ASSERT_EQ(file.size(), result.status.frames);
    size_t inFile = 0, inStream = 0;
    for (const auto& [gapAt, gapLost] : log.gaps) {
        const size_t n = static_cast<size_t>(gapAt) - inStream;
        expectSameSamples(file, inFile, reference, inStream, n);
        inFile += n;
        inStream = static_cast<size_t>(gapAt + gapLost);
    }
    expectSameSamples(file, inFile, reference, inStream, file.size() - inFile);
    const auto j = readJson((dir / "slow.json").string());
    ASSERT_EQ(j["gaps"].size(), log.gaps.size());
    EXPECT_EQ(j["gaps"][0]["at"], at);
    EXPECT_EQ(j["gaps"][0]["samples"], lost);
}

// An instrument unplugged mid-capture: the capture ends with a clear message once nothing has
// come for the silence limit, and the file holds every sample taken before, readable.
TEST_F(LibraryCapture, AnUnpluggedInstrumentLeavesAValidFileOfEverySampleTaken) {
    ASSERT_EQ(driver.plug(kSines), 1);
    Library lib;
    FreeList freeList{lib};
    ASSERT_EQ(ZS(K427_BuildFList)(), 1);
    CaptureFiles files(wav("unplugged.wav"), infoOf(118, kType118));
    CaptureRequest request;
    request.rate = 48000;
    request.silenceSeconds = 2;
    RingTap tap(lib, 0);
    bool unplugged = false;
    const CaptureResult result =
        capture(lib, request, kType118, files, tap, [&](const CaptureStatus& s) {
            if (!unplugged && s.frames >= 24000) unplugged = driver.setPresent("CP000001A", 0) == 1;
        });
    files.finish("device silent");
    ASSERT_TRUE(unplugged);
    EXPECT_EQ(result.end, CaptureEnd::DeviceSilent);
    EXPECT_NE(result.message.find("unplugged"), std::string::npos) << result.message;
    EXPECT_GE(result.status.frames, 24000u);
    const std::vector<float> file = joinedSamples(files.files());
    ASSERT_EQ(file.size(), result.status.frames);
    expectSameSamples(file, 0, tap.samples(), 0, file.size());
    EXPECT_EQ(readJson((dir / "unplugged.json").string())["end"], "device silent");
}

TEST_F(LibraryCapture, ADeviceNotInTheListIsRefused) {
    Library lib;
    FreeList freeList{lib};
    CaptureFiles files(wav("none.wav"), infoOf(118, kType118));
    CaptureRequest request;
    request.index = 0;
    try {
        runCapture(lib, request, kType118, files);
        FAIL() << "no device, no capture";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "no device 0 (0 found)");
    }
    EXPECT_FALSE(files.begun());
}

} // namespace
} // namespace zs::capture
