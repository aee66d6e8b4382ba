// SPDX-License-Identifier: ISC
// The processor with a key stream (dynamics_process_keyed): the fast path
// against the per-sample definition with the same key (dynamics/reference.h),
// in every block split and with every kernel; the plain call as the keyed
// call with the input as its own key; and hand-worked cases: a silent key
// with neutral gate and expander, and a steady key above the compressor's
// threshold ducking the input by the curve's amount.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "dynamics.h"
#include "reference.h"

namespace {

using Samples = std::vector<double>;

struct Settings {
    double D;
    int SRR;
    double AT, RT, TAV, NT, ET, CT, LT, NR, ER, CR, LR, GF, hyst;
};

DRCvar make(const Settings &s) {
    DRCvar v;
    int err = 0;
    dynamics_init(s.D, s.SRR, s.AT, s.RT, s.TAV, s.NT, s.ET, s.CT, s.LT, s.NR, s.ER, s.CR, s.LR,
                  s.GF, s.hyst, &err, &v);
    return v;
}

// The programme: a tone whose level steps through every region; the key:
// bursts (speech-like) over silence, unrelated to the programme, with a NaN
// and an infinity in it.
Samples programme(int n) {
    Samples x(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        const double level = i < n / 4 ? 0.6 : i < n / 2 ? 0.05 : i < 3 * n / 4 ? 0.002 : 0.9;
        x[i] = level * std::sin(0.05 * i);
    }
    return x;
}

Samples key_stream(int n) {
    Samples k(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        const bool burst = (i / 300) % 3 != 2;
        k[i] = burst ? 0.8 * std::sin(0.31 * i) * std::sin(0.004 * i) : 0.0;
    }
    k[n / 3] = NAN;
    k[n / 3 + 7] = INFINITY;
    return k;
}

std::vector<DRCKernel> kernels() {
    std::vector<DRCKernel> all;
    for (DRCKernel k : {DRC_KERNEL_SCALAR, DRC_KERNEL_SSE2, DRC_KERNEL_AVX2})
        if (dynamics_kernel_available(k)) all.push_back(k);
    return all;
}

class KernelChoice {
public:
    explicit KernelChoice(DRCKernel k) : saved_(dynamics_kernel()) { dynamics_set_kernel(k); }
    ~KernelChoice() { dynamics_set_kernel(saved_); }

private:
    DRCKernel saved_;
};

// The stream through the keyed call in blocks of `block` (0: at once), then
// the drain.
Samples run_keyed(const Settings &s, const Samples &x, const Samples &key, int block) {
    DRCvar v = make(s);
    EXPECT_EQ(dynamics_prepare(&v), 0);
    Samples out;
    const int n = static_cast<int>(x.size());
    const int step = block == 0 ? n : block;
    Samples buf(static_cast<std::size_t>(step > 0 ? step : 1) + static_cast<std::size_t>(s.D) + 1);
    for (int at = 0; at < n; at += step) {
        const int m = std::min(step, n - at);
        const int got = dynamics_process_keyed(x.data() + at, key.data() + at, m, &v, buf.data());
        EXPECT_EQ(got, m);
        out.insert(out.end(), buf.begin(), buf.begin() + got);
    }
    const int drained = dynamics_process_keyed(nullptr, nullptr, 0, &v, buf.data());
    out.insert(out.end(), buf.begin(), buf.begin() + drained);
    dynamics_release(&v);
    return out;
}

// Bit for bit (NaN matching NaN), or within the vector kernels' bound.
bool close(const Samples &got, const Samples &want, bool exact) {
    if (got.size() != want.size()) return false;
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (std::isnan(want[i]) || std::isnan(got[i])) {
            if (std::isnan(want[i]) != std::isnan(got[i])) return false;
            continue;
        }
        if (exact ? std::memcmp(&got[i], &want[i], sizeof got[i]) != 0
                  : std::fabs(got[i] - want[i]) > 1e-12 * std::fabs(want[i]) + 1e-15)
            return false;
    }
    return true;
}

const Settings kCases[] = {
    // D, SRR, AT, RT, TAV, NT, ET, CT, LT, NR, ER, CR, LR, GF, hyst
    {0, 1, 0.3, 0.01, 0.05, -30, -20, -10, -3, 0.5, 0.5, 2, 10, 0, 0},
    {40, 1, 0.2, 0.005, 0.02, -30, -20, -10, -3, 0.25, 0.5, 3, 20, 2, 0.01},
    {17.5, 4, 0.5, 0.02, 0.1, -35, -25, -12, -2, 0.5, 0.7, 4, 50, -1, 0},
};

// The keyed fast path is the reference with the same key, in every split
// and with every kernel (the scalar one bit for bit).
TEST(DynamicsKeyed, MatchesTheReferenceWithTheSameKey) {
    const int n = 6000;
    const Samples x = programme(n);
    const Samples key = key_stream(n);
    for (const Settings &s : kCases) {
        SCOPED_TRACE("D " + std::to_string(s.D) + ", SRR " + std::to_string(s.SRR));
        DRCvar v = make(s);
        soundkit::ReferenceProcessor ref(v);
        ASSERT_TRUE(ref.valid());
        Samples want(x.size());
        ref.process(x.data(), key.data(), n, want.data());
        Samples tail(static_cast<std::size_t>(ref.drain_length()));
        ref.drain(tail.data());
        want.insert(want.end(), tail.begin(), tail.end());
        EXPECT_EQ(ref.counts().nonfinite, 2);
        for (DRCKernel kernel : kernels()) {
            const KernelChoice choice(kernel);
            for (int block : {1, 7, 256, 0}) {
                SCOPED_TRACE("kernel " + std::to_string(kernel) + ", block " + std::to_string(block));
                EXPECT_TRUE(close(run_keyed(s, x, key, block), want, kernel == DRC_KERNEL_SCALAR));
            }
        }
        // The key matters: the programme as its own key gives another output.
        EXPECT_FALSE(close(run_keyed(s, x, x, 256), want, false));
    }
}

// dynamics_process is the keyed call with the input as its key, bit for bit.
TEST(DynamicsKeyed, PlainCallIsTheInputAsItsOwnKey) {
    const Samples x = programme(5000);
    for (const Settings &s : kCases) {
        DRCvar v = make(s);
        ASSERT_EQ(dynamics_prepare(&v), 0);
        Samples plain(x.size() + 64);
        const int n = dynamics_process(x.data(), static_cast<int>(x.size()), &v, plain.data());
        dynamics_release(&v);
        plain.resize(static_cast<std::size_t>(n));
        Samples keyed = run_keyed(s, x, x, 0);
        keyed.resize(plain.size());
        EXPECT_TRUE(close(keyed, plain, true));
    }
}

// Hand-worked, with AT = 1 and TAV = 1 (the detectors are the key's last
// sample: Xpeak = |k|, Xrms = k*k), SRR 1, D = 3:
// - a key of digital silence with the gate and expander ratios at 1 (slopes
//   0: no term at any level) sits in the gate's region with no reduction,
//   so the output is the input delayed by 3 samples times the make-up gain
//   10^(GF/10) exactly;
// - a steady key of amplitude a = 0.5 above the compressor's threshold
//   (CT = -10, amplitude 0.1; 2:1, CS = 0.5) sets f = (a/0.1)^-CS =
//   5^-0.5 = 0.4472 (-6.99 dB): the input, whatever its own level, comes out
//   delayed and multiplied by that, the make-up gain after.
TEST(DynamicsKeyed, HandWorkedKeys) {
    const struct {
        const char *name;
        double key;
        double gf;
        double factor;  // the expected gain on the delayed input
    } kRows[] = {
        {"silent key, make-up +3 (level units)", 0.0, 3.0, std::pow(10.0, 0.3)},
        {"silent key, no make-up", 0.0, 0.0, 1.0},
        {"key at 0.5 ducks 2:1 above 0.1", 0.5, 0.0, std::pow(5.0, -0.5)},
        {"key at 0.5, make-up +1", 0.5, 1.0, std::pow(5.0, -0.5) * std::pow(10.0, 0.1)},
    };
    const int n = 200;
    Samples x(n);
    for (int i = 0; i < n; ++i) x[i] = 0.001 * (i % 17) - 0.008;  // quiet: its own level is below ET
    for (const auto &row : kRows) {
        SCOPED_TRACE(row.name);
        const Settings s = {3, 1, 1.0, 0.0, 1.0, -30, -20, -10, -1, 1.0, 1.0, 2, 10, row.gf, 0};
        const Samples key(n, row.key);
        const Samples out = run_keyed(s, x, key, 64);
        ASSERT_EQ(out.size(), static_cast<std::size_t>(n + 3));
        for (int i = 0; i < 3; ++i) EXPECT_EQ(out[i], 0.0);
        for (int i = 3; i < n; ++i) EXPECT_NEAR(out[i], row.factor * x[i - 3], 1e-15) << i;
    }
}

}  // namespace
