// SPDX-License-Identifier: ISC
/* Block-wise delay of one sample stream, and the error texts of the kit.
 *
 * Transfer: output n = input n - d_time.
 *   d_time >= 1 (case A): a ring of L = ceil(d_time) slots, filled with the
 *     silence value (extr.max + extr.min) / 2 on the first call. With the
 *     fraction pt = d_time - floor(d_time),
 *       y[n] = (1 - pt) * x[n - floor(d_time)] + pt * x[n - floor(d_time) - 1],
 *     x[m] being silence for m < 0. Every non-empty block returns as many
 *     samples as it received; the drain returns the last floor(d_time).
 *   d_time < 1 (case B): with a = -trunc(d_time) and pt = d_time + a (the
 *     fraction, signed like d_time), the stream comes out advanced:
 *       pt == 0: y[m] = x[m + a]                                (a fewer)
 *       pt != 0: y[m] = (1 - pt) * x[m + a] + pt * x[m + a + 1] (a + 1 fewer)
 *     The samples skipped at the head of the stream may span several blocks,
 *     so a short first block comes back shorter or empty, never with a
 *     negative length. The drain returns nothing.
 * Any split of a stream into blocks gives the same output stream.
 * Latency: floor(d_time) samples at the drain for case A, none for case B.
 *
 * Ownership: the caller owns the DelayBuffer and every block it passes in.
 * The stage owns the line from the first call until delay_release. Blocks
 * returned by delay() are malloc'd and belong to the caller (free them).
 *
 * Errors: functions report through an error code; 0 is success. Texts come
 * from return_error_code(). One record serves one stream with one d_time and
 * one extr; it is not safe to share between threads.
 */
#ifndef SOUNDKIT_DELAY_H
#define SOUNDKIT_DELAY_H

#ifdef __cplusplus
extern "C" {
#endif

typedef const char *D_string;

/* Error texts indexed by code: 0 "OK", 1 "Not enough memory",
 * 2 "Invalid argument" (a d_time that cannot be represented as a line:
 * not finite, or of magnitude INT_MAX or more; a negative block length). */
extern const D_string err_string[];

/* Signal range; its midpoint is the silence value. */
typedef struct {
    double max;
    double min;
} minmax;

typedef struct {
    double *delayLineStart; /* first slot; NULL until the first call, which
                               allocates the line (or, for a whole delay
                               <= 0, sets a mark that owns no storage) */
    double *delayLineEnd;   /* one past the last slot */
    double *delayReadPtr;   /* oldest sample: read next, then overwritten */
    int delaySkip;          /* case B: samples still to be dropped from the
                               head of the stream; set by the first call */
} DelayBuffer;

/* Delays one block. input_length 0 drains (input is then not read).
 * Returns a malloc'd block of *output_length samples (possibly 0 samples,
 * still to be freed), or NULL with *error_code set (1: no memory, the record
 * is left unstarted if the line could not be made; 2: invalid argument).
 * *error_code is set to 0 at the start of every call. */
double *delay(double *input, int input_length, double d_time, DelayBuffer *d,
              minmax extr, int *output_length, int *error_code);

/* The text for an error code; "Unknown error" for a code outside the table. */
D_string return_error_code(int error_code);

/* Frees the line (never the storage-less mark of a whole delay <= 0) and
 * returns the record to unstarted. Safe on an unstarted record. */
void delay_release(DelayBuffer *d);

/* The allocation-free core, for hosts that must not allocate per block.
 *
 * delay_prepare: makes the line on an unstarted record (the only allocation
 * of a stream; does nothing on a started one). Returns an error code.
 * delay_output_length: how many samples the next call with input_length will
 * produce, or -1 for an invalid argument. Valid before and after prepare.
 * delay_process: the block itself into out, which must hold
 * delay_output_length(...) samples; the record must be prepared. input and out
 * must not overlap. Returns the number of samples written. */
int delay_prepare(DelayBuffer *d, double d_time, minmax extr);
int delay_output_length(const DelayBuffer *d, int input_length, double d_time);
int delay_process(const double *input, int input_length, double d_time,
                  DelayBuffer *d, double *out);

#ifdef __cplusplus
}
#endif

#endif /* SOUNDKIT_DELAY_H */
