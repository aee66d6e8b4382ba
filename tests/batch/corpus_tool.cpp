// SPDX-License-Identifier: ISC
// The corpus of the batch-engine checks and the benchmark's batch line, and
// the check of a batch's outputs.
//
//   corpus_tool make DIR COUNT MAX_SECONDS [LONG_SECONDS]
//       writes COUNT files DIR/NNN.wav|flac|aiff of mixed formats (8 to
//       96 kHz; 1, 2 and 6 channels; 16-bit, 24-bit and float; each file
//       0.05 s to MAX_SECONDS long) and DIR/corpus.tsv, one line per file:
//       name, sample rate, channels, libsndfile format (hex), frames.
//       With LONG_SECONDS, every kLongEvery-th file is long instead: as
//       many samples as LONG_SECONDS of 96 kHz stereo, whatever its format,
//       so that a run can be caught in the middle of it.
//       The same arguments give the same bytes on every run.
//
//   corpus_tool check DIR/corpus.tsv OUTDIR levelride D [--partial]
//   corpus_tool check DIR/corpus.tsv OUTDIR lagstream [--partial]
//       checks that OUTDIR holds the output of every file of the corpus
//       under the same name, in the input's format, with the frame count the
//       program's length rule gives, and nothing else (no temporary file, no
//       stray name). With --partial a missing output is allowed, but every
//       output present must still be complete. Prints one line per fault
//       and a summary; exit status 0 when all is well.
//
// Length rules: levelride writes the N*C samples of the stream plus floor(D)
// drained ones, the last frame completed with silence, so
// N + ceil(floor(D) / C) frames; lagstream delays by the whole part of
// rate * 0.05 frames, so N + that.
#include <sndfile.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr int kRates[] = {8000, 11025, 16000, 22050, 32000, 44100, 48000, 88200, 96000};
constexpr int kChannels[] = {1, 2, 6};

struct Container {
    int major;
    const char *extension;
};
constexpr Container kContainers[] = {
    {SF_FORMAT_WAV, "wav"}, {SF_FORMAT_FLAC, "flac"}, {SF_FORMAT_AIFF, "aiff"}};
constexpr int kEncodings[] = {SF_FORMAT_PCM_16, SF_FORMAT_PCM_24, SF_FORMAT_FLOAT};

constexpr double kMinSeconds = 0.05;
constexpr int kLongEvery = 60;
constexpr long long kLongSamplesPerSecond = 96000 * 2;
constexpr int kWriteFrames = 4096;

// A small deterministic generator, so the corpus is the same everywhere.
struct Random {
    uint64_t state;
    uint32_t next() {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<uint32_t>(state >> 33);
    }
    double uniform() { return next() / 2147483648.0; }  // [0, 1)
};

// Noise in sections of loud, quiet and near-silent passages, so that the
// dynamics processor works in several regions of its curve.
void fill(Random &random, std::vector<double> &block, int channels, long long first_frame,
          int rate) {
    static constexpr double kLevels[] = {0.9, 0.05, 0.3, 0.002, 0.6};
    const int frames = static_cast<int>(block.size()) / channels;
    for (int f = 0; f < frames; ++f) {
        const long long section = (first_frame + f) / (rate / 4 + 1);
        const double level = kLevels[section % 5];
        for (int c = 0; c < channels; ++c) {
            block[static_cast<size_t>(f) * channels + c] = level * (2.0 * random.uniform() - 1.0);
        }
    }
}

int make(const std::string &dir, int count, double max_seconds, double long_seconds) {
    std::ofstream list(dir + "/corpus.tsv");
    if (!list) {
        std::fprintf(stderr, "corpus_tool: %s/corpus.tsv: cannot create\n", dir.c_str());
        return 1;
    }
    for (int i = 0; i < count; ++i) {
        Random random{0x5eedULL + static_cast<uint64_t>(i) * 7919};
        const int rate = kRates[random.next() % 9];
        const int channels = kChannels[random.next() % 3];
        const Container &container = kContainers[random.next() % 3];
        int encoding = kEncodings[random.next() % 3];
        if (container.major == SF_FORMAT_FLAC && encoding == SF_FORMAT_FLOAT) {
            encoding = SF_FORMAT_PCM_24;  // FLAC holds integers only
        }
        const double seconds = kMinSeconds + random.uniform() * (max_seconds - kMinSeconds);
        long long frames = static_cast<long long>(seconds * rate);
        if (long_seconds > 0 && i % kLongEvery == kLongEvery - 1) {
            frames = static_cast<long long>(long_seconds * kLongSamplesPerSecond) / channels;
        }

        char name[32];
        std::snprintf(name, sizeof name, "%03d.%s", i, container.extension);
        const std::string path = dir + "/" + name;
        SF_INFO info = {};
        info.samplerate = rate;
        info.channels = channels;
        info.format = container.major | encoding;
        SNDFILE *file = sf_open(path.c_str(), SFM_WRITE, &info);
        if (!file) {
            std::fprintf(stderr, "corpus_tool: %s: %s\n", path.c_str(), sf_strerror(nullptr));
            return 1;
        }
        std::vector<double> block;
        for (long long done = 0; done < frames;) {
            const long long n = std::min<long long>(kWriteFrames, frames - done);
            block.assign(static_cast<size_t>(n) * channels, 0.0);
            fill(random, block, channels, done, rate);
            if (sf_writef_double(file, block.data(), n) != n) {
                std::fprintf(stderr, "corpus_tool: %s: %s\n", path.c_str(), sf_strerror(file));
                sf_close(file);
                return 1;
            }
            done += n;
        }
        if (sf_close(file) != 0) {
            std::fprintf(stderr, "corpus_tool: %s: could not close\n", path.c_str());
            return 1;
        }
        list << name << '\t' << rate << '\t' << channels << '\t' << std::hex << info.format
             << std::dec << '\t' << frames << '\n';
    }
    return list.good() ? 0 : 1;
}

struct Entry {
    std::string name;
    int rate = 0;
    int channels = 0;
    int format = 0;
    long long frames = 0;
};

std::vector<Entry> read_corpus(const std::string &path) {
    std::vector<Entry> entries;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        Entry e;
        fields >> e.name >> e.rate >> e.channels >> std::hex >> e.format >> std::dec >> e.frames;
        if (fields) entries.push_back(e);
    }
    return entries;
}

long long expected_frames(const Entry &e, const std::string &program, double d) {
    if (program == "lagstream") {
        return e.frames + static_cast<int>(e.rate * 0.05);
    }
    const long long drained = static_cast<long long>(std::floor(d));
    return e.frames + (drained + e.channels - 1) / e.channels;
}

int check(const std::string &corpus, const std::string &out_dir, const std::string &program,
          double d, bool partial) {
    const std::vector<Entry> entries = read_corpus(corpus);
    if (entries.empty()) {
        std::fprintf(stderr, "corpus_tool: %s: no entries\n", corpus.c_str());
        return 1;
    }
    int faults = 0, present = 0;
    std::set<std::string> expected_names;
    for (const Entry &e : entries) {
        expected_names.insert(e.name);
        const std::string path = out_dir + "/" + e.name;
        SF_INFO info = {};
        SNDFILE *file = sf_open(path.c_str(), SFM_READ, &info);
        if (!file) {
            if (!partial) {
                std::printf("%s: missing or unreadable\n", path.c_str());
                ++faults;
            }
            continue;
        }
        ++present;
        // Count the frames by reading them all: a header can claim more
        // than a cut file holds.
        std::vector<double> block(static_cast<size_t>(kWriteFrames) * info.channels);
        long long frames = 0;
        for (sf_count_t n; (n = sf_readf_double(file, block.data(), kWriteFrames)) > 0;) frames += n;
        sf_close(file);
        const long long want = expected_frames(e, program, d);
        if (info.samplerate != e.rate || info.channels != e.channels || info.format != e.format ||
            frames != want || info.frames != want) {
            std::printf("%s: %d Hz %d ch format %x, %lld frames (header %lld); expected %d Hz "
                        "%d ch format %x, %lld frames\n",
                        path.c_str(), info.samplerate, info.channels, info.format, frames,
                        static_cast<long long>(info.frames), e.rate, e.channels, e.format, want);
            ++faults;
        }
    }
    DIR *listing = opendir(out_dir.c_str());
    if (!listing) {
        std::printf("%s: cannot list\n", out_dir.c_str());
        return 1;
    }
    while (const dirent *entry = readdir(listing)) {
        const std::string name = entry->d_name;
        if (name == "." || name == ".." || expected_names.count(name)) continue;
        std::printf("%s/%s: stray file\n", out_dir.c_str(), name.c_str());
        ++faults;
    }
    closedir(listing);
    std::printf("corpus_tool: %d of %zu outputs present, %d faults\n", present, entries.size(),
                faults);
    return faults == 0 ? 0 : 1;
}

int usage() {
    std::fprintf(stderr,
                 "usage: corpus_tool make DIR COUNT MAX_SECONDS [LONG_SECONDS]\n"
                 "       corpus_tool check CORPUS.tsv OUTDIR levelride D [--partial]\n"
                 "       corpus_tool check CORPUS.tsv OUTDIR lagstream [--partial]\n");
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc >= 5 && std::strcmp(argv[1], "make") == 0) {
        return make(argv[2], std::atoi(argv[3]), std::atof(argv[4]),
                    argc > 5 ? std::atof(argv[5]) : 0.0);
    }
    if (argc >= 5 && std::strcmp(argv[1], "check") == 0) {
        const std::string program = argv[4];
        int next = 5;
        double d = 0.0;
        if (program == "levelride") {
            if (argc < 6) return usage();
            d = std::atof(argv[next++]);
        } else if (program != "lagstream") {
            return usage();
        }
        const bool partial = argc > next && std::strcmp(argv[next], "--partial") == 0;
        return check(argv[2], argv[3], program, d, partial);
    }
    return usage();
}
