// SPDX-License-Identifier: ISC
// fuzz_make_seeds DIR: writes the seed corpora of the fuzz targets into
// DIR/audio, DIR/params, DIR/delay and DIR/dynamics (the directories must
// exist). The audio seeds are small valid files of several containers,
// encodings and channel counts, made with libsndfile; the parameters seeds
// are a valid file and one file for each kind of error (their first byte is
// the size of the reason buffer, as fuzz_params reads it); the delay and
// dynamics seeds are fixed pseudo-random byte strings of a few lengths.
#include <sndfile.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

bool write_bytes(const std::string &path, const std::string &bytes) {
    FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}

bool write_audio(const std::string &path, int format, int rate, int channels, int frames) {
    SF_INFO info{};
    info.format = format;
    info.samplerate = rate;
    info.channels = channels;
    SNDFILE *file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (file == nullptr) {
        std::fprintf(stderr, "%s: %s\n", path.c_str(), sf_strerror(nullptr));
        return false;
    }
    std::vector<double> x(static_cast<size_t>(frames) * channels);
    for (size_t i = 0; i < x.size(); ++i) x[i] = 0.8 * std::sin(0.3 * static_cast<double>(i));
    const bool ok = sf_write_double(file, x.data(), static_cast<sf_count_t>(x.size())) ==
                    static_cast<sf_count_t>(x.size());
    return sf_close(file) == 0 && ok;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 1;
    }
    const std::string dir = argv[1];
    bool ok = true;

    const struct {
        const char *name;
        int format, rate, channels, frames;
    } audio[] = {
        {"mono16.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 8000, 1, 40},
        {"stereo_float.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 44100, 2, 24},
        {"three24.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 11025, 3, 9},
        {"stereo16.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 48000, 2, 20},
        {"mono16.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 8000, 1, 64},
        {"stereo16.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 22050, 2, 30},
        {"mono16.au", SF_FORMAT_AU | SF_FORMAT_PCM_16, 8000, 1, 32},
        {"stereo_float.au", SF_FORMAT_AU | SF_FORMAT_FLOAT, 16000, 2, 16},
        {"mono_empty.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 8000, 1, 0},
    };
    for (const auto &a : audio) {
        ok = write_audio(dir + "/audio/" + a.name, a.format, a.rate, a.channels, a.frames) && ok;
    }

    // The first byte (here '@', 64) is the reason buffer's size less one.
    const struct {
        const char *name;
        const char *text;
    } params[] = {
        {"musical", "220\n1\n0.1 0.0001 0.0002\n-33 -27 -9 -1.5\n0.2 0.5 2 10\n1\n0.01\n"},
        {"neutral_tabs", "0\t1\t0.1\t0.001\t0.01\t-30\t-20\t-10\t-1\t1\t1\t1\t1\t0\t0 trailing"},
        {"srr_zero", "10 0 0.1 0.001 0.01 -30 -20 -10 -1 0.5 2 2 2 0 0"},
        {"srr_fraction", "10 1.5 0.1 0.001 0.01 -30 -20 -10 -1 0.5 2 2 2 0 0"},
        {"srr_huge", "10 3e9 0.1 0.001 0.01 -30 -20 -10 -1 0.5 2 2 2 0 0"},
        {"d_below_one", "0.5 4.0 0.1 0.001 0.01 -30 -20 -10 -1 0.5 2 2 2 0 0"},
        {"d_huge", "2147483647 1 0.1 0.001 0.01 -30 -20 -10 -1 0.5 2 2 2 0 0"},
        {"at_a_time", "220 1 5 120 0.01 -30 -20 -10 -1 0.5 2 2 2 0 0"},
        {"gf_huge", "220 1 0.1 0.001 0.01 -30 -20 -10 -1 0.5 2 2 2 4000 0"},
        {"nr_above_one", "10 1 0.1 0.001 0.01 -30 -20 -10 -1 1.01 2 2 2 0 0"},
        {"nr_zero", "10 1 0.1 0.001 0.01 -30 -20 -10 -1 0 2 2 2 0 0"},
        {"er_zero", "10 1 0.1 0.001 0.01 -30 -20 -10 -1 0.5 -0 2 2 0 0"},
        {"cr_zero", "10 1 0.1 0.001 0.01 -30 -20 -10 -1 0.5 2 0x0p0 2 0 0"},
        {"lr_zero", "10 1 0.1 0.001 0.01 -30 -20 -10 -1 0.5 2 2 0e5 0 0"},
        {"fourteen", "10 1 0.1 0.001 0.01 -30 -20 -10 -1 0.5 2 2 2 0"},
        {"word", "10 1 0.1 0.001 0.01 -30 -20 -10 -1 0.5 2 2 2 0 zero"},
        {"infinite", "10 1 0.1 0.001 0.01 -30 -20 -10 -1 0.5 2 2 2 inf 0"},
        {"not_a_number", "nan 1 0.1 0.001 0.01 -30 -20 -10 -1 0.5 2 2 2 0 0"},
        {"hex_and_exponents", "0x10 1e0 1e-1 0x1p-10 1E-2 -3e1 -2e1 -1e1 -1 2 2 2 2 0 0"},
        {"keyed_voice", "# voice\nlookahead_ms = 5\ngain_interval = 1\nattack_ms = 2\nrelease_ms = 150\n"
                        "rms_ms = 20\ngate_db = -70\nexpander_db = -50\ncompressor_db = -24\n"
                        "limiter_db = -3\ngate_ratio = 0.5\nexpander_ratio = 0.7\ncompressor_ratio = 3\n"
                        "limiter_ratio = 20\nmakeup_db = 6   # loud\nhysteresis = 0\n"},
        {"keyed_defaults", "# all = defaults\n"},
        {"keyed_repeated", "attack_ms = 2\r\nattack_ms = 3\r\n"},
        {"keyed_negative", "release_ms = -5\n"},
        {"keyed_gate_above_one", "gate_ratio = 20\n"},
        {"keyed_unknown", "atack_ms = 5\n"},
        {"keyed_no_equals", "attack_ms = 2\nrelease_ms 100\n"},
        {"keyed_long", "lookahead_ms = 1e7\ngain_interval = 2.5\n"},
    };
    for (const auto &p : params) ok = write_bytes(dir + "/params/" + p.name, std::string("@") + p.text) && ok;

    // Byte seeds: a linear congruential sequence, so every run writes the same.
    std::uint32_t state = 12345;
    for (int length : {16, 64, 256, 1024, 4096}) {
        std::string bytes;
        for (int i = 0; i < length; ++i) {
            state = state * 1664525u + 1013904223u;
            bytes.push_back(static_cast<char>(state >> 24));
        }
        const std::string name = "/lcg" + std::to_string(length);
        ok = write_bytes(dir + "/delay" + name, bytes) && ok;
        ok = write_bytes(dir + "/dynamics" + name, bytes) && ok;
    }
    return ok ? 0 : 1;
}
