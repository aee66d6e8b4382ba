// SPDX-License-Identifier: ISC
// Look-ahead dynamic range controller; see dynamics.h for the transfer.
#include "dynamics.h"

#include <algorithm>
#include <atomic>
#include <cfenv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "dynamics_internal.h"
#include "factor_kernel_impl.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

static_assert(soundkit::kRegionLimiter == DRC_REGION_LIMITER &&
                  soundkit::kRegionCompressor == DRC_REGION_COMPRESSOR &&
                  soundkit::kRegionLinear == DRC_REGION_LINEAR &&
                  soundkit::kRegionExpander == DRC_REGION_EXPANDER &&
                  soundkit::kRegionGate == DRC_REGION_NOISE_GATE &&
                  soundkit::kRegionCount ==
                      sizeof(DRCStats::gain_computations) / sizeof(long long),
              "the kernels count regions as DRCRegion numbers them");

constexpr int kOk = 0;
constexpr int kNoMemory = 1;
constexpr int kInvalid = 2;

// A slope of exactly 0 (ratio 1) contributes nothing, even against an
// infinite distance: silence must not turn a neutral region into NaN.
inline double term(double slope, double distance) { return slope == 0.0 ? 0.0 : slope * distance; }

// The static curve: the gain in level units for the two levels, and the
// region that gave it (none for a NaN level).
inline DRCRegion static_curve(const DRCvar *v, double Lpeak, double Lrms, double *r_f) {
    if (Lpeak >= v->LT) {
        *r_f = -term(v->LS, std::fabs(Lpeak - v->LT)) - term(v->CS, v->LT - v->CT);
        return DRC_REGION_LIMITER;
    }
    if (Lrms >= v->CT) {
        *r_f = -term(v->CS, std::fabs(Lrms - v->CT));
        return DRC_REGION_COMPRESSOR;
    }
    if (v->ET < Lrms && Lrms < v->CT) {
        *r_f = 0.0;
        return DRC_REGION_LINEAR;
    }
    if (v->NT < Lrms && Lrms <= v->ET) {
        *r_f = term(v->ES, std::fabs(Lrms - v->ET));
        return DRC_REGION_EXPANDER;
    }
    if (Lrms <= v->NT) {
        *r_f = term(v->NS, std::fabs(Lrms - v->NT)) + term(v->ES, v->ET - v->NT);
        return DRC_REGION_NOISE_GATE;
    }
    return DRC_REGION_NONE;
}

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
    double get() const { return _mm_cvtsd_f64(v); }
};
inline Lane operator*(Lane a, Lane b) { return {_mm_mul_sd(a.v, b.v)}; }
inline Lane operator+(Lane a, Lane b) { return {_mm_add_sd(a.v, b.v)}; }
inline Lane pick_greater(Lane x, Lane y, Lane a, Lane b) {
    const __m128d mask = _mm_cmpgt_sd(x.v, y.v);
    return {_mm_or_pd(_mm_and_pd(mask, a.v), _mm_andnot_pd(mask, b.v))};
}
#else
struct Lane {
    double v;
    static Lane of(double x) { return {x}; }
    double get() const { return v; }
};
inline Lane operator*(Lane a, Lane b) { return {a.v * b.v}; }
inline Lane operator+(Lane a, Lane b) { return {a.v + b.v}; }
inline Lane pick_greater(Lane x, Lane y, Lane a, Lane b) { return x.v > y.v ? a : b; }
#endif

// The scalar reference of one gain computation's factor: levels, static
// curve, f = 10^(r_f/10). Returns the region; for none (a NaN level) *f is
// left as it was.
inline DRCRegion reference_factor(const DRCvar *v, double xpeak, double xrms, double *f) {
    // Both levels are 10*log10 of an amplitude; the mean square is squared
    // amplitude, hence the halving.
    const double Lpeak = 10.0 * std::log10(xpeak);
    const double Lrms = 10.0 * std::log10(xrms) * 0.5;
    double r_f = 0.0;
    const DRCRegion region = static_curve(v, Lpeak, Lrms, &r_f);
    if (region != DRC_REGION_NONE) {
        // A factor below the smallest normal number is 0, so that the gain
        // never decays through subnormal numbers.
        const double f_new = std::pow(10.0, r_f / 10.0);
        *f = f_new < soundkit::kSmallestNormal ? 0.0 : f_new;
    }
    return region;
}

// ---------------------------------------------------------------------------
// Choice of the factor kernel, once per process (or by dynamics_set_kernel).

bool kernel_available(DRCKernel kernel) {
    switch (kernel) {
        case DRC_KERNEL_SCALAR:
            return true;
#if defined(SOUNDKIT_HAVE_SLEEF)
        case DRC_KERNEL_SSE2:
            return true;
        case DRC_KERNEL_AVX2:
            return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#endif
        default:
            return false;
    }
}

// The scalar reference's passes: the factors by the reference (no kernel)
// and the choices and the input check one by one.
int choices_reference(const soundkit::ChoiceConsts *c, const double *f, int m, double *a,
                      double *b, int *ties) {
    return soundkit::choices_scalar(c, f, 1, m, a, b, ties, 0);
}
int within_reference(const double *x, int n, double bound) {
    return soundkit::within_scalar(x, 0, n, bound);
}
constexpr soundkit::Kernels kReferencePasses = {nullptr, choices_reference, within_reference};

const soundkit::Kernels *kernel_passes(int kernel) {
    switch (kernel) {
#if defined(SOUNDKIT_HAVE_SLEEF)
        case DRC_KERNEL_SSE2:
            return &soundkit::kernels_sse2;
        case DRC_KERNEL_AVX2:
            return &soundkit::kernels_avx2;
#endif
        default:
            return &kReferencePasses;
    }
}

std::atomic<int> g_kernel{-1};  // -1: not chosen yet

int current_kernel() {
    int kernel = g_kernel.load(std::memory_order_relaxed);
    if (kernel < 0) {
        kernel = kernel_available(DRC_KERNEL_AVX2)   ? DRC_KERNEL_AVX2
                 : kernel_available(DRC_KERNEL_SSE2) ? DRC_KERNEL_SSE2
                                                     : DRC_KERNEL_SCALAR;
        g_kernel.store(kernel, std::memory_order_relaxed);
    }
    return kernel;
}

// ---------------------------------------------------------------------------
// The floating-point environment of a call. Inside, subnormal numbers are
// flushed to zero, as results and as operands: on silence after a signal the
// detectors and the smoothed gain decay geometrically, and without the flush
// they sink into subnormal values (and may stay there, where the decay
// rounds back to the same value) at a hundred times the cost of a normal
// operation. The mode also fixes round-to-nearest and masks every exception
// (log10(0) of silence must not trap in a host that unmasked division by
// zero), so the results do not depend on the caller's settings. The caller's
// environment, flags included, is put back before the call returns.
#if defined(__SSE2__)
class ProcessingEnvironment {
public:
    // All exceptions masked (0x1F80), round to nearest, flush-to-zero
    // (0x8000) and denormals-are-zero (0x0040).
    static constexpr unsigned kMxcsr = 0x1F80u | 0x8000u | 0x0040u;
    ProcessingEnvironment() : saved_(_mm_getcsr()) { _mm_setcsr(kMxcsr); }
    ~ProcessingEnvironment() { _mm_setcsr(saved_); }
    ProcessingEnvironment(const ProcessingEnvironment &) = delete;
    ProcessingEnvironment &operator=(const ProcessingEnvironment &) = delete;
    // Values below the smallest normal number are already flushed.
    static constexpr bool kFlushes = true;

private:
    unsigned saved_;
};
#else
// Elsewhere the standard environment calls give round-to-nearest and no
// traps; subnormal detector and gain values are set to 0 between chunks.
class ProcessingEnvironment {
public:
    ProcessingEnvironment() {
        std::feholdexcept(&saved_);
        std::fesetround(FE_TONEAREST);
    }
    ~ProcessingEnvironment() { std::fesetenv(&saved_); }
    ProcessingEnvironment(const ProcessingEnvironment &) = delete;
    ProcessingEnvironment &operator=(const ProcessingEnvironment &) = delete;
    static constexpr bool kFlushes = false;

private:
    std::fenv_t saved_;
};
#endif

inline double snap_subnormal(double x) {
    return std::fabs(x) < soundkit::kSmallestNormal ? 0.0 * x : x;
}

// ---------------------------------------------------------------------------
// The block, in chunks. Per chunk:
//   detectors   serial: the two detector recursions, sample by sample
//   factors     vectorised: the static-curve factors of the chunk's gain
//               computations, with the verdicts of the kernel
//   resolve     the factors the kernel handed back, by the reference
//   choices     the attack/release choice of every computation, giving the
//               smoother's g = a*g + b for each
//   smoother    serial: the recursion itself, the gain applied
// Only the two recursions are serial. With SRR 1 the detectors of the next
// chunk run in the same loop as the smoother of this one, so that the
// processor overlaps the two chains.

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

// The factor of the last gain computation, the detector values it came from,
// and whether it is the reference's own value (else a kernel's).
struct Factor {
    double value;
    double xpeak, xrms;
    bool exact;
};

void make_exact(const DRCvar *v, Factor *f) {
    if (f->exact) return;
    reference_factor(v, f->xpeak, f->xrms, &f->value);
    f->exact = true;
}

struct Stage {
    double peak_fall, peak_rise, rms_keep;
    double silence_magnitude, silence_square;  // what a non-finite sample counts as
    soundkit::CurveConsts curve;
    soundkit::ChoiceConsts choice;
    const soundkit::Kernels *passes;  // factors nullptr: the scalar reference throughout
    bool serial_avx2;                 // the serial loops in their AVX2 build
};

// True when the detector values are certainly in the linear region, whose
// factor is exactly 1 (10^0), so that neither logarithm nor power is needed.
// The comparison is made on the detector values against the thresholds
// converted back to them, with a margin far wider than any rounding of
// either side; the shortcut is off where those conversions are not normal
// numbers. NaN values are never certain.
inline bool certainly_linear(const soundkit::CurveConsts &c, double xpeak, double xrms) {
    return c.linear_shortcut && xpeak >= 0.0 && xpeak < c.peak_below_LT && xrms > c.ms_above_ET &&
           xrms < c.ms_below_CT;
}

// True when the detector values are certainly in a closed gate: its factor
// is below the smallest normal number, i.e. exactly 0.
inline bool certainly_closed(const soundkit::CurveConsts &c, double xpeak, double xrms) {
    return c.gate_shortcut && xpeak >= 0.0 && xpeak < c.peak_below_LT && xrms >= 0.0 &&
           xrms <= c.ms_gate_closed;
}

Stage make_stage(DRCvar *v) {
    Stage st;
    st.peak_fall = 1.0 - v->RT;
    st.peak_rise = (1.0 - v->AT) - v->RT;
    st.rms_keep = 1.0 - v->TAV;
    const double silence = (v->extr.max + v->extr.min) / 2.0;
    st.silence_magnitude = std::fabs(silence);
    st.silence_square = silence * silence;
    st.curve = soundkit::curve_consts(v);
    st.choice = {v->hyst, v->AT, v->RT};
    const int kernel = current_kernel();
    st.passes = kernel_passes(kernel);
    st.serial_avx2 = kernel == DRC_KERNEL_AVX2;
    return st;
}

// The per-sample helpers of the serial loops: inlined whatever the
// compiler's estimate, so that the loops keep their state in registers.
#define SOUNDKIT_HOT inline __attribute__((always_inline))

// One chunk's gain computations (at most kChunk), from the detectors to the
// smoother's coefficients. Index 0 of xpeak/xrms/f/exact holds the computation before
// the chunk's first (the attack/release choice compares with it).
struct Chunk {
    int n;            // samples
    int m;            // gain computations among them
    int c;            // SRR position of the first sample
    long long first;  // stream index of the first sample
    double *out;      // where its output samples go
    int limit;        // how many of its samples have an output sample
    double xpeak[kChunk + 1], xrms[kChunk + 1];
    double f[kChunk + 1];
    unsigned char verdict[kChunk + 1];
    double a[kChunk], b[kChunk];  // g = a*g + b at each computation
    int ties[kChunk];             // computations whose choice is close
};

// The detectors' state, in locals while a chunk runs.
struct Detectors {
    Lane peak;
    double ms;
    int c;
    long long nonfinite;
};

// One sample into the detectors. In a careful pass (a chunk with a sample
// that is not plain) a NaN or infinite sample counts as the silence value:
// it is not measured, so that one bad sample cannot pin the peak detector at
// infinity or turn the mean square into NaN for good; and a square too
// large for a double is clamped.
template <bool kCareful>
SOUNDKIT_HOT void detect(const Stage &st, const Lane &AT, const Lane &rise, const Lane &fall,
                         double TAV, double rms_keep, double x, Detectors *d) {
    double magnitude = std::fabs(x);
    double square = x * x;
    if (kCareful) {
        const bool finite = magnitude <= std::numeric_limits<double>::max();
        d->nonfinite += finite ? 0 : 1;
        magnitude = finite ? magnitude : st.silence_magnitude;
        square = finite ? (square < kLargestSquare ? square : kLargestSquare) : st.silence_square;
    }
    const Lane m = Lane::of(magnitude);
    d->peak = pick_greater(m, d->peak, rise * d->peak + AT * m, fall * d->peak);
    d->ms = rms_keep * d->ms + square * TAV;
}

// The smoother's state, in locals while a chunk runs: the gain, the make-up
// factor, and the deepest gain so far with its stream index.
struct Smoothing {
    double g;
    double gf;
    double deepest;
    long long deepest_at;
};

// One gain computation of chunk s (computation i, at its sample i: SRR 1).
SOUNDKIT_HOT void smooth_step(const Chunk &s, int i, Smoothing *sm) {
    sm->g = s.a[i] * sm->g + s.b[i];
    if (sm->g < sm->deepest) {
        sm->deepest = sm->g;
        sm->deepest_at = s.first + i;
    }
}

// The detectors over a chunk's samples x[0 .. k->n); the detector values of
// its gain computations go to k->xpeak/xrms[1 ..]. With a chunk s (SRR 1,
// the chunk before, as long or longer) the smoother of s runs in the same
// loop as far as k reaches: the two recursions do not depend on each other.
template <bool kCareful>
SOUNDKIT_HOT void detect_chunk(const DRCvar *v, const Stage &st, const double *x, Chunk *k,
                               Detectors *d, const Chunk *s, Smoothing *sm) {
    const Lane AT = Lane::of(v->AT);
    const Lane rise = Lane::of(st.peak_rise);
    const Lane fall = Lane::of(st.peak_fall);
    const double TAV = v->TAV;
    const double rms_keep = st.rms_keep;
    const int SRR = v->SRR;
    Detectors det = *d;  // a local, so that the stores below cannot alias it
    const int n = k->n;
    int m = 0;
    if (SRR == 1) {
        int i = 0;
        if (s != nullptr) {
            Smoothing g = *sm;
            double *out = s->out;
            const int both = s->n < n ? s->n : n;
            const int outs = s->limit < both ? s->limit : both;
            for (; i < outs; ++i) {
                detect<kCareful>(st, AT, rise, fall, TAV, rms_keep, x[i], &det);
                k->xpeak[i + 1] = det.peak.get();
                k->xrms[i + 1] = det.ms;
                smooth_step(*s, i, &g);
                out[i] = g.gf * (out[i] * g.g);
            }
            for (; i < both; ++i) {
                detect<kCareful>(st, AT, rise, fall, TAV, rms_keep, x[i], &det);
                k->xpeak[i + 1] = det.peak.get();
                k->xrms[i + 1] = det.ms;
                smooth_step(*s, i, &g);
            }
            *sm = g;
        }
        for (; i < n; ++i) {
            detect<kCareful>(st, AT, rise, fall, TAV, rms_keep, x[i], &det);
            k->xpeak[i + 1] = det.peak.get();
            k->xrms[i + 1] = det.ms;
        }
        m = n;
    } else {
        int c = det.c;
        for (int i = 0; i < n; ++i) {
            detect<kCareful>(st, AT, rise, fall, TAV, rms_keep, x[i], &det);
            if (c == 0) {
                ++m;
                k->xpeak[m] = det.peak.get();
                k->xrms[m] = det.ms;
            }
            if (++c == SRR) c = 0;
        }
        det.c = c;
    }
    k->m = m;
    *d = det;
}

// The serial loops are compiled twice: for the baseline instruction set and,
// for the AVX2 kernel, with AVX's three-operand encoding, which spares the
// register copies of the baseline's two-operand one (a good part of the
// loops' instructions). The arithmetic is the same operations in the same
// order either way (no fused multiply-adds), so both give the same bits.
#if defined(__x86_64__) && defined(SOUNDKIT_HAVE_SLEEF)
#define SOUNDKIT_TARGET_AVX2 __attribute__((target("avx2")))
#define SOUNDKIT_SERIAL_AVX2 1
#endif

void detect_plain(const DRCvar *v, const Stage &st, const double *x, Chunk *k, Detectors *d,
                  const Chunk *s, Smoothing *sm) {
    detect_chunk<false>(v, st, x, k, d, s, sm);
}
void detect_careful(const DRCvar *v, const Stage &st, const double *x, Chunk *k, Detectors *d,
                    const Chunk *s, Smoothing *sm) {
    detect_chunk<true>(v, st, x, k, d, s, sm);
}
#if defined(SOUNDKIT_SERIAL_AVX2)
SOUNDKIT_TARGET_AVX2 void detect_plain_avx2(const DRCvar *v, const Stage &st, const double *x,
                                            Chunk *k, Detectors *d, const Chunk *s,
                                            Smoothing *sm) {
    detect_chunk<false>(v, st, x, k, d, s, sm);
}
SOUNDKIT_TARGET_AVX2 void detect_careful_avx2(const DRCvar *v, const Stage &st, const double *x,
                                              Chunk *k, Detectors *d, const Chunk *s,
                                              Smoothing *sm) {
    detect_chunk<true>(v, st, x, k, d, s, sm);
}
#endif

void run_detectors(const DRCvar *v, const Stage &st, const double *x, Chunk *k, Detectors *d,
                   const Chunk *s, Smoothing *sm) {
    const bool plain = st.passes->within(x, k->n, kPlainMagnitude);
#if defined(SOUNDKIT_SERIAL_AVX2)
    if (st.serial_avx2) {
        (plain ? detect_plain_avx2 : detect_careful_avx2)(v, st, x, k, d, s, sm);
        return;
    }
#endif
    (plain ? detect_plain : detect_careful)(v, st, x, k, d, s, sm);
}

// The factors the kernel handed back, by the reference; a computation with
// no region (a NaN level) keeps the previous factor, as the reference has
// it. Entry 0 is the previous computation, already resolved. The stream's
// result must not depend on where a block boundary fell, so a kept factor
// is the reference's exact value.
void resolve(const DRCvar *v, const Stage &st, Chunk *k, long long *regions) {
    const unsigned char *verdict = k->verdict + 1;
    const int m = k->m;
    for (int j = 0;;) {
        const void *found = std::memchr(verdict + j, soundkit::kFactorRedo,
                                        static_cast<std::size_t>(m - j));
        if (found == nullptr) break;
        j = static_cast<int>(static_cast<const unsigned char *>(found) - verdict);
        const int e = j + 1;
        double *f = &k->f[e];
        k->verdict[e] = soundkit::kFactorExact;
        if (certainly_linear(st.curve, k->xpeak[e], k->xrms[e])) {
            ++regions[DRC_REGION_LINEAR];
            *f = 1.0;
        } else if (certainly_closed(st.curve, k->xpeak[e], k->xrms[e])) {
            ++regions[DRC_REGION_NOISE_GATE];
            *f = 0.0;
        } else {
            const DRCRegion region = reference_factor(v, k->xpeak[e], k->xrms[e], f);
            ++regions[region];
            if (region == DRC_REGION_NONE) {
                Factor held = {k->f[e - 1], k->xpeak[e - 1], k->xrms[e - 1],
                               k->verdict[e - 1] == soundkit::kFactorExact};
                make_exact(v, &held);
                *f = held.value;
                k->xpeak[e] = held.xpeak;
                k->xrms[e] = held.xrms;
            }
        }
        ++j;
    }
}

// The attack/release choice of every computation of the chunk, as the
// smoother's coefficients: g = (1 - k) * g + k * f is a*g + b with a = 1 - k
// and b = k * f, the same operations in the same order. None of it depends
// on the gain, so none of it is in the smoother's loop.
void choose(const DRCvar *v, const Stage &st, Chunk *k) {
    const int ties = st.passes->choices(&st.choice, k->f, k->m, k->a, k->b, k->ties);
    const unsigned char *verdict = k->verdict;
    for (int t = 0; t < ties; ++t) {
        const int e = k->ties[t];
        // Too close to call with a kernel's values: decide with the
        // reference's. Two exact factors are the reference's already; the
        // same detector values give the same finite factor in the reference
        // too, whose difference is 0 (a steady signal needs no reference call
        // per sample; infinite factors differ by NaN). Only the decision
        // changes, never the factors the smoother takes, so the result is
        // the same whether or not a block boundary (where the factor is
        // stored exactly) fell in between.
        const bool prev_exact = verdict[e - 1] == soundkit::kFactorExact;
        const bool now_exact = verdict[e] == soundkit::kFactorExact;
        if (prev_exact && now_exact) continue;
        const double now = k->f[e];
        double diff = 0.0;
        if (!(k->xpeak[e] == k->xpeak[e - 1] && k->xrms[e] == k->xrms[e - 1] &&
              std::isfinite(now))) {
            Factor a = {k->f[e - 1], k->xpeak[e - 1], k->xrms[e - 1], prev_exact};
            Factor b = {now, k->xpeak[e], k->xrms[e], now_exact};
            make_exact(v, &a);
            make_exact(v, &b);
            diff = a.value - b.value;
        }
        // Release only when the factor rises by more than the hysteresis; a
        // falling or steady factor is attacked.
        const double coef = diff < -v->hyst ? v->RT : v->AT;
        k->a[e - 1] = 1.0 - coef;
        k->b[e - 1] = coef * now;
    }
}

// The smoother and the gain over a chunk from sample `from` on, where the
// detectors' loop did not run them (SRR above 1, the last chunk of a block,
// and with SRR 1 what a shorter next chunk left). The gain holds from
// one computation to the next, so it is applied run by run.
SOUNDKIT_HOT void smoother(const DRCvar *v, const Chunk &s, int from, Smoothing *sm) {
    Smoothing g = *sm;
    double *out = s.out;
    const int SRR = v->SRR;
    const int n = s.n;
    const int limit = s.limit;
    if (SRR == 1) {
        const int outs = limit < n ? limit : n;
        int i = from;
        for (; i < outs; ++i) {
            smooth_step(s, i, &g);
            out[i] = g.gf * (out[i] * g.g);
        }
        // The samples past the output (a sub-sample look-ahead's) only move
        // the smoother.
        for (; i < n; ++i) smooth_step(s, i, &g);
    } else {
        int c = s.c;
        int j = 0;
        for (int i = 0; i < n;) {
            if (c == 0) {
                g.g = s.a[j] * g.g + s.b[j];
                if (g.g < g.deepest) {
                    g.deepest = g.g;
                    g.deepest_at = s.first + i;
                }
                ++j;
            }
            const int run = SRR - c < n - i ? SRR - c : n - i;
            const int end = i + run < limit ? i + run : limit;
            for (int q = i; q < end; ++q) out[q] = g.gf * (out[q] * g.g);
            i += run;
            c += run;
            if (c == SRR) c = 0;
        }
    }
    *sm = g;
}

void smoother_baseline(const DRCvar *v, const Chunk &s, int from, Smoothing *sm) {
    smoother(v, s, from, sm);
}
#if defined(SOUNDKIT_SERIAL_AVX2)
SOUNDKIT_TARGET_AVX2 void smoother_avx2(const DRCvar *v, const Chunk &s, int from, Smoothing *sm) {
    smoother(v, s, from, sm);
}
#endif

void run_smoother(const DRCvar *v, const Stage &st, const Chunk &s, int from, Smoothing *sm) {
#if defined(SOUNDKIT_SERIAL_AVX2)
    if (st.serial_avx2) {
        smoother_avx2(v, s, from, sm);
        return;
    }
#endif
    (void)st;
    smoother_baseline(v, s, from, sm);
}

// Digital silence once the processor has settled on it: both detectors at
// +0, the gate certainly closed (factor exactly 0, the last one too), and a
// gain that the smoother's step leaves as it is. Every gain computation of
// a block of zeros then finds the same values, so the block's only work is
// the constant gain on the delayed samples: done here in one vector pass,
// with the same operations as the full path, so that the output, the state
// and the statistics are bit for bit the full path's (and a stream's result
// does not depend on which of its blocks took this way). Returns false,
// touching nothing, where the block is not such a one.
bool settled_silence(DRCvar *v, const Stage &st, const double *x, int n, double *out,
                     int length) {
    const double peak = v->Xpeak[0], ms = v->Xrms[0], g = v->g[0];
    if (n == 0 || std::signbit(peak) || peak != 0.0 || std::signbit(ms) || ms != 0.0 ||
        v->f[0] != 0.0 || !certainly_closed(st.curve, 0.0, 0.0)) {
        return false;
    }
    // A steady factor (0 after 0) is attacked unless the hysteresis is
    // negative; the step is g = (1 - k) * g + k * 0, as the smoother has it.
    const double coef = 0.0 < -v->hyst ? v->RT : v->AT;
    const double next = (1.0 - coef) * g + coef * 0.0;
    if (std::memcmp(&next, &g, sizeof g) != 0 || !st.passes->within(x, n, 0.0)) return false;

    const int SRR = v->SRR;
    const int c = v->c_srr;
    const int first = c == 0 ? 0 : SRR - c;  // the block's first gain computation
    const long long computations = first < n ? (n - 1 - first) / SRR + 1 : 0;
    v->c_srr = static_cast<int>((c + static_cast<long long>(n)) % SRR);
    v->stats.gain_computations[DRC_REGION_NOISE_GATE] += computations;
    if (computations > 0 && g < v->stats.min_gain) {
        v->stats.min_gain = g;
        v->stats.min_gain_at = v->detector_samples + first;
    }
    const double gf = v->GF_factor;
    const int outs = length < n ? length : n;
    for (int i = 0; i < outs; ++i) out[i] = gf * (out[i] * g);
    v->detector_samples += n;
    return true;
}

}  // namespace

namespace soundkit {

CurveConsts curve_consts(DRCvar *v) {
    CurveConsts c;
    c.NT = v->NT;
    c.ET = v->ET;
    c.CT = v->CT;
    c.LT = v->LT;
    c.NS = v->NS;
    c.ES = v->ES;
    c.CS = v->CS;
    c.LS = v->LS;
    c.limiter_offset = ::term(v->CS, v->LT - v->CT);
    c.gate_offset = ::term(v->ES, v->ET - v->NT);
    c.near_NT = soundkit::kNearThreshold * (1.0 + std::fabs(v->NT));
    c.near_ET = soundkit::kNearThreshold * (1.0 + std::fabs(v->ET));
    c.near_CT = soundkit::kNearThreshold * (1.0 + std::fabs(v->CT));
    c.near_LT = soundkit::kNearThreshold * (1.0 + std::fabs(v->LT));
    // Lpeak = 10*log10(Xpeak) and Lrms = 5*log10(Xrms): a threshold T is
    // Xpeak = 10^(T/10) and Xrms = 10^(T/5).
    // The thresholds are moved inward by twice their closeness band, so that
    // a value found certain here is never one the full evaluation would hand
    // back as close to a threshold.
    // A closed gate: r_f = NS*(NT - Lrms) + gate_offset (NS < 0) is at
    // least a level unit below 10*log10 of the smallest normal number when
    // Lrms <= NT - (lowest - gate_offset) / NS, so that its factor is 0. It
    // is certain below that and below every threshold of the rms regions
    // (so that no other region can match), with the same inward margins;
    // the bound may convert to an Xrms of 0, which still takes digital
    // silence.
    // 10*log10 of the smallest normal number is -3076.5; this is past it.
    constexpr double lowest = -3078.0;
    const double gate_closed = std::min({v->NT - (lowest - c.gate_offset) / v->NS, v->NT, v->ET,
                                         v->CT});
    const double gate_bound =
        gate_closed - 2.0 * soundkit::kNearThreshold * (1.0 + std::fabs(gate_closed));
    // The powers are kept in the record from the last call: a stream asks
    // for the same ones on every block. They are keyed on the values they
    // come from, so a record whose thresholds were changed converts afresh.
    struct Converted {
        double LT, ET, CT, gate_bound;
        double peak_LT, ms_ET, ms_CT, ms_gate;
    };
    static_assert(sizeof(Converted) == sizeof v->curve_cache, "the record's cache holds it");
    Converted last;
    std::memcpy(&last, v->curve_cache, sizeof last);
    if (!(last.LT == v->LT && last.ET == v->ET && last.CT == v->CT &&
          last.gate_bound == gate_bound)) {
        last = {v->LT,
                v->ET,
                v->CT,
                gate_bound,
                std::pow(10.0, (v->LT - 2.0 * c.near_LT) / 10.0),
                std::pow(10.0, (v->ET + 2.0 * c.near_ET) / 5.0),
                std::pow(10.0, (v->CT - 2.0 * c.near_CT) / 5.0),
                std::pow(10.0, gate_bound / 5.0)};
        std::memcpy(v->curve_cache, &last, sizeof last);
    }
    const double peak_LT = last.peak_LT;
    const double ms_ET = last.ms_ET;
    const double ms_CT = last.ms_CT;
    c.linear_shortcut = std::isnormal(peak_LT) && std::isnormal(ms_ET) && std::isnormal(ms_CT) &&
                        v->ET < v->CT;
    c.peak_below_LT = peak_LT * (1.0 - soundkit::kCertainMargin);
    c.ms_above_ET = ms_ET * (1.0 + soundkit::kCertainMargin);
    c.ms_below_CT = ms_CT * (1.0 - soundkit::kCertainMargin);
    c.gate_shortcut = v->NS < 0.0 && std::isnormal(peak_LT) && std::isfinite(c.gate_offset) &&
                      !std::isnan(gate_bound) && gate_bound < std::numeric_limits<double>::max();
    const double ms_gate = last.ms_gate * (1.0 - soundkit::kCertainMargin);
    c.ms_gate_closed = c.gate_shortcut && ms_gate >= soundkit::kSmallestNormal ? ms_gate : 0.0;
    return c;
}

FactorKernel factor_kernel(DRCKernel kernel) { return kernel_passes(kernel)->factors; }

}  // namespace soundkit

extern "C" {

int dynamics_init(double D, int SRR, double AT, double RT, double TAV, double NT, double ET,
                  double CT, double LT, double NR, double ER, double CR, double LR, double GF,
                  double hyst, int * /*error_code*/, DRCvar *var) {
    var->D = D;
    var->AT = AT;
    var->RT = RT;
    var->TAV = TAV;
    var->NT = NT;
    var->ET = ET;
    var->CT = CT;
    var->LT = LT;
    var->NR = NR;
    var->ER = ER;
    var->CR = CR;
    var->LR = LR;
    var->NS = 1.0 - (1.0 / NR);
    var->ES = 1.0 - (1.0 / ER);
    var->CS = 1.0 - (1.0 / CR);
    var->LS = 1.0 - (1.0 / LR);
    var->GF = GF;
    var->Xpeak[0] = var->Xpeak[1] = 0.0;
    var->Xrms[0] = var->Xrms[1] = 0.0;
    var->f[0] = var->f[1] = 1.0;
    var->g[0] = var->g[1] = 1.0;
    var->hyst = hyst;
    var->extr.max = 1.0;
    var->extr.min = -1.0;
    var->delayBuf.delayLineStart = nullptr;
    var->delayOut = nullptr;
    var->delayOut_l = 0;
    var->SRR = SRR;
    var->c_srr = 0;
    var->at_or_rt = 0;
    var->GF_factor = std::pow(10.0, GF / 10.0);
    var->detector_samples = 0;
    for (double &value : var->curve_cache) value = NAN;  // converted on the first block
    for (long long &count : var->stats.gain_computations) count = 0;
    var->stats.nonfinite_samples = 0;
    var->stats.min_gain = 1.0;
    var->stats.min_gain_at = 0;
    return 0;
}

int dynamics_output_length(const DRCvar *var, int input_length) {
    if (var->SRR < 1) return -1;
    return delay_output_length(&var->delayBuf, input_length, var->D);
}

int dynamics_prepare(DRCvar *var) {
    if (var->SRR < 1) return kInvalid;
    return delay_prepare(&var->delayBuf, var->D, var->extr);
}

int dynamics_process(const double *input_signal, int input_length, DRCvar *var, double *out) {
    if (var->SRR < 1) return -1;
    const ProcessingEnvironment environment;
    // The look-ahead: the delayed block goes straight into out, where the gain
    // is then applied in place. An unprepared record is refused untouched.
    const int length = delay_process(input_signal, input_length, var->D, &var->delayBuf, out);
    if (length < 0) return -1;
    var->delayOut = out;
    var->delayOut_l = length;

    const Stage st = make_stage(var);
    if (settled_silence(var, st, input_signal, input_length, out, length)) {
        var->delayOut = nullptr;
        return length;
    }
    // The drain feeds the detectors silence while the line empties.
    const bool drain = input_length == 0;
    const int detector_length = drain ? length : input_length;
    double silence[kChunk];
    if (drain) {
        const double s = (var->extr.max + var->extr.min) / 2.0;
        for (double &x : silence) x = s;
    }

    Detectors det = {Lane::of(var->Xpeak[0]), var->Xrms[0], var->c_srr, 0};
    Smoothing sm = {var->g[0], var->GF_factor, var->stats.min_gain, var->stats.min_gain_at};
    long long regions[soundkit::kRegionCount] = {};
    // The computation before the first: the stored factor, always the
    // reference's own value; the detector values it came from are not kept,
    // so no later one is taken for them.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    Factor last = {var->f[0], nan, nan, true};
    // Two chunks in turn: the one being detected and the one before it,
    // whose smoother runs alongside (SRR 1) or right after.
    Chunk chunks[2];
    Chunk *pending = nullptr;
    const bool overlap = var->SRR == 1;
    // A chunk holds kChunk gain computations: kChunk * SRR samples (the
    // drain's chunks are no longer than its silence).
    const long long most = drain ? kChunk : static_cast<long long>(kChunk) * var->SRR;
    const int span = static_cast<int>(std::min<long long>(most, detector_length));
    for (int start = 0, turn = 0; start < detector_length; start += span, turn ^= 1) {
        Chunk *k = &chunks[turn];
        k->n = detector_length - start < span ? detector_length - start : span;
        k->c = det.c;
        k->first = var->detector_samples + start;
        k->out = out + start;
        k->limit = length - start;
        k->xpeak[0] = last.xpeak;
        k->xrms[0] = last.xrms;
        k->f[0] = last.value;
        k->verdict[0] = last.exact ? soundkit::kFactorExact : soundkit::kFactorApprox;

        const double *x = drain ? silence : input_signal + start;
        const Chunk *alongside = overlap ? pending : nullptr;
        run_detectors(var, st, x, k, &det, alongside, &sm);
        if (pending != nullptr) {
            run_smoother(var, st, *pending, alongside ? std::min(pending->n, k->n) : 0, &sm);
        }
        if (!ProcessingEnvironment::kFlushes) {
            det.peak = Lane::of(snap_subnormal(det.peak.get()));
            det.ms = snap_subnormal(det.ms);
            sm.g = snap_subnormal(sm.g);
        }

        const int m = k->m;
        if (st.passes->factors != nullptr) {
            st.passes->factors(&st.curve, k->xpeak + 1, k->xrms + 1, m, k->f + 1, k->verdict + 1,
                               regions);
        } else {
            std::memset(k->verdict + 1, soundkit::kFactorRedo, static_cast<std::size_t>(m));
        }
        resolve(var, st, k, regions);
        choose(var, st, k);
        if (m > 0) {
            last = {k->f[m], k->xpeak[m], k->xrms[m], k->verdict[m] == soundkit::kFactorExact};
        }
        pending = k;
    }
    if (pending != nullptr) run_smoother(var, st, *pending, 0, &sm);

    var->Xpeak[0] = var->Xpeak[1] = det.peak.get();
    var->Xrms[0] = var->Xrms[1] = det.ms;
    var->c_srr = det.c;
    var->g[0] = var->g[1] = sm.g;
    var->detector_samples += detector_length;
    var->stats.nonfinite_samples += det.nonfinite;
    var->stats.min_gain = sm.deepest;
    var->stats.min_gain_at = sm.deepest_at;
    for (int r = 0; r < soundkit::kRegionCount; ++r) var->stats.gain_computations[r] += regions[r];
    // Stored exactly, so that the next block can check a close choice
    // against the reference without knowing where this factor came from.
    make_exact(var, &last);
    var->f[0] = var->f[1] = last.value;
    var->delayOut = nullptr;
    return length;
}

double *dynamics_run(double *input_signal, int input_length, int *output_length,
                     int *error_code, DRCvar *var) {
    var->delayOut = nullptr;
    const int length = dynamics_output_length(var, input_length);
    if (length < 0) {
        *error_code = kInvalid;
        return nullptr;
    }
    const int err = dynamics_prepare(var);
    if (err != kOk) {
        *error_code = err;
        return nullptr;
    }
    // malloc(0) may return NULL; an empty result is still a block to free.
    auto *out = static_cast<double *>(std::malloc(sizeof(double) * (length > 0 ? length : 1)));
    if (out == nullptr) {
        *error_code = kNoMemory;
        return nullptr;
    }
    *output_length = dynamics_process(input_signal, input_length, var, out);
    return out;
}

DRCRegion dynamics_static_curve(const DRCvar *var, double Lpeak, double Lrms, double *gain) {
    return static_curve(var, Lpeak, Lrms, gain);
}

int dynamics_kernel_available(DRCKernel kernel) { return kernel_available(kernel) ? 1 : 0; }

DRCKernel dynamics_kernel(void) { return static_cast<DRCKernel>(current_kernel()); }

int dynamics_set_kernel(DRCKernel kernel) {
    if (!kernel_available(kernel)) return kInvalid;
    g_kernel.store(kernel, std::memory_order_relaxed);
    return kOk;
}

void dynamics_release(DRCvar *var) {
    delay_release(&var->delayBuf);
    var->delayOut = nullptr;
    var->delayOut_l = 0;
}

}  // extern "C"
