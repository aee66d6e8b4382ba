/* SPDX-License-Identifier: ISC */
/* The display meter: BS.1770-4 Annex 2's 4x true-peak look (see truepeak.h). */
#include "truepeak.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

enum {
    kTaps = 12,            /* per phase */
    kHistory = kTaps - 1,  /* samples an output needs before its newest */
    kBlock = 256,          /* frames taken at a time into the work buffer */
    kSpan = kHistory + kBlock,
    kChunk = 8,            /* outputs under one bound */
    kSpanChunks = (kSpan + kChunk - 1) / kChunk
};

/* BS.1770-4 Annex 2, table 1: the interpolator's first two phases, newest
 * sample first; the last two are these reversed (the filter is symmetric).
 * Phase p's point lies (2p + 1)/8 of a sample after the sample 6 back. */
static const double kPhase0[kTaps] = {
    0.0017089843750,  0.0109863281250, -0.0196533203125, 0.0332031250000,
    -0.0594482421875, 0.1373291015625, 0.9721679687500,  -0.1022949218750,
    0.0476074218750,  -0.0266113281250, 0.0148925781250, -0.0083007812500};
static const double kPhase1[kTaps] = {
    -0.0291748046875, 0.0292968750000, -0.0517578125000, 0.0891113281250,
    -0.1665039062500, 0.4650878906250, 0.7797851562500,  -0.2003173828125,
    0.1015625000000,  -0.0582275390625, 0.0330810546875, -0.0189208984375};

/* The largest sum of |taps| of a phase (phases 1 and 2: 2.0228271484375,
 * exact in binary), with room for the rounding of a 12-term sum. A point
 * is at most this times the largest |sample| of its window. */
static const double kBoundGain = 2.0228271484375 * (1.0 + 1e-9);

typedef double v4 __attribute__((vector_size(4 * sizeof(double))));

/* The taps by window position (oldest sample first), the four phases in
 * the lanes of each. */
typedef struct {
    double lane[kTaps][4];
} Taps;

static Taps make_taps(void) {
    Taps t;
    for (int i = 0; i < kTaps; ++i) {
        const int j = kTaps - 1 - i; /* the table's index: newest first */
        t.lane[i][0] = kPhase0[j];
        t.lane[i][1] = kPhase1[j];
        t.lane[i][2] = kPhase1[kTaps - 1 - j];
        t.lane[i][3] = kPhase0[kTaps - 1 - j];
    }
    return t;
}

/* The largest |point| of the outputs first ... last - 1 of a channel's work
 * buffer (output f reads x[f ... f + 11]), and peak if larger. Each lane
 * sums its products in tap order, a multiply then an add (no FMA), so the
 * two-lane and four-lane builds give the same bits. */
#define POINTS_BODY                                                  \
    for (int f = first; f < last; ++f) {                             \
        const double *w = x + f;                                     \
        v4 s = {0.0, 0.0, 0.0, 0.0};                                 \
        for (int i = 0; i < kTaps; ++i) {                            \
            v4 c;                                                    \
            memcpy(&c, t->lane[i], sizeof c);                        \
            const v4 wi = {w[i], w[i], w[i], w[i]};                  \
            s += c * wi;                                             \
        }                                                            \
        for (int k = 0; k < 4; ++k) {                                \
            const double v = fabs(s[k]);                             \
            if (v > peak) peak = v;                                  \
        }                                                            \
    }                                                                \
    return peak;

static double points_peak(const Taps *t, const double *x, int first, int last, double peak) {
    POINTS_BODY
}

#if defined(__x86_64__) || defined(__i386__)
#define DISPLAY_AVX2 1
__attribute__((target("avx2"))) static double points_peak_avx2(const Taps *t, const double *x,
                                                               int first, int last, double peak) {
    POINTS_BODY
}
#endif
#undef POINTS_BODY

typedef struct {
    Taps taps;
    double work[]; /* channels x kSpan */
} Memory;

int truepeak_display_init(TPDisplayMeter *m, int channels) {
    memset(m, 0, sizeof *m);
    if (channels < 1 || channels > 64) return TRUEPEAK_BAD_CHANNELS;
    Memory *memory = calloc(1, sizeof(Memory) + sizeof(double) * (size_t)channels * kSpan);
    if (memory == NULL) return TRUEPEAK_NO_MEMORY;
    memory->taps = make_taps();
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
    memset(memory->work, 0, sizeof(double) * (size_t)m->channels * kSpan);
    m->peak = 0.0;
}

/* Up to kBlock frames: each channel's samples after its history, then the
 * points of every chunk of outputs whose window bound could pass the
 * reading (which already holds the samples' own peak). */
static void add_block(TPDisplayMeter *m, const double *in, int frames) {
    Memory *memory = m->memory;
    const int ch = m->channels;
    double peak = m->peak;
    for (int c = 0; c < ch; ++c) {
        double *x = memory->work + (size_t)c * kSpan;
        for (int f = 0; f < frames; ++f) {
            const double v = in[(size_t)f * ch + c];
            x[kHistory + f] = isfinite(v) ? v : 0.0;
        }
        for (int f = 0; f < frames; ++f) {
            const double v = fabs(x[kHistory + f]);
            if (v > peak) peak = v;
        }
    }
    for (int c = 0; c < ch; ++c) {
        double *x = memory->work + (size_t)c * kSpan;
        const int used = kHistory + frames;
        /* chunk_max[q]: the largest |sample| of x[8q ... 8q + 7] */
        double chunk_max[kSpanChunks + 2];
        const int chunks = (used + kChunk - 1) / kChunk;
        for (int q = 0; q < chunks; ++q) {
            const int end = (q + 1) * kChunk < used ? (q + 1) * kChunk : used;
            double most = 0.0;
            for (int i = q * kChunk; i < end; ++i) {
                const double v = fabs(x[i]);
                most = v > most ? v : most;
            }
            chunk_max[q] = most;
        }
        chunk_max[chunks] = chunk_max[chunks + 1] = 0.0;
        /* The outputs 8q ... 8q + 7 read x[8q ... 8q + 18]: chunks q, q + 1, q + 2. */
        for (int q = 0; q * kChunk < frames; ++q) {
            double most = chunk_max[q];
            if (chunk_max[q + 1] > most) most = chunk_max[q + 1];
            if (chunk_max[q + 2] > most) most = chunk_max[q + 2];
            if (!m->exhaustive && most * kBoundGain <= peak) continue;
            const int first = q * kChunk;
            const int last = first + kChunk < frames ? first + kChunk : frames;
#ifdef DISPLAY_AVX2
            if (m->wide) {
                peak = points_peak_avx2(&memory->taps, x, first, last, peak);
                continue;
            }
#endif
            peak = points_peak(&memory->taps, x, first, last, peak);
        }
        memmove(x, x + frames, sizeof(double) * kHistory);
    }
    m->peak = peak;
}

void truepeak_display_add(TPDisplayMeter *m, const double *in, long frames) {
    if (m->memory == NULL) return;
    for (long at = 0; at < frames; at += kBlock) {
        const long left = frames - at;
        add_block(m, in + (size_t)at * m->channels, left < kBlock ? (int)left : kBlock);
    }
}

void truepeak_display_release(TPDisplayMeter *m) {
    free(m->memory);
    memset(m, 0, sizeof *m);
}
