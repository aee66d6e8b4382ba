// SPDX-License-Identifier: ISC
/* Look-ahead dynamic range controller for one sample stream.
 *
 * Levels, thresholds and gains are in the kit's level unit: 10*log10 of an
 * amplitude (half the usual decibel figure), so a threshold of -10 stands for
 * an amplitude of 0.1 and a gain G is the factor 10^(G/10).
 *
 * Per sample x of the undelayed input (the drain feeds silence):
 *   peak:  Xpeak = |x| > Xpeak ? (1 - AT - RT) * Xpeak + AT * |x|
 *                              : (1 - RT) * Xpeak
 *   rms:   Xrms  = (1 - TAV) * Xrms + TAV * x*x        (a mean square)
 *   A NaN or infinite x is not measured: the detectors take the silence
 *   value (the midpoint of extr) in its place, so that one bad sample cannot
 *   pin the peak at infinity or turn the mean square into NaN for the rest of
 *   the stream; the sample itself still goes through the delay and the gain
 *   to the output, and is counted in stats.nonfinite_samples. A square above
 *   DBL_MAX/4 (|x| above about 1e154) counts as DBL_MAX/4, so that the mean
 *   square stays finite (for TAV in 0 .. 1).
 * On samples 0, SRR, 2*SRR, ... of the whole stream the gain is computed:
 *   Lpeak = 10*log10(Xpeak), Lrms = 10*log10(Xrms) * 0.5 (an rms amplitude)
 *   static curve r_f, the first region that matches:
 *     limiter     Lpeak >= LT       -LS*|Lpeak - LT| - CS*(LT - CT)
 *     compressor  Lrms >= CT        -CS*|Lrms - CT|
 *     linear      ET < Lrms < CT    0
 *     expander    NT < Lrms <= ET   ES*|Lrms - ET|
 *     noise gate  Lrms <= NT        NS*|Lrms - NT| + ES*(ET - NT)
 *   (a term whose slope is exactly 0 contributes 0, so a ratio of 1 stays
 *   neutral even at a level of -infinity; a NaN level matches no region and
 *   keeps the previous factor)
 *   f = 10^(r_f/10), 0 where that is below the smallest normal double
 *   (DBL_MIN); k = RT if the new f exceeds the previous one by more than
 *   hyst (recovery), else AT; g = (1 - k) * g + k * f.
 * Output: 10^(GF/10) * (input delayed by D samples) * g.
 *
 * Arithmetic: inside each call subnormal numbers are flushed to zero, as
 * results and as operands (on x86-64 through the SSE control register, set
 * on entry and put back, the caller's flags, masks and rounding included,
 * before the call returns), with round-to-nearest and every exception
 * masked whatever the caller's settings. So the detectors, the factor and
 * the smoothed gain never hold a subnormal number (which costs a hundred
 * times a normal operation on many processors: silence after a signal
 * would otherwise decay into them and stay), an input sample below DBL_MIN
 * in magnitude counts as 0, and the results do not depend on the caller's
 * floating-point environment. Elsewhere the environment is held and
 * restored through <fenv.h>, and subnormal detector and gain values are set
 * to 0 between chunks of the block.
 *
 * Slopes: XS = 1 - 1/XR for each ratio XR (ratio 1: slope 0, no change).
 * Latency: floor(D) samples, given back by the drain (an empty block).
 * D must be 0 or at least 1 for the output to be as long as the input; other
 * values follow the delay stage (shorter output, never a read outside it).
 *
 * Ownership: the caller owns the DRCvar; the record owns its look-ahead line
 * from the first block until dynamics_release. Blocks returned by
 * dynamics_run are malloc'd and belong to the caller. One record, one stream,
 * one thread at a time.
 */
#ifndef SOUNDKIT_DYNAMICS_H
#define SOUNDKIT_DYNAMICS_H

#include <soundkit/delay.h>

#ifdef __cplusplus
extern "C" {
#endif

/* What the processor did, counted over the stream since dynamics_init (the
 * drain's computations included). */
typedef struct {
    long long gain_computations[6]; /* gain computations by DRCRegion (DRC_REGION_NONE: a NaN level) */
    long long nonfinite_samples;    /* NaN or +-Inf input samples seen (not measured by the detectors) */
    double min_gain;                /* smallest smoothed gain factor g reached since min_gain was last set
                                       (dynamics_init sets 1.0; a caller may set it to reset the minimum) */
    long long min_gain_at;          /* stream index (samples of the input stream, 0-based) of the gain
                                       computation that reached min_gain */
} DRCStats;

typedef struct {
    double D;         /* look-ahead delay, samples of the stream */
    double AT;        /* attack coefficient */
    double RT;        /* release coefficient */
    double TAV;       /* mean-square averaging coefficient */
    double NT;        /* noise-gate threshold, level units */
    double ET;        /* expander threshold, level units */
    double CT;        /* compressor threshold, level units */
    double LT;        /* limiter threshold, level units */
    double NR;        /* noise-gate ratio */
    double ER;        /* expander ratio */
    double CR;        /* compressor ratio */
    double LR;        /* limiter ratio */
    double NS;        /* noise-gate slope, 1 - 1/NR */
    double ES;        /* expander slope, 1 - 1/ER */
    double CS;        /* compressor slope, 1 - 1/CR */
    double LS;        /* limiter slope, 1 - 1/LR */
    double GF;        /* make-up gain, level units */
    /* The state between blocks: both entries of each pair hold the value
     * after the last sample (or gain computation) of the last block. */
    double Xpeak[2];  /* peak detector */
    double Xrms[2];   /* mean-square detector */
    double f[2];      /* static-curve gain factor of the last gain computation */
    double g[2];      /* smoothed gain factor */
    double hyst;      /* hysteresis of the attack/release choice, in factor */
    minmax extr;      /* signal range; its midpoint is the drain's silence */
    DelayBuffer delayBuf; /* the look-ahead line */
    double *delayOut; /* unused: NULL (dynamics_init sets it) */
    int delayOut_l;   /* unused: 0 (dynamics_init sets it) */
    int SRR;          /* the gain is computed on one sample in SRR (>= 1) */
    int c_srr;        /* position in the SRR cycle, persists across blocks */
    int at_or_rt;     /* unused: 0 (dynamics_init sets it) */
    double GF_factor; /* 10^(GF/10), computed once per stream */
    long long detector_samples; /* samples the detectors have taken: the stream's, then the
                                   drain's silence (the stream index of the next one) */
    double curve_cache[8]; /* the processor's own: the static curve's thresholds as detector
                              values, kept from block to block (dynamics_init clears it) */
    DRCStats stats;   /* counts and the deepest gain; the caller may reset them */
} DRCvar;

/* Stores the parameters, the slopes and the initial state (detectors 0,
 * f and g 1, counters and stats 0 but stats.min_gain 1, extr (1, -1), no
 * look-ahead line yet). Returns 0;
 * *error_code is not written. To reuse a record that has run, call
 * dynamics_release first: init does not free the old line. */
int dynamics_init(double D, int SRR, double AT, double RT, double TAV, double NT, double ET,
                  double CT, double LT, double NR, double ER, double CR, double LR, double GF,
                  double hyst, int *error_code, DRCvar *var);

/* Processes one block (input_length 0 drains). Returns a malloc'd block of
 * *output_length samples (possibly empty, still to be freed). On failure
 * returns NULL and sets *error_code: 1 when memory runs out, 2 when SRR < 1
 * or D cannot be a delay; the record is then unchanged (but for a look-ahead
 * line made on the first call). On success *error_code is left as it was. */
double *dynamics_run(double *input_signal, int input_length, int *output_length,
                     int *error_code, DRCvar *var);

/* The regions of the static curve, as dynamics_static_curve names them. */
typedef enum {
    DRC_REGION_NONE = 0, /* no region matches: a NaN level */
    DRC_REGION_LIMITER,
    DRC_REGION_COMPRESSOR,
    DRC_REGION_LINEAR,
    DRC_REGION_EXPANDER,
    DRC_REGION_NOISE_GATE
} DRCRegion;

/* The static curve alone, as the processor evaluates it: the gain r_f (level
 * units) that the levels Lpeak and Lrms ask for under var's thresholds and
 * slopes (set by dynamics_init). Returns the region that matched; for
 * DRC_REGION_NONE *gain is left as it was. Touches no state. */
DRCRegion dynamics_static_curve(const DRCvar *var, double Lpeak, double Lrms, double *gain);

/* How the factors f = 10^(r_f/10) are evaluated, for the whole process.
 * SCALAR is the reference: std::log10 and std::pow on each gain computation,
 * bit-for-bit the same on every x86-64 machine. The vector kernels evaluate whole
 * chunks of gain computations with a vector math library; the regions and
 * the attack/release choices are always exactly the reference's (uncertain
 * cases are handed back to it), and every output sample stays within 1e-12
 * relative (1e-15 absolute near zero) of the reference wherever the exponent
 * is well conditioned: |slope| * |level| up to about 1000 (e.g. slopes up to
 * 10 at levels down to -100, i.e. -200 dBFS). The best available kernel is
 * chosen on first use: AVX2 (with FMA) where the processor has it, else SSE2
 * on x86-64, else SCALAR. */
typedef enum {
    DRC_KERNEL_SCALAR = 0,
    DRC_KERNEL_SSE2,
    DRC_KERNEL_AVX2
} DRCKernel;

/* 1 if `kernel` can run here (built in, and supported by the processor). */
int dynamics_kernel_available(DRCKernel kernel);
/* The kernel in use. */
DRCKernel dynamics_kernel(void);
/* Selects a kernel for all records; 0, or 2 if it is not available (the
 * choice then stays as it was). Not to be called while a block is processed. */
int dynamics_set_kernel(DRCKernel kernel);

/* Frees the look-ahead line; the record can then be set up afresh. */
void dynamics_release(DRCvar *var);

/* The allocation-free core, for hosts that must not allocate per block.
 * dynamics_prepare makes the look-ahead line (the one allocation of a stream)
 * and returns an error code; dynamics_output_length tells how many samples
 * the next block of input_length gives (-1: invalid record); dynamics_process
 * writes them into out (which must not overlap the input) and returns their
 * count, or -1 for an invalid or unprepared record. */
int dynamics_prepare(DRCvar *var);
int dynamics_output_length(const DRCvar *var, int input_length);
int dynamics_process(const double *input_signal, int input_length, DRCvar *var, double *out);

/* dynamics_process with the detectors on a key stream (a side chain): the
 * input goes through the look-ahead line and gets the gain, as in
 * dynamics_process, while the detectors take key[0 .. input_length) in the
 * input's place, sample for sample (the same interleaving). Everything the
 * transfer above says of the detector input x holds for the key: a NaN or
 * infinite key sample counts as silence (and in stats.nonfinite_samples),
 * the drain (input_length 0; key may then be NULL) feeds them silence. The
 * gain thus follows the key, undelayed, while the input it acts on comes D
 * samples late: the look-ahead works on the key as on the input. With
 * key == input_signal this is dynamics_process exactly; the two calls may
 * alternate on one record. out must not overlap either stream. */
int dynamics_process_keyed(const double *input_signal, const double *key, int input_length,
                           DRCvar *var, double *out);

/* dynamics_process that also writes the smoothed gain factor g after each
 * sample the detectors take into gain: input_length values, or for the
 * drain (input_length 0) one per output sample. The samples and the state
 * are dynamics_process's, bit for bit; g is the factor the output sample of
 * the same index was multiplied by (with the make-up factor). For a caller
 * that follows the gain sample by sample (a meter, a plot) without cutting
 * the stream into blocks of one sample. */
int dynamics_process_gain(const double *input_signal, int input_length, DRCvar *var, double *out,
                          double *gain);

#ifdef __cplusplus
}
#endif

#endif /* SOUNDKIT_DYNAMICS_H */
