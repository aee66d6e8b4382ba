// SPDX-License-Identifier: ISC
// A loudness meter fed with the blocks of a stream as they pass: any number of
// samples at a time (a block that ends inside a frame is carried over), no
// allocation per block.
//
// Its true peak (LOUDNESS_TRUE_PEAK) is the kit's own BS.1770-4 Annex 2 4x
// look (TPDisplayMeter, truepeak.h) rather than libebur128's true-peak mode:
// the same look at the usual rates (libebur128 also looks at 4x there, with
// a filter of its own) for a twentieth of the work, which is most of what a
// meter with true peak costs. The loudness figures are libebur128's.
#ifndef SOUNDKIT_LOUDNESS_STREAM_LOUDNESS_H
#define SOUNDKIT_LOUDNESS_STREAM_LOUDNESS_H

#include <memory>

#include "loudness.h"
#include "truepeak.h"

namespace loudness {

class StreamLoudness {
public:
    StreamLoudness() = default;
    StreamLoudness(const StreamLoudness &) = delete;
    StreamLoudness &operator=(const StreamLoudness &) = delete;
    ~StreamLoudness() {
        loudness_release(&meter_);
        truepeak_display_release(&peak_);
    }

    // Sets up the meter (`what`: LOUDNESS_* flags); false when out of memory
    // or the rate or channel count is beyond the meter.
    bool start(int rate, int channels, unsigned what);
    bool started() const { return started_; }
    // `n` samples of the interleaved stream.
    void add(const double *x, int n);
    // The figures so far; false when the meter failed on the way.
    bool figures(LoudnessFigures *f) const;
    // The last 3 s, LUFS (-HUGE_VAL for silence).
    double shortterm() const { return loudness_shortterm(&meter_); }
    // The meter itself (to pool several streams' blocks).
    const LoudnessMeter *meter() const { return &meter_; }

private:
    void add_frames(const double *x, int frames);

    LoudnessMeter meter_ = {};
    TPDisplayMeter peak_ = {};  // with LOUDNESS_TRUE_PEAK
    std::unique_ptr<float[]> planar_;  // a block of frames for peak_, channel after channel
    bool started_ = false;
    bool failed_ = false;
    int channels_ = 1;
    int carried_ = 0;
    double carry_[64] = {};  // the start of a frame a block ended in
};

}  // namespace loudness

#endif  // SOUNDKIT_LOUDNESS_STREAM_LOUDNESS_H
