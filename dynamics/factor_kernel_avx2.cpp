// SPDX-License-Identifier: ISC
// The factor kernel on four lanes of AVX2 with FMA. This file is compiled
// with -mavx2 -mfma and runs only where the processor reports both; it
// includes no library header with inline code, so nothing compiled for AVX2
// can be picked up by the rest of the program.
#include <immintrin.h>
#include <sleef.h>

#include "factor_kernel_impl.h"

namespace soundkit {
namespace {

struct Avx2 {
    using type = __m256d;
    static constexpr int lanes = 4;
    static type set1(double x) { return _mm256_set1_pd(x); }
    static type zero() { return _mm256_setzero_pd(); }
    static type load(const double *p) { return _mm256_loadu_pd(p); }
    static void store(double *p, type x) { _mm256_storeu_pd(p, x); }
    static type add(type a, type b) { return _mm256_add_pd(a, b); }
    static type sub(type a, type b) { return _mm256_sub_pd(a, b); }
    static type mul(type a, type b) { return _mm256_mul_pd(a, b); }
    static type abs(type a) { return _mm256_andnot_pd(_mm256_set1_pd(-0.0), a); }
    static type neg(type a) { return _mm256_xor_pd(_mm256_set1_pd(-0.0), a); }
    static type ge(type a, type b) { return _mm256_cmp_pd(a, b, _CMP_GE_OQ); }
    static type gt(type a, type b) { return _mm256_cmp_pd(a, b, _CMP_GT_OQ); }
    static type lt(type a, type b) { return _mm256_cmp_pd(a, b, _CMP_LT_OQ); }
    static type le(type a, type b) { return _mm256_cmp_pd(a, b, _CMP_LE_OQ); }
    static type not_greater(type a, type b) { return _mm256_cmp_pd(a, b, _CMP_NGT_UQ); }
    static type exceeds(type a, type b) { return _mm256_cmp_pd(a, b, _CMP_NLE_UQ); }
    static type and_(type a, type b) { return _mm256_and_pd(a, b); }
    static type andnot(type a, type b) { return _mm256_andnot_pd(a, b); }
    static type or_(type a, type b) { return _mm256_or_pd(a, b); }
    static type select(type m, type a, type b) { return _mm256_blendv_pd(b, a, m); }
    static int mask_bits(type m) { return _mm256_movemask_pd(m); }
    static type log10(type x) { return _mm256_mul_pd(Sleef_logd4_u35avx2(x), _mm256_set1_pd(kInvLn10)); }
    static type exp10(type x) { return Sleef_exp10d4_u35avx2(x); }
};

}  // namespace

const Kernels kernels_avx2 = {factors<Avx2>, choices<Avx2>, within<Avx2>};

}  // namespace soundkit
