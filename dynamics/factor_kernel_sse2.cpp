// SPDX-License-Identifier: ISC
// The factor kernel on two lanes of SSE2, the x86-64 baseline.
#include <emmintrin.h>
#include <sleef.h>

#include "factor_kernel_impl.h"

namespace soundkit {
namespace {

// Runs the kernel templates on two doubles at a time, through the instantiations in the table at
// the end. A comparison fills a lane with all ones or all zeros, and select depends on that, since
// it blends bit by bit.
struct Sse2 {
    using type = __m128d;
    static constexpr int lanes = 2;
    static type set1(double x) { return _mm_set1_pd(x); }
    static type zero() { return _mm_setzero_pd(); }
    // Unaligned, because choices loads f + e - 1 and f + e, which cannot both lie on a 16-byte
    // boundary.
    static type load(const double *p) { return _mm_loadu_pd(p); }
    static void store(double *p, type x) { _mm_storeu_pd(p, x); }
    static type add(type a, type b) { return _mm_add_pd(a, b); }
    static type sub(type a, type b) { return _mm_sub_pd(a, b); }
    static type mul(type a, type b) { return _mm_mul_pd(a, b); }
    static type abs(type a) { return _mm_andnot_pd(_mm_set1_pd(-0.0), a); }
    static type neg(type a) { return _mm_xor_pd(_mm_set1_pd(-0.0), a); }
    static type ge(type a, type b) { return _mm_cmpge_pd(a, b); }
    static type gt(type a, type b) { return _mm_cmpgt_pd(a, b); }
    static type lt(type a, type b) { return _mm_cmplt_pd(a, b); }
    static type le(type a, type b) { return _mm_cmple_pd(a, b); }
    static type not_greater(type a, type b) { return _mm_cmpngt_pd(a, b); }
    static type exceeds(type a, type b) { return _mm_cmpnle_pd(a, b); }
    static type and_(type a, type b) { return _mm_and_pd(a, b); }
    static type andnot(type a, type b) { return _mm_andnot_pd(a, b); }
    static type or_(type a, type b) { return _mm_or_pd(a, b); }
    static type select(type m, type a, type b) { return _mm_or_pd(_mm_and_pd(m, a), _mm_andnot_pd(m, b)); }
    // Lane 0, the entry at the lower address, becomes bit 0, so a result of 2 means the second
    // entry alone.
    static int mask_bits(type m) { return _mm_movemask_pd(m); }
    static type log10(type x) { return _mm_mul_pd(Sleef_logd2_u35sse2(x), _mm_set1_pd(kInvLn10)); }
    static type exp10(type x) { return Sleef_exp10d2_u35sse2(x); }
};

}  // namespace

// Initialised by position. With two lanes, an odd n leaves factors one entry, which goes through
// its padded copy.
const Kernels kernels_sse2 = {factors<Sse2>, choices<Sse2>, within<Sse2>};

}  // namespace soundkit
