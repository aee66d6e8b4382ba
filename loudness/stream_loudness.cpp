// SPDX-License-Identifier: ISC
#include "stream_loudness.h"

#include <algorithm>
#include <new>

namespace loudness {

namespace {

constexpr int kPeakFrames = 1024;  // frames handed to the true-peak meter at a time

}  // namespace

// May be called again for a new stream: both meters are released first and the carried samples
// dropped.
bool StreamLoudness::start(int rate, int channels, unsigned what) {
    loudness_release(&meter_);
    truepeak_display_release(&peak_);
    // The true-peak flag is masked out here, so the loudness meter is never asked for a true peak;
    // peak_ supplies it instead.
    started_ = loudness_init(&meter_, rate, channels, what & ~unsigned{LOUDNESS_TRUE_PEAK}) == 0;
    if (started_ && (what & LOUDNESS_TRUE_PEAK) != 0) {
        // Out of memory is a refusal (the caller says so), never a throw.
        planar_.reset(new (std::nothrow) float[static_cast<size_t>(channels) * kPeakFrames]);
        started_ = planar_ != nullptr && truepeak_display_init(&peak_, channels) == TRUEPEAK_OK;
    }
    failed_ = !started_;
    channels_ = channels;
    carried_ = 0;
    return started_;
}

// Whole frames to both meters.
void StreamLoudness::add_frames(const double *x, int frames) {
    // A failure sticks: figures() returns false from then on, until start() is called again.
    if (loudness_add(&meter_, x, frames) != 0) failed_ = true;
    if (peak_.memory == nullptr) return;
    // Room for 64 channels, the same bound as carry_.
    const float *channels[64];
    for (int c = 0; c < channels_; ++c) channels[c] = planar_.get() + static_cast<size_t>(c) * kPeakFrames;
    // 2500 frames go through as 1024, 1024 and 452, so planar_ never has to grow.
    for (int at = 0; at < frames; at += kPeakFrames) {
        const int n = std::min(kPeakFrames, frames - at);
        const double *block = x + static_cast<size_t>(at) * channels_;
        for (int c = 0; c < channels_; ++c) {
            float *out = planar_.get() + static_cast<size_t>(c) * kPeakFrames;
            for (int f = 0; f < n; ++f) out[f] = static_cast<float>(block[f * channels_ + c]);
        }
        truepeak_display_add(&peak_, channels, n);
    }
}

void StreamLoudness::add(const double *x, int n) {
    if (!started_ || n <= 0) return;
    // Completes the carried frame first, to keep the channels aligned. In stereo with 1 sample
    // carried, a block of 5 gives 1 to that frame and leaves 2 whole frames.
    if (carried_ > 0) {
        while (carried_ < channels_ && n > 0) {
            carry_[carried_++] = *x++;
            --n;
        }
        if (carried_ < channels_) return;
        add_frames(carry_, 1);
        carried_ = 0;
    }
    const int frames = n / channels_;
    if (frames > 0) add_frames(x, frames);
    // carried_ is 0 here and fewer than channels_ samples remain.
    for (int i = frames * channels_; i < n; ++i) carry_[carried_++] = x[i];
}

// A frame still being carried is not counted in the figures.
bool StreamLoudness::figures(LoudnessFigures *f) const {
    if (!started_ || failed_ || loudness_figures(&meter_, f) != 0) return false;
    if (peak_.memory != nullptr && f->status != LOUDNESS_NONFINITE) {
        // As libebur128's would be: never below the sample peak it
        // oversamples.
        f->has_true_peak = 1;
        f->true_peak = std::max(truepeak_display_peak(&peak_), f->sample_peak);
    }
    return true;
}

}  // namespace loudness
