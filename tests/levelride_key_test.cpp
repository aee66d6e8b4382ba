// SPDX-License-Identifier: ISC
// levelride --key: the side chain, run as a real process on files the tests
// write. The detectors hear the key file; the gain acts on the input,
// delayed by the look-ahead. Levels are worked out by hand from the static
// curve: a steady key sine of amplitude a has an RMS level of
// 20*log10(a/sqrt 2) dBFS, and 2:1 above -18 dBFS reduces by half the
// excess.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "program_test.h"

namespace {

constexpr int kRate = 48000;
constexpr int kFloat = SF_FORMAT_WAV | SF_FORMAT_FLOAT;

// A sine of `seconds` at amplitude a on every channel; `from` and `to`
// (seconds) bound where it sounds (silence elsewhere).
std::vector<double> tone(int channels, double seconds, double hz, double a, double from = 0,
                         double to = 1e9) {
    const long frames = std::lround(seconds * kRate);
    std::vector<double> x(static_cast<std::size_t>(frames) * channels, 0.0);
    for (long i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / kRate;
        if (t < from || t >= to) continue;
        for (int c = 0; c < channels; ++c) x[i * channels + c] = a * std::sin(2 * M_PI * hz * t);
    }
    return x;
}

// The RMS in dBFS of one channel's frames [from, to) seconds.
double rms_db(const AudioFile &f, int channel, double from, double to) {
    const long a = std::lround(from * kRate), b = std::lround(to * kRate);
    double sum = 0;
    for (long i = a; i < b; ++i) {
        const double v = f.samples[static_cast<std::size_t>(i) * f.info.channels + channel];
        sum += v * v;
    }
    return 10 * std::log10(sum / static_cast<double>(b - a));
}

// The ducking settings: the compressor alone acts (gate and expander ratios
// 1, limiter out of reach), no look-ahead, so output frame i is input frame i
// times the gain the key asks for.
const char kDucking[] =
    "lookahead_ms = 0\nattack_ms = 1\nrelease_ms = 20\nrms_ms = 10\n"
    "gate_ratio = 1\nexpander_ratio = 1\ncompressor_db = -18\ncompressor_ratio = 2\n"
    "limiter_db = 0\n";

struct KeyRun : ::testing::Test {
    TempDir dir;
    std::string in = dir.file("in.wav");
    std::string key = dir.file("key.wav");
    std::string out = dir.file("out.wav");
    std::string params = dir.file("params.keyed");

    RunResult run(const std::string &settings, std::vector<std::string> extra = {}) {
        write_file_bytes(params, settings);
        std::vector<std::string> argv = {LEVELRIDE_PATH, "--key", key};
        argv.insert(argv.end(), extra.begin(), extra.end());
        argv.insert(argv.end(), {in, out, params});
        return run_program(argv);
    }
};

// A key of digital silence, with the gate and expander ratios at 1: every
// region of the curve gives 0 dB, so the output is the input delayed by the
// look-ahead (5 ms: 240 frames) times the make-up gain (+6 dB), whatever the
// input's own level (here loud enough that the compressor and the limiter
// would act on it without the key).
TEST_F(KeyRun, SilentKeyLeavesTheInputAtTheMakeUpGain) {
    const std::vector<double> x = tone(2, 1.0, 440, 0.9);
    write_audio_file(in, kFloat, kRate, 2, x);
    write_audio_file(key, kFloat, kRate, 1, std::vector<double>(kRate, 0.0));
    const RunResult r = run("gate_ratio = 1\nexpander_ratio = 1\nmakeup_db = 6\nlookahead_ms = 5\n");
    ASSERT_TRUE(r.exited && r.exit_status == 0) << r.describe();
    const AudioFile y = read_audio_file(out);
    ASSERT_EQ(y.samples.size(), x.size() + 2 * 240);
    const double makeup = std::pow(10.0, 6.0 / 20.0);
    double worst = 0;
    for (std::size_t i = 0; i < x.size(); ++i)
        worst = std::fmax(worst, std::fabs(y.samples[i + 480] - static_cast<float>(makeup * x[i])));
    EXPECT_LE(worst, 1e-6);  // float rounding of the file
}

// Music at -20 dBFS (a 220 Hz sine, RMS -23 dBFS: below the compressor, so
// alone it is left as it is) under a voice-like key that sounds from 1 s to
// 2 s: a 300 Hz sine at amplitude 0.5, RMS 20*log10(0.5/sqrt 2) = -9.03
// dBFS, 8.97 dB above the threshold, so the music drops by 8.97/2 = 4.49 dB
// while it sounds, and is back at -23.01 dBFS a second after it stops.
TEST_F(KeyRun, DuckingMusicUnderSpeech) {
    write_audio_file(in, kFloat, kRate, 2, tone(2, 3.0, 220, 0.1));
    write_audio_file(key, kFloat, kRate, 1, tone(1, 3.0, 300, 0.5, 1.0, 2.0));
    const RunResult r = run(kDucking);
    ASSERT_TRUE(r.exited && r.exit_status == 0) << r.describe();
    const AudioFile y = read_audio_file(out);
    const double music = 20 * std::log10(0.1 / std::sqrt(2.0));
    const double ducked = music - (20 * std::log10(0.5 / std::sqrt(2.0)) + 18) / 2;
    for (int c = 0; c < 2; ++c) {
        EXPECT_NEAR(rms_db(y, c, 0.2, 0.9), music, 0.01);
        EXPECT_NEAR(rms_db(y, c, 1.5, 1.95), ducked, 0.1);
        EXPECT_NEAR(rms_db(y, c, 2.6, 2.95), music, 0.01);
    }
}

// The key's channels onto the input's (sidechain.h): the same key as one
// channel or as two identical channels keys a stereo input alike; a stereo
// key of two different channels keys a mono input as their mean; a key
// shorter than the input is padded with silence (the gain then returns to
// 0 dB), a longer one is cut.
TEST_F(KeyRun, KeyChannelsAndLength) {
    const double seconds = 2.0;
    const std::vector<double> mono_key = tone(1, seconds, 300, 0.5);
    std::vector<double> stereo_same(mono_key.size() * 2), stereo_mixed(mono_key.size() * 2);
    for (std::size_t i = 0; i < mono_key.size(); ++i) {
        stereo_same[2 * i] = stereo_same[2 * i + 1] = mono_key[i];
        // Their mean is the mono key, exactly also in float.
        stereo_mixed[2 * i] = 2.0 * static_cast<float>(mono_key[i]);
        stereo_mixed[2 * i + 1] = 0.0;
    }
    auto output_with = [&](int in_channels, int key_channels, const std::vector<double> &k) {
        write_audio_file(in, kFloat, kRate, in_channels, tone(in_channels, seconds, 220, 0.1));
        write_audio_file(key, kFloat, kRate, key_channels, k);
        const RunResult r = run(kDucking);
        EXPECT_TRUE(r.exited && r.exit_status == 0) << r.describe();
        return read_audio_file(out);
    };
    EXPECT_EQ(output_with(2, 1, mono_key).samples, output_with(2, 2, stereo_same).samples);
    EXPECT_EQ(output_with(1, 2, stereo_mixed).samples, output_with(1, 1, mono_key).samples);

    // Half a second of key on two seconds of music: ducked at first, then
    // the music comes back.
    const std::vector<double> short_key(mono_key.begin(), mono_key.begin() + kRate / 2);
    const AudioFile y = output_with(1, 1, short_key);
    const double music = 20 * std::log10(0.1 / std::sqrt(2.0));
    EXPECT_LT(rms_db(y, 0, 0.3, 0.45), music - 4.0);
    EXPECT_NEAR(rms_db(y, 0, 1.5, 1.95), music, 0.01);
    // Three seconds of key on two of music: the output is the input's length.
    EXPECT_EQ(output_with(1, 1, tone(1, 3.0, 300, 0.5)).samples.size(), mono_key.size());
}

// --key-highpass: a 40 Hz key (a kick's low end) at amplitude 0.5 ducks the
// music by 4.49 dB; high-passed at 200 Hz (second order: 40 Hz comes
// through at (40/200)^2 / sqrt(1 + (40/200)^4) = 0.040, -28 dB) its RMS is
// -37 dBFS, below the compressor: the music stays as it is.
TEST_F(KeyRun, KeyHighpassKeepsTheLowEndFromDucking) {
    write_audio_file(in, kFloat, kRate, 1, tone(1, 2.0, 1000, 0.1));
    write_audio_file(key, kFloat, kRate, 1, tone(1, 2.0, 40, 0.5));
    const double music = 20 * std::log10(0.1 / std::sqrt(2.0));
    const struct {
        std::vector<std::string> options;
        double level;
    } kRows[] = {
        {{}, music - (20 * std::log10(0.5 / std::sqrt(2.0)) + 18) / 2},
        {{"--key-highpass", "0"}, music - (20 * std::log10(0.5 / std::sqrt(2.0)) + 18) / 2},
        {{"--key-highpass", "200"}, music},
        {{"--key-highpass", "23999"}, music},  // just below half the rate: on
    };
    for (const auto &row : kRows) {
        SCOPED_TRACE(row.options.empty() ? "no high-pass" : row.options[1]);
        const RunResult r = run(kDucking, row.options);
        ASSERT_TRUE(r.exited && r.exit_status == 0) << r.describe();
        // The RMS window (10 ms) ripples at 80 Hz on a 40 Hz key: 0.3 dB.
        EXPECT_NEAR(rms_db(read_audio_file(out), 0, 1.0, 1.9), row.level, 0.3);
    }
}

// What levelride refuses: a key at another rate, a key that cannot be
// opened, a bad high-pass frequency (not a plain decimal number, or at or
// above half the key's rate, where the filter would be off), the high-pass
// without a key. Each leaves no output behind.
TEST_F(KeyRun, Refusals) {
    write_audio_file(in, kFloat, kRate, 1, tone(1, 0.5, 220, 0.1));
    write_file_bytes(params, kDucking);
    write_audio_file(dir.file("key44.wav"), kFloat, 44100, 1, std::vector<double>(4410, 0.0));
    write_audio_file(key, kFloat, kRate, 1, std::vector<double>(4800, 0.0));
    const struct {
        std::vector<std::string> options;
        const char *message;  // on standard error
    } kRows[] = {
        {{"--key", dir.file("key44.wav")}, "the key's sample rate (44100 Hz) is not the input's (48000 Hz)"},
        {{"--key", dir.file("missing.wav")}, "missing.wav"},
        {{"--key", dir.file("key44.wav"), "--key-highpass", "-3"}, "--key-highpass -3"},
        {{"--key", key, "--key-highpass", "24000"},
         "--key-highpass 24000 Hz is not below 24000 Hz, half the key's sample rate (48000 Hz)"},
        {{"--key", key, "--key-highpass", "30000"},
         "--key-highpass 30000 Hz is not below 24000 Hz, half the key's sample rate (48000 Hz)"},
        {{"--key", key, "--key-highpass", "0x10"}, "--key-highpass 0x10: a frequency in Hz"},
        {{"--key", key, "--key-highpass", "inf"}, "--key-highpass inf: a frequency in Hz"},
        {{"--key", key, "--key-highpass", "100Hz"}, "--key-highpass 100Hz: a frequency in Hz"},
        {{"--key-highpass", "100"}, "--key-highpass needs --key"},
    };
    for (const auto &row : kRows) {
        SCOPED_TRACE(row.message);
        std::vector<std::string> argv = {LEVELRIDE_PATH};
        argv.insert(argv.end(), row.options.begin(), row.options.end());
        argv.insert(argv.end(), {in, out, params});
        const RunResult r = run_program(argv);
        ASSERT_TRUE(r.exited) << r.describe();
        EXPECT_NE(r.exit_status, 0);
        EXPECT_NE(r.err.find(row.message), std::string::npos) << r.err;
        EXPECT_FALSE(soundkit_test::path_exists(out));
    }
}

}  // namespace
