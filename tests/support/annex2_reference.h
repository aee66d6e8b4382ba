// SPDX-License-Identifier: ISC
// BS.1770-4 Annex 2's 4x true-peak look by its definition, one point at a
// time: what the display meter (TPDisplayMeter) is held to.
#ifndef SOUNDKIT_TESTS_ANNEX2_REFERENCE_H
#define SOUNDKIT_TESTS_ANNEX2_REFERENCE_H

#include <cmath>
#include <vector>

namespace annex2 {

// The published interpolator, phases 0 and 1 newest sample first; phases 2
// and 3 are 1 and 0 reversed.
constexpr double kPhases[2][12] = {
    {0.0017089843750, 0.0109863281250, -0.0196533203125, 0.0332031250000, -0.0594482421875,
     0.1373291015625, 0.9721679687500, -0.1022949218750, 0.0476074218750, -0.0266113281250,
     0.0148925781250, -0.0083007812500},
    {-0.0291748046875, 0.0292968750000, -0.0517578125000, 0.0891113281250, -0.1665039062500,
     0.4650878906250, 0.7797851562500, -0.2003173828125, 0.1015625000000, -0.0582275390625,
     0.0330810546875, -0.0189208984375}};

inline double tap(int phase, int j) {
    return phase < 2 ? kPhases[phase][j] : kPhases[3 - phase][11 - j];
}

// The largest |sample| and |sum of taps x the last 12 samples| of every
// phase, over the channels of interleaved x (silence before it).
inline double reading(const std::vector<double> &x, int channels) {
    const long frames = static_cast<long>(x.size()) / channels;
    double peak = 0.0;
    for (int c = 0; c < channels; ++c) {
        for (long n = 0; n < frames; ++n) {
            peak = std::fmax(peak, std::fabs(x[n * channels + c]));
            for (int p = 0; p < 4; ++p) {
                double y = 0.0;
                for (int j = 0; j < 12 && j <= n; ++j) y += tap(p, j) * x[(n - j) * channels + c];
                peak = std::fmax(peak, std::fabs(y));
            }
        }
    }
    return peak;
}

}  // namespace annex2

#endif  // SOUNDKIT_TESTS_ANNEX2_REFERENCE_H
