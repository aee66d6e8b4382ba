// SPDX-License-Identifier: ISC
// What the dynamics processor did to the gain of the input, block by block,
// as the run's report and the batch mode's JSON give it: the largest
// reduction while the signal is above the gate threshold, and the gate's own
// largest reduction, said apart. A gate closing on silence (100 dB and
// more) would otherwise stand for the whole run, and so would the drain of
// the look-ahead line, whose detectors hear only silence; the drain counts
// in neither figure.
//
// A block counts as open when none of its gain computations fell in the
// noise-gate region (nor had a NaN level), else as gated: the figures are
// exact per block of the file pair (256 samples). The processor's own
// statistics are left as if nothing had watched them: their smallest gain
// is the whole stream's, and the run plot's recorder reads them as before.
#ifndef SOUNDKIT_FRONTEND_GAIN_WATCH_H
#define SOUNDKIT_FRONTEND_GAIN_WATCH_H

#include <cmath>

#include <soundkit/dynamics.h>

#include "frontend.h"

namespace frontend {

struct GainFigures {
    bool open_seen = false;       // a block above the gate threshold was processed
    double open_min_gain = 1.0;   // the smallest smoothed gain factor in those blocks
    long long open_min_at = 0;    // its stream index (samples, the detectors' count)
    bool gate_seen = false;       // a block with gain computations in the gate region
    double gate_min_gain = 1.0;   // the smallest gain in those blocks
    long long gate_min_at = 0;
};

// The figures into a run's result (above_gate, min_gain, below_gate, ...).
void gain_figures_to_result(const GainFigures &figures, RunResult *result);

// Adds one block's figures: the smallest gain in it and where, its gain
// computations by DRCRegion, whether it is the drain. Allocation-free.
void gain_figures_add(GainFigures *figures, double block_min_gain, long long block_min_at,
                      const long long computations[6], bool drain);

// The figures of a stream as its blocks pass: each block is processed
// between gain_watch_begin and gain_watch_end, then told with
// gain_watch_observed whether it was the drain (the front end's block
// observer knows: its input is nullptr then).
struct GainWatch {
    GainFigures figures;
    bool pending = false;  // a processed block not told yet
    double block_min_gain = HUGE_VAL;
    long long block_min_at = 0;
    long long computations[6] = {};
    double kept_min_gain = HUGE_VAL;  // the statistics before the block
    long long kept_min_at = 0;
};

// Before the block's dynamics_process (or dynamics_process_keyed): the
// statistics' smallest gain is set aside, to gather this block's alone.
void gain_watch_begin(DRCvar *dy, GainWatch *watch);
// After it, with what it returned: the block's figures are kept for
// gain_watch_observed, and dy->stats are as the call alone would have left
// them.
void gain_watch_end(DRCvar *dy, int processed, GainWatch *watch);
// The block just processed was (not) the drain: its figures count (or not).
void gain_watch_observed(GainWatch *watch, bool drain);

}  // namespace frontend

#endif
