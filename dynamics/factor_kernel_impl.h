// SPDX-License-Identifier: ISC
// The factor kernel written once over a vector type V, included by each
// instruction-set file with its own V (see factor_kernel.h for the contract).
// V provides: type, lanes, set1, load, store, add, sub, mul, abs, neg,
// ge, gt, lt, le, not_greater and exceeds (a <= b, a > b, true also for NaN),
// and_, andnot(a, b) (b and not a), or_, select(mask, a, b) (a where mask),
// zero, log10, exp10, mask_bits.
#ifndef SOUNDKIT_DYNAMICS_FACTOR_KERNEL_IMPL_H
#define SOUNDKIT_DYNAMICS_FACTOR_KERNEL_IMPL_H

#include "factor_kernel.h"

namespace soundkit {
namespace {

// The number of set bits of a lane mask (at most four lanes): the
// instruction where the instruction set has it, else a nibble table (the
// baseline's library call would cost more than the rest of a lane).
inline int lane_count(int bits) {
#if defined(__POPCNT__)
    return __builtin_popcount(static_cast<unsigned>(bits));
#else
    return static_cast<int>((0x4332322132212110ull >> (4 * bits)) & 0xF);
#endif
}

// term(slope, d) of the static curve: slope * d, or 0 for a slope of 0
// (whatever d, infinite included), through a mask that is all ones for a
// slope other than 0 and decided once per call.
template <class V>
inline typename V::type term(typename V::type nonzero, typename V::type slope,
                             typename V::type d) {
    return V::and_(nonzero, V::mul(slope, d));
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

// The curve's constants as vectors, and the region counts, as locals of a
// kernel call: the stores of its results (through pointers that may alias
// anything) then force no reloads.
template <class V>
struct LaneConsts {
    using T = typename V::type;
    T zero, one, ten, tenth, half, smallest;
    T NT, ET, CT, LT;
    T NS, ES, CS, LS;
    T limiter_offset, gate_offset;
    T near_NT, near_ET, near_CT, near_LT;
    T peak_below_LT, ms_above_ET, ms_below_CT, ms_gate_closed;
    T nonzero_NS, nonzero_ES, nonzero_CS, nonzero_LS;
    T ms_above_CT, ms_above_NT, ms_below_ET, ms_below_NT;
    bool linear_shortcut, gate_shortcut, single_region;
    explicit LaneConsts(const CurveConsts *c)
        : zero(V::zero()), one(V::set1(1.0)), ten(V::set1(10.0)), tenth(V::set1(0.1)),
          half(V::set1(0.5)),
          smallest(V::set1(kSmallestNormal)), NT(V::set1(c->NT)), ET(V::set1(c->ET)),
          CT(V::set1(c->CT)), LT(V::set1(c->LT)), NS(V::set1(c->NS)), ES(V::set1(c->ES)),
          CS(V::set1(c->CS)), LS(V::set1(c->LS)), limiter_offset(V::set1(c->limiter_offset)),
          gate_offset(V::set1(c->gate_offset)), near_NT(V::set1(c->near_NT)),
          near_ET(V::set1(c->near_ET)), near_CT(V::set1(c->near_CT)),
          near_LT(V::set1(c->near_LT)), peak_below_LT(V::set1(c->peak_below_LT)),
          ms_above_ET(V::set1(c->ms_above_ET)), ms_below_CT(V::set1(c->ms_below_CT)),
          ms_gate_closed(V::set1(c->ms_gate_closed)),
          nonzero_NS(V::exceeds(V::abs(NS), zero)), nonzero_ES(V::exceeds(V::abs(ES), zero)),
          nonzero_CS(V::exceeds(V::abs(CS), zero)), nonzero_LS(V::exceeds(V::abs(LS), zero)),
          ms_above_CT(V::set1(c->ms_above_CT)), ms_above_NT(V::set1(c->ms_above_NT)),
          ms_below_ET(V::set1(c->ms_below_ET)), ms_below_NT(V::set1(c->ms_below_NT)),
          linear_shortcut(c->linear_shortcut), gate_shortcut(c->gate_shortcut),
          single_region(c->single_region) {}
};

// The flat regions (a slope of 0) as vectors: masks of all ones for a flat
// region, the region's factor. Set (by set) only for a curve that has one,
// so that the common curve pays nothing for them.
template <class V>
struct FlatConsts {
    using T = typename V::type;
    T limiter, compressor, expander, gate;
    T f_limiter, f_compressor, f_expander, f_gate;
    bool region[kRegionCount];  // the masks as flags, by region number
    void set(const CurveConsts *c) {
        limiter = all_ones(c->flat_limiter);
        compressor = all_ones(c->flat_compressor);
        expander = all_ones(c->flat_expander);
        gate = all_ones(c->flat_gate);
        f_limiter = V::set1(c->flat_f_limiter);
        f_compressor = V::set1(c->flat_f_compressor);
        f_expander = V::set1(c->flat_f_expander);
        f_gate = V::set1(c->flat_f_gate);
        for (bool &flat : region) flat = false;
        region[kRegionLimiter] = c->flat_limiter;
        region[kRegionCompressor] = c->flat_compressor;
        region[kRegionExpander] = c->flat_expander;
        region[kRegionGate] = c->flat_gate;
    }
    static T all_ones(bool set) { return set ? V::ge(V::zero(), V::zero()) : V::zero(); }
};

struct RegionCounts {
    int limiter = 0, compressor = 0, linear = 0, expander = 0, gate = 0;
};

// The factors of four detector values with the peak certainly below LT,
// when all their mean squares are certainly inside one of the compressor,
// the expander or the gate (not closed); false, nothing written, where they
// are not.
template <class V, bool kFlat>
inline bool single_region(const LaneConsts<V> &k, const FlatConsts<V> &flats, typename V::type xr,
                          double *f, unsigned char *redo, int valid, RegionCounts *counts) {
    using T = typename V::type;
    constexpr int all = (1 << V::lanes) - 1;
    int *count = nullptr;
    int region = 0;
    if (V::mask_bits(V::gt(xr, k.ms_above_CT)) == all) {
        region = kRegionCompressor;
        count = &counts->compressor;
    } else if (V::mask_bits(V::and_(V::gt(xr, k.ms_above_NT), V::lt(xr, k.ms_below_ET))) == all) {
        region = kRegionExpander;
        count = &counts->expander;
    } else if (V::mask_bits(V::and_(V::ge(xr, k.zero), V::lt(xr, k.ms_below_NT))) == all) {
        region = kRegionGate;
        count = &counts->gate;
    } else {
        return false;
    }
    __builtin_memset(redo, kFactorApprox, V::lanes);
    *count += lane_count(valid);
    // A flat region: its one factor, the reference's.
    if (kFlat && flats.region[region]) {
        V::store(f, region == kRegionCompressor ? flats.f_compressor
                    : region == kRegionExpander ? flats.f_expander
                                                : flats.f_gate);
        __builtin_memset(redo, kFactorExact, V::lanes);
        return true;
    }
    const T Lr = V::mul(V::mul(k.ten, V::log10(xr)), k.half);
    const T r = region == kRegionCompressor
                    ? V::neg(term<V>(k.nonzero_CS, k.CS, V::abs(V::sub(Lr, k.CT))))
                : region == kRegionExpander
                    ? term<V>(k.nonzero_ES, k.ES, V::abs(V::sub(Lr, k.ET)))
                    : V::add(term<V>(k.nonzero_NS, k.NS, V::abs(V::sub(Lr, k.NT))), k.gate_offset);
    const T power = V::exp10(V::mul(r, k.tenth));
    V::store(f, V::select(V::lt(power, k.smallest), k.zero, power));
    return true;
}

// Lanes set in `valid` are entries of the block (the others pad a tail) and
// are counted when their verdict is sure.
template <class V, bool kFlat>
inline void factors_lanes(const LaneConsts<V> &k, const FlatConsts<V> &flats, const double *xpeak,
                          const double *xrms, double *f, unsigned char *redo, int valid,
                          RegionCounts *counts) {
    using T = typename V::type;
    constexpr int all = (1 << V::lanes) - 1;
    const T xp = V::load(xpeak);
    const T xr = V::load(xrms);
    // All lanes certainly linear: the factors are exactly 1, no math needed.
    // Every verdict here is the lane's own: the same as its lane would get
    // from the full path below, so that no result depends on which samples
    // share a vector (that is, on how a stream is cut into blocks).
    // So are lanes certainly in a closed gate, whose factor is exactly 0.
    int certain_bits = 0;
    int closed_bits = 0;
    int quiet_bits = 0;
    T closed = k.zero;
    if (k.linear_shortcut || k.gate_shortcut) {
        const T quiet_peak = V::and_(V::ge(xp, k.zero), V::lt(xp, k.peak_below_LT));
        quiet_bits = V::mask_bits(quiet_peak);
        if (k.linear_shortcut) {
            certain_bits = V::mask_bits(V::and_(
                quiet_peak, V::and_(V::gt(xr, k.ms_above_ET), V::lt(xr, k.ms_below_CT))));
        }
        if (k.gate_shortcut) {
            closed = V::and_(quiet_peak, V::and_(V::ge(xr, k.zero), V::le(xr, k.ms_gate_closed)));
            closed_bits = V::mask_bits(closed);
            certain_bits |= closed_bits;
        }
        if (certain_bits == all) {
            V::store(f, V::select(closed, k.zero, k.one));
            __builtin_memset(redo, kFactorExact, V::lanes);
            counts->gate += lane_count(valid & closed_bits);
            counts->linear += lane_count(valid & ~closed_bits);
            return;
        }
        // All lanes certainly in one of the other rms regions, far from
        // every threshold: that region's term alone, the same operations as
        // below, so that each lane gets the value and the verdict the full
        // path gives it.
        if (k.single_region && quiet_bits == all && certain_bits == 0 &&
            single_region<V, kFlat>(k, flats, xr, f, redo, valid, counts)) {
            return;
        }
    }
    // The same operations, in the same order, as the scalar reference. The
    // peak level matters only for the limiter: when every lane's peak is
    // certainly below LT, its logarithm is skipped and the level stands at
    // -infinity, which selects no limiter and is never near LT.
    // A negative (or NaN) peak has a NaN level, which the full path hands
    // back; so does this one, lane by lane, whatever the neighbours.
    const bool no_limiter = k.linear_shortcut && quiet_bits == all;
    const T Lp = no_limiter ? V::set1(-__builtin_huge_val()) : V::mul(k.ten, V::log10(xp));
    const T Lr = V::mul(V::mul(k.ten, V::log10(xr)), k.half);

    const T r_lim =
        V::sub(V::neg(term<V>(k.nonzero_LS, k.LS, V::abs(V::sub(Lp, k.LT)))), k.limiter_offset);
    const T r_comp = V::neg(term<V>(k.nonzero_CS, k.CS, V::abs(V::sub(Lr, k.CT))));
    const T r_exp = term<V>(k.nonzero_ES, k.ES, V::abs(V::sub(Lr, k.ET)));
    const T r_gate = V::add(term<V>(k.nonzero_NS, k.NS, V::abs(V::sub(Lr, k.NT))), k.gate_offset);

    // The regions in reverse order of precedence, each overriding the last:
    // the compressor overrides the expander (their ranges overlap where
    // CT <= ET), the limiter overrides them all.
    const T limiter = V::ge(Lp, k.LT);
    const T linear = V::andnot(limiter, V::and_(V::gt(Lr, k.ET), V::lt(Lr, k.CT)));
    const T expander = V::and_(V::gt(Lr, k.NT), V::le(Lr, k.ET));
    const T compressor = V::ge(Lr, k.CT);
    T r = r_gate;
    r = V::select(expander, r_exp, r);
    r = V::select(compressor, r_comp, r);
    r = V::select(limiter, r_lim, r);

    // The verdicts and the counts before the power, so that little lives
    // across its call (which may overwrite every vector register).
    const T unsure =
        V::or_(V::or_(V::not_greater(V::abs(V::sub(Lp, k.LT)), k.near_LT),
                      V::not_greater(V::abs(V::sub(Lr, k.CT)), k.near_CT)),
               V::or_(V::not_greater(V::abs(V::sub(Lr, k.ET)), k.near_ET),
                      V::not_greater(V::abs(V::sub(Lr, k.NT)), k.near_NT)));
    const int unsure_bits = V::mask_bits(unsure);

    // A sure lane has a number for both levels, so exactly one region holds;
    // the masks follow the precedence of the curve (the compressor's and the
    // expander's ranges overlap where CT <= ET, and the compressor wins).
    const int sure = valid & ~unsure_bits;
    const int limiter_bits = V::mask_bits(limiter) & sure;
    const int compressor_bits = V::mask_bits(compressor) & sure & ~limiter_bits;
    const int linear_bits = V::mask_bits(linear) & sure;
    const int expander_bits = V::mask_bits(expander) & sure & ~limiter_bits & ~compressor_bits;
    counts->limiter += lane_count(limiter_bits);
    counts->compressor += lane_count(compressor_bits);
    counts->linear += lane_count(linear_bits);
    counts->expander += lane_count(expander_bits);
    counts->gate += lane_count(sure) - lane_count(limiter_bits | compressor_bits | linear_bits |
                                                  expander_bits);

    // Lanes in a flat region (a slope of 0) take its one factor, the
    // reference's; with the sure linear ones (exactly 1, as the reference
    // has it) they are the reference's own values.
    int exact_bits = certain_bits | linear_bits;
    T flat = k.zero;
    T flat_value = k.one;
    if constexpr (kFlat) {
        const T above_gate = V::or_(V::or_(limiter, compressor), V::or_(linear, expander));
        flat = V::andnot(above_gate, flats.gate);
        flat_value = flats.f_gate;
        flat = V::select(expander, flats.expander, flat);
        flat_value = V::select(expander, flats.f_expander, flat_value);
        flat = V::select(compressor, flats.compressor, flat);
        flat_value = V::select(compressor, flats.f_compressor, flat_value);
        flat = V::select(limiter, flats.limiter, flat);
        flat_value = V::select(limiter, flats.f_limiter, flat_value);
        exact_bits |= V::mask_bits(flat) & sure;
    }
    static constexpr VerdictTable<V::lanes> verdicts{};
    __builtin_memcpy(redo, verdicts.v[(unsure_bits << V::lanes) | exact_bits], V::lanes);

    // The linear region's factor is exactly 1 and a closed gate's 0; a
    // factor below the smallest normal number is 0 too. r/10 as r*0.1:
    // within half a unit in the last place of the exponent, which the
    // kernel's accuracy has room for (a division costs several
    // multiplications).
    T fixed = V::select(closed, k.zero, k.one);
    T is_fixed = V::or_(closed, linear);
    if constexpr (kFlat) {
        fixed = V::select(flat, flat_value, fixed);
        is_fixed = V::or_(flat, is_fixed);
        if (V::mask_bits(is_fixed) == all) {  // no power needed
            V::store(f, fixed);
            return;
        }
    }
    const T power = V::exp10(V::mul(r, k.tenth));
    const T factor = V::select(V::lt(power, k.smallest), k.zero, power);
    V::store(f, V::select(is_fixed, fixed, factor));
}

// The factors of n entries, in vectors of full lanes.
template <class V, bool kFlat>
void factors_of(const LaneConsts<V> &k, const FlatConsts<V> &flats, const double *xpeak,
                const double *xrms, int n, double *f, unsigned char *redo,
                RegionCounts *counts) {
    constexpr int all = (1 << V::lanes) - 1;
    int j = 0;
    for (; j + V::lanes <= n; j += V::lanes) {
        factors_lanes<V, kFlat>(k, flats, xpeak + j, xrms + j, f + j, redo + j, all, counts);
    }
    if (j < n) {
        // The tail through a padded copy of full lanes.
        double p[V::lanes], r[V::lanes], out[V::lanes];
        unsigned char again[V::lanes];
        for (int q = 0; q < V::lanes; ++q) {
            p[q] = j + q < n ? xpeak[j + q] : 1.0;
            r[q] = j + q < n ? xrms[j + q] : 1.0;
        }
        factors_lanes<V, kFlat>(k, flats, p, r, out, again, (1 << (n - j)) - 1, counts);
        for (int q = 0; j + q < n; ++q) {
            f[j + q] = out[q];
            redo[j + q] = again[q];
        }
    }
}

template <class V>
void factors(const CurveConsts *c, const double *xpeak, const double *xrms, int n, double *f,
             unsigned char *redo, long long *regions) {
    const LaneConsts<V> k(c);
    FlatConsts<V> flats;
    RegionCounts counts;
    if (c->any_flat) {
        flats.set(c);
        factors_of<V, true>(k, flats, xpeak, xrms, n, f, redo, &counts);
    } else {
        factors_of<V, false>(k, flats, xpeak, xrms, n, f, redo, &counts);
    }
    regions[kRegionLimiter] += counts.limiter;
    regions[kRegionCompressor] += counts.compressor;
    regions[kRegionLinear] += counts.linear;
    regions[kRegionExpander] += counts.expander;
    regions[kRegionGate] += counts.gate;
}

// The choices of computations e .. m one by one (the tail of the vector
// loop, and the whole of it for the scalar reference): the same operations.
inline int choices_scalar(const ChoiceConsts *c, const double *f, const unsigned char *verdict,
                          int e, int m, double *a, double *b, int *ties, int count) {
    for (; e <= m; ++e) {
        const double prev = f[e - 1], now = f[e];
        const double diff = prev - now;
        const double k = diff < -c->hyst ? c->RT : c->AT;
        a[e - 1] = 1.0 - k;
        b[e - 1] = k * now;
        const double d = diff + c->hyst;
        const double size = __builtin_fabs(prev) + __builtin_fabs(now);
        if (!(__builtin_fabs(d) > kNearTie * size) &&
            !(verdict[e - 1] == kFactorExact && verdict[e] == kFactorExact)) {
            ties[count++] = e;
        }
    }
    return count;
}

// Bit q set where the verdicts of computations e - 1 + q and e + q are both
// kFactorExact, for q below Lanes (at most 4): the bytes anded, their
// exact bit moved to bit 0 of each, and the four bytes' bits gathered into
// bits 24 .. 27 by one multiplication (no two partial products meet).
template <int Lanes>
inline unsigned both_exact(const unsigned char *verdict, int e) {
    static_assert(Lanes <= 4, "four verdict bytes to a word");
    static_assert(kFactorExact == 2 && kFactorApprox == 0, "the exact verdict is bit 1 alone");
    unsigned prev = 0, now = 0;
    __builtin_memcpy(&prev, verdict + e - 1, Lanes);
    __builtin_memcpy(&now, verdict + e, Lanes);
    const unsigned long long bits = ((prev & now) >> 1) & 0x01010101u;
    return static_cast<unsigned>((bits * 0x01020408ull) >> 24) & 0xFu;
}

template <class V>
int choices(const ChoiceConsts *c, const double *f, const unsigned char *verdict, int m, double *a,
            double *b, int *ties) {
    using T = typename V::type;
    const T hyst = V::set1(c->hyst), minus_hyst = V::set1(-c->hyst);
    const T near = V::set1(kNearTie), one = V::set1(1.0);
    const T AT = V::set1(c->AT), RT = V::set1(c->RT);
    int count = 0;
    int e = 1;
    for (; e + V::lanes <= m + 1; e += V::lanes) {
        const T prev = V::load(f + e - 1);
        const T now = V::load(f + e);
        const T diff = V::sub(prev, now);
        const T k = V::select(V::lt(diff, minus_hyst), RT, AT);
        V::store(a + e - 1, V::sub(one, k));
        V::store(b + e - 1, V::mul(k, now));
        const T clear =
            V::gt(V::abs(V::add(diff, hyst)), V::mul(near, V::add(V::abs(prev), V::abs(now))));
        unsigned tie_bits = ~static_cast<unsigned>(V::mask_bits(clear)) & ((1u << V::lanes) - 1);
        if (tie_bits != 0) tie_bits &= ~both_exact<V::lanes>(verdict, e);
        while (tie_bits != 0) {
            ties[count++] = e + __builtin_ctz(tie_bits);
            tie_bits &= tie_bits - 1;
        }
    }
    return choices_scalar(c, f, verdict, e, m, a, b, ties, count);
}

// Whether x[i .. n) are all numbers of magnitude at most bound, one by one.
inline int within_scalar(const double *x, int i, int n, double bound) {
    for (; i < n; ++i) {
        if (!(__builtin_fabs(x[i]) <= bound)) return 0;
    }
    return 1;
}

template <class V>
int within(const double *x, int n, double bound) {
    using T = typename V::type;
    const T limit = V::set1(bound);
    // Two vectors a step, so the loop's own count and branch are paid once
    // for both.
    T out = V::zero(), out2 = V::zero();
    int i = 0;
    for (; i + 2 * V::lanes <= n; i += 2 * V::lanes) {
        out = V::or_(out, V::exceeds(V::abs(V::load(x + i)), limit));
        out2 = V::or_(out2, V::exceeds(V::abs(V::load(x + i + V::lanes)), limit));
    }
    for (; i + V::lanes <= n; i += V::lanes) {
        out = V::or_(out, V::exceeds(V::abs(V::load(x + i)), limit));
    }
    if (V::mask_bits(V::or_(out, out2)) != 0) return 0;
    return within_scalar(x, i, n, bound);
}

}  // namespace
}  // namespace soundkit

#endif
