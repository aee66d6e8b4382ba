// SPDX-License-Identifier: ISC
// The delay stage's whole output stream (every block and the final drain)
// for an input stream x, written from the transfer function and nothing else:
//   d >= 1: y[n] = (1-pt)*x[n-fl] + pt*x[n-fl-1], fl = floor(d), pt = d - fl,
//           x[m < 0] = silence, n = 0 .. N+fl-1;
//   d < 1:  a = -trunc(d), pt = d + a;
//           pt == 0: y[m] = x[m+a], N-a samples;
//           pt != 0: y[m] = (1-pt)*x[m+a] + pt*x[m+a+1], N-a-1 samples.
#ifndef SOUNDKIT_TEST_DELAY_REFERENCE_H
#define SOUNDKIT_TEST_DELAY_REFERENCE_H

#include <cmath>
#include <vector>

namespace soundkit_test {

inline std::vector<double> delay_reference(const std::vector<double> &x, double d,
                                           double silence) {
    const long n_in = static_cast<long>(x.size());
    std::vector<double> y;
    if (d >= 1.0) {
        const long fl = static_cast<long>(std::floor(d));
        const double pt = d - std::floor(d);
        auto at = [&](long m) { return m < 0 ? silence : x[m]; };
        for (long n = 0; n < n_in + fl; ++n) {
            y.push_back(pt == 0.0 ? at(n - fl) : (1 - pt) * at(n - fl) + pt * at(n - fl - 1));
        }
    } else {
        const long a = -static_cast<long>(std::trunc(d));
        const double pt = d + a;
        const long len = n_in - a - (pt == 0.0 ? 0 : 1);
        for (long m = 0; m < len; ++m) {
            y.push_back(pt == 0.0 ? x[m + a] : (1 - pt) * x[m + a] + pt * x[m + a + 1]);
        }
    }
    return y;
}

}  // namespace soundkit_test

#endif  // SOUNDKIT_TEST_DELAY_REFERENCE_H
