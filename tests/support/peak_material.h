// SPDX-License-Identifier: ISC
// Material for the true-peak tests: signals whose peaks fall between the
// samples, made the same way on every run (a fixed pseudo-random sequence).
#ifndef SOUNDKIT_TESTS_PEAK_MATERIAL_H
#define SOUNDKIT_TESTS_PEAK_MATERIAL_H

#include <cmath>
#include <cstdint>
#include <vector>

namespace peak_material {

constexpr double kFadeSeconds = 0.01;

enum class Kind {
    quarter_rate_sine,  // a sine at rate/4, 45 degrees: samples +-1, true peak sqrt(2) (+3.01 dBTP)
    clipped_master,     // chords, bass and noise driven 12 dB into hard clipping at +-1
    speech_like,        // voiced syllables (a buzz through formants) and pauses, peaks at 0 dBFS
};

inline const char *name(Kind kind) {
    switch (kind) {
        case Kind::quarter_rate_sine: return "quarter_rate_sine";
        case Kind::clipped_master: return "clipped_master";
        case Kind::speech_like: return "speech_like";
    }
    return "";
}

// Uniform in [-1, 1), the same sequence for a seed.
struct Noise {
    std::uint64_t state;
    double next() {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<double>(state >> 11) / 4503599627370496.0 - 1.0;
    }
};

// `seconds` of `kind` at `rate` in `channels` interleaved channels (the
// channels differ, so a linked gain is needed).
inline std::vector<double> make(Kind kind, int rate, int channels, double seconds) {
    const long frames = std::lround(seconds * rate);
    std::vector<double> x(static_cast<size_t>(frames) * channels);
    Noise noise{12345};
    double lp[8] = {};
    for (long i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / rate;
        for (int c = 0; c < channels; ++c) {
            double v = 0.0;
            switch (kind) {
                case Kind::quarter_rate_sine: {
                    // Faded in and out over 10 ms: an abrupt start or
                    // end would ring above the tone's own crest.
                    v = std::sqrt(2.0) * std::sin(M_PI / 2.0 * static_cast<double>(i) + M_PI / 4.0 +
                                                 M_PI * c);
                    const double edge = std::fmin(t, static_cast<double>(frames - 1 - i) / rate);
                    if (edge < kFadeSeconds) v *= 0.5 - 0.5 * std::cos(M_PI * edge / kFadeSeconds);
                    break;
                }
                case Kind::clipped_master: {
                    // A chord of partials up to 14 kHz, a bass line and some
                    // noise, 12 dB too loud, then clipped: the flat tops
                    // ring between the samples once band-limited.
                    const double chord[] = {220.0, 277.2, 329.6, 440.0, 659.3, 880.0, 1318.5,
                                            2637.0, 5274.0, 9000.0, 14000.0};
                    double s = 0.5 * std::sin(2.0 * M_PI * (55.0 + 0.5 * c) * t);
                    for (size_t k = 0; k < sizeof chord / sizeof chord[0]; ++k) {
                        s += 0.25 / std::sqrt(k + 1.0) *
                             std::sin(2.0 * M_PI * chord[k] * t + 0.7 * k + c);
                    }
                    s += 0.2 * noise.next();
                    s *= 4.0;
                    v = s > 1.0 ? 1.0 : s < -1.0 ? -1.0 : s;
                    break;
                }
                case Kind::speech_like: {
                    // Syllables of 180 ms every 250 ms, a pause each 2 s;
                    // a 120 Hz buzz plus breath noise through two resonances.
                    const double syllable = std::fmod(t, 0.25);
                    const bool pause = std::fmod(t, 2.0) > 1.5;
                    const double envelope =
                        pause || syllable > 0.18 ? 0.0 : std::sin(M_PI * syllable / 0.18);
                    const double phase = std::fmod(t * (120.0 + 20.0 * std::sin(3.0 * t)), 1.0);
                    const double buzz = phase < 0.1 ? 1.0 : -0.11;
                    double e = envelope * (buzz + 0.3 * noise.next());
                    // two one-pole sections as a crude formant tilt
                    lp[2 * c] += 0.35 * (e - lp[2 * c]);
                    lp[2 * c + 1] += 0.12 * (lp[2 * c] - lp[2 * c + 1]);
                    v = 3.0 * (lp[2 * c] - 0.5 * lp[2 * c + 1]);
                    break;
                }
            }
            x[static_cast<size_t>(i) * channels + c] = v;
        }
    }
    if (kind == Kind::speech_like) {
        // Peaks at 0 dBFS exactly.
        double peak = 0.0;
        for (const double v : x) peak = std::fmax(peak, std::fabs(v));
        for (double &v : x) v /= peak;
    }
    return x;
}

}  // namespace peak_material

#endif  // SOUNDKIT_TESTS_PEAK_MATERIAL_H
