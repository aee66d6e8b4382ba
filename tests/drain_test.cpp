// SPDX-License-Identifier: ISC
// The programs empty a look-ahead or lag line by feeding it floor(D) samples
// of silence in blocks of bounded size, never one block of D samples. That
// must give exactly the samples of the modules' own drain (one call with an
// empty block), for whole and fractional delays, short and longer than a
// block, and whatever the drain's block size.
#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <vector>

#include "delay.h"
#include "dynamics.h"

namespace {

constexpr int kStreamSamples = 1000;  // blocks of 256, 256, 256, 232

std::vector<double> stream() {
    std::vector<double> x(kStreamSamples);
    for (int n = 0; n < kStreamSamples; ++n) {
        x[n] = 0.9 * std::sin(0.031 * n + 0.2) * std::sin(0.0047 * n + 0.3);
    }
    return x;
}

// (x[0] is not 0: a detector at 0 reads -inf, and the gate turns that into
// an infinite gain.)

// Blocks of 256 through process(in, length, out), then the drain either as
// the module's own (length 0) or as silence blocks of drain_block samples.
template <typename Process>
std::vector<double> run(Process process, double d, int drain_block) {
    const std::vector<double> x = stream();
    std::vector<double> y;
    std::vector<double> out(4096);
    for (int start = 0; start < kStreamSamples; start += 256) {
        const int n = std::min(256, kStreamSamples - start);
        const int m = process(x.data() + start, n, out.data());
        y.insert(y.end(), out.begin(), out.begin() + m);
    }
    const long long drain = static_cast<long long>(std::floor(d));
    if (drain_block == 0) {
        std::vector<double> tail(static_cast<std::size_t>(drain) + 1);
        const int m = process(nullptr, 0, tail.data());
        EXPECT_EQ(m, drain);
        y.insert(y.end(), tail.begin(), tail.begin() + m);
        return y;
    }
    const std::vector<double> silence(static_cast<std::size_t>(drain_block), 0.0);
    for (long long left = drain; left > 0; left -= drain_block) {
        const int n = static_cast<int>(std::min<long long>(left, drain_block));
        const int m = process(silence.data(), n, out.data());
        EXPECT_EQ(m, n);
        y.insert(y.end(), out.begin(), out.begin() + m);
    }
    return y;
}

struct DrainCase {
    double d;
    int drain_block;
};

// Named in test output by its values (not its bytes, which include padding).
void PrintTo(const DrainCase &c, std::ostream *os) {
    *os << "D = " << c.d << ", drain blocks of " << c.drain_block;
}

class Drain : public ::testing::TestWithParam<DrainCase> {};

TEST_P(Drain, DelayLineSilenceBlocksGiveTheOneCallDrain) {
    const DrainCase c = GetParam();
    const minmax range = {1.0, -1.0};
    auto make = [&](DelayBuffer *line) {
        EXPECT_EQ(delay_prepare(line, c.d, range), 0);
        return [line, c](const double *in, int n, double *out) {
            return delay_process(in, n, c.d, line, out);
        };
    };
    DelayBuffer a = {};
    DelayBuffer b = {};
    const std::vector<double> own = run(make(&a), c.d, 0);
    const std::vector<double> blocks = run(make(&b), c.d, c.drain_block);
    delay_release(&a);
    delay_release(&b);
    ASSERT_EQ(own.size(), kStreamSamples + static_cast<std::size_t>(std::floor(c.d)));
    EXPECT_EQ(blocks, own);  // bit for bit
}

TEST_P(Drain, DynamicsSilenceBlocksGiveTheOneCallDrain) {
    const DrainCase c = GetParam();
    for (const int srr : {1, 3}) {
        // A compressor and an expander with a make-up gain: the detectors,
        // the gain and the SRR cycle all run on during the drain.
        auto make = [&](DRCvar *var) {
            int err = 0;
            dynamics_init(c.d, srr, 0.05, 0.002, 0.01, -30, -20, -8, -1, 2, 0.5, 3, 10, 1.5, 0.01,
                          &err, var);
            EXPECT_EQ(dynamics_prepare(var), 0);
            return [var](const double *in, int n, double *out) {
                return dynamics_process(in, n, var, out);
            };
        };
        DRCvar a;
        DRCvar b;
        const std::vector<double> own = run(make(&a), c.d, 0);
        const std::vector<double> blocks = run(make(&b), c.d, c.drain_block);
        dynamics_release(&a);
        dynamics_release(&b);
        ASSERT_EQ(own.size(), kStreamSamples + static_cast<std::size_t>(std::floor(c.d)));
        EXPECT_EQ(blocks, own) << "SRR " << srr;
    }
}

// Whole and fractional delays, shorter than a drain block, a little longer
// and several blocks long; drain blocks of 1, 7 and the programs' 256.
INSTANTIATE_TEST_SUITE_P(, Drain,
                         ::testing::Values(DrainCase{1, 256}, DrainCase{5, 7}, DrainCase{5.5, 256},
                                           DrainCase{300, 256}, DrainCase{300.25, 7},
                                           DrainCase{300.25, 1}, DrainCase{1000.75, 256},
                                           DrainCase{1000, 256}));

}  // namespace
