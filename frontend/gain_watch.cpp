// SPDX-License-Identifier: ISC
// The gain figures of a run; see gain_watch.h.
#include "gain_watch.h"

#include <cmath>

namespace frontend {

void gain_figures_add(GainFigures *f, double block_min_gain, long long block_min_at,
                      const long long computations[6], bool drain) {
    long long total = 0;
    for (int r = 0; r < 6; ++r) total += computations[r];
    if (drain || total == 0 || !(block_min_gain <= 1e300)) return;
    const bool gated =
        computations[DRC_REGION_NOISE_GATE] > 0 || computations[DRC_REGION_NONE] > 0;
    bool &seen = gated ? f->gate_seen : f->open_seen;
    double &min_gain = gated ? f->gate_min_gain : f->open_min_gain;
    long long &at = gated ? f->gate_min_at : f->open_min_at;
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
        st.min_gain = watch->kept_min_gain;
        st.min_gain_at = watch->kept_min_at;
    }
}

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

}  // namespace frontend
