// SPDX-License-Identifier: ISC
// The factor kernel on four lanes of AVX2 with FMA. This file is compiled
// with -mavx2 -mfma and runs only where the processor reports both; it
// includes no library header with inline code, so nothing compiled for AVX2
// can be picked up by the rest of the program.
#include <immintrin.h>
#include <sleef.h>

#include "factor_kernel_impl.h"
#include "log_table.h"

namespace soundkit {
namespace {

constexpr double kLargest = 1.7976931348623157e308;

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
    static type log10(type x) { return _mm256_mul_pd(log(x), _mm256_set1_pd(kInvLn10)); }
    // The natural logarithm through a table (log_table.h): x = 2^e * m with
    // m in [1, 2) of interval i, ln(x) = e ln2 + log_of_centre[i] + log1p(r)
    // for r = m * inverse[i] - 1, |r| < 1/256, whose series to r^5 leaves
    // out less than r^6/6 < 6e-16. The sum is within a few units in the
    // last place of ln(x), as good as the library's 3.5-ulp logarithm. A
    // lane that is not a positive normal number (0, a negative or subnormal
    // value, infinity, NaN) takes the library's, for its special values;
    // the others keep the table's whatever their neighbours, so that no
    // value depends on which values share a vector.
    static type log(type x) {
        const type normal =
            _mm256_and_pd(_mm256_cmp_pd(x, _mm256_set1_pd(kSmallestNormal), _CMP_GE_OQ),
                          _mm256_cmp_pd(x, _mm256_set1_pd(kLargest), _CMP_LE_OQ));
        const __m256i bits = _mm256_castpd_si256(x);
        const __m256i index = _mm256_and_si256(_mm256_srli_epi64(bits, 52 - kLogTableBits),
                                               _mm256_set1_epi64x((1 << kLogTableBits) - 1));
        const type inverse = _mm256_i64gather_pd(kLogInverse, index, 8);
        const type centre = _mm256_i64gather_pd(kLogOfCentre, index, 8);
        // The mantissa with the exponent of 1; the biased exponent under
        // 2^52's bits, less 2^52 + 1023: e exactly.
        const type m = _mm256_castsi256_pd(
            _mm256_or_si256(_mm256_and_si256(bits, _mm256_set1_epi64x(0x000FFFFFFFFFFFFFll)),
                            _mm256_set1_epi64x(0x3FF0000000000000ll)));
        const type e = _mm256_sub_pd(
            _mm256_castsi256_pd(_mm256_or_si256(_mm256_srli_epi64(bits, 52),
                                                _mm256_set1_epi64x(0x4330000000000000ll))),
            _mm256_set1_pd(4503599627370496.0 + 1023.0));
        const type r = _mm256_fmadd_pd(m, inverse, _mm256_set1_pd(-1.0));
        type q = _mm256_fmadd_pd(r, _mm256_set1_pd(1.0 / 5.0), _mm256_set1_pd(-1.0 / 4.0));
        q = _mm256_fmadd_pd(q, r, _mm256_set1_pd(1.0 / 3.0));
        q = _mm256_fmadd_pd(q, r, _mm256_set1_pd(-1.0 / 2.0));
        const type log1p = _mm256_fmadd_pd(_mm256_mul_pd(r, r), q, r);
        // ln2 as a double and the rest of it.
        const type high = _mm256_fmadd_pd(e, _mm256_set1_pd(0x1.62e42fefa39efp-1), centre);
        const type ln =
            _mm256_add_pd(high, _mm256_fmadd_pd(e, _mm256_set1_pd(0x1.abc9e3b39803fp-56), log1p));
        if (_mm256_movemask_pd(normal) == 0xF) return ln;
        return _mm256_blendv_pd(Sleef_logd4_u35avx2(x), ln, normal);
    }
    // 10^y through a table (log_table.h): y = n log10(2)/64 + r with n the
    // nearest integer to y 64/log10(2) (found by adding 1.5 * 2^52, whose
    // low bits then hold it) and r taken off in two parts so that it is
    // exact to far below its last place; 10^y = 2^(n/64) 10^r, 2^(n/64) as
    // 2^k times the table's 2^(j/64) and 10^r = e^(r ln10) by its series to
    // r^5 (|r ln10| < 0.0055: what is left out is below 4e-17). Within a few
    // units in the last place, as the library's 3.5-ulp power. A lane
    // outside [-307, 308] (whose power is not a normal number) or NaN takes
    // the library's, the others the table's whatever their neighbours.
    static type exp10(type y) {
        const type in_range = _mm256_and_pd(_mm256_cmp_pd(y, _mm256_set1_pd(-307.0), _CMP_GE_OQ),
                                            _mm256_cmp_pd(y, _mm256_set1_pd(308.0), _CMP_LE_OQ));
        const type magic = _mm256_set1_pd(0x1.8p52);
        const type shifted = _mm256_fmadd_pd(y, _mm256_set1_pd(0x1.a934f0979a371p+7), magic);
        const type n = _mm256_sub_pd(shifted, magic);
        // log10(2)/64 in two parts: r = y - n * (high + low).
        type r = _mm256_fnmadd_pd(n, _mm256_set1_pd(0x1.34413509f79ffp-8), y);
        r = _mm256_fnmadd_pd(n, _mm256_set1_pd(-0x1.9dc1da994fd21p-65), r);
        const __m256i bits = _mm256_castpd_si256(shifted);
        const __m256i j = _mm256_and_si256(bits, _mm256_set1_epi64x((1 << kExpTableBits) - 1));
        const type fraction = _mm256_i64gather_pd(kExp2Fraction, j, 8);
        // ln10^k / k!, k = 5 .. 1.
        type p = _mm256_fmadd_pd(r, _mm256_set1_pd(0x1.1429ffd1d4d76p-1),
                                 _mm256_set1_pd(0x1.2bd7609fd98c4p+0));
        p = _mm256_fmadd_pd(p, r, _mm256_set1_pd(0x1.0470591de2ca4p+1));
        p = _mm256_fmadd_pd(p, r, _mm256_set1_pd(0x1.53524c73cea69p+1));
        p = _mm256_fmadd_pd(p, r, _mm256_set1_pd(0x1.26bb1bbb55516p+1));
        p = _mm256_fmadd_pd(p, r, _mm256_set1_pd(1.0));
        // 2^k into the exponent: (n - j) / 64 moved to bit 52 is (n - j)
        // moved to bit 46; the added 1.5 * 2^52 moves out of the word.
        const __m256i k = _mm256_slli_epi64(_mm256_sub_epi64(bits, j), 52 - kExpTableBits);
        const type power = _mm256_castsi256_pd(
            _mm256_add_epi64(_mm256_castpd_si256(_mm256_mul_pd(fraction, p)), k));
        if (_mm256_movemask_pd(in_range) == 0xF) return power;
        return _mm256_blendv_pd(Sleef_exp10d4_u35avx2(y), power, in_range);
    }
};

}  // namespace

const Kernels kernels_avx2 = {factors<Avx2>, choices<Avx2>, within<Avx2>};

}  // namespace soundkit
