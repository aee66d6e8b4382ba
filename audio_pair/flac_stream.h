// SPDX-License-Identifier: ISC
/* A FLAC stream written to a pipe or another output that cannot seek.
 *
 * libsndfile's FLAC writer goes back to the start when it finishes, to write
 * the stream info (length, frame sizes, MD5) it only then knows; on a pipe
 * that rewrite would land after the last frame. This writer runs libFLAC's
 * stream encoder without a seek callback, so the stream info stays as the
 * encoder writes it first: total samples 0 (unknown), frame sizes and MD5
 * zero, which decoders take as a stream of unknown length. Everything else
 * is as libsndfile writes a FLAC file: the same compression level (5,
 * libsndfile's default), the same metadata (libFLAC's vorbis comment with
 * its vendor string) and the same conversion of doubles to integers, so the
 * frames are byte for byte those of the file.
 *
 * The encoder and its buffer are made at the open; writing allocates
 * nothing. Not safe for use by two threads at once.
 */
#ifndef SOUNDKIT_FLAC_STREAM_H
#define SOUNDKIT_FLAC_STREAM_H

#include <sndfile.h>

typedef struct FlacStream FlacStream;

/* Starts a stream on `fd` for `info`'s channels, rate and encoding (FLAC in
 * 8, 16 or 24-bit PCM) and writes its header. NULL on failure, with
 * *write_errno the system's reason when the header's write failed (0 when
 * the format was refused or memory ran out; *no_memory then says which). */
FlacStream *flac_stream_open(int fd, const SF_INFO *info, int *write_errno, int *no_memory);

/* Encodes `items` samples (whole frames). Returns the count taken: fewer
 * when a write failed, errno then the system's reason (0 when the encoder
 * refused the samples). */
sf_count_t flac_stream_write(FlacStream *stream, const double *samples, sf_count_t items);

/* Encodes the last, partial block and frees the stream. 0 on success, -1
 * (errno set as for a write) when that or an earlier write failed. */
int flac_stream_finish(FlacStream *stream);

/* Frees the stream without writing more (for error exits). */
void flac_stream_discard(FlacStream *stream);

#endif /* SOUNDKIT_FLAC_STREAM_H */
