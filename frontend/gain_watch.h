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
#include <vector>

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

// Spans: several blocks of the stream through the processor in one call
// (fewer calls for the same samples: the processor's output and statistics
// do not depend on where a stream is cut into calls), with the figures
// still those of each block. A span whose gain computations all fell on one
// side of the gate threshold (all open, or all gated or NaN) gives each of
// its blocks that side, and its smallest gain is the first smallest of its
// blocks' (as the blocks' figures are folded in order, the first one
// reached counts): told as one block, it adds what its blocks would have.
// A span with computations on both sides is processed again block by block
// from a copy of the record and of its look-ahead line taken before it, and
// so is the span after it (where the signal crosses the threshold, the next
// span often does too).
constexpr int kSpanBlocks = 16;

struct GainSpan {
    int block = 0;                 // the blocks' samples (whole frames)
    DRCvar kept = {};              // the record before the span
    std::vector<double> line;      // its look-ahead line's samples before the span
    bool block_by_block = false;   // the next span goes block by block
};

// Sets up spans of up to kSpanBlocks blocks of `block` samples for a
// prepared record whose output is as long as its input (a look-ahead of at
// least one sample), and returns the span's samples; 0 (no spans) where the
// record is not such, or where its line is longer than a span, which would
// then cost more to copy than the span spares. Allocates the line's copy.
int gain_span_start(GainSpan *span, const DRCvar &dy, int block);

// Processes in[0 .. length) (whole blocks, the last one maybe shorter, at
// most a span) into out as the blocks one by one between gain_watch_begin
// and gain_watch_end would, the last block's figures left for
// gain_watch_observed. Returns what the processor returned (-1: it failed).
// Allocation-free.
int gain_watch_span(DRCvar *dy, const double *in, int length, double *out, GainWatch *watch,
                    GainSpan *span);

}  // namespace frontend

#endif
