// SPDX-License-Identifier: ISC
// Spans of blocks through the dynamics processor against the same stream
// block by block, as levelride watches it: the same samples, statistics and
// state bit for bit, and the same gain figures, on streams whose spans fall
// wholly above the gate threshold, wholly under it, or across it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <soundkit/dynamics.h>

#include "dynamics_internal.h"
#include "gain_watch.h"

namespace {

constexpr int kBlock = 256;

struct Settings {
    const char *name;
    double D;
    int SRR;
    double RT;
    double TAV;
};

// examples/musical.params (gate at -66 dBFS), at SRR 1 and 16, with its
// slow release and averaging and with fast ones (the gate then opens and
// closes within a span).
const Settings kSettings[] = {
    {"musical", 220, 1, 0.0001, 0.0002},
    {"musical-fast", 220, 1, 0.01, 0.01},
    {"srr16-fast", 220, 16, 0.01, 0.01},
    {"odd-line-fast", 37, 1, 0.01, 0.01},
};

DRCvar record(const Settings &s) {
    DRCvar dy = {};
    int err = 0;
    dynamics_init(s.D, s.SRR, 0.1, s.RT, s.TAV, -33, -27, -9, -1.5, 0.2, 0.5, 2, 10, 1, 0.01, &err,
                  &dy);
    EXPECT_EQ(dynamics_prepare(&dy), 0);
    return dy;
}

double noise(std::uint32_t *r) {
    *r = *r * 1664525u + 1013904223u;
    return static_cast<double>(*r >> 8) / 8388608.0 - 1.0;
}

// The streams: loud and very quiet stretches of lengths that are no
// multiple of a block (the gate opens and closes inside spans), a steady
// square wave (a gain that stays exactly the same over many blocks, so that
// the first of equal smallest gains must be the one kept), silence before
// a signal (the processor's shortcut for settled silence), and non-finite
// samples (gain computations on a NaN level).
std::vector<double> input(const std::string &kind, int n) {
    std::vector<double> x(n);
    std::uint32_t r = 12345;
    for (int i = 0; i < n; ++i) {
        if (kind == "crossings") {
            // Loud, then quiet for long enough that even the slow settings'
            // levels fall under the gate threshold, then loud again.
            const int at = i % 100003;
            x[i] = noise(&r) * (at < 9001 ? 0.5 : at < 9001 + 777 ? 2e-3 : 1e-5);
        } else if (kind == "steady") {
            x[i] = (i / 50) % 2 == 0 ? 0.25 : -0.25;
        } else if (kind == "silence-then-signal") {
            x[i] = i < n / 2 ? 0.0 : 0.7 * std::sin(0.01 * i);
        } else {  // nonfinite
            x[i] = 0.3 * noise(&r);
            if (i % 9001 == 17) x[i] = std::numeric_limits<double>::quiet_NaN();
            if (i % 12007 == 5) x[i] = -std::numeric_limits<double>::infinity();
        }
    }
    return x;
}

struct Watched {
    std::vector<double> out;
    frontend::GainFigures figures;
    DRCvar dy;
};

// Block by block, as levelride's process and observer do it.
Watched by_blocks(const Settings &s, const std::vector<double> &x) {
    Watched w{std::vector<double>(x.size()), {}, record(s)};
    frontend::GainWatch watch;
    const int n = static_cast<int>(x.size());
    for (int at = 0; at < n; at += kBlock) {
        const int length = std::min(kBlock, n - at);
        frontend::gain_watch_begin(&w.dy, &watch);
        EXPECT_EQ(soundkit::process_keeping_curve(x.data() + at, nullptr, length, &w.dy,
                                                  w.out.data() + at),
                  length);
        frontend::gain_watch_end(&w.dy, length, &watch);
        frontend::gain_watch_observed(&watch, false);
    }
    w.figures = watch.figures;
    dynamics_release(&w.dy);
    return w;
}

// In spans of `span` samples (the last one shorter), each block of a span
// then told to the watch as the stream loop does.
Watched by_spans(const Settings &s, const std::vector<double> &x, int span) {
    Watched w{std::vector<double>(x.size()), {}, record(s)};
    frontend::GainWatch watch;
    frontend::GainSpan spans;
    EXPECT_EQ(frontend::gain_span_start(&spans, w.dy, kBlock), frontend::kSpanBlocks * kBlock);
    const int n = static_cast<int>(x.size());
    for (int at = 0; at < n; at += span) {
        const int length = std::min(span, n - at);
        EXPECT_EQ(frontend::gain_watch_span(&w.dy, x.data() + at, length, w.out.data() + at,
                                            &watch, &spans),
                  length);
        for (int b = 0; b < length; b += kBlock) frontend::gain_watch_observed(&watch, false);
    }
    w.figures = watch.figures;
    dynamics_release(&w.dy);
    return w;
}

void expect_same(const Watched &a, const Watched &b) {
    ASSERT_EQ(a.out.size(), b.out.size());
    EXPECT_EQ(std::memcmp(a.out.data(), b.out.data(), a.out.size() * sizeof(double)), 0);
    EXPECT_EQ(a.figures.open_seen, b.figures.open_seen);
    EXPECT_EQ(a.figures.open_min_gain, b.figures.open_min_gain);
    EXPECT_EQ(a.figures.open_min_at, b.figures.open_min_at);
    EXPECT_EQ(a.figures.gate_seen, b.figures.gate_seen);
    EXPECT_EQ(a.figures.gate_min_gain, b.figures.gate_min_gain);
    EXPECT_EQ(a.figures.gate_min_at, b.figures.gate_min_at);
    for (int r = 0; r < 6; ++r) {
        EXPECT_EQ(a.dy.stats.gain_computations[r], b.dy.stats.gain_computations[r]) << "region " << r;
    }
    EXPECT_EQ(a.dy.stats.nonfinite_samples, b.dy.stats.nonfinite_samples);
    EXPECT_EQ(a.dy.stats.min_gain, b.dy.stats.min_gain);
    EXPECT_EQ(a.dy.stats.min_gain_at, b.dy.stats.min_gain_at);
    EXPECT_EQ(std::memcmp(a.dy.g, b.dy.g, sizeof a.dy.g), 0);
    EXPECT_EQ(std::memcmp(a.dy.Xpeak, b.dy.Xpeak, sizeof a.dy.Xpeak), 0);
    EXPECT_EQ(std::memcmp(a.dy.Xrms, b.dy.Xrms, sizeof a.dy.Xrms), 0);
    EXPECT_EQ(a.dy.c_srr, b.dy.c_srr);
    EXPECT_EQ(a.dy.detector_samples, b.dy.detector_samples);
}

TEST(GainSpans, FiguresAndSamplesAreThoseOfTheBlocks) {
    const int n = 323457;  // no whole number of blocks, nor of spans
    for (const Settings &s : kSettings) {
        for (const char *kind : {"crossings", "steady", "silence-then-signal", "nonfinite"}) {
            const std::vector<double> x = input(kind, n);
            const Watched blocks = by_blocks(s, x);
            for (int span : {2 * kBlock, 5 * kBlock, frontend::kSpanBlocks * kBlock}) {
                SCOPED_TRACE(std::string(s.name) + ", " + kind + ", spans of " +
                             std::to_string(span));
                expect_same(blocks, by_spans(s, x, span));
            }
        }
    }
}

// The crossings stream does reach both sides of the threshold at every
// setting, so that spans with computations on both sides are among those
// compared above.
TEST(GainSpans, CrossingsReachBothSidesOfTheGate) {
    for (const Settings &s : kSettings) {
        const Watched blocks = by_blocks(s, input("crossings", 323457));
        EXPECT_TRUE(blocks.figures.open_seen) << s.name;
        EXPECT_TRUE(blocks.figures.gate_seen) << s.name;
    }
}

// No spans where the record's output is not as long as its input (no
// look-ahead line), nor where its line is longer than a span.
TEST(GainSpans, NotForRecordsWithoutALineOrWithALongOne) {
    for (double D : {0.0, static_cast<double>(frontend::kSpanBlocks * kBlock) + 5}) {
        DRCvar dy = record({"", D, 1, 0.01, 0.01});
        frontend::GainSpan spans;
        EXPECT_EQ(frontend::gain_span_start(&spans, dy, kBlock), 0) << "D = " << D;
        dynamics_release(&dy);
    }
}

}  // namespace
