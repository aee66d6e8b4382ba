// SPDX-License-Identifier: ISC
// Writes the bundled example programme: 6 s of stereo 44.1 kHz 16-bit WAV
// with what a dynamics processor has to handle on real material: a quiet
// passage, a loud one with sharp transients close to full scale, decaying
// notes, pauses, and a hiss floor around -60 dBFS throughout.
//
//   make_example OUT.wav
//
// The signal is deterministic (fixed seed), so the file is reproducible.
#include <sndfile.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

constexpr int kRate = 44100;
constexpr int kChannels = 2;
constexpr double kSeconds = 6.0;
constexpr double kPi = 3.14159265358979323846;
constexpr double kHissAmplitude = 0.001;  // -60 dBFS

struct Note {
    double start_s, freq_hz, amplitude, decay_s;
    double pan;  // 0 = left, 1 = right
};

// Quiet first phrase, a loud second phrase with hard attacks, a pause, and a
// soft last note fading into the hiss.
const Note kNotes[] = {
    {0.10, 220.0, 0.10, 0.6, 0.4},  {0.55, 277.2, 0.10, 0.6, 0.6},
    {1.00, 329.6, 0.12, 0.8, 0.5},  {2.00, 110.0, 1.00, 0.5, 0.5},
    {2.02, 440.0, 0.60, 0.3, 0.3},  {2.50, 164.8, 1.20, 0.4, 0.7},
    {2.52, 659.3, 0.40, 0.2, 0.5},  {3.00, 110.0, 1.10, 0.5, 0.5},
    {3.02, 554.4, 0.50, 0.3, 0.6},  {3.50, 146.8, 0.90, 0.3, 0.4},
    {5.00, 196.0, 0.04, 0.6, 0.5},
};

// Pink-like noise: a few one-pole filtered white sources summed.
struct Hiss {
    uint32_t state = 12345u;
    double b[3] = {0, 0, 0};
    double white() {
        state = state * 1664525u + 1013904223u;
        return static_cast<double>(state) / 4294967296.0 * 2.0 - 1.0;
    }
    double next() {
        const double w = white();
        b[0] = 0.99765 * b[0] + w * 0.0990460;
        b[1] = 0.96300 * b[1] + w * 0.2965164;
        b[2] = 0.57000 * b[2] + w * 1.0526913;
        return (b[0] + b[1] + b[2] + w * 0.1848) * 0.25;
    }
};

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s OUT.wav\n", argv[0]);
        return 1;
    }
    const int frames = static_cast<int>(kSeconds * kRate);
    std::vector<double> samples(static_cast<size_t>(frames) * kChannels);
    Hiss hiss[kChannels];
    for (int n = 0; n < frames; ++n) {
        const double t = static_cast<double>(n) / kRate;
        double left = 0.0;
        double right = 0.0;
        for (const Note &note : kNotes) {
            const double age = t - note.start_s;
            if (age < 0.0) continue;
            // Five harmonics falling off as 1/k: a plucked-string colour.
            double tone = 0.0;
            for (int k = 1; k <= 5; ++k) tone += std::sin(2.0 * kPi * note.freq_hz * k * age) / k;
            const double envelope = note.amplitude * std::exp(-age / note.decay_s) / 1.8;
            left += tone * envelope * (1.0 - note.pan);
            right += tone * envelope * note.pan;
        }
        samples[2 * n] = left + kHissAmplitude * hiss[0].next();
        samples[2 * n + 1] = right + kHissAmplitude * hiss[1].next();
    }

    SF_INFO info = {};
    info.samplerate = kRate;
    info.channels = kChannels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE *file = sf_open(argv[1], SFM_WRITE, &info);
    if (file == nullptr) {
        std::fprintf(stderr, "%s: %s\n", argv[1], sf_strerror(nullptr));
        return 1;
    }
    sf_command(file, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    const sf_count_t written = sf_write_double(file, samples.data(), static_cast<sf_count_t>(samples.size()));
    if (written != static_cast<sf_count_t>(samples.size()) || sf_close(file) != 0) {
        std::fprintf(stderr, "%s: write failed\n", argv[1]);
        return 1;
    }
    return 0;
}
