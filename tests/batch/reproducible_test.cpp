// SPDX-License-Identifier: ISC
// Reproducible outputs: the same input and parameters give the same bytes on
// every run, single or in a manifest run on threads, in every container and
// encoding the kit writes, and RF64. libsndfile would stamp the time of
// writing into a float file's PEAK chunk; the outputs carry none, except
// RF64 files, whose chunk libsndfile always writes and whose stamp is zeroed.
// It would give an Ogg stream a serial number from the clock; the outputs'
// serial is derived from their pages.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <string>
#include <vector>

#include "program_test.h"

namespace {

const struct Format {
    const char *name;  // file name, its extension naming the container
    int format;
    double compression = -1.0;  // the input's level (libsndfile's 0 ... 1); < 0: its default
} kFormats[] = {
    {"pcm16.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16},
    {"pcm24.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24},
    {"pcm32.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_32},
    {"u8.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_U8},
    {"float.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT},
    {"double.wav", SF_FORMAT_WAV | SF_FORMAT_DOUBLE},
    {"ulaw.wav", SF_FORMAT_WAV | SF_FORMAT_ULAW},
    {"alaw.wav", SF_FORMAT_WAV | SF_FORMAT_ALAW},
    {"pcm16.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16},
    {"pcm24.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24},
    {"level0.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 0.0},
    {"level5.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 0.625},
    {"level8.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 1.0},
    {"vorbis.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS},
    {"vorbis-q9.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 0.1},
    {"opus.opus", SF_FORMAT_OGG | SF_FORMAT_OPUS},
    {"pcm16.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16},
    {"s8.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_S8},
    {"float.aiff", SF_FORMAT_AIFF | SF_FORMAT_FLOAT},
    {"pcm16.au", SF_FORMAT_AU | SF_FORMAT_PCM_16},
    {"float.au", SF_FORMAT_AU | SF_FORMAT_FLOAT},
    {"float.w64", SF_FORMAT_W64 | SF_FORMAT_FLOAT},
    {"float.caf", SF_FORMAT_CAF | SF_FORMAT_FLOAT},
    {"float.rf64", SF_FORMAT_RF64 | SF_FORMAT_FLOAT},
};

// A second of stereo at 8 kHz: a sine with a loud and a quiet half, so that
// the processor changes its gain.
std::vector<double> programme() {
    std::vector<double> x;
    for (int n = 0; n < 8000; ++n) {
        const double level = n < 4000 ? 0.9 : 0.05;
        const double s = level * std::sin(2.0 * M_PI * 440.0 * n / 8000.0);
        x.push_back(s);
        x.push_back(-s);
    }
    return x;
}

TEST(Reproducible, SameBytesOnEveryRunInEveryContainer) {
    TempDir dir;
    const std::string params = dir.file("p.params");
    write_file_bytes(params, "4 1 0.1 0.001 0.001 -40 -30 -10 -3 0.5 0.5 2 10 1 0.01\n");
    // Opus only where this libsndfile writes it.
    std::vector<Format> formats;
    for (const Format &f : kFormats) {
        SF_INFO info{};
        info.format = f.format;
        info.samplerate = 8000;
        info.channels = 2;
        if (sf_format_check(&info)) formats.push_back(f);
    }
    std::string manifest;
    for (const Format &f : formats) {
        write_audio_file(dir.file(f.name), f.format, 8000, 2, programme(), f.compression);
        manifest += dir.file(f.name) + "\t" + dir.file(std::string("m-") + f.name) + "\n";
    }
    write_file_bytes(dir.file("list"), manifest);

    auto run_all_singly = [&](const std::string &prefix) {
        for (const Format &f : formats) {
            const auto ride = run_program({LEVELRIDE_PATH, "-q", dir.file(f.name),
                                           dir.file(prefix + "ride-" + f.name), params});
            ASSERT_TRUE(ride.exited && ride.exit_status == 0) << f.name << ": " << ride.describe();
            const auto lag = run_program({LAGSTREAM_PATH, "-q", "-i", dir.file(f.name), "-o",
                                          dir.file(prefix + "lag-" + f.name)});
            ASSERT_TRUE(lag.exited && lag.exit_status == 0) << f.name << ": " << lag.describe();
        }
    };
    run_all_singly("1-");
    // A time stamp has a resolution of a second: the second run is in another.
    sleep(1);
    run_all_singly("2-");
    const auto batch =
        run_program({LEVELRIDE_PATH, "-q", "--manifest", dir.file("list"), "--jobs", "4", params});
    ASSERT_TRUE(batch.exited && batch.exit_status == 0) << batch.describe();

    // Compared as booleans: a failure names the file, not its bytes.
    auto bytes = [&](const std::string &prefix, const char *name) {
        return read_file_bytes(dir.file(prefix + name));
    };
    for (const Format &f : formats) {
        const std::string ride = bytes("1-ride-", f.name);
        EXPECT_TRUE(ride == bytes("2-ride-", f.name)) << f.name << ": levelride, run to run";
        EXPECT_TRUE(ride == bytes("m-", f.name)) << f.name << ": levelride, single and manifest";
        EXPECT_TRUE(bytes("1-lag-", f.name) == bytes("2-lag-", f.name)) << f.name << ": lagstream";
        // Every page of an Ogg output has its checksum right: the decoder
        // drops a page whose checksum is wrong, and the stream would be short.
        if ((f.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_OGG) {
            for (const char *prefix : {"1-ride-", "1-lag-"}) {
                EXPECT_GE(soundkit_test::read_audio_file(dir.file(prefix + std::string(f.name)))
                              .samples.size(),
                          programme().size())
                    << prefix << f.name;
            }
        }
        // RF64 float files always get one from libsndfile: its stamp is zeroed.
        if ((f.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_RF64) continue;
        EXPECT_EQ(ride.find("PEAK"), std::string::npos) << f.name << ": a PEAK chunk";
        EXPECT_EQ(ride.find("peak"), std::string::npos) << f.name << ": a peak chunk";
    }
}

}  // namespace
