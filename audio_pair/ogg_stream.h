// SPDX-License-Identifier: ISC
/* The pages of an Ogg stream written to an output that the kit cannot go
 * back into (a pipe, standard output written in place), given the serial
 * number a finished file gets (audio_settle_ogg_serial): the hash of the
 * pages that start in the stream's first 64 KiB. Those pages are held until
 * the stream has passed them (or ends), then go out with that serial and
 * their checksums computed again; every later page goes out as soon as it
 * is whole. So the bytes are those of the file the same run writes.
 *
 * The buffers are made at the open (about 64 KiB plus three pages); writing
 * allocates nothing. Not safe for use by two threads at once.
 */
#ifndef SOUNDKIT_OGG_STREAM_H
#define SOUNDKIT_OGG_STREAM_H

typedef struct OggStream OggStream;

/* A stream writing to `fd`; NULL when memory ran out. */
OggStream *ogg_stream_open(int fd);

/* Takes n bytes of the stream as libsndfile writes them; returns n, or 0
 * when a write to `fd` failed (errno then the system's reason; every later
 * call fails too). */
long ogg_stream_write(OggStream *stream, const void *data, long n);

/* The system's reason for the first failed write (0: none). */
int ogg_stream_failure(const OggStream *stream);

/* The count of bytes taken so far: the stream's length and position as
 * libsndfile sees it. */
unsigned long long ogg_stream_position(const OggStream *stream);

/* Writes what is still held and frees the stream. 0 on success, -1 (errno
 * set) when that or an earlier write failed. */
int ogg_stream_finish(OggStream *stream);

/* Frees the stream without writing more (for error exits). */
void ogg_stream_free(OggStream *stream);

#endif /* SOUNDKIT_OGG_STREAM_H */
