// SPDX-License-Identifier: ISC
// bench_make_input OUT.wav SECONDS RATE CHANNELS [INPUT]
//
// Writes SECONDS of a benchmark input (see programme.h: INPUT is programme,
// the default, silence, after-signal or noise) as 16-bit PCM WAV at RATE Hz
// with CHANNELS channels. The material is the same
// on every run (fixed seed). It is made and written in blocks, so memory stays
// constant however long the file: an hour or two at 48 kHz takes seconds.
// A file whose audio data would not fit in the 4 GiB of a plain WAV is written
// as RF64, the 64-bit variant of WAV.
#include <sndfile.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "programme.h"

namespace {

constexpr int kBlockFrames = 8192;
constexpr long kMaxRate = 1000000;
constexpr long kMaxChannels = 1024;

int usage(const char *argv0) {
    std::fprintf(stderr, "usage: %s OUT.wav SECONDS RATE CHANNELS [programme|silence|after-signal|noise]\n",
                 argv0);
    return 1;
}

bool parse_long(const char *text, long lo, long hi, long *value) {
    char *end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < lo || v > hi) return false;
    *value = v;
    return true;
}

// Full scale +-1.0 maps to +-32767; values beyond saturate.
int16_t to_pcm16(double x) {
    const double v = std::nearbyint(x * 32767.0);
    if (v >= 32767.0) return 32767;
    if (v <= -32768.0) return -32768;
    return static_cast<int16_t>(v);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 5 && argc != 6) return usage(argv[0]);
    bench::Input input = bench::Input::kProgramme;
    if (argc == 6 && !bench::parse_input(argv[5], &input)) return usage(argv[0]);
    char *end = nullptr;
    const double seconds = std::strtod(argv[2], &end);
    long rate = 0;
    long channels = 0;
    if (end == argv[2] || *end != '\0' || !std::isfinite(seconds) || seconds <= 0.0 ||
        !parse_long(argv[3], 1, kMaxRate, &rate) ||
        !parse_long(argv[4], 1, kMaxChannels, &channels)) {
        std::fprintf(stderr, "bench_make_input: SECONDS must be a positive number, RATE 1..%ld, "
                             "CHANNELS 1..%ld\n", kMaxRate, kMaxChannels);
        return usage(argv[0]);
    }
    const long long frames = std::llround(seconds * static_cast<double>(rate));
    const double data_bytes = static_cast<double>(frames) * static_cast<double>(channels) * 2.0;
    const bool rf64 = data_bytes > 4294967295.0 - 1024.0;

    SF_INFO info = {};
    info.samplerate = static_cast<int>(rate);
    info.channels = static_cast<int>(channels);
    info.format = (rf64 ? SF_FORMAT_RF64 : SF_FORMAT_WAV) | SF_FORMAT_PCM_16;
    if (!sf_format_check(&info)) {
        std::fprintf(stderr, "bench_make_input: libsndfile cannot write this format\n");
        return 1;
    }
    SNDFILE *out = sf_open(argv[1], SFM_WRITE, &info);
    if (out == nullptr) {
        std::fprintf(stderr, "bench_make_input: cannot create %s: %s\n", argv[1],
                     sf_strerror(nullptr));
        return 1;
    }
    if (rf64) std::fprintf(stderr, "bench_make_input: over 4 GiB of audio, writing RF64\n");

    bench::Material material(input, info.samplerate, info.channels);
    std::vector<double> block(static_cast<size_t>(kBlockFrames) * info.channels);
    std::vector<int16_t> pcm(block.size());
    for (long long done = 0; done < frames;) {
        const int n = static_cast<int>(frames - done < kBlockFrames ? frames - done : kBlockFrames);
        material.fill(block.data(), n);
        const size_t samples = static_cast<size_t>(n) * info.channels;
        for (size_t i = 0; i < samples; ++i) pcm[i] = to_pcm16(block[i]);
        if (sf_writef_short(out, pcm.data(), n) != n) {
            std::fprintf(stderr, "bench_make_input: write failed: %s\n", sf_strerror(out));
            sf_close(out);
            return 1;
        }
        done += n;
    }
    if (sf_close(out) != 0) {
        std::fprintf(stderr, "bench_make_input: closing %s failed\n", argv[1]);
        return 1;
    }
    return 0;
}
