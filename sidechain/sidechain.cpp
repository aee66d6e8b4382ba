// SPDX-License-Identifier: ISC
// The side chain's key stream; see sidechain.h.
#include "sidechain.h"

#include <cfloat>
#include <cmath>

extern "C" {

// Equal channel counts copy sample for sample; otherwise each frame's key channels are averaged
// and the mean goes to every output channel, so a stereo key of 0.2 and 0.6 gives 0.4 throughout.
void sidechain_map(const double *key, int key_channels, int frames, int channels, double *out) {
    if (key_channels == channels) {
        for (int i = 0; i < frames * channels; ++i) out[i] = key[i];
        return;
    }
    for (int f = 0; f < frames; ++f) {
        double k = key[f * key_channels];
        if (key_channels > 1) {
            double sum = 0.0;
            for (int c = 0; c < key_channels; ++c) sum += key[f * key_channels + c];
            k = sum / key_channels;
        }
        for (int c = 0; c < channels; ++c) out[f * channels + c] = k;
    }
}

void sidechain_highpass_init(SidechainHighpass *filter, double hz, double rate) {
    // A cutoff of zero, at or above half the rate, or NaN leaves the filter inactive with
    // pass-through coefficients.
    filter->active = hz > 0.0 && rate > 0.0 && hz < rate / 2.0;
    filter->b0 = 1.0;
    filter->b1 = filter->b2 = filter->a1 = filter->a2 = 0.0;
    if (!filter->active) return;
    // The bilinear transform of s^2 / (s^2 + s/Q + 1), prewarped to hz.
    const double w = 2.0 * M_PI * hz / rate;
    // Q is 1/sqrt(2), the Butterworth response. At hz = rate / 4, cosw is 0 and a0 about 1.707,
    // giving b0 = 0.293 and b1 = -0.586; b0 + b1 + b2 = 0 blocks DC.
    const double alpha = std::sin(w) / (2.0 * M_SQRT1_2);
    const double cosw = std::cos(w);
    const double a0 = 1.0 + alpha;
    filter->b0 = (1.0 + cosw) / 2.0 / a0;
    filter->b1 = -(1.0 + cosw) / a0;
    filter->b2 = filter->b0;
    filter->a1 = -2.0 * cosw / a0;
    filter->a2 = (1.0 - alpha) / a0;
}

void sidechain_highpass_reset(SidechainHighpassState *state) {
    for (int c = 0; c < SIDECHAIN_MAX_CHANNELS; ++c)
        state->x1[c] = state->x2[c] = state->y1[c] = state->y2[c] = 0.0;
}

// Filters interleaved x in place. The state carries over between calls, so block boundaries leave
// no seam; channels past SIDECHAIN_MAX_CHANNELS stay unfiltered.
void sidechain_highpass_run(const SidechainHighpass *filter, SidechainHighpassState *state,
                            double *x, int frames, int channels) {
    if (!filter->active) return;
    for (int c = 0; c < channels && c < SIDECHAIN_MAX_CHANNELS; ++c) {
        double x1 = state->x1[c], x2 = state->x2[c], y1 = state->y1[c], y2 = state->y2[c];
        for (int f = 0; f < frames; ++f) {
            double &v = x[f * channels + c];
            // A non-finite sample stays in x but skips the memory, where the feedback would keep
            // it circulating.
            if (!std::isfinite(v)) continue;
            double y = filter->b0 * v + filter->b1 * x1 + filter->b2 * x2 - filter->a1 * y1 -
                       filter->a2 * y2;
            // Decaying memory below the smallest normal double is 0: no
            // subnormal tail on silence.
            if (std::fabs(y) < DBL_MIN) y = 0.0;
            x2 = x1;
            // v refers into x, so the input must be saved before y overwrites it.
            x1 = v;
            y2 = y1;
            y1 = y;
            v = y;
        }
        state->x1[c] = x1;
        state->x2[c] = x2;
        state->y1[c] = y1;
        state->y2[c] = y2;
    }
}

}  // extern "C"
