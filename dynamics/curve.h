// SPDX-License-Identifier: ISC
// The static curve: the gain r_f (level units) of the two levels, its region
// terms, the factor f = 10^(r_f/10) as the processor defines it, and the
// curve's thresholds converted back to detector values, with the checks
// that say a pair of detector values is certainly linear (f exactly 1) or
// certainly in a closed gate (f exactly 0) without a logarithm.
#ifndef SOUNDKIT_DYNAMICS_CURVE_H
#define SOUNDKIT_DYNAMICS_CURVE_H

#include <cmath>

#include "dynamics.h"
#include "factor_kernel.h"

namespace soundkit {

// A slope of exactly 0 (ratio 1) contributes nothing, even against an
// infinite distance: silence must not turn a neutral region into NaN.
inline double term(double slope, double distance) { return slope == 0.0 ? 0.0 : slope * distance; }

// The static curve: the gain in level units for the two levels, and the
// region that gave it (none for a NaN level, *r_f then untouched). The
// first region that matches wins, in the order below.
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

// The factor of a gain r_f in level units, as the processor defines it:
// 10^(r_f/10), and 0 below the smallest normal number, so that the gain
// never decays through subnormal numbers.
inline double factor_of_gain(double r_f) {
    const double f = std::pow(10.0, r_f / 10.0);
    return f < kSmallestNormal ? 0.0 : f;
}

// One gain computation's factor from the detector values, as the processor
// defines it: Lpeak = 10*log10(Xpeak), Lrms = 10*log10(Xrms) * 0.5 (the
// mean square is a squared amplitude, hence the halving), the static curve,
// and the factor of its gain (factor_of_gain). Returns the region;
// for none (a NaN level) *f is left as it was.
DRCRegion curve_factor(const DRCvar *v, double xpeak, double xrms, double *f);

// The constants of var's static curve as the kernels take them: thresholds,
// slopes, offsets, closeness bands, and the thresholds as detector values
// for the certainty checks (the powers kept in the record from block to
// block, see DRCvar::curve_cache).
CurveConsts curve_consts(DRCvar *var);

// curve_consts, with the last set this thread made kept for the next call
// with the same thresholds and slopes, bit for bit, which copies it. A
// stream's records run block after block with one curve (the channels of a
// dual run share it), and converting costs a power and the bounds, some 500
// instructions, 2 a sample at blocks of 256; two curves in turn on one
// thread convert on every call, as curve_consts does. For a program's own
// threads only: in a shared object a thread's first use of thread-local
// memory allocates it, which a plugin's audio thread must never do.
// The set returned is the thread's, good until its next call.
const CurveConsts &kept_curve_consts(DRCvar *var);

// True when the detector values are certainly in the linear region, whose
// factor is exactly 1 (10^0), so that neither logarithm nor power is needed.
// The comparison is made on the detector values against the thresholds
// converted back to them, with a margin far wider than any rounding of
// either side; the check is off where those conversions are not normal
// numbers. NaN values are never certain.
inline bool certainly_linear(const CurveConsts &c, double xpeak, double xrms) {
    return c.linear_shortcut && xpeak >= 0.0 && xpeak < c.peak_below_LT && xrms > c.ms_above_ET &&
           xrms < c.ms_below_CT;
}

// True when the detector values are certainly in a closed gate: its factor
// is below the smallest normal number, i.e. exactly 0.
inline bool certainly_closed(const CurveConsts &c, double xpeak, double xrms) {
    return c.gate_shortcut && xpeak >= 0.0 && xpeak < c.peak_below_LT && xrms >= 0.0 &&
           xrms <= c.ms_gate_closed;
}

}  // namespace soundkit

#endif
