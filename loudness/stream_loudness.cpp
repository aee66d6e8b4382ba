// SPDX-License-Identifier: ISC
#include "stream_loudness.h"

namespace loudness {

bool StreamLoudness::start(int rate, int channels, unsigned what) {
    loudness_release(&meter_);
    started_ = loudness_init(&meter_, rate, channels, what) == 0;
    failed_ = !started_;
    channels_ = channels;
    carried_ = 0;
    return started_;
}

void StreamLoudness::add(const double *x, int n) {
    if (!started_ || n <= 0) return;
    if (carried_ > 0) {
        while (carried_ < channels_ && n > 0) {
            carry_[carried_++] = *x++;
            --n;
        }
        if (carried_ < channels_) return;
        if (loudness_add(&meter_, carry_, 1) != 0) failed_ = true;
        carried_ = 0;
    }
    const int frames = n / channels_;
    if (frames > 0 && loudness_add(&meter_, x, frames) != 0) failed_ = true;
    for (int i = frames * channels_; i < n; ++i) carry_[carried_++] = x[i];
}

bool StreamLoudness::figures(LoudnessFigures *f) const {
    return started_ && !failed_ && loudness_figures(&meter_, f) == 0;
}

}  // namespace loudness
