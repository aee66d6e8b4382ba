// SPDX-License-Identifier: ISC
// Tests of the dynamics processor: set-up, the chunked fast path against the
// literal per-sample definition (dynamics/reference.h, with its own delay
// line), hand-worked levels and gains, the drain, the
// argument checks, short outputs of sub-sample look-aheads, the
// allocation-free core and the release of the look-ahead line.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "delay.h"
#include "dynamics.h"
#include "dynamics_blocks.h"
#include "dynamics_internal.h"
#include "log_table.h"
#include "reference.h"

#if defined(__SSE2__)
#include <xmmintrin.h>
#endif
#include <cfenv>

namespace {

using Samples = std::vector<double>;

struct Params {
    double D;
    int SRR;
    double AT, RT, TAV;
    double NT, ET, CT, LT;
    double NR, ER, CR, LR;
    double GF, hyst;
};

void init(const Params &p, DRCvar *v) {
    int err = 0;
    ASSERT_EQ(dynamics_init(p.D, p.SRR, p.AT, p.RT, p.TAV, p.NT, p.ET, p.CT, p.LT, p.NR, p.ER,
                            p.CR, p.LR, p.GF, p.hyst, &err, v),
              0);
}

// ---------------------------------------------------------------------------
// The reference: the processor's definition, sample by sample, over the
// whole stream (input followed by floor(D) samples of drain), from
// dynamics/reference.h.
// ---------------------------------------------------------------------------

// Flush-to-zero and denormals-are-zero for a scope, as the processor has
// inside its calls; the caller's mode comes back at the end.
class FlushSubnormals {
public:
#if defined(__SSE2__)
    FlushSubnormals() : saved_(_mm_getcsr()) { _mm_setcsr(saved_ | 0x8040u); }
    ~FlushSubnormals() { _mm_setcsr(saved_); }

private:
    unsigned saved_;
#endif
};

// True where flushing really happens here (not under an emulator that
// ignores the mode).
bool subnormals_flush() {
    const FlushSubnormals flush;
    volatile double tiny = std::numeric_limits<double>::min();
    volatile double half = tiny * 0.5;
    return half == 0.0;
}
enum Region { kLimiter, kCompressor, kLinear, kExpander, kGate, kNoRegion, kRegionCount };
const char *const kRegionNames[] = {"limiter", "compressor", "linear",
                                    "expander", "gate", "no region"};
// The library's region of each of ours.
const DRCRegion kRegionOf[kRegionCount] = {DRC_REGION_LIMITER,  DRC_REGION_COMPRESSOR,
                                           DRC_REGION_LINEAR,   DRC_REGION_EXPANDER,
                                           DRC_REGION_NOISE_GATE, DRC_REGION_NONE};

struct Reference {
    Samples out;
    long long hits[kRegionCount] = {};
    long long recoveries = 0;  // computations that took RT
    long long hyst_holds = 0;  // the factor rose, but by no more than hyst (took AT)
    Samples gain;              // g on every stream sample (held between computations)
    double min_gain = 1.0;     // the first smallest g, and its stream index
    long long min_gain_at = 0;
};

Reference reference(const Params &p, const Samples &x) {
    DRCvar v;
    init(p, &v);
    const soundkit::ReferenceRun run = soundkit::reference_run(v, x);
    Reference r;
    r.out = run.out;
    r.gain = run.gain;
    for (int region = 0; region < kRegionCount; ++region) {
        r.hits[region] = run.counts.regions[kRegionOf[region]];
    }
    r.recoveries = run.counts.recoveries;
    r.hyst_holds = run.counts.hysteresis_holds;
    r.min_gain = run.counts.min_gain;
    r.min_gain_at = run.counts.min_gain_at;
    return r;
}

// A run's region counts against the reference's.
void expect_reference_regions(const DRCStats &stats, const Reference &want) {
    for (int region = 0; region < kRegionCount; ++region) {
        EXPECT_EQ(stats.gain_computations[kRegionOf[region]], want.hits[region])
            << kRegionNames[region];
    }
}

// ---------------------------------------------------------------------------
// Driving the module.
// ---------------------------------------------------------------------------
struct StreamRun {
    Samples out;               // every block and the drain, concatenated
    Samples gain;              // with_gain: dynamics_process_gain's, likewise
    std::vector<int> lengths;  // per returned block, the drain last
    DRCStats stats;            // as the record had them at the end
};

// Blocks of `block` samples (0: the whole input at once), then the drain,
// through dynamics_run (with_gain: dynamics_process_gain, which also gives
// the gain); the record is released at the end.
StreamRun run_stream(const Params &p, const Samples &x, int block, bool with_gain = false) {
    DRCvar v;
    init(p, &v);
    StreamRun r;
    auto call = [&](const double *in, int n) {
        if (with_gain) {
            ASSERT_EQ(dynamics_prepare(&v), 0);
            const int length = dynamics_output_length(&v, n);
            ASSERT_GE(length, 0);
            Samples out(static_cast<size_t>(length));
            Samples gain(static_cast<size_t>(n == 0 ? length : n), NAN);
            ASSERT_EQ(dynamics_process_gain(in, n, &v, out.data(), gain.data()), length);
            r.out.insert(r.out.end(), out.begin(), out.end());
            r.gain.insert(r.gain.end(), gain.begin(), gain.end());
            r.lengths.push_back(length);
            return;
        }
        const int length = soundkit_test::append_block(in, n, &v, &r.out);
        if (length >= 0) r.lengths.push_back(length);
    };
    const int total = static_cast<int>(x.size());
    for (int pos = 0; pos < total;) {
        const int n = block == 0 || block > total - pos ? total - pos : block;
        call(x.data() + pos, n);
        pos += n;
    }
    call(nullptr, 0);
    r.stats = v.stats;
    dynamics_release(&v);
    return r;
}

// A NaN or infinite output is right only where the reference has the same:
// a bad input sample passes through the delay and the gain unchanged.
bool same_nonfinite(double got, double want) {
    return std::isnan(want) ? std::isnan(got) : std::isinf(want) && got == want;
}

// Exact equality, sample for sample: the reference performs the same double
// operations in the same order, so no tolerance is needed (a NaN where the
// reference has a number fails).
::testing::AssertionResult same_stream(const Samples &got, const Samples &want) {
    if (got.size() != want.size()) {
        return ::testing::AssertionFailure()
               << "length " << got.size() << ", expected " << want.size();
    }
    for (size_t i = 0; i < got.size(); ++i) {
        if (std::isfinite(want[i]) ? !(got[i] == want[i]) : !same_nonfinite(got[i], want[i])) {
            char buf[128];
            std::snprintf(buf, sizeof buf, "sample %zu: %.17g, expected %.17g", i, got[i],
                          want[i]);
            return ::testing::AssertionFailure() << buf;
        }
    }
    return ::testing::AssertionSuccess();
}

// The accuracy bound of the vector kernels: every sample within 1e-12 of the
// reference relative to its size, or 1e-15 absolute near zero.
::testing::AssertionResult within_bound(const Samples &got, const Samples &want) {
    if (got.size() != want.size()) {
        return ::testing::AssertionFailure()
               << "length " << got.size() << ", expected " << want.size();
    }
    for (size_t i = 0; i < got.size(); ++i) {
        const double err = std::fabs(got[i] - want[i]);
        const bool close = std::isfinite(want[i]) ? err <= 1e-12 * std::fabs(want[i]) || err <= 1e-15
                                                  : same_nonfinite(got[i], want[i]);
        if (!close) {
            char buf[160];
            std::snprintf(buf, sizeof buf, "sample %zu: %.17g, reference %.17g (error %.3g)", i,
                          got[i], want[i], err);
            return ::testing::AssertionFailure() << buf;
        }
    }
    return ::testing::AssertionSuccess();
}

// The kernels this machine can run, the scalar reference first.
std::vector<DRCKernel> available_kernels() {
    std::vector<DRCKernel> kernels;
    for (DRCKernel k : {DRC_KERNEL_SCALAR, DRC_KERNEL_SSE2, DRC_KERNEL_AVX2}) {
        if (dynamics_kernel_available(k)) kernels.push_back(k);
    }
    return kernels;
}

const char *kernel_name(DRCKernel k) {
    return k == DRC_KERNEL_SCALAR ? "scalar" : k == DRC_KERNEL_SSE2 ? "sse2" : "avx2";
}

// Selects a kernel for the scope and puts the previous one back.
class KernelChoice {
public:
    explicit KernelChoice(DRCKernel k) : previous_(dynamics_kernel()) {
        EXPECT_EQ(dynamics_set_kernel(k), 0);
    }
    ~KernelChoice() { dynamics_set_kernel(previous_); }
    KernelChoice(const KernelChoice &) = delete;
    KernelChoice &operator=(const KernelChoice &) = delete;

private:
    DRCKernel previous_;
};

// Silence, then quiet, medium, loud and very loud passages and back down, so
// that the levels sweep through every region of the standard thresholds
// below (amplitudes 0.001 / 0.01 / 0.1 at NT / ET / CT, peak 0.5 at LT).
Samples test_signal(int silent_lead) {
    struct Passage {
        int length;
        double amplitude;
    };
    const Passage passages[] = {{90, 0.0005}, {90, 0.006}, {100, 0.05}, {120, 0.3},
                                {120, 0.95}, {100, 0.05}, {60, 0.004}, {80, 0.0003}};
    Samples x(silent_lead, 0.0);
    int n = 0;
    for (const Passage &s : passages) {
        for (int i = 0; i < s.length; ++i, ++n) {
            x.push_back(s.amplitude * std::sin(0.31 * n + 0.2));
        }
    }
    return x;
}

// ---------------------------------------------------------------------------
// Set-up
// ---------------------------------------------------------------------------

// Slopes are 1 - 1/ratio: ratio 1 -> 0, 2 -> 0.5, 0.5 -> -1, 4 -> 0.75. The
// rows rotate the ratios so that each slope field meets each value.
TEST(DynamicsInit, SlopesAndInitialState) {
    struct Row {
        double ratio[4];
        double slope[4];
    };
    const Row rows[] = {
        {{1, 2, 0.5, 4}, {0, 0.5, -1, 0.75}},
        {{2, 0.5, 4, 1}, {0.5, -1, 0.75, 0}},
        {{0.5, 4, 1, 2}, {-1, 0.75, 0, 0.5}},
        {{4, 1, 2, 0.5}, {0.75, 0, 0.5, -1}},
    };
    for (const Row &row : rows) {
        DRCvar v;
        std::memset(&v, 0xA5, sizeof v);  // init must write every field listed
        int err = 77;
        ASSERT_EQ(dynamics_init(2.5, 3, 0.1, 0.2, 0.3, -40, -30, -20, -5, row.ratio[0],
                                row.ratio[1], row.ratio[2], row.ratio[3], 6, 0.01, &err, &v),
                  0);
        EXPECT_EQ(err, 77);
        EXPECT_EQ(v.NS, row.slope[0]);
        EXPECT_EQ(v.ES, row.slope[1]);
        EXPECT_EQ(v.CS, row.slope[2]);
        EXPECT_EQ(v.LS, row.slope[3]);
        EXPECT_EQ(v.NR, row.ratio[0]);
        EXPECT_EQ(v.ER, row.ratio[1]);
        EXPECT_EQ(v.CR, row.ratio[2]);
        EXPECT_EQ(v.LR, row.ratio[3]);

        EXPECT_EQ(v.D, 2.5);
        EXPECT_EQ(v.SRR, 3);
        EXPECT_EQ(v.AT, 0.1);
        EXPECT_EQ(v.RT, 0.2);
        EXPECT_EQ(v.TAV, 0.3);
        EXPECT_EQ(v.NT, -40);
        EXPECT_EQ(v.ET, -30);
        EXPECT_EQ(v.CT, -20);
        EXPECT_EQ(v.LT, -5);
        EXPECT_EQ(v.GF, 6);
        EXPECT_EQ(v.hyst, 0.01);

        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(v.Xpeak[i], 0.0);
            EXPECT_EQ(v.Xrms[i], 0.0);
            EXPECT_EQ(v.f[i], 1.0);
            EXPECT_EQ(v.g[i], 1.0);
        }
        EXPECT_EQ(v.c_srr, 0);
        EXPECT_EQ(v.at_or_rt, 0);
        EXPECT_EQ(v.extr.max, 1.0);
        EXPECT_EQ(v.extr.min, -1.0);
        EXPECT_EQ(v.delayBuf.delayLineStart, nullptr);
        EXPECT_EQ(v.delayOut, nullptr);
        EXPECT_EQ(v.delayOut_l, 0);
    }
}

// ---------------------------------------------------------------------------
// The recursion against the reference
// ---------------------------------------------------------------------------
// What a row does to the test signal.
enum class Tail {
    kNone,
    kSilence,    // 20 000 samples of 0.0 after it: the detectors and the gain
                 // decay to nothing (through the subnormal range, were it not
                 // flushed)
    kSubnormal,  // 300 samples of subnormal amplitude, then a linear passage
    kNonFinite,  // bad samples at block edges and gain computations
};

struct StreamCase {
    const char *name;
    Params p;
    int silent_lead;       // samples of 0.0 before the test signal
    bool expect_no_region; // some computation must see a NaN level
    bool expect_hyst_hold; // some rise of f must be held back by hyst
    Tail tail;
};

// Sample positions and values of the bad samples: 255 and 256 are the last
// and first samples of blocks of 256, 400 a block edge for blocks of 10 and a
// gain computation for SRR 1 and 4, 517 a computation only for SRR 1; the
// last, finite, squares to infinity.
const struct {
    int at;
    double value;
} kBadSamples[] = {{255, NAN}, {256, INFINITY}, {400, -INFINITY}, {517, NAN}, {700, 1e200}};

Samples stream_input(const StreamCase &c) {
    Samples x = test_signal(c.silent_lead);
    switch (c.tail) {
        case Tail::kNone:
            break;
        case Tail::kSilence:
            x.insert(x.end(), 20000, 0.0);
            break;
        case Tail::kSubnormal:
            for (int i = 0; i < 300; ++i) x.push_back(1e-310 * std::sin(0.31 * i));
            for (int i = 0; i < 100; ++i) x.push_back(0.05 * std::sin(0.31 * i));
            break;
        case Tail::kNonFinite:
            for (const auto &bad : kBadSamples) x[bad.at] = bad.value;
            break;
    }
    return x;
}

// Standard thresholds NT -30, ET -20, CT -10, LT -3; ratios < 1 below ET give
// downward expansion/gating (negative slopes), > 1 above CT compression.
// Rows cover SRR 1/4/7, D 0/1/2.5/10, hyst 0 and > 0, GF != 0, a silent
// start with NS < 0 (f = 0 while silent) and NS = 0 (neutral gate, no NaN),
// and TAV > 1, whose mean square goes negative on falling passages (NaN rms
// level: no region, the factor is kept).
const StreamCase kStreamCases[] = {
    {"srr1_d0", {0.0, 1, 0.3, 0.05, 0.1, -30, -20, -10, -3, 0.5, 0.5, 2, 10, 0, 0}, 0, false,
     false, Tail::kNone},
    {"srr4_d1_gf3", {1.0, 4, 0.2, 0.01, 0.05, -30, -20, -10, -3, 0.5, 0.7, 3, 20, 3, 0}, 0, false,
     false, Tail::kNone},
    {"srr7_d2.5_hyst", {2.5, 7, 0.25, 0.02, 0.08, -30, -20, -10, -3, 0.4, 0.5, 2, 8, 0, 0.004},
     0, false, true, Tail::kNone},
    {"srr1_d10_gf6_hyst", {10.0, 1, 0.1, 0.005, 0.02, -30, -20, -10, -3, 0.5, 0.5, 4, 10, 6,
     0.0005}, 0, false, true, Tail::kNone},
    {"silent_start_ns_negative", {2.5, 4, 0.3, 0.05, 0.1, -30, -20, -10, -3, 0.5, 0.5, 2, 10, 0,
     0}, 50, false, false, Tail::kNone},
    {"silent_start_ns_zero", {0.0, 1, 0.3, 0.05, 0.1, -30, -20, -10, -3, 1.0, 0.5, 2, 10, 0, 0},
     50, false, false, Tail::kNone},
    {"nan_level_keeps_factor", {1.0, 1, 0.3, 0.05, 1.5, -30, -20, -10, -3, 0.5, 0.5, 2, 10, 0,
     0}, 0, true, false, Tail::kNone},
    {"silence_after_signal", {2.5, 1, 0.3, 0.05, 0.1, -30, -20, -10, -3, 0.5, 0.5, 2, 10, 0, 0},
     0, false, false, Tail::kSilence},
    {"silence_after_signal_srr4", {1.0, 4, 0.2, 0.01, 0.05, -30, -20, -10, -3, 0.5, 0.7, 3, 20,
     3, 0}, 0, false, false, Tail::kSilence},
    {"subnormal_inputs", {1.0, 4, 0.2, 0.01, 0.05, -30, -20, -10, -3, 0.5, 0.7, 3, 20, 3, 0}, 0,
     false, false, Tail::kSubnormal},
    {"nonfinite_srr1_d2.5", {2.5, 1, 0.3, 0.05, 0.1, -30, -20, -10, -3, 0.5, 0.5, 2, 10, 0, 0},
     0, false, false, Tail::kNonFinite},
    {"nonfinite_srr4_d1", {1.0, 4, 0.2, 0.01, 0.05, -30, -20, -10, -3, 0.5, 0.7, 3, 20, 3, 0}, 0,
     false, false, Tail::kNonFinite},
};

std::ostream &operator<<(std::ostream &os, const StreamCase &c) { return os << c.name; }

class DynamicsStream : public ::testing::TestWithParam<StreamCase> {};

TEST_P(DynamicsStream, MatchesReferenceForEverySplit) {
    const StreamCase &c = GetParam();
    const Samples x = stream_input(c);
    const Reference want = reference(c.p, x);
    long long nonfinite = 0;
    for (double sample : x) nonfinite += std::isfinite(sample) ? 0 : 1;

    // The case really exercises what it is meant to.
    for (int region = 0; region < kNoRegion; ++region) {
        EXPECT_GT(want.hits[region], 0) << kRegionNames[region] << " never visited";
    }
    EXPECT_EQ(want.hits[kNoRegion] > 0, c.expect_no_region);
    EXPECT_GT(want.recoveries, 0);
    EXPECT_EQ(want.hyst_holds > 0, c.expect_hyst_hold);

    const int fl = static_cast<int>(std::floor(c.p.D));
    const int total = static_cast<int>(x.size());
    for (DRCKernel kernel : available_kernels()) {
        const KernelChoice choice(kernel);
        for (int block : {1, 10, 256, 0}) {
            SCOPED_TRACE(std::string(kernel_name(kernel)) + ", blocks of " +
                         (block == 0 ? std::string("the whole input") : std::to_string(block)));
            const StreamRun got = run_stream(c.p, x, block);
            // The scalar kernel is the reference itself; the vector kernels
            // are held to the accuracy bound.
            if (kernel == DRC_KERNEL_SCALAR) {
                EXPECT_TRUE(same_stream(got.out, want.out));
            } else {
                EXPECT_TRUE(within_bound(got.out, want.out));
            }
            // Asking for the gain leaves the samples as they were, and the
            // gain is the reference's g, sample for sample.
            const StreamRun traced = run_stream(c.p, x, block, true);
            EXPECT_TRUE(same_stream(traced.out, got.out));
            EXPECT_EQ(traced.lengths, got.lengths);
            if (kernel == DRC_KERNEL_SCALAR) {
                EXPECT_TRUE(same_stream(traced.gain, want.gain));
            } else {
                EXPECT_TRUE(within_bound(traced.gain, want.gain));
            }
            // Each block returns its own length, the drain floor(D).
            ASSERT_FALSE(got.lengths.empty());
            for (size_t b = 0; b + 1 < got.lengths.size(); ++b) {
                const int n =
                    block == 0 ? total : std::min(block, total - static_cast<int>(b) * block);
                EXPECT_EQ(got.lengths[b], n) << "block " << b;
            }
            EXPECT_EQ(got.lengths.back(), fl) << "drain";

            // Every kernel counts the reference's regions, and reaches its
            // deepest gain (the vector kernels within their bound of it, at a
            // sample where the reference's gain is within the bound too).
            expect_reference_regions(got.stats, want);
            EXPECT_EQ(got.stats.nonfinite_samples, nonfinite);
            if (kernel == DRC_KERNEL_SCALAR) {
                EXPECT_EQ(got.stats.min_gain, want.min_gain);
                EXPECT_EQ(got.stats.min_gain_at, want.min_gain_at);
            } else {
                EXPECT_TRUE(within_bound({got.stats.min_gain}, {want.min_gain}));
                ASSERT_GE(got.stats.min_gain_at, 0);
                ASSERT_LT(got.stats.min_gain_at, static_cast<long long>(want.gain.size()));
                EXPECT_TRUE(within_bound({want.gain[got.stats.min_gain_at]}, {want.min_gain}));
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, DynamicsStream, ::testing::ValuesIn(kStreamCases),
                         [](const ::testing::TestParamInfo<StreamCase> &info) {
                             std::string name = info.param.name;
                             for (char &ch : name) {
                                 if (ch == '.') ch = '_';
                             }
                             return name;
                         });

// ---------------------------------------------------------------------------
// Hand-worked values
// ---------------------------------------------------------------------------

// One block of a constant amplitude a with AT = 1, RT = 0 (Xpeak = a: it
// jumps to |x| and never falls), SRR 1, D 0, mostly TAV = 1 (Xrms = a*a).
// The first computation has f_new <= f_prev = 1, so k = AT = 1 and g = f
// from then on. Thresholds NT -30, ET -20, CT -10, LT -3 (amplitudes 0.001,
// 0.01, 0.1, 10^-0.3); NR = ER = 0.5 (slopes -1), CR = 2 (0.5), LR = 10 (0.9).
// The closed forms are the gain laws in amplitude terms:
//   compressor  f = (a/0.1)^-CS
//   expander    f = (a/0.01)^-ES                   (ES = -1: f = a/0.01)
//   gate        f = (a/0.001)^-NS * 10^(ES*(ET-NT)/10) = (a/0.001) * 0.1
//   limiter     f = (a/10^(LT/10))^-LS * 10^(-CS*(LT-CT)/10)
// The last row puts the peak exactly on LT = 0 (a = 1, Lpeak = 0) with
// TAV = 0.5, so the rms level (-1.5 at first) differs from the peak level:
// the limiter (>=) gives 10^(-CS*10/10) = 10^-0.5, while the compressor
// would give a level-dependent 10^(-0.5*8.5/10) on the first sample.
// The tolerance covers log10/pow rounding and squares such as 0.1*0.1 that
// are not exact binary fractions (the level at a threshold may land one ulp
// on either side of it, where the neighbouring region gives the same f).
TEST(DynamicsHandWorked, StaticCurveAtAndAroundThresholds) {
    struct Row {
        double a, LT, TAV;
        double f;
        const char *why;
    };
    const Row rows[] = {
        {0.1, -3, 1, 1.0, "Lrms = -10 = CT: compressor, r_f = -CS*0 = 0"},
        {0.2, -3, 1, std::pow(2.0, -0.5), "compressor 2:1, an octave above CT"},
        {0.05, -3, 1, 1.0, "linear"},
        {0.01, -3, 1, 1.0, "Lrms = -20 = ET: expander, r_f = ES*0 = 0"},
        {0.005, -3, 1, 0.5, "expander, half of the ET amplitude"},
        {0.0005, -3, 1, 0.05, "gate, half of the NT amplitude, plus the full expander span"},
        {0.8, -3, 1, std::pow(0.8 / std::pow(10.0, -0.3), -0.9) * std::pow(10.0, -0.35),
         "limiter: peak above LT"},
        {1.0, 0, 0.5, std::pow(10.0, -0.5), "limiter: peak exactly at LT"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.why);
        const Params p = {0.0, 1, 1.0, 0.0, row.TAV, -30, -20, -10, row.LT, 0.5, 0.5, 2, 10, 0, 0};
        DRCvar v;
        init(p, &v);
        const Samples x(8, row.a);
        int len = 0, err = 0;
        double *out = dynamics_run(const_cast<double *>(x.data()), 8, &len, &err, &v);
        ASSERT_NE(out, nullptr);
        ASSERT_EQ(len, 8);
        EXPECT_NEAR(v.f[1], row.f, 1e-12);
        EXPECT_NEAR(v.g[1], row.f, 1e-12);
        for (int i = 0; i < len; ++i) {
            EXPECT_NEAR(out[i], row.a * row.f, 1e-12 * row.a) << "sample " << i;
        }
        std::free(out);
        dynamics_release(&v);
    }
}

// With AT = RT = 0 the smoother never moves (k = 0: g = 1*g + 0*f), so g = 1
// and the output is the make-up factor times the input: 10^(10/10) = 10,
// 10^(20/10) = 100, 10^0 = 1. A linear-region signal keeps f = 1 as well.
TEST(DynamicsHandWorked, MakeUpGainMultipliesEveryOutput) {
    const Samples x = {0.05, -0.03, 0.07, -0.06, 0.04, 0.09, -0.02, 0.05};
    struct Row {
        double GF;
        double factor;
    };
    for (const Row row : {Row{10, 10.0}, Row{20, 100.0}, Row{0, 1.0}}) {
        const Params p = {0.0, 1, 0.0, 0.0, 1.0, -30, -20, -10, -3, 0.5, 0.5, 2, 10, row.GF, 0};
        const StreamRun r = run_stream(p, x, 3);
        ASSERT_EQ(r.out.size(), x.size());
        for (size_t i = 0; i < x.size(); ++i) {
            EXPECT_EQ(r.out[i], row.factor * x[i]) << "GF " << row.GF << " sample " << i;
        }
    }
}

// SRR 4, two blocks of 10, AT = RT = 1 (g = f at every computation, whichever
// way it moves), TAV = 1 (the rms level is the current sample's), D 0.
// The signal is loud (0.2, compressor: f = 1/sqrt 2) on samples 0, 8, 16 and
// quiet (0.05, linear: f = 1) elsewhere. Computations fall on stream samples
// 0, 4, 8, 12, 16 — in the second block on its samples 2 and 6 — so g is
// 1/sqrt 2 on [0,4), 1 on [4,8), 1/sqrt 2 on [8,12), 1 on [12,16),
// 1/sqrt 2 on [16,20). A counter reset per block would compute on 10 and 14.
TEST(DynamicsHandWorked, GainComputedEverySrrSamplesAcrossBlocks) {
    const Params p = {0.0, 4, 1.0, 1.0, 1.0, -30, -20, -10, -3, 0.5, 0.5, 2, 10, 0, 0};
    Samples x(20, 0.05);
    x[0] = x[8] = x[16] = 0.2;
    DRCvar v;
    init(p, &v);
    Samples out;
    for (int b = 0; b < 2; ++b) {
        int len = 0, err = 0;
        double *o = dynamics_run(x.data() + 10 * b, 10, &len, &err, &v);
        ASSERT_NE(o, nullptr);
        ASSERT_EQ(len, 10);
        out.insert(out.end(), o, o + len);
        std::free(o);
    }
    dynamics_release(&v);
    const double loud_gain = 1.0 / std::sqrt(2.0);
    for (int n = 0; n < 20; ++n) {
        const bool compressed = (n / 4) % 2 == 0;
        if (compressed) {
            EXPECT_NEAR(out[n], x[n] * loud_gain, 1e-12) << "sample " << n;
        } else {
            EXPECT_EQ(out[n], x[n]) << "sample " << n;  // g = 1 exactly
        }
    }
}

// A silent start with NS < 0: Lrms = -inf, gate, r_f = -inf, f = 0; every
// computation takes AT (0 is not a rise) and g = (1-AT)*g + AT*0. With
// AT = 0.25, SRR 3 and ten samples there are computations on 0, 3, 6, 9:
// g = 0.75^4 = 0.31640625 (exact in binary). The output is 0 * g = 0.
// With NS = 0 (NR 1) the gate term is 0 instead of 0 * inf = NaN: r_f is the
// expander span ES*(ET-NT) = 0.5*10 = 5 (ER 2), f = 10^0.5 = sqrt 10, and
// with AT = 1 g = f.
TEST(DynamicsHandWorked, SilentStart) {
    struct Row {
        double NR, ER, AT;
        double f, g;
    };
    const Row rows[] = {{0.5, 0.5, 0.25, 0.0, 0.31640625}, {1.0, 2.0, 1.0, std::sqrt(10.0),
                                                              std::sqrt(10.0)}};
    for (const Row &row : rows) {
        SCOPED_TRACE("NR " + std::to_string(row.NR));
        const Params p = {0.0, 3, row.AT, 0.1, 0.2, -30, -20, -10, -3, row.NR, row.ER, 2, 10, 0, 0};
        DRCvar v;
        init(p, &v);
        const Samples x(10, 0.0);
        int len = 0, err = 0;
        double *out = dynamics_run(const_cast<double *>(x.data()), 10, &len, &err, &v);
        ASSERT_NE(out, nullptr);
        ASSERT_EQ(len, 10);
        EXPECT_DOUBLE_EQ(v.f[1], row.f);  // pow(10, 0.5) vs sqrt(10): a rounding apart at most
        EXPECT_DOUBLE_EQ(v.g[1], row.g);
        for (int i = 0; i < len; ++i) EXPECT_EQ(out[i], 0.0) << "sample " << i;  // NaN fails
        std::free(out);
        dynamics_release(&v);
    }
}

// D = 5: the first five outputs are the line's silence times the gain (0),
// then the input delayed by five; the drain returns the last five input
// samples. D = 0: the drain returns an empty block. AT = RT = 0 keeps g = 1,
// so the delayed samples come out unchanged.
TEST(DynamicsDrain, ReturnsTheWholeLookAhead) {
    const Samples x = {0.05, -0.04, 0.06, -0.03, 0.07, 0.02, -0.05, 0.08, 0.01, -0.06, 0.03, 0.04};
    for (const double D : {5.0, 0.0}) {
        SCOPED_TRACE("D " + std::to_string(D));
        const Params p = {D, 1, 0.0, 0.0, 0.3, -30, -20, -10, -3, 0.5, 0.5, 2, 10, 0, 0};
        const StreamRun r = run_stream(p, x, 0);
        ASSERT_EQ(r.lengths.size(), 2u);
        EXPECT_EQ(r.lengths[0], 12);
        EXPECT_EQ(r.lengths[1], static_cast<int>(D));
        const int d = static_cast<int>(D);
        ASSERT_EQ(r.out.size(), x.size() + d);
        for (int n = 0; n < d; ++n) EXPECT_EQ(r.out[n], 0.0) << "sample " << n;
        for (size_t n = d; n < r.out.size(); ++n) EXPECT_EQ(r.out[n], x[n - d]) << "sample " << n;
    }
}

// ---------------------------------------------------------------------------
// Argument checks and sub-sample look-aheads
// ---------------------------------------------------------------------------

// SRR < 1 and a D that cannot be a delay (NaN, |D| >= INT_MAX) give NULL with
// error 2 and touch nothing in the record; the core refuses them as well.
TEST(DynamicsErrors, InvalidArgumentsLeaveTheRecordUnchanged) {
    struct Row {
        int SRR;
        double D;
    };
    const Row rows[] = {{0, 0.0},
                        {-1, 2.5},
                        {0, 5.0},
                        {1, std::numeric_limits<double>::quiet_NaN()},
                        {4, 3e9},
                        {4, -3e9}};
    const Samples x(16, 0.1);
    for (const Row &row : rows) {
        SCOPED_TRACE("SRR " + std::to_string(row.SRR) + " D " + std::to_string(row.D));
        const Params p = {row.D, row.SRR, 0.3, 0.05, 0.1, -30, -20, -10, -3, 0.5, 0.5, 2, 10, 0, 0};
        DRCvar v;
        std::memset(&v, 0, sizeof v);
        init(p, &v);
        DRCvar before;
        std::memcpy(&before, &v, sizeof v);
        for (int n : {16, 0}) {
            int len = 1234, err = 0;
            EXPECT_EQ(dynamics_run(const_cast<double *>(x.data()), n, &len, &err, &v), nullptr);
            EXPECT_EQ(err, 2);
            EXPECT_STREQ(return_error_code(err), "Invalid argument");
        }
        EXPECT_EQ(dynamics_output_length(&v, 16), -1);
        EXPECT_EQ(dynamics_prepare(&v), 2);
        double out[16];
        EXPECT_EQ(dynamics_process(x.data(), 16, &v, out), -1);
        EXPECT_EQ(std::memcmp(&before, &v, sizeof v), 0);
        dynamics_release(&v);
    }
}

// D = 0.25 and D = -2 advance the stream: the output is as long as the delay
// stage's (shorter, the head skip spanning the first small blocks) and holds
// its samples; with AT = RT = 0 (g = 1) and GF 0 they come out unchanged.
TEST(DynamicsSubSample, OutputFollowsTheDelayStage) {
    Samples x;
    for (int i = 0; i < 40; ++i) x.push_back(0.05 + 0.001 * i * (i % 2 ? -1 : 1));
    const int blocks[] = {1, 1, 5, 10, 23, 0};  // 0: the drain
    for (const double D : {0.25, -2.0}) {
        SCOPED_TRACE("D " + std::to_string(D));
        const Params p = {D, 2, 0.0, 0.0, 0.3, -30, -20, -10, -3, 0.5, 0.5, 2, 10, 0, 0};
        DRCvar v;
        init(p, &v);
        DelayBuffer line{};
        int pos = 0;
        for (const int n : blocks) {
            double *in = n == 0 ? nullptr : x.data() + pos;
            int want_len = -1, derr = 0;
            double *want = delay(in, n, D, &line, minmax{1.0, -1.0}, &want_len, &derr);
            ASSERT_NE(want, nullptr);
            int len = -1, err = 0;
            double *got = dynamics_run(in, n, &len, &err, &v);
            ASSERT_NE(got, nullptr);
            EXPECT_EQ(len, want_len) << "block at " << pos;
            for (int i = 0; i < std::min(len, want_len); ++i) {
                EXPECT_EQ(got[i], want[i]) << "block at " << pos << " sample " << i;
            }
            std::free(want);
            std::free(got);
            pos += n;
        }
        delay_release(&line);
        dynamics_release(&v);
    }
}

// ---------------------------------------------------------------------------
// The allocation-free core and the release
// ---------------------------------------------------------------------------

// prepare / output_length / process give what dynamics_run gives, block for
// block, for a fractional look-ahead and for an advancing one; an unprepared
// record is refused.
TEST(DynamicsCore, MatchesDynamicsRun) {
    const Samples x = test_signal(0);
    for (const double D : {2.5, -2.0}) {
        SCOPED_TRACE("D " + std::to_string(D));
        const Params p = {D, 4, 0.2, 0.02, 0.05, -30, -20, -10, -3, 0.5, 0.5, 2, 10, 3, 0.001};
        const StreamRun want = run_stream(p, x, 7);

        DRCvar v;
        init(p, &v);
        double scratch[8];
        EXPECT_EQ(dynamics_process(x.data(), 7, &v, scratch), -1);
        ASSERT_EQ(dynamics_prepare(&v), 0);
        StreamRun got;
        const int total = static_cast<int>(x.size());
        for (int pos = 0;;) {
            const int n = std::min(7, total - pos);  // 0 once the input is used up: the drain
            const int len = dynamics_output_length(&v, n);
            ASSERT_GE(len, 0);
            Samples out(len + 1);
            ASSERT_EQ(dynamics_process(n == 0 ? nullptr : x.data() + pos, n, &v, out.data()), len);
            got.out.insert(got.out.end(), out.begin(), out.begin() + len);
            got.lengths.push_back(len);
            if (n == 0) break;
            pos += n;
        }
        dynamics_release(&v);
        EXPECT_EQ(got.lengths, want.lengths);
        EXPECT_TRUE(same_stream(got.out, want.out));
    }
}

// The release frees the look-ahead line (a leak would show under the leak
// checker) and leaves the record unstarted for every kind of line: a ring
// (2.5), the storage-less mark (0, -2) and the one-slot line (0.25). A record
// set up again after the release runs exactly like a fresh one.
TEST(DynamicsRelease, FreesTheLineAndAllowsReuse) {
    const Samples x = test_signal(0);
    for (const double D : {2.5, 0.0, -2.0, 0.25}) {
        SCOPED_TRACE("D " + std::to_string(D));
        const Params p = {D, 3, 0.2, 0.02, 0.05, -30, -20, -10, -3, 0.5, 0.5, 2, 10, 0, 0};
        const StreamRun fresh = run_stream(p, x, 50);
        DRCvar v;
        for (int round = 0; round < 2; ++round) {
            init(p, &v);
            Samples out;
            for (int pos = 0;; pos += 50) {
                const int n = std::max(0, std::min(50, static_cast<int>(x.size()) - pos));
                int len = 0, err = 0;
                double *o = dynamics_run(n == 0 ? nullptr : const_cast<double *>(x.data()) + pos,
                                         n, &len, &err, &v);
                ASSERT_NE(o, nullptr);
                out.insert(out.end(), o, o + len);
                std::free(o);
                if (n == 0) break;
            }
            EXPECT_NE(v.delayBuf.delayLineStart, nullptr);
            dynamics_release(&v);
            EXPECT_EQ(v.delayBuf.delayLineStart, nullptr);
            EXPECT_EQ(v.delayOut, nullptr);
            EXPECT_TRUE(same_stream(out, fresh.out)) << "round " << round;
        }
    }
}

// ---------------------------------------------------------------------------
// The vector kernels on programme-like material
// ---------------------------------------------------------------------------

// 2^18 samples that give the kernels their hard cases: digital silence
// (levels of -infinity), noise whose level steps and sweeps from -80 dBFS to
// full scale (every region, and thresholds crossed at every angle), and
// constant stretches whose detectors settle exactly on the thresholds of the
// standard set (amplitudes 0.001, 0.01, 0.1: levels -30, -20, -10) and
// converge there, so that successive factors approach each other to the
// last bit (near-ties of the attack/release choice with hyst 0).
Samples programme_signal() {
    Samples x;
    std::uint32_t seed = 12345;
    auto noise = [&seed]() {
        seed = seed * 1664525u + 1013904223u;
        return static_cast<double>(seed >> 8) / 8388608.0 - 1.0;
    };
    double pink = 0.0;
    x.insert(x.end(), 4000, 0.0);
    for (int i = 0; i < 100000; ++i) {
        pink = 0.97 * pink + 0.03 * noise();
        // Steps of 2^13 samples through -80 ... 0 dBFS, with a slow sweep on top.
        const double db = -80.0 + 8.0 * ((i >> 13) % 11) + 6.0 * std::sin(i * 1e-4);
        x.push_back(4.0 * pink * std::pow(10.0, db / 20.0));
    }
    for (double a : {0.001, 0.01, 0.1, 0.5}) x.insert(x.end(), 30000, a);
    x.insert(x.end(), 4000, 0.0);
    for (int i = 0; x.size() < (1u << 18); ++i) x.push_back(0.9 * std::sin(i * 0.05) * noise());
    return x;
}

// ---------------------------------------------------------------------------
// Silence after a signal; bad samples; the caller's floating-point mode
// ---------------------------------------------------------------------------

// After the test signal, silence: the detectors and the gain decay
// geometrically toward 0. Between calls no detector value, factor or gain is
// ever subnormal, and at the end all of them are exactly 0 (the gate closed
// on Xrms 0 with NS < 0 has the factor 0). SRR 1 and 4, blocks of 1 and 256.
TEST(DynamicsSilence, NoSubnormalStaysInTheState) {
    if (!subnormals_flush()) GTEST_SKIP() << "flush-to-zero is ignored here (an emulator?)";
    Samples x = test_signal(0);
    x.insert(x.end(), 20000, 0.0);
    for (int srr : {1, 4}) {
        const Params p = {2.5, srr, 0.3, 0.05, 0.1, -30, -20, -10, -3, 0.5, 0.5, 2, 10, 0, 0};
        for (DRCKernel kernel : available_kernels()) {
            const KernelChoice choice(kernel);
            for (int block : {1, 256}) {
                SCOPED_TRACE(std::string(kernel_name(kernel)) + ", SRR " + std::to_string(srr) +
                             ", blocks of " + std::to_string(block));
                DRCvar v;
                init(p, &v);
                ASSERT_EQ(dynamics_prepare(&v), 0);
                Samples out(static_cast<size_t>(block));
                int subnormal_calls = 0;
                for (size_t pos = 0; pos < x.size(); pos += static_cast<size_t>(block)) {
                    const int n = static_cast<int>(std::min<size_t>(block, x.size() - pos));
                    ASSERT_EQ(dynamics_process(x.data() + pos, n, &v, out.data()), n);
                    for (double state : {v.Xpeak[0], v.Xrms[0], v.f[0], v.g[0]}) {
                        if (std::fpclassify(state) == FP_SUBNORMAL) ++subnormal_calls;
                    }
                }
                EXPECT_EQ(subnormal_calls, 0);
                EXPECT_EQ(v.Xpeak[0], 0.0);
                EXPECT_EQ(v.Xrms[0], 0.0);
                EXPECT_EQ(v.f[0], 0.0);
                EXPECT_EQ(v.g[0], 0.0);
                EXPECT_EQ(v.stats.min_gain, 0.0);
                dynamics_release(&v);
            }
        }
    }
}

// Long digital silence lets the processor settle (detectors at 0, the gate
// closed, the gain steady), where a block of zeros needs no detector or
// smoother work; the result must still be the reference's, bit for bit,
// whatever the blocks, also when a signal comes back in the middle of the
// silence. Rows: a gain that decays to 0; AT 0, whose gain never moves from 1
// (the output stays the delayed input); SRR 3 with make-up gain and a
// fractional delay, so that blocks start between gain computations; a
// hysteresis; and a processor settled while its look-ahead still holds
// signal.
TEST(DynamicsSilence, SettledSilenceGivesTheReferencesBits) {
    Samples x = test_signal(0);
    x.insert(x.end(), 30000, 0.0);
    const Samples burst = test_signal(0);
    x.insert(x.end(), burst.begin(), burst.begin() + 300);
    x.insert(x.end(), 30000, 0.0);
    const Params kRows[] = {
        {2.5, 1, 0.3, 0.05, 0.1, -30, -20, -10, -3, 0.5, 0.5, 2, 10, 0, 0},
        {1.0, 1, 0.0, 0.05, 0.1, -30, -20, -10, -3, 0.5, 0.5, 2, 10, 0, 0},
        {2.5, 3, 0.2, 0.05, 0.1, -30, -20, -10, -3, 0.5, 0.7, 3, 20, 3, 0},
        {0.0, 1, 0.3, 0.05, 0.1, -30, -20, -10, -3, 0.5, 0.5, 2, 10, 0, 0.01},
        // RT 1 and TAV 1: the detectors follow the input at once, so the
        // processor settles on the first zero while the look-ahead still
        // holds 500 samples of signal; with AT 1 the gain falls to 0 on
        // them, with AT 0 it holds and the make-up gain scales them.
        {500.0, 1, 1.0, 1.0, 1.0, -30, -20, -10, -3, 0.5, 0.5, 2, 10, 0, 0},
        {500.0, 1, 0.0, 1.0, 1.0, -30, -20, -10, -3, 0.5, 0.5, 2, 10, 3, 0},
    };
    for (const Params &p : kRows) {
        const Reference want = reference(p, x);
        for (DRCKernel kernel : available_kernels()) {
            const KernelChoice choice(kernel);
            for (int block : {1, 37, 256, 0}) {
                SCOPED_TRACE(std::string(kernel_name(kernel)) + ", SRR " + std::to_string(p.SRR) +
                             ", AT " + std::to_string(p.AT) + ", blocks of " +
                             std::to_string(block));
                const StreamRun got = run_stream(p, x, block);
                if (kernel == DRC_KERNEL_SCALAR) {
                    EXPECT_TRUE(same_stream(got.out, want.out));
                    EXPECT_EQ(got.stats.min_gain, want.min_gain);
                    EXPECT_EQ(got.stats.min_gain_at, want.min_gain_at);
                } else {
                    EXPECT_TRUE(within_bound(got.out, want.out));
                }
                EXPECT_EQ(got.stats.gain_computations[DRC_REGION_NOISE_GATE], want.hits[kGate]);
                EXPECT_EQ(got.stats.gain_computations[DRC_REGION_LINEAR], want.hits[kLinear]);
            }
        }
    }
}

// A NaN or infinite sample is not measured: the detectors take it as the
// silence value, so every other output sample is exactly what the stream
// with 0.0 in its place gives; the bad sample itself comes out where the
// look-ahead puts it (D = 3: three samples later), times the gain. A finite
// sample too large to square is measured with its square clamped: the mean
// square stays finite and falls back, and the outputs after it are numbers.
// Each kernel, a bad sample at gain computations (samples 400 and 256, SRR
// 4) and at block edges (255 and 256, blocks of 256).
TEST(DynamicsBadSamples, NotMeasuredAndPassedThrough) {
    const Samples clean = test_signal(0);
    const Params p = {3.0, 4, 0.3, 0.05, 0.1, -30, -20, -10, -3, 0.5, 0.5, 2, 10, 0, 0};
    const struct {
        double value;
        int at;
    } rows[] = {{NAN, 400}, {INFINITY, 255}, {-INFINITY, 400}, {NAN, 256}};
    for (DRCKernel kernel : available_kernels()) {
        const KernelChoice choice(kernel);
        for (const auto &row : rows) {
            SCOPED_TRACE(std::string(kernel_name(kernel)) + ", " + std::to_string(row.value) +
                         " at " + std::to_string(row.at));
            Samples x = clean;
            x[row.at] = row.value;
            Samples silenced = clean;
            silenced[row.at] = 0.0;
            const StreamRun with_zero = run_stream(p, silenced, 256);
            const StreamRun got = run_stream(p, x, 256);
            ASSERT_EQ(got.out.size(), with_zero.out.size());
            const size_t bad_out = static_cast<size_t>(row.at) + 3;
            for (size_t i = 0; i < got.out.size(); ++i) {
                if (i == bad_out) continue;
                ASSERT_EQ(got.out[i], with_zero.out[i]) << "sample " << i;
            }
            if (std::isnan(row.value)) {
                EXPECT_TRUE(std::isnan(got.out[bad_out]));
            } else {
                EXPECT_EQ(got.out[bad_out], row.value);  // times a gain > 0
            }
            EXPECT_EQ(got.stats.nonfinite_samples, 1);
        }
        // A huge finite sample: limited hard, then the stream recovers.
        Samples x = clean;
        x[256] = 1e200;
        DRCvar v;
        init(p, &v);
        Samples out;
        for (size_t pos = 0; pos < x.size(); pos += 256) {
            const int n = static_cast<int>(std::min<size_t>(256, x.size() - pos));
            int len = 0, err = 0;
            double *o = dynamics_run(x.data() + pos, n, &len, &err, &v);
            ASSERT_NE(o, nullptr);
            out.insert(out.end(), o, o + len);
            std::free(o);
            EXPECT_TRUE(std::isfinite(v.Xrms[0]) && std::isfinite(v.Xpeak[0]));
        }
        dynamics_release(&v);
        for (size_t i = 0; i < out.size(); ++i) EXPECT_TRUE(std::isfinite(out[i])) << i;
        EXPECT_EQ(v.stats.nonfinite_samples, 0);
    }
}

// The caller's floating-point environment is the same after every call as
// before it, and does not change the results: round-to-nearest with no flag
// raised, round upward with the inexact flag raised, and toward zero with
// flush-to-zero set by the caller (as a host's real-time thread may have).
TEST(DynamicsEnvironment, CallerEnvironmentUntouched) {
    Samples x = test_signal(0);
    x.insert(x.end(), 3000, 0.0);
    const Params p = {2.5, 1, 0.3, 0.05, 0.1, -30, -20, -10, -3, 0.5, 0.5, 2, 10, 0, 0};
    const struct {
        int round;
        int flags;
        bool flush;
    } rows[] = {{FE_TONEAREST, 0, false}, {FE_UPWARD, FE_INEXACT, false},
                {FE_TOWARDZERO, FE_INEXACT | FE_UNDERFLOW, true}};
    for (DRCKernel kernel : available_kernels()) {
        const KernelChoice choice(kernel);
        const StreamRun want = run_stream(p, x, 256);
        for (const auto &row : rows) {
            SCOPED_TRACE(std::string(kernel_name(kernel)) + ", rounding " +
                         std::to_string(row.round));
            DRCvar v;
            init(p, &v);
            ASSERT_EQ(dynamics_prepare(&v), 0);
            Samples out(x.size() + 2);
            std::fenv_t saved;
            std::fegetenv(&saved);
            std::fesetround(row.round);
            std::feclearexcept(FE_ALL_EXCEPT);
            if (row.flags != 0) std::feraiseexcept(row.flags);
#if defined(__SSE2__)
            if (row.flush) _mm_setcsr(_mm_getcsr() | 0x8040u);
            const unsigned mxcsr = _mm_getcsr();
#endif
            // As the environment has them (an emulator may not keep flags).
            const int round = std::fegetround();
            const int flags = std::fetestexcept(FE_ALL_EXCEPT);
            int changed = 0;
            size_t done = 0;
            for (size_t pos = 0; pos < x.size(); pos += 256) {
                const int n = static_cast<int>(std::min<size_t>(256, x.size() - pos));
                done += static_cast<size_t>(
                    dynamics_process(x.data() + pos, n, &v, out.data() + done));
                if (std::fegetround() != round) ++changed;
                if (std::fetestexcept(FE_ALL_EXCEPT) != flags) ++changed;
#if defined(__SSE2__)
                if (_mm_getcsr() != mxcsr) ++changed;
#endif
            }
            // The drain, with the rest.
            done += static_cast<size_t>(dynamics_process(nullptr, 0, &v, out.data() + done));
            if (std::fetestexcept(FE_ALL_EXCEPT) != flags) ++changed;
            std::fesetenv(&saved);
            EXPECT_EQ(changed, 0);
            out.resize(done);
            EXPECT_TRUE(same_stream(out, want.out));
            dynamics_release(&v);
        }
    }
}

// Every sample of every vector kernel within the bound of the reference
// (and the scalar kernel equal to it), over whole programmes: the standard
// set with hyst 0 (ties), the bundled musical settings (SRR 1), neutral
// slopes (ratios 1) with hysteresis, and strong ratios (slopes -9 and 0.9).
TEST(DynamicsKernels, ProgrammeStaysWithinBoundOfReference) {
    const Samples x = programme_signal();
    const Params sets[] = {
        {0.0, 1, 0.3, 0.05, 0.1, -30, -20, -10, -3, 0.5, 0.5, 2, 10, 0, 0},
        {220.0, 1, 0.1, 0.0001, 0.0002, -33, -27, -9, -1.5, 0.2, 0.5, 2, 10, 1, 0.01},
        {3.0, 1, 0.2, 0.01, 0.01, -30, -20, -10, -3, 1, 1, 2, 1, -2, 0.001},
        {10.0, 1, 0.05, 0.002, 0.005, -35, -25, -12, -4, 0.25, 0.1, 10, 10, 3, 0},
    };
    for (const Params &p : sets) {
        SCOPED_TRACE("set with NT " + std::to_string(p.NT) + ", hyst " + std::to_string(p.hyst));
        const Reference want = reference(p, x);
        for (int region = 0; region < kNoRegion; ++region) {
            EXPECT_GT(want.hits[region], 0) << kRegionNames[region] << " never visited";
        }
        EXPECT_GT(want.recoveries, 0);
        for (DRCKernel kernel : available_kernels()) {
            SCOPED_TRACE(kernel_name(kernel));
            const KernelChoice choice(kernel);
            const StreamRun got = run_stream(p, x, 4096);
            if (kernel == DRC_KERNEL_SCALAR) {
                EXPECT_TRUE(same_stream(got.out, want.out));
            } else {
                EXPECT_TRUE(within_bound(got.out, want.out));
            }
        }
    }
}

// Thresholds out of their usual order: with CT below ET the compressor's
// range (Lrms >= CT) and the expander's (NT < Lrms <= ET) overlap, and the
// curve's first match, the compressor, takes the overlap. Every kernel must
// count those computations once, as compressor ones.
TEST(DynamicsKernels, OverlappingRegionsCountedOnce) {
    const Samples x = programme_signal();
    const Params p = {0.0, 1, 0.3, 0.05, 0.1, -40, -10, -25, -3, 0.5, 0.5, 2, 10, 0, 0};
    const Reference want = reference(p, x);
    ASSERT_GT(want.hits[kCompressor], 0);
    ASSERT_GT(want.hits[kExpander], 0);
    for (DRCKernel kernel : available_kernels()) {
        SCOPED_TRACE(kernel_name(kernel));
        const KernelChoice choice(kernel);
        const StreamRun got = run_stream(p, x, 4096);
        EXPECT_EQ(got.stats.gain_computations[DRC_REGION_COMPRESSOR], want.hits[kCompressor]);
        EXPECT_EQ(got.stats.gain_computations[DRC_REGION_EXPANDER], want.hits[kExpander]);
        EXPECT_EQ(got.stats.gain_computations[DRC_REGION_NOISE_GATE], want.hits[kGate]);
        EXPECT_EQ(got.stats.gain_computations[DRC_REGION_LINEAR], 0);
    }
}

// ---------------------------------------------------------------------------
// The hard inputs: every fast path against the reference
// ---------------------------------------------------------------------------

// A steady square wave of amplitude a (|x| = a on every sample).
Samples square_wave(size_t n, double a) {
    Samples x;
    for (size_t i = 0; i < n; ++i) x.push_back((i / 2) % 2 == 0 ? a : -a);
    return x;
}

// The reference's detector values once a steady input has settled on it.
soundkit::ReferenceProcessor settled(const Params &p, const Samples &x) {
    DRCvar v;
    init(p, &v);
    soundkit::ReferenceProcessor r(v);
    Samples out(x.size());
    r.process(x.data(), nullptr, static_cast<int>(x.size()), out.data());
    return r;
}

struct HardCase {
    const char *name;
    Params p;
    Samples x;
    // What the case must reach in the reference: a level exactly on a
    // threshold, a rise of the factor exactly by the hysteresis.
    enum { kNone, kRmsOnThreshold, kPeakOnThreshold, kRiseOnHysteresis } tie;
    // Every factor is one the kernels give exactly (the curve flat
    // everywhere): every kernel's output is the reference's bit for bit.
    bool exact_factors = false;
};

std::vector<HardCase> hard_cases() {
    const Params musical = {220.0, 1, 0.1, 0.0001, 0.0002, -33, -27, -9, -1.5, 0.2, 0.5, 2, 10, 1,
                            0.01};
    std::vector<HardCase> cases;
    {
        // The compressor's threshold exactly at the settled rms level.
        HardCase c{"rms_on_threshold", musical, square_wave(60000, 0.25), HardCase::kRmsOnThreshold};
        c.p.TAV = 0.01;
        c.p.CT = 10.0 * std::log10(settled(c.p, c.x).mean_square()) * 0.5;
        cases.push_back(c);
    }
    {
        // The limiter's threshold exactly at the settled peak level.
        HardCase c{"peak_on_threshold", musical, square_wave(60000, 0.7), HardCase::kPeakOnThreshold};
        c.p.RT = 0.01;
        c.p.LT = 10.0 * std::log10(settled(c.p, c.x).peak());
        cases.push_back(c);
    }
    {
        // Two levels in the compressor, the mean square following at once
        // (TAV 1, the peak below the limiter): the factor steps between two
        // values, and the hysteresis is exactly its rise at a fall of the
        // level. The levels are ones where the best vector kernel's rise is
        // larger than the reference's, so that a kernel deciding on its own
        // values would release where the reference attacks.
        HardCase c{"rise_on_hysteresis", musical, {}, HardCase::kRiseOnHysteresis};
        c.p.TAV = 1.0;
        c.p.D = 0.0;
        DRCvar v;
        init(c.p, &v);
        const soundkit::CurveConsts consts = soundkit::curve_consts(&v);
        const DRCKernel best = available_kernels().back();
        const soundkit::FactorKernel kernel = soundkit::factor_kernel(best);
        double high = 0.6, low = 0.3;
        for (int i = 0; kernel != nullptr && i < 4000; ++i) {
            const double hi = 0.45 + 0.0001 * i, lo = 0.2 + 0.00007 * i;
            const double xpeak[2] = {0.01, 0.01}, xrms[2] = {hi * hi, lo * lo};
            double f[2];
            unsigned char verdict[2];
            long long regions[soundkit::kRegionCount] = {};
            kernel(&consts, xpeak, xrms, 2, f, verdict, regions);
            double f_hi = 0.0, f_lo = 0.0;
            soundkit::curve_factor(&v, 0.01, hi * hi, &f_hi);
            soundkit::curve_factor(&v, 0.01, lo * lo, &f_lo);
            if (verdict[0] == soundkit::kFactorApprox && verdict[1] == soundkit::kFactorApprox &&
                f[1] - f[0] > f_lo - f_hi) {
                high = hi;
                low = lo;
                break;
            }
        }
        for (int step = 0; step < 12; ++step) {
            const Samples part = square_wave(3000, step % 2 ? low : high);
            c.x.insert(c.x.end(), part.begin(), part.end());
        }
        const double f_high = settled(c.p, Samples(c.x.begin(), c.x.begin() + 3000)).factor();
        const double f_low = settled(c.p, Samples(c.x.begin(), c.x.begin() + 3001)).factor();
        c.p.hyst = f_low - f_high;
        cases.push_back(c);
    }
    {
        // Dither: +-1 LSB of 16-bit triangular noise, every computation deep
        // in the gate but not closed.
        HardCase c{"dither", musical, {}, HardCase::kNone};
        std::uint32_t seed = 99;
        auto bit = [&seed]() {
            seed = seed * 1664525u + 1013904223u;
            return static_cast<int>(seed >> 31);
        };
        for (int i = 0; i < 60000; ++i) c.x.push_back((bit() + bit() - 1) / 32768.0);
        cases.push_back(c);
    }
    {
        // Levels whose squares (or the samples themselves) are subnormal.
        HardCase c{"denormal_range", musical, {}, HardCase::kNone};
        for (int i = 0; i < 30000; ++i) c.x.push_back(1e-160 * std::sin(0.01 * i));
        for (int i = 0; i < 30000; ++i) c.x.push_back(3e-310 * std::sin(0.01 * i));
        cases.push_back(c);
    }
    {
        // Every ratio 1 and no hysteresis: every factor exactly 1, every
        // attack/release choice a tie between equal factors.
        HardCase c{"every_ratio_1", musical, programme_signal(), HardCase::kNone, true};
        c.p.NR = c.p.ER = c.p.CR = c.p.LR = 1.0;
        c.p.hyst = 0.0;
        cases.push_back(c);
    }
    {
        // Bad samples in a signal; SRR 3 and a whole delay.
        HardCase c{"nonfinite", musical, programme_signal(), HardCase::kNone};
        c.p.SRR = 3;
        c.p.D = 7.0;
        c.x.resize(60000);
        for (size_t i = 1000; i < c.x.size(); i += 4999) c.x[i] = i % 2 ? NAN : -INFINITY;
        cases.push_back(c);
    }
    return cases;
}

TEST(DynamicsHardInputs, EveryKernelAgainstTheReference) {
    for (const HardCase &c : hard_cases()) {
        SCOPED_TRACE(c.name);
        const Reference want = reference(c.p, c.x);
        switch (c.tie) {
            case HardCase::kRmsOnThreshold: {
                const soundkit::ReferenceProcessor r = settled(c.p, c.x);
                EXPECT_EQ(10.0 * std::log10(r.mean_square()) * 0.5, c.p.CT);
                EXPECT_GT(want.hits[kCompressor], 0);
                break;
            }
            case HardCase::kPeakOnThreshold:
                EXPECT_EQ(10.0 * std::log10(settled(c.p, c.x).peak()), c.p.LT);
                EXPECT_GT(want.hits[kLimiter], 0);
                break;
            case HardCase::kRiseOnHysteresis:
                ASSERT_GT(c.p.hyst, 0.0);
                EXPECT_GT(want.hyst_holds, 0);
                break;
            case HardCase::kNone:
                break;
        }
        for (DRCKernel kernel : available_kernels()) {
            const KernelChoice choice(kernel);
            for (int block : {1, 3, 64, 255, 256, 1000, 0}) {
                SCOPED_TRACE(std::string(kernel_name(kernel)) + ", blocks of " +
                             std::to_string(block));
                const StreamRun got = run_stream(c.p, c.x, block);
                if (kernel == DRC_KERNEL_SCALAR || c.exact_factors) {
                    EXPECT_TRUE(same_stream(got.out, want.out));
                } else {
                    EXPECT_TRUE(within_bound(got.out, want.out));
                }
                expect_reference_regions(got.stats, want);
                // The deepest gain: the reference's own (a vector kernel's
                // within the bound of it, at a sample where the reference's
                // gain is within the bound too: a plateau's last bits may
                // put its first smallest value elsewhere).
                if (kernel == DRC_KERNEL_SCALAR || c.exact_factors) {
                    EXPECT_EQ(got.stats.min_gain_at, want.min_gain_at);
                } else {
                    ASSERT_GE(got.stats.min_gain_at, 0);
                    ASSERT_LT(got.stats.min_gain_at, static_cast<long long>(want.gain.size()));
                    EXPECT_TRUE(within_bound({got.stats.min_gain}, {want.min_gain}));
                    EXPECT_TRUE(within_bound({want.gain[got.stats.min_gain_at]}, {want.min_gain}));
                }
            }
        }
    }
}

// Steady levels: a run of computations with one pair of detector values,
// whole chunks of them, takes one lane's factor (or one evaluation by the
// reference where the kernel hands the level back) for the whole chunk.
// Which computations share a chunk depends on where the blocks begin, so
// every kernel must give the same bits for every split of the stream, and
// the reference's region counts. The levels: a constant in each region of
// the curve, long enough for both detectors to settle on a value that
// their steps keep (TAV and RT 0.01), digital silence, and the square wave
// whose settled rms level is exactly the compressor's threshold.
TEST(DynamicsKernels, SteadyLevelsGiveTheSameBitsForEverySplit) {
    const HardCase on_threshold = hard_cases().front();
    ASSERT_EQ(on_threshold.tie, HardCase::kRmsOnThreshold);
    Params p = on_threshold.p;
    p.RT = 0.01;
    Samples x;
    // Limiter (peak above -1.5 dB), compressor, linear, expander, gate.
    for (double level : {0.95, 0.5, 0.1, 0.001, 1e-4, 0.0, 1e-4, 0.1, 0.95}) {
        x.insert(x.end(), 8000, level);
    }
    x.insert(x.end(), on_threshold.x.begin(), on_threshold.x.end());
    const Reference want = reference(p, x);
    for (int region : {kLimiter, kCompressor, kLinear, kExpander, kGate}) {
        EXPECT_GT(want.hits[region], 0) << kRegionNames[region];
    }
    for (DRCKernel kernel : available_kernels()) {
        const KernelChoice choice(kernel);
        SCOPED_TRACE(kernel_name(kernel));
        const StreamRun whole = run_stream(p, x, 0);
        if (kernel == DRC_KERNEL_SCALAR) {
            EXPECT_TRUE(same_stream(whole.out, want.out));
        } else {
            EXPECT_TRUE(within_bound(whole.out, want.out));
        }
        for (int block : {1, 3, 64, 100, 256, 1000}) {
            SCOPED_TRACE("blocks of " + std::to_string(block));
            const StreamRun got = run_stream(p, x, block);
            EXPECT_TRUE(same_stream(got.out, whole.out));
            expect_reference_regions(got.stats, want);
        }
    }
}

// The kernel choice itself: the scalar reference is always there, a kernel
// this machine cannot run is refused and leaves the choice as it was.
TEST(DynamicsKernels, Selection) {
    EXPECT_EQ(dynamics_kernel_available(DRC_KERNEL_SCALAR), 1);
    // The value after the last kernel: no kernel, yet a value the enum can
    // hold (99 could not, and UBSan's enum check would stop at its load).
    const DRCKernel none = static_cast<DRCKernel>(DRC_KERNEL_AVX2 + 1);
    EXPECT_EQ(dynamics_kernel_available(none), 0);
    const DRCKernel before = dynamics_kernel();
    EXPECT_EQ(dynamics_set_kernel(none), 2);
    EXPECT_EQ(dynamics_kernel(), before);
    for (DRCKernel k : available_kernels()) {
        const KernelChoice choice(k);
        EXPECT_EQ(dynamics_kernel(), k);
    }
    EXPECT_EQ(dynamics_kernel(), before);
}

// The bound check before the detectors' plain loop: 1 when every sample is
// a number of magnitude at most the bound, else 0, for every kernel, every
// length and every place of the one sample that is not (so each vector of
// an unrolled loop and the scalar tail are each seen to look).
TEST(DynamicsKernels, BoundCheckSeesEverySample) {
    const double bound = 0.5;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    for (DRCKernel k : available_kernels()) {
        const soundkit::BoundKernel within = soundkit::bound_kernel(k);
        for (int n = 0; n <= 37; ++n) {
            std::vector<double> x(static_cast<size_t>(n));
            for (int i = 0; i < n; ++i) x[i] = (i % 3 == 0 ? -bound : bound * i / (n + 1.0));
            EXPECT_EQ(within(x.data(), n, bound), 1) << k << " " << n;
            for (double bad : {std::nextafter(bound, 1.0), -0.75, nan, inf, -inf}) {
                for (int at = 0; at < n; ++at) {
                    std::vector<double> y = x;
                    y[at] = bad;
                    EXPECT_EQ(within(y.data(), n, bound), 0) << k << " " << n << " " << at << " "
                                                             << bad;
                }
            }
        }
    }
}

// The constants a thread keeps for the next call with the same curve: two
// records of different curves in turn, and a record whose threshold and
// ratios were changed between blocks, each get the constants of their own
// curve as it is, the same as a thread that never kept any converts them.
TEST(DynamicsKernels, CurveConstantsFollowTheRecordsCurve) {
    const Params a = {0.0, 1, 0.3, 0.05, 0.1, -30, -20, -10, -3, 0.5, 0.5, 2, 10, 0, 0};
    const Params b = {0.0, 1, 0.3, 0.05, 0.1, -60, -40, -12, -1, 0.25, 0.5, 4, 20, 0, 0};
    DRCvar va, vb, vfresh;
    init(a, &va);
    init(b, &vb);
    const auto same = [](const soundkit::CurveConsts &x, const soundkit::CurveConsts &y) {
        return x.NT == y.NT && x.ET == y.ET && x.CT == y.CT && x.LT == y.LT && x.NS == y.NS &&
               x.ES == y.ES && x.CS == y.CS && x.LS == y.LS &&
               x.gate_offset == y.gate_offset && x.limiter_offset == y.limiter_offset &&
               x.peak_below_LT == y.peak_below_LT && x.ms_above_ET == y.ms_above_ET &&
               x.ms_below_CT == y.ms_below_CT && x.ms_gate_closed == y.ms_gate_closed &&
               x.ms_above_CT == y.ms_above_CT && x.ms_above_NT == y.ms_above_NT &&
               x.ms_below_ET == y.ms_below_ET && x.ms_below_NT == y.ms_below_NT &&
               x.linear_shortcut == y.linear_shortcut && x.gate_shortcut == y.gate_shortcut &&
               x.single_region == y.single_region;
    };
    // Converted on a thread of its own, which has kept nothing.
    const auto fresh = [&](const Params &p) {
        soundkit::CurveConsts c;
        std::thread([&] {
            init(p, &vfresh);
            c = soundkit::curve_consts(&vfresh);
        }).join();
        return c;
    };
    Params a2 = a;
    a2.NT = -36;
    a2.NR = 0.2;
    const soundkit::CurveConsts want_a = fresh(a), want_b = fresh(b), want_a2 = fresh(a2);
    ASSERT_FALSE(same(want_a, want_b));
    ASSERT_FALSE(same(want_a, want_a2));
    // The gate's threshold as a mean square, from its definition.
    EXPECT_NEAR(want_a2.ms_below_NT / std::pow(10.0, a2.NT / 5.0), 1.0, 1e-8);
    for (int turn = 0; turn < 3; ++turn) {
        EXPECT_TRUE(same(soundkit::kept_curve_consts(&va), want_a)) << turn;
        EXPECT_TRUE(same(soundkit::kept_curve_consts(&va), want_a)) << turn;
        EXPECT_TRUE(same(soundkit::kept_curve_consts(&vb), want_b)) << turn;
    }
    va.NT = a2.NT;
    va.NR = a2.NR;
    va.NS = 1.0 - 1.0 / a2.NR;
    EXPECT_TRUE(same(soundkit::kept_curve_consts(&va), want_a2));
    EXPECT_TRUE(same(soundkit::kept_curve_consts(&vb), want_b));
    EXPECT_TRUE(same(soundkit::kept_curve_consts(&va), want_a2));
    // A slope alone changed: the same thresholds, another limiter offset.
    Params a3 = a2;
    a3.CR = 3;
    const soundkit::CurveConsts want_a3 = fresh(a3);
    ASSERT_NE(want_a3.limiter_offset, want_a2.limiter_offset);
    va.CR = a3.CR;
    va.CS = 1.0 - 1.0 / a3.CR;
    EXPECT_TRUE(same(soundkit::kept_curve_consts(&va), want_a3));
}

// The kernels' own contract, lane by lane: a level on or within rounding of
// a threshold, or a NaN, is handed back to the reference; detector values
// certainly inside the linear region give exactly 1; elsewhere the factor
// is the curve's 10^(r_f/10) (written out here from the curve's formulas).
// Every lane the kernel is sure of is counted in its region; a handed-back
// one is left for the reference to count.
TEST(DynamicsKernels, HandBackUncertainLevels) {
    const Params p = {0.0, 1, 0.3, 0.05, 0.1, -30, -20, -10, -3, 0.5, 0.5, 2, 10, 0, 0};
    DRCvar v;
    init(p, &v);
    const soundkit::CurveConsts c = soundkit::curve_consts(&v);
    const double quiet_peak = 0.01;  // Lpeak -20: below LT
    struct Lane {
        const char *what;
        double xpeak, xrms;
        unsigned char verdict;
        double f;  // the factor, for kFactorApprox lanes
        DRCRegion region;  // counted by the kernel (NONE: handed back, not counted)
    };
    std::vector<Lane> lanes;
    // Xrms = 10^(T/5) is Lrms = T; a few ulp either side is still "on" it.
    for (double T : {p.NT, p.ET, p.CT}) {
        double at = std::pow(10.0, T / 5.0);
        for (int step = 0; step < 3; ++step) at = std::nextafter(at, 0.0);
        for (int step = 0; step < 7; ++step, at = std::nextafter(at, 1.0)) {
            lanes.push_back({"rms on a threshold", quiet_peak, at, soundkit::kFactorRedo, 0,
                             DRC_REGION_NONE});
        }
    }
    const double peak_LT = std::pow(10.0, p.LT / 10.0);
    const DRCRegion none = DRC_REGION_NONE;
    lanes.push_back({"peak on LT", peak_LT, 1e-4, soundkit::kFactorRedo, 0, none});
    lanes.push_back({"peak just above LT", std::nextafter(peak_LT, 1.0), 1e-4,
                     soundkit::kFactorRedo, 0, none});
    lanes.push_back({"NaN rms", quiet_peak, -1.0, soundkit::kFactorRedo, 0, none});
    lanes.push_back({"NaN peak", std::nan(""), 1e-4, soundkit::kFactorRedo, 0, none});
    // Lrms = 5*log10(1e-3) = -15: linear, well inside.
    lanes.push_back({"linear", quiet_peak, 1e-3, soundkit::kFactorExact, 1.0, DRC_REGION_LINEAR});
    // Lrms -5: compressor, f = 10^(-CS*5/10) with CS = 0.5.
    lanes.push_back({"compressor", 0.1, 0.1, soundkit::kFactorApprox, std::pow(10.0, -0.25),
                     DRC_REGION_COMPRESSOR});
    // Lrms -25: expander, f = 10^(ES*5/10) with ES = -1.
    lanes.push_back({"expander", quiet_peak, 1e-5, soundkit::kFactorApprox, std::pow(10.0, -0.5),
                     DRC_REGION_EXPANDER});
    // Lrms -40: gate, f = 10^((NS*10 + ES*10)/10) = 10^-2 with NS = ES = -1.
    lanes.push_back({"gate", quiet_peak, 1e-8, soundkit::kFactorApprox, 0.01,
                     DRC_REGION_NOISE_GATE});
    // Lpeak -1: limiter, f = 10^((-LS*2 - CS*7)/10) with LS 0.9, CS 0.5.
    lanes.push_back({"limiter", std::pow(10.0, -0.1), 0.1, soundkit::kFactorApprox,
                     std::pow(10.0, (-0.9 * 2 - 0.5 * 7) / 10.0), DRC_REGION_LIMITER});

    for (DRCKernel kernel : {DRC_KERNEL_SSE2, DRC_KERNEL_AVX2}) {
        if (!dynamics_kernel_available(kernel)) continue;
        SCOPED_TRACE(kernel_name(kernel));
        const soundkit::FactorKernel fn = soundkit::factor_kernel(kernel);
        ASSERT_NE(fn, nullptr);
        // Each lane at every position of a vector, among linear neighbours.
        for (size_t i = 0; i < lanes.size(); ++i) {
            for (int pos = 0; pos < 4; ++pos) {
                double pk[5] = {quiet_peak, quiet_peak, quiet_peak, quiet_peak, quiet_peak};
                double rm[5] = {1e-3, 1e-3, 1e-3, 1e-3, 1e-3};
                pk[pos] = lanes[i].xpeak;
                rm[pos] = lanes[i].xrms;
                double f[5];
                unsigned char redo[5];
                long long regions[6] = {};
                fn(&c, pk, rm, 5, f, redo, regions);
                long long want[6] = {};
                want[DRC_REGION_LINEAR] = 4;  // the neighbours
                if (lanes[i].region != DRC_REGION_NONE) ++want[lanes[i].region];
                for (int r = 0; r < 6; ++r) {
                    EXPECT_EQ(regions[r], want[r]) << lanes[i].what << " at lane " << pos
                                                   << ", region " << r;
                }
                EXPECT_EQ(redo[pos], lanes[i].verdict) << lanes[i].what << " at lane " << pos;
                if (lanes[i].verdict == soundkit::kFactorExact) {
                    EXPECT_EQ(f[pos], 1.0);
                }
                if (lanes[i].verdict == soundkit::kFactorApprox) {
                    EXPECT_NEAR(f[pos], lanes[i].f, 1e-14 * lanes[i].f) << lanes[i].what;
                }
                for (int k = 0; k < 5; ++k) {
                    if (k == pos) continue;
                    EXPECT_EQ(redo[k], soundkit::kFactorExact);
                    EXPECT_EQ(f[k], 1.0);
                }
            }
        }
    }
}

// A region with a slope of 0 has one factor whatever the level; a lane sure
// of such a region gets the reference's own value, marked exact, and so do
// the sure linear lanes of a mixed vector (exactly 1). Here the gate and the
// limiter are flat (ratio 1), with offsets from the expander and the
// compressor, so that their factors are not 1.
TEST(DynamicsKernels, FlatRegionsTakeTheReferenceFactor) {
    const Params p = {0.0, 1, 0.3, 0.05, 0.1, -30, -20, -10, -3, 1, 0.5, 2, 1, 0, 0};
    DRCvar v;
    init(p, &v);
    const soundkit::CurveConsts c = soundkit::curve_consts(&v);
    ASSERT_TRUE(c.flat_gate && c.flat_limiter && !c.flat_compressor && !c.flat_expander);
    struct Lane {
        const char *what;
        double xpeak, xrms;
        unsigned char verdict;
    };
    const double quiet_peak = 0.01;  // Lpeak -20: below LT
    const Lane lanes[] = {
        // Lrms -40: the gate, 10^(ES*(ET-NT)/10) = 10^-1 with ES = -1.
        {"gate", quiet_peak, 1e-8, soundkit::kFactorExact},
        // Lpeak -1: the limiter, 10^(-CS*(LT-CT)/10) = 10^-0.35 with CS = 0.5.
        {"limiter", std::pow(10.0, -0.1), 0.1, soundkit::kFactorExact},
        {"linear", quiet_peak, 1e-3, soundkit::kFactorExact},
        {"compressor", 0.1, 0.1, soundkit::kFactorApprox},
        {"expander", quiet_peak, 1e-5, soundkit::kFactorApprox},
    };
    // The reference's factors there, against the formulas above.
    double gate_f = 0.0, limiter_f = 0.0;
    soundkit::curve_factor(&v, lanes[0].xpeak, lanes[0].xrms, &gate_f);
    soundkit::curve_factor(&v, lanes[1].xpeak, lanes[1].xrms, &limiter_f);
    EXPECT_NEAR(gate_f, 0.1, 1e-15);
    EXPECT_NEAR(limiter_f, std::pow(10.0, -0.35), 1e-15);
    for (DRCKernel kernel : {DRC_KERNEL_SSE2, DRC_KERNEL_AVX2}) {
        if (!dynamics_kernel_available(kernel)) continue;
        SCOPED_TRACE(kernel_name(kernel));
        const soundkit::FactorKernel fn = soundkit::factor_kernel(kernel);
        ASSERT_NE(fn, nullptr);
        // All five in one call: vectors of mixed regions, each lane at
        // another position in turn.
        for (int shift = 0; shift < 5; ++shift) {
            double pk[5], rm[5], f[5];
            unsigned char verdict[5];
            for (int i = 0; i < 5; ++i) {
                pk[(i + shift) % 5] = lanes[i].xpeak;
                rm[(i + shift) % 5] = lanes[i].xrms;
            }
            long long regions[6] = {};
            fn(&c, pk, rm, 5, f, verdict, regions);
            for (int i = 0; i < 5; ++i) {
                const int at = (i + shift) % 5;
                EXPECT_EQ(verdict[at], lanes[i].verdict) << lanes[i].what << " at " << at;
                double want = 0.0;
                const DRCRegion region = soundkit::curve_factor(&v, pk[at], rm[at], &want);
                EXPECT_NE(region, DRC_REGION_NONE);
                if (lanes[i].verdict == soundkit::kFactorExact) {
                    EXPECT_EQ(f[at], want) << lanes[i].what << " at " << at;
                } else {
                    EXPECT_NEAR(f[at], want, 1e-14 * want) << lanes[i].what;
                }
            }
            for (DRCRegion r : {DRC_REGION_LIMITER, DRC_REGION_COMPRESSOR, DRC_REGION_LINEAR,
                                DRC_REGION_EXPANDER, DRC_REGION_NOISE_GATE}) {
                EXPECT_EQ(regions[r], 1) << r;
            }
        }
    }
}

// The tables of the vector logarithm and power: every entry against the C
// library (whose logarithm and power of two are within an ulp).
TEST(DynamicsKernels, TablesOfTheLogarithmAndThePower) {
    for (int i = 0; i < (1 << soundkit::kLogTableBits); ++i) {
        const double centre = 1.0 + (i + 0.5) / (1 << soundkit::kLogTableBits);
        EXPECT_EQ(soundkit::kLogInverse[i], 1.0 / centre) << i;
        const double ln = -std::log(soundkit::kLogInverse[i]);
        EXPECT_NEAR(soundkit::kLogOfCentre[i], ln, 2.0 * std::numeric_limits<double>::epsilon() *
                                                       std::max(std::fabs(ln), 1e-300))
            << i;
    }
    for (int j = 0; j < (1 << soundkit::kExpTableBits); ++j) {
        const double power = std::exp2(static_cast<double>(j) / (1 << soundkit::kExpTableBits));
        EXPECT_NEAR(soundkit::kExp2Fraction[j], power,
                    2.0 * std::numeric_limits<double>::epsilon() * power)
            << j;
    }
}

// Every kernel's factors across the whole range of detector values, from
// far below the smallest normal factor (the gate's power then far below
// 1e-307, where a kernel takes the library's power) to far above full
// scale: each factor the kernel is sure of within a few ulp of the
// reference's in its exponent (its logarithm and power are within a few ulp),
// or equal where exact.
TEST(DynamicsKernels, FactorsAcrossTheLevels) {
    const Params p = {0.0, 1, 0.1, 0.0001, 0.0002, -33, -27, -9, -1.5, 0.2, 0.5, 2, 10, 1, 0.01};
    DRCvar v;
    init(p, &v);
    const soundkit::CurveConsts c = soundkit::curve_consts(&v);
    // Mean squares from 1e-320 to 1e4 in steps of a few per cent with odd
    // mantissas (every table interval), peaks across the limiter.
    std::vector<double> xpeak, xrms;
    for (double x = 1e-320; x < 1e4; x *= 1.0371) {
        xrms.push_back(x);
        xpeak.push_back(std::min(x * 3.7, 1e-3));
        xrms.push_back(x);
        xpeak.push_back(0.5 + std::fmod(x * 1e7, 2.0));  // Lpeak -3 .. +4: limiter or close
    }
    const int n = static_cast<int>(xrms.size());
    int kernels = 0, checked = 0;
    for (DRCKernel kernel : {DRC_KERNEL_SSE2, DRC_KERNEL_AVX2}) {
        if (!dynamics_kernel_available(kernel)) continue;
        ++kernels;
        SCOPED_TRACE(kernel_name(kernel));
        const soundkit::FactorKernel fn = soundkit::factor_kernel(kernel);
        ASSERT_NE(fn, nullptr);
        std::vector<double> f(xrms.size());
        std::vector<unsigned char> verdict(xrms.size());
        long long regions[6] = {};
        fn(&c, xpeak.data(), xrms.data(), n, f.data(), verdict.data(), regions);
        for (int i = 0; i < n; ++i) {
            double want = -1.0;
            soundkit::curve_factor(&v, xpeak[i], xrms[i], &want);
            if (verdict[i] == soundkit::kFactorExact) {
                EXPECT_EQ(f[i], want) << xpeak[i] << " " << xrms[i];
            } else if (verdict[i] == soundkit::kFactorApprox) {
                // The power magnifies the logarithm's last-place error by
                // the size of its exponent.
                // A factor below the smallest normal number is 0 in both.
                if (want == 0.0) {
                    EXPECT_EQ(f[i], 0.0) << xpeak[i] << " " << xrms[i];
                    continue;
                }
                const double bound = 4e-15 * (1.0 + std::fabs(std::log(want))) * want;
                EXPECT_NEAR(f[i], want, bound) << xpeak[i] << " " << xrms[i];
                ++checked;
            }
        }
    }
    if (kernels > 0) {  // (a build without vector kernels has none to check)
        EXPECT_GT(checked, 1000);
    }
}

// A lane's factor and verdict are its own, whatever shares its vector: the
// same detector values among ordinary neighbours and among neighbours whose
// logarithm or power is a special case (silence, whose level is -infinity;
// a NaN; a gate factor far below the smallest normal number) come out bit
// for bit the same. Otherwise a stream's result would depend on where its
// blocks were cut.
TEST(DynamicsKernels, LaneValuesDoNotDependOnNeighbours) {
    const Params p = {0.0, 1, 0.1, 0.0001, 0.0002, -33, -27, -9, -1.5, 0.2, 0.5, 2, 10, 1, 0.01};
    DRCvar v;
    init(p, &v);
    const soundkit::CurveConsts c = soundkit::curve_consts(&v);
    const double ordinary = 0.02;  // Lrms -8.5: the compressor
    const double specials[] = {0.0, std::nan(""), 1e-200, -1.0};
    for (DRCKernel kernel : {DRC_KERNEL_SSE2, DRC_KERNEL_AVX2}) {
        if (!dynamics_kernel_available(kernel)) continue;
        SCOPED_TRACE(kernel_name(kernel));
        const soundkit::FactorKernel fn = soundkit::factor_kernel(kernel);
        ASSERT_NE(fn, nullptr);
        for (double xrms = 1e-9; xrms < 10.0; xrms *= 1.7) {
            for (double special : specials) {
                for (int pos = 0; pos < 4; ++pos) {
                    double pk[4] = {0.001, 0.001, 0.001, 0.001};
                    double alone[4] = {ordinary, ordinary, ordinary, ordinary};
                    alone[pos] = xrms;
                    double among[4] = {special, special, special, special};
                    among[pos] = xrms;
                    double f_alone[4], f_among[4];
                    unsigned char v_alone[4], v_among[4];
                    long long regions[6] = {};
                    fn(&c, pk, alone, 4, f_alone, v_alone, regions);
                    fn(&c, pk, among, 4, f_among, v_among, regions);
                    EXPECT_EQ(v_among[pos], v_alone[pos]) << xrms << " beside " << special;
                    EXPECT_EQ(std::memcmp(&f_among[pos], &f_alone[pos], sizeof(double)), 0)
                        << xrms << " beside " << special << ": " << f_among[pos] << " vs "
                        << f_alone[pos];
                }
            }
        }
    }
}

}  // namespace
