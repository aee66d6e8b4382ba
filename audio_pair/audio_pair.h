// SPDX-License-Identifier: ISC
/* The input/output file pair that every program of the kit opens.
 *
 * The input is opened for reading, its format must also be writable, and the
 * output is created in exactly that format (container, encoding, sample rate,
 * channel count). Samples travel as doubles normalised to -1.0 ... +1.0, as one
 * interleaved stream. Integer outputs saturate at full scale; float and double
 * outputs keep values beyond +-1.0.
 *
 * The file is read and written in large batches of whole frames, whatever
 * the block size the program works in, so a small block costs no system call.
 * Two background threads read the next batches and write the last ones
 * while the program processes, through a ring of batches each way (where
 * they cannot be started, the caller's thread does it); the bytes in the
 * file are the same either way.
 * libsndfile moves only whole frames, so reads are sized in whole frames and
 * a partial frame given to a write waits for the next write; at the finish a
 * last partial frame is completed with the silence value, so no sample is
 * lost. A write error shows at the batch it happens in, or at the finish.
 *
 * The functions return a status and never end the process; the programs'
 * front end turns a status into its messages.
 */
#ifndef SOUNDKIT_AUDIO_PAIR_H
#define SOUNDKIT_AUDIO_PAIR_H

#include <sndfile.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The programs' block: samples handed to a module at a time (cut to whole
 * frames). */
#define AUDIO_BLOCK_SAMPLES 256

typedef enum {
    AUDIO_OK = 0,
    AUDIO_INPUT_UNOPENED,   /* the input cannot be opened (libsndfile's reason) */
    AUDIO_INVALID_ENCODING, /* readable, not writable */
    AUDIO_OUTPUT_UNOPENED,  /* libsndfile refused the output (its reason) */
    AUDIO_WRITE_FAILED,     /* a write or the final close failed (write_errno) */
    AUDIO_MODULE_FAILED,    /* the processing step failed (its error code) */
    AUDIO_NO_MEMORY
} AudioStatus;

typedef struct AudioIo AudioIo;  /* the background reader and writer, if any */

typedef struct {
    SF_INFO sfinfo;   /* filled by the input's open, reused for the output */
    SNDFILE *infile;
    SNDFILE *outfile;
    double *in_batch;    /* samples read from the input, from in_pos to in_fill unread */
    int in_pos;
    int in_fill;
    double *out_batch;   /* samples written by the program, not yet in the file */
    int out_fill;
    int batch_samples;   /* capacity of each batch: whole frames */
    int write_errno;     /* the system's reason for the first failed write (0: none known) */
    int read_error;      /* libsndfile's error number where the input's reading stopped
                            at a decoder error (0: it stopped at the end); its text:
                            sf_error_number */
    int caller_thread_only; /* set before the output's creation: 1 reads and writes in
                               the caller's thread, without background threads (for
                               a caller that runs several pairs at once) */
    AudioIo *io;         /* NULL: the file is read and written in the caller's thread */
    void *input_stream;  /* a FLAC stream on standard input, read through a replay
                            buffer (NULL: none) */
    void *output_stream; /* a FLAC stream written by the kit's own encoder to an
                            output that cannot seek (NULL: none; outfile then) */
    void *ogg_pages;     /* the pages of an Ogg stream that outfile writes, on their
                            way to an output written straight through (NULL: none) */
} AudioPair;

/* A stream through an allocation-free processing step. */
typedef struct {
    void *state;
    /* Processes `length` samples of `in` (never 0) into `out`, which has
     * room for `length`; returns the count written (at most `length`), or -1
     * with *error_code set. */
    int (*process)(void *state, const double *in, int length, double *out, int *error_code);
    int max_block_samples;   /* cut to whole frames, at least one frame */
    /* 0: a block at a time. Else up to this many samples (whole blocks) may
     * go to one call of process, which then returns as many as it was
     * given; observe still sees them block by block. */
    int max_span_samples;
    long long drain_samples; /* silence fed at the end to empty the line */
    double silence;
    /* Called after every block, if set: what went in (NULL and 0 for the
     * drain's silence) and what came out. */
    void (*observe)(void *observer, const double *in, int in_length, const double *out,
                    int out_length);
    void *observer;
} AudioStream;

/* Opens the input, checks that its format can be written and makes the
 * batches. The pair must be zeroed before the first call. On failure nothing
 * stays open. "-" is standard input; a FLAC stream there that is a pipe is
 * read through a buffer that keeps its first MiB, so that libsndfile's
 * decoder can go back to the start as it does on opening a file. */
AudioStatus audio_pair_open_input(AudioPair *pair, const char *in_name);

/* Starts the output on `fd` (open for writing, and reading where the format
 * reads its header back) in the input's format, with clipping on and no PEAK
 * chunk. libsndfile works on a duplicate of `fd`: the caller keeps `fd`,
 * open, and closes it after the finish (or the failure). */
AudioStatus audio_pair_create_output(AudioPair *pair, int fd);

/* Starts the output on `fd`, a pipe or another stream that cannot seek, as a
 * WAV stream of unknown length: a canonical header whose RIFF and data sizes
 * are 0xFFFFFFFF (which ffmpeg, sox and libsndfile read as "to the end of
 * the stream"), then the samples as libsndfile writes them headerless, in
 * the input's encoding. For a WAV or WAVEX input (WAVEX gets the plain
 * header) in an encoding a plain header names (8, 16, 24 and 32-bit PCM,
 * float, double, u-law, A-law); else AUDIO_OUTPUT_UNOPENED, and
 * AUDIO_WRITE_FAILED (write_errno set) when the header cannot be written.
 * As audio_pair_create_output otherwise. */
AudioStatus audio_pair_create_wav_stream(AudioPair *pair, int fd);

/* Starts the output on `fd`, a pipe or another stream that cannot seek, as
 * a FLAC stream of unknown length: libFLAC's encoder without a seek, so its
 * stream info keeps total samples 0 and MD5 zero, and frames byte for byte
 * those libsndfile writes into a FLAC file (the same level, metadata and
 * conversion). For a FLAC input in 8, 16 or 24-bit PCM; else
 * AUDIO_OUTPUT_UNOPENED, and AUDIO_WRITE_FAILED (write_errno set) when the
 * header cannot be written. As audio_pair_create_output otherwise
 * (outfile stays NULL: the samples go to the stream). */
AudioStatus audio_pair_create_flac_stream(AudioPair *pair, int fd);

/* Starts the output on `fd`, written straight through from its current
 * position (a pipe, or standard output in place), as an Ogg stream whose
 * pages get the serial number a finished file gets from
 * audio_settle_ogg_serial (and their checksums again) on their way out:
 * the bytes are those of the file. For an Ogg input; else
 * AUDIO_OUTPUT_UNOPENED. AUDIO_WRITE_FAILED (write_errno set) when a write
 * already failed. As audio_pair_create_output otherwise. */
AudioStatus audio_pair_create_ogg_stream(AudioPair *pair, int fd);

/* The largest whole number of frames that fits in `limit` samples, counted in
 * samples (0 when not even one frame fits). */
int audio_whole_frames(int channels, int limit);

/* The samples of a stream's block for a block size of `max_block_samples`:
 * cut to whole frames, at least one frame. */
int audio_block_samples(int channels, int max_block_samples);
/* Hands `observe` what one call of a stream's process took in and gave out,
 * block by block (blocks of `block_samples`): a span of several blocks is
 * seen as its blocks would have been, each with its share of `produced`. */
void audio_observe_blocks(void (*observe)(void *observer, const double *in, int in_length,
                                          const double *out, int out_length),
                          void *observer, const double *in, int length, const double *out,
                          int produced, int block_samples);
/* The next up to `samples` input samples where they lie in the input batch,
 * valid until the next read; returns their count (0 at the end). A damaged
 * file that ends inside a frame gives that partial frame too: its samples
 * are kept, and the writer completes the frame with silence at the finish. */
int audio_read_view(AudioPair *pair, int samples, const double **view);

/* Reads up to `samples` samples (a whole number of frames) into `block`;
 * returns the count delivered, fewer only at the end of the input. */
int audio_read(AudioPair *pair, double *block, int samples);

/* Room for `samples` samples (at most a batch) in the output batch;
 * audio_write_commit then adds the count actually written there. */
AudioStatus audio_write_view(AudioPair *pair, int samples, double **view);
void audio_write_commit(AudioPair *pair, int samples);

/* Writes n samples of the output stream (any count: a partial frame waits
 * for the rest). AUDIO_WRITE_FAILED when a batch could not be written. */
AudioStatus audio_write(AudioPair *pair, const double *samples, int n);

/* The block loop: reads blocks of the input, has `stream` process each from
 * the input batch into the output batch (no copy, no allocation), then feeds
 * it drain_samples of silence in blocks of the same bounded size. On
 * AUDIO_MODULE_FAILED, *module_error holds the step's code. */
AudioStatus audio_pair_stream(AudioPair *pair, const AudioStream *stream, int *module_error);

/* Completes a pending partial frame with `silence`, writes what is left of
 * the output batch, closes the input and then the output.
 * AUDIO_WRITE_FAILED if that write or the close fails. */
AudioStatus audio_pair_finish(AudioPair *pair, double silence);

/* Closes whatever is open, without checks (for error exits). */
void audio_pair_close(AudioPair *pair);

/* libsndfile leaves its PEAK chunk out of WAV and AIFF files on request (the
 * output's creation asks), but writes one into every float or double RF64
 * file, stamped with the time of writing. For such a file (`format` its
 * libsndfile format), finished and still open on `fd`, this zeroes the
 * stamp, so that the bytes depend on the samples alone. Any other format is
 * left as it is. 0 on success, -1 (errno set) when the file could not be
 * read or written. */
int audio_clear_peak_time(int fd, int format);

/* libsndfile gives an Ogg stream a serial number taken from the clock, and
 * every page carries it and a checksum over it. For an Ogg file (`format` its
 * libsndfile format), finished and still open on `fd`, this sets the serial
 * number to one derived from the file's content (a hash of the pages that
 * start in its first 64 KiB, their serial and checksum fields left out:
 * what a stream of the same pages can know once it has passed them, see
 * audio_pair_create_ogg_stream) and computes each page's
 * checksum again, so that the bytes depend on the samples alone. Any other
 * format, or a file that does not parse as Ogg pages, is left as it is. 0 on
 * success, -1 (errno set) when the file could not be read or written. */
int audio_settle_ogg_serial(int fd, int format);

#ifdef __cplusplus
}
#endif

#endif /* SOUNDKIT_AUDIO_PAIR_H */
