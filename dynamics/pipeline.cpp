// SPDX-License-Identifier: ISC
// The processor's fast path, in chunks of kChunk gain computations.
//
// Per chunk:
//   detect      serial: the two detector recursions, sample by sample
//   factors     vectorised: the static-curve factors of the chunk's gain
//               computations, with the kernel's verdict on each
//   resolve     the factors the kernel handed back, by the reference
//   choose      the attack/release choice of every computation, as the
//               smoother's coefficients g = scale*g + offset
//   smooth      serial: the smoother's recursion, the gain applied
// With SRR 1 the detectors of the next chunk run in the same loop as the
// smoother of this one, so that the processor overlaps the two chains.
//
// The rules every path keeps (reference.h has the definition):
//   - The detectors and the smoother are the reference's operations in its
//     order (no fused multiply-adds, no reassociation), so their values are
//     the reference's whenever their inputs are.
//   - Every region is the reference's: a kernel's factor is either sure of
//     its region or handed back (kFactorRedo: a NaN level, or a level within
//     the closeness band of a threshold) and evaluated by the reference.
//     Certainly-linear and certainly-closed values are exactly 1 and 0,
//     which is what the reference gives them.
//   - Every attack/release choice is the reference's: a difference of
//     factors within kNearTie of -hyst is decided again on the reference's
//     own factors.
//   - A computation with no region (a NaN level) keeps the previous factor
//     as the reference's exact value, with the detector values it came from.
//   - The result does not depend on how the stream is cut into blocks, or
//     on which computations share a vector: the factor carried from block
//     to block (DRCvar::f) is the reference's exact value, and every
//     verdict is the lane's own.
//   - With the scalar kernel every factor is the reference's: the output
//     is the reference's bit for bit. A vector kernel's factors are within
//     a few units in the last place of their exponents.
#include "pipeline.h"

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "dynamics_internal.h"
#include "factor_kernel_impl.h"

namespace soundkit {
namespace {

// The per-sample helpers of the serial loops: inlined whatever the
// compiler's estimate, so that the loops keep their state in registers.
#define SOUNDKIT_HOT inline __attribute__((always_inline))

// One sample into the detectors. In a careful pass (a chunk with a sample
// that is not plain) a NaN or infinite sample counts as the silence value:
// it is not measured, so that one bad sample cannot pin the peak detector at
// infinity or turn the mean square into NaN for good; and a square too
// large for a double is clamped.
template <bool kCareful, bool kBlend>
SOUNDKIT_HOT void detect_sample(const Stage &st, const Lane &AT, const Lane &rise, const Lane &fall,
                                double TAV, double rms_keep, const double *sample, Detectors *d) {
    double square;
    Lane m;
    if (kCareful) {
        const double x = *sample;
        square = x * x;
        double magnitude = std::fabs(x);
        const bool finite = magnitude <= std::numeric_limits<double>::max();
        d->nonfinite += finite ? 0 : 1;
        magnitude = finite ? magnitude : st.silence_magnitude;
        square = finite ? (square < kLargestSquare ? square : kLargestSquare) : st.silence_square;
        m = Lane::of(magnitude);
    } else {
        // |x| * |x| is x * x, bit for bit.
        m = Lane::magnitude_at(sample);
        square = (m * m).get();
    }
#if defined(SOUNDKIT_HAVE_BLEND)
    if constexpr (kBlend) {
        d->peak = pick_greater_blend(m, d->peak, rise * d->peak + AT * m, fall * d->peak);
    } else {
        d->peak = pick_greater(m, d->peak, rise * d->peak + AT * m, fall * d->peak);
    }
#else
    d->peak = pick_greater(m, d->peak, rise * d->peak + AT * m, fall * d->peak);
#endif
    d->ms = rms_keep * d->ms + square * TAV;
}

// One gain computation of chunk s (computation i + 1, at its sample i: SRR 1).
SOUNDKIT_HOT void smooth_step(const Chunk &s, int i, Smoothing *sm) {
    sm->gain = s.scale[i] * sm->gain + s.offset[i];
    if (sm->gain < sm->deepest) {
        sm->deepest = sm->gain;
        sm->deepest_at = s.first_index + i;
    }
}

// The detectors over a chunk's samples x[0 .. chunk->samples); the detector
// values of its gain computations go to chunk->xpeak/xrms[1 ..]. With a
// chunk s (SRR 1, the chunk before, as long or longer) the smoother of s
// runs in the same loop as far as this chunk reaches: the two recursions do
// not depend on each other.
template <bool kCareful, bool kBlend>
SOUNDKIT_HOT void detect_chunk(const DRCvar *v, const Stage &st, const double *x, Chunk *chunk,
                               Detectors *d, const Chunk *s, Smoothing *sm) {
    const Lane AT = Lane::of(v->AT);
    const Lane rise = Lane::of(st.peak_rise);
    const Lane fall = Lane::of(st.peak_fall);
    const double TAV = v->TAV;
    const double rms_keep = st.rms_keep;
    const int SRR = v->SRR;
    Detectors det = *d;  // a local, so that the stores below cannot alias it
    const int n = chunk->samples;
    int m = 0;
    if (SRR == 1) {
        int i = 0;
        if (s != nullptr) {
            Smoothing local = *sm;
            double *out = s->out;
            const int both = s->samples < n ? s->samples : n;
            const int outs = s->outputs < both ? s->outputs : both;
            for (; i < outs; ++i) {
                detect_sample<kCareful, kBlend>(st, AT, rise, fall, TAV, rms_keep, x + i, &det);
                chunk->xpeak[i + 1] = det.peak.get();
                chunk->xrms[i + 1] = det.ms;
                smooth_step(*s, i, &local);
                out[i] = local.makeup * (out[i] * local.gain);
            }
            for (; i < both; ++i) {
                detect_sample<kCareful, kBlend>(st, AT, rise, fall, TAV, rms_keep, x + i, &det);
                chunk->xpeak[i + 1] = det.peak.get();
                chunk->xrms[i + 1] = det.ms;
                smooth_step(*s, i, &local);
            }
            *sm = local;
        }
        for (; i < n; ++i) {
            detect_sample<kCareful, kBlend>(st, AT, rise, fall, TAV, rms_keep, x + i, &det);
            chunk->xpeak[i + 1] = det.peak.get();
            chunk->xrms[i + 1] = det.ms;
        }
        m = n;
    } else {
        // A gain computation on the sample at phase 0, then a run of
        // samples for the detectors alone up to the next one.
        int phase = det.phase;
        for (int i = 0; i < n;) {
            if (phase == 0) {
                detect_sample<kCareful, kBlend>(st, AT, rise, fall, TAV, rms_keep, x + i, &det);
                ++m;
                chunk->xpeak[m] = det.peak.get();
                chunk->xrms[m] = det.ms;
                ++i;
                phase = 1;
                continue;
            }
            const int run = SRR - phase < n - i ? SRR - phase : n - i;
            for (const int end = i + run; i < end; ++i) {
                detect_sample<kCareful, kBlend>(st, AT, rise, fall, TAV, rms_keep, x + i, &det);
            }
            phase += run;
            if (phase == SRR) phase = 0;
        }
        det.phase = phase;
    }
    chunk->computations = m;
    *d = det;
}

// The detectors of a chunk: the plain loop where every sample is a number
// small enough to square, else the careful one.
template <bool kBlend>
SOUNDKIT_HOT void detect(const DRCvar *v, const Stage &st, const double *x, Chunk *chunk,
                         Detectors *d, const Chunk *alongside, Smoothing *sm) {
    if (st.vector->within(x, chunk->samples, kPlainMagnitude)) {
        detect_chunk<false, kBlend>(v, st, x, chunk, d, alongside, sm);
    } else {
        detect_chunk<true, kBlend>(v, st, x, chunk, d, alongside, sm);
    }
}

// The smoother and the gain over a chunk from sample `from` on, where the
// detectors' loop did not run them (SRR above 1, the last chunk of a block,
// and with SRR 1 what a shorter next chunk left). The gain holds from
// one computation to the next, so it is applied run by run.
SOUNDKIT_HOT void smooth(const DRCvar *v, const Chunk &s, int from, Smoothing *sm) {
    Smoothing local = *sm;
    double *out = s.out;
    const int SRR = v->SRR;
    const int n = s.samples;
    const int outputs = s.outputs;
    if (SRR == 1) {
        const int outs = outputs < n ? outputs : n;
        int i = from;
        for (; i < outs; ++i) {
            smooth_step(s, i, &local);
            out[i] = local.makeup * (out[i] * local.gain);
        }
        // The samples past the output (a sub-sample look-ahead's) only move
        // the smoother.
        for (; i < n; ++i) smooth_step(s, i, &local);
    } else {
        int phase = s.phase;
        int j = 0;
        for (int i = 0; i < n;) {
            if (phase == 0) {
                local.gain = s.scale[j] * local.gain + s.offset[j];
                if (local.gain < local.deepest) {
                    local.deepest = local.gain;
                    local.deepest_at = s.first_index + i;
                }
                ++j;
            }
            const int run = SRR - phase < n - i ? SRR - phase : n - i;
            const int end = i + run < outputs ? i + run : outputs;
            for (int q = i; q < end; ++q) out[q] = local.makeup * (out[q] * local.gain);
            i += run;
            phase += run;
            if (phase == SRR) phase = 0;
        }
    }
    *sm = local;
}

// The serial loops are compiled twice: for the baseline instruction set and,
// for the AVX2 kernel, with AVX's three-operand encoding, which spares the
// register copies of the baseline's two-operand one (a good part of the
// loops' instructions). The arithmetic is the same operations in the same
// order either way (no fused multiply-adds), so both give the same bits.
void detect_baseline(const DRCvar *v, const Stage &st, const double *x, Chunk *chunk,
                     Detectors *d, const Chunk *alongside, Smoothing *sm) {
    detect<false>(v, st, x, chunk, d, alongside, sm);
}
void smooth_baseline(const DRCvar *v, const Chunk &chunk, int from, Smoothing *sm) {
    smooth(v, chunk, from, sm);
}
#if defined(__x86_64__) && defined(SOUNDKIT_HAVE_SLEEF)
__attribute__((target("avx2"))) void detect_avx2(const DRCvar *v, const Stage &st,
                                                 const double *x, Chunk *chunk, Detectors *d,
                                                 const Chunk *alongside, Smoothing *sm) {
    detect<true>(v, st, x, chunk, d, alongside, sm);
}
__attribute__((target("avx2"))) void smooth_avx2(const DRCvar *v, const Chunk &chunk, int from,
                                                 Smoothing *sm) {
    smooth(v, chunk, from, sm);
}
#endif

// The scalar reference's passes: the factors by the reference (no kernel)
// and the choices and the input check one by one.
int choices_reference(const ChoiceConsts *c, const double *f, const unsigned char *verdict, int m,
                      double *scale, double *offset, int *ties) {
    return choices_scalar(c, f, verdict, 1, m, scale, offset, ties, 0);
}
int within_reference(const double *x, int n, double bound) { return within_scalar(x, 0, n, bound); }
constexpr Kernels kReferencePasses = {nullptr, choices_reference, within_reference};

// Everything a kernel brings: its vector passes and the build of the serial
// loops that goes with it.
struct KernelPasses {
    const Kernels *vector;
    DetectLoop detect;
    SmoothLoop smooth;
};

KernelPasses passes_of(DRCKernel kernel) {
    switch (kernel) {
#if defined(SOUNDKIT_HAVE_SLEEF)
        case DRC_KERNEL_SSE2:
            return {&kernels_sse2, detect_baseline, smooth_baseline};
        case DRC_KERNEL_AVX2:
            return {&kernels_avx2, detect_avx2, smooth_avx2};
#endif
        default:
            return {&kReferencePasses, detect_baseline, smooth_baseline};
    }
}

std::atomic<int> g_kernel{-1};  // -1: not chosen yet

}  // namespace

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

DRCKernel current_kernel() {
    int kernel = g_kernel.load(std::memory_order_relaxed);
    if (kernel < 0) {
        kernel = kernel_available(DRC_KERNEL_AVX2)   ? DRC_KERNEL_AVX2
                 : kernel_available(DRC_KERNEL_SSE2) ? DRC_KERNEL_SSE2
                                                     : DRC_KERNEL_SCALAR;
        g_kernel.store(kernel, std::memory_order_relaxed);
    }
    return static_cast<DRCKernel>(kernel);
}

void select_kernel(DRCKernel kernel) { g_kernel.store(kernel, std::memory_order_relaxed); }

FactorKernel factor_kernel(DRCKernel kernel) { return passes_of(kernel).vector->factors; }

BoundKernel bound_kernel(DRCKernel kernel) { return passes_of(kernel).vector->within; }

Stage make_stage(DRCvar *v, bool keep_curve) {
    Stage st;
    st.peak_fall = 1.0 - v->RT;
    st.peak_rise = (1.0 - v->AT) - v->RT;
    st.rms_keep = 1.0 - v->TAV;
    const double silence = (v->extr.max + v->extr.min) / 2.0;
    st.silence_magnitude = std::fabs(silence);
    st.silence_square = silence * silence;
    if (keep_curve) {
        st.curve = kept_curve_consts(v);
    } else {
        st.curve = curve_consts(v);
    }
    st.choice = {v->hyst, v->AT, v->RT};
    const KernelPasses passes = passes_of(current_kernel());
    st.vector = passes.vector;
    st.detect = passes.detect;
    st.smooth = passes.smooth;
    return st;
}

void make_exact(const DRCvar *v, Factor *f) {
    if (f->exact) return;
    curve_factor(v, f->xpeak, f->xrms, &f->value);
    f->exact = true;
}

// A steady level: every computation of the chunk with the same detector
// values. They all get what the full path would give the first of them:
// the reference's factor again where the reference has just evaluated
// these values; exactly 1 or 0 where they are certainly linear or in a
// closed gate (what the kernels give such a lane); else the kernel's factor
// and verdict of one lane (both the lane's own, whatever its neighbours),
// and where that is a hand-back, one evaluation by the reference for the
// whole chunk. A level exactly on a threshold then costs one evaluation per
// block, not a kernel pass and a hand-back per computation. False, nothing
// written, where the chunk is not steady or its level has no region.
bool steady_chunk(const DRCvar *v, const Stage &st, Chunk *chunk, RecentFactors *recent,
                  long long *regions) {
    const int m = chunk->computations;
    if (m == 0) return false;
    const double xpeak = chunk->xpeak[1], xrms = chunk->xrms[1];
    for (int e = 2; e <= m; ++e) {
        if (!(chunk->xpeak[e] == xpeak && chunk->xrms[e] == xrms)) return false;
    }
    double f;
    DRCRegion region;
    if (const ResolvedFactor *known = recent->find(xpeak, xrms)) {
        f = known->f;
        region = known->region;
    } else if (certainly_linear(st.curve, xpeak, xrms)) {
        f = 1.0;
        region = DRC_REGION_LINEAR;
    } else if (certainly_closed(st.curve, xpeak, xrms)) {
        f = 0.0;
        region = DRC_REGION_NOISE_GATE;
    } else {
        if (st.vector->factors != nullptr) {
            // The kernel's factor and verdict of one lane with these values
            // are those of every lane with them: unless it hands them back,
            // they are the chunk's, and so is the lane's region.
            double lane_f;
            unsigned char lane_verdict;
            long long lane_regions[kRegionCount] = {};
            st.vector->factors(&st.curve, &xpeak, &xrms, 1, &lane_f, &lane_verdict, lane_regions);
            if (lane_verdict != kFactorRedo) {
                for (int j = 1; j <= m; ++j) chunk->f[j] = lane_f;
                std::memset(chunk->verdict + 1, lane_verdict, static_cast<std::size_t>(m));
                for (int r = 0; r < kRegionCount; ++r) regions[r] += m * lane_regions[r];
                return true;
            }
        }
        region = curve_factor(v, xpeak, xrms, &f);
        // No region (a NaN level): the hand-backs keep the previous factor.
        if (region == DRC_REGION_NONE) return false;
        recent->add(xpeak, xrms, f, region);
    }
    for (int j = 1; j <= m; ++j) chunk->f[j] = f;
    std::memset(chunk->verdict + 1, kFactorExact, static_cast<std::size_t>(m));
    regions[region] += m;
    return true;
}

// The factors of a chunk: steady_chunk's where it can, else the kernel's,
// then those it handed back by the reference (or, for
// detector values the reference has just evaluated, its result again: a
// steady level on a threshold hands back every computation with the same
// values); a computation with no region (a NaN level) keeps the previous
// factor, as the reference has it. Entry 0 is the previous computation, already
// resolved. The stream's result must not depend on where a block boundary
// fell, so a kept factor is the reference's exact value.
void evaluate_factors(const DRCvar *v, const Stage &st, Chunk *chunk, RecentFactors *recent,
                      long long *regions) {
    const int m = chunk->computations;
    unsigned char *verdict = chunk->verdict + 1;
    // A level that moves, the usual case, shows in the first two
    // computations, without the call.
    const bool may_be_steady =
        m == 1 || (m > 1 && chunk->xpeak[2] == chunk->xpeak[1] && chunk->xrms[2] == chunk->xrms[1]);
    if (may_be_steady && steady_chunk(v, st, chunk, recent, regions)) return;
    if (st.vector->factors != nullptr) {
        st.vector->factors(&st.curve, chunk->xpeak + 1, chunk->xrms + 1, m, chunk->f + 1, verdict,
                           regions);
    } else {
        std::memset(verdict, kFactorRedo, static_cast<std::size_t>(m));
    }
    // Eight verdicts at a time: kFactorRedo is the only verdict with its
    // lowest bit set. The hand-backs are taken in order (a kept factor is
    // the one before, resolved by then).
    static_assert((kFactorRedo & 1) == 1 && (kFactorApprox & 1) == 0 && (kFactorExact & 1) == 0,
                  "the scan finds hand-backs by their lowest bit");
    static_assert(kChunk % 8 == 0, "the scan reads whole words of the chunk's verdicts");
    for (int w = 0; w < m; w += 8) {
        std::uint64_t word;
        std::memcpy(&word, verdict + w, sizeof word);
        std::uint64_t redo = word & 0x0101010101010101ull;
        if (m - w < 8) redo &= (1ull << (8 * (m - w))) - 1;
        for (; redo != 0; redo &= redo - 1) {
            const int e = w + __builtin_ctzll(redo) / 8 + 1;
            double *f = &chunk->f[e];
            chunk->verdict[e] = kFactorExact;
            const double xpeak = chunk->xpeak[e], xrms = chunk->xrms[e];
            if (const ResolvedFactor *known = recent->find(xpeak, xrms)) {
                ++regions[known->region];
                *f = known->f;
            } else if (certainly_linear(st.curve, xpeak, xrms)) {
                ++regions[DRC_REGION_LINEAR];
                *f = 1.0;
            } else if (certainly_closed(st.curve, xpeak, xrms)) {
                ++regions[DRC_REGION_NOISE_GATE];
                *f = 0.0;
            } else {
                const DRCRegion region = curve_factor(v, xpeak, xrms, f);
                ++regions[region];
                if (region != DRC_REGION_NONE) {
                    recent->add(xpeak, xrms, *f, region);
                } else {
                    Factor held = {chunk->f[e - 1], chunk->xpeak[e - 1], chunk->xrms[e - 1],
                                   chunk->verdict[e - 1] == kFactorExact};
                    make_exact(v, &held);
                    *f = held.value;
                    chunk->xpeak[e] = held.xpeak;
                    chunk->xrms[e] = held.xrms;
                }
            }
        }
    }
}

// The attack/release choice of every computation of the chunk, as the
// smoother's coefficients: g = (1 - k) * g + k * f is scale*g + offset with
// scale = 1 - k and offset = k * f, the same operations in the same order.
// None of it depends on the gain, so none of it is in the smoother's loop.
void choose(const DRCvar *v, const Stage &st, Chunk *chunk) {
    const int ties = st.vector->choices(&st.choice, chunk->f, chunk->verdict, chunk->computations,
                                        chunk->scale, chunk->offset, chunk->ties);
    const unsigned char *verdict = chunk->verdict;
    for (int t = 0; t < ties; ++t) {
        const int e = chunk->ties[t];
        // Too close to call with a kernel's values: decide with the
        // reference's (a pair of the reference's own values is not listed:
        // its choice is the reference's already). The same detector values
        // give the same finite factor in the reference too, whose difference
        // is 0 (a steady signal needs no reference call per sample; infinite
        // factors differ by NaN). Only the decision
        // changes, never the factors the smoother takes, so the result is
        // the same whether or not a block boundary (where the factor is
        // stored exactly) fell in between.
        const bool prev_exact = verdict[e - 1] == kFactorExact;
        const bool now_exact = verdict[e] == kFactorExact;
        const double now = chunk->f[e];
        double diff = 0.0;
        if (!(chunk->xpeak[e] == chunk->xpeak[e - 1] && chunk->xrms[e] == chunk->xrms[e - 1] &&
              std::isfinite(now))) {
            Factor before = {chunk->f[e - 1], chunk->xpeak[e - 1], chunk->xrms[e - 1], prev_exact};
            Factor after = {now, chunk->xpeak[e], chunk->xrms[e], now_exact};
            make_exact(v, &before);
            make_exact(v, &after);
            diff = before.value - after.value;
        }
        // Release only when the factor rises by more than the hysteresis; a
        // falling or steady factor is attacked.
        const double coef = diff < -v->hyst ? v->RT : v->AT;
        chunk->scale[e - 1] = 1.0 - coef;
        chunk->offset[e - 1] = coef * now;
    }
}

// Digital silence once the processor has settled on it: both detectors at
// +0, the gate certainly closed (factor exactly 0, the last one too), and a
// gain that the smoother's step leaves as it is. Every gain computation of
// a block of zeros then finds the same values, so the block's only work is
// the constant gain on the delayed samples: done here in one vector pass,
// with the same operations as the full path, so that the output, the state
// and the statistics are bit for bit the full path's (and a stream's result
// does not depend on which of its blocks took this way).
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
    if (std::memcmp(&next, &g, sizeof g) != 0 || !st.vector->within(x, n, 0.0)) return false;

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
    const double makeup = v->GF_factor;
    const int outs = length < n ? length : n;
    for (int i = 0; i < outs; ++i) out[i] = makeup * (out[i] * g);
    v->detector_samples += n;
    return true;
}

}  // namespace soundkit
