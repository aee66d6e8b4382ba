/* SPDX-License-Identifier: ISC */
/* Loudness of a stream by ITU-R BS.1770-4 and EBU R128, measured with
 * libebur128: the integrated loudness with its two gates (LUFS), the
 * loudness range (LU), the true peak (dBTP, libebur128's 4x oversampling at
 * 44.1/48 kHz) and the sample peak, and the short-term (3 s) loudness at any
 * point of the stream.
 *
 *   LoudnessMeter m;
 *   loudness_init(&m, rate, channels, LOUDNESS_ALL);   // allocates
 *   loudness_add(&m, block, frames);                   // per block
 *   double st = loudness_shortterm(&m);                // any time
 *   LoudnessFigures f; loudness_figures(&m, &f);       // at the end
 *   loudness_release(&m);
 *
 * Channels are weighted as BS.1770 does for the first five (L, R, C, Ls,
 * Rs; with six, the fourth is the LFE and left out); mono is one channel of
 * weight 1. Per block, the filters, the peaks and the short-term window
 * write into state set up at the start; the integrated loudness and the range
 * keep every 400 ms gating block and every 3 s range block exactly (one
 * small entry per 100 ms of stream inside libebur128) instead of its
 * histogram mode, which rounds each block to a 0.1 LU bin: a loudness target
 * is held to 0.1 LU.
 *
 * A stream whose loudness cannot be given never yields a NaN: the figures
 * say why (silence, shorter than one 400 ms block, every block below the
 * -70 LUFS gate, non-finite samples) and leave the value unset. */
#ifndef SOUNDKIT_LOUDNESS_H
#define SOUNDKIT_LOUDNESS_H

#ifdef __cplusplus
extern "C" {
#endif

/* What a meter measures (or'ed). */
enum {
    LOUDNESS_INTEGRATED = 1 << 0, /* integrated loudness (always on) */
    LOUDNESS_RANGE = 1 << 1,      /* loudness range */
    LOUDNESS_TRUE_PEAK = 1 << 2,  /* true peak (the sample peak is always on) */
    LOUDNESS_SHORTTERM = 1 << 3,  /* loudness_shortterm */
    LOUDNESS_ALL = 0xf
};

typedef enum {
    LOUDNESS_MEASURED = 0, /* integrated_lufs holds the loudness */
    LOUDNESS_SILENT,       /* every sample is 0 */
    LOUDNESS_TOO_SHORT,    /* shorter than one 400 ms gating block */
    LOUDNESS_BELOW_GATE,   /* every gating block is below -70 LUFS */
    LOUDNESS_NONFINITE     /* NaN or infinite samples reached the meter */
} LoudnessStatus;

typedef struct {
    LoudnessStatus status;
    double integrated_lufs; /* status LOUDNESS_MEASURED only, else 0 */
    int has_range;          /* range_lu is set: at least one range block above the gates */
    double range_lu;
    int has_true_peak;      /* measured with LOUDNESS_TRUE_PEAK */
    double true_peak;       /* largest over the channels, linear (0 for silence) */
    double sample_peak;     /* largest |x| over the channels, linear */
    long long frames;       /* frames measured */
} LoudnessFigures;

typedef struct {
    void *state; /* libebur128's */
    int rate;
    int channels;
    unsigned what;
    long long frames;
    int nonfinite; /* a NaN or an infinity was added */
    int broken;    /* libebur128 refused an add: the meter takes no more */
} LoudnessMeter;

/* Sets up a meter for `channels` interleaved channels (1 ... 64) at `rate`
 * frames per second (8000 ... 768000). 0, or -1 (out of memory or an
 * argument out of range: the record is then empty and loudness_release
 * harmless). */
int loudness_init(LoudnessMeter *m, int rate, int channels, unsigned what);

/* Adds `frames` interleaved frames. 0, or -1 when libebur128 refused them
 * (out of memory keeping a block). After a refusal every later add and the
 * figures are -1: libebur128 leaves a refused add half done (its ring's
 * position past the end), and another add would write beyond its buffer. */
int loudness_add(LoudnessMeter *m, const double *interleaved, long frames);

/* The loudness of the last 3 s (or of the stream so far, as if silence
 * preceded it), LUFS; -HUGE_VAL for silence, NaN after non-finite samples. */
double loudness_shortterm(const LoudnessMeter *m);

/* The figures of everything added so far (the meter goes on). 0, or -1. */
int loudness_figures(const LoudnessMeter *m, LoudnessFigures *figures);

/* The integrated loudness of several streams measured as one (an album:
 * their gating blocks pooled, as if played one after another), into
 * figures->status and figures->integrated_lufs; the peaks are the largest of
 * the meters'. 0, or -1. */
int loudness_figures_of_all(const LoudnessMeter *const *meters, int count,
                            LoudnessFigures *figures);

/* Frees the meter (harmless on an empty or released record). */
void loudness_release(LoudnessMeter *m);

/* Why a stream has no integrated loudness, as a phrase for a message
 * ("silent", "shorter than one 400 ms block", ...); "" for LOUDNESS_MEASURED. */
const char *loudness_status_text(LoudnessStatus status);

/* A linear amplitude in dB (20 log10), -HUGE_VAL for 0. */
double loudness_db(double amplitude);

#ifdef __cplusplus
}
#endif

#endif /* SOUNDKIT_LOUDNESS_H */
