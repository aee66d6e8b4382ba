/* SPDX-License-Identifier: ISC */
/* True-peak ceiling and meter: see truepeak.h for the stages and the latency. */
#include "truepeak.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

enum {
    kPhases = TRUEPEAK_OVERSAMPLING,
    kReach = TRUEPEAK_TAPS / 2,   /* interpolator half-width, input samples */
    kWindow = TRUEPEAK_TAPS + 1,  /* inputs one interval's points depend on */
    kQuarter = kPhases / 4        /* phase step of the 4x look */
};

static const double kKaiserBeta = 8.0;
static const double kLookaheadMs = 1.5;
/* The hold beyond what the averages and the interpolator need: a steady
 * tone whose crests come less than this apart (above 100 Hz) keeps one
 * gain from crest to crest instead of a gain that rises and falls with
 * each, which is what distorts a held bass note. */
static const double kHoldMs = 6.0;
/* Taken off the ceiling for the meters that read more than these points:
 * a short interpolator's passband ripple overreads a steady tone
 * (libebur128's 4x filter by up to 0.11 dB near 15 kHz at 44.1 and 48 kHz,
 * and near 40 kHz at 96 kHz); ffmpeg's meter, a 192 kHz resampling flat to
 * 0.48 of the rate, read a clipped master's full-band noise 0.13 dB above
 * them. And the gain's own movement changes the interpolated peaks a
 * little (a second-order effect: it moves over a ramp many times longer
 * than the interpolator's reach). */
static const double kMarginDb = 0.2;
/* How far a signal below half the rate can rise between points a quarter
 * sample apart is 1/cos(pi/8) = 1.0824; 1.10 leaves room for what the
 * interpolator passes beyond half the rate. A frame whose 4x points stay
 * under threshold / kRise4 needs no reduction. */
static const double kRise4 = 1.10;

/* ------------------------------------------------------------ interpolator */

static double bessel_i0(double x) {
    double sum = 1.0, term = 1.0;
    for (int k = 1; k < 64; ++k) {
        const double t = x / (2.0 * k);
        term *= t * t;
        sum += term;
        if (term < 1e-17 * sum) break;
    }
    return sum;
}

/* The interpolation kernel at tau input samples from a sample. */
static double kernel(double tau) {
    if (fabs(tau) >= kReach) return 0.0;
    if (tau == 0.0) return 1.0;
    const double u = tau / kReach;
    const double sinc = sin(M_PI * tau) / (M_PI * tau);
    return sinc * bessel_i0(kKaiserBeta * sqrt(1.0 - u * u)) / bessel_i0(kKaiserBeta);
}

/* The window holds the inputs p - kReach ... p + kReach, oldest first
 * (window[kReach] is the sample p). Phase k (1 ... 15) is the point
 * t = p - 1 + k/16: it weighs window[j] by kernel(t - (p - kReach + j)). */
static void make_coefficients(double *coef) {
    for (int k = 1; k < kPhases; ++k) {
        double *c = coef + (k - 1) * kWindow;
        for (int j = 0; j < kWindow; ++j) {
            c[j] = kernel((double)(kReach - j) - 1.0 + (double)k / kPhases);
        }
    }
}

/* The phases in groups of four, the taps of a group interleaved
 * (group[j][lane]): one pass over the window works out four points, each
 * lane summing its products in the same order, with the same roundings, as
 * a plain loop over the taps would. Group 0 is the 4x look (phases 4, 8
 * and 12; its fourth lane has no taps). */
typedef double v2 __attribute__((vector_size(2 * sizeof(double))));
enum { kGroups = 4, kLanes = 4, kGroupSize = kLanes * kWindow };
static const int kGroupPhase[kGroups][kLanes] = {
    {4, 8, 12, 0}, {1, 2, 3, 5}, {6, 7, 9, 10}, {11, 13, 14, 15}};

static void make_groups(const double *coef, double *groups) {
    for (int g = 0; g < kGroups; ++g) {
        for (int lane = 0; lane < kLanes; ++lane) {
            const int k = kGroupPhase[g][lane];
            for (int j = 0; j < kWindow; ++j) {
                groups[g * kGroupSize + j * kLanes + lane] = k > 0 ? coef[(k - 1) * kWindow + j] : 0.0;
            }
        }
    }
}

static void dot4(const double *group, const double *x, double *out) {
    v2 lo = {0.0, 0.0}, hi = {0.0, 0.0};
    for (int j = 0; j < kWindow; ++j) {
        v2 c0, c1;
        memcpy(&c0, group + j * kLanes, sizeof c0);
        memcpy(&c1, group + j * kLanes + 2, sizeof c1);
        const v2 xj = {x[j], x[j]};
        lo += c0 * xj;
        hi += c1 * xj;
    }
    memcpy(out, &lo, sizeof lo);
    memcpy(out + 2, &hi, sizeof hi);
}

/* dot4 of two windows at once: four independent sums in flight instead of
 * two, each lane's the same as dot4's. */
static void dot4_pair(const double *group, const double *x, const double *y, double *out_x,
                      double *out_y) {
    v2 xlo = {0.0, 0.0}, xhi = {0.0, 0.0}, ylo = {0.0, 0.0}, yhi = {0.0, 0.0};
    for (int j = 0; j < kWindow; ++j) {
        v2 c0, c1;
        memcpy(&c0, group + j * kLanes, sizeof c0);
        memcpy(&c1, group + j * kLanes + 2, sizeof c1);
        const v2 xj = {x[j], x[j]}, yj = {y[j], y[j]};
        xlo += c0 * xj;
        xhi += c1 * xj;
        ylo += c0 * yj;
        yhi += c1 * yj;
    }
    memcpy(out_x, &xlo, sizeof xlo);
    memcpy(out_x + 2, &xhi, sizeof xhi);
    memcpy(out_y, &ylo, sizeof ylo);
    memcpy(out_y + 2, &yhi, sizeof yhi);
}

#if defined(__x86_64__) || defined(__i386__)
/* The same sums with AVX2's four lanes (no FMA: a multiply, then an add,
 * rounded as the two-lane code and the scalar loop round them), chosen at
 * run time where the processor has it. */
#define TRUEPEAK_AVX2 1
typedef double v4 __attribute__((vector_size(4 * sizeof(double))));

__attribute__((target("avx2"))) static void dot4_avx2(const double *group, const double *x,
                                                      double *out) {
    v4 s = {0.0, 0.0, 0.0, 0.0};
    for (int j = 0; j < kWindow; ++j) {
        v4 c;
        memcpy(&c, group + j * kLanes, sizeof c);
        const v4 xj = {x[j], x[j], x[j], x[j]};
        s += c * xj;
    }
    memcpy(out, &s, sizeof s);
}

__attribute__((target("avx2"))) static void dot4_pair_avx2(const double *group, const double *x,
                                                           const double *y, double *out_x,
                                                           double *out_y) {
    v4 sx = {0.0, 0.0, 0.0, 0.0}, sy = {0.0, 0.0, 0.0, 0.0};
    for (int j = 0; j < kWindow; ++j) {
        v4 c;
        memcpy(&c, group + j * kLanes, sizeof c);
        const v4 xj = {x[j], x[j], x[j], x[j]}, yj = {y[j], y[j], y[j], y[j]};
        sx += c * xj;
        sy += c * yj;
    }
    memcpy(out_x, &sx, sizeof sx);
    memcpy(out_y, &sy, sizeof sy);
}
#endif

/* 1 where the four-lane sums can be used. */
static int wide_lanes(void) {
#ifdef TRUEPEAK_AVX2
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") ? 1 : 0;
#else
    return 0;
#endif
}

static double lanes_peak(const double *s, int lanes, double peak) {
    for (int i = 0; i < lanes; ++i) {
        const double v = fabs(s[i]);
        if (v > peak) peak = v;
    }
    return peak;
}

/* ------------------------------------------------------------ window bound */

/* A point is a sum of taps times window samples, so |point| <= (sum of
 * |taps|) * (largest |sample| of the window); the rounding of the sum adds
 * at most 97 units in the last place of the sum of |products|, well inside
 * kBoundSlack. The largest |sample| is kept cheaply per channel as the
 * maxima of chunks of kChunk samples: the chunk being filled and the last
 * kChunks whole ones, which cover the window (kChunks * kChunk + 1 >=
 * kWindow) and a few older samples (a bound a little high, never low). */
enum { kChunk = 16, kChunks = 6, kBoundState = kChunks + 2 };
static const double kBoundSlack = 1.0 + 1e-9;

/* The largest sum of |taps| of a phase: the most a point can be over the
 * largest |sample| of its window (3.09, the half-sample phase's), and the
 * interpolator's gain on rounding errors. */
static double taps_gain(const double *coef) {
    double most = 1.0;
    for (int k = 1; k < kPhases; ++k) {
        double s = 0.0;
        for (int j = 0; j < kWindow; ++j) s += fabs(coef[(k - 1) * kWindow + j]);
        if (s > most) most = s;
    }
    return most;
}

/* Per channel: kChunks whole chunks' maxima (a ring), the chunk being
 * filled, and the largest of the ring. Takes the sample just pushed and
 * returns the largest |sample| of a span that covers the window. */
static double window_bound(double *state, double x) {
    const double a = fabs(x);
    if (a > state[kChunks]) state[kChunks] = a;
    return state[kChunks] > state[kChunks + 1] ? state[kChunks] : state[kChunks + 1];
}

/* After every channel's sample of a frame: a full chunk joins the ring. */
static void window_bound_step(double *state, int channels, int *fill, int *at) {
    if (++*fill < kChunk) return;
    for (int c = 0; c < channels; ++c) {
        double *st = state + (size_t)c * kBoundState;
        st[*at] = st[kChunks];
        st[kChunks] = 0.0;
        double most = 0.0;
        for (int i = 0; i < kChunks; ++i) {
            if (st[i] > most) most = st[i];
        }
        st[kChunks + 1] = most;
    }
    *fill = 0;
    if (++*at == kChunks) *at = 0;
}

/* Puts x into a channel's doubled ring and returns the window, oldest first. */
static const double *history_push(double *ring, int at, double x) {
    if (!isfinite(x)) x = 0.0;
    ring[at] = x;
    ring[at + kWindow] = x;
    return ring + at + 1;
}

/* ---------------------------------------------------------------- detector */

/* What the limiter and the meter share. */
typedef struct {
    const double *groups;
    double *history;     /* channels doubled rings */
    double *bound_state; /* channels x kBoundState */
    double bound_gain;
    int channels;
    int exhaustive;
    int wide; /* AVX2's four lanes */
} Detector;

static void detector_dot4(const Detector *d, const double *group, const double *x, double *out) {
#ifdef TRUEPEAK_AVX2
    if (d->wide) {
        dot4_avx2(group, x, out);
        return;
    }
#endif
    dot4(group, x, out);
}

/* Takes one frame (a sample per channel) into the history at slot `at` and
 * returns the largest |point| over the channels of the intervals that end
 * kReach frames before it, each looked at where a point could pass the
 * threshold: `threshold`, or with `track` (the meter) the largest point
 * of the frame so far if higher.
 *
 * An interval whose window's largest |sample| times the largest sum of
 * |taps| is at most the threshold has no point over it: it is taken as its
 * end sample (digital silence costs nothing). Otherwise its 4x points are
 * worked out (two channels at once), and the other twelve where the 4x
 * points, raised by kRise4, could reach the threshold. Either way the
 * result is the one every interval's 4x look would give. With
 * `exhaustive`: all 16 points of every interval. */
static double frame_peak(const Detector *d, int at, const double *in, double threshold, int track,
                         int *refined) {
    const double *window[2];
    double look[2][kLanes];
    double peak = 0.0;
    for (int c = 0; c < d->channels; c += 2) {
        const int n = c + 1 < d->channels ? 2 : 1;
        int need[2] = {0, 0};
        for (int i = 0; i < n; ++i) {
            window[i] = history_push(d->history + (size_t)(c + i) * 2 * kWindow, at, in[c + i]);
            const double most =
                window_bound(d->bound_state + (size_t)(c + i) * kBoundState, window[i][kWindow - 1]);
            const double t = track && peak > threshold ? peak : threshold;
            need[i] = d->exhaustive || !(most * d->bound_gain <= t);
        }
        if (n == 2 && need[0] && need[1]) {
#ifdef TRUEPEAK_AVX2
            if (d->wide) {
                dot4_pair_avx2(d->groups, window[0], window[1], look[0], look[1]);
            } else
#endif
            {
                dot4_pair(d->groups, window[0], window[1], look[0], look[1]);
            }
        } else {
            for (int i = 0; i < n; ++i) {
                if (need[i]) detector_dot4(d, d->groups, window[i], look[i]);
            }
        }
        for (int i = 0; i < n; ++i) {
            double p = fabs(window[i][kReach]);
            if (need[i]) {
                const double t = track && peak > threshold ? peak : threshold;
                p = lanes_peak(look[i], 3, p);
                if (d->exhaustive || !(p * kRise4 < t)) {
                    *refined = 1;
                    for (int g = 1; g < kGroups; ++g) {
                        double s[kLanes];
                        detector_dot4(d, d->groups + g * kGroupSize, window[i], s);
                        p = lanes_peak(s, kLanes, p);
                    }
                }
            }
            if (p > peak) peak = p;
        }
    }
    return peak;
}

/* --------------------------------------------------------------- limiter */

static int round_frames(double ms, double rate) {
    const double frames = floor(ms * 0.001 * rate + 0.5);
    return frames < 2.0 ? 2 : (int)frames;
}

int truepeak_init(TPLimiter *l, double sample_rate, int channels, double ceiling_dbtp,
                  double release_ms) {
    memset(l, 0, sizeof *l);
    if (!(sample_rate >= 8000.0 && sample_rate <= 768000.0)) return TRUEPEAK_BAD_RATE;
    if (channels < 1 || channels > 64) return TRUEPEAK_BAD_CHANNELS;
    if (!(ceiling_dbtp >= TRUEPEAK_MIN_CEILING_DBTP && ceiling_dbtp <= TRUEPEAK_MAX_CEILING_DBTP)) {
        return TRUEPEAK_BAD_CEILING;
    }
    if (!(release_ms >= TRUEPEAK_MIN_RELEASE_MS && release_ms <= TRUEPEAK_MAX_RELEASE_MS)) {
        return TRUEPEAK_BAD_RELEASE;
    }
    l->rate = sample_rate;
    l->channels = channels;
    l->ceiling_dbtp = ceiling_dbtp;
    l->release_ms = release_ms;
    l->ceiling = pow(10.0, ceiling_dbtp / 20.0);
    l->lookahead = round_frames(kLookaheadMs, sample_rate);
    l->box1 = (l->lookahead + 2) / 2;
    l->box2 = l->lookahead + 1 - l->box1;
    l->hold = l->lookahead + 2 * kReach + (int)floor(kHoldMs * 0.001 * sample_rate + 0.5);
    l->latency = 2 * kReach + l->lookahead - 1;
    l->release_coef = 1.0 - exp(-1.0 / (release_ms * 0.001 * sample_rate));
    l->min_gain = 1.0;
    return TRUEPEAK_OK;
}

void truepeak_set_output_step(TPLimiter *l, double step) {
    l->output_step = step > 0.0 ? step : 0.0;
}

/* The threshold for the ceiling, the margin and the output's rounding. */
static void set_threshold(TPLimiter *l) {
    l->threshold = l->ceiling * pow(10.0, -kMarginDb / 20.0) - l->output_step * taps_gain(l->coef);
    if (l->threshold < 0.25 * l->ceiling) l->threshold = 0.25 * l->ceiling;
}

void truepeak_reset(TPLimiter *l) {
    if (l->memory == NULL) return;
    memset(l->history, 0, sizeof(double) * (size_t)l->channels * 2 * kWindow);
    memset(l->line, 0, sizeof(double) * (size_t)l->latency * l->channels);
    memset(l->bound_state, 0, sizeof(double) * (size_t)l->channels * kBoundState);
    l->chunk_fill = l->chunk_at = 0;
    for (int i = 0; i < l->box1; ++i) l->avg1[i] = 1.0;
    for (int i = 0; i < l->box2; ++i) l->avg2[i] = 1.0;
    l->sum1 = l->box1;
    l->sum2 = l->box2;
    l->r = 1.0;
    l->history_at = l->line_at = l->min_head = l->min_count = l->avg1_at = l->avg2_at = 0;
    l->frame = 0;
    l->drained = 0;
    l->refined = 0;
    l->min_gain = 1.0;
}

int truepeak_set_ceiling(TPLimiter *l, double ceiling_dbtp) {
    if (!(ceiling_dbtp >= TRUEPEAK_MIN_CEILING_DBTP && ceiling_dbtp <= TRUEPEAK_MAX_CEILING_DBTP)) {
        return TRUEPEAK_BAD_CEILING;
    }
    l->ceiling_dbtp = ceiling_dbtp;
    l->ceiling = pow(10.0, ceiling_dbtp / 20.0);
    if (l->coef != NULL) set_threshold(l);
    return TRUEPEAK_OK;
}

int truepeak_prepare(TPLimiter *l) {
    if (l->channels < 1) return TRUEPEAK_BAD_CHANNELS;
    truepeak_release(l);
    const size_t coef_n = (size_t)(kPhases - 1) * kWindow;
    const size_t groups_n = (size_t)kGroups * kGroupSize;
    const size_t history_n = (size_t)l->channels * 2 * kWindow;
    const size_t bound_n = (size_t)l->channels * kBoundState;
    const size_t line_n = (size_t)l->latency * l->channels;
    const size_t total = coef_n + groups_n + history_n + bound_n + line_n + 2 * (size_t)l->hold +
                         (size_t)l->box1 + (size_t)l->box2;
    double *block = calloc(total, sizeof(double));
    if (block == NULL) return TRUEPEAK_NO_MEMORY;
    l->memory = block;
    l->min_at = (long long *)block; /* first: its own alignment is the block's */
    block += l->hold;
    l->coef = block;
    block += coef_n;
    l->groups = block;
    block += groups_n;
    l->history = block;
    block += history_n;
    l->bound_state = block;
    block += bound_n;
    l->line = block;
    block += line_n;
    l->min_value = block;
    block += l->hold;
    l->avg1 = block;
    block += l->box1;
    l->avg2 = block;
    make_coefficients(l->coef);
    make_groups(l->coef, l->groups);
    l->bound_gain = taps_gain(l->coef) * kBoundSlack;
    l->wide = wide_lanes();
    set_threshold(l);
    truepeak_reset(l);
    return TRUEPEAK_OK;
}

int truepeak_latency(const TPLimiter *l) { return l->latency; }

/* The hold: the smallest G of the last `hold` frames, in a queue of rising
 * minima (each G enters once and leaves once). */
static double hold_push(TPLimiter *l, double g) {
    const int h = l->hold;
    while (l->min_count > 0) {
        const int back = (l->min_head + l->min_count - 1) % h;
        if (l->min_value[back] < g) break;
        --l->min_count;
    }
    const int at = (l->min_head + l->min_count) % h;
    l->min_value[at] = g;
    l->min_at[at] = l->frame;
    ++l->min_count;
    while (l->min_at[l->min_head] <= l->frame - h) {
        l->min_head = (l->min_head + 1) % h;
        --l->min_count;
    }
    return l->min_value[l->min_head];
}

/* A moving average over a window of n values; the sum is worked out afresh
 * each time the window comes round, so rounding cannot pile up. */
static double average_push(double *window, int n, int *at, double *sum, double v) {
    *sum += v - window[*at];
    window[*at] = v;
    if (++*at == n) {
        *at = 0;
        double s = 0.0;
        for (int i = 0; i < n; ++i) s += window[i];
        *sum = s;
    }
    return *sum / n;
}

/* One frame through the detector, the gain stages and the line. */
static void limit_frame(TPLimiter *l, const double *in, double *out) {
    const int ch = l->channels;
    const Detector d = {l->groups, l->history, l->bound_state, l->bound_gain, ch, l->exhaustive, l->wide};
    int refined = 0;
    const double peak = frame_peak(&d, l->history_at, in, l->threshold, 0, &refined);
    if (++l->history_at == kWindow) l->history_at = 0;
    window_bound_step(l->bound_state, ch, &l->chunk_fill, &l->chunk_at);
    l->refined += refined;

    const double g = peak > l->threshold ? l->threshold / peak : 1.0;
    const double m = hold_push(l, g);
    l->r = m < l->r ? m : l->r + (m - l->r) * l->release_coef;
    const double a1 = average_push(l->avg1, l->box1, &l->avg1_at, &l->sum1, l->r);
    double s = average_push(l->avg2, l->box2, &l->avg2_at, &l->sum2, a1);
    if (s > 1.0) s = 1.0;
    if (s < l->min_gain) l->min_gain = s;

    double *slot = l->line + (size_t)l->line_at * ch;
    for (int c = 0; c < ch; ++c) {
        out[c] = slot[c] * s;
        slot[c] = in[c];
    }
    if (++l->line_at == l->latency) l->line_at = 0;
    ++l->frame;
}

int truepeak_process(TPLimiter *l, const double *in, int frames, double *out) {
    if (l->memory == NULL || frames < 0) return -1;
    const int ch = l->channels;
    for (int i = 0; i < frames; ++i) limit_frame(l, in + (size_t)i * ch, out + (size_t)i * ch);
    return frames;
}

int truepeak_finish(TPLimiter *l, double *out, int max_frames) {
    if (l->memory == NULL || max_frames < 0) return 0;
    double silence[64] = {0.0};
    int written = 0;
    while (written < max_frames && l->drained < l->latency) {
        limit_frame(l, silence, out + (size_t)written * l->channels);
        ++written;
        ++l->drained;
    }
    return written;
}

double truepeak_max_reduction_db(const TPLimiter *l) {
    return l->min_gain < 1.0 ? -20.0 * log10(l->min_gain) : 0.0;
}

void truepeak_release(TPLimiter *l) {
    free(l->memory);
    l->memory = NULL;
    l->coef = l->groups = l->history = l->bound_state = l->line = l->min_value = l->avg1 = l->avg2 = NULL;
    l->min_at = NULL;
}

/* ----------------------------------------------------------------- meter */

int truepeak_meter_init(TPMeter *m, int channels) {
    memset(m, 0, sizeof *m);
    if (channels < 1 || channels > 64) return TRUEPEAK_BAD_CHANNELS;
    const size_t coef_n = (size_t)(kPhases - 1) * kWindow;
    const size_t groups_n = (size_t)kGroups * kGroupSize;
    const size_t history_n = (size_t)channels * 2 * kWindow;
    double *block = calloc(coef_n + groups_n + history_n + (size_t)channels * kBoundState, sizeof(double));
    if (block == NULL) return TRUEPEAK_NO_MEMORY;
    m->channels = channels;
    m->memory = block;
    m->coef = block;
    m->groups = block + coef_n;
    m->history = m->groups + groups_n;
    m->bound_state = m->history + history_n;
    make_coefficients(m->coef);
    make_groups(m->coef, m->groups);
    m->bound_gain = taps_gain(m->coef) * kBoundSlack;
    m->wide = wide_lanes();
    return TRUEPEAK_OK;
}

void truepeak_meter_add(TPMeter *m, const double *in, long frames) {
    if (m->memory == NULL) return;
    const int ch = m->channels;
    const Detector d = {m->groups, m->history, m->bound_state, m->bound_gain, ch, m->exhaustive, m->wide};
    int refined = 0;
    for (long i = 0; i < frames; ++i) {
        const double p = frame_peak(&d, m->history_at, in + (size_t)i * ch, m->peak, 1, &refined);
        if (p > m->peak) m->peak = p;
        if (++m->history_at == kWindow) m->history_at = 0;
        window_bound_step(m->bound_state, ch, &m->chunk_fill, &m->chunk_at);
    }
    m->frames += frames;
}

double truepeak_meter_peak(const TPMeter *m) {
    if (m->memory == NULL) return 0.0;
    /* The intervals after the last frame that its samples still shape: the
     * history is run on with silence in a copy, every point looked at. */
    double peak = m->peak;
    for (int c = 0; c < m->channels; ++c) {
        double ring[2 * kWindow];
        memcpy(ring, m->history + (size_t)c * 2 * kWindow, sizeof ring);
        int at = m->history_at;
        for (int i = 0; i < kReach; ++i) {
            const double *window = history_push(ring, at, 0.0);
            double p = fabs(window[kReach]);
            for (int g = 0; g < kGroups; ++g) {
                double s[kLanes];
                dot4(m->groups + g * kGroupSize, window, s);
                p = lanes_peak(s, g == 0 ? 3 : kLanes, p);
            }
            if (p > peak) peak = p;
            if (++at == kWindow) at = 0;
        }
    }
    return peak;
}

void truepeak_meter_release(TPMeter *m) {
    free(m->memory);
    memset(m, 0, sizeof *m);
}

double truepeak_db(double amplitude) {
    return amplitude > 0.0 ? 20.0 * log10(amplitude) : -HUGE_VAL;
}
