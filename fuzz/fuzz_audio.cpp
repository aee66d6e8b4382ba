// SPDX-License-Identifier: ISC
// Fuzz target for the audio file pair: the input bytes become an input file
// (in a directory of this process under $TMPDIR, /dev/shm by default) that
// goes through audio_pair_open_input, audio_pair_create_output (to a second
// file there), audio_pair_stream with a lagstream-like delay core and
// audio_pair_finish. Every stage must end in one of its defined statuses,
// never a crash, a sanitizer report or a leak. A stream that ends well must
// have written what it read plus the lag (a partial last frame completed with
// silence), checked on the output for the encodings that store every frame
// as it is. Both files are removed after every input.
#include <fcntl.h>
#include <sndfile.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "audio_pair.h"
#include "delay.h"
#include "fuzz_check.h"

namespace {

std::string g_dir;
std::string g_in;
std::string g_out;

void remove_dir() {
    unlink(g_in.c_str());
    unlink(g_out.c_str());
    rmdir(g_dir.c_str());
}

// lagstream's step with its 50 ms lag in whole frames, held to at most 64
// frames so that a header claiming a huge sample rate costs no gigabytes.
struct Lag {
    DelayBuffer line;
    double samples;
    long long taken;     // samples of the input handed in (the drain's silence not counted)
    long long returned;  // samples handed back
};

// Counts the input's samples: the stream's blocks have them, the drain's none.
void count_input(void *state, const double *in, int length, const double *, int) {
    if (in != nullptr) static_cast<Lag *>(state)->taken += length;
}

int delay_step(void *state, const double *in, int length, double *out, int *error_code) {
    auto *lag = static_cast<Lag *>(state);
    const int n = delay_process(in, length, lag->samples, &lag->line, out);
    if (n < 0) {
        *error_code = 2;
        return n;
    }
    lag->returned += n;
    return n;
}

bool stores_every_frame(int format) {
    switch (format & SF_FORMAT_SUBMASK) {
        case SF_FORMAT_PCM_S8:
        case SF_FORMAT_PCM_U8:
        case SF_FORMAT_PCM_16:
        case SF_FORMAT_PCM_24:
        case SF_FORMAT_PCM_32:
        case SF_FORMAT_FLOAT:
        case SF_FORMAT_DOUBLE:
        case SF_FORMAT_ULAW:
        case SF_FORMAT_ALAW:
            return true;
        default:
            return false;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    const char *tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/dev/shm") +
                          "/soundkit-fuzz-audio-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        std::abort();
    }
    g_dir = pattern;
    g_in = g_dir + "/in";
    g_out = g_dir + "/out";
    std::atexit(remove_dir);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FILE *f = std::fopen(g_in.c_str(), "wb");
    FUZZ_CHECK(f != nullptr);
    FUZZ_CHECK(std::fwrite(data, 1, size, f) == size);
    FUZZ_CHECK(std::fclose(f) == 0);

    AudioPair pair;
    std::memset(&pair, 0, sizeof pair);
    AudioStatus status = audio_pair_open_input(&pair, g_in.c_str());
    FUZZ_CHECK(status == AUDIO_OK || status == AUDIO_INPUT_UNOPENED ||
               status == AUDIO_INVALID_ENCODING || status == AUDIO_NO_MEMORY);
    if (status != AUDIO_OK) {
        FUZZ_CHECK(pair.infile == nullptr);
        unlink(g_in.c_str());
        return 0;
    }
    FUZZ_CHECK(pair.sfinfo.channels >= 1);
    const SF_INFO in_info = pair.sfinfo;

    const int out_fd = open(g_out.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    FUZZ_CHECK(out_fd >= 0);
    status = audio_pair_create_output(&pair, out_fd);
    FUZZ_CHECK(status == AUDIO_OK || status == AUDIO_OUTPUT_UNOPENED);
    if (status == AUDIO_OK) {
        long long lag_frames = static_cast<long long>(in_info.samplerate * 0.05);
        if (lag_frames > 64) lag_frames = 64;
        if (lag_frames < 0) lag_frames = 0;
        Lag lag;
        std::memset(&lag, 0, sizeof lag);
        lag.samples = static_cast<double>(lag_frames * in_info.channels);
        int module_error = 0;
        FUZZ_CHECK(delay_prepare(&lag.line, lag.samples, minmax{1.0, -1.0}) == 0);
        AudioStream stream = {};
        stream.state = &lag;
        stream.process = delay_step;
        stream.max_block_samples = 256;
        stream.drain_samples = lag_frames * in_info.channels;
        stream.observe = count_input;
        stream.observer = &lag;
        status = audio_pair_stream(&pair, &stream, &module_error);
        delay_release(&lag.line);
        FUZZ_CHECK(status == AUDIO_OK || status == AUDIO_WRITE_FAILED || status == AUDIO_NO_MEMORY);
        if (status == AUDIO_OK) {
            // libsndfile can hand back part of a frame at the end of a file
            // cut inside one; the finish completes it with silence.
            FUZZ_CHECK(lag.returned == lag.taken + lag_frames * in_info.channels);
            status = audio_pair_finish(&pair, 0.0);
            FUZZ_CHECK(status == AUDIO_OK || status == AUDIO_WRITE_FAILED);
        }
        if (status == AUDIO_OK && stores_every_frame(in_info.format)) {
            SF_INFO out_info;
            std::memset(&out_info, 0, sizeof out_info);
            SNDFILE *out = sf_open(g_out.c_str(), SFM_READ, &out_info);
            if (out != nullptr) {
                FUZZ_CHECK(out_info.channels == in_info.channels);
                FUZZ_CHECK(out_info.samplerate == in_info.samplerate);
                const long long frames = (lag.returned + in_info.channels - 1) / in_info.channels;
                if (out_info.frames != frames) {
                    std::fprintf(stderr, "check failed: format %#x: %lld frames read and %lld of lag, %lld in the output\n",
                                 in_info.format, lag.taken / in_info.channels, lag_frames,
                                 static_cast<long long>(out_info.frames));
                    std::abort();
                }
                sf_close(out);
            }
        }
    }
    audio_pair_close(&pair);
    close(out_fd);
    unlink(g_in.c_str());
    unlink(g_out.c_str());
    return 0;
}
