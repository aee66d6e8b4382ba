// SPDX-License-Identifier: ISC
// lagstream and lagpeek run as real processes in a scratch directory on
// files written with libsndfile; their output files are read back the same
// way. Expected results follow from what the programs are meant to do:
//   lagstream: out = floor(rate / 20) frames of silence, then the whole input
//              (50 ms on every channel), in the input's format;
//   lagpeek:   lists the first whole frames that fit in 20 samples (0.0 where
//              nothing was read), then those 20 samples delayed by 2 samples,
//              and writes the whole frames of the delayed 20 samples.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "lagpeek_listing.h"
#include "program_test.h"

namespace {

using soundkit_test::lagpeek_listing;

constexpr int kWav16 = SF_FORMAT_WAV | SF_FORMAT_PCM_16;

class ProgramTest : public ::testing::Test {
protected:
    const TempDir &dir() const { return dir_; }
    std::string path(const std::string &name) const { return dir_.file(name); }

    RunResult run(const char *program, long long file_size_limit = -1) const {
        RunOptions options;
        options.working_directory = dir_.path();
        options.file_size_limit = file_size_limit;
        return soundkit_test::run_program({program}, options);
    }

private:
    TempDir dir_;
};

// Channel c of frame f: a sine with a frequency and phase of its own, so a
// slipped frame or a moved channel changes the values.
std::vector<double> test_signal(int frames, int channels, double amplitude) {
    std::vector<double> samples;
    for (int f = 0; f < frames; ++f) {
        for (int c = 0; c < channels; ++c) {
            samples.push_back(amplitude * std::sin(0.05 * (f + 1) * (c + 1) + c));
        }
    }
    return samples;
}

// Exact comparison that names the first differing sample by frame and channel.
::testing::AssertionResult same_samples(const std::vector<double> &got,
                                        const std::vector<double> &want, int channels) {
    if (got.size() != want.size()) {
        return ::testing::AssertionFailure()
               << "got " << got.size() << " samples, want " << want.size();
    }
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (got[i] != want[i]) {
            return ::testing::AssertionFailure()
                   << "sample " << i << " (frame " << i / channels << ", channel "
                   << i % channels << "): got " << got[i] << ", want " << want[i];
        }
    }
    return ::testing::AssertionSuccess();
}

void expect_exit(const RunResult &result, int status) {
    EXPECT_TRUE(result.exited) << result.describe();
    EXPECT_EQ(result.exit_status, status) << result.describe();
}

// ---------------------------------------------------------------- lagstream

struct StreamCase {
    const char *name;
    int format;
    int rate;
    int channels;
    int frames;
    int lag_frames;  // floor(rate * 0.05) = whole part of rate / 20
    double amplitude;
};

void PrintTo(const StreamCase &c, std::ostream *os) { *os << c.name; }

class LagstreamFormats : public ProgramTest, public ::testing::WithParamInterface<StreamCase> {};

// The output has the input's format and is the input delayed by lag_frames
// frames: lag_frames * channels samples of 0.0, then every input sample as
// libsndfile reads it from the input file. The integer WAV and AIFF rows also
// show that the output is written with clipping on: libsndfile then quantises
// with the scale it reads with, so a sample comes back bit for bit (without
// it, values beyond half of full scale come back one step closer to zero).
TEST_P(LagstreamFormats, OutputIsTheInputAfterFiftyMillisecondsOfSilence) {
    const StreamCase &c = GetParam();
    write_audio_file(path("in.wav"), c.format, c.rate, c.channels,
                     test_signal(c.frames, c.channels, c.amplitude));
    const AudioFile in = read_audio_file(path("in.wav"));
    ASSERT_EQ(in.info.frames, c.frames);

    const RunResult result = run(LAGSTREAM_PATH);
    expect_exit(result, 0);
    EXPECT_EQ(result.out, "");
    // out.wav is named for WAV: another container in it is said.
    SF_FORMAT_INFO container{};
    container.format = c.format & SF_FORMAT_TYPEMASK;
    ASSERT_EQ(sf_command(nullptr, SFC_GET_FORMAT_INFO, &container, sizeof container), 0);
    EXPECT_EQ(result.err, container.format == SF_FORMAT_WAV
                              ? ""
                              : "lagstream: out.wav: warning: the file holds " +
                                    std::string(container.name) +
                                    " data (the input's format) despite its name\n");

    const AudioFile out = read_audio_file(path("out.wav"));
    EXPECT_EQ(out.info.format, c.format);
    EXPECT_EQ(out.info.samplerate, c.rate);
    EXPECT_EQ(out.info.channels, c.channels);
    EXPECT_EQ(out.info.frames, c.frames + c.lag_frames);
    std::vector<double> want(static_cast<std::size_t>(c.lag_frames) * c.channels, 0.0);
    want.insert(want.end(), in.samples.begin(), in.samples.end());
    EXPECT_TRUE(same_samples(out.samples, want, c.channels));
}

// Blocks are the whole frames that fit in 256 samples, at least one: 256
// (mono), 128 frames (stereo), 85 (3 channels), 42 (6 channels), 1 (300
// channels); no input length below is a whole number of blocks.
INSTANTIATE_TEST_SUITE_P(
    , LagstreamFormats,
    ::testing::Values(
        // 8000 / 20 = 400; 1000 samples = 3 blocks + 232.
        StreamCase{"wav16_mono_8000", kWav16, 8000, 1, 1000, 400, 0.9},
        // 44100 / 20 = 2205 frames = 4410 samples: an odd frame count, yet
        // the channels stay in place.
        StreamCase{"wav24_stereo_44100", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 44100, 2, 3001, 2205,
                   0.9},
        // 48000 / 20 = 2400. A float file keeps values beyond +-1.0 (up to
        // +-2.0 here) through the clipping output.
        StreamCase{"wavfloat_mono_48000", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 48000, 1, 700, 2400,
                   2.0},
        // 11025 / 20 = 551.25 -> 551 frames = 1653 samples.
        StreamCase{"flac16_3ch_11025", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 11025, 3, 777, 551,
                   0.9},
        // 2205 frames = 13230 samples.
        StreamCase{"aiff16_6ch_44100", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 44100, 6, 500, 2205,
                   0.9},
        // Not one 300-sample frame fits in 256: blocks of one frame each.
        // 8000 / 20 = 400 frames = 120000 samples.
        StreamCase{"wav16_300ch_8000", kWav16, 8000, 300, 5, 400, 0.9},
        // No input: the drain alone, 2400 frames of silence.
        StreamCase{"wav16_stereo_48000_empty", kWav16, 48000, 2, 0, 2400, 0.9}),
    [](const ::testing::TestParamInfo<StreamCase> &info) { return std::string(info.param.name); });

// Two channels with unmistakable, exactly representable contents: left
// counts up in 16-bit steps, right is constant. After the lag of
// 22050 / 20 = 1102 frames, frame f holds left (f - 1102 + 1) / 32768 and
// right -0.25, the frames before it silence on both channels.
TEST_F(ProgramTest, LagstreamKeepsEveryChannelInPlace) {
    const int frames = 1500;
    const int lag = 1102;
    std::vector<double> samples;
    for (int f = 0; f < frames; ++f) {
        samples.push_back((f + 1) / 32768.0);
        samples.push_back(-0.25);
    }
    write_audio_file(path("in.wav"), kWav16, 22050, 2, samples);

    const RunResult result = run(LAGSTREAM_PATH);
    expect_exit(result, 0);

    const AudioFile out = read_audio_file(path("out.wav"));
    ASSERT_EQ(out.info.channels, 2);
    std::vector<double> want;
    for (int f = 0; f < frames + lag; ++f) {
        want.push_back(f < lag ? 0.0 : (f - lag + 1) / 32768.0);
        want.push_back(f < lag ? 0.0 : -0.25);
    }
    EXPECT_TRUE(same_samples(out.samples, want, 2));
}

// ------------------------------------------------------------------ lagpeek

struct PeekCase {
    const char *name;
    int format;
    int channels;
    int frames;
    int read_samples;     // min(whole frames in 20 samples, the file's samples)
    int written_samples;  // whole frames in the 20 delayed samples
};

void PrintTo(const PeekCase &c, std::ostream *os) { *os << c.name; }

class LagpeekListing : public ProgramTest, public ::testing::WithParamInterface<PeekCase> {};

// What lagpeek holds and prints for an input whose first read delivers
// read_samples samples:
//   audiodata[i] = input[i] for i < read_samples, else 0.0;
//   audioout[i] = 0.0 for i < 2, else audiodata[i - 2] (delay 2, silence 0.0).
struct Peek {
    std::vector<double> audiodata = std::vector<double>(20, 0.0);
    std::vector<double> audioout = std::vector<double>(20, 0.0);
    std::string text;
};

Peek expected_peek(const std::vector<double> &input, int read_samples) {
    Peek peek;
    for (int i = 0; i < read_samples; ++i) peek.audiodata[i] = input.at(i);
    for (int i = 2; i < 20; ++i) peek.audioout[i] = peek.audiodata[i - 2];
    peek.text = "\n----AUDIODATA-------------\n" + lagpeek_listing(peek.audiodata) +
                "\n----AUDIOOUT--------------\n" + lagpeek_listing(peek.audioout);
    return peek;
}

// out.wav = audioout[0 .. written_samples) in the input's format.
TEST_P(LagpeekListing, ListsTwentySamplesBeforeAndAfterAndWritesWholeFrames) {
    const PeekCase &c = GetParam();
    const int rate = 8000;
    write_audio_file(path("in.wav"), c.format, rate, c.channels,
                     test_signal(c.frames, c.channels, 0.9));
    const Peek want = expected_peek(read_audio_file(path("in.wav")).samples, c.read_samples);

    const RunResult result = run(LAGPEEK_PATH);
    expect_exit(result, 0);
    EXPECT_EQ(result.out, want.text);
    EXPECT_EQ(result.err, "");

    const AudioFile out = read_audio_file(path("out.wav"));
    EXPECT_EQ(out.info.format, c.format);
    EXPECT_EQ(out.info.samplerate, rate);
    EXPECT_EQ(out.info.channels, c.channels);
    EXPECT_TRUE(same_samples(out.samples,
                             std::vector<double>(want.audioout.begin(),
                                                 want.audioout.begin() + c.written_samples),
                             c.channels));
}

INSTANTIATE_TEST_SUITE_P(
    , LagpeekListing,
    ::testing::Values(
        // 20 of 100 samples read; all 20 delayed samples written.
        PeekCase{"mono", kWav16, 1, 100, 20, 20},
        // 10 frames; the delay of 2 samples is one frame, so out frame k is
        // input frame k - 1 on both channels.
        PeekCase{"stereo", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, 50, 20, 20},
        // 5 samples read, positions 5..19 stay 0.0; 20 samples written.
        PeekCase{"short_mono", kWav16, 1, 5, 5, 20},
        // Nothing to read: twenty 0.0 in both listings, 20 silent samples.
        PeekCase{"empty_mono", kWav16, 1, 0, 0, 20},
        // 6 frames = 18 samples read, 18 of the delayed samples written.
        PeekCase{"three_channels", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 3, 30, 18, 18},
        // Not one 24-sample frame fits in 20: nothing read, nothing written.
        PeekCase{"twenty_four_channels", kWav16, 24, 2, 0, 0}),
    [](const ::testing::TestParamInfo<PeekCase> &info) { return std::string(info.param.name); });

// ----------------------------------------------------------------- failures

struct Program {
    const char *name;
    const char *path;
    // An RLIMIT_FSIZE that lets the 44-byte header of the 16-bit mono WAV
    // output through but not all of its samples: lagstream's output of the
    // 44100-frame input below is far longer than 4096 bytes (the limit falls
    // in its 8th block of 512 bytes); lagpeek's 20 samples take 40 bytes.
    long long write_limit;
    bool lists_before_writing;  // lagpeek prints its listing, then writes
};

struct FailureCase {
    const char *name;
    // Makes in.wav and out.wav in `dir`.
    std::function<void(const TempDir &dir)> setup;
    bool limit_file_size;
    const char *message;  // the whole of standard output
    // Standard error after "program: ": the file and the cause; "$sndfile"
    // stands for libsndfile's description of the failed open of in.wav.
    const char *err;
    int setup_entries;  // names in the directory after the setup
};

void write_input(const TempDir &dir) {
    write_audio_file(dir.file("in.wav"), kWav16, 44100, 1, test_signal(44100, 1, 0.9));
}

void check_posix(int rc, const char *what) {
    ASSERT_EQ(rc, 0) << what << ": " << std::strerror(errno);
}

// What a name shows: absent, its own kind, where a link points, what it
// leads to and, for a file, its contents.
std::string snapshot(const std::string &name) {
    struct stat st;
    if (lstat(name.c_str(), &st) != 0) return "absent";
    std::string text;
    if (S_ISLNK(st.st_mode)) {
        char target[4096] = {};
        const ssize_t n = readlink(name.c_str(), target, sizeof target - 1);
        text = "link to " + std::string(target, n > 0 ? static_cast<std::size_t>(n) : 0) + ", ";
        if (stat(name.c_str(), &st) != 0) return text + "dangling";
    }
    if (S_ISDIR(st.st_mode)) return text + "directory";
    if (!S_ISREG(st.st_mode)) return text + "other";
    const std::string bytes = read_file_bytes(name);
    return text + "file of " + std::to_string(bytes.size()) + " bytes, hash " +
           std::to_string(std::hash<std::string>{}(bytes));
}

void PrintTo(const Program &p, std::ostream *os) { *os << p.name; }
void PrintTo(const FailureCase &c, std::ostream *os) { *os << c.name; }

class ProgramFailures : public ProgramTest,
                        public ::testing::WithParamInterface<std::tuple<Program, FailureCase>> {};

TEST_P(ProgramFailures, PrintsTheMessageAndExitsWithOne) {
    const Program &program = std::get<0>(GetParam());
    const FailureCase &c = std::get<1>(GetParam());
    c.setup(dir());
    ASSERT_FALSE(HasFatalFailure());
    const std::string in_name = path("in.wav");
    const std::string out_name = path("out.wav");
    const std::string in_before = snapshot(in_name);
    const std::string out_before = snapshot(out_name);

    std::string want_err = std::string(program.name) + ": " + c.err + "\n";
    const std::size_t mark = want_err.find("$sndfile");
    if (mark != std::string::npos) {
        want_err.replace(mark, 8, soundkit_test::sndfile_open_error(in_name, SFM_READ));
    }

    const RunResult result = run(program.path, c.limit_file_size ? program.write_limit : -1);
    expect_exit(result, 1);
    std::string want_out = c.message;
    if (c.limit_file_size && program.lists_before_writing) {
        // The mono input fills all 20 positions.
        want_out = expected_peek(read_audio_file(in_name).samples, 20).text + want_out;
    }
    EXPECT_EQ(result.out, want_out);
    EXPECT_EQ(result.err, want_err);
    // Nothing is left but what was there: no output, and no temporary file.
    EXPECT_EQ(snapshot(in_name), in_before);
    EXPECT_EQ(snapshot(out_name), out_before);
    EXPECT_EQ(soundkit_test::directory_entries(dir().path()).size(),
              static_cast<std::size_t>(c.setup_entries));
}

const Program kPrograms[] = {
    {"lagstream", LAGSTREAM_PATH, 4096, false},
    {"lagpeek", LAGPEEK_PATH, 64, true},
};

const FailureCase kFailures[] = {
    {"missing_input", [](const TempDir &) {}, false, "Error: Could not open input file\n",
     "in.wav: No such file or directory", 0},
    // Readable, not writable: refused before out.wav is created.
    {"unwritable_input",
     [](const TempDir &dir) {
         soundkit_test::write_readable_unwritable_file(dir.file("in.wav"), 8000,
                                                       test_signal(64, 1, 0.5));
         const AudioFile crafted = read_audio_file(dir.file("in.wav"));
         ASSERT_EQ(crafted.info.channels, 2);
         SF_INFO info = crafted.info;
         ASSERT_FALSE(sf_format_check(&info));
     },
     false, "Invalid encoding\n", "in.wav: libsndfile reads this format but cannot write it", 1},
    // out.wav leads into a directory that does not exist.
    {"output_directory_missing",
     [](const TempDir &dir) {
         write_input(dir);
         check_posix(symlink("missing/out.wav", dir.file("out.wav").c_str()), "symlink");
     },
     false, "Error: Could not open output file\n", "out.wav: No such file or directory", 2},
    {"output_is_a_directory",
     [](const TempDir &dir) {
         write_input(dir);
         check_posix(mkdir(dir.file("out.wav").c_str(), 0755), "mkdir");
     },
     false, "Error: Could not open output file\n", "out.wav: Is a directory", 2},
    // The same file under a second name: refused before it is truncated.
    {"output_hard_link_to_input",
     [](const TempDir &dir) {
         write_input(dir);
         check_posix(link(dir.file("in.wav").c_str(), dir.file("out.wav").c_str()), "link");
     },
     false, "Error: Input and output are the same file\n", "out.wav: is also the input in.wav", 2},
    {"output_symlink_to_input",
     [](const TempDir &dir) {
         write_input(dir);
         check_posix(symlink("in.wav", dir.file("out.wav").c_str()), "symlink");
     },
     false, "Error: Input and output are the same file\n", "out.wav: is also the input in.wav", 2},
    // The output grows beyond the file size limit: it is not kept.
    {"write_fails", [](const TempDir &dir) { write_input(dir); }, true,
     "Error: Could not write output file\n", "out.wav: File too large", 1},
};

INSTANTIATE_TEST_SUITE_P(, ProgramFailures,
                         ::testing::Combine(::testing::ValuesIn(kPrograms),
                                            ::testing::ValuesIn(kFailures)),
                         [](const ::testing::TestParamInfo<ProgramFailures::ParamType> &info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    std::get<1>(info.param).name;
                         });

}  // namespace
