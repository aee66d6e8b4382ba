// SPDX-License-Identifier: ISC
// The per-block counts and levels. The tests are on the bits where a
// floating-point comparison would make the compiler branch: a magnitude's
// bits, read as an integer, are ordered as the magnitudes are, and those of
// NaN and the infinities are the largest.
#include "block_stats.h"

#include <cmath>
#include <cstdint>
#include <cstring>

// On x86-64 each loop is built twice, for AVX2 (four samples per
// instruction) and for the baseline, and the processor's own is chosen when
// the program starts. (A test defines SOUNDKIT_VECTOR_CLONES empty to run
// the baseline build on any processor.)
// ThreadSanitizer's runtime is not up yet when the clones' resolver runs
// (at relocation, before main), and crashes there: its builds take the
// baseline loops.
#if defined(__SANITIZE_THREAD__)
#define SOUNDKIT_VECTOR_CLONES
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define SOUNDKIT_VECTOR_CLONES
#endif
#endif
#ifndef SOUNDKIT_VECTOR_CLONES
#if defined(__x86_64__) && defined(__has_attribute)
#if __has_attribute(target_clones)
#define SOUNDKIT_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#endif
#endif
#endif
#ifndef SOUNDKIT_VECTOR_CLONES
#define SOUNDKIT_VECTOR_CLONES
#endif

namespace frontend {

namespace {

constexpr std::int64_t kMagnitude = INT64_MAX;             // every bit but the sign
constexpr std::int64_t kInfinity = 0x7ff0000000000000LL;   // +Inf: this and above are not finite

constexpr int kChunk = 256;  // samples squared at a time, on the stack

std::int64_t bits_of(double x) {
    std::int64_t u;
    std::memcpy(&u, &x, sizeof u);
    return u;
}

double double_of(std::int64_t u) {
    double x;
    std::memcpy(&x, &u, sizeof x);
    return x;
}

// Over x[0..n): the squares of the finite samples into square (+0.0 for
// the others), the largest finite magnitude's bits joined with *peak_bits;
// returns the count of non-finite samples. A finite magnitude above
// `ceiling` (bits of a magnitude) is taken as `ceiling`; the samples beyond
// it (an infinity too, a NaN not) are added to *beyond.
SOUNDKIT_VECTOR_CLONES
long long finite_squares(const double *x, int n, double *__restrict square,
                         std::int64_t *peak_bits, std::int64_t ceiling, long long *beyond) {
    long long nonfinite = 0, over = 0;
    std::int64_t peak = *peak_bits;
    for (int i = 0; i < n; ++i) {
        const std::int64_t magnitude = bits_of(x[i]) & kMagnitude;
        const std::int64_t keep = magnitude < kInfinity ? -1 : 0;  // all ones for a finite sample
        nonfinite += keep + 1;
        over += (magnitude > ceiling) & (magnitude <= kInfinity);
        const std::int64_t level = (magnitude < ceiling ? magnitude : ceiling) & keep;
        peak = level > peak ? level : peak;
        const double m = double_of(level);
        square[i] = m * m;
    }
    *peak_bits = peak;
    *beyond += over;
    return nonfinite;
}

// *s += p[i] and *t += q[i], each in order of i. Adding the +0.0 of a
// non-finite sample leaves a sum as it was (a sum of squares is never -0.0).
void add_in_order(const double *p, int np, double *s, const double *q, int nq, double *t) {
    double a = *s, b = *t;
    const int both = np < nq ? np : nq;
    for (int i = 0; i < both; ++i) {
        a += p[i];
        b += q[i];
    }
    for (int i = both; i < np; ++i) a += p[i];
    for (int i = both; i < nq; ++i) b += q[i];
    *s = a;
    *t = b;
}

// count_nonfinite(in, n) and count_beyond_full_scale(out, n) in one pass.
SOUNDKIT_VECTOR_CLONES
void count_both(const double *in, const double *out, int n, long long *nonfinite,
                long long *beyond_full_scale) {
    long long not_finite = 0, beyond = 0;
    // Unrolled, so that the vector loop's count and branch are paid once
    // for several vectors: this runs on every sample of an integer output.
#pragma GCC unroll 8
    for (int i = 0; i < n; ++i) {
        not_finite += (bits_of(in[i]) & kMagnitude) >= kInfinity;
        beyond += std::fabs(out[i]) > 1.0;
    }
    *nonfinite += not_finite;
    *beyond_full_scale += beyond;
}

}  // namespace

SOUNDKIT_VECTOR_CLONES
long long count_nonfinite(const double *x, int n) {
    long long count = 0;
    for (int i = 0; i < n; ++i) count += (bits_of(x[i]) & kMagnitude) >= kInfinity;
    return count;
}

SOUNDKIT_VECTOR_CLONES
long long count_beyond_full_scale(const double *x, int n) {
    long long count = 0;
    // Unrolled as count_both: it runs on every sample of an integer output
    // whose input has integer samples too.
#pragma GCC unroll 8
    for (int i = 0; i < n; ++i) count += std::fabs(x[i]) > 1.0;
    return count;
}

void count_block(const double *in, int in_n, const double *out, int out_n, long long *nonfinite,
                 long long *beyond_full_scale) {
    const int both = in_n < out_n ? in_n : out_n;
    count_both(in, out, both, nonfinite, beyond_full_scale);
    if (in_n > both) *nonfinite += count_nonfinite(in + both, in_n - both);
    if (out_n > both) *beyond_full_scale += count_beyond_full_scale(out + both, out_n - both);
}

void measure_levels(const double *a, int na, StreamLevels *la, const double *b, int nb,
                    StreamLevels *lb, long long *b_clipped) {
    // Full scale for a saturated output; else every finite magnitude.
    const std::int64_t ceiling_b = b_clipped != nullptr ? bits_of(1.0) : kInfinity;
    long long none = 0, clipped = 0;  // beyond a ceiling of kInfinity: none
    std::int64_t peak_a = bits_of(la->peak), peak_b = bits_of(lb->peak);
    double square_a[kChunk], square_b[kChunk];
    for (int at = 0; at < na || at < nb; at += kChunk) {
        const int ca = na - at < 0 ? 0 : (na - at < kChunk ? na - at : kChunk);
        const int cb = nb - at < 0 ? 0 : (nb - at < kChunk ? nb - at : kChunk);
        // (During the drain a is null and na 0: no offset on it.)
        if (ca > 0) {
            la->nonfinite += finite_squares(a + at, ca, square_a, &peak_a, kInfinity, &none);
        }
        if (cb > 0) {
            lb->nonfinite += finite_squares(b + at, cb, square_b, &peak_b, ceiling_b, &clipped);
        }
        add_in_order(square_a, ca, &la->sum_squares, square_b, cb, &lb->sum_squares);
    }
    la->peak = double_of(peak_a);
    lb->peak = double_of(peak_b);
    if (b_clipped != nullptr) *b_clipped += clipped;
}

}  // namespace frontend
