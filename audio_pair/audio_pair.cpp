// Opening, block I/O, finishing and error exits shared by the programs.
#include "audio_pair.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "delay.h"

namespace {

AudioStatus write_frames(AudioPair *pair, const double *samples, int n) {
    if (n == 0) return AUDIO_OK;
    const sf_count_t written = sf_write_double(pair->outfile, samples, n);
    return written == n ? AUDIO_OK : AUDIO_WRITE_FAILED;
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
    pair->pending = static_cast<double *>(std::malloc(sizeof(double) * pair->sfinfo.channels));
    pair->pending_samples = 0;
    if (pair->pending == nullptr) return AUDIO_NO_MEMORY;
    return AUDIO_OK;
}

AudioStatus audio_pair_open(AudioPair *pair, const char *in_name, const char *out_name) {
    const AudioStatus status = audio_pair_open_input(pair, in_name);
    if (status != AUDIO_OK) return status;
    return audio_pair_create_output(pair, out_name, &in_name, 1);
}

int audio_whole_frames(int channels, int limit) { return limit / channels * channels; }

int audio_read(AudioPair *pair, double *block, int samples) {
    return static_cast<int>(sf_read_double(pair->infile, block, samples));
}

AudioStatus audio_write(AudioPair *pair, const double *samples, int n) {
    const int channels = pair->sfinfo.channels;
    int used = 0;
    if (pair->pending_samples > 0) {
        while (used < n && pair->pending_samples < channels) {
            pair->pending[pair->pending_samples++] = samples[used++];
        }
        if (pair->pending_samples < channels) return AUDIO_OK;
        pair->pending_samples = 0;
        const AudioStatus status = write_frames(pair, pair->pending, channels);
        if (status != AUDIO_OK) return status;
    }
    const int whole = audio_whole_frames(channels, n - used);
    const AudioStatus status = write_frames(pair, samples + used, whole);
    if (status != AUDIO_OK) return status;
    for (used += whole; used < n; ++used) pair->pending[pair->pending_samples++] = samples[used];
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
    if (pair->pending_samples > 0) {
        const int channels = pair->sfinfo.channels;
        while (pair->pending_samples < channels) pair->pending[pair->pending_samples++] = silence;
        pair->pending_samples = 0;
        status = write_frames(pair, pair->pending, channels);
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
    std::free(pair->pending);
    pair->pending = nullptr;
    pair->pending_samples = 0;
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
