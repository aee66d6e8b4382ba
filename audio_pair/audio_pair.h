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
 * Two background threads read the next batch and write the last one while
 * the program processes (where they cannot be started, the caller's thread
 * does it); the bytes in the file are the same either way.
 * libsndfile moves only whole frames, so reads are sized in whole frames and
 * a partial frame given to a write waits for the next write; at the finish a
 * last partial frame is completed with the silence value, so no sample is
 * lost. A write error shows at the batch it happens in, or at the finish.
 *
 * The functions return a status; audio_exit() prints the status's fixed
 * message and ends the process, so a program's main stays a straight line.
 */
#ifndef SOUNDKIT_AUDIO_PAIR_H
#define SOUNDKIT_AUDIO_PAIR_H

#include <sndfile.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    AUDIO_OK = 0,
    AUDIO_INPUT_UNOPENED,   /* "Error: Could not open input file" + libsndfile's reason */
    AUDIO_INVALID_ENCODING, /* "Invalid encoding": readable, not writable */
    AUDIO_SAME_FILE,        /* "Error: Input and output are the same file" */
    AUDIO_OUTPUT_UNOPENED,  /* "Error: Could not open output file" + libsndfile's reason */
    AUDIO_WRITE_FAILED,     /* "Error: Could not write output file" */
    AUDIO_MODULE_FAILED,    /* "Error: " + the module's error text */
    AUDIO_NO_MEMORY         /* "Error: Not enough memory" */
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
    AudioIo *io;         /* NULL: the file is read and written in the caller's thread */
} AudioPair;

/* A block step: processes `length` samples (0 = drain) and returns a malloc'd
 * block of *output_length samples, or NULL with *error_code set. */
typedef double *(*AudioBlockStep)(void *state, double *block, int length,
                                  int *output_length, int *error_code);

/* Opens the input and checks that its format can be written. The pair must
 * be zeroed before the first call. On failure nothing stays open. */
AudioStatus audio_pair_open_input(AudioPair *pair, const char *in_name);

/* Creates (or truncates) the output in the input's format, with clipping on.
 * Refuses, before touching it, an output that is one of the program's input
 * files (`inputs`, input_count names: the same device and inode, so also
 * through a link). On failure the input stays open (audio_exit closes it). */
AudioStatus audio_pair_create_output(AudioPair *pair, const char *out_name,
                                     const char *const *inputs, int input_count);

/* Both of the above, with the input as the one file not to write over. */
AudioStatus audio_pair_open(AudioPair *pair, const char *in_name, const char *out_name);

/* The largest whole number of frames that fits in `limit` samples, counted in
 * samples (0 when not even one frame fits). */
int audio_whole_frames(int channels, int limit);

/* Reads up to `samples` samples (a whole number of frames); returns the count
 * delivered, fewer only at the end of the input (0 there). A damaged file
 * that ends inside a frame gives that partial frame too: its samples are
 * kept, and the writer completes the frame with silence at the finish. */
int audio_read(AudioPair *pair, double *block, int samples);

/* Writes n samples of the output stream (any count: a partial frame waits
 * for the rest). AUDIO_WRITE_FAILED when a batch could not be written. */
AudioStatus audio_write(AudioPair *pair, const double *samples, int n);

/* The block loop of the streaming programs: reads blocks of up to
 * max_block_samples (cut to whole frames, at least one frame), hands each to
 * step, writes what it returns, and finally hands step an empty block to
 * drain it. On AUDIO_MODULE_FAILED, *module_error holds the step's code. */
AudioStatus audio_pair_stream(AudioPair *pair, int max_block_samples, AudioBlockStep step,
                              void *state, int *module_error);

/* Completes a pending partial frame with `silence`, writes what is left of
 * the output batch, closes the input and then the output.
 * AUDIO_WRITE_FAILED if that write or the close fails. */
AudioStatus audio_pair_finish(AudioPair *pair, double silence);

/* Closes whatever is open, without checks (for error exits). */
void audio_pair_close(AudioPair *pair);

/* Prints the message of `status` (module_error gives the text of
 * AUDIO_MODULE_FAILED), closes the pair and exits: status 0 for AUDIO_OK,
 * 1 otherwise. */
void audio_exit(AudioPair *pair, AudioStatus status, int module_error);

#ifdef __cplusplus
}
#endif

#endif /* SOUNDKIT_AUDIO_PAIR_H */
