// SPDX-License-Identifier: ISC
// soak_compare IN OUT LAG_FRAMES TAIL_FRAMES: for scripts/soak.sh.
// Checks that OUT has IN's channel count and sample rate and exactly
// LAG_FRAMES more frames, and that OUT's last TAIL_FRAMES frames equal IN's
// last TAIL_FRAMES frames (as the programs' drain gives them back: the input
// delayed by the lag ends the output). TAIL_FRAMES 0 checks the counts only.
// Reads only the ends of the files, so hours of audio cost no memory.
// Prints one line; exit status 0 when everything holds, 1 otherwise.
#include <sndfile.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

SNDFILE *open_read(const char *path, SF_INFO *info) {
    *info = SF_INFO{};
    SNDFILE *f = sf_open(path, SFM_READ, info);
    if (f == nullptr) std::fprintf(stderr, "soak_compare: %s: %s\n", path, sf_strerror(nullptr));
    return f;
}

bool read_tail(SNDFILE *f, const SF_INFO &info, sf_count_t frames, std::vector<double> *out) {
    out->assign(static_cast<size_t>(frames * info.channels), 0.0);
    if (frames == 0) return true;
    if (sf_seek(f, info.frames - frames, SEEK_SET) < 0) return false;
    return sf_readf_double(f, out->data(), frames) == frames;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s IN OUT LAG_FRAMES TAIL_FRAMES\n", argv[0]);
        return 2;
    }
    const sf_count_t lag = std::atoll(argv[3]);
    const sf_count_t tail = std::atoll(argv[4]);
    SF_INFO in_info;
    SF_INFO out_info;
    SNDFILE *in = open_read(argv[1], &in_info);
    SNDFILE *out = open_read(argv[2], &out_info);
    if (in == nullptr || out == nullptr) return 1;
    bool ok = true;
    if (out_info.channels != in_info.channels || out_info.samplerate != in_info.samplerate) {
        std::printf("FAIL %s: %d channels at %d Hz, the input %d at %d Hz\n", argv[2],
                    out_info.channels, out_info.samplerate, in_info.channels, in_info.samplerate);
        ok = false;
    }
    if (ok && out_info.frames != in_info.frames + lag) {
        std::printf("FAIL %s: %lld frames, want %lld + %lld\n", argv[2],
                    static_cast<long long>(out_info.frames), static_cast<long long>(in_info.frames),
                    static_cast<long long>(lag));
        ok = false;
    }
    if (ok && tail > in_info.frames) {
        std::printf("FAIL: the input has fewer than %lld frames\n", static_cast<long long>(tail));
        ok = false;
    }
    if (ok) {
        std::vector<double> a;
        std::vector<double> b;
        if (!read_tail(in, in_info, tail, &a) || !read_tail(out, out_info, tail, &b)) {
            std::printf("FAIL: cannot read the last %lld frames\n", static_cast<long long>(tail));
            ok = false;
        } else {
            for (size_t i = 0; i < a.size(); ++i) {
                if (a[i] != b[i]) {
                    std::printf("FAIL %s: sample %zu of the last %lld frames is %.9g, want %.9g\n",
                                argv[2], i, static_cast<long long>(tail), b[i], a[i]);
                    ok = false;
                    break;
                }
            }
        }
    }
    if (ok) {
        std::printf("ok %s: %lld frames = %lld + %lld", argv[2], static_cast<long long>(out_info.frames),
                    static_cast<long long>(in_info.frames), static_cast<long long>(lag));
        if (tail > 0) std::printf(", the last %lld frames are the input's last", static_cast<long long>(tail));
        std::printf("\n");
    }
    sf_close(in);
    sf_close(out);
    return ok ? 0 : 1;
}
