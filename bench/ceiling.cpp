// SPDX-License-Identifier: ISC
// bench_ceiling [RELEASE_MS...]: how clean the true-peak ceiling is.
// bench_ceiling --write-sine FILE HZ RATE: the same driven sine as a float
// stereo WAV file (for a peer limiter); bench_ceiling --measure FILE HZ:
// THD+N and true peak (16x) of such a file's first channel once it is
// through one. A sine
// driven 6 dB into a -1 dBTP ceiling, 4 s long, runs through the limiter at
// each release (default: the limiter's own); over the last 2 s the
// fundamental is fitted by least squares (sine, cosine and a constant at the
// known frequency) and THD+N is what is left of the signal's power beside
// it. Prints one row per rate, frequency and release, with the reduction
// and the output's true peak by the kit's 16x meter. Exit status 1 when a
// goal (100 Hz: -60 dB, 1 kHz: -90 dB) is missed.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <sndfile.h>

#include "truepeak.h"

namespace {

constexpr double kCeilingDbtp = -1.0;
constexpr double kDriveDb = 6.0;
constexpr double kSeconds = 4.0;
constexpr double kSettleSeconds = 2.0;  // the attack and the first release are left out

struct Figures {
    double thdn_db;
    double reduction_db;
    double true_peak_dbtp;
};

// Least squares fit of a*sin + b*cos + c at frequency f: the residual power
// over the fitted tone's power, in dB.
double thdn_db(const std::vector<double> &x, std::size_t from, double f, double rate) {
    double ss = 0, sc = 0, cc = 0, s1 = 0, c1 = 0, n = 0, xs = 0, xc = 0, x1 = 0;
    for (std::size_t i = from; i < x.size(); ++i) {
        const double w = 2.0 * M_PI * f * static_cast<double>(i) / rate;
        const double s = std::sin(w), c = std::cos(w);
        ss += s * s; sc += s * c; cc += c * c; s1 += s; c1 += c; n += 1;
        xs += x[i] * s; xc += x[i] * c; x1 += x[i];
    }
    // Solve the 3x3 normal equations by Cramer's rule.
    const double m[3][3] = {{ss, sc, s1}, {sc, cc, c1}, {s1, c1, n}};
    const double v[3] = {xs, xc, x1};
    auto det3 = [](const double a[3][3]) {
        return a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) -
               a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
               a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
    };
    const double d = det3(m);
    double coef[3];
    for (int k = 0; k < 3; ++k) {
        double mk[3][3];
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) mk[r][c] = c == k ? v[r] : m[r][c];
        coef[k] = det3(mk) / d;
    }
    double residual = 0, tone = 0;
    for (std::size_t i = from; i < x.size(); ++i) {
        const double w = 2.0 * M_PI * f * static_cast<double>(i) / rate;
        const double fit = coef[0] * std::sin(w) + coef[1] * std::cos(w);
        const double e = x[i] - fit - coef[2];
        residual += e * e;
        tone += fit * fit;
    }
    return 10.0 * std::log10(residual / tone);
}

Figures run(double rate, double f, double release_ms) {
    TPLimiter l;
    if (truepeak_init(&l, rate, 1, kCeilingDbtp, release_ms) != 0 || truepeak_prepare(&l) != 0) {
        std::fprintf(stderr, "bench_ceiling: cannot set up the limiter\n");
        std::exit(1);
    }
    const double amplitude = std::pow(10.0, (kCeilingDbtp + kDriveDb) / 20.0);
    const std::size_t n = static_cast<std::size_t>(kSeconds * rate);
    std::vector<double> in(n), out(n + static_cast<std::size_t>(truepeak_latency(&l)));
    for (std::size_t i = 0; i < n; ++i) {
        in[i] = amplitude * std::sin(2.0 * M_PI * f * static_cast<double>(i) / rate);
    }
    truepeak_process(&l, in.data(), static_cast<int>(n), out.data());
    truepeak_finish(&l, out.data() + n, truepeak_latency(&l));
    Figures figures;
    figures.reduction_db = truepeak_max_reduction_db(&l);
    truepeak_release(&l);

    TPMeter meter;
    truepeak_meter_init(&meter, 1);
    truepeak_meter_add(&meter, out.data(), static_cast<long>(out.size()));
    figures.true_peak_dbtp = truepeak_db(truepeak_meter_peak(&meter));
    truepeak_meter_release(&meter);
    out.resize(n);  // the tail's fade is no part of the steady tone
    figures.thdn_db = thdn_db(out, static_cast<std::size_t>(kSettleSeconds * rate), f, rate);
    return figures;
}

int write_sine(const char *path, double f, double rate) {
    const double amplitude = std::pow(10.0, (kCeilingDbtp + kDriveDb) / 20.0);
    const std::size_t n = static_cast<std::size_t>(kSeconds * rate);
    std::vector<double> x(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
        x[2 * i] = x[2 * i + 1] = amplitude * std::sin(2.0 * M_PI * f * static_cast<double>(i) / rate);
    }
    SF_INFO info{};
    info.samplerate = static_cast<int>(rate);
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE *file = sf_open(path, SFM_WRITE, &info);
    if (file == nullptr || sf_write_double(file, x.data(), static_cast<sf_count_t>(x.size())) !=
                               static_cast<sf_count_t>(x.size())) {
        std::fprintf(stderr, "bench_ceiling: %s: %s\n", path, sf_strerror(file));
        return 1;
    }
    return sf_close(file) == 0 ? 0 : 1;
}

int measure(const char *path, double f) {
    SF_INFO info{};
    SNDFILE *file = sf_open(path, SFM_READ, &info);
    if (file == nullptr) {
        std::fprintf(stderr, "bench_ceiling: %s: %s\n", path, sf_strerror(nullptr));
        return 1;
    }
    std::vector<double> x(static_cast<std::size_t>(info.frames * info.channels));
    sf_read_double(file, x.data(), static_cast<sf_count_t>(x.size()));
    sf_close(file);
    std::vector<double> first(static_cast<std::size_t>(info.frames));
    for (std::size_t i = 0; i < first.size(); ++i) first[i] = x[i * info.channels];
    const double rate = info.samplerate;
    TPMeter meter;
    truepeak_meter_init(&meter, info.channels);
    meter.exhaustive = 1;
    truepeak_meter_add(&meter, x.data(), static_cast<long>(info.frames));
    const double peak = truepeak_db(truepeak_meter_peak(&meter));
    truepeak_meter_release(&meter);
    // The peer's tail (its latency made up with silence) is no part of the tone.
    const std::size_t steady = static_cast<std::size_t>((kSeconds - 0.25) * rate);
    if (first.size() > steady) first.resize(steady);
    std::printf("%.1f %.3f\n", thdn_db(first, static_cast<std::size_t>(kSettleSeconds * rate), f, rate),
                peak);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 5 && std::string(argv[1]) == "--write-sine") {
        return write_sine(argv[2], std::atof(argv[3]), std::atof(argv[4]));
    }
    if (argc == 4 && std::string(argv[1]) == "--measure") return measure(argv[2], std::atof(argv[3]));
    std::vector<double> releases;
    for (int i = 1; i < argc; ++i) releases.push_back(std::atof(argv[i]));
    if (releases.empty()) releases.push_back(TRUEPEAK_DEFAULT_RELEASE_MS);
    const struct { double f, goal_db; } kTones[] = {{40.0, NAN}, {100.0, -60.0}, {1000.0, -90.0}};
    std::printf("sine 6 dB into a -1 dBTP ceiling: THD+N over the last 2 s of 4 s\n");
    std::printf("%8s %8s %11s %10s %6s %13s %15s\n", "rate", "tone Hz", "release ms", "THD+N dB",
                "goal", "reduction dB", "out peak dBTP");
    int missed = 0;
    for (const double rate : {44100.0, 48000.0, 96000.0}) {
        for (const auto &tone : kTones) {
            for (const double release : releases) {
                const Figures f = run(rate, tone.f, release);
                const bool met = std::isnan(tone.goal_db) || f.thdn_db <= tone.goal_db;
                if (!met) ++missed;
                char goal[16] = "-";  // 40 Hz: below the hold's reach, shown for the release
                if (!std::isnan(tone.goal_db)) std::snprintf(goal, sizeof goal, "%.0f", tone.goal_db);
                std::printf("%8.0f %8.0f %11.1f %10.1f %6s %13.2f %15.3f%s\n", rate, tone.f,
                            release, f.thdn_db, goal, f.reduction_db, f.true_peak_dbtp,
                            met ? "" : "  (goal missed)");
            }
        }
    }
    return missed == 0 ? 0 : 1;
}
