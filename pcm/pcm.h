// SPDX-License-Identifier: ISC
/* Reading and writing doubles through libsndfile, with the kit's own
 * conversion for 16-bit PCM: the same values read and the same bytes
 * written as sf_read_double and sf_write_double give, in vector
 * instructions where libsndfile converts one sample at a time. With
 * libsndfile's normalisation on, a sample s reads as s / 32768, and with
 * clipping on a double x writes as the upper 16 bits of lrint(x * 2^31)
 * (0x7FFF for x * 2^31 >= 2^31 - 1, -0x8000 for x * 2^31 <= -2^31 and for a
 * NaN), which is how libsndfile 1.2 writes it.
 *
 * The conversion is the kit's for 16-bit PCM in WAV, WAVEX, W64, RF64 and
 * AIFF files. Files of other encodings or containers, or with libsndfile's
 * normalisation or (for writing) clipping set otherwise, go to libsndfile
 * as they are. Neither function allocates; the samples move through a small
 * buffer on the stack. Both return what sf_read_double / sf_write_double
 * return (items read or written; fewer at the end of the file or on an
 * error, which sf_error then tells).
 *
 * double_to_flac gives the integers libsndfile's FLAC writer hands its
 * encoder, for the FLAC stream the file pair writes to a pipe itself. */
#ifndef SOUNDKIT_PCM_H
#define SOUNDKIT_PCM_H

#include <sndfile.h>

#ifdef __cplusplus
extern "C" {
#endif

sf_count_t pcm_read_double(SNDFILE *file, double *samples, sf_count_t items);
sf_count_t pcm_write_double(SNDFILE *file, const double *samples, sf_count_t items);

/* The conversions alone, on n samples. */
void pcm16_to_double(const short *in, double *out, int n);
void double_to_pcm16(const double *in, short *out, int n);

/* Doubles to the integers of a FLAC stream of `bits` (8, 16 or 24) bits a
 * sample, as libsndfile 1.2's FLAC writer converts them with clipping on: x
 * scaled by 2^(bits-1), 2^(bits-1) - 1 at or above that, -2^(bits-1) at or
 * below that, else rounded to the nearest (lrint: halves to even). A NaN
 * gives the integer indefinite value (INT32_MIN) as libsndfile's conversion
 * does, which the FLAC encoder refuses as out of range, so the write fails
 * as it does in a file. */
void double_to_flac(const double *in, int *out, int n, int bits);

#ifdef __cplusplus
}
#endif

#endif /* SOUNDKIT_PCM_H */
