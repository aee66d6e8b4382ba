// SPDX-License-Identifier: ISC
// The kit's 16-bit PCM conversion against libsndfile's own: the same bytes
// written and the same doubles read, for WAV (little-endian) and AIFF
// (big-endian) files, over every 16-bit value, the steps between them and a
// hair either side, the clipping edges and bad samples; and files it does
// not convert (24-bit, normalisation or clipping off) left to libsndfile.
#include <gtest/gtest.h>

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "pcm.h"

namespace {

using Bytes = std::vector<char>;

Bytes file_bytes(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

std::string temp_path(const std::string &name) { return ::testing::TempDir() + "pcm_test_" + name; }

// Writes x in pieces of `step` samples, by libsndfile or the kit.
void write_file(const std::string &path, int format, int channels, const std::vector<double> &x,
                bool kit, bool clipping, int step) {
    SF_INFO info = {};
    info.samplerate = 44100;
    info.channels = channels;
    info.format = format;
    SNDFILE *f = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
    sf_command(f, SFC_SET_CLIPPING, nullptr, clipping ? SF_TRUE : SF_FALSE);
    for (size_t pos = 0; pos < x.size(); pos += static_cast<size_t>(step)) {
        const sf_count_t n = static_cast<sf_count_t>(std::min<size_t>(step, x.size() - pos));
        const sf_count_t put = kit ? pcm_write_double(f, x.data() + pos, n)
                                   : sf_write_double(f, x.data() + pos, n);
        ASSERT_EQ(put, n);
    }
    ASSERT_EQ(sf_close(f), 0);
}

std::vector<double> read_file(const std::string &path, bool kit, bool normalised, int step) {
    SF_INFO info = {};
    SNDFILE *f = sf_open(path.c_str(), SFM_READ, &info);
    EXPECT_NE(f, nullptr);
    if (f == nullptr) return {};
    sf_command(f, SFC_SET_NORM_DOUBLE, nullptr, normalised ? SF_TRUE : SF_FALSE);
    std::vector<double> all;
    std::vector<double> piece(static_cast<size_t>(step));
    for (;;) {
        const sf_count_t got = kit ? pcm_read_double(f, piece.data(), step)
                                   : sf_read_double(f, piece.data(), step);
        if (got <= 0) break;
        all.insert(all.end(), piece.begin(), piece.begin() + got);
    }
    sf_close(f);
    return all;
}

// Every value a 16-bit sample can take, as doubles on the values, halfway to
// the next ((k + 1/2) / 32768) and a hair either side of those, around the
// clipping edges, beyond full scale, and NaN, infinities, -0 and subnormals.
std::vector<double> doubles_to_write() {
    std::vector<double> x;
    for (int k = -32768; k <= 32767; ++k) {
        const double centre = k / 32768.0;
        const double tie = (k + 0.5) / 32768.0;
        x.insert(x.end(), {centre, tie, std::nextafter(tie, 1.0), std::nextafter(tie, -1.0)});
    }
    for (double edge : {32767.0, 32767.5, 32766.5, -32768.0, -32767.5, -32768.5, 32768.0}) {
        const double v = edge / 32768.0;
        x.insert(x.end(), {v, std::nextafter(v, 2.0), std::nextafter(v, -2.0)});
    }
    // And spread at random over and a little beyond full scale.
    unsigned long long seed = 0x5EED;
    for (int i = 0; i < 100000; ++i) {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        x.push_back(static_cast<double>(seed >> 11) * 0x1.0p-53 * 2.4 - 1.2);
    }
    const double inf = std::numeric_limits<double>::infinity();
    x.insert(x.end(), {1.0, -1.0, 1.5, -1.5, 1e300, -1e300, inf, -inf, std::nan(""), -std::nan(""),
                       -0.0, 0.0, 5e-324, -5e-324, 1.0 / 3.0, -1.0 / 3.0});
    return x;
}

// Steps of 683 frames: for six channels more than the conversion's buffer.
struct Container {
    const char *name;
    int format;
    int channels;
};
const Container kContainers[] = {{"wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2},
                                 {"aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 6},
                                 {"wav24", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 1}};
constexpr int kStepFrames = 683;

// x cut to whole frames.
std::vector<double> whole_frames(std::vector<double> x, int channels) {
    x.resize(x.size() / static_cast<size_t>(channels) * static_cast<size_t>(channels));
    return x;
}

TEST(Pcm, WritesTheBytesLibsndfileWrites) {
    for (const Container &c : kContainers) {
        const std::vector<double> x = whole_frames(doubles_to_write(), c.channels);
        const int step = kStepFrames * c.channels;
        for (bool clipping : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (clipping ? ", clipping" : ", no clipping"));
            const std::string a = temp_path(std::string(c.name) + "_libsndfile");
            const std::string b = temp_path(std::string(c.name) + "_kit");
            write_file(a, c.format, c.channels, x, false, clipping, step);
            write_file(b, c.format, c.channels, x, true, clipping, step);
            const Bytes want = file_bytes(a), got = file_bytes(b);
            ASSERT_GT(want.size(), x.size());
            EXPECT_TRUE(want == got) << "the files differ";
            std::remove(a.c_str());
            std::remove(b.c_str());
        }
    }
}

TEST(Pcm, ReadsTheValuesLibsndfileReads) {
    std::vector<double> every;
    for (int k = -32768; k <= 32767; ++k) every.push_back(k / 32768.0);
    for (const Container &c : kContainers) {
        const std::string path = temp_path(std::string(c.name) + "_every");
        // 65536 samples are whole frames of 1, 2 and 4 channels; 6 need 2 more.
        std::vector<double> x = every;
        while (x.size() % static_cast<size_t>(c.channels) != 0) x.push_back(0.0);
        write_file(path, c.format, c.channels, x, false, true, kStepFrames * c.channels);
        for (bool normalised : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (normalised ? ", normalised" : ", raw"));
            const std::vector<double> want = read_file(path, false, normalised, 7 * c.channels);
            const std::vector<double> got =
                read_file(path, true, normalised, kStepFrames * c.channels);
            ASSERT_EQ(got.size(), x.size());
            ASSERT_EQ(want.size(), got.size());
            size_t differ = 0;
            for (size_t i = 0; i < got.size(); ++i) differ += got[i] == want[i] ? 0 : 1;
            EXPECT_EQ(differ, 0u);
            // The 16-bit files hold every value exactly: s / 32768.
            if (normalised && c.format != kContainers[2].format) {
                EXPECT_EQ(got, x);
            }
        }
        std::remove(path.c_str());
    }
}


// The integers of a FLAC stream: those libsndfile's FLAC writer gives its
// encoder, read back from a FLAC file it wrote with clipping on. Centres and
// ties of every step near zero and full scale, just over and under them,
// values beyond full scale and infinities, and values spread at random.
// (A NaN is left out: libsndfile's encoder refuses it, and so does ours.)
TEST(Pcm, GivesTheIntegersOfLibsndfilesFlacWriter) {
    const double inf = std::numeric_limits<double>::infinity();
    for (const auto &[format, bits] : {std::pair{SF_FORMAT_PCM_S8, 8}, std::pair{SF_FORMAT_PCM_16, 16},
                                       std::pair{SF_FORMAT_PCM_24, 24}}) {
        SCOPED_TRACE(std::to_string(bits) + "-bit");
        const double full = std::ldexp(1.0, bits - 1);
        std::vector<double> x;
        for (double k : {0.0, 1.0, 2.0, 3.0, full - 3, full - 2, full - 1, full, full + 1}) {
            for (double v : {k, k + 0.5, k - 0.5}) {
                for (double s : {v / full, -v / full}) {
                    x.insert(x.end(), {s, std::nextafter(s, 2.0), std::nextafter(s, -2.0)});
                }
            }
        }
        unsigned long long seed = 0x5EED;
        for (int i = 0; i < 20000; ++i) {
            seed = seed * 6364136223846793005ull + 1442695040888963407ull;
            x.push_back(static_cast<double>(seed >> 11) * 0x1.0p-53 * 2.4 - 1.2);
        }
        x.insert(x.end(), {1.5, -1.5, 1e300, -1e300, inf, -inf, -0.0, 5e-324, 1.0 / 3.0});
        const std::string path = temp_path("flac" + std::to_string(bits));
        write_file(path, SF_FORMAT_FLAC | format, 1, x, false, true, static_cast<int>(x.size()));
        SF_INFO info = {};
        SNDFILE *f = sf_open(path.c_str(), SFM_READ, &info);
        ASSERT_NE(f, nullptr);
        std::vector<int> stored(x.size());
        ASSERT_EQ(sf_read_int(f, stored.data(), static_cast<sf_count_t>(stored.size())),
                  static_cast<sf_count_t>(stored.size()));
        sf_close(f);
        std::remove(path.c_str());
        std::vector<int> got(x.size());
        double_to_flac(x.data(), got.data(), static_cast<int>(x.size()), bits);
        size_t differ = 0;
        for (size_t i = 0; i < x.size(); ++i) {
            // libsndfile reads a b-bit sample s as s * 2^(32 - b).
            const int want = stored[i] / (1 << (32 - bits));
            // One sample at a time too: the conversion after the vector steps.
            int alone = 0;
            double_to_flac(&x[i], &alone, 1, bits);
            if ((got[i] != want || alone != want) && ++differ <= 5) {
                ADD_FAILURE() << x[i] << ": " << got[i] << " and " << alone << " for " << want;
            }
        }
        EXPECT_EQ(differ, 0u);
        EXPECT_EQ(*std::max_element(got.begin(), got.end()), static_cast<int>(full) - 1);
        EXPECT_EQ(*std::min_element(got.begin(), got.end()), -static_cast<int>(full));
        // A NaN, in the vector steps and after them: INT32_MIN, out of every
        // encoding's range, so that the encoder refuses it as libsndfile's does.
        const std::vector<double> nans(7, std::nan(""));
        std::vector<int> converted(nans.size());
        double_to_flac(nans.data(), converted.data(), static_cast<int>(nans.size()), bits);
        EXPECT_EQ(converted, std::vector<int>(nans.size(), std::numeric_limits<int>::min()));
    }
}

}  // namespace
