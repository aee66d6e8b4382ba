// SPDX-License-Identifier: ISC
// The gain figures of a run; see gain_watch.h.
#include "gain_watch.h"

#include <algorithm>
#include <cmath>

#include "dynamics_internal.h"

namespace frontend {

// Keeps the smallest gain of a stream as two figures, one for blocks wholly above the gate and one
// for blocks that touched it. Begin sets the processor's running statistics aside, end works out
// what the block alone added and merges them back, and the outcome waits in the watch until
// gain_watch_observed, or the next begin, folds it in. The span functions pass several blocks off
// as one and replay them singly when the span falls on both sides of the gate.
void gain_figures_add(GainFigures *f, double block_min_gain, long long block_min_at,
                      const long long computations[6], bool drain) {
    long long total = 0;
    for (int r = 0; r < 6; ++r) total += computations[r];
    // The negated comparison drops NaN as well as the infinity gain_watch_begin plants, which
    // remains if the block set no minimum.
    if (drain || total == 0 || !(block_min_gain <= 1e300)) return;
    const bool gated =
        computations[DRC_REGION_NOISE_GATE] > 0 || computations[DRC_REGION_NONE] > 0;
    bool &seen = gated ? f->gate_seen : f->open_seen;
    double &min_gain = gated ? f->gate_min_gain : f->open_min_gain;
    long long &at = gated ? f->gate_min_at : f->open_min_at;
    // Strictly smaller, so the first of equal minima keeps its index: 0.5 at 100, then 0.5 at 900,
    // leaves 100.
    if (!seen || block_min_gain < min_gain) {
        min_gain = block_min_gain;
        at = block_min_at;
    }
    seen = true;
}

void gain_watch_begin(DRCvar *dy, GainWatch *watch) {
    gain_watch_observed(watch, false);  // a block nobody told about is not the drain
    DRCStats &st = dy->stats;
    watch->kept_min_gain = st.min_gain;
    watch->kept_min_at = st.min_gain_at;
    // Totals before the block, until gain_watch_end turns them into differences: 40 before and 296
    // after become 256.
    for (int r = 0; r < 6; ++r) watch->computations[r] = st.gain_computations[r];
    st.min_gain = HUGE_VAL;  // this block's smallest gain alone
}

void gain_watch_end(DRCvar *dy, int processed, GainWatch *watch) {
    DRCStats &st = dy->stats;
    const double block_min = st.min_gain;
    if (processed >= 0) {
        watch->pending = true;
        watch->block_min_gain = block_min;
        watch->block_min_at = st.min_gain_at;
        for (int r = 0; r < 6; ++r) {
            watch->computations[r] = st.gain_computations[r] - watch->computations[r];
        }
    }
    // As if the block had been processed unwatched.
    if (!(block_min < watch->kept_min_gain)) {
        // A tie also restores the earlier index.
        st.min_gain = watch->kept_min_gain;
        st.min_gain_at = watch->kept_min_at;
    }
}

// A block still pending is not in these figures, so the last one must go through
// gain_watch_observed first.
void gain_figures_to_result(const GainFigures &f, RunResult *result) {
    result->above_gate = f.open_seen;
    result->min_gain = f.open_seen ? f.open_min_gain : 1.0;
    result->min_gain_at = f.open_seen ? f.open_min_at : 0;
    result->below_gate = f.gate_seen;
    result->gate_min_gain = f.gate_seen ? f.gate_min_gain : 1.0;
    result->gate_min_gain_at = f.gate_seen ? f.gate_min_at : 0;
}

void gain_watch_observed(GainWatch *watch, bool drain) {
    if (!watch->pending) return;
    watch->pending = false;
    gain_figures_add(&watch->figures, watch->block_min_gain, watch->block_min_at,
                     watch->computations, drain);
}

namespace {

// The look-ahead line's samples.
std::size_t line_samples(const DRCvar &dy) {
    const DelayBuffer &line = dy.delayBuf;
    return line.delayLineStart != nullptr ? static_cast<std::size_t>(line.delayLineEnd - line.delayLineStart) : 0;
}

// One block through the processor between gain_watch_begin and
// gain_watch_end.
int watched_block(DRCvar *dy, const double *in, int length, double *out, GainWatch *watch) {
    gain_watch_begin(dy, watch);
    const int n = soundkit::process_keeping_curve(in, nullptr, length, dy, out);
    gain_watch_end(dy, n, watch);
    return n;
}

}  // namespace

int gain_span_start(GainSpan *span, const DRCvar &dy, int block) {
    const int samples = kSpanBlocks * block;
    const std::size_t line = line_samples(dy);
    // Blocks of 256 samples give spans of 4096, so a line of 4097 is refused.
    if (block <= 0 || !(dy.D >= 1.0) || line == 0 || line > static_cast<std::size_t>(samples)) {
        return 0;
    }
    span->block = block;
    span->line.assign(line, 0.0);
    span->block_by_block = false;
    return samples;
}

int gain_watch_span(DRCvar *dy, const double *in, int length, double *out, GainWatch *watch,
                    GainSpan *span) {
    const int block = span->block;
    if (!span->block_by_block) {
        // The record only points at its line's samples, so copying the struct does not save them;
        // they are copied separately.
        span->kept = *dy;
        std::copy(dy->delayBuf.delayLineStart, dy->delayBuf.delayLineEnd, span->line.begin());
        const int n = watched_block(dy, in, length, out, watch);
        if (n < 0) return n;
        // These are the span's own counts by now. With no computations at all, both flags stay
        // false and the span passes whole, adding nothing.
        const long long *c = watch->computations;
        const bool gated = c[DRC_REGION_NOISE_GATE] + c[DRC_REGION_NONE] > 0;
        const bool open = c[DRC_REGION_LIMITER] + c[DRC_REGION_COMPRESSOR] + c[DRC_REGION_LINEAR] +
                              c[DRC_REGION_EXPANDER] >
                          0;
        if (!(gated && open)) return n;
        // Both sides: again, block by block, from the record as it was.
        watch->pending = false;
        *dy = span->kept;
        // The replay reads the input after the first pass has written the output, so the two must
        // not overlap.
        std::copy(span->line.begin(), span->line.end(), dy->delayBuf.delayLineStart);
    }
    // True after a mixed span, so the next one skips the trial; false after that one, so the third
    // is tried whole again.
    span->block_by_block = !span->block_by_block;
    int done = 0;
    // With blocks of 256, a length of 600 runs as 256, 256 and 88; each begin folds in the block
    // before it.
    for (int at = 0; at < length; at += block) {
        const int n = watched_block(dy, in + at, std::min(block, length - at), out + at, watch);
        if (n < 0) return n;
        done += n;
    }
    return done;
}

}  // namespace frontend
