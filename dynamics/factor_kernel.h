// SPDX-License-Identifier: ISC
// Vectorised static-curve factors: the internal interface between the
// processor and the kernels compiled for particular instruction sets.
//
// A kernel turns n pairs of detector values into the factors
// f = 10^(r_f/10) of the static curve, with vector logarithms and powers.
// It marks in redo[] (kFactorRedo) every entry whose region it cannot be sure of: a NaN
// level, or a level so close to a threshold that a last-bit difference from
// the scalar logarithm could pick the other side. Those entries, rare on real
// signals, are evaluated again by the scalar reference, so the regions are
// always exactly the reference's and the factors agree to within a few
// units in the last place of their exponents.
//
// This header includes nothing, so that the kernel files (compiled with
// instruction-set flags) pull no inline library code into the program.
#ifndef SOUNDKIT_DYNAMICS_FACTOR_KERNEL_H
#define SOUNDKIT_DYNAMICS_FACTOR_KERNEL_H

namespace soundkit {

struct CurveConsts {
    double NT, ET, CT, LT;   // thresholds, level units
    double NS, ES, CS, LS;   // slopes
    double limiter_offset;   // term(CS, LT - CT)
    double gate_offset;      // term(ES, ET - NT)
    double near_NT, near_ET, near_CT, near_LT;  // closeness that forces a redo
    // Certainly linear: Xpeak below peak_below_LT and Xrms between
    // ms_above_ET and ms_below_CT (the thresholds as detector values, with
    // the margin below); used only when linear_shortcut is set.
    double peak_below_LT, ms_above_ET, ms_below_CT;
    bool linear_shortcut;
    // Certainly a closed gate: Xpeak in [0, peak_below_LT) and Xrms in
    // [0, ms_gate_closed], where the gate's factor is below the smallest
    // normal double and so exactly 0; used only when gate_shortcut is set.
    double ms_gate_closed;
    bool gate_shortcut;
    // Certainly in one rms region, far from every threshold, with Xpeak in
    // [0, peak_below_LT): a compressor above ms_above_CT, an expander
    // between ms_above_NT and ms_below_ET, a gate in [0, ms_below_NT); used
    // only when single_region is set (thresholds in the order NT < ET < CT,
    // every conversion a normal number, linear_shortcut set).
    double ms_above_CT, ms_above_NT, ms_below_ET, ms_below_NT;
    bool single_region;
    // A region whose slope is 0 (a ratio of 1) has one factor whatever the
    // level: 1 for the compressor and the expander, 10^(offset/10) for the
    // limiter and the gate. flat_* says which regions are such, flat_f_*
    // holds their factors as the reference computes them, so that a lane
    // sure of its region takes the reference's own value (and the choices
    // between such factors need no second look); any_flat: one of them.
    bool flat_limiter, flat_compressor, flat_expander, flat_gate, any_flat;
    double flat_f_limiter, flat_f_compressor, flat_f_expander, flat_f_gate;
};

// The smallest normal double: a factor below it is taken as 0, so that the
// smoothed gain never decays through subnormal numbers (which cost a
// hundred times the time of a normal operation on many processors).
constexpr double kSmallestNormal = 2.2250738585072014e-308;

// Relative margin of the linear-region shortcut: the detector values are
// exact and the converted thresholds are within a few ulp.
constexpr double kCertainMargin = 1e-9;

// log10(x) is taken as ln(x) / ln(10): SLEEF's natural logarithm of the
// 3.5-ulp family costs two thirds of its log10, and the product stays within
// a few ulp.
constexpr double kInvLn10 = 0.43429448190325182765;

// Relative closeness (to 1 + |threshold|) under which a level is redone.
// Both logarithms are within a few ulp of the true value, i.e. about 1e-15
// of the level; this margin is four orders of magnitude wider.
constexpr double kNearThreshold = 1e-11;

// What a kernel says of each factor it writes.
constexpr unsigned char kFactorApprox = 0;  // within the kernel's accuracy
constexpr unsigned char kFactorRedo = 1;    // to be evaluated by the reference
// The reference's own value: certainly linear (1), a closed gate (0), or
// sure of a region whose factor does not depend on the level.
constexpr unsigned char kFactorExact = 2;

// The regions of the static curve, numbered as DRCRegion (which this header
// does not include): a kernel adds to regions[] one per entry it is sure of,
// and leaves the count of each kFactorRedo entry to the reference.
constexpr int kRegionLimiter = 1, kRegionCompressor = 2, kRegionLinear = 3,
              kRegionExpander = 4, kRegionGate = 5, kRegionCount = 6;

using FactorKernel = void (*)(const CurveConsts *c, const double *xpeak, const double *xrms,
                              int n, double *f, unsigned char *redo, long long *regions);

// Two factors whose difference is this close (relative to their size) to
// -hyst are compared again with the reference's own values, so that the
// attack/release choice is always the reference's.
constexpr double kNearTie = 1e-10;

// The smoother's coefficients of m gain computations: for e = 1 .. m, with
// diff = f[e-1] - f[e], k = RT if diff < -hyst (a rise beyond the
// hysteresis: release) else AT, and a[e-1] = 1 - k, b[e-1] = k * f[e], so
// that g = a*g + b is the reference's (1 - k)*g + k*f. Every e whose diff is
// within kNearTie of -hyst goes to ties[] (ascending) for the caller to
// decide again, unless both f[e-1] and f[e] are the reference's own values
// (verdict kFactorExact), whose choice is the reference's already; returns
// their count.
struct ChoiceConsts {
    double hyst, AT, RT;
};
using ChoiceKernel = int (*)(const ChoiceConsts *c, const double *f, const unsigned char *verdict,
                             int m, double *a, double *b, int *ties);

// 1 if every sample of x[0 .. n) is a number of magnitude at most `bound`
// (so neither NaN nor infinite), else 0.
using BoundKernel = int (*)(const double *x, int n, double bound);

// The passes of one instruction set.
struct Kernels {
    FactorKernel factors;
    ChoiceKernel choices;
    BoundKernel within;
};

#if defined(SOUNDKIT_HAVE_SLEEF)
extern const Kernels kernels_sse2;
extern const Kernels kernels_avx2;
#endif

}  // namespace soundkit

#endif
