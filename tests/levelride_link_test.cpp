// SPDX-License-Identifier: ISC
// The keyed file's stereo_link: levelride run as a real process on files the
// tests write. dual processes each channel as a mono file of its own with
// the same settings (converted for one channel), so its output must be,
// sample for sample, the channels' mono runs put side by side; linked (the
// default) must be what levelride gave before the key existed.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "program_test.h"

namespace {

constexpr int kRate = 44100;

// Channel c of `frames` frames: channels that differ in level and timing,
// so that one detector over all of them gives another gain than each
// channel's own (a loud burst on 0, a quiet swell on 1, a mid-level tone
// with a pause on 2).
double sample(int c, long i) {
    const double t = static_cast<double>(i) / kRate;
    switch (c % 3) {
        case 0:
            return (t > 0.3 && t < 0.9 ? 0.9 : 0.05) * std::sin(2 * M_PI * 440 * t);
        case 1:
            return 0.02 * (1 + 4 * t) * std::sin(2 * M_PI * 1000 * t + 0.3);
        default:
            return (t > 0.5 && t < 0.7 ? 0.0 : 0.3) * std::sin(2 * M_PI * 97 * t);
    }
}

std::vector<double> interleaved(int channels, long frames) {
    std::vector<double> x(static_cast<std::size_t>(frames) * channels);
    for (long i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c) x[static_cast<std::size_t>(i) * channels + c] = sample(c, i);
    return x;
}

std::vector<double> channel_of(const AudioFile &f, int c) {
    const int channels = f.info.channels;
    std::vector<double> x(f.samples.size() / channels);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = f.samples[i * channels + c];
    return x;
}

struct Link : ::testing::Test {
    TempDir dir;
    std::string in = dir.file("in.wav");
    std::string out = dir.file("out.wav");
    std::string params = dir.file("params.keyed");

    RunResult levelride(const std::string &input, const std::string &output,
                        const std::string &settings, std::vector<std::string> options = {}) {
        write_file_bytes(params, settings);
        std::vector<std::string> argv = {LEVELRIDE_PATH};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.insert(argv.end(), {input, output, params});
        return run_program(argv);
    }
};

const char kCompressing[] =
    "lookahead_ms = 5\nattack_ms = 0.5\nrelease_ms = 80\nrms_ms = 20\n"
    "compressor_db = -24\ncompressor_ratio = 4\nlimiter_db = -6\nmakeup_db = 3\n";

// dual on a file of C channels == C mono runs of each channel split out, in
// every sample; the same settings linked give another output (the channels
// differ), of the same length (the look-ahead is per frame in both).
TEST_F(Link, DualIsEachChannelAloneAsMono) {
    const struct {
        const char *what;
        int format;
        int channels;
        std::string settings;
    } kCases[] = {
        {"stereo float", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, kCompressing},
        {"stereo double", SF_FORMAT_WAV | SF_FORMAT_DOUBLE, 2, kCompressing},
        {"stereo 24-bit", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 2, kCompressing},
        {"stereo float, defaults", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, "makeup_db = 0\n"},
        {"3 channels float, gain interval 4, hysteresis", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 3,
         std::string(kCompressing) + "gain_interval = 4\nhysteresis = 0.05\n"},
        {"stereo float, no look-ahead", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2,
         std::string(kCompressing).substr(sizeof "lookahead_ms = 5\n" - 1) + "lookahead_ms = 0\n"},
    };
    for (const auto &k : kCases) {
        SCOPED_TRACE(k.what);
        // Not a multiple of the program's block: the last block is short.
        const long frames = kRate + 777;
        write_audio_file(in, k.format, kRate, k.channels, interleaved(k.channels, frames));
        const std::string &mono_settings = k.settings;
        const std::string dual_settings = k.settings + "stereo_link = dual\n";

        RunResult r = levelride(in, out, dual_settings);
        ASSERT_TRUE(r.exited && r.exit_status == 0) << r.describe();
        const AudioFile dual = read_audio_file(out);
        EXPECT_EQ(dual.info.format, k.format);

        for (int c = 0; c < k.channels; ++c) {
            SCOPED_TRACE("channel " + std::to_string(c));
            const AudioFile input = read_audio_file(in);
            const std::string mono_in = dir.file("mono" + std::to_string(c) + ".wav");
            const std::string mono_out = dir.file("mono_out" + std::to_string(c) + ".wav");
            write_audio_file(mono_in, k.format, kRate, 1, channel_of(input, c));
            r = levelride(mono_in, mono_out, mono_settings);
            ASSERT_TRUE(r.exited && r.exit_status == 0) << r.describe();
            const std::vector<double> alone = read_audio_file(mono_out).samples;
            const std::vector<double> mine = channel_of(dual, c);
            ASSERT_EQ(mine.size(), alone.size());
            long differing = 0;
            for (std::size_t i = 0; i < mine.size(); ++i) differing += mine[i] != alone[i];
            EXPECT_EQ(differing, 0);
        }

        r = levelride(in, out, mono_settings);  // linked
        ASSERT_TRUE(r.exited && r.exit_status == 0) << r.describe();
        const AudioFile linked = read_audio_file(out);
        EXPECT_EQ(linked.samples.size(), dual.samples.size());
        EXPECT_NE(linked.samples, dual.samples);
    }
}

// linked, said or left out, is the same file byte for byte, and so is dual on
// a mono file (one channel has nothing to link); on that mono file, the
// fifteen-number form of the same settings gives it too.
TEST_F(Link, LinkedIsTheOldOutput) {
    write_audio_file(in, SF_FORMAT_WAV | SF_FORMAT_PCM_16, kRate, 2, interleaved(2, kRate));
    ASSERT_EQ(levelride(in, out, kCompressing).exit_status, 0);
    const std::string plain = read_file_bytes(out);
    const RunResult r = levelride(in, out, std::string(kCompressing) + "stereo_link = linked\n");
    ASSERT_TRUE(r.exited && r.exit_status == 0) << r.describe();
    EXPECT_EQ(read_file_bytes(out), plain);

    const std::string mono = dir.file("mono.wav");
    write_audio_file(mono, SF_FORMAT_WAV | SF_FORMAT_PCM_16, kRate, 1, interleaved(1, kRate));
    ASSERT_EQ(levelride(mono, out, kCompressing).exit_status, 0);
    const std::string mono_linked = read_file_bytes(out);
    ASSERT_EQ(levelride(mono, out, std::string(kCompressing) + "stereo_link = dual\n").exit_status, 0);
    EXPECT_EQ(read_file_bytes(out), mono_linked);
}

// A manifest run takes the key too: each pair's output is its single run's.
TEST_F(Link, DualInAManifest) {
    const std::string settings = std::string(kCompressing) + "stereo_link = dual\n";
    const std::string a = dir.file("a.wav"), b = dir.file("b.wav");
    write_audio_file(a, SF_FORMAT_WAV | SF_FORMAT_FLOAT, kRate, 2, interleaved(2, kRate / 2));
    write_audio_file(b, SF_FORMAT_WAV | SF_FORMAT_FLOAT, kRate, 3, interleaved(3, kRate / 3));
    const std::string list = dir.file("list");
    write_file_bytes(list, a + "\t" + dir.file("a_out.wav") + "\n" + b + "\t" +
                               dir.file("b_out.wav") + "\n");
    write_file_bytes(params, settings);
    const RunResult r = run_program({LEVELRIDE_PATH, "--manifest", list, params});
    ASSERT_TRUE(r.exited && r.exit_status == 0) << r.describe();
    for (const std::string &name : {std::string("a"), std::string("b")}) {
        ASSERT_EQ(levelride(dir.file(name + ".wav"), out, settings).exit_status, 0);
        EXPECT_EQ(read_file_bytes(dir.file(name + "_out.wav")), read_file_bytes(out)) << name;
    }
}

// A bad value, a second setting, and the options that follow one processor
// are refused, with what was wrong.
TEST_F(Link, Refusals) {
    write_audio_file(in, SF_FORMAT_WAV | SF_FORMAT_FLOAT, kRate, 2, interleaved(2, kRate / 10));
    const std::string key = dir.file("key.wav");
    write_audio_file(key, SF_FORMAT_WAV | SF_FORMAT_FLOAT, kRate, 1, interleaved(1, kRate / 10));
    const struct {
        std::string settings;
        std::vector<std::string> options;
        const char *fixed;   // standard output's line, the system's own
        const char *detail;  // in the cause on standard error
    } kCases[] = {
        {"stereo_link = both\n", {}, "Error: Could not read parameters file",
         "line 1, stereo_link: 'both' is not a stereo link (linked or dual)"},
        {"stereo_link = Dual\n", {}, "Error: Could not read parameters file",
         "'Dual' is not a stereo link (linked or dual)"},
        {"stereo_link = 1\n", {}, "Error: Could not read parameters file",
         "'1' is not a stereo link (linked or dual)"},
        {"stereo_link =\n", {}, "Error: Could not read parameters file",
         "line 1, stereo_link: no value after '='"},
        {"stereo_link = dual\nstereo_link = linked\n", {}, "Error: Could not read parameters file",
         "line 2, stereo_link: set again (first set on line 1)"},
        {"stereo_lnk = dual\n", {}, "Error: Could not read parameters file",
         "unknown key 'stereo_lnk' (did you mean stereo_link?)"},
        {"stereo_link = dual\n", {"--key", key},
         "Error: Invalid parameters: stereo_link = dual is not taken with --key, --plot or --trace",
         ""},
        {"stereo_link = dual\n", {"--plot", dir.file("p.svg")},
         "Error: Invalid parameters: stereo_link = dual is not taken with --key, --plot or --trace",
         ""},
    };
    for (const auto &k : kCases) {
        SCOPED_TRACE(k.settings);
        const RunResult r = levelride(in, out, k.settings, k.options);
        ASSERT_TRUE(r.exited) << r.describe();
        EXPECT_EQ(r.exit_status, 1);
        EXPECT_EQ(r.out, std::string(k.fixed) + "\n");
        EXPECT_NE(r.err.find(k.detail), std::string::npos) << r.err;
    }
}

// --show-params says the link where the file sets it.
TEST_F(Link, ShowParamsSaysTheLink) {
    write_audio_file(in, SF_FORMAT_WAV | SF_FORMAT_FLOAT, kRate, 2, interleaved(2, 100));
    write_file_bytes(params, "stereo_link = dual\n");
    const RunResult r = run_program({LEVELRIDE_PATH, "--show-params", in, params});
    ASSERT_TRUE(r.exited && r.exit_status == 0) << r.describe();
    EXPECT_NE(r.out.find("\nstereo_link      = dual\n"), std::string::npos) << r.out;
}

}  // namespace
