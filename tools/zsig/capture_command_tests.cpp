// zsig capture run as a user runs it, against an instrument the simulated D2XX driver plugs in
// from ZS_SIM_D2XX: its files as sox and libsndfile see them, its messages and exit status, and
// the valid files it leaves after Ctrl-C and after a write that fails (RLIMIT_FSIZE).
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sndfile.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The one simulated instrument that the driver offers through ZS_SIM_D2XX; the type 118, serial
// and units the tests expect come from it.
const char* const kSines = "CZ000001A|Brevane DOUT20|family=tagged,rate=2304000,type=118,"
                           "program=60,vin=0x41001,signal=1500:8000+3000:2000";

// The whole file as bytes; a missing file gives an empty string, because the stream just fails.
std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

struct Outcome {
    // The exit code, or -1 when the program did not exit normally.
    int status;
    std::string out, err;
};

struct SoundInfo {
    SF_INFO info{};
    // False when libsndfile could not open the file; the other fields then keep their defaults.
    bool ok = false;
    std::string comment;
    SF_BROADCAST_INFO bext{};
    bool hasBext = false;
    std::vector<float> samples;
};

// Reads every frame as interleaved floats. The comment and BEXT chunk are optional, so their
// absence is recorded instead of failing the read.
SoundInfo readSound(const fs::path& path) {
    SoundInfo s;
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &s.info);
    if (!f) return s;
    s.ok = true;
    if (const char* c = sf_get_string(f, SF_STR_COMMENT)) s.comment = c;
    s.hasBext = sf_command(f, SFC_GET_BROADCAST_INFO, &s.bext, sizeof s.bext) == SF_TRUE;
    s.samples.resize(static_cast<size_t>(s.info.frames * s.info.channels));
    sf_readf_float(f, s.samples.data(), s.info.frames);
    sf_close(f);
    return s;
}

class ZsigCapture : public ::testing::Test {
  protected:
    void SetUp() override {
        // One folder per process and test name, so parallel runs and separate tests never share
        // files; it is removed first in case an earlier run left it.
        dir =
            fs::current_path() / ("zsig-capture-" + std::to_string(getpid()) + "-" +
                                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override {
        // Kept after a failure so its files can be inspected.
        if (!HasFailure()) fs::remove_all(dir);
    }

    // Starts ./zsig ARGS with the instrument plugged in, its output in files of the test's
    // folder, and at most `fileSizeLimit` bytes per file when that is not 0.
    pid_t start(const std::vector<std::string>& args, rlim_t fileSizeLimit = 0) {
        // Any ZS_SIM_D2XX inherited from the parent is dropped and replaced, so the child always
        // sees this instrument.
        std::vector<std::string> env{std::string("ZS_SIM_D2XX=") + kSines};
        for (char** e = environ; *e; ++e)
            if (std::string(*e).rfind("ZS_SIM_D2XX=", 0) != 0) env.emplace_back(*e);
        std::vector<char*> envp, argv{const_cast<char*>("./zsig")};
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        // Copies give writable char* for argv that live until execve.
        std::vector<std::string> owned(args);
        for (auto& a : owned) argv.push_back(a.data());
        argv.push_back(nullptr);
        const std::string out = (dir / "out.txt").string(), err = (dir / "err.txt").string();
        const pid_t pid = fork();
        // Between fork and execve the child only opens, duplicates and sets limits, then leaves
        // with _exit, so the test's buffered output is never flushed twice.
        if (pid == 0) {
            const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            // 126 means the output files could not be opened, and 127 means execve failed.
            if (o < 0 || e < 0) _exit(126);
            dup2(o, 1);
            dup2(e, 2);
            if (fileSizeLimit) {
                const rlimit limit{fileSizeLimit, fileSizeLimit};
                // The soft and hard limits are the same, so the child cannot raise them; writes
                // past the limit fail (zsig ignores SIGXFSZ).
                setrlimit(RLIMIT_FSIZE, &limit);
            }
            execve("./zsig", argv.data(), envp.data());
            _exit(127);
        }
        return pid;
    }

    // Waits for the program to end, at most `limit`; its exit status and output.
    Outcome finish(pid_t pid, std::chrono::seconds limit = 30s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        int raw = 0;
        // Polls every 20 ms without blocking; past the deadline the child is killed and reaped so
        // that no zombie is left.
        while (waitpid(pid, &raw, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > end) {
                kill(pid, SIGKILL);
                waitpid(pid, &raw, 0);
                ADD_FAILURE() << "zsig did not end in time";
                return {-1, slurp(dir / "out.txt"), slurp(dir / "err.txt")};
            }
            std::this_thread::sleep_for(20ms);
        }
        // Death by a signal gives -1.
        return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp(dir / "out.txt"),
                slurp(dir / "err.txt")};
    }

    Outcome run(const std::vector<std::string>& args) { return finish(start(args)); }

    // Waits until `path` has grown past `bytes`, at most 20 s.
    bool waitForSize(const fs::path& path, uintmax_t bytes) {
        const auto end = std::chrono::steady_clock::now() + 20s;
        std::error_code error;
        while (std::chrono::steady_clock::now() < end) {
            // file_size returns (uintmax_t)-1 on error, which would pass the size test, so the
            // error check is needed as well.
            if (fs::file_size(path, error) > bytes && !error) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    // What sox says of a file.
    static std::string soxInfo(const fs::path& path) {
        const std::string out = path.string() + ".sox";
        // sox's output goes to a file beside the sound so it can be read back; a nonzero status
        // fails the test but still returns what sox wrote.
        const int status =
            std::system(("sox --i '" + path.string() + "' >'" + out + "' 2>&1").c_str());
        EXPECT_EQ(status, 0) << "sox --i failed (is sox installed?)";
        return slurp(out);
    }

    fs::path dir;
};

// Usage errors from CLI11 or from run exit 2; errors once the library and device are involved exit
// 1.
TEST_F(ZsigCapture, HelpAndUsageErrors) {
    const Outcome help = run({"capture", "--help"});
    EXPECT_EQ(help.status, 0);
    for (const char* option : {"--rate", "--gain", "--channels", "--duration", "--samples",
                               "--format", "--split", "--full-scale", "--output"})
        EXPECT_NE(help.out.find(option), std::string::npos) << option;
    const Outcome all = run({"--help"});
    EXPECT_NE(all.out.find("capture"), std::string::npos);

    const std::string wav = (dir / "x.wav").string();
    const struct {
        std::vector<std::string> args;
        int status;
        const char* message;
    } cases[] = {
        {{"capture", "0", "--duration", "1", "-o", wav}, 2, "--rate"},
        {{"capture", "0", "--rate", "48000", "-o", wav}, 2, "--duration or --samples"},
        {{"capture", "0", "--rate", "48000", "--duration", "1", "--samples", "5", "-o", wav},
         2,
         "excludes"},
        {{"capture", "0", "--rate", "48000", "--duration", "1", "--channels", "16", "-o", wav},
         2,
         "mask of 1 to 15"},
        {{"capture", "0", "--rate", "48000", "--duration", "1", "--format", "mp3", "-o", wav},
         2,
         "--format"},
        {{"capture", "0", "--rate", "48000", "--duration", "1", "-o", (dir / "x.flac").string()},
         2,
         "--full-scale"},
        {{"capture", "3", "--rate", "48000", "--duration", "1", "-o", wav},
         1,
         "no device 3 (1 found)"},
        {{"capture", "0", "--rate", "48000", "--duration", "1", "-o",
          (dir / "no-such-folder" / "x.wav").string()},
         1,
         "cannot create"},
    };
    // The messages are matched as fragments on stderr, so the exact wording around them may
    // change.
    for (const auto& c : cases) {
        const Outcome r = run(c.args);
        EXPECT_EQ(r.status, c.status) << c.args.back() << ": " << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.message << " in: " << r.err;
    }
}

TEST_F(ZsigCapture, WavFileAsSoxAndLibsndfileSeeIt) {
    const fs::path wav = dir / "sines.wav";
    // 0.5 s at 48000 Hz is 24000 frames, on one channel because the default mask is 1.
    const Outcome r = run({"capture", "0", "--rate", "48000", "--duration", "0.5", "-o", wav});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("24000 samples (0.5 s) of 1 channel at 48000 Hz from device 0 in 1 file"),
              std::string::npos)
        << r.out;
    // The sidecar takes the output's name with .json in place of .wav.
    EXPECT_NE(r.out.find("sidecar " + (dir / "sines.json").string()), std::string::npos);

    const std::string sox = soxInfo(wav);
    EXPECT_NE(sox.find("Channels       : 1"), std::string::npos) << sox;
    EXPECT_NE(sox.find("Sample Rate    : 48000"), std::string::npos) << sox;
    EXPECT_NE(sox.find("= 24000 samples"), std::string::npos) << sox;
    EXPECT_NE(sox.find("32-bit Floating Point PCM"), std::string::npos) << sox;

    const SoundInfo s = readSound(wav);
    ASSERT_TRUE(s.ok);
    EXPECT_EQ(s.info.frames, 24000);
    ASSERT_TRUE(s.hasBext);
    // The instrument's serial number is the BEXT originator reference.
    EXPECT_EQ(std::string(s.bext.originator_reference), "266241");
    for (const char* text : {"instrument type: 118", "serial number: 266241", "units: Па",
                             "sampling rate: 48000 Hz", "gain: 1", "channel mask: 1", "host: "})
        EXPECT_NE(s.comment.find(text), std::string::npos) << text << " in " << s.comment;

    const auto j = nlohmann::json::parse(slurp(dir / "sines.json"));
    EXPECT_EQ(j["samples"], 24000);
    EXPECT_EQ(j["rate"], 48000);
    EXPECT_EQ(j["serial"], 266241);
    EXPECT_EQ(j["units"][0], "Па"); // as the description names it
    EXPECT_EQ(j["end"], "complete");
    EXPECT_EQ(j["files"][0]["path"], wav.string());
    EXPECT_TRUE(j["gaps"].empty());
}

TEST_F(ZsigCapture, FlacPartsOfASplitCapture) {
    const fs::path flac = dir / "parts.flac";
    // 24000 samples split every 0.2 s at 48000 Hz is 9600 frames a part, so the parts hold 9600,
    // 9600 and 4800 and are numbered from -0001.
    const Outcome r = run({"capture", "0", "--rate", "48000", "--samples", "24000", "--split",
                           "0.2", "--full-scale", "20000", "-o", flac});
    ASSERT_EQ(r.status, 0) << r.err;
    const sf_count_t expected[] = {9600, 9600, 4800};
    for (int k = 0; k < 3; ++k) {
        const fs::path part = dir / ("parts-000" + std::to_string(k + 1) + ".flac");
        const SoundInfo s = readSound(part);
        ASSERT_TRUE(s.ok) << part;
        // Integers of 24 bits, as --full-scale requires.
        EXPECT_EQ(s.info.format, SF_FORMAT_FLAC | SF_FORMAT_PCM_24);
        EXPECT_EQ(s.info.frames, expected[k]);
        EXPECT_NE(s.comment.find("full scale: 20000 Па"), std::string::npos) << s.comment;
        const std::string sox = soxInfo(part);
        EXPECT_NE(sox.find("Precision      : 24-bit"), std::string::npos) << sox;
        EXPECT_NE(sox.find("= " + std::to_string(expected[k]) + " samples"), std::string::npos)
            << sox;
    }
    // No fourth part: a split that ends exactly at a boundary must not open an empty file.
    EXPECT_FALSE(fs::exists(dir / "parts-0004.flac"));
    const auto j = nlohmann::json::parse(slurp(dir / "parts.json"));
    EXPECT_EQ(j["files"].size(), 3u);
    EXPECT_EQ(j["full_scale"], 20000);
    EXPECT_EQ(j["clipped"], 0);
}

// Ctrl-C and a file that may grow no further each leave a valid file with every sample the
// sidecar counts, and say what happened.
TEST_F(ZsigCapture, CtrlCClosesTheFileCleanly) {
    const fs::path wav = dir / "interrupted.wav";
    const pid_t pid = start({"capture", "0", "--rate", "48000", "--duration", "60", "-o", wav});
    // Waits for more than 100000 bytes, so that SIGINT arrives in the middle of the capture.
    ASSERT_TRUE(waitForSize(wav, 100000));
    kill(pid, SIGINT);
    const Outcome r = finish(pid);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("interrupted"), std::string::npos) << r.err;
    const SoundInfo s = readSound(wav);
    ASSERT_TRUE(s.ok);
    const auto j = nlohmann::json::parse(slurp(dir / "interrupted.json"));
    EXPECT_EQ(j["end"], "interrupted");
    // 100000 bytes of 4-byte float samples is 25000 frames, if the header is ignored.
    EXPECT_GE(s.info.frames, 25000);
    EXPECT_EQ(j["samples"], s.info.frames);
    // Fewer than the full 60 s, so the capture really did stop early.
    EXPECT_LT(s.info.frames, 48000 * 60);
}

TEST_F(ZsigCapture, AWriteThatFailsLeavesAValidFile) {
    const fs::path wav = dir / "limited.wav";
    const Outcome r =
        finish(start({"capture", "0", "--rate", "48000", "--duration", "60", "-o", wav}, 300000));
    // A write that fails ends the capture with status 1, yet the file is still closed validly.
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot write " + wav.string()), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("samples taken before"), std::string::npos) << r.err;
    const SoundInfo s = readSound(wav);
    ASSERT_TRUE(s.ok);
    const auto j = nlohmann::json::parse(slurp(dir / "limited.json"));
    EXPECT_EQ(j["end"], "write failed");
    EXPECT_EQ(j["samples"], s.info.frames);
    // Up to the limit, less the header.
    EXPECT_GT(s.info.frames, 60000);
    EXPECT_LE(s.info.frames * 4, 300000);
}

} // namespace
