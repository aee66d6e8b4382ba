// SPDX-License-Identifier: ISC
// Fuzz target for the dynamics processor. The input bytes choose a parameter
// set (finite values, nonzero ratios, a small SRR, D 0 or from 1 to a few
// thousand), a factor kernel, a stream of blocks with drains between them,
// and two more ways of cutting the same stream into blocks. The target aborts
// when
//   - a block's length is not the defined one (a block returns its own
//     length, a drain floor(D)) or differs from dynamics_output_length,
//   - the allocation-free core (dynamics_prepare / dynamics_process) gives
//     other bits than dynamics_run on the same blocks,
//   - another split of the same stream (the drains at the same places in the
//     stream) gives other bits,
//   - an invalid record (SRR < 1) or an unprepared one is not refused,
//   - on a stream drained only at its end (D 0 or at least 1), the scalar
//     kernel's output is not the reference's (dynamics/reference.h) bit for
//     bit, a vector kernel's not within 1e-9 of it (for well-conditioned
//     settings), or any kernel counts other regions than the reference.
// Each input runs with one of the factor kernels (scalar, SSE2, AVX2; an
// unavailable one falls back to scalar), chosen by the input or held to one
// by FUZZ_DYNAMICS_KERNEL=0, 1 or 2.
#include <fuzzer/FuzzedDataProvider.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "dynamics.h"
#include "fuzz_check.h"
#include "reference.h"

namespace {

constexpr int kMaxTotalSamples = 6000;

struct Params {
    double D;
    int SRR;
    double AT, RT, TAV, NT, ET, CT, LT, NR, ER, CR, LR, GF, hyst;
};

// Any finite double: mostly in a useful range, sometimes any bit pattern.
double finite(FuzzedDataProvider &fdp, double lo, double hi) {
    if (fdp.ConsumeIntegralInRange<int>(0, 7) != 0) return fdp.ConsumeFloatingPointInRange<double>(lo, hi);
    const uint64_t bits = fdp.ConsumeIntegral<uint64_t>();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return std::isfinite(v) ? v : lo;
}

double coefficient(FuzzedDataProvider &fdp) {
    const double typical[] = {0.0, 1.0, 0.1, 0.0001, 0.5, 0.011};
    if (fdp.ConsumeBool()) return typical[fdp.ConsumeIntegralInRange<int>(0, 5)];
    return fdp.ConsumeBool() ? fdp.ConsumeProbability<double>() : finite(fdp, -2.0, 2.0);
}

double ratio(FuzzedDataProvider &fdp) {
    const double typical[] = {1.0, 0.5, 0.2, 2.0, 10.0, -1.0, 1e-300, 1e300};
    double r = fdp.ConsumeBool() ? typical[fdp.ConsumeIntegralInRange<int>(0, 7)]
                                 : finite(fdp, -100.0, 100.0);
    return r == 0.0 ? 1.0 : r;
}

Params pick_params(FuzzedDataProvider &fdp) {
    Params p;
    switch (fdp.ConsumeIntegralInRange<int>(0, 3)) {
        case 0:
            p.D = 0.0;
            break;
        case 1:
            p.D = fdp.ConsumeIntegralInRange<int>(1, 64);
            break;
        case 2:
            p.D = fdp.ConsumeFloatingPointInRange<double>(1.0, 3000.0);
            break;
        default:
            p.D = fdp.ConsumeIntegralInRange<int>(1, 3000);
            break;
    }
    p.SRR = fdp.ConsumeIntegralInRange<int>(1, 40);
    p.AT = coefficient(fdp);
    p.RT = coefficient(fdp);
    p.TAV = coefficient(fdp);
    p.NT = finite(fdp, -80.0, 5.0);
    p.ET = finite(fdp, -80.0, 5.0);
    p.CT = finite(fdp, -80.0, 5.0);
    p.LT = finite(fdp, -80.0, 5.0);
    p.NR = ratio(fdp);
    p.ER = ratio(fdp);
    p.CR = ratio(fdp);
    p.LR = ratio(fdp);
    p.GF = finite(fdp, -10.0, 10.0);
    p.hyst = fdp.ConsumeBool() ? 0.0 : finite(fdp, -0.1, 0.1);
    return p;
}

DRCvar make(const Params &p) {
    DRCvar v;
    std::memset(&v, 0, sizeof v);
    int err = 12345;
    FUZZ_CHECK(dynamics_init(p.D, p.SRR, p.AT, p.RT, p.TAV, p.NT, p.ET, p.CT, p.LT, p.NR, p.ER,
                             p.CR, p.LR, p.GF, p.hyst, &err, &v) == 0);
    FUZZ_CHECK(err == 12345);
    return v;
}

// A block of samples, or a drain (no samples).
using Block = std::vector<double>;

// The stream cut anew: the samples between two drains in other blocks.
std::vector<Block> resplit(const std::vector<Block> &blocks, FuzzedDataProvider &fdp) {
    std::vector<Block> out;
    Block run;
    auto flush = [&]() {
        size_t pos = 0;
        while (pos < run.size()) {
            const int kind = fdp.ConsumeIntegralInRange<int>(0, 3);
            size_t n = kind == 0 ? 1 : kind == 1 ? fdp.ConsumeIntegralInRange<size_t>(1, 17)
                                                 : fdp.ConsumeIntegralInRange<size_t>(1, 1200);
            if (n > run.size() - pos) n = run.size() - pos;
            out.emplace_back(run.begin() + pos, run.begin() + pos + n);
            pos += n;
        }
        run.clear();
    };
    for (const Block &b : blocks) {
        if (b.empty()) {
            flush();
            out.push_back(b);
        } else {
            run.insert(run.end(), b.begin(), b.end());
        }
    }
    flush();
    return out;
}

int defined_length(const Params &p, size_t n) {
    if (n > 0) return static_cast<int>(n);
    return p.D >= 1.0 ? static_cast<int>(std::floor(p.D)) : 0;
}

std::unique_ptr<double[]> exact_copy(const Block &b) {
    std::unique_ptr<double[]> in(new double[b.empty() ? 1 : b.size()]);
    std::copy(b.begin(), b.end(), in.get());
    return in;
}

std::vector<double> run_blocks(const Params &p, const std::vector<Block> &blocks) {
    DRCvar v = make(p);
    std::vector<double> out;
    for (const Block &b : blocks) {
        const int want = dynamics_output_length(&v, static_cast<int>(b.size()));
        FUZZ_CHECK(want == defined_length(p, b.size()));
        std::unique_ptr<double[]> in = exact_copy(b);
        int length = -5;
        int err = 4321;  // left as it was on success
        double *y = dynamics_run(b.empty() ? nullptr : in.get(), static_cast<int>(b.size()),
                                 &length, &err, &v);
        FUZZ_CHECK(y != nullptr);
        FUZZ_CHECK(err == 4321);
        FUZZ_CHECK(length == want);
        FUZZ_CHECK(v.delayOut == nullptr);
        out.insert(out.end(), y, y + length);
        std::free(y);
    }
    dynamics_release(&v);
    FUZZ_CHECK(v.delayBuf.delayLineStart == nullptr);
    return out;
}

std::vector<double> run_core(const Params &p, const std::vector<Block> &blocks,
                             DRCStats *stats = nullptr) {
    DRCvar v = make(p);
    // Unprepared: refused, nothing written.
    double sentinel = 7.0;
    FUZZ_CHECK(dynamics_process(&sentinel, 1, &v, &sentinel) == -1);
    FUZZ_CHECK(sentinel == 7.0);
    FUZZ_CHECK(dynamics_prepare(&v) == 0);
    std::vector<double> out;
    for (const Block &b : blocks) {
        const int want = dynamics_output_length(&v, static_cast<int>(b.size()));
        FUZZ_CHECK(want == defined_length(p, b.size()));
        std::unique_ptr<double[]> in = exact_copy(b);
        std::unique_ptr<double[]> y(new double[want > 0 ? want : 1]);
        const int got = dynamics_process(in.get(), static_cast<int>(b.size()), &v, y.get());
        FUZZ_CHECK(got == want);
        FUZZ_CHECK(v.delayOut == nullptr);
        out.insert(out.end(), y.get(), y.get() + got);
    }
    if (stats != nullptr) *stats = v.stats;
    dynamics_release(&v);
    return out;
}

bool same_bits(const std::vector<double> &a, const std::vector<double> &b) {
    return a.size() == b.size() &&
           (a.empty() || std::memcmp(a.data(), b.data(), sizeof(double) * a.size()) == 0);
}

void print_case(const Params &p, DRCKernel kernel, const std::vector<Block> &a,
                const std::vector<Block> &b) {
    std::fprintf(stderr,
                 "kernel %d; D %.17g SRR %d AT %.17g RT %.17g TAV %.17g NT %.17g ET %.17g "
                 "CT %.17g LT %.17g NR %.17g ER %.17g CR %.17g LR %.17g GF %.17g hyst %.17g\n",
                 kernel, p.D, p.SRR, p.AT, p.RT, p.TAV, p.NT, p.ET, p.CT, p.LT, p.NR, p.ER, p.CR,
                 p.LR, p.GF, p.hyst);
    for (const std::vector<Block> *split : {&a, &b}) {
        std::fprintf(stderr, "blocks:");
        for (const Block &blk : *split) std::fprintf(stderr, " %zu", blk.size());
        std::fprintf(stderr, "\n");
    }
    std::fprintf(stderr, "first samples:");
    int shown = 0;
    for (const Block &blk : a) {
        for (double x : blk) {
            if (shown++ < 16) std::fprintf(stderr, " %.17g", x);
        }
    }
    std::fprintf(stderr, "\n");
}

void check_same_bits(const std::vector<double> &a, const std::vector<double> &b, const char *what) {
    if (same_bits(a, b)) return;
    std::fprintf(stderr, "check failed: %s: %zu vs %zu samples\n", what, a.size(), b.size());
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
        if (std::memcmp(&a[i], &b[i], sizeof(double)) != 0) {
            std::fprintf(stderr, "first difference at sample %zu: %.17g vs %.17g\n", i, a[i], b[i]);
            break;
        }
    }
    std::abort();
}

// Bit for bit, a NaN matching any NaN (the payloads are no part of the
// result).
bool same_samples(const std::vector<double> &a, const std::vector<double> &b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::isnan(a[i]) ? !std::isnan(b[i]) : std::memcmp(&a[i], &b[i], sizeof a[i]) != 0) {
            std::fprintf(stderr, "first difference at sample %zu: %.17g vs %.17g\n", i, a[i],
                         b[i]);
            return false;
        }
    }
    return true;
}

// Settings under which a vector kernel's output stays within 1e-9 of the
// reference's (relative; 1e-300 absolute near the flush of tiny factors):
// smoothing coefficients in 0 .. 1 (no cancellation in the recursions) and
// slopes whose exponents stay well conditioned.
bool well_conditioned(const Params &p) {
    auto unit = [](double c) { return c >= 0.0 && c <= 1.0; };
    auto slope = [](double ratio) { return std::fabs(1.0 - 1.0 / ratio) <= 100.0; };
    return unit(p.AT) && unit(p.RT) && unit(p.TAV) && (1.0 - p.AT) - p.RT >= 0.0 && slope(p.NR) &&
           slope(p.ER) && slope(p.CR) && slope(p.LR);
}

// The stream against the reference, where the reference defines it: the
// input in one piece and the drain at the end, a delay of 0 or at least 1.
void check_reference(const Params &p, DRCKernel kernel, const std::vector<Block> &blocks) {
    std::vector<double> input;
    for (size_t b = 0; b + 1 < blocks.size(); ++b) {
        if (blocks[b].empty()) return;
        input.insert(input.end(), blocks[b].begin(), blocks[b].end());
    }
    const DRCvar settings = make(p);
    const soundkit::ReferenceProcessor probe(settings);
    if (!probe.valid()) return;
    const soundkit::ReferenceRun want = soundkit::reference_run(settings, input);
    DRCStats stats;
    const std::vector<double> got = run_core(p, blocks, &stats);
    for (int r = 0; r < 6; ++r) {
        if (stats.gain_computations[r] != want.counts.regions[r]) {
            print_case(p, kernel, blocks, blocks);
            std::fprintf(stderr, "check failed: region %d: %lld computations, reference %lld\n",
                         r, stats.gain_computations[r], want.counts.regions[r]);
            std::fprintf(stderr, "regions:");
            for (int q = 0; q < 6; ++q) {
                std::fprintf(stderr, " %lld/%lld", stats.gain_computations[q],
                             want.counts.regions[q]);
            }
            std::fprintf(stderr, "\n");
            std::abort();
        }
    }
    if (kernel != DRC_KERNEL_SCALAR && well_conditioned(p)) {
        for (size_t i = 0; i < got.size() && i < want.out.size(); ++i) {
            const double g = got[i], w = want.out[i];
            const bool close = std::isfinite(w) ? std::fabs(g - w) <= 1e-9 * std::fabs(w) ||
                                                      std::fabs(g - w) <= 1e-300
                                                : (std::isnan(w) ? std::isnan(g) : g == w);
            if (!close) {
                print_case(p, kernel, blocks, blocks);
                std::fprintf(stderr,
                             "check failed: kernel %d against the reference at sample %zu: "
                             "%.17g, reference %.17g\n",
                             kernel, i, g, w);
                std::abort();
            }
        }
    }
    if (kernel == DRC_KERNEL_SCALAR) {
        if (!same_samples(got, want.out)) {
            print_case(p, kernel, blocks, blocks);
            std::fprintf(stderr, "check failed: scalar kernel against the reference\n");
            std::abort();
        }
        FUZZ_CHECK(stats.min_gain == want.counts.min_gain || std::isnan(want.counts.min_gain));
        FUZZ_CHECK(stats.min_gain_at == want.counts.min_gain_at);
    }
}

void check_invalid_srr(const Params &p, FuzzedDataProvider &fdp) {
    Params bad = p;
    bad.SRR = fdp.ConsumeBool() ? 0 : -fdp.ConsumeIntegralInRange<int>(1, INT_MAX);
    DRCvar v = make(bad);
    FUZZ_CHECK(dynamics_output_length(&v, 10) == -1);
    FUZZ_CHECK(dynamics_prepare(&v) == 2);
    double x[4] = {0.5, -0.5, 0.25, 0.0};
    int length = -5;
    int err = 0;
    FUZZ_CHECK(dynamics_run(x, 4, &length, &err, &v) == nullptr);
    FUZZ_CHECK(err == 2);
    FUZZ_CHECK(v.delayBuf.delayLineStart == nullptr);
    FUZZ_CHECK(dynamics_process(x, 4, &v, x) == -1);
    FUZZ_CHECK(x[0] == 0.5);
    dynamics_release(&v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider fdp(data, size);
    const Params p = pick_params(fdp);
    const DRCKernel kernels[] = {DRC_KERNEL_SCALAR, DRC_KERNEL_SSE2, DRC_KERNEL_AVX2};
    DRCKernel kernel = kernels[fdp.ConsumeIntegralInRange<int>(0, 2)];
    // FUZZ_DYNAMICS_KERNEL=0, 1 or 2 holds every input to one kernel.
    static const char *const only = std::getenv("FUZZ_DYNAMICS_KERNEL");
    if (only != nullptr && *only >= '0' && *only <= '2') kernel = kernels[*only - '0'];
    if (dynamics_set_kernel(kernel) != 0) {
        FUZZ_CHECK(!dynamics_kernel_available(kernel));
        FUZZ_CHECK(dynamics_set_kernel(DRC_KERNEL_SCALAR) == 0);
    }
    if (fdp.ConsumeIntegralInRange<int>(0, 15) == 0) check_invalid_srr(p, fdp);

    // The stream: blocks, sometimes a drain first or in between, a drain last.
    std::vector<Block> blocks;
    int total = 0;
    const int count = fdp.ConsumeIntegralInRange<int>(0, 24);
    const int shape = fdp.ConsumeIntegralInRange<int>(0, 3);  // signal family
    for (int k = 0; k < count && total < kMaxTotalSamples; ++k) {
        if (fdp.ConsumeIntegralInRange<int>(0, 9) == 0) {
            blocks.emplace_back();
            continue;
        }
        int n = fdp.ConsumeIntegralInRange<int>(1, fdp.ConsumeBool() ? 9 : 1500);
        if (n > kMaxTotalSamples - total) n = kMaxTotalSamples - total;
        Block b(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) {
            const int t = total + i;
            double x;
            if (fdp.remaining_bytes() > 0 && shape != 3) {
                x = fdp.ConsumeIntegral<int16_t>() / 32768.0 * (shape == 1 ? 1.5 : 1.0);
            } else if (shape == 2) {
                x = 0.0;  // silence: levels of -infinity
            } else {
                x = 0.9 * std::sin(0.01 * t) * std::sin(0.0007 * t);
            }
            b[static_cast<size_t>(i)] = x;
        }
        total += n;
        blocks.push_back(std::move(b));
    }
    blocks.emplace_back();

    const std::vector<Block> other = resplit(blocks, fdp);
    const DRCKernel used = dynamics_kernel();
    const std::vector<double> by_run = run_blocks(p, blocks);
    const std::vector<double> by_core = run_core(p, blocks);
    if (!same_bits(by_run, by_core)) print_case(p, used, blocks, blocks);
    check_same_bits(by_run, by_core, "dynamics_run vs dynamics_process, same blocks");
    const std::vector<double> resplit_out = run_core(p, other);
    if (!same_bits(by_run, resplit_out)) print_case(p, used, blocks, other);
    check_same_bits(by_run, resplit_out, "two splits of one stream");
    check_reference(p, used, blocks);
    return 0;
}
