// SPDX-License-Identifier: ISC
// The front end's per-block counts and levels against plain loops written
// from their definitions, over every kind of awkward sample, every vector
// tail and alignment, and streams cut into blocks of every size.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "block_stats.h"

// The same tests for the baseline build of the loops, under their own name.
#ifdef SOUNDKIT_BLOCK_STATS_BASELINE
#define BLOCK_STATS BlockStatsBaseline
#else
#define BLOCK_STATS BlockStats
#endif

namespace {

using frontend::StreamLevels;

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Samples on and around every boundary the counts and levels draw.
const double kAwkward[] = {
    kNaN, -kNaN, kInf, -kInf, 1.0, -1.0, std::nextafter(1.0, 2.0), -std::nextafter(1.0, 2.0),
    std::nextafter(1.0, 0.0), DBL_MAX, -DBL_MAX, DBL_MIN, 4.9e-324, -4.9e-324, 0.0, -0.0,
    1.5, -3.0, 0.5,
};

// A stream mixing the awkward samples among ordinary ones whose magnitudes
// span many orders, so that a sum of squares added in another order comes
// out different in its last bits.
std::vector<double> stream(int n, unsigned seed, bool awkward) {
    std::vector<double> x(n);
    std::uint32_t r = seed;
    for (int i = 0; i < n; ++i) {
        r = r * 1664525u + 1013904223u;
        if (awkward && r % 7 == 0) {
            x[i] = kAwkward[(r >> 8) % (sizeof kAwkward / sizeof *kAwkward)];
        } else {
            const double mantissa = static_cast<double>(r >> 8) / 16777216.0 - 0.5;
            x[i] = mantissa * std::pow(10.0, -static_cast<int>((r >> 3) % 9));
        }
    }
    return x;
}

long long plain_nonfinite(const double *x, int n) {
    long long c = 0;
    for (int i = 0; i < n; ++i) c += !std::isfinite(x[i]);
    return c;
}

long long plain_beyond(const double *x, int n) {
    long long c = 0;
    for (int i = 0; i < n; ++i) c += std::fabs(x[i]) > 1.0;
    return c;
}

// The levels as their definition reads: over the finite samples, in order.
StreamLevels plain_levels(const std::vector<double> &x) {
    StreamLevels l;
    for (const double v : x) {
        if (!std::isfinite(v)) {
            ++l.nonfinite;
            continue;
        }
        if (std::fabs(v) > l.peak) l.peak = std::fabs(v);
        l.sum_squares += v * v;
    }
    return l;
}

void expect_same(const StreamLevels &got, const StreamLevels &want, const char *which) {
    // Bit for bit: == would take -0.0 for +0.0.
    EXPECT_EQ(std::signbit(got.peak), std::signbit(want.peak)) << which;
    EXPECT_EQ(got.peak, want.peak) << which;
    EXPECT_EQ(got.sum_squares, want.sum_squares) << which;
    EXPECT_EQ(got.nonfinite, want.nonfinite) << which;
}

TEST(BLOCK_STATS, AWorkedBlock) {
    // NaN and Inf are not finite; |2.0| and Inf are beyond full scale, the
    // NaN and -1.0 are not; the finite squares 0.25 + 0.0625 + 1 + 4.
    const double x[] = {0.5, kNaN, -0.25, kInf, -1.0, 2.0};
    EXPECT_EQ(frontend::count_nonfinite(x, 6), 2);
    EXPECT_EQ(frontend::count_beyond_full_scale(x, 6), 2);
    StreamLevels a, b;
    frontend::measure_levels(x, 6, &a, nullptr, 0, &b);
    EXPECT_EQ(a.peak, 2.0);
    EXPECT_EQ(a.sum_squares, 5.3125);
    EXPECT_EQ(a.nonfinite, 2);
    expect_same(b, StreamLevels{}, "empty");
    // A square beyond the largest double is counted as infinite, as a plain
    // sum has it.
    const double huge[] = {1e200, 0.5};
    frontend::measure_levels(huge, 2, &a, nullptr, 0, &b);
    EXPECT_EQ(a.peak, 1e200);
    EXPECT_EQ(a.sum_squares, kInf);
    // An output that saturates (an integer encoding) holds full scale where
    // the samples are beyond it: peak 1, squares 0.25 + 1 + 1 + 0.5625.
    const double y[] = {0.5, -1.5, kNaN, 2.0, -0.75, kInf};
    StreamLevels in, saturated, plain;
    long long clipped = 0;
    frontend::measure_levels(nullptr, 0, &in, y, 6, &saturated, &clipped);
    EXPECT_EQ(saturated.peak, 1.0);
    EXPECT_EQ(saturated.sum_squares, 2.8125);
    EXPECT_EQ(saturated.nonfinite, 2);
    frontend::measure_levels(nullptr, 0, &in, y, 6, &plain);
    EXPECT_EQ(plain.peak, 2.0);
    EXPECT_EQ(plain.sum_squares, 7.0625);
}

// Every length across several vector widths, at every alignment.
TEST(BLOCK_STATS, CountsMatchPlainLoopsAtEveryLengthAndAlignment) {
    const std::vector<double> in = stream(700, 1, true), out = stream(700, 2, true);
    for (int offset = 0; offset < 4; ++offset) {
        for (int n = 0; n <= 600; n += n < 70 ? 1 : 37) {
            const double *x = in.data() + offset, *y = out.data() + offset;
            SCOPED_TRACE(testing::Message() << "offset " << offset << ", length " << n);
            EXPECT_EQ(frontend::count_nonfinite(x, n), plain_nonfinite(x, n));
            EXPECT_EQ(frontend::count_beyond_full_scale(y, n), plain_beyond(y, n));
            // Input and output of one block, also of different lengths.
            for (const int out_n : {n, n / 2, n + 13}) {
                long long nonfinite = 5, beyond = 7;  // added to
                frontend::count_block(x, n, y, out_n, &nonfinite, &beyond);
                EXPECT_EQ(nonfinite, 5 + plain_nonfinite(x, n));
                EXPECT_EQ(beyond, 7 + plain_beyond(y, out_n));
            }
        }
    }
}

// The levels of a stream fed block by block are those of one plain loop over
// it, whatever the blocks: the sums bit for bit.
TEST(BLOCK_STATS, LevelsOfAStreamInAnyBlocksAreThoseOfOnePlainLoop) {
    struct Case {
        const char *name;
        bool awkward;
        std::vector<int> blocks;  // input block lengths, repeated; output one longer or shorter
        int out_extra;
    };
    const Case cases[] = {
        {"ordinary samples, the programs' blocks", false, {256}, 0},
        {"awkward samples, the programs' blocks", true, {256}, 0},
        {"awkward samples, odd blocks", true, {1, 3, 255, 257, 600, 4, 2}, 0},
        {"output blocks longer than the input's", true, {100, 31, 256}, 5},
        {"output blocks shorter than the input's", true, {300, 17}, -3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<double> in = stream(5000, 3, c.awkward), out = stream(6000, 4, c.awkward);
        StreamLevels got_in, got_out;
        std::size_t at_in = 0, at_out = 0;
        for (std::size_t k = 0; at_in < in.size(); ++k) {
            const int block = c.blocks[k % c.blocks.size()];
            const int n = static_cast<int>(std::min<std::size_t>(block, in.size() - at_in));
            const int m = std::max(0, n + c.out_extra);
            frontend::measure_levels(in.data() + at_in, n, &got_in, out.data() + at_out, m, &got_out);
            at_in += n;
            at_out += m;
        }
        // The drain: output without input.
        frontend::measure_levels(nullptr, 0, &got_in, out.data() + at_out, 300, &got_out);
        at_out += 300;
        expect_same(got_in, plain_levels(in), "input");
        expect_same(got_out, plain_levels({out.begin(), out.begin() + static_cast<long>(at_out)}),
                    "output");
    }
}

}  // namespace
