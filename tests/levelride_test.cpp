// SPDX-License-Identifier: ISC
// levelride run as a real process on files written with libsndfile.
//
// With every ratio 1 each slope is 0, so every region of the static curve gives
// r_f = 0, f = g = 1, and the output is exactly 10^(GF/10) times the input
// delayed by D: the plumbing (blocks, drain, format, padding, clipping) can be
// checked against that closed form. The shaping itself is checked against the
// processor fed the whole stream in one call.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "dynamics.h"
#include "program_test.h"

namespace {

std::vector<double> programme(int samples) {
    std::vector<double> x(samples);
    for (int n = 0; n < samples; ++n) x[n] = 0.6 * std::sin(0.05 * n) * std::sin(0.0011 * n);
    return x;
}

struct Levelride : ::testing::Test {
    TempDir dir;
    std::string in = dir.file("in.wav");
    std::string out = dir.file("out.wav");
    std::string params = dir.file("params.txt");

    RunResult run(const std::string &params_text) {
        write_file_bytes(params, params_text);
        return run_program({kLevelride, in, out, params});
    }
};

struct FormatCase {
    const char *name;
    int format;
    int channels;
    int rate;
    double d;
};

// The expected output: the input as libsndfile reads it back, delayed by
// floor(D) samples of silence in front, the last partial frame completed with
// silence.
std::vector<double> delayed(const std::vector<double> &x, int lag, int channels) {
    std::vector<double> y(lag, 0.0);
    y.insert(y.end(), x.begin(), x.end());
    while (y.size() % channels != 0) y.push_back(0.0);
    return y;
}

const FormatCase kFormats[] = {
    {"wav16_mono", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 44100, 10},
    {"wav24_stereo", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 2, 48000, 64},
    {"wavfloat_stereo_odd_lag", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, 44100, 5},  // 5 -> 6 padded
    {"flac_3ch", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 3, 8000, 7},  // lag 7, padded to 9
    {"aiff_6ch", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 6, 11025, 12},
    {"wav16_mono_no_lag", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 8000, 0},
};

void PrintTo(const FormatCase &c, std::ostream *os) { *os << c.name; }

class LevelrideFormats : public Levelride, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(LevelrideFormats, KeepsFormatAndDelaysTheWholeStream) {
    const FormatCase &c = GetParam();
    const int frames = 1000;  // not a multiple of any block size
    write_audio_file(in, c.format, c.rate, c.channels, programme(frames * c.channels));
    const AudioFile input = read_audio_file(in);

    const RunResult r = run(unity_gain_params(c.d));
    ASSERT_TRUE(r.exited && r.exit_status == 0) << r.describe();
    EXPECT_EQ(r.out, "");

    const AudioFile output = read_audio_file(out);
    EXPECT_EQ(output.info.format, input.info.format);
    EXPECT_EQ(output.info.samplerate, c.rate);
    EXPECT_EQ(output.info.channels, c.channels);
    const std::vector<double> expected =
        delayed(input.samples, static_cast<int>(c.d), c.channels);
    ASSERT_EQ(output.samples.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        ASSERT_EQ(output.samples[i], expected[i]) << "sample " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, LevelrideFormats, ::testing::ValuesIn(kFormats),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Levelride, ThousandMonoSamplesWithLookAheadTenGiveThousandAndTen) {
    std::vector<double> x(1000);
    for (int n = 0; n < 1000; ++n) x[n] = (n % 50) / 64.0;  // exact in 16 bits
    write_audio_file(in, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 1, x);
    const RunResult r = run(unity_gain_params(10));
    ASSERT_TRUE(r.exited && r.exit_status == 0) << r.describe();
    const AudioFile output = read_audio_file(out);
    ASSERT_EQ(output.samples.size(), 1010u);
    for (int n = 0; n < 10; ++n) EXPECT_EQ(output.samples[n], 0.0);
    for (int n = 0; n < 1000; ++n) ASSERT_EQ(output.samples[n + 10], x[n]) << n;
}

TEST_F(Levelride, EmptyInputGivesOnlyTheDrain) {
    write_audio_file(in, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 2, {});
    const RunResult r = run(unity_gain_params(6));
    ASSERT_TRUE(r.exited && r.exit_status == 0) << r.describe();
    EXPECT_EQ(read_audio_file(out).samples, std::vector<double>(6, 0.0));
}

// The shaping: the file's stream through the processor in one call (the
// processor's output does not depend on how the stream is cut into blocks).
TEST_F(Levelride, ShapesTheStreamAsTheProcessorDoes) {
    const double D = 220, AT = 0.1, RT = 0.0001, TAV = 0.0002, NT = -33, ET = -27, CT = -9,
                 LT = -1.5, NR = 0.2, ER = 0.5, CR = 2, LR = 10, GF = 1, hyst = 0.01;
    for (int srr : {1, 7}) {
        std::vector<double> x = programme(2 * 20000);
        for (size_t i = 20000; i < 30000; ++i) x[i] *= 0.01;  // a quiet passage
        write_audio_file(in, SF_FORMAT_WAV | SF_FORMAT_DOUBLE, 44100, 2, x);
        const RunResult r = run("220 " + std::to_string(srr) +
                                " 0.1 0.0001 0.0002 -33 -27 -9 -1.5 0.2 0.5 2 10 1 0.01 ignored");
        ASSERT_TRUE(r.exited && r.exit_status == 0) << r.describe();

        DRCvar var;
        int err = 0;
        dynamics_init(D, srr, AT, RT, TAV, NT, ET, CT, LT, NR, ER, CR, LR, GF, hyst, &err, &var);
        std::vector<double> expected(x.size() + 220);
        ASSERT_EQ(dynamics_prepare(&var), 0);
        int n = dynamics_process(x.data(), static_cast<int>(x.size()), &var, expected.data());
        n += dynamics_process(nullptr, 0, &var, expected.data() + n);
        dynamics_release(&var);
        ASSERT_EQ(n, static_cast<int>(expected.size()));

        const AudioFile output = read_audio_file(out);
        ASSERT_EQ(output.samples.size(), expected.size());
        for (size_t i = 0; i < expected.size(); ++i) {
            ASSERT_EQ(output.samples[i], expected[i]) << "SRR " << srr << " sample " << i;
        }
    }
}

// GF = 10*log10(3) multiplies by 3: 0.5 becomes 1.5, beyond full scale.
TEST_F(Levelride, IntegerOutputsSaturateFloatOutputsKeepTheValue) {
    const std::string params = unity_gain_params(0, 10.0 * std::log10(3.0));
    const std::vector<double> x = {0.5, -0.5, 0.25, -0.75};
    write_audio_file(in, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 1, x);
    RunResult r = run(params);
    ASSERT_TRUE(r.exited && r.exit_status == 0) << r.describe();
    const std::vector<double> pcm = read_audio_file(out).samples;
    ASSERT_EQ(pcm.size(), 4u);
    EXPECT_EQ(pcm[0], 32767.0 / 32768.0);  // full scale, not wrapped to negative
    EXPECT_EQ(pcm[1], -1.0);
    EXPECT_EQ(pcm[2], 0.75);
    EXPECT_EQ(pcm[3], -1.0);

    write_audio_file(in, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 44100, 1, x);
    r = run(params);
    ASSERT_TRUE(r.exited && r.exit_status == 0) << r.describe();
    const std::vector<double> fl = read_audio_file(out).samples;
    ASSERT_EQ(fl.size(), 4u);
    EXPECT_NEAR(fl[0], 1.5, 1e-6);
    EXPECT_NEAR(fl[3], -2.25, 1e-6);
}

TEST_F(Levelride, UsageWithFewerThanThreeArguments) {
    const RunResult r = run_program({kLevelride, in, out});
    ASSERT_TRUE(r.exited) << r.describe();
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, "usage: " + kLevelride + " InFile.wav OutFile.wav ParametersFile\n"
                     "Try 'levelride --help' for more information.\n");
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(soundkit_test::path_exists(out));
}

// Every bad parameters file ends with status 1 and its message, and leaves an
// existing output file as it was.
TEST_F(Levelride, BadParametersLeaveTheOutputUntouched) {
    const struct {
        const char *text;  // nullptr: no parameters file at all
        const char *message;
    } kCases[] = {
        {nullptr, "Error: Could not open parameters file\n"},
        {"10 1 0.1 0.001 0.01 -30 -20 -10 -1 1 1 1 1 0", "Error: Could not read parameters file\n"},
        {"10 1 0.1 0.001 0.01 -30 -20 -10 -1 1 1 1 1 0 abc",
         "Error: Could not read parameters file\n"},
        {"10 1 0.1 0.001 0.01 -30 -20 -10 -1 1 1 1 1 0 inf",
         "Error: Could not read parameters file\n"},
        {"10 1.5 0.1 0.001 0.01 -30 -20 -10 -1 1 1 1 1 0 0",
         "Error: Invalid parameters: SRR must be a whole number of at least 1\n"},
        {"10 0 0.1 0.001 0.01 -30 -20 -10 -1 1 1 1 1 0 0",
         "Error: Invalid parameters: SRR must be a whole number of at least 1\n"},
        {"0.5 1 0.1 0.001 0.01 -30 -20 -10 -1 1 1 1 1 0 0",
         "Error: Invalid parameters: D must be 0 or at least 1\n"},
        {"-2 1 0.1 0.001 0.01 -30 -20 -10 -1 1 1 1 1 0 0",
         "Error: Invalid parameters: D must be 0 or at least 1\n"},
        {"10 1 0.1 0.001 0.01 -30 -20 -10 -1 1 1 0 1 0 0",
         "Error: Invalid parameters: CR must not be 0\n"},
    };
    write_audio_file(in, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 1, programme(300));
    const std::string old_output = "an earlier result that must survive";
    for (const auto &c : kCases) {
        write_file_bytes(out, old_output);
        std::remove(params.c_str());
        if (c.text != nullptr) write_file_bytes(params, c.text);
        const RunResult r = run_program({kLevelride, in, out, params});
        ASSERT_TRUE(r.exited) << r.describe();
        EXPECT_EQ(r.exit_status, 1) << (c.text ? c.text : "(none)");
        EXPECT_EQ(r.out, c.message) << (c.text ? c.text : "(none)");
        EXPECT_EQ(read_file_bytes(out), old_output) << (c.text ? c.text : "(none)");
    }
}

// "1.0" for SRR is one value: the later values stay in their places (with
// them shifted, a ratio of 1 would land in GF and the gain would change).
TEST_F(Levelride, SrrWrittenWithAPointIsOneValue) {
    const std::vector<double> x = {0.5, 0.25, -0.25, 0.125};
    write_audio_file(in, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 44100, 1, x);
    const RunResult r = run("0 1.0 0.1 0.001 0.01 -30 -20 -10 -1 1 1 1 1 0 0");
    ASSERT_TRUE(r.exited && r.exit_status == 0) << r.describe();
    EXPECT_EQ(read_audio_file(out).samples, x);
}

TEST_F(Levelride, InputFailuresComeBeforeTheParameters) {
    // A missing input is reported as such even with a missing parameters file.
    const RunResult r = run_program({kLevelride, dir.file("missing.wav"), out, params});
    ASSERT_TRUE(r.exited) << r.describe();
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, "Error: Could not open input file\n");
    EXPECT_NE(r.err, "");
    EXPECT_FALSE(soundkit_test::path_exists(out));
}

// The output may name neither input: the audio file nor the parameters file.
TEST_F(Levelride, OutputThatIsAnInputIsRefused) {
    write_audio_file(in, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 1, programme(300));
    write_file_bytes(params, unity_gain_params(10));
    const std::string audio_before = read_file_bytes(in);
    const std::string params_before = read_file_bytes(params);
    for (const std::string &target : {in, params}) {
        const RunResult r = run_program({kLevelride, in, target, params});
        ASSERT_TRUE(r.exited) << r.describe();
        EXPECT_EQ(r.exit_status, 1) << target;
        EXPECT_EQ(r.out, "Error: Input and output are the same file\n") << target;
        EXPECT_EQ(read_file_bytes(in), audio_before);
        EXPECT_EQ(read_file_bytes(params), params_before);
    }
}

TEST_F(Levelride, FullDiskIsReported) {
    write_audio_file(in, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 1, programme(44100));
    write_file_bytes(params, unity_gain_params(10));
    soundkit_test::RunOptions options;
    options.file_size_limit = 8192;  // the output needs about 88 kB
    const RunResult r = run_program({kLevelride, in, out, params}, options);
    ASSERT_TRUE(r.exited) << r.describe();
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, "Error: Could not write output file\n");
}

}  // namespace
