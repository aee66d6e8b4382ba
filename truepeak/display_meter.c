/* SPDX-License-Identifier: ISC */
/* The display meter: BS.1770-4 Annex 2's 4x true-peak look (see truepeak.h). */
#include "truepeak.h"

#include <float.h>
#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

enum {
    kTaps = 12,               /* per phase */
    kHistory = kTaps - 1,     /* samples an output needs before its own */
    kLanes = 8,               /* outputs worked out together, and under one bound */
    /* frames taken at a time into the work buffer: a whole host block of
     * the usual size, so that the floor the chunks are skipped under is the
     * whole block's sample peak */
    kBlock = 512,
    kChunks = kBlock / kLanes,
    /* chunks whose lowest and highest samples are found, eight at a time:
     * the block's chunks and the two after the last (a window's) */
    kSpanChunks = (kChunks + 2 + kLanes - 1) / kLanes * kLanes,
    /* per channel: the history, the block, and a zeroed tail up to those
     * chunks' end */
    kSpan = kSpanChunks * kLanes
};

/* BS.1770-4 Annex 2, table 1: the interpolator's first two phases, newest
 * sample first; the last two are these reversed (the filter is symmetric).
 * Phase p's point lies (2p + 1)/8 of a sample after the sample 6 back. */
static const float kPhase0[kTaps] = {
    0.0017089843750f,  0.0109863281250f, -0.0196533203125f, 0.0332031250000f,
    -0.0594482421875f, 0.1373291015625f, 0.9721679687500f,  -0.1022949218750f,
    0.0476074218750f,  -0.0266113281250f, 0.0148925781250f, -0.0083007812500f};
static const float kPhase1[kTaps] = {
    -0.0291748046875f, 0.0292968750000f, -0.0517578125000f, 0.0891113281250f,
    -0.1665039062500f, 0.4650878906250f, 0.7797851562500f,  -0.2003173828125f,
    0.1015625000000f,  -0.0582275390625f, 0.0330810546875f, -0.0189208984375f};

/* A point's bound from its window. With the window's samples within
 * c - h ... c + h (c the middle of its lowest and highest, h half their
 * distance), a phase's point sum(t_i x_i) = c sum(t_i) + sum(t_i (x_i - c))
 * is at most |c| |sum(t_i)| + h sum(|t_i|) in magnitude: the phase's
 * gain at DC and its sum of |taps| (exact in binary, from the table):
 * phases 0 and 3 1.0015869140625 and 1.4342041015625, phases 1 and 2
 * 0.9730224609375 and 2.0228271484375. Loud low-frequency material (a
 * window near one level) is thus bounded near its level, not at twice
 * its peak. The float sum of 12 products is within 12 * 2^-24 (relative,
 * about 7.2e-7) of sum(|t_i x_i|) <= 2.0228271484375 * (largest |sample|)
 * of the exact point, and the bound, worked out in floats, is within
 * 6 * 2^-24 of its exact value: the slack (1e-5 of the largest |sample|
 * times 2.0228271484375, over six times both) covers the two. Among
 * subnormal numbers a float operation errs by up to 2^-150 absolute
 * instead: the point's 24 operations and the bound's few by less than
 * 2^-144, which the second slack, 2^-140, covers. */
static const float kDcGain03 = 1.0015869140625f, kTapSum03 = 1.4342041015625f;
static const float kDcGain12 = 0.9730224609375f, kTapSum12 = 2.0228271484375f;
static const float kBoundSlack = 2.0228271484375e-5f;
static const float kSubnormalSlack = 0x1p-140f;

typedef float v8 __attribute__((vector_size(kLanes * sizeof(float))));
typedef int32_t v8i __attribute__((vector_size(kLanes * sizeof(int32_t))));

/* Each tap in all lanes, by phase and window position (oldest sample
 * first), and the channels' work buffers (read and written unaligned). */
typedef float Taps[4][kTaps][kLanes];
typedef struct {
    Taps taps;
    float work[]; /* channels x kSpan */
} Memory;

static void make_taps(Memory *memory) {
    for (int i = 0; i < kTaps; ++i) {
        const int j = kTaps - 1 - i; /* the table's index: newest first */
        const float c[4] = {kPhase0[j], kPhase1[j], kPhase1[kTaps - 1 - j], kPhase0[kTaps - 1 - j]};
        for (int p = 0; p < 4; ++p) {
            for (int lane = 0; lane < kLanes; ++lane) memory->taps[p][i][lane] = c[p];
        }
    }
}

/* The helpers below are always inlined (also unoptimised, and into the
 * AVX2 functions): a 32-byte vector never crosses a call, whose ABI would
 * differ between the two builds (GCC's warning of it is off here). */
#pragma GCC diagnostic ignored "-Wpsabi"
#define VECTOR_HELPER static inline __attribute__((always_inline))

VECTOR_HELPER v8 load8(const float *x) {
    v8 v;
    memcpy(&v, x, sizeof v);
    return v;
}

VECTOR_HELPER v8 abs8(v8 v) {
    v8i bits;
    memcpy(&bits, &v, sizeof bits);
    bits &= 0x7fffffff;
    memcpy(&v, &bits, sizeof v);
    return v;
}

/* a where `take_a` is set, else b, lane by lane. */
VECTOR_HELPER v8 select8(v8i take_a, v8 a, v8 b) {
    v8i ai, bi;
    memcpy(&ai, &a, sizeof ai);
    memcpy(&bi, &b, sizeof bi);
    const v8i picked = (ai & take_a) | (bi & ~take_a);
    memcpy(&a, &picked, sizeof a);
    return a;
}

VECTOR_HELPER v8 max8(v8 a, v8 b) { return select8(a > b, a, b); }

VECTOR_HELPER v8 min8(v8 a, v8 b) { return select8(a < b, a, b); }

/* The lowest and the highest lane of each of v[0 ... 7], in lane j of
 * *lo and *hi: three rounds of halving, two vectors into one each. */
VECTOR_HELPER void lowest_highest8(const v8 v[kLanes], v8 *lo, v8 *hi) {
    v8 l4[4], h4[4], l2[2], h2[2];
    for (int j = 0; j < 4; ++j) {
        /* lanes 0-3: the halves of v[2j] folded; 4-7: those of v[2j + 1] */
        const v8 a = __builtin_shuffle(v[2 * j], v[2 * j + 1], (v8i){0, 1, 2, 3, 8, 9, 10, 11});
        const v8 b = __builtin_shuffle(v[2 * j], v[2 * j + 1], (v8i){4, 5, 6, 7, 12, 13, 14, 15});
        l4[j] = min8(a, b);
        h4[j] = max8(a, b);
    }
    for (int j = 0; j < 2; ++j) {
        /* lanes 0-1: v[4j], 2-3: v[4j + 2], 4-5: v[4j + 1], 6-7: v[4j + 3] */
        const v8i even = {0, 1, 8, 9, 4, 5, 12, 13}, odd = {2, 3, 10, 11, 6, 7, 14, 15};
        l2[j] = min8(__builtin_shuffle(l4[2 * j], l4[2 * j + 1], even),
                     __builtin_shuffle(l4[2 * j], l4[2 * j + 1], odd));
        h2[j] = max8(__builtin_shuffle(h4[2 * j], h4[2 * j + 1], even),
                     __builtin_shuffle(h4[2 * j], h4[2 * j + 1], odd));
    }
    /* lanes: v[0], v[2], v[4], v[6], v[1], v[3], v[5], v[7]; then in order */
    const v8i even = {0, 2, 8, 10, 4, 6, 12, 14}, odd = {1, 3, 9, 11, 5, 7, 13, 15};
    const v8i order = {0, 4, 1, 5, 2, 6, 3, 7};
    *lo = __builtin_shuffle(min8(__builtin_shuffle(l2[0], l2[1], even),
                                 __builtin_shuffle(l2[0], l2[1], odd)), order);
    *hi = __builtin_shuffle(max8(__builtin_shuffle(h2[0], h2[1], even),
                                 __builtin_shuffle(h2[0], h2[1], odd)), order);
}

/* Lane j: whether the window of lowest lo[j] and highest hi[j] may hold a
 * point above `floor` (the bound above, in floats). A window of zeros
 * holds none: its points are all exactly 0. */
VECTOR_HELPER v8i may_pass8(v8 lo, v8 hi, float floor) {
    const v8 half = {0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f};
    const v8 zero = {0};
    const v8 c = abs8((hi + lo) * half), h = (hi - lo) * half;
    const v8 most = max8(hi, -lo);
    const v8 b03 = c * kDcGain03 + h * kTapSum03, b12 = c * kDcGain12 + h * kTapSum12;
    const v8 bound = max8(b03, b12) + (most * kBoundSlack + kSubnormalSlack);
    const v8 f = {floor, floor, floor, floor, floor, floor, floor, floor};
    return (bound > f) & (most > zero);
}

VECTOR_HELPER float hmax8(v8 v) {
    v = max8(v, __builtin_shuffle(v, (v8i){4, 5, 6, 7, 0, 1, 2, 3}));
    v = max8(v, __builtin_shuffle(v, (v8i){2, 3, 0, 1, 6, 7, 4, 5}));
    v = max8(v, __builtin_shuffle(v, (v8i){1, 0, 3, 2, 5, 4, 7, 6}));
    return v[0];
}

/* x, NaN and infinity as 0. */
VECTOR_HELPER v8 finite8(v8 x) {
    const v8 big = {FLT_MAX, FLT_MAX, FLT_MAX, FLT_MAX, FLT_MAX, FLT_MAX, FLT_MAX, FLT_MAX};
    const v8i keep = abs8(x) <= big;
    v8i bits;
    memcpy(&bits, &x, sizeof bits);
    bits &= keep;
    memcpy(&x, &bits, sizeof x);
    return x;
}

/* One channel's block of `frames` (x: its history, then the block, then
 * zeros, all finite): the largest |point| of the chunks of 8 outputs
 * (output f reads x[f ... f + 11]) whose window bound could pass `floor`,
 * and floor if larger. Each lane sums its products in tap order, a
 * multiply then an add (no FMA), so the two builds give the same bits. */
#define CHANNEL_PEAK_BODY                                                          \
    const int chunks = (frames + kLanes - 1) / kLanes;                             \
    /* each chunk's lowest and highest sample, eight chunks at a time, as far */  \
    /* as the last group of windows reads (two chunks past its eight) */          \
    const int groups_end = (chunks - 1) / kLanes * kLanes + kLanes + 2;            \
    float chunk_lo[kSpanChunks], chunk_hi[kSpanChunks];                            \
    for (int q = 0; q < groups_end; q += kLanes) {                                 \
        v8 v[kLanes], lo, hi;                                                      \
        for (int j = 0; j < kLanes; ++j) v[j] = load8(x + (q + j) * kLanes);       \
        lowest_highest8(v, &lo, &hi);                                              \
        memcpy(chunk_lo + q, &lo, sizeof lo);                                      \
        memcpy(chunk_hi + q, &hi, sizeof hi);                                      \
    }                                                                              \
    /* the largest float at or under floor: a window bounded by it cannot */      \
    /* pass floor */                                                               \
    float floor_f = (float)floor;                                                  \
    if ((double)floor_f > floor) floor_f = nextafterf(floor_f, 0.0f);              \
    v8 peak = {0};                                                                 \
    for (int q0 = 0; q0 < chunks; q0 += kLanes) {                                  \
        /* outputs 8q ... 8q + 7 read x[8q ... 8q + 18]: chunks q to q + 2 */      \
        const v8 lo = min8(min8(load8(chunk_lo + q0), load8(chunk_lo + q0 + 1)),   \
                           load8(chunk_lo + q0 + 2));                              \
        const v8 hi = max8(max8(load8(chunk_hi + q0), load8(chunk_hi + q0 + 1)),   \
                           load8(chunk_hi + q0 + 2));                              \
        const v8i pass = may_pass8(lo, hi, floor_f);                               \
        const int in_group = chunks - q0 < kLanes ? chunks - q0 : kLanes;          \
        for (int j = 0; j < in_group; ++j) {                                       \
            if (!exhaustive && !pass[j]) continue;                                 \
            const int q = q0 + j;                                                  \
            const float *w = x + q * kLanes;                                       \
            v8 s0 = {0}, s1 = {0}, s2 = {0}, s3 = {0};                             \
            for (int i = 0; i < kTaps; ++i) {                                      \
                const v8 xi = load8(w + i);                                        \
                s0 += load8((*taps)[0][i]) * xi;                                   \
                s1 += load8((*taps)[1][i]) * xi;                                   \
                s2 += load8((*taps)[2][i]) * xi;                                   \
                s3 += load8((*taps)[3][i]) * xi;                                   \
            }                                                                      \
            v8 most4 = max8(max8(abs8(s0), abs8(s1)), max8(abs8(s2), abs8(s3)));   \
            if (q == chunks - 1 && frames % kLanes != 0) {                         \
                /* lanes past the block's end: outputs of the next call */         \
                for (int lane = frames % kLanes; lane < kLanes; ++lane) most4[lane] = 0.0f; \
            }                                                                      \
            peak = max8(peak, most4);                                              \
        }                                                                          \
    }                                                                              \
    const double found = hmax8(peak);                                              \
    return found > floor ? found : floor;

/* A channel's samples into its work buffer after the history (a NaN or
 * infinity as 0), zeros after them (the chunks' lowest and highest samples
 * are found up to the span's end); returns their largest |sample|. */
#define TAKE_SAMPLES_BODY                                                          \
    v8 most = {0};                                                                 \
    int f = 0;                                                                     \
    for (; f + kLanes <= frames; f += kLanes) {                                    \
        const v8 v = finite8(load8(src + f));                                      \
        memcpy(x + kHistory + f, &v, sizeof v);                                    \
        most = max8(most, abs8(v));                                                \
    }                                                                              \
    float tail = 0.0f;                                                             \
    for (; f < frames; ++f) {                                                      \
        const float v = fabsf(src[f]) <= FLT_MAX ? src[f] : 0.0f;                  \
        x[kHistory + f] = v;                                                       \
        if (fabsf(v) > tail) tail = fabsf(v);                                      \
    }                                                                              \
    memset(x + kHistory + frames, 0, sizeof(float) * (kSpan - kHistory - frames)); \
    const float peak = hmax8(most);                                                \
    return peak > tail ? peak : tail;

static double take_samples(float *x, const float *src, int frames) { TAKE_SAMPLES_BODY }

static double channel_peak(const Taps *taps, const float *x, int frames, double floor,
                           int exhaustive) {
    CHANNEL_PEAK_BODY
}

#if defined(__x86_64__) || defined(__i386__)
#define DISPLAY_AVX2 1
__attribute__((target("avx2"))) static double take_samples_avx2(float *x, const float *src,
                                                                int frames) {
    TAKE_SAMPLES_BODY
}

__attribute__((target("avx2"))) static double channel_peak_avx2(const Taps *taps, const float *x,
                                                                int frames, double floor,
                                                                int exhaustive) {
    CHANNEL_PEAK_BODY
}
#endif
#undef CHANNEL_PEAK_BODY
#undef TAKE_SAMPLES_BODY

int truepeak_display_init(TPDisplayMeter *m, int channels) {
    memset(m, 0, sizeof *m);
    if (channels < 1 || channels > 64) return TRUEPEAK_BAD_CHANNELS;
    Memory *memory = calloc(1, sizeof(Memory) + sizeof(float) * (size_t)channels * kSpan);
    if (memory == NULL) return TRUEPEAK_NO_MEMORY;
    make_taps(memory);
    m->memory = memory;
    m->channels = channels;
#ifdef DISPLAY_AVX2
    __builtin_cpu_init();
    m->wide = __builtin_cpu_supports("avx2") ? 1 : 0;
#endif
    return TRUEPEAK_OK;
}

void truepeak_display_reset(TPDisplayMeter *m) {
    if (m->memory == NULL) return;
    Memory *memory = m->memory;
    memset(memory->work, 0, sizeof(float) * (size_t)m->channels * kSpan);
    m->peak = 0.0;
}

/* Up to kBlock frames: each channel's samples after its history, their
 * peak, then the points where they could pass it (or the points found in
 * the channels before). */
static void add_block(TPDisplayMeter *m, const float *const *in, long offset, int frames) {
    Memory *memory = m->memory;
    double floor = m->peak;
    for (int c = 0; c < m->channels; ++c) {
        float *x = memory->work + (size_t)c * kSpan;
        double most;
#ifdef DISPLAY_AVX2
        if (m->wide) {
            most = take_samples_avx2(x, in[c] + offset, frames);
        } else
#endif
        {
            most = take_samples(x, in[c] + offset, frames);
        }
        if (most > floor) floor = most;
    }
    double peak = floor;
    for (int c = 0; c < m->channels; ++c) {
        float *x = memory->work + (size_t)c * kSpan;
        double p;
#ifdef DISPLAY_AVX2
        if (m->wide) {
            p = channel_peak_avx2((const Taps *)&memory->taps, x, frames, peak, m->exhaustive);
        } else
#endif
        {
            p = channel_peak((const Taps *)&memory->taps, x, frames, peak, m->exhaustive);
        }
        if (p > peak) peak = p;
        memmove(x, x + frames, sizeof(float) * kHistory);
    }
    m->peak = peak;
}

void truepeak_display_add(TPDisplayMeter *m, const float *const *channels, long frames) {
    if (m->memory == NULL) return;
    for (long at = 0; at < frames; at += kBlock) {
        const long left = frames - at;
        add_block(m, channels, at, left < kBlock ? (int)left : kBlock);
    }
}

double truepeak_display_peak(const TPDisplayMeter *m) {
    if (m->memory == NULL) return 0.0;
    const Memory *memory = m->memory;
    double peak = m->peak;
    for (int c = 0; c < m->channels; ++c) {
        /* the history, then silence: the outputs still to come */
        float x[2 * kHistory + 1] = {0};
        memcpy(x, memory->work + (size_t)c * kSpan, sizeof(float) * kHistory);
        for (int f = 0; f < kHistory; ++f) {
            for (int p = 0; p < 4; ++p) {
                float s = 0.0f;
                for (int i = 0; i < kTaps; ++i) s += memory->taps[p][i][0] * x[f + 1 + i];
                if (fabsf(s) > peak) peak = fabsf(s);
            }
        }
    }
    return peak;
}

void truepeak_display_release(TPDisplayMeter *m) {
    free(m->memory);
    memset(m, 0, sizeof *m);
}
