// SPDX-License-Identifier: ISC
// The dynamics core on the inputs that make it work hardest, against its
// definition:
//
//   bench_core_check check
//       every kernel this machine has on every input below, against the
//       literal reference (dynamics/reference.h): the largest error of an
//       output sample relative to the reference's (or absolute below 1e-12),
//       and whether the region counts, the deepest gain's index and the
//       number of computations that took the release are the reference's.
//       Exit status 1 if an error exceeds 1e-9 or any count differs.
//   bench_core_check kernel
//       the kernel this machine runs: scalar, sse2 or avx2.
//   bench_core_check run INPUT SECONDS [KERNEL [PASSES]]
//       SECONDS of INPUT through dynamics_process in blocks of 256, PASSES
//       times (3 unless given), each on a fresh record; prints the
//       nanoseconds per sample of the fastest pass. Only the processing is
//       timed: the record's set-up (dynamics_prepare) and release, and the
//       output buffer, allocated and written once before the first pass, are
//       outside it, so that the figure is the core's cost and not page
//       faults. For an instruction count (valgrind --tool=callgrind) give
//       PASSES 1. KERNEL: scalar, sse2 or avx2.
//
// The inputs, stereo 44.1 kHz with examples/musical.params at SRR 1:
//   programme     the bench's programme material
//   noise         white noise peaking at -6 dBFS: every computation in the
//                 compressor
//   dither        +-1 LSB of 16-bit triangular noise, what a dithered
//                 "silence" is: every computation deep in the gate
//   on-threshold  a steady square wave whose rms level is exactly the
//                 compressor's threshold (CT set to it): every computation
//                 within rounding of a threshold
//   hysteresis    a square wave stepping between two levels, its mean
//                 square following at once (TAV 1), with the hysteresis set
//                 to exactly the factor's rise at a fall of the level: an
//                 attack/release choice on the tie at every other step
//   unity         the programme with every ratio 1 and no hysteresis: every
//                 factor exactly 1, every attack/release choice a tie
//                 between equal factors
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dynamics.h"
#include "params.h"
#include "programme.h"
#include "reference.h"

namespace {

constexpr int kRate = 44100;
constexpr int kChannels = 2;
constexpr int kBlock = 256;

const char *const kInputs[] = {"programme",  "noise", "dither", "on-threshold",
                               "hysteresis", "unity"};

struct Case {
    LevelrideParams p;
    std::vector<double> x;
};

DRCvar make_record(const LevelrideParams &p) {
    DRCvar v;
    std::memset(&v, 0, sizeof v);
    int err = 0;
    dynamics_init(p.d, p.srr, p.at, p.rt, p.tav, p.nt, p.et, p.ct, p.lt, p.nr, p.er, p.cr, p.lr,
                  p.gf, p.h, &err, &v);
    return v;
}

// A steady square wave of amplitude a, `n` samples.
void square(std::vector<double> *x, size_t n, double a) {
    for (size_t i = 0; i < n; ++i) x->push_back((i / 2) % 2 == 0 ? a : -a);
}

bool make_case(const std::string &input, double seconds, LevelrideParams musical, Case *c) {
    c->p = musical;
    c->p.srr = 1;
    const size_t n = static_cast<size_t>(seconds * kRate) * kChannels;
    c->x.clear();
    c->x.reserve(n);
    if (input == "programme" || input == "noise" || input == "unity") {
        c->x.resize(n);
        bench::Material(input == "noise" ? bench::Input::kNoise : bench::Input::kProgramme, kRate,
                        kChannels)
            .fill(c->x.data(), static_cast<int>(n / kChannels));
        if (input == "unity") {
            c->p.nr = c->p.er = c->p.cr = c->p.lr = 1.0;
            c->p.h = 0.0;
        }
    } else if (input == "dither") {
        unsigned long long state = 0x9E3779B97F4A7C15ull;
        auto next = [&state] {
            state = state * 6364136223846793005ull + 1442695040888963407ull;
            return static_cast<int>(state >> 62);  // 0 .. 3
        };
        // Triangular: the sum of two uniform draws of {0, 1} less one: -1, 0, 0, +1 LSB.
        for (size_t i = 0; i < n; ++i) c->x.push_back((next() % 2 + next() % 2 - 1) / 32768.0);
    } else if (input == "on-threshold") {
        // The mean square of a steady amplitude settles on a double; CT is
        // the rms level the reference computes from that double.
        const double a = 0.25;
        square(&c->x, n, a);
        DRCvar v = make_record(c->p);
        soundkit::ReferenceProcessor settle(v);
        std::vector<double> out(c->x.size());
        settle.process(c->x.data(), nullptr, static_cast<int>(c->x.size()), out.data());
        c->p.ct = 10.0 * std::log10(settle.mean_square()) * 0.5;
    } else if (input == "hysteresis") {
        // Two levels in the compressor, a step every 0.1 s; the factor's rise
        // when the level falls, as the reference computes it, is the hysteresis.
        const size_t step = static_cast<size_t>(0.1 * kRate) * kChannels;
        for (size_t i = 0; i < n; i += step) square(&c->x, std::min(step, n - i), (i / step) % 2 ? 0.3 : 0.6);
        // The mean square follows the square at once (TAV 1), so that the
        // factor steps between two values and rises by the same amount at
        // every fall of the level.
        c->p.tav = 1.0;
        c->p.h = 0.0;
        DRCvar v = make_record(c->p);
        soundkit::ReferenceProcessor probe(v);
        double f_high = 0.0, out = 0.0;
        for (size_t i = 0; i < 2 * step; ++i) {
            probe.process(&c->x[i], nullptr, 1, &out);
            if (i == step - 1) f_high = probe.factor();
            if (i == step) {
                c->p.h = probe.factor() - f_high;  // the first rise, exactly
                break;
            }
        }
    } else {
        return false;
    }
    return true;
}

struct Result {
    std::vector<double> out;
    DRCStats stats;
};

// The stream through a prepared record in blocks of kBlock, into out (at
// least as long as the input and the look-ahead); returns the output length.
size_t process_stream(const Case &c, DRCvar *v, double *out) {
    size_t at = 0;
    for (size_t i = 0; i < c.x.size(); i += kBlock) {
        const int n = static_cast<int>(std::min<size_t>(kBlock, c.x.size() - i));
        at += static_cast<size_t>(dynamics_process(c.x.data() + i, n, v, out + at));
    }
    at += static_cast<size_t>(dynamics_process(nullptr, 0, v, out + at));
    return at;
}

size_t output_capacity(const Case &c) {
    return c.x.size() + static_cast<size_t>(std::floor(c.p.d));
}

Result run_core(const Case &c) {
    DRCvar v = make_record(c.p);
    Result r;
    dynamics_prepare(&v);
    r.out.resize(output_capacity(c));
    r.out.resize(process_stream(c, &v, r.out.data()));
    r.stats = v.stats;
    dynamics_release(&v);
    return r;
}

// The fastest of `passes` runs of the stream, in seconds, timing only the
// processing; *length gets the output length.
double time_core(const Case &c, int passes, size_t *length) {
    std::vector<double> out(output_capacity(c), 0.0);  // its pages touched before any timing
    double fastest = 0.0;
    for (int pass = 0; pass < passes; ++pass) {
        DRCvar v = make_record(c.p);
        dynamics_prepare(&v);
        const auto start = std::chrono::steady_clock::now();
        *length = process_stream(c, &v, out.data());
        const double s =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        dynamics_release(&v);
        if (pass == 0 || s < fastest) fastest = s;
    }
    return fastest;
}

const char *kernel_name(DRCKernel k) {
    return k == DRC_KERNEL_AVX2 ? "avx2" : k == DRC_KERNEL_SSE2 ? "sse2" : "scalar";
}

int check(const LevelrideParams &musical) {
    bool ok = true;
    std::printf("%-13s %-7s %12s %8s %10s\n", "input", "kernel", "max error", "regions",
                "deepest at");
    for (const char *input : kInputs) {
        Case c;
        make_case(input, 20.0, musical, &c);
        DRCvar v = make_record(c.p);
        const soundkit::ReferenceRun want = soundkit::reference_run(v, c.x);
        if (std::strcmp(input, "hysteresis") == 0 && want.counts.hysteresis_holds == 0) {
            std::printf("hysteresis: no rise held back by the hysteresis: no tie reached\n");
            ok = false;
        }
        for (DRCKernel k : {DRC_KERNEL_SCALAR, DRC_KERNEL_SSE2, DRC_KERNEL_AVX2}) {
            if (dynamics_set_kernel(k) != 0) continue;
            const Result got = run_core(c);
            double worst = 0.0;
            bool same_length = got.out.size() == want.out.size();
            for (size_t i = 0; same_length && i < got.out.size(); ++i) {
                const double e = std::fabs(got.out[i] - want.out[i]);
                const double rel = std::fabs(want.out[i]) > 1e-12 ? e / std::fabs(want.out[i]) : e;
                worst = std::max(worst, rel);
            }
            bool regions = true;
            for (int r = 0; r < 6; ++r) {
                regions = regions && got.stats.gain_computations[r] == want.counts.regions[r];
            }
            const bool deepest = got.stats.min_gain_at == want.counts.min_gain_at;
            const bool good = same_length && worst <= 1e-9 && regions && deepest;
            ok = ok && good;
            std::printf("%-13s %-7s %12.3g %8s %10s%s\n", input, kernel_name(k), worst,
                        regions ? "same" : "DIFFER", deepest ? "same" : "DIFFER",
                        good ? "" : "  FAILED");
        }
    }
    return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
    LevelrideParams musical;
    char why[128] = "";
    if (levelride_load_params(SOUNDKIT_MUSICAL_PARAMS, &musical, why, sizeof why) != PARAMS_OK) {
        std::fprintf(stderr, "bench_core_check: cannot load %s %s\n", SOUNDKIT_MUSICAL_PARAMS, why);
        return 1;
    }
    if (argc == 2 && std::strcmp(argv[1], "check") == 0) return check(musical);
    if (argc == 2 && std::strcmp(argv[1], "kernel") == 0) {
        std::printf("%s\n", kernel_name(dynamics_kernel()));
        return 0;
    }
    if (argc >= 4 && argc <= 6 && std::strcmp(argv[1], "run") == 0) {
        Case c;
        if (!make_case(argv[2], std::atof(argv[3]), musical, &c)) {
            std::fprintf(stderr, "bench_core_check: unknown input %s\n", argv[2]);
            return 2;
        }
        if (argc >= 5) {
            const std::string k = argv[4];
            const DRCKernel kernel = k == "avx2"   ? DRC_KERNEL_AVX2
                                     : k == "sse2" ? DRC_KERNEL_SSE2
                                                   : DRC_KERNEL_SCALAR;
            if (dynamics_set_kernel(kernel) != 0) {
                std::fprintf(stderr, "bench_core_check: kernel %s not available\n", argv[4]);
                return 2;
            }
        }
        const int passes = argc == 6 ? std::atoi(argv[5]) : 3;
        if (passes < 1) {
            std::fprintf(stderr, "bench_core_check: PASSES must be at least 1\n");
            return 2;
        }
        size_t length = 0;
        const double s = time_core(c, passes, &length);
        std::printf("%s, %s kernel: %.2f ns per sample (%zu samples, fastest of %d)\n", argv[2],
                    kernel_name(dynamics_kernel()), s * 1e9 / static_cast<double>(c.x.size()),
                    c.x.size(), passes);
        return length == 0 ? 1 : 0;
    }
    std::fprintf(stderr, "usage: bench_core_check check | kernel | run INPUT SECONDS [KERNEL [PASSES]]\n");
    return 2;
}
