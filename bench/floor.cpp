// SPDX-License-Identifier: ISC
// bench_floor IN OUT
//
// Copies IN to OUT through libsndfile with the same I/O settings as the
// kit's programs: samples read and written as doubles, the output created in
// the input's own SF_INFO (container, encoding, rate, channels) with clipping
// on. It does nothing else, in large blocks of whole frames, so its time is
// the floor that reading and writing the file sets for any program of the kit.
#include <sndfile.h>

#include <cstdio>
#include <vector>

namespace {

constexpr int kBlockSamples = 65536;

int fail(const char *what, const char *name, SNDFILE *file) {
    std::fprintf(stderr, "bench_floor: %s %s: %s\n", what, name, sf_strerror(file));
    return 1;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s IN OUT\n", argv[0]);
        return 1;
    }
    SF_INFO info = {};
    SNDFILE *in = sf_open(argv[1], SFM_READ, &info);
    if (in == nullptr) return fail("cannot open", argv[1], nullptr);
    if (!sf_format_check(&info)) {
        sf_close(in);
        std::fprintf(stderr, "bench_floor: the format of %s cannot be written\n", argv[1]);
        return 1;
    }
    SNDFILE *out = sf_open(argv[2], SFM_WRITE, &info);
    if (out == nullptr) {
        sf_close(in);
        return fail("cannot create", argv[2], nullptr);
    }
    sf_command(out, SFC_SET_CLIPPING, nullptr, SF_TRUE);

    // Whole frames only: libsndfile moves whole frames.
    int block = kBlockSamples / info.channels * info.channels;
    if (block == 0) block = info.channels;
    std::vector<double> samples(static_cast<size_t>(block));
    for (;;) {
        const sf_count_t got = sf_read_double(in, samples.data(), block);
        if (got <= 0) break;
        if (sf_write_double(out, samples.data(), got) != got) {
            sf_close(in);
            const int status = fail("cannot write", argv[2], out);
            sf_close(out);
            return status;
        }
    }
    sf_close(in);
    if (sf_close(out) != 0) {
        std::fprintf(stderr, "bench_floor: closing %s failed\n", argv[2]);
        return 1;
    }
    return 0;
}
