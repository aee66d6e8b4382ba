// SPDX-License-Identifier: ISC
// The run's per-block counts and levels, over a block of the interleaved
// stream: the loops the front end runs on every sample beside the
// processing, written so that the compiler turns them into vector code
// (branch-free, one pass each, no call per sample).
#ifndef SOUNDKIT_FRONTEND_BLOCK_STATS_H
#define SOUNDKIT_FRONTEND_BLOCK_STATS_H

namespace frontend {

// Samples of x[0..n) that are NaN or infinite.
long long count_nonfinite(const double *x, int n);

// Samples of x[0..n) beyond full scale, |x| > 1.0 (an infinity is, a NaN is
// not): those an integer encoding saturates.
long long count_beyond_full_scale(const double *x, int n);

// Both counts of a block in one pass: count_nonfinite(in, in_n) added to
// *nonfinite, count_beyond_full_scale(out, out_n) to *beyond_full_scale.
void count_block(const double *in, int in_n, const double *out, int out_n, long long *nonfinite,
                 long long *beyond_full_scale);

// A stream's levels so far: the largest |x| and the sum of squares over its
// finite samples, and the count of the others.
struct StreamLevels {
    double peak = 0.0;
    double sum_squares = 0.0;
    long long nonfinite = 0;
};

// Adds the blocks a[0..na) to *la and b[0..nb) to *lb (the input and the
// output of one block). Each sum adds its squares one after another in the
// stream's order, exactly as a plain loop over the whole stream would, so
// the figures do not depend on the block sizes or on the vector width; the
// two sums run side by side, as two independent chains. With `b_clipped`
// (an output to an integer encoding, which saturates) a sample beyond full
// scale counts as full scale, as it is in the file, and those samples, as
// count_beyond_full_scale has them, are added to *b_clipped.
void measure_levels(const double *a, int na, StreamLevels *la, const double *b, int nb,
                    StreamLevels *lb, long long *b_clipped = nullptr);

}  // namespace frontend

#endif  // SOUNDKIT_FRONTEND_BLOCK_STATS_H
