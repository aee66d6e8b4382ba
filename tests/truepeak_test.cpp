// SPDX-License-Identifier: ISC
// The true-peak ceiling and its meter: the meter against the quarter-rate
// sine's known peak and against libebur128; the limiter's output under the
// ceiling by both meters on material with peaks between the samples, at
// three rates; its latency, drain, linked channels, smooth gain, the fast
// path against the exhaustive reference, and the settings it refuses. The
// display meter against BS.1770-4 Annex 2's look by its definition.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "annex2_reference.h"
#include "loudness.h"
#include "peak_material.h"
#include "truepeak.h"

namespace {

using peak_material::Kind;

double meter_peak(const std::vector<double> &x, int channels) {
    TPMeter m;
    EXPECT_EQ(truepeak_meter_init(&m, channels), TRUEPEAK_OK);
    m.exhaustive = 1;  // every point: the reference the limiter is held to
    truepeak_meter_add(&m, x.data(), static_cast<long>(x.size() / channels));
    const double peak = truepeak_meter_peak(&m);
    truepeak_meter_release(&m);
    return peak;
}

double ebur128_peak(const std::vector<double> &x, int rate, int channels) {
    LoudnessMeter m;
    EXPECT_EQ(loudness_init(&m, rate, channels, LOUDNESS_TRUE_PEAK), 0);
    EXPECT_EQ(loudness_add(&m, x.data(), static_cast<long>(x.size() / channels)), 0);
    LoudnessFigures f;
    EXPECT_EQ(loudness_figures(&m, &f), 0);
    loudness_release(&m);
    return f.true_peak;
}

struct Limited {
    std::vector<double> out;  // input frames + latency
    double reduction_db;
    int latency;
    long long refined;
};

// Runs x through a limiter in blocks of `block` frames, then its drain.
Limited limit(const std::vector<double> &x, int rate, int channels, double ceiling_dbtp,
              int block = 4096, double release_ms = TRUEPEAK_DEFAULT_RELEASE_MS,
              bool exhaustive = false, double step = 0.0) {
    TPLimiter l;
    EXPECT_EQ(truepeak_init(&l, rate, channels, ceiling_dbtp, release_ms), TRUEPEAK_OK);
    truepeak_set_output_step(&l, step);
    l.exhaustive = exhaustive ? 1 : 0;
    EXPECT_EQ(truepeak_prepare(&l), TRUEPEAK_OK);
    const int frames = static_cast<int>(x.size() / channels);
    Limited r;
    r.latency = truepeak_latency(&l);
    r.out.assign(static_cast<size_t>(frames + r.latency) * channels, NAN);
    for (int at = 0; at < frames; at += block) {
        const int n = std::min(block, frames - at);
        EXPECT_EQ(truepeak_process(&l, x.data() + static_cast<size_t>(at) * channels, n,
                                   r.out.data() + static_cast<size_t>(at) * channels),
                  n);
    }
    int tail = 0;
    for (int n; (n = truepeak_finish(&l, r.out.data() + static_cast<size_t>(frames + tail) * channels,
                                      7)) > 0;) {
        tail += n;
    }
    EXPECT_EQ(tail, r.latency);
    r.reduction_db = truepeak_max_reduction_db(&l);
    r.refined = l.refined;
    truepeak_release(&l);
    return r;
}

// A sine at a quarter of the rate, 45 degrees from its zero crossings: every
// sample is +-1, the crests lie half-way between samples at sqrt(2).
TEST(TruePeakMeter, QuarterRateSine) {
    for (const int rate : {44100, 48000, 96000}) {
        const auto x = peak_material::make(Kind::quarter_rate_sine, rate, 2, 1.0);
        double sample_peak = 0.0;
        for (const double v : x) sample_peak = std::fmax(sample_peak, std::fabs(v));
        EXPECT_NEAR(sample_peak, 1.0, 1e-9);
        EXPECT_NEAR(truepeak_db(meter_peak(x, 2)), 20.0 * std::log10(std::sqrt(2.0)), 0.005)
            << rate;
    }
}

// The kit's meter and libebur128's on the same material: libebur128 looks
// at 4x (2x at 96 kHz) with a shorter filter, whose ripple reads a tone up
// to 0.11 dB high; it sees fewer points (a 4x look misses up to 0.69 dB of
// a tone near half the rate) and its filter rolls off there, so on the
// clipped master, whose noise reaches half the rate, it reads lower.
TEST(TruePeakMeter, AgreesWithLibebur128) {
    for (const Kind kind : {Kind::quarter_rate_sine, Kind::clipped_master, Kind::speech_like}) {
        for (const int rate : {44100, 48000, 96000}) {
            const auto x = peak_material::make(kind, rate, 2, 2.0);
            const double ours = truepeak_db(meter_peak(x, 2));
            const double theirs = truepeak_db(ebur128_peak(x, rate, 2));
            EXPECT_LE(theirs, ours + 0.12) << peak_material::name(kind) << " " << rate;
            EXPECT_GE(theirs, ours - 1.0) << peak_material::name(kind) << " " << rate;
        }
    }
}

// Material for the meter's fast path besides the peak material: digital
// silence, a steady sine well under full scale, single impulses on silence
// (at the first frame, within a block, at a block's last frame, each
// channel alone), and silence between two bursts of noise.
std::vector<std::pair<std::string, std::vector<double>>> meter_material() {
    const int rate = 48000, frames = rate / 2;
    std::vector<std::pair<std::string, std::vector<double>>> cases;
    for (const Kind kind : {Kind::quarter_rate_sine, Kind::clipped_master, Kind::speech_like}) {
        cases.emplace_back(peak_material::name(kind), peak_material::make(kind, rate, 2, 1.0));
    }
    cases.emplace_back("silence", std::vector<double>(2 * frames, 0.0));
    std::vector<double> sine(2 * frames);
    for (int i = 0; i < frames; ++i) {
        sine[2 * i] = 0.25 * std::sin(2.0 * M_PI * 997.0 * i / rate + 0.3);
        sine[2 * i + 1] = 0.125 * std::sin(2.0 * M_PI * 11025.0 * i / rate);
    }
    cases.emplace_back("steady sines", sine);
    // Loud and low: a window near one level, whose points the display
    // meter bounds by the window's middle and spread.
    std::vector<double> low(2 * frames);
    for (int i = 0; i < frames; ++i) {
        low[2 * i] = 0.95 * std::sin(2.0 * M_PI * 60.0 * i / rate + 0.1);
        low[2 * i + 1] = 0.5 + 0.45 * std::sin(2.0 * M_PI * 90.0 * i / rate);
    }
    cases.emplace_back("loud low sines", low);
    for (const int at : {0, 300, 511, 4095}) {
        std::vector<double> impulse(2 * frames, 0.0);
        impulse[2 * at + (at % 2)] = at == 300 ? -0.7 : 0.9;
        cases.emplace_back("impulse at " + std::to_string(at), impulse);
    }
    std::vector<double> bursts(2 * frames, 0.0);
    uint32_t seed = 12345;
    for (int i = 0; i < frames; ++i) {
        if (i > 2000 && i < 20000) continue;
        for (int c = 0; c < 2; ++c) {
            seed = seed * 1664525u + 1013904223u;
            bursts[2 * i + c] = (static_cast<double>(seed >> 8) / (1 << 24) - 0.5) * (i < 2000 ? 1.6 : 0.4);
        }
    }
    cases.emplace_back("bursts around silence", bursts);
    return cases;
}

// The peaks a meter reads over consecutive blocks of x: with `reset`, the
// peak set to 0 before each block as the plugin does (a reading per block),
// else once at the end (the running peak and the tail).
std::vector<double> meter_readings(const std::vector<double> &x, long block, bool reset, bool exhaustive) {
    TPMeter m;
    EXPECT_EQ(truepeak_meter_init(&m, 2), TRUEPEAK_OK);
    m.exhaustive = exhaustive ? 1 : 0;
    std::vector<double> readings;
    const long frames = static_cast<long>(x.size() / 2);
    for (long at = 0; at < frames; at += block) {
        if (reset) m.peak = 0.0;
        truepeak_meter_add(&m, x.data() + 2 * at, std::min(block, frames - at));
        if (reset) readings.push_back(m.peak);
    }
    if (!reset) readings.push_back(truepeak_meter_peak(&m));
    truepeak_meter_release(&m);
    return readings;
}

// The meter's fast path (the bound, then the 4x points, then all 16 where
// those could pass the peak so far) finds the exhaustive look's peaks
// exactly: the running peak for any split into blocks, and the plugin's
// per-block readings (its blocks are cut into chunks of 256 frames).
// Readings reset every few frames are not held to it: the peak so far is
// then low enough for the 4x rule's premise (a signal under half the rate)
// to decide, and on material with energy near half the rate it can read a
// little under the exhaustive look.
TEST(TruePeakMeter, FastPathFindsTheSamePeak) {
    for (const auto &[name, x] : meter_material()) {
        for (const bool reset : {false, true}) {
            for (const long block : {1L, 7L, 256L, 512L, 4096L, 1L << 30}) {
                if (reset && block < 256) continue;
                EXPECT_EQ(meter_readings(x, block, reset, false), meter_readings(x, block, reset, true))
                    << name << " block " << block << (reset ? " reset" : "");
            }
        }
    }
}

// The readings the fast path agrees with are the true figures: silence
// reads 0, an impulse its own height (the kernel is 1 at its sample and
// under it between), a quarter-rate sine at 45 degrees sqrt(2) times its
// samples.
TEST(TruePeakMeter, KnownPeaks) {
    for (const auto &[name, x] : meter_material()) {
        const double peak = meter_readings(x, 512, false, false)[0];
        if (name == "silence") {
            EXPECT_EQ(peak, 0.0);
        } else if (name == "impulse at 300") {
            EXPECT_EQ(peak, 0.7);
        } else if (name == "impulse at 4095") {
            EXPECT_EQ(peak, 0.9);
        } else if (name == "quarter_rate_sine") {
            EXPECT_NEAR(truepeak_db(peak), 20.0 * std::log10(std::sqrt(2.0)), 0.005);
        }
    }
}

// --- The display meter (BS.1770-4 Annex 2's 4x look) ----------------------

// The readings of a display meter over consecutive blocks of stereo x, as
// planar floats (reset to 0 before each block, as the plugin does per
// run(), or once at the end).
std::vector<double> display_readings(const std::vector<double> &x, long block, bool reset,
                                     bool exhaustive, bool narrow = false) {
    TPDisplayMeter m;
    EXPECT_EQ(truepeak_display_init(&m, 2), TRUEPEAK_OK);
    m.exhaustive = exhaustive ? 1 : 0;
    if (narrow) m.wide = 0;  // SSE's four lanes twice, where AVX2 would be taken
    std::vector<double> readings;
    const long frames = static_cast<long>(x.size() / 2);
    std::vector<float> planar[2];
    for (int c = 0; c < 2; ++c) {
        for (long i = 0; i < frames; ++i) planar[c].push_back(static_cast<float>(x[2 * i + c]));
    }
    for (long at = 0; at < frames; at += block) {
        if (reset) m.peak = 0.0;
        const float *channels[2] = {planar[0].data() + at, planar[1].data() + at};
        truepeak_display_add(&m, channels, std::min(block, frames - at));
        if (reset) readings.push_back(m.peak);
    }
    if (!reset) readings.push_back(m.peak);
    truepeak_display_release(&m);
    return readings;
}

// The skip (no points for a chunk whose window bound cannot pass the
// reading) is exact: the same bits as working out every point, for a
// running reading and for readings reset every block, at any block size;
// and the narrow build gives the wide one's bits.
TEST(TruePeakDisplayMeter, SkipIsExact) {
    for (const auto &[name, x] : meter_material()) {
        for (const bool reset : {false, true}) {
            for (const long block : {1L, 7L, 256L, 300L, 512L, 1L << 30}) {
                const std::vector<double> all = display_readings(x, block, reset, true);
                EXPECT_EQ(display_readings(x, block, reset, false), all)
                    << name << " block " << block << (reset ? " reset" : "");
                EXPECT_EQ(display_readings(x, block, reset, false, true), all)
                    << name << " block " << block << (reset ? " reset" : "") << ", narrow";
            }
        }
    }
}

// The exhaustive reading is the definition's, within the meter's float
// rounding, over the whole stream and per block of 512.
TEST(TruePeakDisplayMeter, ReadsTheAnnex2Look) {
    for (const auto &[name, x] : meter_material()) {
        const double whole = display_readings(x, 1L << 30, false, true)[0];
        std::vector<double> rounded(x.size());
        for (std::size_t i = 0; i < x.size(); ++i) rounded[i] = static_cast<float>(x[i]);
        EXPECT_NEAR(whole, annex2::reading(rounded, 2), 1e-6 * whole) << name;
        const std::vector<double> blocks = display_readings(x, 512, true, true);
        EXPECT_EQ(*std::max_element(blocks.begin(), blocks.end()), whole) << name;
    }
}

// Known peaks: silence reads 0; an impulse its own height (no tap reaches
// 1; the height as a float); a quarter-rate sine what the phases' responses at a quarter of the
// rate give (max over the points of |Im(A H_p e^(i(pi/2 n + phase)))|):
// at 45 degrees (samples +-1, crests sqrt(2) between them) within 0.1 dB
// of +3.01 dBTP, and with its crest on a point of phase 1, 0.22 dB over the
// 16x look (the phase's gain there), which is why the plugin holds its
// reading to the ceiling.
TEST(TruePeakDisplayMeter, KnownPeaks) {
    const int rate = 48000, frames = rate / 2;
    auto reading = [](const std::vector<double> &x) { return display_readings(x, 512, false, false)[0]; };
    EXPECT_EQ(reading(std::vector<double>(2 * frames, 0.0)), 0.0);
    for (const double h : {1.0, -0.7, 0.25}) {
        std::vector<double> impulse(2 * frames, 0.0);
        impulse[2 * 1001 + 1] = h;
        EXPECT_EQ(reading(impulse), std::fabs(static_cast<float>(h))) << h;
    }
    const struct { const char *name; double phase; double sixteen_x_db; } kSines[] = {
        {"45 degrees", M_PI / 4.0, 20.0 * std::log10(std::sqrt(2.0))},
        {"crest on a point of phase 1", M_PI / 2.0 * 0.625, 20.0 * std::log10(std::sqrt(2.0))},
    };
    for (const auto &row : kSines) {
        const double a = std::sqrt(2.0);
        std::vector<double> x(2 * frames);
        for (int i = 0; i < frames; ++i) {
            // faded in and out over 10 ms, as the peak material is (an
            // abrupt edge rings over the crest)
            const double edge = std::fmin(i, frames - 1 - i) / static_cast<double>(rate);
            const double fade = edge < 0.01 ? 0.5 - 0.5 * std::cos(M_PI * edge / 0.01) : 1.0;
            x[2 * i] = x[2 * i + 1] = fade * a * std::sin(M_PI / 2.0 * i + row.phase);
        }
        double expected = 0.0;
        for (int p = 0; p < 4; ++p) {
            std::complex<double> h = 0.0;
            for (int j = 0; j < 12; ++j) h += annex2::tap(p, j) * std::polar(1.0, -M_PI / 2.0 * j);
            for (int n = 0; n < 4; ++n) {
                expected = std::fmax(expected, std::fabs((a * h * std::polar(1.0, M_PI / 2.0 * n + row.phase)).imag()));
            }
        }
        for (int n = 0; n < 4; ++n) expected = std::fmax(expected, std::fabs(a * std::sin(M_PI / 2.0 * n + row.phase)));
        const double got = reading(x);
        SCOPED_TRACE(row.name);
        EXPECT_NEAR(got, expected, 1e-6);
        EXPECT_NEAR(truepeak_db(meter_peak(x, 2)), row.sixteen_x_db, 0.005);
        if (row.phase == M_PI / 4.0) {
            EXPECT_NEAR(truepeak_db(got), 20.0 * std::log10(std::sqrt(2.0)), 0.1);
        } else {
            EXPECT_NEAR(truepeak_db(got) - row.sixteen_x_db, 0.22, 0.01);
        }
    }
}

// Against the 16x look on the peak material: at most 0.23 dB over it (the
// phases' gain). Under it by what a 4x look misses near half the rate
// (0.69 dB of a tone) and what the filter takes off there (it rolls off
// from 0.4 of the rate, where the clipped master's noise reaches): up to
// 1.25 dB on the clipped master.
TEST(TruePeakDisplayMeter, Within4xErrorOf16x) {
    for (const Kind kind : {Kind::quarter_rate_sine, Kind::clipped_master, Kind::speech_like}) {
        for (const int rate : {44100, 48000, 96000}) {
            const auto x = peak_material::make(kind, rate, 2, 1.0);
            const double fine = truepeak_db(meter_peak(x, 2));
            const double display = truepeak_db(display_readings(x, 512, false, false)[0]);
            SCOPED_TRACE(testing::Message() << peak_material::name(kind) << " " << rate);
            EXPECT_LE(display, fine + 0.23);
            EXPECT_GE(display, fine - (kind == Kind::clipped_master ? 1.25 : 0.69));
        }
    }
}

// The display meter and libebur128's look on the same material (the
// JSON's and the report's true peak were libebur128's before): at 44.1 and
// 48 kHz both look at 4x, through short filters whose overreads of a tone
// (0.22 and 0.11 dB) bound how far apart they read one; at 96 kHz
// libebur128 looks at 2x, which can miss more between the samples or,
// through its own filter, read the clipped master's noise higher.
TEST(TruePeakDisplayMeter, AgreesWithLibebur128) {
    for (const Kind kind : {Kind::quarter_rate_sine, Kind::clipped_master, Kind::speech_like}) {
        for (const int rate : {44100, 48000, 96000}) {
            const auto x = peak_material::make(kind, rate, 2, 2.0);
            const double display = truepeak_db(display_readings(x, 512, false, false)[0]);
            const double theirs = truepeak_db(ebur128_peak(x, rate, 2));
            EXPECT_NEAR(display, theirs, rate < 96000 ? 0.33 : 0.7)
                << peak_material::name(kind) << " " << rate;
        }
    }
}

// The ceiling holds by both meters on every material, rate and ceiling,
// and the limiter takes no more than it must: the loudest output peak is
// within 0.25 dB of the ceiling (its margin is 0.2 dB).
TEST(TruePeakLimiter, HoldsTheCeiling) {
    for (const Kind kind : {Kind::quarter_rate_sine, Kind::clipped_master, Kind::speech_like}) {
        for (const int rate : {44100, 48000, 96000}) {
            for (const double ceiling : {-1.0, -0.1, -6.0}) {
                const auto x = peak_material::make(kind, rate, 2, 1.0);
                const Limited r = limit(x, rate, 2, ceiling);
                const double ours = truepeak_db(meter_peak(r.out, 2));
                const double theirs = truepeak_db(ebur128_peak(r.out, rate, 2));
                SCOPED_TRACE(testing::Message() << peak_material::name(kind) << " " << rate
                                                << " Hz, ceiling " << ceiling);
                EXPECT_LE(ours, ceiling);
                EXPECT_LE(theirs, ceiling);
                EXPECT_GE(ours, ceiling - 0.25);
                EXPECT_GT(r.reduction_db, 0.0);
            }
        }
    }
}

// The release moves the gain between peaks: at the fastest it takes
// (25 ms) and at a slow one the ceiling still holds by both meters.
TEST(TruePeakLimiter, HoldsTheCeilingAtEveryRelease) {
    for (const Kind kind : {Kind::clipped_master, Kind::speech_like}) {
        for (const double release : {TRUEPEAK_MIN_RELEASE_MS, 500.0}) {
            const int rate = 48000;
            auto x = peak_material::make(kind, rate, 2, 2.0);
            for (double &v : x) v *= 2.0;  // 6 dB into it
            const Limited r = limit(x, rate, 2, -0.5, 4096, release);
            SCOPED_TRACE(testing::Message() << peak_material::name(kind) << ", release " << release);
            EXPECT_LE(truepeak_db(meter_peak(r.out, 2)), -0.5);
            EXPECT_LE(truepeak_db(ebur128_peak(r.out, rate, 2)), -0.5);
        }
    }
}

// Below the ceiling nothing changes: the output is the input delayed by the
// latency, bit for bit (every gain is the average of ones, exactly 1).
TEST(TruePeakLimiter, QuietInputPassesDelayed) {
    const int rate = 48000;
    auto x = peak_material::make(Kind::speech_like, rate, 2, 1.0);
    for (double &v : x) v *= 0.5;  // 0 dBFS samples, true peak a little above: 6 dB down is clear
    const Limited r = limit(x, rate, 2, -1.0, 333);
    ASSERT_EQ(r.latency, 96 + 72 - 1);  // 1.5 ms look-ahead at 48 kHz: 72 frames
    for (int i = 0; i < r.latency * 2; ++i) EXPECT_EQ(r.out[i], 0.0);
    for (size_t i = 0; i < x.size(); ++i) ASSERT_EQ(r.out[i + r.latency * 2], x[i]) << i;
    EXPECT_EQ(r.reduction_db, 0.0);
}

// One impulse over the ceiling: it comes out `latency` frames late at the
// ceiling's height (its own true peak is itself: a lone sample's
// interpolation never exceeds it), and the gain around it falls and comes
// back without a step: no frame's gain differs from the next by more than
// the reduction over the longer average.
TEST(TruePeakLimiter, ImpulseAtTheCeilingWithSmoothGain) {
    const int rate = 48000;
    std::vector<double> x(rate / 2, 0.25);  // a constant, so the output shows the gain
    x[rate / 4] = 2.0;
    const Limited r = limit(x, rate, 1, -6.0);
    const double ceiling = std::pow(10.0, -6.0 / 20.0);
    const double peak = r.out[rate / 4 + r.latency];
    EXPECT_LE(peak, ceiling);
    EXPECT_GE(peak, ceiling * std::pow(10.0, -0.21 / 20.0));
    EXPECT_LE(truepeak_db(meter_peak(r.out, 1)), -6.0);
    double largest_step = 0.0;
    for (size_t i = static_cast<size_t>(r.latency) + 1; i < x.size(); ++i) {
        if (i == static_cast<size_t>(rate / 4 + r.latency) ||
            i == static_cast<size_t>(rate / 4 + r.latency + 1)) {
            continue;  // the impulse itself
        }
        largest_step = std::fmax(largest_step, std::fabs(r.out[i] - r.out[i - 1]) / 0.25);
    }
    // The gain goes from 1 to peak/2 through two averages of 37 and 36 frames:
    // its steepest step is (1 - g)/37.
    const double g = peak / 2.0;
    EXPECT_LE(largest_step, (1.0 - g) / 37.0 + 1e-12);
    EXPECT_GT(largest_step, 0.0);
}

// Channels are linked: with a loud left and a quiet right, the right
// channel is scaled by the very gain the left gets.
TEST(TruePeakLimiter, LinkedChannels) {
    const int rate = 44100;
    const auto loud = peak_material::make(Kind::clipped_master, rate, 1, 1.0);
    std::vector<double> x(loud.size() * 2);
    for (size_t i = 0; i < loud.size(); ++i) {
        x[2 * i] = loud[i];
        x[2 * i + 1] = 0.01 * std::sin(0.01 * static_cast<double>(i)) + 0.02;
    }
    const Limited r = limit(x, rate, 2, -1.0);
    int compared = 0;
    for (size_t i = 0; i < loud.size(); ++i) {
        const double left_gain = r.out[2 * (i + r.latency)] / x[2 * i];
        const double right_gain = r.out[2 * (i + r.latency) + 1] / x[2 * i + 1];
        if (std::fabs(x[2 * i]) > 0.1) {
            ASSERT_NEAR(left_gain, right_gain, 1e-12) << i;
            ++compared;
        }
    }
    EXPECT_GT(compared, 1000);
    EXPECT_GT(r.reduction_db, 3.0);
}

// Any split into blocks gives the same stream; the fast path (the 4x look
// first) gives bit for bit the exhaustive 16x reference's output, while
// looking at fewer frames in 16 points.
TEST(TruePeakLimiter, BlocksAndFastPathAgree) {
    const int rate = 48000;
    for (const Kind kind : {Kind::clipped_master, Kind::speech_like}) {
        const auto x = peak_material::make(kind, rate, 2, 2.0);
        const Limited reference = limit(x, rate, 2, -1.0, 1 << 30, 60.0, true);
        for (const int block : {1, 7, 256, 1 << 30}) {
            const Limited fast = limit(x, rate, 2, -1.0, block);
            ASSERT_EQ(fast.out.size(), reference.out.size());
            for (size_t i = 0; i < fast.out.size(); ++i) {
                ASSERT_EQ(fast.out[i], reference.out[i]) << peak_material::name(kind) << block << i;
            }
            if (kind == Kind::speech_like) {
                EXPECT_LT(fast.refined, reference.refined);
            }
        }
    }
}

// The output's rounding: with a 16-bit step the threshold sits lower by
// the interpolator's gain on one step, so a file rounded to 16 bits (here
// by floor, the worse way) still measures under the ceiling.
TEST(TruePeakLimiter, RoundedOutputStaysUnder) {
    for (const int rate : {44100, 48000}) {
        const auto x = peak_material::make(Kind::clipped_master, rate, 2, 3.0);
        const double step = 1.0 / 32768.0;
        Limited r = limit(x, rate, 2, -0.1, 4096, 60.0, false, step);
        for (double &v : r.out) v = std::floor(v / step) * step;
        EXPECT_LE(truepeak_db(meter_peak(r.out, 2)), -0.1) << rate;
        EXPECT_LE(truepeak_db(ebur128_peak(r.out, rate, 2)), -0.1) << rate;
    }
}

// Settings out of range: the error code names which.
TEST(TruePeakLimiter, RefusesBadSettings) {
    const struct { double rate; int channels; double ceiling, release; int code; } kCases[] = {
        {48000, 2, -1.0, 60.0, TRUEPEAK_OK},
        {48000, 2, 0.0, 60.0, TRUEPEAK_OK},        // 0 dBTP is allowed
        {48000, 2, -30.0, 60.0, TRUEPEAK_OK},      // and so is -30
        {48000, 2, 0.5, 60.0, TRUEPEAK_BAD_CEILING},
        {48000, 2, -30.5, 60.0, TRUEPEAK_BAD_CEILING},
        {48000, 2, NAN, 60.0, TRUEPEAK_BAD_CEILING},
        {48000, 2, -1.0, 25.0, TRUEPEAK_OK},       // the fastest release
        {48000, 2, -1.0, 24.9, TRUEPEAK_BAD_RELEASE},
        {48000, 2, -1.0, 0.0, TRUEPEAK_BAD_RELEASE},
        {48000, 2, -1.0, -5.0, TRUEPEAK_BAD_RELEASE},
        {48000, 2, -1.0, NAN, TRUEPEAK_BAD_RELEASE},
        {4000, 2, -1.0, 60.0, TRUEPEAK_BAD_RATE},
        {48000, 0, -1.0, 60.0, TRUEPEAK_BAD_CHANNELS},
        {48000, 65, -1.0, 60.0, TRUEPEAK_BAD_CHANNELS},
    };
    for (const auto &c : kCases) {
        TPLimiter l;
        EXPECT_EQ(truepeak_init(&l, c.rate, c.channels, c.ceiling, c.release), c.code)
            << c.rate << " " << c.channels << " " << c.ceiling << " " << c.release;
        truepeak_release(&l);
    }
    TPLimiter unprepared;
    ASSERT_EQ(truepeak_init(&unprepared, 48000, 1, -1.0, 60.0), TRUEPEAK_OK);
    double in = 0.0, out = 0.0;
    EXPECT_EQ(truepeak_process(&unprepared, &in, 1, &out), -1);
}

}  // namespace
