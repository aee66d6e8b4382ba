// SPDX-License-Identifier: ISC
// levelride --ceiling-dbtp and the keyed ceiling keys, run as the real
// program: the written file, read back as the samples it holds, measures at
// or under the ceiling by libebur128 and by the kit's 16x meter, on material
// with peaks between the samples, at three rates and in three encodings;
// below the ceiling the output is the plain run's, delayed by the latency;
// bad settings are refused before any file is touched.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <string>
#include <vector>

#include "audio_files.h"
#include "loudness.h"
#include "peak_material.h"
#include "run_program.h"
#include "truepeak.h"

namespace {

using peak_material::Kind;
using namespace soundkit_test;

// The dynamics as a plain gain of +6 dB (every ratio 1, so no region of the
// curve acts): the make-up gain the ceiling must catch.
const char kPlusSixDb[] =
    "gate_ratio = 1\nexpander_ratio = 1\ncompressor_ratio = 1\nlimiter_ratio = 1\n"
    "makeup_db = 6\nlookahead_ms = 0\n";

double meter_16x(const AudioFile &f) {
    TPMeter m;
    EXPECT_EQ(truepeak_meter_init(&m, f.info.channels), TRUEPEAK_OK);
    m.exhaustive = 1;
    truepeak_meter_add(&m, f.samples.data(), static_cast<long>(f.samples.size() / f.info.channels));
    const double peak = truepeak_meter_peak(&m);
    truepeak_meter_release(&m);
    return truepeak_db(peak);
}

double ebur128_dbtp(const AudioFile &f) {
    LoudnessMeter m;
    EXPECT_EQ(loudness_init(&m, f.info.samplerate, f.info.channels, LOUDNESS_TRUE_PEAK), 0);
    EXPECT_EQ(loudness_add(&m, f.samples.data(), static_cast<long>(f.samples.size() / f.info.channels)),
              0);
    LoudnessFigures figures;
    EXPECT_EQ(loudness_figures(&m, &figures), 0);
    loudness_release(&m);
    return loudness_db(figures.true_peak);
}

class LevelrideCeiling : public ::testing::Test {
protected:
    TempDir dir;
    RunResult levelride(const std::vector<std::string> &args) {
        std::vector<std::string> argv = {LEVELRIDE_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_program(argv);
    }
};

// Every material, rate and encoding: the file as written holds the ceiling
// by both meters, and the ceiling is not overdone (the loudest peak within
// 0.3 dB of it: the limiter's margin is 0.2 dB, the rounding's a little
// more in 16 bits). The sample peak alone would not show the fault: the
// quarter-rate sine's samples are 3 dB under its crests.
TEST_F(LevelrideCeiling, WrittenFileHoldsTheCeiling) {
    const std::string params = dir.file("plus6.keyed");
    write_file_bytes(params, kPlusSixDb);
    const struct { int format; const char *name; } kEncodings[] = {
        {SF_FORMAT_WAV | SF_FORMAT_PCM_16, "16-bit"},
        {SF_FORMAT_WAV | SF_FORMAT_PCM_24, "24-bit"},
        {SF_FORMAT_WAV | SF_FORMAT_FLOAT, "float"},
    };
    for (const Kind kind : {Kind::quarter_rate_sine, Kind::clipped_master, Kind::speech_like}) {
        for (const int rate : {44100, 48000, 96000}) {
            auto x = peak_material::make(kind, rate, 2, 0.6);
            if (kind == Kind::quarter_rate_sine) {
                for (double &v : x) v *= std::sqrt(0.5);  // samples at -3 dBFS, crests at 0 dBTP
            }
            for (const auto &encoding : kEncodings) {
                SCOPED_TRACE(testing::Message() << peak_material::name(kind) << " " << rate
                                                << " Hz " << encoding.name);
                const std::string in = dir.file("in.wav"), out = dir.file("out.wav");
                write_audio_file(in, encoding.format, rate, 2, x);
                const RunResult r = levelride({"--ceiling-dbtp", "-1", in, out, params});
                ASSERT_TRUE(r.exited && r.exit_status == 0) << r.describe();
                const AudioFile f = read_audio_file(out);
                const double ours = meter_16x(f), theirs = ebur128_dbtp(f);
                EXPECT_LE(ours, -1.0);
                EXPECT_LE(theirs, -1.0);
                EXPECT_GE(ours, -1.3);
            }
        }
    }
}

// The same with a ceiling from the keyed file, its release from it too, and
// --ceiling-dbtp over the file's key.
TEST_F(LevelrideCeiling, KeyedCeilingAndTheOptionOverIt) {
    const int rate = 48000;
    const auto x = peak_material::make(Kind::clipped_master, rate, 2, 1.5);
    const std::string in = dir.file("in.wav"), out = dir.file("out.wav");
    write_audio_file(in, SF_FORMAT_WAV | SF_FORMAT_PCM_16, rate, 2, x);
    const struct { std::string keys; std::vector<std::string> options; double ceiling; } kCases[] = {
        {"ceiling_dbtp = -3\n", {}, -3.0},
        {"ceiling_dbtp = -3\nceiling_release_ms = 500\n", {}, -3.0},
        {"ceiling_dbtp = -3\n", {"--ceiling-dbtp", "-6"}, -6.0},
        {"ceiling_release_ms = 25\n", {"--ceiling-dbtp", "-0.5"}, -0.5},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.keys);
        const std::string params = dir.file("p.keyed");
        write_file_bytes(params, std::string(kPlusSixDb) + c.keys);
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"--report", in, out, params});
        const RunResult r = levelride(args);
        ASSERT_TRUE(r.exited && r.exit_status == 0) << r.describe();
        const AudioFile f = read_audio_file(out);
        EXPECT_LE(meter_16x(f), c.ceiling);
        EXPECT_LE(ebur128_dbtp(f), c.ceiling);
        EXPECT_GE(meter_16x(f), c.ceiling - 0.3);
        char line[64];
        std::snprintf(line, sizeof line, "  ceiling %.2f dBTP: largest reduction ", c.ceiling);
        EXPECT_NE(r.err.find(line), std::string::npos) << r.err;
    }
}

// Below the ceiling the limiter is unity gain: the output is the plain
// run's, sample for sample, behind the limiter's latency (its frames of
// silence lead, and the output is as much longer).
TEST_F(LevelrideCeiling, BelowTheCeilingTheOutputIsThePlainRunsDelayed) {
    const int rate = 44100;
    auto x = peak_material::make(Kind::speech_like, rate, 2, 1.5);
    for (double &v : x) v *= 0.25;  // -12 dBFS peaks: far under a 0 dBTP ceiling
    const std::string in = dir.file("in.wav"), params = dir.file("p.keyed");
    write_audio_file(in, SF_FORMAT_WAV | SF_FORMAT_PCM_24, rate, 2, x);
    write_file_bytes(params, "compressor_db = -30\n");  // real dynamics, still under the ceiling
    const RunResult plain = levelride({in, dir.file("plain.wav"), params});
    const RunResult limited = levelride({"--ceiling-dbtp", "0", in, dir.file("limited.wav"), params});
    ASSERT_TRUE(plain.exited && plain.exit_status == 0) << plain.describe();
    ASSERT_TRUE(limited.exited && limited.exit_status == 0) << limited.describe();
    const AudioFile a = read_audio_file(dir.file("plain.wav"));
    const AudioFile b = read_audio_file(dir.file("limited.wav"));
    const size_t latency = 96 + 66 - 1;  // 1.5 ms of look-ahead at 44.1 kHz: 66 frames
    ASSERT_EQ(b.samples.size(), a.samples.size() + 2 * latency);
    for (size_t i = 0; i < 2 * latency; ++i) ASSERT_EQ(b.samples[i], 0.0) << i;
    for (size_t i = 0; i < a.samples.size(); ++i) ASSERT_EQ(b.samples[i + 2 * latency], a.samples[i]) << i;
}

// Out of range: refused before any file is touched (an existing output
// keeps its bytes, no output is made), naming the option or key and its value.
TEST_F(LevelrideCeiling, RefusesBadSettings) {
    const std::string in = dir.file("in.wav"), out = dir.file("out.wav");
    write_audio_file(in, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 1,
                     peak_material::make(Kind::speech_like, 48000, 1, 0.5));
    const struct { std::vector<std::string> options; std::string keys, said; } kCases[] = {
        {{"--ceiling-dbtp", "0.5"}, "", "--ceiling-dbtp: 0.5 is outside -30 ... 0 dBTP"},
        {{"--ceiling-dbtp", "-31"}, "", "--ceiling-dbtp: -31 is outside -30 ... 0 dBTP"},
        {{"--ceiling-dbtp", "-1dB"}, "", "--ceiling-dbtp: '-1dB' is not a number (dBTP)"},
        {{}, "ceiling_dbtp = 1\n", "ceiling_dbtp = 1 is outside -30 ... 0 dBTP"},
        {{}, "ceiling_dbtp = -40\n", "ceiling_dbtp = -40 is outside -30 ... 0 dBTP"},
        {{"--ceiling-dbtp", "-1"}, "ceiling_release_ms = 0\n",
         "ceiling_release_ms = 0 is outside 25 ... 10000 ms"},
        {{}, "ceiling_dbtp = -1\nceiling_release_ms = -5\n",
         "ceiling_release_ms = -5 is outside 25 ... 10000 ms"},
        {{"--ceiling-dbtp", "-1"}, "ceiling_release_ms = 10\n",
         "ceiling_release_ms = 10 is outside 25 ... 10000 ms"},
        {{}, "ceiling_dbpt = -1\n", "unknown key 'ceiling_dbpt' (did you mean ceiling_dbtp?)"},
        {{}, "ceiling_dbtp = -1\nceiling_dbtp = -2\n",
         "ceiling_dbtp: set again (first set on line 2)"},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.said);
        const std::string params = dir.file("p.keyed");
        write_file_bytes(params, "makeup_db = 0\n" + c.keys);
        write_file_bytes(out, "existing");
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {in, out, params});
        const RunResult r = levelride(args);
        EXPECT_TRUE(r.exited && r.exit_status == 1) << r.describe();
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
        EXPECT_EQ(read_file_bytes(out), "existing");
        args[args.size() - 2] = dir.file("new.wav");
        const RunResult fresh = levelride(args);
        EXPECT_TRUE(fresh.exited && fresh.exit_status == 1) << fresh.describe();
        EXPECT_NE(access(dir.file("new.wav").c_str(), F_OK), 0);
    }
}

}  // namespace
