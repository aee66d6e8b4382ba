// SPDX-License-Identifier: ISC
// The static curve's factor and its constants; see curve.h.
#include "curve.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace soundkit {

static_assert(kRegionLimiter == DRC_REGION_LIMITER && kRegionCompressor == DRC_REGION_COMPRESSOR &&
                  kRegionLinear == DRC_REGION_LINEAR && kRegionExpander == DRC_REGION_EXPANDER &&
                  kRegionGate == DRC_REGION_NOISE_GATE &&
                  kRegionCount == sizeof(DRCStats::gain_computations) / sizeof(long long),
              "the kernels count regions as DRCRegion numbers them");

DRCRegion curve_factor(const DRCvar *v, double xpeak, double xrms, double *f) {
    const double Lpeak = 10.0 * std::log10(xpeak);
    const double Lrms = 10.0 * std::log10(xrms) * 0.5;
    double r_f = 0.0;
    const DRCRegion region = static_curve(v, Lpeak, Lrms, &r_f);
    if (region != DRC_REGION_NONE) *f = factor_of_gain(r_f);
    return region;
}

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
    c.limiter_offset = term(v->CS, v->LT - v->CT);
    c.gate_offset = term(v->ES, v->ET - v->NT);
    c.near_NT = kNearThreshold * (1.0 + std::fabs(v->NT));
    c.near_ET = kNearThreshold * (1.0 + std::fabs(v->ET));
    c.near_CT = kNearThreshold * (1.0 + std::fabs(v->CT));
    c.near_LT = kNearThreshold * (1.0 + std::fabs(v->LT));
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
    const double gate_bound = gate_closed - 2.0 * kNearThreshold * (1.0 + std::fabs(gate_closed));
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
    c.linear_shortcut = std::isnormal(last.peak_LT) && std::isnormal(last.ms_ET) &&
                        std::isnormal(last.ms_CT) && v->ET < v->CT;
    c.peak_below_LT = last.peak_LT * (1.0 - kCertainMargin);
    c.ms_above_ET = last.ms_ET * (1.0 + kCertainMargin);
    c.ms_below_CT = last.ms_CT * (1.0 - kCertainMargin);
    c.gate_shortcut = v->NS < 0.0 && std::isnormal(last.peak_LT) && std::isfinite(c.gate_offset) &&
                      !std::isnan(gate_bound) && gate_bound < std::numeric_limits<double>::max();
    const double ms_gate = last.ms_gate * (1.0 - kCertainMargin);
    c.ms_gate_closed = c.gate_shortcut && ms_gate >= kSmallestNormal ? ms_gate : 0.0;
    // The bounds of the single-region checks: twice the closeness band
    // beyond each threshold, as detector values. A band of b level units is
    // a factor e^(b ln10 / 5) on the mean square; for the tiny b here that
    // is below 1 + 1.01 b ln10 / 5, so that bound covers it. The cached
    // conversions of CT and ET are already moved by one band the other way.
    constexpr double kLn10 = 2.302585092994046;
    auto band = [](double near) { return 1.01 * 2.0 * near * kLn10 / 5.0; };
    const double ms_NT = std::pow(10.0, v->NT / 5.0);
    c.ms_above_CT = last.ms_CT * (1.0 + 2.0 * band(c.near_CT)) * (1.0 + kCertainMargin);
    c.ms_below_ET = last.ms_ET * (1.0 - 2.0 * band(c.near_ET)) * (1.0 - kCertainMargin);
    c.ms_above_NT = ms_NT * (1.0 + band(c.near_NT)) * (1.0 + kCertainMargin);
    c.ms_below_NT = ms_NT * (1.0 - band(c.near_NT)) * (1.0 - kCertainMargin);
    c.single_region = c.linear_shortcut && v->NT < v->ET && std::isnormal(ms_NT) &&
                      std::isnormal(c.ms_above_CT) && std::isnormal(c.ms_below_ET) &&
                      std::isnormal(c.ms_below_NT) && c.ms_above_NT < c.ms_below_ET;
    // The regions with a slope of 0: static_curve's gain there, term() of
    // the slope being 0 whatever the level.
    c.flat_limiter = v->LS == 0.0;
    c.flat_compressor = v->CS == 0.0;
    c.flat_expander = v->ES == 0.0;
    c.flat_gate = v->NS == 0.0;
    c.any_flat = c.flat_limiter || c.flat_compressor || c.flat_expander || c.flat_gate;
    // 10^(+-0) is exactly 1; the other two need a power, taken only where
    // the region is flat (the set-up runs on every block).
    c.flat_f_limiter = c.flat_limiter ? factor_of_gain(-0.0 - c.limiter_offset) : 1.0;
    c.flat_f_compressor = 1.0;
    c.flat_f_expander = 1.0;
    c.flat_f_gate = c.flat_gate ? factor_of_gain(0.0 + c.gate_offset) : 1.0;
    return c;
}

namespace {

// What the constants are made of: the thresholds and the slopes, nothing
// else of the record (the record's cache holds only values made of them).
struct CurveKey {
    double NT, ET, CT, LT, NS, ES, CS, LS;
};

// The last curve this thread converted for kept_curve_consts.
thread_local struct {
    CurveKey key;
    CurveConsts consts;
    bool held = false;
} t_last;

}  // namespace

const CurveConsts &kept_curve_consts(DRCvar *v) {
    const CurveKey key = {v->NT, v->ET, v->CT, v->LT, v->NS, v->ES, v->CS, v->LS};
    if (t_last.held && std::memcmp(&key, &t_last.key, sizeof key) == 0) return t_last.consts;
    t_last.consts = curve_consts(v);
    t_last.key = key;
    t_last.held = true;
    return t_last.consts;
}

}  // namespace soundkit
