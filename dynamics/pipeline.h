// SPDX-License-Identifier: ISC
// The processor's fast path: a block's gain computations in chunks, from the
// detectors to the gain on the delayed samples. The rules it keeps are
// stated at the top of pipeline.cpp; dynamics.cpp runs the chunk loop.
#ifndef SOUNDKIT_DYNAMICS_PIPELINE_H
#define SOUNDKIT_DYNAMICS_PIPELINE_H

#include <limits>

#include "curve.h"
#include "dynamics.h"
#include "factor_kernel.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace soundkit {

// Gain computations per chunk: a block of 256 samples at SRR 1 has four
// chunks, three of whose detectors overlap the smoother of the one before,
// while each pass's set-up stays small beside its work.
constexpr int kChunk = 64;

// The largest square the mean-square detector takes: a double sample above
// about 1e154 squares to infinity, which would pin the detector there for
// the rest of the stream. With TAV and 1 - TAV at most 1 the detector then
// stays below twice this, finite.
constexpr double kLargestSquare = std::numeric_limits<double>::max() / 4.0;
// A chunk whose samples are all at most this large needs neither the
// non-finite check nor the clamp (its square stays below kLargestSquare).
constexpr double kPlainMagnitude = 6.7e153;
static_assert(kPlainMagnitude * kPlainMagnitude < kLargestSquare, "plain squares need no clamp");

// One double with a branch-free x > y ? a : b, for the peak detector: its
// comparison is a coin toss on noisy signals, and a mispredicted branch per
// sample would cost more than the rest of the sample's work. On
// x86-64 the value lives in the low lane of a vector register, where the
// choice is a compare mask: no trip through the integer registers on the
// detector's critical path.
#if defined(__SSE2__)
struct Lane {
    __m128d v;
    static Lane of(double x) { return {_mm_set_sd(x)}; }
    // |*p|, loaded straight into the lane (no move of a scalar into it).
    static Lane magnitude_at(const double *p) {
        return {_mm_andnot_pd(_mm_set_sd(-0.0), _mm_load_sd(p))};
    }
    double get() const { return _mm_cvtsd_f64(v); }
};
inline Lane operator*(Lane a, Lane b) { return {_mm_mul_sd(a.v, b.v)}; }
inline Lane operator+(Lane a, Lane b) { return {_mm_add_sd(a.v, b.v)}; }
// x > y as y < x: one compare (the other order keeps x's upper lane, a
// move more); only the low lane counts.
inline Lane pick_greater(Lane x, Lane y, Lane a, Lane b) {
    const __m128d mask = _mm_cmplt_sd(y.v, x.v);
    return {_mm_or_pd(_mm_and_pd(mask, a.v), _mm_andnot_pd(mask, b.v))};
}
// The same as one AVX blend instruction, for the AVX2 build of the serial
// loops only: a cycle less on the peak detector's chain of every sample.
// Written out because the loops' shared source is compiled for the
// baseline too, where the intrinsic is not allowed (and never runs).
#if defined(__x86_64__)
#define SOUNDKIT_HAVE_BLEND 1
inline Lane pick_greater_blend(Lane x, Lane y, Lane a, Lane b) {
    const __m128d mask = _mm_cmplt_sd(y.v, x.v);
    __m128d picked;
    __asm__("vblendvpd %3, %2, %1, %0" : "=x"(picked) : "x"(b.v), "x"(a.v), "x"(mask));
    return {picked};
}
#endif
#else
struct Lane {
    double v;
    static Lane of(double x) { return {x}; }
    static Lane magnitude_at(const double *p) { return {__builtin_fabs(*p)}; }
    double get() const { return v; }
};
inline Lane operator*(Lane a, Lane b) { return {a.v * b.v}; }
inline Lane operator+(Lane a, Lane b) { return {a.v + b.v}; }
inline Lane pick_greater(Lane x, Lane y, Lane a, Lane b) { return x.v > y.v ? a : b; }
#endif

// The factor of the last gain computation, the detector values it came from,
// and whether it is the reference's own value (else a kernel's).
struct Factor {
    double value;
    double xpeak, xrms;
    bool exact;
};

// One chunk's gain computations (at most kChunk), from the detectors to the
// smoother's coefficients. Index 0 of xpeak/xrms/f/verdict holds the
// computation before the chunk's first (the attack/release choice compares
// with it); computation e (1 ..) is at index e, its coefficients at e - 1.
struct Chunk {
    int samples;            // samples of the chunk
    int computations;       // gain computations among them
    int phase;              // SRR position of its first sample
    long long first_index;  // stream index of its first sample
    double *out;            // its delayed samples, where the gain goes
    int outputs;            // how many of its samples have an output sample
    double xpeak[kChunk + 1], xrms[kChunk + 1];
    double f[kChunk + 1];
    unsigned char verdict[kChunk + 1];
    double scale[kChunk], offset[kChunk];  // g = scale*g + offset at each computation
    int ties[kChunk];                       // computations whose choice is close
};

// The detectors' state, in locals while a chunk runs.
struct Detectors {
    Lane peak;
    double ms;
    int phase;  // SRR position of the next sample
    long long nonfinite;
};

// The smoother's state, in locals while a chunk runs: the gain, the make-up
// factor, and the deepest gain so far with its stream index.
struct Smoothing {
    double gain;
    double makeup;
    double deepest;
    long long deepest_at;
};

struct Stage;

// The two serial loops, each built for the chosen kernel's instruction set.
// detect: the detectors over a chunk's samples x (with, at SRR 1, the
// smoother of the chunk before running alongside as far as this one
// reaches); smooth: the smoother and the gain over a chunk from sample
// `from` on.
using DetectLoop = void (*)(const DRCvar *v, const Stage &st, const double *x, Chunk *chunk,
                            Detectors *d, const Chunk *alongside, Smoothing *sm);
using SmoothLoop = void (*)(const DRCvar *v, const Chunk &chunk, int from, Smoothing *sm);

// What a block's passes need, set up once per call.
struct Stage {
    double peak_fall, peak_rise, rms_keep;
    double silence_magnitude, silence_square;  // what a non-finite sample counts as
    CurveConsts curve;
    ChoiceConsts choice;
    const Kernels *vector;  // its factors nullptr: the scalar reference throughout
    DetectLoop detect;
    SmoothLoop smooth;
};

// keep_curve: the curve's constants from kept_curve_consts.
Stage make_stage(DRCvar *v, bool keep_curve);

// Makes f the reference's own value if it is not yet.
void make_exact(const DRCvar *v, Factor *f);

// The reference's last few factors with the detector values they came
// from: the same values give the same factor and region (a NaN, which
// equals nothing, is never found).
struct ResolvedFactor {
    double xpeak, xrms, f;
    DRCRegion region;
};
struct RecentFactors {
    static constexpr int kSize = 4;
    ResolvedFactor entry[kSize];
    int used = 0, next = 0;
    // The most recent first: a steady level asks for it again and again.
    const ResolvedFactor *find(double xpeak, double xrms) const {
        for (int i = 0, at = next; i < used; ++i) {
            at = at == 0 ? kSize - 1 : at - 1;
            if (entry[at].xpeak == xpeak && entry[at].xrms == xrms) return &entry[at];
        }
        return nullptr;
    }
    void add(double xpeak, double xrms, double f, DRCRegion region) {
        entry[next] = {xpeak, xrms, f, region};
        next = (next + 1) % kSize;
        if (used < kSize) ++used;
    }
};

// The factors of a chunk's computations, the kernel's hand-backs by the
// reference, and the attack/release choices as smoother coefficients.
void evaluate_factors(const DRCvar *v, const Stage &st, Chunk *chunk, RecentFactors *recent,
                      long long *regions);
void choose(const DRCvar *v, const Stage &st, Chunk *chunk);

// A block of digital silence on a settled processor, in one vector pass;
// false (nothing touched) where the block is not such a one.
bool settled_silence(DRCvar *v, const Stage &st, const double *x, int n, double *out,
                     int length);

// The kernels: which can run here, the one in use, and the choice of it.
bool kernel_available(DRCKernel kernel);
DRCKernel current_kernel();
void select_kernel(DRCKernel kernel);

}  // namespace soundkit

#endif
