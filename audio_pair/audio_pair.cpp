// Opening, block I/O, finishing and error exits shared by the programs.
#include "audio_pair.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "delay.h"

namespace {

// Batches of about 128 KiB of doubles: large enough that the file moves in
// libsndfile's own large chunks, small enough to stay in cache.
constexpr int kBatchSamples = 16384;

// Writes the whole frames at the head of the output batch and keeps a
// partial frame that follows them.
AudioStatus flush_whole_frames(AudioPair *pair) {
    const int whole = audio_whole_frames(pair->sfinfo.channels, pair->out_fill);
    if (whole == 0) return AUDIO_OK;
    const sf_count_t written = sf_write_double(pair->outfile, pair->out_batch, whole);
    const int rest = pair->out_fill - whole;
    std::memmove(pair->out_batch, pair->out_batch + whole, sizeof(double) * rest);
    pair->out_fill = rest;
    return written == whole ? AUDIO_OK : AUDIO_WRITE_FAILED;
}

// Both paths name one existing file: the same device and inode.
bool same_file(const char *a, const char *b) {
    struct stat sa;
    struct stat sb;
    return stat(a, &sa) == 0 && stat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

}  // namespace

extern "C" {

AudioStatus audio_pair_open_input(AudioPair *pair, const char *in_name) {
    std::memset(&pair->sfinfo, 0, sizeof pair->sfinfo);
    pair->infile = sf_open(in_name, SFM_READ, &pair->sfinfo);
    if (pair->infile == nullptr) return AUDIO_INPUT_UNOPENED;
    if (!sf_format_check(&pair->sfinfo)) {
        sf_close(pair->infile);
        pair->infile = nullptr;
        return AUDIO_INVALID_ENCODING;
    }
    return AUDIO_OK;
}

AudioStatus audio_pair_create_output(AudioPair *pair, const char *out_name,
                                     const char *const *inputs, int input_count) {
    // Creating the output truncates it: writing over an input would lose it.
    for (int i = 0; i < input_count; ++i) {
        if (same_file(out_name, inputs[i])) return AUDIO_SAME_FILE;
    }
    pair->outfile = sf_open(out_name, SFM_WRITE, &pair->sfinfo);
    if (pair->outfile == nullptr) return AUDIO_OUTPUT_UNOPENED;
    // Without clipping, libsndfile wraps out-of-range values around in integer
    // encodings (1.5 would come out as -0.5); saturating is what a user expects.
    sf_command(pair->outfile, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    const int channels = pair->sfinfo.channels;
    const int whole = audio_whole_frames(channels, kBatchSamples);
    pair->batch_samples = whole > 0 ? whole : channels;
    pair->in_pos = pair->in_fill = pair->out_fill = 0;
    pair->in_batch = static_cast<double *>(std::malloc(sizeof(double) * pair->batch_samples));
    pair->out_batch = static_cast<double *>(std::malloc(sizeof(double) * pair->batch_samples));
    if (pair->in_batch == nullptr || pair->out_batch == nullptr) return AUDIO_NO_MEMORY;
    return AUDIO_OK;
}

AudioStatus audio_pair_open(AudioPair *pair, const char *in_name, const char *out_name) {
    const AudioStatus status = audio_pair_open_input(pair, in_name);
    if (status != AUDIO_OK) return status;
    return audio_pair_create_output(pair, out_name, &in_name, 1);
}

int audio_whole_frames(int channels, int limit) { return limit / channels * channels; }

int audio_read(AudioPair *pair, double *block, int samples) {
    int delivered = 0;
    while (delivered < samples) {
        if (pair->in_pos == pair->in_fill) {
            pair->in_pos = 0;
            pair->in_fill =
                static_cast<int>(sf_read_double(pair->infile, pair->in_batch, pair->batch_samples));
            if (pair->in_fill <= 0) {
                pair->in_fill = 0;
                break;
            }
        }
        int n = pair->in_fill - pair->in_pos;
        if (n > samples - delivered) n = samples - delivered;
        std::memcpy(block + delivered, pair->in_batch + pair->in_pos, sizeof(double) * n);
        pair->in_pos += n;
        delivered += n;
    }
    return delivered;
}

AudioStatus audio_write(AudioPair *pair, const double *samples, int n) {
    // The batch holds whole frames, so a full batch writes out completely.
    while (n > 0) {
        int room = pair->batch_samples - pair->out_fill;
        if (room > n) room = n;
        std::memcpy(pair->out_batch + pair->out_fill, samples, sizeof(double) * room);
        pair->out_fill += room;
        samples += room;
        n -= room;
        if (pair->out_fill == pair->batch_samples) {
            const AudioStatus status = flush_whole_frames(pair);
            if (status != AUDIO_OK) return status;
        }
    }
    return AUDIO_OK;
}

AudioStatus audio_pair_stream(AudioPair *pair, int max_block_samples, AudioBlockStep step,
                              void *state, int *module_error) {
    const int channels = pair->sfinfo.channels;
    int block_samples = audio_whole_frames(channels, max_block_samples);
    if (block_samples == 0) block_samples = channels;
    auto *block = static_cast<double *>(std::malloc(sizeof(double) * block_samples));
    if (block == nullptr) return AUDIO_NO_MEMORY;

    // Blocks while the input lasts, then one empty block to drain the line.
    AudioStatus status = AUDIO_OK;
    for (;;) {
        const int length = audio_read(pair, block, block_samples);
        int out_length = 0;
        double *out = step(state, block, length, &out_length, module_error);
        if (out == nullptr) {
            status = AUDIO_MODULE_FAILED;
            break;
        }
        status = audio_write(pair, out, out_length);
        std::free(out);
        if (status != AUDIO_OK || length == 0) break;
    }
    std::free(block);
    return status;
}

AudioStatus audio_pair_finish(AudioPair *pair, double silence) {
    AudioStatus status = AUDIO_OK;
    if (pair->outfile != nullptr) {
        const int channels = pair->sfinfo.channels;
        while (pair->out_fill % channels != 0) pair->out_batch[pair->out_fill++] = silence;
        status = flush_whole_frames(pair);
    }
    // The input first, then the output, whose close writes the final header
    // and so is checked like any write.
    if (pair->infile != nullptr) sf_close(pair->infile);
    pair->infile = nullptr;
    if (pair->outfile != nullptr && sf_close(pair->outfile) != 0) status = AUDIO_WRITE_FAILED;
    pair->outfile = nullptr;
    audio_pair_close(pair);
    return status;
}

void audio_pair_close(AudioPair *pair) {
    if (pair->infile != nullptr) sf_close(pair->infile);
    if (pair->outfile != nullptr) sf_close(pair->outfile);
    pair->infile = nullptr;
    pair->outfile = nullptr;
    std::free(pair->in_batch);
    std::free(pair->out_batch);
    pair->in_batch = pair->out_batch = nullptr;
    pair->in_pos = pair->in_fill = pair->out_fill = 0;
}

void audio_exit(AudioPair *pair, AudioStatus status, int module_error) {
    switch (status) {
        case AUDIO_OK:
            break;
        case AUDIO_INPUT_UNOPENED:
            std::printf("Error: Could not open input file\n");
            std::fflush(stdout);
            sf_perror(nullptr);
            break;
        case AUDIO_INVALID_ENCODING:
            std::printf("Invalid encoding\n");
            break;
        case AUDIO_SAME_FILE:
            std::printf("Error: Input and output are the same file\n");
            break;
        case AUDIO_OUTPUT_UNOPENED:
            std::printf("Error: Could not open output file\n");
            std::fflush(stdout);
            sf_perror(nullptr);
            break;
        case AUDIO_WRITE_FAILED:
            std::printf("Error: Could not write output file\n");
            break;
        case AUDIO_MODULE_FAILED:
            std::printf("Error: %s\n", return_error_code(module_error));
            break;
        case AUDIO_NO_MEMORY:
            std::printf("Error: Not enough memory\n");
            break;
    }
    audio_pair_close(pair);
    std::exit(status == AUDIO_OK ? 0 : 1);
}

}  // extern "C"
