// SPDX-License-Identifier: ISC
// audio_probe: the few measurements the real-host checks (scripts/
// check-lv2-hosts.sh) make on the files the hosts write.
//
//   audio_probe diff A B [SKIP_A SKIP_B]
//       A's frames from SKIP_A on against B's from SKIP_B on, over the
//       shorter of the two; prints frames=, max_lsb= (the largest
//       difference in steps of 16 bits) and the two files' frames.
//   audio_probe lag FILE CH_IN CH_OUT LAG FROM TO
//       the largest |out[t] - in[t - LAG]| over frames FROM .. TO of two
//       channels of one file (a recording of a plugin's input and output),
//       and how many frames differ at all.
//   audio_probe rms FILE CH FROM TO
//       the RMS level of one channel over frames FROM .. TO, dBFS.
#include <sndfile.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct Audio {
    int channels = 0;
    long long frames = 0;
    std::vector<double> samples;
    double at(long long frame, int channel) const {
        return samples[static_cast<std::size_t>(frame * channels + channel)];
    }
};

Audio read(const char *path) {
    SF_INFO info = {};
    SNDFILE *f = sf_open(path, SFM_READ, &info);
    if (f == nullptr) {
        std::fprintf(stderr, "audio_probe: %s: %s\n", path, sf_strerror(nullptr));
        std::exit(2);
    }
    Audio a;
    a.channels = info.channels;
    a.samples.resize(static_cast<std::size_t>(info.frames * info.channels));
    a.frames = sf_readf_double(f, a.samples.data(), info.frames);
    sf_close(f);
    return a;
}

long long number(const char *text) { return std::atoll(text); }

int usage() {
    std::fputs("usage: audio_probe diff A B [SKIP_A SKIP_B]\n"
               "       audio_probe lag FILE CH_IN CH_OUT LAG FROM TO\n"
               "       audio_probe rms FILE CH FROM TO\n",
               stderr);
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) return usage();
    const std::string what = argv[1];
    if (what == "diff" && (argc == 4 || argc == 6)) {
        const Audio a = read(argv[2]), b = read(argv[3]);
        const long long skip_a = argc == 6 ? number(argv[4]) : 0;
        const long long skip_b = argc == 6 ? number(argv[5]) : 0;
        if (a.channels != b.channels) {
            std::fprintf(stderr, "audio_probe: %d channels against %d\n", a.channels, b.channels);
            return 1;
        }
        long long n = std::min(a.frames - skip_a, b.frames - skip_b);
        if (n < 0) n = 0;
        double worst = 0;
        for (long long i = 0; i < n; ++i)
            for (int c = 0; c < a.channels; ++c)
                worst = std::fmax(worst, std::fabs(a.at(skip_a + i, c) - b.at(skip_b + i, c)));
        std::printf("frames=%lld max_lsb=%.4f frames_a=%lld frames_b=%lld\n", n, worst * 32768.0,
                    a.frames, b.frames);
        return 0;
    }
    if (what == "lag" && argc == 8) {
        const Audio a = read(argv[2]);
        const int in = static_cast<int>(number(argv[3])), out = static_cast<int>(number(argv[4]));
        const long long lag = number(argv[5]), from = number(argv[6]), to = number(argv[7]);
        if (in >= a.channels || out >= a.channels || from < lag || to > a.frames || from >= to) {
            std::fprintf(stderr, "audio_probe: lag: out of range\n");
            return 1;
        }
        double worst = 0, peak = 0;
        long long differ = 0;
        for (long long t = from; t < to; ++t) {
            const double d = std::fabs(a.at(t, out) - a.at(t - lag, in));
            worst = std::fmax(worst, d);
            if (d > 0) ++differ;
            peak = std::fmax(peak, std::fabs(a.at(t, out)));
        }
        std::printf("max_difference=%.9g frames_differing=%lld of=%lld output_peak=%.9g\n", worst,
                    differ, to - from, peak);
        return 0;
    }
    if (what == "rms" && argc == 6) {
        const Audio a = read(argv[2]);
        const int ch = static_cast<int>(number(argv[3]));
        const long long from = number(argv[4]), to = number(argv[5]);
        if (ch >= a.channels || to > a.frames || from >= to) {
            std::fprintf(stderr, "audio_probe: rms: out of range\n");
            return 1;
        }
        double sum = 0;
        for (long long t = from; t < to; ++t) sum += a.at(t, ch) * a.at(t, ch);
        std::printf("rms_db=%.4f\n", 10 * std::log10(sum / static_cast<double>(to - from)));
        return 0;
    }
    return usage();
}
