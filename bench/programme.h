// SPDX-License-Identifier: ISC
// Deterministic programme material for the benchmarks: pink-like noise whose
// level steps through loud, quiet, soft and near-silent sections, with sharp
// drum-like hits in the loud ones. Under musical dynamics settings every
// region of the static curve is visited: the hits and the hot section reach
// the limiter, the loud sections the compressor, the quiet and medium ones
// the linear region, the soft one the expander and the near-silence the gate.
//
// The generator streams: fill() hands out the next frames of an endless
// stream in constant memory, so a two-hour file costs no more memory than a
// second. A fixed seed makes every file the same, run after run.
#ifndef SOUNDKIT_BENCH_PROGRAMME_H
#define SOUNDKIT_BENCH_PROGRAMME_H

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace bench {

// White noise, uniform in [-1, 1): splitmix64, small and of good quality.
class WhiteNoise {
public:
    explicit WhiteNoise(uint64_t seed) : state_(seed) {}
    double next() {
        state_ += 0x9E3779B97F4A7C15ull;
        uint64_t z = state_;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        return static_cast<double>(z >> 11) * 0x1.0p-52 - 1.0;
    }

private:
    uint64_t state_;
};

// Pink-like noise of unit RMS: white noise through three one-pole low-passes,
// summed with a little of the white itself (close to -3 dB per octave over
// the audio band).
class PinkNoise {
public:
    explicit PinkNoise(uint64_t seed) : white_(seed) {
        // Variance of y = sum_i b_i + d*w with b_i[n] = a_i*b_i[n-1] + c_i*w[n]
        // and white w of variance s2 = 1/3 (uniform in [-1, 1)):
        //   E[b_i b_j] = c_i c_j s2 / (1 - a_i a_j),  E[b_i w] = c_i s2,
        //   var y = s2 * (sum_ij c_i c_j / (1 - a_i a_j) + 2 d sum_i c_i + d^2).
        double sum = kD * kD;
        for (int i = 0; i < 3; ++i) {
            sum += 2.0 * kD * kC[i];
            for (int j = 0; j < 3; ++j) sum += kC[i] * kC[j] / (1.0 - kA[i] * kA[j]);
        }
        scale_ = 1.0 / std::sqrt(sum / 3.0);
    }
    double next() {
        const double w = white_.next();
        double y = kD * w;
        for (int i = 0; i < 3; ++i) {
            b_[i] = kA[i] * b_[i] + kC[i] * w;
            y += b_[i];
        }
        return y * scale_;
    }

private:
    static constexpr double kA[3] = {0.99765, 0.96300, 0.57000};
    static constexpr double kC[3] = {0.0990460, 0.2965164, 1.0526913};
    static constexpr double kD = 0.1848;
    WhiteNoise white_;
    double b_[3] = {0.0, 0.0, 0.0};
    double scale_ = 1.0;
};

class Programme {
public:
    struct Section {
        double seconds;
        double rms_dbfs;  // level of the noise bed
        bool hits;        // drum-like hits on top
    };

    // One cycle of the material; it repeats for as long as the stream runs.
    // The hits, a low thump up to about -2 dBFS with a noise click on its
    // attack, hold the peak detector above -3 dBFS for a few milliseconds:
    // that is what reaches a limiter.
    static constexpr Section kCycle[] = {
        {4.0, -18.0, true},   // loud: compressor, hits into the limiter
        {3.0, -40.0, false},  // quiet passage: linear
        {2.0, -16.0, true},   // hot: compressor and limiter
        {3.0, -58.0, false},  // soft tail: expander
        {1.5, -80.0, false},  // near silence: noise gate
        {3.0, -28.0, false},  // medium: linear
    };

    Programme(int rate, int channels)
        : rate_(rate), channels_(channels), hit_noise_(0x5EEDull) {
        for (int c = 0; c < channels; ++c) bed_.emplace_back(0xB0A710ull + 7919ull * c);
        // Level steps take about 1 ms (sharp, but without a click). A hit's
        // thump decays with a time constant of 40 ms, its click with 3 ms.
        level_coef_ = 1.0 - std::exp(-1.0 / (0.001 * rate));
        thump_decay_ = std::exp(-1.0 / (0.040 * rate));
        click_decay_ = std::exp(-1.0 / (0.003 * rate));
        // No new hit in the last 350 ms of a section (almost 9 time
        // constants), so its tail has died away before a quieter section.
        hit_stop_ = std::llround(0.35 * rate);
        start_section(0);
        level_ = target_;
    }

    // The frames of one whole cycle.
    static long long cycle_frames(int rate) {
        long long frames = 0;
        for (const Section &s : kCycle) frames += section_frames(s, rate);
        return frames;
    }

    // Writes the next `frames` frames, interleaved, into out.
    void fill(double *out, int frames) {
        for (int n = 0; n < frames; ++n) {
            if (left_in_section_ == 0) start_section((section_ + 1) % kSections);
            --left_in_section_;
            if (kCycle[section_].hits && --to_next_hit_ <= 0 && left_in_section_ > hit_stop_) {
                start_hit();
            }
            level_ += level_coef_ * (target_ - level_);
            // The thump: a sine from a rotating phasor, which needs no sin()
            // per sample; the same hit on every channel (centre).
            const double s = sin_ * rot_cos_ + cos_ * rot_sin_;
            cos_ = cos_ * rot_cos_ - sin_ * rot_sin_;
            sin_ = s;
            const double hit = thump_ * sin_ + click_ * hit_noise_.next();
            thump_ *= thump_decay_;
            click_ *= click_decay_;
            for (int c = 0; c < channels_; ++c) *out++ = level_ * bed_[c].next() + hit;
        }
    }

private:
    static constexpr int kSections = static_cast<int>(sizeof kCycle / sizeof kCycle[0]);
    static constexpr double kPi = 3.14159265358979323846;

    static long long section_frames(const Section &s, int rate) {
        return std::llround(s.seconds * rate);
    }

    // Uniform in [0, 1).
    double unit() { return 0.5 + 0.5 * hit_noise_.next(); }

    void start_section(int index) {
        section_ = index;
        left_in_section_ = section_frames(kCycle[index], rate_);
        target_ = std::pow(10.0, kCycle[index].rms_dbfs / 20.0);
        to_next_hit_ = 0;  // a hit right on the downbeat
    }

    // A thump of 60 ... 120 Hz and amplitude 0.6 ... 0.8, with a click of a
    // quarter of that; the next hit 0.15 ... 0.6 s later.
    void start_hit() {
        const double w = 2.0 * kPi * (60.0 + 60.0 * unit()) / rate_;
        rot_cos_ = std::cos(w);
        rot_sin_ = std::sin(w);
        sin_ = 0.0;
        cos_ = 1.0;
        thump_ = 0.6 + 0.2 * unit();
        click_ = 0.25 * thump_;
        to_next_hit_ = std::llround((0.15 + 0.45 * unit()) * rate_);
    }

    int rate_;
    int channels_;
    std::vector<PinkNoise> bed_;
    WhiteNoise hit_noise_;
    double level_coef_ = 0.0;
    double thump_decay_ = 0.0;
    double click_decay_ = 0.0;
    long long hit_stop_ = 0;
    int section_ = 0;
    long long left_in_section_ = 0;
    long long to_next_hit_ = 0;
    double target_ = 0.0;
    double level_ = 0.0;
    double thump_ = 0.0;
    double click_ = 0.0;
    double sin_ = 0.0;
    double cos_ = 1.0;
    double rot_cos_ = 1.0;
    double rot_sin_ = 0.0;
};

// The inputs of the benchmarks: the programme, and beside it what a
// processor meets on an empty track (digital silence), after a piece has
// ended (silence, with the detectors decaying from the programme's levels
// for the rest of the stream) and on dense broadband material (white noise,
// uniform, peaking at -6 dBFS: every gain computation of the musical
// settings lands in the compressor, none in the linear region's shortcut).
enum class Input { kProgramme, kSilence, kAfterSignal, kNoise };

constexpr double kNoisePeak = 0.5;                 // -6 dBFS
constexpr double kSignalSecondsBeforeSilence = 30.0;  // of the after-signal input

inline const char *input_name(Input input) {
    switch (input) {
        case Input::kSilence: return "silence";
        case Input::kAfterSignal: return "after-signal";
        case Input::kNoise: return "noise";
        default: return "programme";
    }
}

inline bool parse_input(const char *name, Input *input) {
    for (Input i : {Input::kProgramme, Input::kSilence, Input::kAfterSignal, Input::kNoise}) {
        if (std::string(name) == input_name(i)) {
            *input = i;
            return true;
        }
    }
    return false;
}

// One of the inputs as an endless stream (the after-signal input: the first
// kSignalSecondsBeforeSilence of the programme, then silence).
class Material {
public:
    Material(Input input, int rate, int channels)
        : input_(input), channels_(channels), programme_(rate, channels), noise_(0x4015Eull),
          signal_left_(std::llround(kSignalSecondsBeforeSilence * rate)) {}

    // Writes the next `frames` frames, interleaved, into out.
    void fill(double *out, int frames) {
        const long long samples = static_cast<long long>(frames) * channels_;
        switch (input_) {
            case Input::kProgramme:
                programme_.fill(out, frames);
                return;
            case Input::kNoise:
                for (long long i = 0; i < samples; ++i) out[i] = kNoisePeak * noise_.next();
                return;
            case Input::kAfterSignal: {
                const int signal = static_cast<int>(signal_left_ < frames ? signal_left_ : frames);
                programme_.fill(out, signal);
                signal_left_ -= signal;
                for (long long i = static_cast<long long>(signal) * channels_; i < samples; ++i) {
                    out[i] = 0.0;
                }
                return;
            }
            case Input::kSilence:
                for (long long i = 0; i < samples; ++i) out[i] = 0.0;
                return;
        }
    }

private:
    Input input_;
    int channels_;
    Programme programme_;
    WhiteNoise noise_;
    long long signal_left_;
};

}  // namespace bench

#endif  // SOUNDKIT_BENCH_PROGRAMME_H
