// SPDX-License-Identifier: ISC
// The loudness meter on signals whose figures follow from BS.1770 and the
// EBU's test signals: a full-scale-relative sine's loudness, the range of two
// levels, the true peak of a quarter-rate sine, and the streams that have
// no integrated loudness; the stream meter's true peak (the kit's own 4x
// look) against the display meter it runs and against libebur128's.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "loudness.h"
#include "stream_loudness.h"
#include "truepeak.h"

namespace {

// `seconds` of a sine of `hz` at `dbfs` peak in every channel.
std::vector<double> sine(int rate, int channels, double seconds, double hz, double dbfs,
                         double phase = 0.0) {
    const long frames = std::lround(seconds * rate);
    const double a = std::pow(10.0, dbfs / 20.0);
    std::vector<double> x(static_cast<size_t>(frames) * channels);
    for (long i = 0; i < frames; ++i) {
        const double v = a * std::sin(2.0 * M_PI * hz * i / rate + phase);
        for (int c = 0; c < channels; ++c) x[static_cast<size_t>(i) * channels + c] = v;
    }
    return x;
}

LoudnessFigures measure(const std::vector<double> &x, int rate, int channels,
                        LoudnessMeter *keep = nullptr) {
    LoudnessMeter m;
    EXPECT_EQ(loudness_init(&m, rate, channels, LOUDNESS_ALL), 0);
    // In uneven blocks, as a run hands them over.
    const long frames = static_cast<long>(x.size()) / channels;
    for (long at = 0, step = 1; at < frames; at += step, step = step * 3 % 4097 + 1) {
        const long n = std::min(step, frames - at);
        EXPECT_EQ(loudness_add(&m, x.data() + at * channels, n), 0);
    }
    LoudnessFigures f;
    EXPECT_EQ(loudness_figures(&m, &f), 0);
    if (keep != nullptr) {
        *keep = m;
    } else {
        loudness_release(&m);
    }
    return f;
}

// A sine's loudness: -0.691 + 10 log10(sum over channels of its mean square
// after the K filter), the filter being within 0.1 dB of 0 dB at 1 kHz. So a
// stereo 1 kHz sine at -23 dBFS peak is -23 LUFS (the EBU's own check), mono
// is 3 LU less.
TEST(LoudnessMeter, SineLoudness) {
    struct Case {
        int rate, channels;
        double dbfs, lufs;
    } cases[] = {
        {48000, 2, -23.0, -23.0}, {44100, 2, -23.0, -23.0}, {96000, 2, -23.0, -23.0},
        {48000, 1, -23.0, -26.01}, {48000, 2, -3.0, -3.0},   {48000, 2, -60.0, -60.0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.channels << " ch, " << c.dbfs);
        const LoudnessFigures f = measure(sine(c.rate, c.channels, 10.0, 997.0, c.dbfs), c.rate,
                                          c.channels);
        ASSERT_EQ(f.status, LOUDNESS_MEASURED);
        EXPECT_NEAR(f.integrated_lufs, c.lufs, 0.1);
        EXPECT_NEAR(loudness_db(f.sample_peak), c.dbfs, 0.01);
        ASSERT_TRUE(f.has_range);
        EXPECT_NEAR(f.range_lu, 0.0, 0.1);  // one steady level
        EXPECT_EQ(f.frames, 480000LL * c.rate / 48000);
    }
}

// EBU Tech 3342's first case: 20 s at -20 LUFS, then 20 s at -30 LUFS,
// a range of 10 LU.
TEST(LoudnessMeter, RangeOfTwoLevels) {
    std::vector<double> x = sine(48000, 2, 20.0, 997.0, -20.0);
    const std::vector<double> quiet = sine(48000, 2, 20.0, 997.0, -30.0);
    x.insert(x.end(), quiet.begin(), quiet.end());
    const LoudnessFigures f = measure(x, 48000, 2);
    ASSERT_EQ(f.status, LOUDNESS_MEASURED);
    ASSERT_TRUE(f.has_range);
    EXPECT_NEAR(f.range_lu, 10.0, 0.3);
    // Relative gate: the mean of both is -22.6 LUFS, its gate -32.6: both
    // halves count, and the mean of their energies is 10 log10((1 + 0.1) / 2) - 20.
    EXPECT_NEAR(f.integrated_lufs, 10.0 * std::log10(1.1 / 2.0) - 20.0, 0.1);
}

// A sine at a quarter of the rate, 45 degrees off its samples: every sample
// is +-0.707 of the crest, so a sample peak of 0 dBFS hides a true peak of
// +3.01 dBTP. libebur128's 4x interpolator reads a little high this close to
// a quarter of the rate (its filter's ripple): +3.11 at 44.1 and 48 kHz.
TEST(LoudnessMeter, TruePeakBetweenSamples) {
    for (int rate : {44100, 48000}) {
        SCOPED_TRACE(rate);
        const std::vector<double> x =
            sine(rate, 2, 1.0, rate / 4.0, 20.0 * std::log10(std::sqrt(2.0)), M_PI / 4.0);
        const LoudnessFigures f = measure(x, rate, 2);
        EXPECT_NEAR(loudness_db(f.sample_peak), 0.0, 1e-9);
        ASSERT_TRUE(f.has_true_peak);
        EXPECT_GE(loudness_db(f.true_peak), 3.0);
        EXPECT_LE(loudness_db(f.true_peak), 3.15);
    }
}

// The stream meter fed in pieces of any number of samples (frames cut
// across): its loudness is libebur128's, bit for bit; its true peak is the
// display meter's reading of the whole stream (the points after the last
// sample included), within 0.33 dB of libebur128's 4x look (0.7 at 96 kHz,
// where libebur128 looks at 2x), never under the sample peak; a NaN leaves
// it without one, as libebur128's meter is.
TEST(StreamLoudness, TruePeakIsTheKitsFourTimesLook) {
    for (int rate : {44100, 48000, 96000}) {
        SCOPED_TRACE(rate);
        for (const double phase : {M_PI / 4.0, 0.3}) {
            std::vector<double> x = sine(rate, 2, 1.0, rate / 4.0, 20.0 * std::log10(std::sqrt(2.0)), phase);
            for (size_t i = 0; i < x.size(); i += 2) x[i] *= 0.5;  // the channels apart
            loudness::StreamLoudness stream;
            ASSERT_TRUE(stream.start(rate, 2, LOUDNESS_ALL));
            for (size_t at = 0, step = 1; at < x.size(); at += step, step = step * 5 % 3001 + 1) {
                stream.add(x.data() + at, static_cast<int>(std::min(step, x.size() - at)));
            }
            LoudnessFigures got;
            ASSERT_TRUE(stream.figures(&got));

            TPDisplayMeter display;
            ASSERT_EQ(truepeak_display_init(&display, 2), TRUEPEAK_OK);
            std::vector<float> left, right;
            for (size_t i = 0; i < x.size(); i += 2) {
                left.push_back(static_cast<float>(x[i]));
                right.push_back(static_cast<float>(x[i + 1]));
            }
            const float *channels[2] = {left.data(), right.data()};
            truepeak_display_add(&display, channels, static_cast<long>(left.size()));
            const double expected = truepeak_display_peak(&display);
            truepeak_display_release(&display);

            const LoudnessFigures theirs = measure(x, rate, 2);
            ASSERT_TRUE(got.has_true_peak);
            EXPECT_EQ(got.true_peak, std::fmax(expected, got.sample_peak));
            EXPECT_GE(got.true_peak, got.sample_peak);
            EXPECT_NEAR(loudness_db(got.true_peak), loudness_db(theirs.true_peak), rate < 96000 ? 0.33 : 0.7);
            EXPECT_EQ(got.integrated_lufs, theirs.integrated_lufs);
            EXPECT_EQ(got.range_lu, theirs.range_lu);
            EXPECT_EQ(got.sample_peak, theirs.sample_peak);
        }
    }
    std::vector<double> with_nan = sine(48000, 2, 1.0, 997.0, -20.0);
    with_nan[777] = std::numeric_limits<double>::quiet_NaN();
    loudness::StreamLoudness stream;
    ASSERT_TRUE(stream.start(48000, 2, LOUDNESS_ALL));
    stream.add(with_nan.data(), static_cast<int>(with_nan.size()));
    LoudnessFigures f;
    ASSERT_TRUE(stream.figures(&f));
    EXPECT_EQ(f.status, LOUDNESS_NONFINITE);
    EXPECT_FALSE(f.has_true_peak);
}

// Streams without an integrated loudness: a status and no NaN anywhere.
TEST(LoudnessMeter, NoIntegratedLoudness) {
    std::vector<double> with_nan = sine(48000, 2, 2.0, 997.0, -20.0);
    with_nan[1001] = std::numeric_limits<double>::quiet_NaN();
    const struct Case {
        const char *name;
        std::vector<double> x;
        LoudnessStatus status;
    } cases[] = {
        {"silence", std::vector<double>(48000 * 2 * 5, 0.0), LOUDNESS_SILENT},
        {"399 ms", sine(48000, 2, 0.399, 997.0, -20.0), LOUDNESS_TOO_SHORT},
        {"nothing", {}, LOUDNESS_TOO_SHORT},
        {"-80 dBFS", sine(48000, 2, 5.0, 997.0, -80.0), LOUDNESS_BELOW_GATE},
        {"a NaN", with_nan, LOUDNESS_NONFINITE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const LoudnessFigures f = measure(c.x, 48000, 2);
        EXPECT_EQ(f.status, c.status);
        EXPECT_EQ(f.integrated_lufs, 0.0);
        EXPECT_FALSE(f.has_range);
        EXPECT_TRUE(std::isfinite(f.sample_peak));
        EXPECT_TRUE(std::isfinite(f.true_peak));
        EXPECT_STRNE(loudness_status_text(f.status), "");
    }
    // 400 ms is one whole block: measured.
    EXPECT_EQ(measure(sine(48000, 2, 0.4, 997.0, -20.0), 48000, 2).status, LOUDNESS_MEASURED);
}

// The short-term loudness follows the last 3 s.
TEST(LoudnessMeter, ShortTerm) {
    std::vector<double> x = sine(48000, 2, 5.0, 997.0, -20.0);
    LoudnessMeter m;
    measure(x, 48000, 2, &m);
    EXPECT_NEAR(loudness_shortterm(&m), -20.0, 0.1);
    const std::vector<double> quiet = sine(48000, 2, 3.0, 997.0, -40.0);
    ASSERT_EQ(loudness_add(&m, quiet.data(), 3 * 48000), 0);
    EXPECT_NEAR(loudness_shortterm(&m), -40.0, 0.1);
    const std::vector<double> silence(48000 * 2 * 3, 0.0);
    ASSERT_EQ(loudness_add(&m, silence.data(), 3 * 48000), 0);
    EXPECT_LT(loudness_shortterm(&m), -90.0);  // the K filter's decaying tail
    loudness_release(&m);
    loudness_release(&m);  // harmless twice
}

TEST(LoudnessMeter, RefusesOutOfRange) {
    LoudnessMeter m;
    EXPECT_EQ(loudness_init(&m, 48000, 0, LOUDNESS_ALL), -1);
    EXPECT_EQ(loudness_init(&m, 1000, 2, LOUDNESS_ALL), -1);
    loudness_release(&m);
}

}  // namespace
