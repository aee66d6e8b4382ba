// SPDX-License-Identifier: ISC
// loudness_measure FILE...: the loudness figures of each file, read as the
// samples it holds (an integer file's quantised values), one line each:
//   FILE integrated_lufs range_lu true_peak_dbtp sample_peak_dbfs
// A figure that a file does not have is written "none" (a silent or too
// short file has no integrated loudness). Exit status 1 if a file could not
// be read.
#include <sndfile.h>

#include <cmath>
#include <cstdio>
#include <vector>

#include "loudness.h"

namespace {

void figure(double value, bool has) {
    if (has && std::isfinite(value)) {
        std::printf(" %.3f", value);
    } else {
        std::printf(" none");
    }
}

bool measure(const char *path) {
    SF_INFO info{};
    SNDFILE *file = sf_open(path, SFM_READ, &info);
    if (file == nullptr) {
        std::fprintf(stderr, "loudness_measure: %s: %s\n", path, sf_strerror(nullptr));
        return false;
    }
    // Integer files are read as their values over full scale, unscaled.
    sf_command(file, SFC_SET_NORM_DOUBLE, nullptr, SF_TRUE);
    LoudnessMeter meter;
    if (loudness_init(&meter, info.samplerate, info.channels, LOUDNESS_ALL) != 0) {
        std::fprintf(stderr, "loudness_measure: %s: cannot measure %d channels at %d Hz\n", path,
                     info.channels, info.samplerate);
        sf_close(file);
        return false;
    }
    std::vector<double> block(static_cast<size_t>(4096) * info.channels);
    sf_count_t n = 0;
    bool ok = true;
    while ((n = sf_readf_double(file, block.data(), 4096)) > 0) {
        if (loudness_add(&meter, block.data(), static_cast<long>(n)) != 0) ok = false;
    }
    sf_close(file);
    LoudnessFigures f;
    if (!ok || loudness_figures(&meter, &f) != 0) {
        std::fprintf(stderr, "loudness_measure: %s: out of memory\n", path);
        loudness_release(&meter);
        return false;
    }
    std::printf("%s", path);
    figure(f.integrated_lufs, f.status == LOUDNESS_MEASURED);
    figure(f.range_lu, f.has_range != 0);
    figure(loudness_db(f.true_peak), f.has_true_peak != 0);
    figure(loudness_db(f.sample_peak), true);
    std::printf("\n");
    loudness_release(&meter);
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: loudness_measure FILE...\n");
        return 1;
    }
    int status = 0;
    for (int i = 1; i < argc; ++i) {
        if (!measure(argv[i])) status = 1;
    }
    return status;
}
