// The factor kernel written once over a vector type V, included by each
// instruction-set file with its own V (see factor_kernel.h for the contract).
// V provides: type, lanes, set1, load, store, add, sub, mul, div, abs, neg,
// ge, gt, lt, le, not_greater (true also for NaN), and_, andnot(a, b) (b and
// not a), or_, select(mask,
// a, b) (a where mask), zero, log10, exp10, mask_bits.
#ifndef SOUNDKIT_DYNAMICS_FACTOR_KERNEL_IMPL_H
#define SOUNDKIT_DYNAMICS_FACTOR_KERNEL_IMPL_H

#include "factor_kernel.h"

namespace soundkit {
namespace {

// term(slope, d) of the static curve, with the slope-0 case decided once.
template <class V>
inline typename V::type term(bool zero_slope, typename V::type slope, typename V::type d) {
    return zero_slope ? V::zero() : V::mul(slope, d);
}

// The verdicts of a vector's lanes by their unsure and certain bits:
// unsure wins (a hand-back), then certain (exactly 1), else approximate.
template <int Lanes>
struct VerdictTable {
    unsigned char v[1 << (2 * Lanes)][Lanes];
    constexpr VerdictTable() : v() {
        for (int unsure = 0; unsure < (1 << Lanes); ++unsure) {
            for (int certain = 0; certain < (1 << Lanes); ++certain) {
                for (int k = 0; k < Lanes; ++k) {
                    v[(unsure << Lanes) | certain][k] = (unsure >> k) & 1    ? kFactorRedo
                                                        : (certain >> k) & 1 ? kFactorExact
                                                                             : kFactorApprox;
                }
            }
        }
    }
};

// Lanes set in `valid` are entries of the block (the others pad a tail) and
// are counted in regions[] when their verdict is sure.
template <class V>
inline void factors_lanes(const CurveConsts *c, const double *xpeak, const double *xrms,
                          double *f, unsigned char *redo, int valid, long long *regions) {
    using T = typename V::type;
    const T xp = V::load(xpeak);
    const T xr = V::load(xrms);
    // All lanes certainly linear: the factors are exactly 1, no math needed.
    // Every verdict here is the lane's own: the same as its lane would get
    // from the full path below, so that no result depends on which samples
    // share a vector (that is, on how a stream is cut into blocks).
    int certain_bits = 0;
    if (c->linear_shortcut) {
        const T certain = V::and_(V::and_(V::ge(xp, V::zero()), V::lt(xp, V::set1(c->peak_below_LT))),
                                  V::and_(V::gt(xr, V::set1(c->ms_above_ET)),
                                          V::lt(xr, V::set1(c->ms_below_CT))));
        certain_bits = V::mask_bits(certain);
        if (certain_bits == (1 << V::lanes) - 1) {
            V::store(f, V::set1(1.0));
            for (int k = 0; k < V::lanes; ++k) redo[k] = kFactorExact;
            regions[kRegionLinear] += __builtin_popcount(valid);
            return;
        }
    }
    const T ten = V::set1(10.0);
    // The same operations, in the same order, as the scalar reference. The
    // peak level matters only for the limiter: when every lane's peak is
    // certainly below LT, its logarithm is skipped and the level stands at
    // -infinity, which selects no limiter and is never near LT.
    // A negative (or NaN) peak has a NaN level, which the full path hands
    // back; so does this one, lane by lane, whatever the neighbours.
    const bool no_limiter =
        c->linear_shortcut &&
        V::mask_bits(V::and_(V::ge(xp, V::zero()), V::lt(xp, V::set1(c->peak_below_LT)))) ==
            (1 << V::lanes) - 1;
    const T Lp = no_limiter ? V::set1(-__builtin_huge_val()) : V::mul(ten, V::log10(xp));
    const T Lr = V::mul(V::mul(ten, V::log10(xr)), V::set1(0.5));
    const T LT = V::set1(c->LT), CT = V::set1(c->CT), ET = V::set1(c->ET), NT = V::set1(c->NT);

    const T r_lim = V::sub(V::neg(term<V>(c->LS == 0.0, V::set1(c->LS), V::abs(V::sub(Lp, LT)))),
                           V::set1(c->limiter_offset));
    const T r_comp = V::neg(term<V>(c->CS == 0.0, V::set1(c->CS), V::abs(V::sub(Lr, CT))));
    const T r_exp = term<V>(c->ES == 0.0, V::set1(c->ES), V::abs(V::sub(Lr, ET)));
    const T r_gate = V::add(term<V>(c->NS == 0.0, V::set1(c->NS), V::abs(V::sub(Lr, NT))),
                            V::set1(c->gate_offset));

    // The regions in reverse order of precedence, each overriding the last.
    // The rms regions exclude each other; the limiter overrides them all.
    const T limiter = V::ge(Lp, LT);
    const T linear = V::andnot(limiter, V::and_(V::gt(Lr, ET), V::lt(Lr, CT)));
    const T expander = V::and_(V::gt(Lr, NT), V::le(Lr, ET));
    const T compressor = V::ge(Lr, CT);
    T r = r_gate;
    r = V::select(expander, r_exp, r);
    r = V::select(compressor, r_comp, r);
    r = V::select(limiter, r_lim, r);
    // The linear region's factor is exactly 1.
    V::store(f, V::select(linear, V::set1(1.0), V::exp10(V::div(r, ten))));

    const T unsure = V::or_(
        V::or_(V::not_greater(V::abs(V::sub(Lp, LT)), V::set1(c->near_LT)),
               V::not_greater(V::abs(V::sub(Lr, CT)), V::set1(c->near_CT))),
        V::or_(V::not_greater(V::abs(V::sub(Lr, ET)), V::set1(c->near_ET)),
               V::not_greater(V::abs(V::sub(Lr, NT)), V::set1(c->near_NT))));
    const int unsure_bits = V::mask_bits(unsure);
    static constexpr VerdictTable<V::lanes> verdicts{};
    __builtin_memcpy(redo, verdicts.v[(unsure_bits << V::lanes) | certain_bits], V::lanes);

    // A sure lane has a number for both levels, so exactly one region holds;
    // the masks below follow the precedence of the curve.
    const int sure = valid & ~unsure_bits;
    const int limiter_bits = V::mask_bits(limiter);
    const int compressor_bits = V::mask_bits(compressor) & ~limiter_bits;
    const int linear_bits = V::mask_bits(linear);
    const int expander_bits = V::mask_bits(expander) & ~limiter_bits;
    regions[kRegionLimiter] += __builtin_popcount(sure & limiter_bits);
    regions[kRegionCompressor] += __builtin_popcount(sure & compressor_bits);
    regions[kRegionLinear] += __builtin_popcount(sure & linear_bits);
    regions[kRegionExpander] += __builtin_popcount(sure & expander_bits);
    regions[kRegionGate] += __builtin_popcount(
        sure & ~(limiter_bits | compressor_bits | linear_bits | expander_bits));
}

template <class V>
void factors(const CurveConsts *c, const double *xpeak, const double *xrms, int n, double *f,
             unsigned char *redo, long long *regions) {
    constexpr int all = (1 << V::lanes) - 1;
    int j = 0;
    for (; j + V::lanes <= n; j += V::lanes) {
        factors_lanes<V>(c, xpeak + j, xrms + j, f + j, redo + j, all, regions);
    }
    if (j == n) return;
    // The tail through a padded copy of full lanes.
    double p[V::lanes], r[V::lanes], out[V::lanes];
    unsigned char again[V::lanes];
    for (int k = 0; k < V::lanes; ++k) {
        p[k] = j + k < n ? xpeak[j + k] : 1.0;
        r[k] = j + k < n ? xrms[j + k] : 1.0;
    }
    factors_lanes<V>(c, p, r, out, again, (1 << (n - j)) - 1, regions);
    for (int k = 0; j + k < n; ++k) {
        f[j + k] = out[k];
        redo[j + k] = again[k];
    }
}

}  // namespace
}  // namespace soundkit

#endif
