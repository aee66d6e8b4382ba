/* SPDX-License-Identifier: ISC */
#include "loudness.h"

#include <ebur128.h>
#include <float.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

/* Feeds interleaved samples to a libebur128 state and turns its readings into figures with a
   status. loudness_init must succeed before samples are added or figures read, since it allocates
   the state those calls use. loudness_add sets two flags that last until the meter is released or
   set up again: nonfinite, which changes the status, and broken, which ends measuring. For one
   meter or several pooled, the peaks and the integrated loudness are gathered first, then classify
   picks the status from them. */
static ebur128_state *state_of(const LoudnessMeter *m) { return (ebur128_state *)m->state; }

int loudness_init(LoudnessMeter *m, int rate, int channels, unsigned what) {
    memset(m, 0, sizeof *m);
    if (channels < 1 || channels > 64 || rate < 8000 || rate > 768000) return -1;
    int mode = EBUR128_MODE_I | EBUR128_MODE_SAMPLE_PEAK;
    if (what & LOUDNESS_RANGE) mode |= EBUR128_MODE_LRA;
    if (what & LOUDNESS_TRUE_PEAK) mode |= EBUR128_MODE_TRUE_PEAK;
    if (what & LOUDNESS_SHORTTERM) mode |= EBUR128_MODE_S;
    ebur128_state *st = ebur128_init((unsigned)channels, (unsigned long)rate, mode);
    if (st == NULL) return -1;
    m->state = st;
    m->rate = rate;
    m->channels = channels;
    /* The integrated bit is added even if the caller left it out, matching EBUR128_MODE_I, which
       is requested for every meter. */
    m->what = what | LOUDNESS_INTEGRATED;
    return 0;
}

int loudness_add(LoudnessMeter *m, const double *interleaved, long frames) {
    if (m->broken) return -1;
    if (frames <= 0) return 0;
    /* libebur128 passes a NaN by in its peaks and gates: caught here. */
    const long samples = frames * m->channels;
    int finite = 1;
    /* A NaN fails every comparison and an infinity exceeds DBL_MAX, so either one clears finite
       for the rest of the block. */
    for (long i = 0; i < samples; ++i) finite &= fabs(interleaved[i]) <= DBL_MAX;
    if (!finite) m->nonfinite = 1;
    if (ebur128_add_frames_double(state_of(m), interleaved, (size_t)frames) != EBUR128_SUCCESS) {
        m->broken = 1;
        return -1;
    }
    m->frames += frames;
    return 0;
}

double loudness_shortterm(const LoudnessMeter *m) {
    double out = -HUGE_VAL;
    /* A broken meter, or one set up without LOUDNESS_SHORTTERM, also gives -HUGE_VAL, so that
       value alone does not prove silence. */
    if (m->broken || !(m->what & LOUDNESS_SHORTTERM) ||
        ebur128_loudness_shortterm(state_of(m), &out) != EBUR128_SUCCESS) {
        return -HUGE_VAL;
    }
    return out;
}

/* The status of figures whose sample peak is set, from what was measured:
 * the first of non-finite samples, too short a stream (no 400 ms block),
 * silence, all below the absolute gate; else the integrated loudness. */
static void classify(LoudnessFigures *f, int nonfinite, int long_enough, double integrated) {
    if (nonfinite || isnan(integrated)) {
        f->status = LOUDNESS_NONFINITE;
    } else if (!long_enough) {
        f->status = LOUDNESS_TOO_SHORT;
    } else if (f->sample_peak == 0.0) {
        f->status = LOUDNESS_SILENT;
    } else if (!isfinite(integrated)) {
        f->status = LOUDNESS_BELOW_GATE;
    } else {
        f->status = LOUDNESS_MEASURED;
        f->integrated_lufs = integrated;
    }
}

int loudness_figures(const LoudnessMeter *m, LoudnessFigures *f) {
    memset(f, 0, sizeof *f);
    if (m->broken) return -1;
    ebur128_state *st = state_of(m);
    f->frames = m->frames;
    /* A local copy, because the meter is const here and a non-finite peak found below must also
       count. */
    int nonfinite = m->nonfinite;
    for (int c = 0; c < m->channels; ++c) {
        double peak = 0.0;
        if (ebur128_sample_peak(st, (unsigned)c, &peak) != EBUR128_SUCCESS) return -1;
        if (!isfinite(peak)) nonfinite = 1;
        else if (peak > f->sample_peak) f->sample_peak = peak;
        if (m->what & LOUDNESS_TRUE_PEAK) {
            if (ebur128_true_peak(st, (unsigned)c, &peak) != EBUR128_SUCCESS) return -1;
            if (!isfinite(peak)) nonfinite = 1;
            else if (peak > f->true_peak) f->true_peak = peak;
        }
    }
    f->has_true_peak = (m->what & LOUDNESS_TRUE_PEAK) != 0 && !nonfinite;
    /* The true peak is never below the sample peak it oversamples. */
    if (f->has_true_peak && f->true_peak < f->sample_peak) f->true_peak = f->sample_peak;

    double integrated = -HUGE_VAL;
    if (ebur128_loudness_global(st, &integrated) != EBUR128_SUCCESS) return -1;
    /* 400 ms is two fifths of a second: at 48000 frames per second the stream needs 19200 frames. */
    classify(f, nonfinite, m->frames >= (long long)m->rate * 2 / 5, integrated);
    if ((m->what & LOUDNESS_RANGE) && f->status == LOUDNESS_MEASURED) {
        double range = 0.0;
        if (ebur128_loudness_range(st, &range) != EBUR128_SUCCESS) return -1;
        /* No 3 s block above the gates (a stream of 3 s or less): no range. */
        f->has_range = isfinite(range) && m->frames >= (long long)m->rate * 3;
        f->range_lu = f->has_range ? range : 0.0;
    }
    return 0;
}

int loudness_figures_of_all(const LoudnessMeter *const *meters, int count, LoudnessFigures *f) {
    memset(f, 0, sizeof *f);
    if (count <= 0) {
        f->status = LOUDNESS_TOO_SHORT;
        return 0;
    }
    ebur128_state **states = (ebur128_state **)malloc(sizeof *states * (size_t)count);
    if (states == NULL) return -1;
    int nonfinite = 0, long_enough = 0;
    for (int i = 0; i < count; ++i) {
        LoudnessFigures one;
        /* A broken meter fails here, so its state never reaches the pooled measurement. */
        if (loudness_figures(meters[i], &one) != 0) {
            free(states);
            return -1;
        }
        /* The array only borrows the states; each stays owned by its meter, and free(states)
           releases just the array. */
        states[i] = state_of(meters[i]);
        f->frames += one.frames;
        if (one.sample_peak > f->sample_peak) f->sample_peak = one.sample_peak;
        if (one.true_peak > f->true_peak) f->true_peak = one.true_peak;
        if (one.status == LOUDNESS_NONFINITE) nonfinite = 1;
        /* One long enough stream suffices, but short ones do not add up: two of 0.3 s each remain
           too short. */
        if (one.status != LOUDNESS_TOO_SHORT) long_enough = 1;
    }
    double integrated = -HUGE_VAL;
    /* The result is kept so that the array is freed on success and failure alike. */
    const int failed =
        ebur128_loudness_global_multiple(states, (size_t)count, &integrated) != EBUR128_SUCCESS;
    free(states);
    if (failed) return -1;
    classify(f, nonfinite, long_enough, integrated);
    return 0;
}

void loudness_release(LoudnessMeter *m) {
    if (m->state != NULL) {
        /* ebur128_destroy nulls only this local copy; the memset below clears m->state, so a
           second release finds nothing to free. */
        ebur128_state *st = state_of(m);
        ebur128_destroy(&st);
    }
    memset(m, 0, sizeof *m);
}

const char *loudness_status_text(LoudnessStatus status) {
    switch (status) {
        case LOUDNESS_MEASURED:
            return "";
        case LOUDNESS_SILENT:
            return "silent";
        case LOUDNESS_TOO_SHORT:
            return "shorter than one 400 ms block";
        case LOUDNESS_BELOW_GATE:
            return "below the -70 LUFS gate throughout";
        case LOUDNESS_NONFINITE:
            return "not measurable (non-finite samples)";
    }
    /* Reached only by a value outside the enumeration. */
    return "";
}

double loudness_db(double amplitude) {
    /* Negative amplitudes and NaN fail the test too and give -HUGE_VAL; 1.0 gives 0 dB and 0.5
       about -6.02 dB. */
    return amplitude > 0.0 ? 20.0 * log10(amplitude) : -HUGE_VAL;
}
