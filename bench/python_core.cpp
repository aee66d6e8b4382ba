// SPDX-License-Identifier: ISC
// bench_python_core RAW RATE CHANNELS PARAMS BLOCK_FRAMES ROUNDS: the C core
// alone on the stream that bench/python.py gives the Python module (RAW: the
// interleaved float64 samples), in blocks of BLOCK_FRAMES frames into one
// reused buffer, each round a fresh record as each of the module's rounds
// is. Prints the fastest round's time per block in nanoseconds.
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <soundkit/dynamics.h>

#include "keyed.h"
#include "params.h"

namespace {

double now() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 7) {
        std::fprintf(stderr, "usage: bench_python_core RAW RATE CHANNELS PARAMS BLOCK_FRAMES ROUNDS\n");
        return 2;
    }
    const int rate = std::atoi(argv[2]);
    const int channels = std::atoi(argv[3]);
    const long block = std::atol(argv[5]) * channels;
    const int rounds = std::atoi(argv[6]);
    FILE *raw = std::fopen(argv[1], "rb");
    if (raw == nullptr) {
        std::perror(argv[1]);
        return 1;
    }
    std::vector<double> x;
    double chunk[4096];
    size_t n = 0;
    while ((n = std::fread(chunk, sizeof(double), 4096, raw)) > 0) x.insert(x.end(), chunk, chunk + n);
    std::fclose(raw);
    LevelrideParams p{};
    ParamsReport report{};
    if (params_load(argv[4], rate, channels, &p, &report) != PARAMS_OK) {
        std::fprintf(stderr, "bench_python_core: %s\n", report.detail);
        return 1;
    }
    const long blocks = static_cast<long>(x.size()) / block;
    std::vector<double> out(static_cast<size_t>(block));
    double best = 1e300;
    for (int r = 0; r < rounds; ++r) {
        DRCvar dy{};
        int err = 0;
        dynamics_init(p.d, p.srr, p.at, p.rt, p.tav, p.nt, p.et, p.ct, p.lt, p.nr, p.er, p.cr,
                      p.lr, p.gf, p.h, &err, &dy);
        if (dynamics_prepare(&dy) != 0) return 1;
        const double start = now();
        for (long b = 0; b < blocks; ++b) {
            dynamics_process(x.data() + b * block, static_cast<int>(block), &dy, out.data());
        }
        best = std::min(best, now() - start);
        dynamics_release(&dy);
    }
    std::printf("%.0f\n", 1e9 * best / static_cast<double>(blocks));
    return 0;
}
