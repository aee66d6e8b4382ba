// SPDX-License-Identifier: ISC
// levelride's loudness target run as a real process: the outputs measured
// with libebur128 here, in the test, from the files as written.
//
// The processor is set to unity gain (every ratio 1), so the dynamics stage
// passes the input through and what the target run does is the static gain
// alone: its output must be the input times one factor.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "loudness.h"
#include "program_test.h"

namespace {

constexpr int kRate = 48000;
constexpr int kFormat = SF_FORMAT_WAV | SF_FORMAT_PCM_16;

LoudnessFigures measure(const std::vector<double> &x, int channels, int rate = kRate) {
    LoudnessMeter m;
    EXPECT_EQ(loudness_init(&m, rate, channels, LOUDNESS_ALL), 0);
    EXPECT_EQ(loudness_add(&m, x.data(), static_cast<long>(x.size()) / channels), 0);
    LoudnessFigures f;
    EXPECT_EQ(loudness_figures(&m, &f), 0);
    loudness_release(&m);
    return f;
}

LoudnessFigures measure_file(const std::string &path) {
    const soundkit_test::AudioFile file = read_audio_file(path);
    return measure(file.samples, file.info.channels, file.info.samplerate);
}

// Music-like stereo: three partials under a slow swell, the channels apart,
// a crest factor of about 11 dB; scaled to `lufs` as libebur128 measures it.
std::vector<double> material(double seconds, double lufs) {
    const long frames = std::lround(seconds * kRate);
    std::vector<double> x(static_cast<size_t>(frames) * 2);
    for (long i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / kRate;
        const double swell = 0.6 + 0.4 * std::sin(2.0 * M_PI * 0.5 * t);
        const double a = 0.5 * std::sin(2.0 * M_PI * 220.0 * t) +
                         0.3 * std::sin(2.0 * M_PI * 661.0 * t + 1.0) +
                         0.2 * std::sin(2.0 * M_PI * 1503.0 * t + 2.0);
        const double b = 0.5 * std::sin(2.0 * M_PI * 330.0 * t + 0.5) +
                         0.3 * std::sin(2.0 * M_PI * 887.0 * t);
        x[2 * i] = swell * a;
        x[2 * i + 1] = swell * b;
    }
    const LoudnessFigures f = measure(x, 2);
    const double scale = std::pow(10.0, (lufs - f.integrated_lufs) / 20.0);
    for (double &v : x) v *= scale;
    return x;
}

struct Target : ::testing::Test {
    TempDir dir;
    std::string in = dir.file("in.wav");
    std::string out = dir.file("out.wav");
    std::string params = dir.file("unity.params");
    void SetUp() override { write_file_bytes(params, unity_gain_params(0.0)); }

    RunResult levelride(std::vector<std::string> options) {
        std::vector<std::string> argv = {kLevelride};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.insert(argv.end(), {in, out, params});
        return run_program(argv);
    }
};

// The target reached from below and from above, on long and short files,
// within 0.1 LU, and under the ceiling by libebur128's meter.
TEST_F(Target, ReachesTheTarget) {
    const struct Case {
        const char *name;
        double seconds, input_lufs, target;
    } cases[] = {
        {"quiet, up 24 LU", 6.0, -40.0, -16.0},
        {"loud, down 8 LU", 6.0, -8.0, -16.0},
        {"broadcast from loud", 6.0, -10.0, -23.0},
        {"short (3 s)", 3.0, -30.0, -16.0},
        {"shorter (1 s)", 1.0, -30.0, -18.0},
        {"very quiet, up 40 LU", 10.0, -60.0, -20.0},

    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        write_audio_file(in, kFormat, kRate, 2, material(c.seconds, c.input_lufs));
        char target[32];
        std::snprintf(target, sizeof target, "%g", c.target);
        const RunResult r = levelride({"--target-lufs", target});
        ASSERT_EQ(r.exit_status, 0) << r.describe();
        EXPECT_EQ(r.err, "");  // reached: nothing to say
        const LoudnessFigures f = measure_file(out);
        ASSERT_EQ(f.status, LOUDNESS_MEASURED);
        EXPECT_NEAR(f.integrated_lufs, c.target, 0.1);
        EXPECT_LE(loudness_db(f.true_peak), -1.0);
    }
}

// The output of `x` delayed by the ceiling's look-ahead: its length less
// the input's, in frames (the leading frames are silence).
size_t ceiling_latency(const std::vector<double> &x, const std::vector<double> &y) {
    EXPECT_GE(y.size(), x.size());
    const size_t latency = (y.size() - x.size()) / 2;
    for (size_t i = 0; i < 2 * latency && i < y.size(); ++i) EXPECT_EQ(y[i], 0.0) << i;
    return latency;
}

// A target whose gain drives the peaks into the ceiling (given, or the
// default -1 dBTP a target always has): the ceiling takes loudness off, and
// the trials give it back, within 0.1 LU;
// the true peak under the ceiling by libebur128's meter too, in 16-bit and
// float files, and to a pipe (trials that write nothing, then the output).
TEST_F(Target, LandsAfterTheCeiling) {
    const struct Case {
        const char *name;
        int format;
        double input_lufs, target, ceiling;
        bool given;  // --ceiling-dbtp; else the default
    } cases[] = {
        {"2 dB into the default ceiling", kFormat, -20.0, -10.0, -1.0, false},
        {"2 dB into the ceiling", kFormat, -20.0, -10.0, -1.0, true},
        {"5 dB into the default ceiling", kFormat, -20.0, -8.0, -1.0, false},
        {"float, -2 dBTP", SF_FORMAT_WAV | SF_FORMAT_FLOAT, -26.0, -12.0, -2.0, true},
        {"the example's level", kFormat, -14.0, -14.0, -1.0, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        write_audio_file(in, c.format, kRate, 2, material(6.0, c.input_lufs));
        char target[32], ceiling[32];
        std::snprintf(target, sizeof target, "%g", c.target);
        std::snprintf(ceiling, sizeof ceiling, "%g", c.ceiling);
        std::vector<std::string> options = {"--report", "--target-lufs", target};
        if (c.given) options.insert(options.end(), {"--ceiling-dbtp", ceiling});
        const RunResult r = levelride(options);
        ASSERT_EQ(r.exit_status, 0) << r.describe();
        char ran[64];  // the limiter ran, at the ceiling asked for or the default
        std::snprintf(ran, sizeof ran, "ceiling %.2f dBTP: largest reduction", c.ceiling);
        EXPECT_NE(r.err.find(ran), std::string::npos) << r.err;
        const LoudnessFigures f = measure_file(out);
        EXPECT_NEAR(f.integrated_lufs, c.target, 0.1) << r.err;
        EXPECT_LE(loudness_db(f.true_peak), c.ceiling) << r.err;
        EXPECT_EQ(r.err.find("reached"), std::string::npos) << r.err;
    }
    // To a pipe: AU, which a pipe takes.
    write_audio_file(dir.file("in.au"), SF_FORMAT_AU | SF_FORMAT_PCM_16, kRate, 2,
                     material(10.0, -20.0));
    const RunResult piped = run_program({"/bin/sh", "-c",
                                         "\"$0\" -q --target-lufs -10 --ceiling-dbtp -1 \"$1\" - "
                                         "\"$2\" > \"$3\"",
                                         kLevelride, dir.file("in.au"), params, dir.file("out.au")});
    ASSERT_EQ(piped.exit_status, 0) << piped.describe();
    const LoudnessFigures f = measure_file(dir.file("out.au"));
    EXPECT_NEAR(f.integrated_lufs, -10.0, 0.1);
    EXPECT_LE(loudness_db(f.true_peak), -1.0);
}

// One factor: the output is the input times the gain, to the 16-bit step,
// delayed by the look-ahead of the ceiling (the default one, or given),
// which has nothing to take here. The gain is the one that brings the
// output as written, the ceiling's latency in silence and then the gained
// input, to the target: its 400 ms blocks are those of the delayed stream.
TEST_F(Target, IsOneStaticGain) {
    const std::vector<double> x = material(10.0, -30.0);
    write_audio_file(in, kFormat, kRate, 2, x);
    const std::vector<double> q = read_audio_file(in).samples;  // as the file holds it
    const struct Case {
        std::vector<std::string> options;
        size_t latency;
    } cases[] = {
        // 1.5 ms (72 frames) and 96 taps, less one, at 48 kHz.
        {{"--target-lufs", "-20"}, 167},
        {{"--target-lufs", "-20", "--ceiling-dbtp", "-1"}, 167},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.latency);
        const RunResult r = levelride(c.options);
        ASSERT_EQ(r.exit_status, 0) << r.describe();
        const std::vector<double> y = read_audio_file(out).samples;
        const size_t latency = ceiling_latency(q, y);
        EXPECT_EQ(latency, c.latency);
        // Loudness is linear in the gain: 10 LU up is x 10^(10/20).
        std::vector<double> delayed(2 * latency, 0.0);
        delayed.insert(delayed.end(), q.begin(), q.end());
        const double gain = std::pow(10.0, (-20.0 - measure(delayed, 2).integrated_lufs) / 20.0);
        double worst = 0.0;
        for (size_t i = 0; i < q.size(); ++i) {
            worst = std::fmax(worst, std::fabs(y[i + 2 * latency] - gain * q[i]));
        }
        EXPECT_LE(worst, 1.0 / 32768.0);
    }
}

// Two passes where the limiter takes nothing: the analysis measures the
// dynamics' output in the gating blocks of the written output (which the
// ceiling delays by its latency), so the first gain lands. The shipped
// example 20 dB down through its default settings moved by 0.18 LU with
// the blocks shifted by those 161 frames (its gate and expander leave
// blocks near the relative gate), which cost a third pass.
TEST_F(Target, LandsAtTheFirstTrialWhereTheLimiterTakesNothing) {
    const std::string examples = SOUNDKIT_EXAMPLES_DIR;
    std::vector<double> x = read_audio_file(examples + "/programme.wav").samples;
    for (double &v : x) v *= 0.1;
    write_audio_file(in, kFormat, 44100, 2, x);
    const RunResult r = run_program({kLevelride, "--report", "--target-lufs", "-16", in, out,
                                     examples + "/defaults.keyed"});
    ASSERT_EQ(r.exit_status, 0) << r.describe();
    EXPECT_NE(r.err.find("largest reduction 0.00 dB"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("met (2 passes)"), std::string::npos) << r.err;
    EXPECT_NEAR(measure_file(out).integrated_lufs, -16.0, 0.05);
}

TEST_F(Target, Presets) {
    const struct Case {
        const char *preset;
        double lufs;
    } cases[] = {{"broadcast", -23.0}, {"podcast", -16.0}, {"streaming", -14.0}, {"speech", -18.0}};
    write_audio_file(in, kFormat, kRate, 2, material(10.0, -26.0));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.preset);
        const RunResult r = levelride({"--preset", c.preset});
        ASSERT_EQ(r.exit_status, 0) << r.describe();
        const LoudnessFigures f = measure_file(out);
        EXPECT_NEAR(f.integrated_lufs, c.lufs, 0.1);
        EXPECT_LE(loudness_db(f.true_peak), -1.0);
    }
    // A target given with a preset takes the preset's place.
    ASSERT_EQ(levelride({"--preset", "broadcast", "--target-lufs", "-20"}).exit_status, 0);
    EXPECT_NEAR(measure_file(out).integrated_lufs, -20.0, 0.1);

    const RunResult list = run_program({kLevelride, "--preset", "list"});
    ASSERT_EQ(list.exit_status, 0) << list.describe();
    for (const char *line : {"broadcast   -23.0 LUFS   -1.0 dBTP", "podcast     -16.0 LUFS   -1.0 dBTP",
                             "streaming   -14.0 LUFS   -1.0 dBTP", "speech      -18.0 LUFS   -1.0 dBTP"}) {
        EXPECT_NE(list.out.find(line), std::string::npos) << line << "\n" << list.out;
    }
}

// With --strict and --json, the record's loudness_note says that nothing was
// written, as the message on standard error does: for a target the gain
// cannot reach, and for silence, which has no loudness to bring anywhere.
TEST_F(Target, StrictJsonNoteSaysNothingWasWritten) {
    const struct Case {
        const char *name;
        std::vector<double> samples;
    } cases[] = {
        {"unreachable", material(5.0, -20.0)},
        {"silence", std::vector<double>(2 * kRate * 2, 0.0)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        write_audio_file(in, kFormat, kRate, 2, c.samples);
        const RunResult r = levelride({"--json", "--strict", "--target-lufs", "-1"});
        EXPECT_EQ(r.exit_status, 1) << r.describe();
        EXPECT_FALSE(soundkit_test::path_exists(out));
        const size_t at = r.out.find("\"loudness_note\":\"");
        ASSERT_NE(at, std::string::npos) << r.out;
        const std::string note = r.out.substr(at, r.out.find('"', at + 17) - at);
        EXPECT_NE(note.find("(--strict: nothing written)"), std::string::npos) << note;
        EXPECT_EQ(note.find("written unchanged"), std::string::npos) << note;
        EXPECT_EQ(r.err.find("written unchanged"), std::string::npos) << r.err;
    }
}

// A target above what the ceiling lets through: the best output and what it
// reached on standard error; with --strict, status 1 and no output at all.
TEST_F(Target, Shortfall) {
    write_audio_file(in, kFormat, kRate, 2, material(10.0, -20.0));
    const double peak = loudness_db(measure_file(in).true_peak);
    // The gain that puts the peak at -1 dBTP: all a run that may not limit
    // (--max-limiting-db 0) can reach; the default 6 dB of limiting takes it
    // some LU further. A target always has the limiter, at -1 dBTP unless
    // given another ceiling.
    const double unlimited = -20.0 + (-1.0 - peak);
    ASSERT_LT(unlimited + 6.0, -1.5);
    const struct Case {
        const char *name;
        std::vector<std::string> options;
        double max_limiting;
    } cases[] = {
        {"best effort, 6 dB of limiting", {"--report", "--target-lufs", "-1"}, 6.0},
        {"best effort, the ceiling given",
         {"--report", "--target-lufs", "-1", "--ceiling-dbtp", "-1"}, 6.0},
        {"best effort, no limiting", {"--report", "--max-limiting-db", "0", "--target-lufs", "-1"}, 0.0},
        {"--strict", {"--strict", "--target-lufs", "-1"}, 6.0},
        {"--strict, the ceiling given", {"--strict", "--ceiling-dbtp", "-1", "--target-lufs", "-1"}, 6.0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::remove(out.c_str());
        const RunResult r = levelride(c.options);
        EXPECT_NE(r.err.find("reached"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(" of -1 LUFS: the ceiling allows no more"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
        if (c.options[0] == "--strict") {
            EXPECT_EQ(r.exit_status, 1) << r.describe();
            EXPECT_NE(r.err.find("--strict: nothing written"), std::string::npos) << r.err;
            EXPECT_FALSE(soundkit_test::path_exists(out));
            EXPECT_EQ(soundkit_test::directory_entries(dir.path()).size(), 2u);  // in, params
            continue;
        }
        ASSERT_EQ(r.exit_status, 0) << r.describe();
        const LoudnessFigures f = measure_file(out);
        EXPECT_LE(loudness_db(f.true_peak), -1.0);
        EXPECT_LT(f.integrated_lufs, -1.5);
        if (c.max_limiting > 0.0) {
            EXPECT_GT(f.integrated_lufs, unlimited + 1.0);  // the limiting bought loudness
        } else {
            EXPECT_NEAR(f.integrated_lufs, unlimited, 0.3);
        }
        char said[64];
        std::snprintf(said, sizeof said, "reached %.1f LUFS of -1 LUFS", f.integrated_lufs);
        EXPECT_NE(r.err.find(said), std::string::npos) << r.err;
        // The ceiling took at most the limiting allowed (and a trial's slack).
        const size_t at = r.err.find("largest reduction ");
        ASSERT_NE(at, std::string::npos) << r.err;
        const double reduction = std::strtod(r.err.c_str() + at + 18, nullptr);
        EXPECT_LE(reduction, c.max_limiting + 0.06) << r.err;
        EXPECT_GE(reduction, c.max_limiting - 1.0) << r.err;
    }
}

// Streams without an integrated loudness: said, written unchanged, no NaN in
// the report or the JSON; --strict refuses them.
TEST_F(Target, NoLoudnessToMeasure) {
    const struct Case {
        const char *name;
        std::vector<double> x;
        const char *why;
    } cases[] = {
        {"silence", std::vector<double>(2 * kRate * 2, 0.0), "silent"},
        {"300 ms", material(0.3, -20.0), "shorter than one 400 ms block"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        write_audio_file(in, kFormat, kRate, 2, c.x);
        const RunResult r = levelride({"--report", "--target-lufs", "-16"});
        ASSERT_EQ(r.exit_status, 0) << r.describe();
        EXPECT_NE(r.err.find(std::string("no integrated loudness (") + c.why + ")"), std::string::npos)
            << r.err;
        EXPECT_EQ(r.err.find("nan"), std::string::npos) << r.err;
        // Unchanged, behind the ceiling's look-ahead.
        const std::vector<double> q = read_audio_file(in).samples;
        std::vector<double> y = read_audio_file(out).samples;
        const size_t latency = ceiling_latency(q, y);
        y.erase(y.begin(), y.begin() + static_cast<long>(2 * latency));
        EXPECT_EQ(y, q);

        const RunResult json = levelride({"--json", "--target-lufs", "-16"});
        ASSERT_EQ(json.exit_status, 0) << json.describe();
        EXPECT_EQ(json.out.find("NaN"), std::string::npos) << json.out;
        EXPECT_EQ(json.out.find("nan"), std::string::npos) << json.out;
        EXPECT_NE(json.out.find("\"input_lufs\":null"), std::string::npos) << json.out;
        EXPECT_NE(json.out.find("\"output_lufs\":null"), std::string::npos) << json.out;
        EXPECT_NE(json.out.find("\"target_met\":false"), std::string::npos) << json.out;

        std::remove(out.c_str());
        EXPECT_EQ(levelride({"--strict", "--target-lufs", "-16"}).exit_status, 1);
        EXPECT_FALSE(soundkit_test::path_exists(out));
    }
}

// The target and the limiting allowed from the keyed parameters file; the
// options go over the keys.
TEST_F(Target, KeysOfTheParametersFile) {
    write_audio_file(in, kFormat, kRate, 2, material(8.0, -30.0));
    const struct Case {
        const char *keys;
        std::vector<std::string> options;
        double lufs;
    } cases[] = {
        {"target_lufs = -18\n", {}, -18.0},
        {"target_lufs = -18\nceiling_dbtp = -2\n", {}, -18.0},
        {"target_lufs = -18\n", {"--target-lufs", "-21"}, -21.0},
        {"target_lufs = -18\n", {"--preset", "broadcast"}, -18.0},  // the key over a preset
        {"max_limiting_db = 3\n", {"--target-lufs", "-17", "--ceiling-dbtp", "-1"}, -17.0},
        {"target_lufs = -17\nmax_limiting_db = 3\n", {}, -17.0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.keys);
        write_file_bytes(params, std::string("compressor_ratio = 1\nlimiter_ratio = 1\n") + c.keys);
        const RunResult r = levelride(c.options);
        ASSERT_EQ(r.exit_status, 0) << r.describe();
        const LoudnessFigures f = measure_file(out);
        EXPECT_NEAR(f.integrated_lufs, c.lufs, 0.1);
        EXPECT_LE(loudness_db(f.true_peak), std::string(c.keys).find("-2") != std::string::npos ? -2.0 : -1.0);
    }
}

// --strict in a manifest: a pair that cannot reach the target is
// "target-missed" in its JSON line and the summary, and only it is not
// written.
TEST_F(Target, StrictManifest) {
    write_audio_file(dir.file("a.wav"), kFormat, kRate, 2, material(4.0, -30.0));
    write_audio_file(dir.file("b.wav"), kFormat, kRate, 2, std::vector<double>(2 * kRate * 2, 0.0));
    write_file_bytes(dir.file("list"), dir.file("a.wav") + "\t" + dir.file("a-out.wav") + "\n" +
                                           dir.file("b.wav") + "\t" + dir.file("b-out.wav") + "\n");
    const RunResult r = run_program({kLevelride, "--json", "--strict", "--target-lufs", "-20",
                                     "--manifest", dir.file("list"), params});
    EXPECT_EQ(r.exit_status, 1) << r.describe();
    EXPECT_NE(r.out.find("\"status\":\"target-missed\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"target-missed\":1"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"ok\":1"), std::string::npos) << r.out;
    EXPECT_TRUE(soundkit_test::path_exists(dir.file("a-out.wav")));
    EXPECT_FALSE(soundkit_test::path_exists(dir.file("b-out.wav")));
    EXPECT_NEAR(measure_file(dir.file("a-out.wav")).integrated_lufs, -20.0, 0.1);
}

// Refused before any file is touched: the option and the value named, no
// output made, an existing output left as it was.
TEST_F(Target, RefusesBadSettings) {
    write_audio_file(in, kFormat, kRate, 2, material(1.0, -20.0));
    write_file_bytes(out, "left alone");
    const struct Case {
        std::vector<std::string> options;
        const char *message;
    } cases[] = {
        {{"--target-lufs", "5"}, "--target-lufs: 5 is outside -70 ... 0 LUFS"},
        {{"--target-lufs", "-70.5"}, "--target-lufs: -70.5 is outside -70 ... 0 LUFS"},
        {{"--target-lufs", "loud"}, "--target-lufs: 'loud' is not a number (LUFS)"},
        {{"--target-lufs", "nan"}, "--target-lufs: 'nan' is not a number (LUFS)"},
        // Plain decimals only, as a keyed file has them: strtod would read
        // these as -16, -16, 16 and -16.
        {{"--target-lufs", "-0x10"}, "--target-lufs: '-0x10' is not a number (LUFS)"},
        {{"--target-lufs", "-16 "}, "--target-lufs: '-16 ' is not a number (LUFS)"},
        {{"--target-lufs", " -16"}, "--target-lufs: ' -16' is not a number (LUFS)"},
        {{"--target-lufs", "-0x1p4"}, "--target-lufs: '-0x1p4' is not a number (LUFS)"},
        {{"--ceiling-dbtp", "-0x1"}, "--ceiling-dbtp: '-0x1' is not a number (dBTP)"},
        {{"--ceiling-dbtp", "-inf"}, "--ceiling-dbtp: '-inf' is not a number (dBTP)"},
        {{"--max-limiting-db", "0x4", "--target-lufs", "-16"},
         "--max-limiting-db: '0x4' is not a number"},
        {{"--preset", "radio"}, "--preset: unknown preset 'radio'"},
        {{"--strict"}, "--strict goes with a loudness target"},
        {{"--target-lufs", "-16", "--ceiling-dbtp", "1"}, "--ceiling-dbtp"},
        {{"--album", "--target-lufs", "-16"}, "--album goes with --manifest"},
        {{"--max-limiting-db", "-1", "--target-lufs", "-16"}, "--max-limiting-db: -1 is outside 0 ... 30 dB"},
        {{"--max-limiting-db", "4"}, "--max-limiting-db goes with a loudness target"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        const RunResult r = levelride(c.options);
        EXPECT_EQ(r.exit_status, 1) << r.describe();
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("\nTry 'levelride --help' for more information.\n"),
                  std::string::npos)
            << r.err;
        EXPECT_TRUE(read_file_bytes(out) == "left alone");
    }
    const struct KeyCase {
        const char *keys;
        const char *message;
    } key_cases[] = {
        {"target_lufs = 3\n", "target_lufs = 3 is outside -70 ... 0 LUFS"},
        {"target_lufs = -80\n", "target_lufs = -80 is outside -70 ... 0 LUFS"},
        {"target_lufs = loud\n", "target_lufs: 'loud' is not a number"},
        {"target_lufs = -16\nmax_limiting_db = 31\n", "max_limiting_db = 31 is outside 0 ... 30 dB"},
        {"max_limiting_db = 3\n", "max_limiting_db goes with a loudness target"},
    };
    for (const KeyCase &c : key_cases) {
        SCOPED_TRACE(c.keys);
        write_file_bytes(dir.file("bad.keyed"), c.keys);
        const RunResult r = run_program({kLevelride, in, out, dir.file("bad.keyed")});
        EXPECT_EQ(r.exit_status, 1) << r.describe();
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_TRUE(read_file_bytes(out) == "left alone");
    }
    const RunResult piped = run_program({kLevelride, "--target-lufs", "-16", "-", out, params});
    EXPECT_EQ(piped.exit_status, 1) << piped.describe();
    EXPECT_NE(piped.err.find("give a file, not standard input"), std::string::npos) << piped.err;
    EXPECT_TRUE(read_file_bytes(out) == "left alone");
}

// --album: one gain for every file, so their loudness differences stay; the
// pooled loudness of the outputs is the target.
// With the ceiling the album's gain may drive its loudest track into the
// limiter, each file limited on its own: the others keep their distance
// exactly, the limited one loses a little, and no file passes the ceiling.
TEST_F(Target, AlbumKeepsTheRelativeLoudness) {
    const double levels[] = {-26.0, -18.0, -30.0};
    std::string manifest;
    std::vector<std::string> outs;
    for (int i = 0; i < 3; ++i) {
        const std::string name = dir.file("track" + std::to_string(i));
        write_audio_file(name + ".wav", kFormat, kRate, 2, material(6.0, levels[i]));
        manifest += name + ".wav\t" + name + "-out.wav\n";
        outs.push_back(name + "-out.wav");
    }
    write_file_bytes(dir.file("list"), manifest);
    const struct Case {
        const char *name;
        std::vector<std::string> options;
        double target;
        double loudest_loss;  // what the limiter may take off track 1, LU
    } cases[] = {
        {"a target alone", {"--target-lufs", "-20"}, -20.0, 0.0},
        // The album at about -22 LUFS goes up 10 dB: track 1 at -8 LUFS
        // peaks some 2 dB over -1 dBTP (the material's true peak is 9.4 dB
        // over its loudness).
        {"the ceiling", {"--target-lufs", "-12", "--ceiling-dbtp", "-1"}, -12.0, 1.5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> argv = {kLevelride, "-q", "--album", "--jobs", "2"};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        argv.insert(argv.end(), {"--manifest", dir.file("list"), params});
        const RunResult r = run_program(argv);
        ASSERT_EQ(r.exit_status, 0) << r.describe();
        std::vector<double> loudness;
        LoudnessMeter meters[3];
        const LoudnessMeter *pooled[3];
        for (int i = 0; i < 3; ++i) {
            const soundkit_test::AudioFile f = read_audio_file(outs[i]);
            ASSERT_EQ(loudness_init(&meters[i], kRate, 2, LOUDNESS_ALL), 0);
            ASSERT_EQ(loudness_add(&meters[i], f.samples.data(),
                                   static_cast<long>(f.samples.size() / 2)),
                      0);
            LoudnessFigures one;
            ASSERT_EQ(loudness_figures(&meters[i], &one), 0);
            loudness.push_back(one.integrated_lufs);
            EXPECT_LE(loudness_db(one.true_peak), -1.0) << i;
            pooled[i] = &meters[i];
        }
        EXPECT_NEAR(loudness[2] - loudness[0], -4.0, 0.02);
        EXPECT_LE(loudness[1] - loudness[0], 8.0 + 0.02);
        EXPECT_GE(loudness[1] - loudness[0], 8.0 - c.loudest_loss - 0.02);
        if (c.loudest_loss > 0.0) {
            EXPECT_LT(loudness[1] - loudness[0], 8.0 - 0.05);  // the limiter did act
        }
        LoudnessFigures album;
        ASSERT_EQ(loudness_figures_of_all(pooled, 3, &album), 0);
        EXPECT_NEAR(album.integrated_lufs, c.target, 0.1 + c.loudest_loss);
        for (LoudnessMeter &m : meters) loudness_release(&m);
        // Not one file of them at the target on its own: the per-file run
        // would have put each there.
        EXPECT_GT(std::fabs(loudness[2] - c.target), 3.0);
    }
}

// An album none of whose files can be run is not "too short": the cause
// given is that nothing could be processed, and each file's own follows.
TEST_F(Target, AlbumOfUnreadableFilesSaysSo) {
    write_file_bytes(dir.file("list"), dir.file("missing1.wav") + "\t" + dir.file("o1.wav") +
                                           "\n" + dir.file("missing2.wav") + "\t" +
                                           dir.file("o2.wav") + "\n");
    const RunResult r = run_program({kLevelride, "-q", "--album", "--target-lufs", "-20",
                                     "--manifest", dir.file("list"), params});
    EXPECT_EQ(r.exit_status, 1) << r.describe();
    EXPECT_NE(r.err.find("album: not measured: none of its files could be processed"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("shorter than one 400 ms block"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("missing1.wav: No such file or directory"), std::string::npos) << r.err;
}

// An album of silence under --strict: refused, nothing written, and not said
// to be "written unchanged".
TEST_F(Target, StrictAlbumOfSilenceWritesNothing) {
    write_audio_file(dir.file("s1.wav"), kFormat, kRate, 2, std::vector<double>(2 * kRate * 2, 0.0));
    write_file_bytes(dir.file("list"), dir.file("s1.wav") + "\t" + dir.file("o1.wav") + "\n");
    const RunResult r = run_program({kLevelride, "-q", "--album", "--strict", "--target-lufs",
                                     "-20", "--manifest", dir.file("list"), params});
    EXPECT_EQ(r.exit_status, 1) << r.describe();
    EXPECT_NE(r.err.find("album: no integrated loudness (silent) (--strict: nothing written)"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("written unchanged"), std::string::npos) << r.err;
    EXPECT_FALSE(soundkit_test::path_exists(dir.file("o1.wav")));
}

// Without a target, the loudness figures are measured only for the report
// and the JSON, and the output is the same bytes either way.
TEST_F(Target, FiguresDoNotChangeTheOutput) {
    write_audio_file(in, kFormat, kRate, 2, material(5.0, -20.0));
    ASSERT_EQ(levelride({}).exit_status, 0);
    const std::string plain = read_file_bytes(out);
    const RunResult report = levelride({"--report"});
    ASSERT_EQ(report.exit_status, 0) << report.describe();
    EXPECT_EQ(read_file_bytes(out), plain);
    const size_t at = report.err.find("  loudness in ");
    ASSERT_NE(at, std::string::npos) << report.err;
    EXPECT_NEAR(std::strtod(report.err.c_str() + at + 14, nullptr), -20.0, 0.05) << report.err;
    EXPECT_NE(report.err.find("  loudness range in "), std::string::npos) << report.err;
    EXPECT_NE(report.err.find("  true peak in "), std::string::npos) << report.err;
    const RunResult json = levelride({"--json"});
    ASSERT_EQ(json.exit_status, 0) << json.describe();
    EXPECT_EQ(read_file_bytes(out), plain);
    EXPECT_NE(json.out.find("\"target_lufs\":null"), std::string::npos) << json.out;
}

// The JSON's output_true_peak_dbtp: without the ceiling, the kit's 4x look
// of the output, within 0.33 dB of libebur128's (the two filters' tone
// overreads, 0.22 and 0.11 dB, added); where the ceiling ran, the limiter's
// own 16x reading, which the report's ceiling line shows too, under the
// ceiling.
TEST_F(Target, JsonTruePeak) {
    write_audio_file(in, kFormat, kRate, 2, material(5.0, -14.0));
    const auto json_peak = [](const std::string &out) {
        const std::string key = "\"output_true_peak_dbtp\":";
        const size_t at = out.find(key);
        EXPECT_NE(at, std::string::npos) << out;
        return at == std::string::npos ? NAN : std::strtod(out.c_str() + at + key.size(), nullptr);
    };
    const RunResult plain = levelride({"--json"});
    ASSERT_EQ(plain.exit_status, 0) << plain.describe();
    EXPECT_NEAR(json_peak(plain.out), loudness_db(measure_file(out).true_peak), 0.33);

    const RunResult json = levelride({"--json", "--target-lufs", "-8", "--ceiling-dbtp", "-1"});
    ASSERT_EQ(json.exit_status, 0) << json.describe();
    const double limited = json_peak(json.out);
    EXPECT_LE(limited, -1.0);
    const RunResult report = levelride({"--report", "--target-lufs", "-8", "--ceiling-dbtp", "-1"});
    ASSERT_EQ(report.exit_status, 0) << report.describe();
    const std::string line = "output true peak ";
    const size_t at = report.err.find(line);
    ASSERT_NE(at, std::string::npos) << report.err;
    EXPECT_NEAR(limited, std::strtod(report.err.c_str() + at + line.size(), nullptr), 0.005)
        << report.err;
    EXPECT_NE(report.err.find("dBTP (16x)"), std::string::npos) << report.err;
}

// The run plot: the short-term loudness of both streams and the ceiling.
// A 997 Hz stereo sine at -20 dBFS is -20 LUFS; 3 s in, the short-term
// window is full of it, and the target run's output is -16 LUFS.
TEST_F(Target, PlotShowsTheShortTermLoudnessAndTheCeiling) {
    std::vector<double> x(static_cast<size_t>(6 * kRate) * 2);
    for (size_t i = 0; i < x.size() / 2; ++i) {
        x[2 * i] = x[2 * i + 1] = 0.1 * std::sin(2.0 * M_PI * 997.0 * static_cast<double>(i) / kRate);
    }
    write_audio_file(in, kFormat, kRate, 2, x);
    const RunResult r = levelride({"--target-lufs", "-16", "--ceiling-dbtp", "-1", "--trace",
                                   dir.file("run.csv"), "--plot", dir.file("run.svg")});
    ASSERT_EQ(r.exit_status, 0) << r.describe();
    const std::string csv = read_file_bytes(dir.file("run.csv"));
    size_t rows = 0, checked = 0;
    for (size_t at = csv.find('\n') + 1; at < csv.size(); at = csv.find('\n', at) + 1, ++rows) {
        const std::string line = csv.substr(at, csv.find('\n', at) - at);
        std::vector<std::string> f;
        for (size_t p = 0, q; p <= line.size(); p = q + 1) {
            q = line.find(',', p);
            if (q == std::string::npos) q = line.size();
            f.push_back(line.substr(p, q - p));
        }
        ASSERT_EQ(f.size(), 13u) << line;
        const double start = std::strtod(f[0].c_str(), nullptr);
        const double end = std::strtod(f[1].c_str(), nullptr);
        const double in_st = std::strtod(f[11].c_str(), nullptr);
        const double out_st = std::strtod(f[12].c_str(), nullptr);
        if (end > 3.05 && start < 5.9) {
            EXPECT_NEAR(in_st, -20.0, 0.1) << line;
            EXPECT_NEAR(out_st, -16.0, 0.1) << line;
            ++checked;
        }
        if (end < 2.9) {
            EXPECT_LT(in_st, -20.0) << line;  // the window still part empty
        }
    }
    EXPECT_GT(checked, 100u);
    const std::string svg = read_file_bytes(dir.file("run.svg"));
    EXPECT_NE(svg.find("class=\"input-shortterm\""), std::string::npos);
    EXPECT_NE(svg.find("class=\"output-shortterm\""), std::string::npos);
    EXPECT_NE(svg.find("class=\"ceiling\" lc:dbtp=\"-1\""), std::string::npos);
}

}  // namespace
