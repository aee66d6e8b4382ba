/* SPDX-License-Identifier: ISC */
/* True-peak ceiling: a look-ahead brickwall limiter on the peak between the
 * samples, for interleaved frames of any channel count, and the meter that
 * measures such peaks.
 *
 * Peaks: every input interval (n-1, n] is looked at in 16 points (16x
 * oversampling) through a Kaiser-windowed sinc interpolator of 96 input
 * samples (beta 8: flat to 0.47 of the rate, images 80 dB down). 16x
 * rather than the 4x of BS.1770-4's meter because a 4x look misses up to
 * 0.69 dB near half the rate: a limiter on 4x points would let a finer
 * meter read over the ceiling. A meter at 2x, 4x, 8x or 16x looks at a
 * subset of these points. For speed, an interval whose window's largest
 * |sample| times the interpolator's largest sum of |taps| (3.09) is under
 * the threshold is not worked out at all (no point of it can pass: digital
 * silence and quiet passages cost next to nothing), and the 16 points are
 * only worked out where the 4 of the 4x look, raised by 1.10 (the most a
 * signal limited to half the rate can rise between points a quarter sample
 * apart is 1/cos(pi/8) = 1.082), could reach the threshold; elsewhere the
 * frame needs no reduction anyway. The points are sums of products in tap
 * order, four phases (and two channels) at a time in vector lanes (AVX2
 * where the processor has it, else SSE2; no FMA), each lane rounding as a
 * plain loop would.
 * With `exhaustive` set, every frame is looked at in all 16 points: the
 * reference the tests hold the fast path to (bit for bit the same output).
 *
 * Gain, per frame p (channels linked: one gain for all):
 *   G[p] = min(1, threshold / P[p])   P: the largest 16x point of the
 *                                      interval over the channels
 *   m[p] = min(G[p-H+1 .. p])          hold: H = lookahead + 96 + hold
 *   r[p] = m[p] if m[p] < r[p-1], else r[p-1] + (m[p] - r[p-1]) * a
 *                                      release, a = 1 - exp(-1/(release_s*rate))
 *   s[p] = two moving averages of r, W1 then W2 frames (W1 + W2 - 1 = the
 *          lookahead): the gain falls in an S-shaped ramp, never a step
 *   out[n] = in[n - latency] * s[n - 48]
 * Each average of values that are all at most G[q] is at most G[q], and the
 * hold keeps r at most G[q] for as long as the averages and the
 * interpolator's reach (48 samples each side) need: every sample that
 * shapes the peak of interval q leaves with a gain at most G[q].
 * Latency: 96 + lookahead - 1 frames (1.5 ms look-ahead: 167 at 48 kHz).
 *
 * Threshold: the ceiling less a margin of 0.2 dB for meters whose filters
 * read higher than these points (libebur128's 4x filter reads a tone up to
 * 0.11 dB high; ffmpeg's 192 kHz resampling reads a clipped master's
 * full-band noise up to 0.13 dB higher) and for the gain's own modulation
 * of the peaks, less the output's rounding
 * (truepeak_set_output_step): a file in 16-bit PCM is measured as the
 * 16-bit file it is.
 *
 * Ownership: the caller owns the TPLimiter; truepeak_prepare makes its one
 * block of memory, truepeak_release frees it. Processing allocates nothing
 * and writes into the caller's buffer (which must not overlap the input).
 * One record, one stream, one thread at a time. */
#ifndef SOUNDKIT_TRUEPEAK_H
#define SOUNDKIT_TRUEPEAK_H

#ifdef __cplusplus
extern "C" {
#endif

/* Error codes (truepeak_init, truepeak_prepare). */
enum {
    TRUEPEAK_OK = 0,
    TRUEPEAK_NO_MEMORY = 1,    /* truepeak_prepare: the block of memory was refused */
    TRUEPEAK_BAD_RATE = 2,     /* rate not in 8000 ... 768000 */
    TRUEPEAK_BAD_CHANNELS = 3, /* channels not in 1 ... 64 */
    TRUEPEAK_BAD_CEILING = 4,  /* ceiling not in -30 ... 0 dBTP (or not a number) */
    TRUEPEAK_BAD_RELEASE = 5   /* release under 25 ms or over 10 s (or not a number) */
};

#define TRUEPEAK_MIN_CEILING_DBTP (-30.0)
#define TRUEPEAK_MAX_CEILING_DBTP 0.0
#define TRUEPEAK_DEFAULT_RELEASE_MS 60.0 /* the bench's distortion figures hold at it */
/* A faster release moves the gain within the interpolator's reach of loud
 * samples (2 ms), and the product of the two has peaks between the samples
 * that neither had: at 10 ms a clipped master measured 0.1 dB over the
 * ceiling, at 25 ms 0.05 dB under. */
#define TRUEPEAK_MIN_RELEASE_MS 25.0
#define TRUEPEAK_MAX_RELEASE_MS 10000.0
#define TRUEPEAK_OVERSAMPLING 16
#define TRUEPEAK_TAPS 96 /* interpolator length in input samples */

typedef struct {
    /* settings (truepeak_init) */
    double rate;         /* frames per second */
    int channels;
    double ceiling_dbtp;
    double release_ms;
    double ceiling;      /* linear */
    double output_step;  /* rounding of the output encoding, linear (0: float) */
    double threshold;    /* linear: what the limiter holds the 16x points to */
    int exhaustive;      /* 1: all 16 points of every frame (the reference) */
    int lookahead;       /* frames */
    int box1, box2;      /* the two averages' lengths, frames */
    int hold;            /* H, frames */
    int latency;         /* frames */
    double release_coef; /* a */
    /* state (truepeak_prepare) */
    void *memory;        /* the one block; NULL before prepare and after release */
    double *coef;        /* 15 phases x TRUEPEAK_TAPS + 1 interpolator taps */
    double *groups;      /* the same taps, phases in groups of four interleaved */
    double *history;     /* per channel, the last taps+1 inputs, written twice for a straight read */
    double *bound_state; /* per channel, maxima of |input| over chunks of the window */
    int chunk_fill, chunk_at;
    double bound_gain;   /* the largest sum of |taps| of a phase (and a rounding slack) */
    int wide;            /* 1: the sums in four lanes (AVX2), 0: in two; the same bits */
    double *line;        /* latency frames of input, interleaved */
    double *min_value;   /* the hold's queue of rising minima: values */
    long long *min_at;   /* and their frames */
    double *avg1, *avg2; /* the averages' windows */
    int history_at, line_at, min_head, min_count, avg1_at, avg2_at;
    double sum1, sum2;   /* the averages' sums */
    double r;            /* released gain */
    long long frame;     /* frames taken (the detector's p + 48) */
    int drained;         /* tail frames truepeak_finish has written */
    double min_gain;     /* smallest gain applied to an output frame */
    long long refined;   /* frames looked at in 16 points */
} TPLimiter;

/* Stores the settings (ceiling_dbtp -30 ... 0, release_ms 25 ... 10000) and works out
 * the lengths; allocates nothing. Returns TRUEPEAK_OK or an error code; on
 * an error the record is empty (truepeak_release harmless). */
int truepeak_init(TPLimiter *l, double sample_rate, int channels, double ceiling_dbtp,
                  double release_ms);

/* The output encoding's step (its rounding, as a linear amplitude: 2^-15
 * for 16-bit PCM, 0 for floating point), taken off the threshold with the
 * interpolator's gain on rounding errors. Between init and prepare. */
void truepeak_set_output_step(TPLimiter *l, double step);

/* Makes the record's one block of memory and the initial state (unity gain,
 * a line of silence). TRUEPEAK_OK or TRUEPEAK_NO_MEMORY. */
int truepeak_prepare(TPLimiter *l);

/* Back to the state truepeak_prepare gives (a line of silence, unity
 * gain, no reduction counted), in the record's own memory: allocates
 * nothing, for a host that restarts a stream in its real-time thread. */
void truepeak_reset(TPLimiter *l);

/* A new ceiling for the frames that follow (-30 ... 0 dBTP): the gain
 * glides to it through the averages, as it does to a louder peak. Allocates
 * nothing. TRUEPEAK_OK or TRUEPEAK_BAD_CEILING (the ceiling then stays). */
int truepeak_set_ceiling(TPLimiter *l, double ceiling_dbtp);

/* Frames between a frame's entry and its exit. */
int truepeak_latency(const TPLimiter *l);

/* Takes `frames` interleaved frames of `in` and writes as many into `out`,
 * the input of latency frames before times its gain (the first latency
 * frames of a stream are silence). Returns frames, or -1 for an unprepared
 * record or a negative count. A NaN or infinite sample is not measured (it
 * goes through with the gain of its neighbours). */
int truepeak_process(TPLimiter *l, const double *in, int frames, double *out);

/* The tail: feeds silence and writes up to max_frames of the frames still in
 * the look-ahead (latency in all, over as many calls as it takes). Returns
 * the frames written. */
int truepeak_finish(TPLimiter *l, double *out, int max_frames);

/* The largest reduction applied so far, dB (0: none). */
double truepeak_max_reduction_db(const TPLimiter *l);

/* Frees the block; the record can be set up afresh with truepeak_init. */
void truepeak_release(TPLimiter *l);

/* ------------------------------------------------------------- the meter */

/* True peak of interleaved frames by the same 16x interpolator: the
 * largest |value| over the channels, linear. An interval is looked at
 * where its window's bound could exceed the peak so far, in all 16 points
 * where its 4x points could (the same rules as the limiter's); with
 * `exhaustive` set (after init), everywhere. `peak` may be set (to 0, for
 * a reading per block) between calls; the history goes on. */
typedef struct {
    int channels;
    int exhaustive;
    void *memory;
    double *coef;
    double *groups;
    double *history;
    double *bound_state;
    int history_at, chunk_fill, chunk_at;
    double bound_gain;
    int wide;
    long long frames;
    double peak;
} TPMeter;

/* TRUEPEAK_OK, TRUEPEAK_BAD_CHANNELS or TRUEPEAK_NO_MEMORY (the one allocation). */
int truepeak_meter_init(TPMeter *m, int channels);
void truepeak_meter_add(TPMeter *m, const double *in, long frames);
/* The peak of everything added, the interpolator's tail after the last
 * frame included; the meter goes on. */
double truepeak_meter_peak(const TPMeter *m);
void truepeak_meter_release(TPMeter *m);

/* ----------------------------------------------------- the display meter */

/* A true-peak reading for display (the plugin's meter), by BS.1770-4
 * Annex 2's 4x interpolator (its published 48 taps, 12 per phase): the
 * largest |value| over the channels of the samples and of the four points
 * the interpolator puts between each pair, linear. It takes planar floats
 * (what a plugin host hands over) and works in floats, 8 outputs at a time
 * in vector lanes (AVX2 where the processor has it; no FMA, the same bits
 * either way): 48 products per sample, and none for a chunk of 8 outputs
 * whose window bound (from the window's middle and spread, and the phases'
 * gains at DC and sums of |taps|) cannot pass the reading so far (which
 * starts at the samples' own peak). That skip is exact: with `exhaustive`
 * set (after init) every point is worked out, and the reading is the same,
 * bit for bit.
 * A coarser look than TPMeter's: its points lie an eighth of a sample off
 * the samples and miss up to 0.69 dB of a tone near half the rate (0.17 dB
 * of the quarter-rate sine at 45 degrees), its filter rolls off from 0.4
 * of the rate, and phases 1 and 2 read a tone near a quarter of the rate
 * up to 0.22 dB high, more than the limiter's 0.2 dB margin: a reading of
 * the limiter's output can pass the ceiling that the limiter's 16x look
 * holds (the plugin shows at most the ceiling). An output's points lie 5
 * to 6 samples before its own sample; those of the last samples come with
 * the next call. `peak` may be set (to 0, for a reading per block) between
 * calls; the history goes on. A NaN or infinite sample counts as 0. Adding
 * allocates nothing. */
typedef struct {
    int channels;
    int exhaustive; /* 1: every point of every output (the reference) */
    int wide;       /* 1: AVX2's eight lanes, 0: SSE's four twice */
    void *memory;   /* the taps and, per channel, the history and a block of samples */
    double peak;
} TPDisplayMeter;

/* TRUEPEAK_OK, TRUEPEAK_BAD_CHANNELS or TRUEPEAK_NO_MEMORY (the one allocation). */
int truepeak_display_init(TPDisplayMeter *m, int channels);
/* Forgets the history and the peak, in the meter's own memory. */
void truepeak_display_reset(TPDisplayMeter *m);
/* channels[c][0 ... frames - 1]: the next samples of channel c. */
void truepeak_display_add(TPDisplayMeter *m, const float *const *channels, long frames);
/* The reading with the points of the last samples (silence after them):
 * the true peak of everything added since `peak` was last set. */
double truepeak_display_peak(const TPDisplayMeter *m);
void truepeak_display_release(TPDisplayMeter *m);

/* A linear amplitude in dB (20 log10), -HUGE_VAL for 0. */
double truepeak_db(double amplitude);

#ifdef __cplusplus
}
#endif

#endif /* SOUNDKIT_TRUEPEAK_H */
