// SPDX-License-Identifier: ISC
// The LV2 plugins through the test host (lv2host, on lilv) on files the
// tests write: the bundle's ports against the keyed settings table; the
// stereo and mono plugins against levelride on the same file and settings;
// each port against its keyed equivalent; bypass and control changes in
// mid-stream; no heap call inside run(); silence, denormal and NaN inputs;
// every ratio of the range and non-finite settings.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "alloc_count.h"
#include "annex2_reference.h"
#include "keyed.h"
#include "loudness.h"
#include "program_test.h"
#include "truepeak.h"

namespace {

const std::string kMono = "urn:soundkit:lv2:dynamics-mono";
const std::string kStereo = "urn:soundkit:lv2:dynamics-stereo";
const std::string kMonoKeyed = "urn:soundkit:lv2:dynamics-mono-sidechain";
const std::string kStereoKeyed = "urn:soundkit:lv2:dynamics-stereo-sidechain";
constexpr int kRate = 44100;
// lv2host --count-allocations refuses to run where it cannot count.
#if defined(SOUNDKIT_SANITIZER_MALLOC)
constexpr bool kCountsAllocations = false;
#else
constexpr bool kCountsAllocations = true;
#endif
constexpr double kLsb16 = 1.0 / 32768.0;

// A settings change for both sides: a port value and the same keyed value.
using Settings = std::map<std::string, double>;

int key_index(const std::string &name) {
    for (int k = 0; k < KEY_COUNT; ++k)
        if (name == keyed_keys[k].name) return k;
    ADD_FAILURE() << name << " is not a key";
    return 0;
}

// Programme-like material, deterministic: a loud passage with hits near full
// scale (limiter), a medium one (compressor), a quiet one (linear and
// expander), two near-silent ones (expander, gate), digital silence, and
// loud again, so
// that every region of the curve and both smoother modes are used. The
// channels differ (a detuned sine and independent noise).
std::vector<double> programme(int channels, double seconds) {
    const long frames = static_cast<long>(seconds * kRate);
    const double levels[] = {0.7, 0.25, 0.02, 0.0008, 0.0001, 0.0, 0.6};
    const int sections = sizeof levels / sizeof levels[0];
    std::vector<double> x(static_cast<std::size_t>(frames) * channels);
    unsigned state = 12345u;
    for (long i = 0; i < frames; ++i) {
        const double level = levels[i * sections / frames];
        const bool hit = level >= 0.6 && i % 8820 < 1000;  // 23 ms in 200 ms
        for (int c = 0; c < channels; ++c) {
            state = state * 1664525u + 1013904223u;
            const double noise = (static_cast<double>(state >> 8) / 16777216.0 - 0.5) * 0.5;
            const double tone = std::sin(2 * M_PI * (220.0 + 3.0 * c) * i / kRate);
            const double v = hit ? 0.97 * (c == 0 ? 1 : -1) : level * (0.8 * tone + noise);
            x[static_cast<std::size_t>(i) * channels + c] = v;
        }
    }
    return x;
}

struct HostRun {
    RunResult result;
    std::map<std::string, std::string> report;  // key=value lines of --report
};

HostRun run_host(const std::vector<std::string> &args) {
    std::vector<std::string> argv = {LV2HOST_PATH, "--bundle", LV2_BUNDLE_DIR, "--report"};
    argv.insert(argv.end(), args.begin(), args.end());
    HostRun r;
    r.result = run_program(argv);
    std::istringstream lines(r.result.out);
    for (std::string line; std::getline(lines, line);) {
        const auto eq = line.find('=');
        if (eq != std::string::npos) r.report[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return r;
}

// --set arguments for the settings.
std::vector<std::string> set_args(const Settings &settings) {
    std::vector<std::string> args;
    for (const auto &s : settings) {
        char text[64];
        std::snprintf(text, sizeof text, "%s=%.9g", s.first.c_str(), s.second);
        args.insert(args.end(), {"--set", text});
    }
    return args;
}

// The keyed parameters file for the settings, every key written (the
// defaults where the settings say nothing). The port values are floats: the
// file gets the float the host hands the plugin, written so that it reads
// back as the same double.
void write_keyed(const std::string &path, const Settings &settings) {
    FILE *f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    for (int k = 0; k < KEY_COUNT; ++k) {
        const auto it = settings.find(keyed_keys[k].name);
        const double v = it == settings.end() ? keyed_keys[k].default_value : it->second;
        std::fprintf(f, "%s = %.17g\n", keyed_keys[k].name, static_cast<double>(static_cast<float>(v)));
    }
    std::fclose(f);
}

// The look-ahead D in samples that the settings mean for the file.
double lookahead_samples(const Settings &settings, int channels) {
    KeyedParams keyed;
    keyed_defaults(&keyed);
    for (const auto &s : settings) keyed.value[key_index(s.first)] = static_cast<float>(s.second);
    LevelrideParams p;
    keyed_convert(&keyed, kRate, channels, &p);
    return p.d;
}

// levelride's output for the settings, shifted by its look-ahead so that
// sample i lines up with the plugin's compensated sample i.
std::vector<double> levelride_aligned(const TempDir &dir, const std::string &in,
                                      const Settings &settings, int channels) {
    const std::string params = dir.file("settings.keyed");
    const std::string out = dir.file("levelride.wav");
    write_keyed(params, settings);
    const RunResult r = run_program({LEVELRIDE_PATH, in, out, params});
    EXPECT_TRUE(r.exited && r.exit_status == 0) << r.describe();
    const AudioFile lr = read_audio_file(out);
    const auto D = static_cast<std::size_t>(lookahead_samples(settings, channels));
    return std::vector<double>(lr.samples.begin() + static_cast<long>(D), lr.samples.end());
}

std::vector<double> plugin_output(const std::string &uri, const std::string &in,
                                  const std::string &out, const std::vector<std::string> &args,
                                  HostRun *run = nullptr) {
    std::vector<std::string> all = args;
    all.insert(all.end(), {uri, in, out});
    HostRun r = run_host(all);
    EXPECT_TRUE(r.result.exited && r.result.exit_status == 0) << r.result.describe();
    if (run != nullptr) *run = r;
    return read_audio_file(out).samples;
}

// The largest difference in 16-bit steps over the common length; lengths
// must agree.
double max_lsb(const std::vector<double> &a, const std::vector<double> &b) {
    EXPECT_EQ(a.size(), b.size());
    double worst = 0;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
        worst = std::fmax(worst, std::fabs(a[i] - b[i]) / kLsb16);
    return worst;
}

// The largest sample-to-sample step of one channel.
double max_step(const std::vector<double> &x, int channels, int channel) {
    double worst = 0;
    for (std::size_t i = channel + channels; i < x.size(); i += channels)
        worst = std::fmax(worst, std::fabs(x[i] - x[i - channels]));
    return worst;
}

// --- The bundle's description ---------------------------------------------

std::string lines_of(const std::vector<std::string> &words) {
    std::string all;
    for (const std::string &w : words) all += w + " ";
    return all;
}

// What a host must read for each setting: times and ratios on a logarithmic
// scale (the times' sliders starting above 0, where a log scale can reach),
// and each setting's unit. The rest of the range and the default are the
// keyed table's.
struct PortLook {
    KeyedKey key;
    bool logarithmic;
    double minimum;  // NAN: the keyed minimum
    const char *unit;
};
const PortLook kPortLooks[KEY_COUNT] = {
    {KEY_LOOKAHEAD_MS, true, 0.1, "http://lv2plug.in/ns/extensions/units#ms"},
    {KEY_GAIN_INTERVAL, false, NAN, "urn:soundkit:lv2:dynamics#samples"},
    {KEY_ATTACK_MS, true, 0.01, "http://lv2plug.in/ns/extensions/units#ms"},
    {KEY_RELEASE_MS, true, 1.0, "http://lv2plug.in/ns/extensions/units#ms"},
    {KEY_RMS_MS, true, 0.1, "http://lv2plug.in/ns/extensions/units#ms"},
    {KEY_GATE_DB, false, NAN, "http://lv2plug.in/ns/extensions/units#db"},
    {KEY_EXPANDER_DB, false, NAN, "http://lv2plug.in/ns/extensions/units#db"},
    {KEY_COMPRESSOR_DB, false, NAN, "http://lv2plug.in/ns/extensions/units#db"},
    {KEY_LIMITER_DB, false, NAN, "http://lv2plug.in/ns/extensions/units#db"},
    {KEY_GATE_RATIO, true, NAN, "urn:soundkit:lv2:dynamics#ratio"},
    {KEY_EXPANDER_RATIO, true, NAN, "urn:soundkit:lv2:dynamics#ratio"},
    {KEY_COMPRESSOR_RATIO, true, NAN, "urn:soundkit:lv2:dynamics#ratio"},
    {KEY_LIMITER_RATIO, true, NAN, "urn:soundkit:lv2:dynamics#ratio"},
    {KEY_MAKEUP_DB, false, NAN, "http://lv2plug.in/ns/extensions/units#db"},
    {KEY_HYSTERESIS, false, NAN, "http://lv2plug.in/ns/extensions/units#coef"},
};

// A port line of lv2host --ports, split into words.
using PortLine = std::vector<std::string>;

std::vector<PortLine> port_lines(const std::string &uri) {
    const HostRun r = run_host({"--ports", uri});
    EXPECT_TRUE(r.result.exited && r.result.exit_status == 0) << r.result.describe();
    std::vector<PortLine> ports;
    std::istringstream lines(r.result.out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        PortLine w;
        for (std::string word; words >> word;) w.push_back(word);
        ports.push_back(w);
    }
    return ports;
}

const char kLogarithmic[] = "http://lv2plug.in/ns/ext/port-props#logarithmic";
const char kDb[] = "http://lv2plug.in/ns/extensions/units#db";

// Both plugins: ports 0..14 are the keyed settings in table order with the
// table's defaults and maxima, the minima, scales and units of kPortLooks,
// the gain interval integer; then enable (toggled), latency
// (reportsLatency), the gain-reduction meter (0 ... 40 dB), the audio ports
// per channel, and the input and output level meters (-80 ... +6 dBFS).
TEST(Lv2Bundle, PortsAreTheKeyedTable) {
    const struct {
        std::string uri;
        std::vector<std::string> audio;
        bool sidechain;
    } kPlugins[] = {
        {kMono, {"in", "out"}, false},
        {kStereo, {"in_l", "in_r", "out_l", "out_r"}, false},
        {kMonoKeyed, {"in", "out"}, true},
        {kStereoKeyed, {"in_l", "in_r", "out_l", "out_r"}, true},
    };
    for (const auto &plugin : kPlugins) {
        SCOPED_TRACE(plugin.uri);
        const std::vector<PortLine> ports = port_lines(plugin.uri);
        const std::size_t channels = plugin.audio.size() / 2;
        const std::size_t link = channels == 2 ? 1 : 0;  // the stereo link, stereo only
        ASSERT_EQ(ports.size(), KEY_COUNT + 3 + plugin.audio.size() + 2 +
                                    (plugin.sidechain ? 2 + channels : 0) + 2 + link);
        for (int k = 0; k < KEY_COUNT; ++k) {
            const auto &w = ports[k];
            const PortLook &look = kPortLooks[k];
            ASSERT_EQ(look.key, k);
            ASSERT_GE(w.size(), 6u);
            EXPECT_EQ(w[1], keyed_keys[k].name);
            EXPECT_EQ(w[2], "control-in");
            const double minimum = std::isnan(look.minimum) ? keyed_keys[k].minimum : look.minimum;
            EXPECT_EQ(std::stof(w[3]), static_cast<float>(keyed_keys[k].default_value)) << w[1];
            EXPECT_EQ(std::stof(w[4]), static_cast<float>(minimum)) << w[1];
            EXPECT_EQ(std::stof(w[5]), static_cast<float>(keyed_keys[k].maximum)) << w[1];
            // A log scale needs both bounds above 0, the default inside them.
            if (look.logarithmic) {
                EXPECT_GT(minimum, 0.0) << w[1];
                EXPECT_GE(keyed_keys[k].default_value, minimum) << w[1];
            }
            const std::string all = lines_of(w);
            EXPECT_EQ(all.find("#integer") != std::string::npos, k == KEY_GAIN_INTERVAL) << w[1];
            EXPECT_EQ(all.find(kLogarithmic) != std::string::npos, look.logarithmic) << w[1];
            EXPECT_NE(all.find(std::string("unit=") + look.unit), std::string::npos) << w[1];
        }
        EXPECT_EQ(ports[KEY_COUNT][1], "enable");
        EXPECT_NE(lines_of(ports[KEY_COUNT]).find("#toggled"), std::string::npos);
        EXPECT_EQ(ports[KEY_COUNT + 1][1], "latency");
        EXPECT_EQ(ports[KEY_COUNT + 1][2], "control-out");
        EXPECT_NE(lines_of(ports[KEY_COUNT + 1]).find("#reportsLatency"), std::string::npos);
        // The largest look-ahead (100 ms) at the highest rate accepted (384 kHz),
        // and the ceiling's latency there: 96 + 1.5 ms (576 frames) - 1.
        EXPECT_EQ(std::stof(ports[KEY_COUNT + 1][5]), 38400.0f + 671.0f);
        const std::size_t audio_end = KEY_COUNT + 3 + plugin.audio.size();
        const struct {
            std::size_t index;
            const char *symbol;
            float minimum, maximum;
        } kMeters[] = {
            {KEY_COUNT + 2, "gain_reduction_db", 0.0f, 40.0f},
            {audio_end, "input_level_db", -80.0f, 6.0f},
            {audio_end + 1, "output_level_db", -80.0f, 6.0f},
        };
        for (const auto &meter : kMeters) {
            const auto &w = ports[meter.index];
            EXPECT_EQ(w[1], meter.symbol);
            EXPECT_EQ(w[2], "control-out");
            EXPECT_EQ(std::stof(w[4]), meter.minimum) << w[1];
            EXPECT_EQ(std::stof(w[5]), meter.maximum) << w[1];
            EXPECT_NE(lines_of(w).find(std::string("unit=") + kDb), std::string::npos) << w[1];
        }
        for (std::size_t a = 0; a < plugin.audio.size(); ++a)
            EXPECT_EQ(ports[KEY_COUNT + 3 + a][1], plugin.audio[a]);
        // Last in every plugin: the true-peak ceiling (-30 ... 0.5 dBTP, its
        // top value and default off) and the output's true-peak meter; in
        // the stereo ones then the stereo link, an enumeration of 0 (linked,
        // the default) and 1 (dual).
        const std::size_t ceiling = ports.size() - 2 - link;
        if (link) {
            const auto &w = ports.back();
            EXPECT_EQ(w[1], "stereo_link");
            EXPECT_EQ(w[2], "control-in");
            EXPECT_EQ(std::stof(w[3]), 0.0f);
            EXPECT_EQ(std::stof(w[4]), 0.0f);
            EXPECT_EQ(std::stof(w[5]), 1.0f);
            EXPECT_NE(lines_of(w).find("#enumeration"), std::string::npos);
            EXPECT_NE(lines_of(w).find("#integer"), std::string::npos);
        }
        EXPECT_EQ(ports[ceiling][1], "ceiling_dbtp");
        EXPECT_EQ(ports[ceiling][2], "control-in");
        EXPECT_EQ(std::stof(ports[ceiling][3]), 0.5f);
        EXPECT_EQ(std::stof(ports[ceiling][4]), -30.0f);
        EXPECT_EQ(std::stof(ports[ceiling][5]), 0.5f);
        EXPECT_EQ(ports[ceiling + 1][1], "true_peak_db");
        EXPECT_EQ(ports[ceiling + 1][2], "control-out");
        EXPECT_EQ(std::stof(ports[ceiling + 1][4]), -80.0f);
        EXPECT_EQ(std::stof(ports[ceiling + 1][5]), 6.0f);
        // The side chain: the switch (off), the key's high-pass (0 = off,
        // Hz), and one key input per channel that a host may leave
        // unconnected; none of it in the plain plugins, whose audio inputs
        // are the programme's alone (lv2apply maps a file's channels onto
        // every audio input).
        if (!plugin.sidechain) continue;
        EXPECT_EQ(ports[audio_end + 2][1], "sidechain");
        EXPECT_EQ(ports[audio_end + 2][2], "control-in");
        EXPECT_EQ(std::stof(ports[audio_end + 2][3]), 0.0f);
        EXPECT_NE(lines_of(ports[audio_end + 2]).find("#toggled"), std::string::npos);
        EXPECT_EQ(ports[audio_end + 3][1], "key_highpass_hz");
        EXPECT_EQ(std::stof(ports[audio_end + 3][3]), 0.0f);
        EXPECT_EQ(std::stof(ports[audio_end + 3][4]), 0.0f);
        EXPECT_NE(lines_of(ports[audio_end + 3]).find("unit=http://lv2plug.in/ns/extensions/units#hz"),
                  std::string::npos);
        for (std::size_t c = 0; c < channels; ++c) {
            const auto &w = ports[audio_end + 4 + c];
            EXPECT_EQ(w[1], channels == 1 ? "key" : c == 0 ? "key_l" : "key_r");
            EXPECT_EQ(w[2], "sidechain-in");
            EXPECT_NE(lines_of(w).find("#connectionOptional"), std::string::npos);
        }
    }
}

// The maker and the project as hosts read them.
TEST(Lv2Bundle, HostsShowTheMaker) {
    for (const std::string &uri : {kMono, kStereo, kMonoKeyed, kStereoKeyed}) {
        const HostRun r = run_host({"--about", uri});
        ASSERT_TRUE(r.result.exited && r.result.exit_status == 0) << r.result.describe();
        EXPECT_EQ(r.report.at("author"), "soundkit") << uri;
        EXPECT_EQ(r.report.at("project"), "soundkit") << uri;
    }
}

// --- The same sound as levelride ------------------------------------------

class Lv2Exactness : public ::testing::TestWithParam<int> {};

// The stereo plugin, run in blocks of the given length with its latency
// compensated, gives levelride's output on the same 16-bit stereo file with
// the same settings, within 2 steps of 16 bits (the plugin's audio is float).
// Settings away from the defaults so that every region is in use.
TEST_P(Lv2Exactness, StereoMatchesLevelride) {
    TempDir dir;
    const std::string in = dir.file("in.wav");
    write_audio_file(in, SF_FORMAT_WAV | SF_FORMAT_PCM_16, kRate, 2, programme(2, 1.5));
    const Settings settings = {{"compressor_db", -24}, {"compressor_ratio", 3},
                               {"limiter_db", -6},     {"expander_db", -45},
                               {"gate_db", -60},       {"makeup_db", 3},
                               {"lookahead_ms", 3}};
    const std::vector<double> expected = levelride_aligned(dir, in, settings, 2);
    std::vector<std::string> args = set_args(settings);
    args.insert(args.end(), {"--block", std::to_string(GetParam())});
    HostRun run;
    const std::vector<double> got = plugin_output(kStereo, in, dir.file("out.wav"), args, &run);
    EXPECT_LE(max_lsb(got, expected), 2.0);
    // 3 ms at 44.1 kHz: round(132.3) frames.
    EXPECT_EQ(run.report["latency"], "132");
}

INSTANTIATE_TEST_SUITE_P(Blocks, Lv2Exactness, ::testing::Values(1, 64, 511, 4096));

// The stereo link on dual: both stereo plugins, in blocks of several
// lengths, give levelride's stereo_link = dual output within 2 steps of 16
// bits, at linked's latency (the look-ahead is per frame in both), without a
// heap call; and their output is not linked's (the channels differ, so two
// detectors give other gains than one). A switch in mid-stream from linked
// to dual (frame 20000) fades out and back in and ends on dual's output.
TEST(Lv2StereoLink, DualMatchesLevelrideDual) {
    const struct {
        const char *name;
        std::string uri;
        int block;
    } kRows[] = {
        {"stereo, blocks of 1", kStereo, 1},
        {"stereo, blocks of 511", kStereo, 511},
        {"stereo, blocks of 4096", kStereo, 4096},
        {"stereo side-chain plugin, side chain off, blocks of 300", kStereoKeyed, 300},
    };
    const Settings settings = {{"compressor_db", -24}, {"compressor_ratio", 3},
                               {"limiter_db", -6},     {"expander_db", -45},
                               {"gate_db", -60},       {"makeup_db", 3},
                               {"lookahead_ms", 3}};
    TempDir dir;
    const std::string in = dir.file("in.wav");
    write_audio_file(in, SF_FORMAT_WAV | SF_FORMAT_PCM_16, kRate, 2, programme(2, 1.5));
    const std::string params = dir.file("dual.keyed");
    write_keyed(params, settings);
    {
        std::ofstream append(params, std::ios::app);
        append << "stereo_link = dual\n";
    }
    const RunResult r = run_program({LEVELRIDE_PATH, in, dir.file("levelride.wav"), params});
    ASSERT_TRUE(r.exited && r.exit_status == 0) << r.describe();
    const std::vector<double> all = read_audio_file(dir.file("levelride.wav")).samples;
    // The same look-ahead in frames as linked: 3 ms, round(132.3) = 132.
    const auto D = static_cast<long>(lookahead_samples(settings, 2));
    ASSERT_EQ(D, 2 * 132);
    const std::vector<double> expected(all.begin() + D, all.end());
    const std::vector<double> linked = levelride_aligned(dir, in, settings, 2);
    ASSERT_GT(max_lsb(expected, linked), 100.0);  // dual is not linked on this file

    for (const auto &row : kRows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> args = set_args(settings);
        args.insert(args.end(), {"--set", "stereo_link=1", "--block", std::to_string(row.block)});
        if (kCountsAllocations) args.push_back("--count-allocations");
        HostRun run;
        const std::vector<double> got = plugin_output(row.uri, in, dir.file("out.wav"), args, &run);
        EXPECT_LE(max_lsb(got, expected), 2.0);
        EXPECT_EQ(run.report["latency"], "132");
        if (kCountsAllocations) {
            EXPECT_EQ(run.report["allocations"], "0");
        }
    }

    // The side chain on dual, keyed by the programme itself, is dual
    // without it, bit for bit: each lane's detectors hear their own
    // channel of the key.
    {
        std::vector<std::string> args = set_args(settings);
        args.insert(args.end(), {"--set", "stereo_link=1", "--block", "300"});
        const std::vector<double> plain = plugin_output(kStereo, in, dir.file("plain.wav"), args);
        args.insert(args.end(), {"--key", in, "--set", "sidechain=1"});
        EXPECT_EQ(plugin_output(kStereoKeyed, in, dir.file("self.wav"), args), plain);
    }

    // Linked to dual at frame 5000: linked's output until the fade-out
    // starts (the switch reaches the output 132 frames early, as the
    // latency is compensated; within the block of 256 it came in), no step
    // larger than the programme's own through the fade-out, the hold while
    // the new lines fill and the fade-in, and dual's output once its fresh
    // detectors have caught up with the ones that heard the start (from 1 s
    // on, in the loud closing section), the latency unchanged throughout.
    std::vector<std::string> args = set_args(settings);
    args.insert(args.end(), {"--block", "256", "--at", "5000:stereo_link=1"});
    if (kCountsAllocations) args.push_back("--count-allocations");
    HostRun run;
    const std::vector<double> got = plugin_output(kStereo, in, dir.file("switch.wav"), args, &run);
    ASSERT_EQ(got.size(), expected.size());
    const std::size_t before = 2 * (5000 - 132 - 256), after = 2 * (5000 + 3 * 221 + 132 + 256);
    EXPECT_LE(max_lsb(std::vector<double>(got.begin(), got.begin() + before),
                      std::vector<double>(linked.begin(), linked.begin() + before)),
              2.0);
    const std::size_t settled = 2 * static_cast<std::size_t>(kRate);
    // (There linked and dual differ: the check sees the switch.)
    ASSERT_GT(max_lsb(std::vector<double>(linked.begin() + settled, linked.end()),
                      std::vector<double>(expected.begin() + settled, expected.end())),
              100.0);
    EXPECT_LE(max_lsb(std::vector<double>(got.begin() + settled, got.end()),
                      std::vector<double>(expected.begin() + settled, expected.end())),
              2.0);
    for (int c = 0; c < 2; ++c) {
        EXPECT_LE(max_step(std::vector<double>(got.begin() + before, got.begin() + after), 2, c),
                  max_step(linked, 2, c) + 1e-9);
    }
    EXPECT_EQ(run.report["latency"], "132");
    if (kCountsAllocations) {
        EXPECT_EQ(run.report["allocations"], "0");
    }
}

// The mono plugin against levelride on a mono file, with the defaults.
TEST(Lv2ExactnessMono, MatchesLevelride) {
    TempDir dir;
    const std::string in = dir.file("in.wav");
    write_audio_file(in, SF_FORMAT_WAV | SF_FORMAT_PCM_16, kRate, 1, programme(1, 1.5));
    const std::vector<double> expected = levelride_aligned(dir, in, {}, 1);
    HostRun run;
    const std::vector<double> got = plugin_output(kMono, in, dir.file("out.wav"), {"--block", "256"}, &run);
    EXPECT_LE(max_lsb(got, expected), 2.0);
    EXPECT_EQ(run.report["latency"], "221");  // 5 ms at 44.1 kHz: round(220.5)
}

// --- The presets -------------------------------------------------------------

// The keyed examples shipped in examples/, by name (musical.keyed: musical).
std::vector<std::string> example_names() {
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(EXAMPLES_DIR)) {
        const std::filesystem::path path = entry.path();
        if (path.extension() == ".keyed") names.push_back(path.stem().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The keyed file's settings as levelride reads them.
KeyedParams read_keyed(const std::string &path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    const std::string all = text.str();
    KeyedParams keyed;
    keyed_defaults(&keyed);
    char error[256];
    EXPECT_EQ(keyed_parse(all.data(), all.size(), &keyed, nullptr, error, sizeof error), 0) << error;
    return keyed;
}

// Both plugins list one preset per keyed example, labelled with its name;
// each preset, loaded by the test host, gives levelride's output with the
// example's keyed file on the same file, within 2 steps of 16 bits (the
// preset's values reach the plugin as floats).
TEST(Lv2Presets, EachPresetIsItsKeyedExample) {
    const std::vector<std::string> names = example_names();
    ASSERT_GE(names.size(), 4u);  // defaults, mastering, musical, speech
    for (const auto &variant : {std::make_pair(kMono, 1), std::make_pair(kStereo, 2),
                                std::make_pair(kMonoKeyed, 1), std::make_pair(kStereoKeyed, 2)}) {
        const std::string &uri = variant.first;
        const int channels = variant.second;
        SCOPED_TRACE(uri);
        const HostRun about = run_host({"--about", uri});
        ASSERT_TRUE(about.result.exited && about.result.exit_status == 0) << about.result.describe();
        std::vector<std::string> listed;
        std::istringstream lines(about.result.out);
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("preset=", 0) != 0) continue;
            const std::string rest = line.substr(7);
            const std::string preset = rest.substr(0, rest.find(' '));
            const std::string label = rest.substr(rest.find(' ') + 1);
            EXPECT_EQ(preset, "urn:soundkit:lv2:dynamics#preset-" + label);
            listed.push_back(label);
        }
        std::sort(listed.begin(), listed.end());
        EXPECT_EQ(listed, names);

        TempDir dir;
        const std::string in = dir.file("in.wav");
        write_audio_file(in, SF_FORMAT_WAV | SF_FORMAT_PCM_16, kRate, channels, programme(channels, 1.5));
        for (const std::string &name : names) {
            SCOPED_TRACE(name);
            const std::string keyed_path = std::string(EXAMPLES_DIR) + "/" + name + ".keyed";
            const std::string lr_out = dir.file(name + "-levelride.wav");
            const RunResult r = run_program({LEVELRIDE_PATH, in, lr_out, keyed_path});
            ASSERT_TRUE(r.exited && r.exit_status == 0) << r.describe();
            const KeyedParams keyed = read_keyed(keyed_path);
            LevelrideParams params;
            keyed_convert(&keyed, kRate, channels, &params);
            const std::vector<double> lr = read_audio_file(lr_out).samples;
            const std::vector<double> expected(lr.begin() + static_cast<long>(params.d), lr.end());
            HostRun run;
            const std::vector<double> got =
                plugin_output(uri, in, dir.file(name + "-plugin.wav"),
                              {"--preset", "urn:soundkit:lv2:dynamics#preset-" + name}, &run);
            EXPECT_LE(max_lsb(got, expected), 2.0);
            EXPECT_EQ(std::stod(run.report["latency"]) * channels, params.d);
        }
    }
}

// --- The side chain ----------------------------------------------------------

// A key like speech: bursts of a tone over silence, 300 ms on, 200 ms off,
// unrelated to the programme.
std::vector<double> speech_key(int channels, double seconds) {
    const long frames = static_cast<long>(seconds * kRate);
    std::vector<double> k(static_cast<std::size_t>(frames) * channels);
    for (long i = 0; i < frames; ++i) {
        const bool on = i % 22050 < 13230;
        for (int c = 0; c < channels; ++c)
            k[static_cast<std::size_t>(i) * channels + c] =
                on ? 0.6 * std::sin(2 * M_PI * (180.0 + 40.0 * c) * i / kRate) : 0.0;
    }
    return k;
}

// The plugin's key input against levelride --key on the same files and
// settings, within 2 steps of 16 bits; and with the side chain switched
// off, a connected key changes nothing (levelride without --key). Each
// keyed row also differs from the unkeyed output, so the key is heard.
TEST(Lv2SideChain, MatchesLevelrideKey) {
    const struct {
        const char *name;
        std::string uri;
        int channels, key_channels;
        double highpass;  // Hz, 0: off
        bool sidechain;
    } kRows[] = {
        {"stereo, stereo key", kStereoKeyed, 2, 2, 0, true},
        {"stereo, mono key onto both", kStereoKeyed, 2, 1, 0, true},
        {"mono, mono key", kMonoKeyed, 1, 1, 0, true},
        {"stereo, key high-passed at 150 Hz", kStereoKeyed, 2, 2, 150, true},
        {"stereo, side chain off", kStereoKeyed, 2, 2, 0, false},
    };
    const Settings settings = {{"gate_ratio", 1}, {"expander_ratio", 1}, {"compressor_db", -30},
                               {"compressor_ratio", 4}, {"lookahead_ms", 3}};
    for (const auto &row : kRows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        const std::string in = dir.file("in.wav");
        const std::string key = dir.file("key.wav");
        write_audio_file(in, SF_FORMAT_WAV | SF_FORMAT_PCM_16, kRate, row.channels,
                         programme(row.channels, 1.5));
        write_audio_file(key, SF_FORMAT_WAV | SF_FORMAT_PCM_16, kRate, row.key_channels,
                         speech_key(row.key_channels, 1.2));
        const std::string params = dir.file("settings.keyed");
        write_keyed(params, settings);
        std::vector<std::string> lr = {LEVELRIDE_PATH};
        if (row.sidechain) lr.insert(lr.end(), {"--key", key});
        if (row.highpass > 0) lr.insert(lr.end(), {"--key-highpass", std::to_string(row.highpass)});
        lr.insert(lr.end(), {in, dir.file("levelride.wav"), params});
        const RunResult r = run_program(lr);
        ASSERT_TRUE(r.exited && r.exit_status == 0) << r.describe();
        const std::vector<double> all = read_audio_file(dir.file("levelride.wav")).samples;
        const auto D = static_cast<long>(lookahead_samples(settings, row.channels));
        const std::vector<double> expected(all.begin() + D, all.end());

        std::vector<std::string> args = set_args(settings);
        char hz[32];
        std::snprintf(hz, sizeof hz, "key_highpass_hz=%g", row.highpass);
        args.insert(args.end(), {"--key", key, "--set", row.sidechain ? "sidechain=1" : "sidechain=0",
                                 "--set", hz, "--block", "300", "--at", "30000:key_highpass_hz=80"});
        if (kCountsAllocations) args.push_back("--count-allocations");
        HostRun run;
        const std::vector<double> got = plugin_output(row.uri, in, dir.file("out.wav"), args, &run);
        // The high-pass changes in mid-stream (an automation) from frame
        // 30000 on; levelride's filter is the same until then.
        const std::size_t until = 30000 * static_cast<std::size_t>(row.channels);
        EXPECT_LE(max_lsb(std::vector<double>(got.begin(), got.begin() + until),
                          std::vector<double>(expected.begin(), expected.begin() + until)),
                  2.0);
        if (kCountsAllocations) {
            EXPECT_EQ(run.report["allocations"], "0");
        }
        EXPECT_EQ(run.report["fp_environment_changes"], "0");

        // The plain plugin of as many channels, without a key.
        const std::vector<double> unkeyed = plugin_output(row.channels == 2 ? kStereo : kMono, in,
                                                          dir.file("unkeyed.wav"), set_args(settings));
        if (row.sidechain) {
            EXPECT_GT(max_lsb(got, unkeyed), 100.0);
        } else {
            EXPECT_EQ(got, unkeyed);
        }
    }
}

// --- Each port does what its key does --------------------------------------

// One setting changed from the defaults, on the port and in the keyed
// parameters: the plugin still matches levelride, and the output differs
// from the defaults' output, so the port is really taken. A float file, so
// that the gate's work on near-silence is not lost in 16-bit rounding.
TEST(Lv2Ports, EachPortActsAsItsKey) {
    const Settings kRows[] = {
        {{"lookahead_ms", 12}},    {{"gain_interval", 16}},    {{"attack_ms", 20}},
        {{"release_ms", 800}},     {{"rms_ms", 5}},            {{"gate_db", -50}},
        {{"expander_db", -35}},    {{"compressor_db", -30}},   {{"limiter_db", -8}},
        {{"gate_ratio", 0.1}},     {{"expander_ratio", 0.25}}, {{"compressor_ratio", 6}},
        {{"limiter_ratio", 50}},   {{"makeup_db", 6}},         {{"hysteresis", 0.05}},
    };
    TempDir dir;
    const std::string in = dir.file("in.wav");
    write_audio_file(in, SF_FORMAT_WAV | SF_FORMAT_FLOAT, kRate, 2, programme(2, 1.4));
    const std::vector<double> defaults = plugin_output(kStereo, in, dir.file("defaults.wav"), {});
    for (const Settings &row : kRows) {
        SCOPED_TRACE(row.begin()->first);
        const std::vector<double> expected = levelride_aligned(dir, in, row, 2);
        const std::vector<double> got = plugin_output(kStereo, in, dir.file("out.wav"), set_args(row));
        EXPECT_LE(max_lsb(got, expected), 2.0);
        // The same settings give the same floats; the gate's and the
        // expander's changes act on signals near 1e-4, where float rounds
        // at about 1e-11.
        EXPECT_GT(max_lsb(got, defaults) * kLsb16, 1e-6) << "the port changed nothing";
    }
}

// --- Changes in mid-stream: bypass, settings, look-ahead --------------------

// A 100 Hz sine at -6 dBFS, compressed by about 4.5 dB by the defaults: a
// switch between processed and dry without a crossfade would step by about
// 0.2. A 100 Hz sine of peak A steps by at most 2*pi*100/44100*A.
std::vector<double> sine(int channels, double seconds, double amplitude = 0.5) {
    const long frames = static_cast<long>(seconds * kRate);
    std::vector<double> x(static_cast<std::size_t>(frames) * channels);
    for (long i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c)
            x[static_cast<std::size_t>(i) * channels + c] = amplitude * std::sin(2 * M_PI * 100.0 * i / kRate);
    return x;
}

double sine_step(double peak) { return 2 * M_PI * 100.0 / kRate * peak; }

double peak_of(const std::vector<double> &x) {
    double peak = 0;
    for (double v : x) peak = std::fmax(peak, std::fabs(v));
    return peak;
}

// Each row changes ports in mid-stream (--at FRAME:SYMBOL=VALUE). The output
// has no step much above that of a sine as loud as its peak (a 5 ms
// crossfade of a 0.2 jump adds 0.2/220 per sample), the latency is the one
// listed, and no heap call is made inside run() throughout.
TEST(Lv2Changes, NoClickConstantLatencyNoAllocation) {
    const struct {
        const char *name;
        std::vector<std::string> changes;
        std::string latency_changes;  // as the host reports them
    } kRows[] = {
        {"bypass off and on", {"10000:enable=0", "30000:enable=1"}, ""},
        {"bypass toggled within a crossfade", {"10000:enable=0", "10050:enable=1", "10100:enable=0"}, ""},
        {"make-up gain steps by 6 dB", {"10000:makeup_db=6", "30000:makeup_db=0"}, ""},
        {"thresholds and ratios", {"10000:compressor_db=-40", "20000:compressor_ratio=8",
                                   "30000:limiter_db=-20", "35000:expander_db=-3"}, ""},
        {"gain interval and times", {"10000:gain_interval=32", "20000:release_ms=10",
                                     "30000:rms_ms=2", "35000:gain_interval=1"}, ""},
        // 20 ms at 44.1 kHz is 882 frames. The switch waits for the 5 ms
        // fade-out (221 frames from 10000, in the block 10000-10256) and
        // comes in the next block, which reports it.
        {"look-ahead", {"10000:lookahead_ms=20"}, "10256:882 "},
    };
    TempDir dir;
    const std::string in = dir.file("in.wav");
    write_audio_file(in, SF_FORMAT_WAV | SF_FORMAT_FLOAT, kRate, 2, sine(2, 1.0));
    for (const auto &row : kRows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> args = {"--block", "256"};
        if (kCountsAllocations) args.push_back("--count-allocations");
        for (const std::string &c : row.changes) args.insert(args.end(), {"--at", c});
        HostRun run;
        const std::vector<double> out = plugin_output(kStereo, in, dir.file("out.wav"), args, &run);
        for (int c = 0; c < 2; ++c) EXPECT_LT(max_step(out, 2, c), sine_step(peak_of(out)) + 0.002);
        EXPECT_EQ(run.report["latency"], "221");
        EXPECT_EQ(run.report["latency_changes"], row.latency_changes);
        EXPECT_EQ(run.report["fp_environment_changes"], "0");
        if (kCountsAllocations) {
            EXPECT_EQ(run.report["allocations"], "0");
        }
    }
}

// Bypassed, the output is the input delayed by the same latency: with it
// compensated, the input itself, bit for bit (float file), once the
// crossfade is over; and back on, the processed output again.
TEST(Lv2Changes, BypassIsTheInputAtTheSameLatency) {
    TempDir dir;
    const std::string in = dir.file("in.wav");
    const std::vector<double> x = programme(2, 1.0);
    write_audio_file(in, SF_FORMAT_WAV | SF_FORMAT_FLOAT, kRate, 2, x);
    const std::vector<double> processed = plugin_output(kStereo, in, dir.file("processed.wav"), {});
    HostRun run;
    const std::vector<double> out = plugin_output(
        kStereo, in, dir.file("out.wav"), {"--set", "enable=0", "--at", "20000:enable=1"}, &run);
    ASSERT_EQ(out.size(), x.size());
    EXPECT_EQ(run.report["latency_changes"], "");
    // Off from the start: no crossfade at all up to frame 20000.
    for (std::size_t i = 0; i < 2 * 20000; ++i) ASSERT_EQ(out[i], static_cast<float>(x[i])) << i;
    // On again after a 5 ms crossfade (221 frames): the processed stream,
    // whose state ran on while bypassed.
    for (std::size_t i = 2 * 20300; i < out.size(); ++i) ASSERT_EQ(out[i], processed[i]) << i;

    // The same on dual, where each channel's own line gives its bypass.
    const std::vector<double> dual = plugin_output(kStereo, in, dir.file("dual.wav"),
                                                   {"--set", "stereo_link=1"});
    const std::vector<double> dual_out = plugin_output(
        kStereo, in, dir.file("dual_out.wav"),
        {"--set", "stereo_link=1", "--set", "enable=0", "--at", "20000:enable=1"}, &run);
    ASSERT_EQ(dual_out.size(), x.size());
    EXPECT_EQ(run.report["latency_changes"], "");
    for (std::size_t i = 0; i < 2 * 20000; ++i) ASSERT_EQ(dual_out[i], static_cast<float>(x[i])) << i;
    for (std::size_t i = 2 * 20300; i < dual_out.size(); ++i) ASSERT_EQ(dual_out[i], dual[i]) << i;
}

// A look-ahead change moves the audio itself by the new latency. Bypassed
// (the output is then the delayed input, bit for bit), 5 ms -> 20 ms at
// stream frame 10000: before it the compensated output is the input; after the
// fade-out, the 882 frames of the new line and the fade-in (done well before
// frame 12000) it is the input 882 - 221 = 661 frames late, as the host that
// keeps compensating the old 221 frames sees it.
TEST(Lv2Changes, LookaheadChangeDelaysTheOutputByTheNewLatency) {
    TempDir dir;
    const std::string in = dir.file("in.wav");
    const std::vector<double> x = programme(2, 1.0);
    write_audio_file(in, SF_FORMAT_WAV | SF_FORMAT_FLOAT, kRate, 2, x);
    HostRun run;
    const std::vector<double> out = plugin_output(
        kStereo, in, dir.file("out.wav"), {"--set", "enable=0", "--at", "10000:lookahead_ms=20"},
        &run);
    ASSERT_EQ(out.size(), x.size());
    EXPECT_EQ(run.report["latency"], "221");
    // The switch comes in the block 10000-10512, after the 221 frames of fade-out.
    EXPECT_EQ(run.report["latency_changes"], "10000:882 ");
    // The fade-out starts at stream frame 10000, output frame 10000 - 221.
    for (std::size_t i = 0; i < 2 * (10000 - 221); ++i)
        ASSERT_EQ(out[i], static_cast<float>(x[i])) << i;
    const std::size_t late = 2 * (882 - 221);
    for (std::size_t i = 2 * 12000; i < out.size(); ++i)
        ASSERT_EQ(out[i], static_cast<float>(x[i - late])) << i;
}

// --- The meters -------------------------------------------------------------

// The meters over a steady input, after they have settled (the last block)
// or at their highest (the level meters, the input being steady):
// - a sine at -6 dBFS under the defaults (compressor 2:1 above -18 dBFS):
//   its RMS level is 20*log10(0.5/sqrt 2) = -9.03 dBFS, 8.97 dB above the
//   threshold, so the smoothed gain settles at a reduction of 8.97/2 =
//   4.49 dB; the peak (-6 dBFS) stays below the limiter (-2 dBFS);
// - a sine at -20 dBFS (RMS -23 dBFS) lies between the expander and the
//   compressor: no reduction, and the output meter shows the input's peak
//   plus the make-up gain;
// - digital silence closes the gate (1:4 below -70 dBFS drives the gain to
//   0): the reduction meter reads its full scale, 40 dB, and the level
//   meters their floor, -80 dBFS.
TEST(Lv2Meter, ReadingsOfSteadyInputs) {
    const struct {
        const char *name;
        double amplitude;
        Settings settings;
        double reduction, reduction_tolerance;
        double input_level, output_level;  // dBFS; NAN: not checked
    } kRows[] = {
        {"sine -6 dBFS", 0.5, {}, (20 * std::log10(0.5 / std::sqrt(2.0)) + 18) / 2, 0.15,
         20 * std::log10(0.5), NAN},
        {"sine -20 dBFS, make-up 4.5 dB", 0.1, {{"makeup_db", 4.5}}, 0.0, 0.01, -20.0, -15.5},
        {"silence", 0.0, {}, 40.0, 0.0, -80.0, -80.0},
    };
    for (const auto &row : kRows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        const std::string in = dir.file("in.wav");
        write_audio_file(in, SF_FORMAT_WAV | SF_FORMAT_FLOAT, kRate, 2, sine(2, 2.0, row.amplitude));
        HostRun run;
        plugin_output(kStereo, in, dir.file("out.wav"), set_args(row.settings), &run);
        EXPECT_NEAR(std::stod(run.report["last_gain_reduction_db"]), row.reduction,
                    row.reduction_tolerance);
        EXPECT_LE(std::stod(run.report["max_gain_reduction_db"]), 40.0);
        EXPECT_NEAR(std::stod(run.report["max_input_level_db"]), row.input_level, 0.01);
        if (!std::isnan(row.output_level)) {
            EXPECT_NEAR(std::stod(run.report["max_output_level_db"]), row.output_level, 0.01);
        }
    }
}

// --- The true-peak ceiling -------------------------------------------------

// The ceiling after the processor, +6 dB of make-up driving the programme's
// full-scale hits into it: the output measures at or under the ceiling by
// the kit's 16x meter and by libebur128, the plugin's true-peak meter reads
// BS.1770-4 Annex 2's 4x look of the output (held to the ceiling while it
// is on), the latency grows by the ceiling's 161 frames (96 + 66 - 1 at
// 44.1 kHz), and the sound is levelride's with the same ceiling key (float
// files on both sides, so that both limiters hold the same threshold; within
// 4 steps of 16 bits: the plugin's limiter measures the processor's output
// as floats, and its gain follows those peaks).
// At its top value the ceiling is off: the processor's latency alone, and
// the peaks go over.
TEST(Lv2Ceiling, HoldsTheCeilingAsLevelrideDoes) {
    TempDir dir;
    const std::string in = dir.file("in.wav");
    write_audio_file(in, SF_FORMAT_WAV | SF_FORMAT_FLOAT, kRate, 2, programme(2, 1.5));
    const struct { double ceiling; long latency; } kRows[] = {
        {-1.0, 221 + 161}, {-6.0, 221 + 161}, {0.5, 221},
    };
    for (const auto &row : kRows) {
        SCOPED_TRACE(row.ceiling);
        HostRun run;
        const std::vector<double> got = plugin_output(
            kStereo, in, dir.file("out.wav"),
            {"--set", "makeup_db=6", "--set", "ceiling_dbtp=" + std::to_string(row.ceiling)}, &run);
        EXPECT_EQ(std::stol(run.report.at("latency")), row.latency);
        TPMeter meter;
        ASSERT_EQ(truepeak_meter_init(&meter, 2), TRUEPEAK_OK);
        meter.exhaustive = 1;
        truepeak_meter_add(&meter, got.data(), static_cast<long>(got.size() / 2));
        const double ours = truepeak_db(truepeak_meter_peak(&meter));
        truepeak_meter_release(&meter);
        LoudnessMeter ebu;
        ASSERT_EQ(loudness_init(&ebu, kRate, 2, LOUDNESS_TRUE_PEAK), 0);
        ASSERT_EQ(loudness_add(&ebu, got.data(), static_cast<long>(got.size() / 2)), 0);
        LoudnessFigures figures;
        ASSERT_EQ(loudness_figures(&ebu, &figures), 0);
        loudness_release(&ebu);
        const double theirs = loudness_db(figures.true_peak);
        const double metered = std::stod(run.report.at("max_true_peak_db"));
        const double look4x = truepeak_db(annex2::reading(got, 2));
        // The output level meter reads the largest sample the host got,
        // after the limiter where it is on (the samples cut from the head
        // for the latency are the silence of the look-ahead line).
        double sample_peak = 0.0;
        for (const double v : got) sample_peak = std::fmax(sample_peak, std::fabs(v));
        EXPECT_NEAR(std::stod(run.report.at("max_output_level_db")), 20.0 * std::log10(sample_peak), 1e-4);
        if (row.ceiling > 0.0) {
            // The hits, held near full scale by the processor's limiter,
            // then 6 dB of make-up: over every ceiling there is.
            EXPECT_GT(ours, 0.5);
            EXPECT_NEAR(metered, look4x, 0.01);
            continue;
        }
        EXPECT_LE(ours, row.ceiling);
        EXPECT_LE(theirs, row.ceiling);
        EXPECT_GE(ours, row.ceiling - 0.3);
        EXPECT_LE(metered, row.ceiling);
        EXPECT_NEAR(metered, std::fmin(look4x, row.ceiling), 0.01);

        const std::string params = dir.file("ceiling.keyed");
        write_keyed(params, {{"makeup_db", 6}});
        {
            FILE *f = std::fopen(params.c_str(), "a");
            ASSERT_NE(f, nullptr);
            std::fprintf(f, "ceiling_dbtp = %g\n", row.ceiling);
            std::fclose(f);
        }
        const RunResult r = run_program({LEVELRIDE_PATH, in, dir.file("levelride.wav"), params});
        ASSERT_TRUE(r.exited && r.exit_status == 0) << r.describe();
        const AudioFile lr = read_audio_file(dir.file("levelride.wav"));
        const auto skip = static_cast<std::size_t>(2 * row.latency);
        const std::vector<double> expected(lr.samples.begin() + static_cast<long>(skip),
                                           lr.samples.end());
        EXPECT_LE(max_lsb(got, std::vector<double>(expected.begin(),
                                                   expected.begin() + static_cast<long>(got.size()))),
                  4.0);
    }
}

// The meter's hold to the ceiling: a quarter-rate sine whose crests fall on
// points of the 4x look's phase 1, where that phase reads 0.22 dB high.
// Limited to its 16x peak of about -1.2 dBTP at a -1 ceiling, the 4x look
// of the output reads over -1 (-0.98); the meter shows -1.00, as the limiter
// holds. Without the ceiling the meter shows the 4x look as it is.
TEST(Lv2Ceiling, MeterShowsNoMoreThanTheCeiling) {
    TempDir dir;
    const std::string in = dir.file("in.wav");
    const long frames = kRate;
    std::vector<double> x(2 * frames);
    for (long i = 0; i < frames; ++i) {
        const double edge = std::fmin(i, frames - 1 - i) / static_cast<double>(kRate);
        const double fade = edge < 0.01 ? 0.5 - 0.5 * std::cos(M_PI * edge / 0.01) : 1.0;
        x[2 * i] = x[2 * i + 1] = 0.9 * fade * std::sin(M_PI / 2.0 * i + M_PI / 2.0 * 0.625);
    }
    write_audio_file(in, SF_FORMAT_WAV | SF_FORMAT_FLOAT, kRate, 2, x);
    for (const double ceiling : {-1.0, 0.5}) {
        SCOPED_TRACE(ceiling);
        HostRun run;
        const std::vector<double> got =
            plugin_output(kStereo, in, dir.file("out.wav"),
                          {"--set", "compressor_ratio=1", "--set", "limiter_ratio=1", "--set",
                           "ceiling_dbtp=" + std::to_string(ceiling)},
                          &run);
        const double metered = std::stod(run.report.at("max_true_peak_db"));
        const double look4x = truepeak_db(annex2::reading(got, 2));
        if (ceiling > 0.0) {
            EXPECT_NEAR(metered, look4x, 0.01);
            continue;
        }
        EXPECT_GT(look4x, -1.0);
        EXPECT_NEAR(metered, -1.0, 1e-4);
    }
}

// Switched on and off in mid-stream: the latency follows (the host sees
// both changes), the output fades out and back in around each switch
// (no step larger than the programme's own), and no heap call in run().
TEST(Lv2Ceiling, SwitchedInMidStream) {
    TempDir dir;
    const std::string in = dir.file("in.wav");
    write_audio_file(in, SF_FORMAT_WAV | SF_FORMAT_FLOAT, kRate, 2, programme(2, 1.5));
    HostRun plain;
    const std::vector<double> unswitched =
        plugin_output(kStereo, in, dir.file("plain.wav"), {"--no-compensate"}, &plain);
    HostRun run;
    std::vector<std::string> args = {"--no-compensate", "--at", "20000:ceiling_dbtp=-3", "--at",
                                     "45000:ceiling_dbtp=0.5"};
    if (kCountsAllocations) args.push_back("--count-allocations");
    const std::vector<double> got = plugin_output(kStereo, in, dir.file("out.wav"), args, &run);
    const std::string changes = run.report.at("latency_changes");
    EXPECT_NE(changes.find(":382 "), std::string::npos) << changes;
    EXPECT_NE(changes.rfind(":221 "), std::string::npos) << changes;
    if (kCountsAllocations) {
        EXPECT_EQ(run.report.at("allocations"), "0");
    }
    for (int c = 0; c < 2; ++c) {
        EXPECT_LE(max_step(got, 2, c), max_step(unswitched, 2, c) + 1e-6) << c;
    }
}

// --- Sample rates -----------------------------------------------------------

// The latency port declares at most 39071 frames: the largest look-ahead
// (100 ms) at 384 kHz, the highest rate the plugin accepts, plus the
// ceiling's latency there (96 + 1.5 ms - 1 = 671 frames). At that rate the
// latency is exactly that; above it (and below 1 kHz) the plugin refuses to
// instantiate rather than report a latency beyond its port's range.
TEST(Lv2Rates, LatencyWithinItsRangeAtEveryAcceptedRate) {
    const struct {
        int rate;
        const char *ceiling;  // ceiling_dbtp: 0.5 is off
        bool accepted;
        long latency;
    } kRows[] = {
        {1000, "0.5", true, 100},
        {44100, "0.5", true, 4410},
        {384000, "0.5", true, 38400},
        {384000, "-1", true, 39071},
        {384001, "0.5", false, 0},
        {999, "0.5", false, 0},
    };
    for (const auto &row : kRows) {
        SCOPED_TRACE(std::to_string(row.rate) + " Hz, ceiling " + row.ceiling);
        TempDir dir;
        const std::string in = dir.file("in.wav");
        write_audio_file(in, SF_FORMAT_WAV | SF_FORMAT_FLOAT, row.rate, 1,
                         std::vector<double>(static_cast<std::size_t>(row.rate / 5), 0.25));
        const HostRun r = run_host({"--set", "lookahead_ms=100", "--set",
                                    std::string("ceiling_dbtp=") + row.ceiling, kMono, in,
                                    dir.file("out.wav")});
        ASSERT_TRUE(r.result.exited) << r.result.describe();
        EXPECT_EQ(r.result.exit_status == 0, row.accepted) << r.result.describe();
        if (row.accepted) {
            EXPECT_EQ(std::stol(r.report.at("latency")), row.latency);
        } else {
            EXPECT_NE(r.result.err.find("cannot instantiate"), std::string::npos);
        }
    }
}

// --- Silence, denormals, NaN -----------------------------------------------

// A sine at -6 dBFS that drops to -20 dBFS after half a second: the gain
// must follow the drop, which it cannot if a detector is stuck.
std::vector<double> falling_sine(double seconds) {
    std::vector<double> x = sine(2, seconds);
    for (std::size_t i = 2 * 22050; i < x.size(); ++i) x[i] *= 0.2;
    return x;
}

// Each row is a float stereo input: silence must give exact silence;
// denormal input (flushed to zero inside run()) must give silence too; a
// burst of NaNs may only reach the output where the NaNs themselves come
// through, everything else is finite, and a second after the burst the
// output is that of the same input with the burst silenced (the detectors
// have forgotten it).
TEST(Lv2Inputs, SilenceDenormalsAndNaN) {
    const double denormal = 1e-40;  // below FLT_MIN: a float denormal
    const struct {
        const char *name;
        std::vector<double> input;
        bool silent_output;
        long nan_from, nan_to;  // frames where the input is NaN (none: -1)
    } kRows[] = {
        {"digital silence", std::vector<double>(2 * 44100, 0.0), true, -1, -1},
        {"denormals", std::vector<double>(2 * 44100, denormal), true, -1, -1},
        {"NaN burst before a drop in level", falling_sine(1.6), false, 10000, 10010},
    };
    for (const auto &row : kRows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        const std::string in = dir.file("in.wav");
        std::vector<double> x = row.input;
        std::vector<double> clean = row.input;
        for (long f = row.nan_from; f >= 0 && f < row.nan_to; ++f) {
            x[2 * f] = x[2 * f + 1] = NAN;
            clean[2 * f] = clean[2 * f + 1] = 0.0;
        }
        write_audio_file(in, SF_FORMAT_WAV | SF_FORMAT_FLOAT, kRate, 2, x);
        HostRun run;
        const std::vector<double> out = plugin_output(kStereo, in, dir.file("out.wav"), {}, &run);
        ASSERT_EQ(out.size(), x.size());
        EXPECT_EQ(run.report["fp_environment_changes"], "0");
        EXPECT_TRUE(std::isfinite(std::stod(run.report["max_gain_reduction_db"])));
        long nonfinite_elsewhere = 0;
        for (std::size_t i = 0; i < out.size(); ++i) {
            const long frame = static_cast<long>(i / 2);
            const bool burst = frame >= row.nan_from && frame < row.nan_to;
            if (!std::isfinite(out[i])) {
                if (!burst) ++nonfinite_elsewhere;
            } else if (row.silent_output) {
                ASSERT_EQ(out[i], 0.0) << i;
            }
        }
        EXPECT_EQ(nonfinite_elsewhere, 0);
        if (row.nan_from < 0) continue;
        write_audio_file(dir.file("clean.wav"), SF_FORMAT_WAV | SF_FORMAT_FLOAT, kRate, 2, clean);
        const std::vector<double> reference =
            plugin_output(kStereo, dir.file("clean.wav"), dir.file("clean-out.wav"), {});
        const std::size_t from = 2 * static_cast<std::size_t>(row.nan_to + kRate);
        EXPECT_LE(max_lsb(std::vector<double>(out.begin() + static_cast<long>(from), out.end()),
                          std::vector<double>(reference.begin() + static_cast<long>(from),
                                              reference.end())),
                  2.0);
    }
}

// --- No setting gives a gain without bound ----------------------------------

// Every ratio port across its whole range (and beyond it, where the plugin
// takes the nearest bound), on material that starts from digital silence
// and has near-silence and silence later on, where a gate or an expander that raised the level would raise it
// without bound and a compressor or a limiter below 1:1 would raise loud
// passages: the output is finite everywhere and never louder than the input
// (the make-up gain is 0 dB). The ranges themselves keep to the bounds.
TEST(Lv2Ranges, NoRatioRaisesTheLevel) {
    struct Row {
        const char *key;
        double minimum, maximum;  // what the range must keep within
    };
    const Row kRows[] = {
        {"gate_ratio", 0.0, 1.0},
        {"expander_ratio", 0.0, 1.0},
        {"compressor_ratio", 1.0, HUGE_VAL},
        {"limiter_ratio", 1.0, HUGE_VAL},
    };
    TempDir dir;
    const std::string in = dir.file("in.wav");
    // From rest: a tenth of a second of digital silence first, where the
    // detectors' level is -inf.
    std::vector<double> x(2 * kRate / 10, 0.0);
    const std::vector<double> material = programme(2, 1.0);
    x.insert(x.end(), material.begin(), material.end());
    write_audio_file(in, SF_FORMAT_WAV | SF_FORMAT_FLOAT, kRate, 2, x);
    const double input_peak = peak_of(x);
    for (const Row &row : kRows) {
        const KeyedKeyInfo &key = keyed_keys[key_index(row.key)];
        EXPECT_GT(key.minimum, 0.0) << row.key;
        EXPECT_GE(key.minimum, row.minimum) << row.key;
        EXPECT_LE(key.maximum, row.maximum) << row.key;
        // Eight steps from the minimum to the maximum, evenly in the
        // logarithm, then values outside the range on both sides.
        std::vector<double> values;
        for (int i = 0; i <= 8; ++i)
            values.push_back(key.minimum * std::pow(key.maximum / key.minimum, i / 8.0));
        for (double v : {0.01, 0.05, 1.01, 2.0, 20.0, 200.0, -0.2}) values.push_back(v);
        for (double v : values) {
            SCOPED_TRACE(std::string(row.key) + " = " + std::to_string(v));
            // The stage under test over most of the material: the gate
            // below -30 dBFS (the expander above it), the expander below
            // -10 dBFS, the compressor above -60 dBFS, the limiter and the
            // compressor above -40 dBFS. The thresholds stay in their order
            // (gate <= expander <= compressor <= limiter).
            Settings settings = {{row.key, v}};
            const std::string name = row.key;
            if (name == "gate_ratio") settings.insert({{"gate_db", -30}, {"expander_db", -20}});
            if (name == "expander_ratio") settings["expander_db"] = -10;
            if (name == "compressor_ratio") settings.insert({{"compressor_db", -60}, {"expander_db", -70}});
            if (name == "limiter_ratio") settings.insert({{"compressor_db", -40}, {"limiter_db", -40}});
            const std::vector<double> out =
                plugin_output(kStereo, in, dir.file("out.wav"), set_args(settings));
            ASSERT_EQ(out.size(), x.size());
            long nonfinite = 0;
            double peak = 0.0;
            for (double s : out) {
                if (!std::isfinite(s)) ++nonfinite;
                else peak = std::fmax(peak, std::fabs(s));
            }
            EXPECT_EQ(nonfinite, 0);
            EXPECT_LE(peak, input_peak * (1.0 + 1e-6));
        }
    }
}

// A NaN, an infinity or a huge value on a ratio port from the start (from
// rest, where the level is -inf), then the setting back: the output stays
// finite throughout, and a second after the setting is back it is the
// output of a run that never had the bad value (within two 16-bit steps:
// the smoother's state differs only by what it forgot).
TEST(Lv2Ranges, NonFiniteSettingLeavesNothingBehind) {
    TempDir dir;
    const std::string in = dir.file("in.wav");
    std::vector<double> x(2 * kRate / 10, 0.0);
    const std::vector<double> material = programme(2, 2.0);
    x.insert(x.end(), material.begin(), material.end());
    write_audio_file(in, SF_FORMAT_WAV | SF_FORMAT_FLOAT, kRate, 2, x);
    const std::vector<double> reference = plugin_output(kStereo, in, dir.file("reference.wav"), {});
    const long back_at = 20000;
    for (const char *key : {"gate_ratio", "expander_ratio", "compressor_ratio", "limiter_ratio"}) {
        for (const char *bad : {"nan", "inf", "-inf", "1e30", "-1e30"}) {
            SCOPED_TRACE(std::string(key) + " = " + bad);
            char normal[64];
            std::snprintf(normal, sizeof normal, "%ld:%s=%.9g", back_at, key,
                          keyed_keys[key_index(key)].default_value);
            const std::vector<double> out = plugin_output(
                kStereo, in, dir.file("out.wav"),
                {"--set", std::string(key) + "=" + bad, "--at", normal});
            ASSERT_EQ(out.size(), x.size());
            long nonfinite = 0;
            for (double s : out) nonfinite += std::isfinite(s) ? 0 : 1;
            EXPECT_EQ(nonfinite, 0);
            const std::size_t from = 2 * static_cast<std::size_t>(back_at + kRate);
            EXPECT_LE(max_lsb(std::vector<double>(out.begin() + static_cast<long>(from), out.end()),
                              std::vector<double>(reference.begin() + static_cast<long>(from),
                                                  reference.end())),
                      2.0);
        }
    }
}

}  // namespace
