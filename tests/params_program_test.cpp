// SPDX-License-Identifier: ISC
// levelride with parameters files of both forms, as a real process: a keyed
// file and its fifteen-number equivalent give the same output byte for byte
// on every stream, --show-params prints a line that, saved, gives that
// output too, and every bad file is refused with its fixed line on standard
// output and, on standard error, the line that says where and why.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "program_test.h"

namespace {

// Loud and quiet passages of a few tones, different in every channel, so
// that every region of the curve and the channel order matter.
std::vector<double> programme(int rate, int channels, double seconds) {
    const int frames = static_cast<int>(rate * seconds);
    std::vector<double> x(static_cast<size_t>(frames) * channels);
    for (int i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / rate;
        const double envelope = (i / (rate / 10)) % 3 == 0 ? 0.9 : (i / (rate / 10)) % 3 == 1 ? 0.05 : 0.001;
        for (int c = 0; c < channels; ++c) {
            x[static_cast<size_t>(i) * channels + c] =
                envelope * std::sin(2 * M_PI * (220.0 + 110.0 * c) * t + c);
        }
    }
    return x;
}

std::string g17(double v) {
    char text[40];
    std::snprintf(text, sizeof text, "%.17g", v);
    return text;
}

// The weight of a time constant of t ms on a stream of rate * channels
// samples a second: 1 - exp(-1000 / (t * rate * channels)).
double weight(double ms, int rate, int channels) {
    return -std::expm1(-1000.0 / (ms * rate * channels));
}

class ParamsProgram : public ::testing::Test {
protected:
    TempDir dir;
    std::string in = dir.file("in.wav");
    std::string out = dir.file("out.wav");

    RunResult levelride(const std::vector<std::string> &args) {
        std::vector<std::string> argv = {kLevelride};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_program(argv);
    }
};

// One keyed file, its fifteen numbers worked out here from the conversion
// (D = round(ms * rate / 1000) * channels, the weights above, dB / 2), and
// the line --show-params prints: the three give the same output file, byte
// for byte, on mono 8 kHz, stereo 44.1 kHz and 5.1 at 96 kHz.
TEST_F(ParamsProgram, KeyedFileAndItsFifteenNumbersGiveTheSameOutput) {
    const std::string keyed_text =
        "# voice levelling\n"
        "lookahead_ms     = 5\n"
        "gain_interval    = 2   # every other sample\n"
        "attack_ms        = 2\n"
        "release_ms       = 150\n"
        "rms_ms           = 20\n"
        "gate_db          = -70\n"
        "expander_db      = -50\n"
        "compressor_db    = -24\n"
        "limiter_db       = -3\n"
        "gate_ratio       = 0.5\n"
        "expander_ratio   = 0.7\n"
        "compressor_ratio = 3\n"
        "limiter_ratio    = 20\n"
        "makeup_db        = 6\n"
        "hysteresis       = 0.01\n";
    const struct {
        int rate, channels;
        int frames;  // round(5 ms * rate / 1000)
    } streams[] = {{8000, 1, 40}, {44100, 2, 221}, {96000, 6, 480}};
    const std::string keyed = dir.file("voice.keyed");
    write_file_bytes(keyed, keyed_text);
    for (const auto &s : streams) {
        SCOPED_TRACE(std::to_string(s.rate) + " Hz, " + std::to_string(s.channels) + " channels");
        write_audio_file(in, SF_FORMAT_WAV | SF_FORMAT_PCM_24, s.rate, s.channels,
                         programme(s.rate, s.channels, 0.35));

        const std::string fifteen_text =
            std::to_string(s.frames * s.channels) + " 2 " + g17(weight(2, s.rate, s.channels)) + " " +
            g17(weight(150, s.rate, s.channels)) + " " + g17(weight(20, s.rate, s.channels)) +
            " -35 -25 -12 -1.5 0.5 0.7 3 20 3 0.01\n";
        const std::string fifteen = dir.file("voice.params");
        write_file_bytes(fifteen, fifteen_text);

        ASSERT_EQ(levelride({in, out, keyed}).exit_status, 0);
        const std::string from_keyed = read_file_bytes(out);
        std::remove(out.c_str());
        ASSERT_EQ(levelride({in, out, fifteen}).exit_status, 0);
        EXPECT_EQ(read_file_bytes(out), from_keyed);

        // --show-params: its first line, saved and used.
        const RunResult shown = levelride({"--show-params", in, keyed});
        ASSERT_TRUE(shown.exited && shown.exit_status == 0) << shown.describe();
        EXPECT_EQ(shown.err, "");
        const std::string line = shown.out.substr(0, shown.out.find('\n') + 1);
        const std::string saved = dir.file("shown.params");
        write_file_bytes(saved, line);
        std::remove(out.c_str());
        ASSERT_EQ(levelride({in, out, saved}).exit_status, 0);
        EXPECT_EQ(read_file_bytes(out), from_keyed);
        // The fifteen-number file shows as the same line.
        const RunResult shown_fifteen = levelride({"--show-params", in, fifteen});
        EXPECT_EQ(shown_fifteen.out.substr(0, shown_fifteen.out.find('\n') + 1), line);
        // And the keyed part of what it shows, saved, is the same settings.
        const std::string keyed_again = dir.file("shown.keyed");
        write_file_bytes(keyed_again, shown_fifteen.out.substr(line.size()));
        std::remove(out.c_str());
        ASSERT_EQ(levelride({in, out, keyed_again}).exit_status, 0);
        EXPECT_EQ(read_file_bytes(out), from_keyed);
    }
}

// --show-params reads only the input's header and writes nothing; its
// failures are the run's own, with their lines on standard error.
TEST_F(ParamsProgram, ShowParamsWritesNothingAndSaysWhatIsWrong) {
    write_audio_file(in, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 1, programme(48000, 1, 0.01));
    const std::string keyed = dir.file("p.keyed");
    write_file_bytes(keyed, "lookahead_ms = 2\nattack_ms = 0\n");
    {
        const RunResult r = levelride({"--show-params", in, keyed});
        ASSERT_TRUE(r.exited && r.exit_status == 0) << r.describe();
        // 2 ms at 48 kHz mono: 96 samples; attack 0 ms: weight 1; the rest
        // at their defaults, converted.
        EXPECT_EQ(r.out.substr(0, r.out.find(' ')), "96");
        EXPECT_NE(r.out.find("\nlookahead_ms     = 2\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("\nrelease_ms       = 120  # default\n"), std::string::npos) << r.out;
        EXPECT_FALSE(soundkit_test::path_exists(out));
    }
    const struct {
        std::vector<std::string> args;
        const char *out, *err;
    } cases[] = {
        {{"--show-params", dir.file("none.wav"), keyed}, "Error: Could not open input file\n",
         ": No such file or directory\n"},
        {{"--show-params", in, dir.file("none.keyed")}, "Error: Could not open parameters file\n",
         "none.keyed: No such file or directory\n"},
        {{"--show-params", in}, "",
         " --show-params InFile ParametersFile\nTry 'levelride --help' for more information.\n"},
        {{"--show-params", in, keyed, "extra"}, "",
         "levelride: ignoring argument 'extra': --show-params takes 2 arguments\n"},
        // --report has no run to sum up: standard error stays empty.
        {{"--report", "--show-params", in, keyed}, "", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args.back());
        const RunResult r = levelride(c.args);
        ASSERT_TRUE(r.exited) << r.describe();
        EXPECT_EQ(r.exit_status, c.args.size() == 4 ? 0 : 1);
        if (c.args.size() == 4) {
            EXPECT_EQ(r.err, c.err);
        } else {
            EXPECT_EQ(r.out, c.out);
            EXPECT_GE(r.err.size(), std::string(c.err).size());
            EXPECT_EQ(r.err.substr(r.err.size() - std::string(c.err).size()), c.err) << r.err;
        }
    }
}

// A bad parameters file of either form: status 1, the fixed line on standard
// output, "levelride: file: cause" on standard error, and an existing output
// left as it was.
TEST_F(ParamsProgram, BadFilesSayWhereAndWhy) {
    write_audio_file(in, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 2, programme(44100, 2, 0.01));
    const std::string params = dir.file("params.txt");
    const struct {
        const char *text;
        const char *out;
        const char *err;  // after "levelride: <params>: "
    } cases[] = {
        {"220 1 0.1 0.0001\nabc -33 -27 -9 -1.5 0.2 0.5 2 10 1 0.01\n", "Error: Could not read parameters file\n",
         "line 2, value 5 (TAV): 'abc' is not a number\n"},
        {"220 1 0.1 0.0001 0.0002 -33 -27 -9 -1.5 0.2 0.5 2 10 1\n", "Error: Could not read parameters file\n",
         "14 values, 15 needed\n"},
        // A time typed where a weight belongs: 5 ms on 88200 samples a second
        // is 1 - exp(-1000 / 441000) = 0.0022650.
        {"220 1 5 0.0001 0.0002 -33 -27 -9 -1.5 0.2 0.5 2 10 1 0.01\n",
         "Error: Invalid parameters: AT = 5 is a weight per sample between 0 and 1, not a time\n",
         "AT = 5: for a time constant of t ms, AT = 1 - exp(-1000 / (t * rate * channels)); 5 ms at 44100 Hz "
         "with 2 channels is AT = 0.002265 (a keyed file takes the time itself: attack_ms = ...)\n"},
        {"220 1 0.1 -0.0001 0.0002 -33 -27 -9 -1.5 0.2 0.5 2 10 1 0.01\n",
         "Error: Invalid parameters: RT = -0.0001 is a weight per sample between 0 and 1\n", nullptr},
        {"2147483646 1 0.1 0.0001 0.0002 -33 -27 -9 -1.5 0.2 0.5 2 10 1 0.01\n",
         "Error: Invalid parameters: D = 2147483646 is above the limit of 134217728 samples\n", nullptr},
        {"220 1 0.1 0.0001 0.0002 -33 -27 -9 -1.5 0.2 0.5 2 10 4000 0.01\n",
         "Error: Invalid parameters: GF = 4000 makes a gain factor 10^(GF/10) beyond any double\n", nullptr},
        {"attack_ms = 2\nrelease_ms = 100\nattack_ms = 3\n", "Error: Could not read parameters file\n",
         "line 3, attack_ms: set again (first set on line 1)\n"},
        {"# voice\natack_ms = 2\n", "Error: Could not read parameters file\n",
         "line 2: unknown key 'atack_ms' (did you mean attack_ms?)\n"},
        {"release_ms = -150\n", "Error: Invalid parameters: release_ms = -150 is negative: a time is 0 or more\n",
         "release_ms = -150: times are in milliseconds, 0 or more\n"},
    };
    const std::string old_output = "an earlier result that must survive";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        write_file_bytes(out, old_output);
        write_file_bytes(params, c.text);
        const RunResult r = levelride({in, out, params});
        ASSERT_TRUE(r.exited) << r.describe();
        EXPECT_EQ(r.exit_status, 1);
        EXPECT_EQ(r.out, c.out);
        const std::string prefix = "levelride: " + params + ": ";
        EXPECT_EQ(r.err.compare(0, prefix.size(), prefix), 0) << r.err;
        if (c.err != nullptr) {
            EXPECT_EQ(r.err, prefix + c.err);
        }
        EXPECT_EQ(read_file_bytes(out), old_output);
    }
}

}  // namespace
