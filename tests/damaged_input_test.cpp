// SPDX-License-Identifier: ISC
// The three programs on damaged or unusual inputs, each a file of bytes made
// here (so the samples it holds are known without libsndfile): a file that
// cannot be opened gives "Error: Could not open input file", libsndfile's
// reason on standard error, status 1 and no output file; a file that opens
// gives the correct output of the samples it really holds:
//   lagstream: floor(rate / 20) frames of silence, then the samples;
//   levelride (every ratio 1, GF 0: a gain of exactly 1): D samples of
//     silence, then the samples, the last frame completed with silence;
//   lagpeek: the whole frames that fit in 20 samples, as many as there are
//     (0.0 after them), listed, delayed by 2 samples, listed and written
//     (the whole frames of the 20 delayed samples).
// No run may end by a signal.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "lagpeek_listing.h"
#include "program_test.h"

namespace {

using soundkit_test::lagpeek_listing;

constexpr int kRate = 8000;
constexpr int kLevelrideD = 5;

std::string le16(int v) {
    const auto u = static_cast<std::uint16_t>(v);
    return std::string{static_cast<char>(u & 0xFF), static_cast<char>(u >> 8)};
}

std::string le32(std::uint32_t v) {
    std::string s;
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return s;
}

// A canonical 16-bit PCM WAV: RIFF header, 16-byte fmt chunk, data chunk.
// `claimed_data` overrides the data chunk's size field.
std::string wav16(int channels, const std::vector<int> &values, long claimed_data = -1) {
    const std::uint32_t data_bytes = static_cast<std::uint32_t>(values.size() * 2);
    std::string s = "RIFF" + le32(36 + data_bytes) + "WAVE";
    s += "fmt " + le32(16) + le16(1) + le16(channels) + le32(kRate) +
         le32(kRate * channels * 2) + le16(channels * 2) + le16(16);
    s += "data" + le32(claimed_data >= 0 ? static_cast<std::uint32_t>(claimed_data) : data_bytes);
    for (int v : values) s += le16(v);
    return s;
}

// Distinct 16-bit values; read back as value / 32768.
std::vector<int> values(int count) {
    std::vector<int> v;
    for (int i = 0; i < count; ++i) v.push_back((i + 1) * 97 % 20000 - 10000);
    return v;
}

std::vector<double> as_samples(const std::vector<int> &v) {
    std::vector<double> x;
    for (int s : v) x.push_back(s / 32768.0);
    return x;
}

// The same samples in a WAVE_FORMAT_EXTENSIBLE header (40-byte fmt chunk,
// the PCM sub-format GUID), as sox and others write 24-bit or multichannel
// files; `claimed_data` overrides the data chunk's size field.
std::string wavex16(int channels, const std::vector<int> &values, long claimed_data = -1) {
    const std::uint32_t data_bytes = static_cast<std::uint32_t>(values.size() * 2);
    std::string s = "RIFF" + le32(60 + data_bytes) + "WAVE";
    s += "fmt " + le32(40) + le16(0xFFFE) + le16(channels) + le32(kRate) +
         le32(kRate * channels * 2) + le16(channels * 2) + le16(16);
    s += le16(22) + le16(16) + le32(channels == 2 ? 3 : 4);
    s += std::string("\x01\x00\x00\x00\x00\x00\x10\x00\x80\x00\x00\xaa\x00\x38\x9b\x71", 16);
    s += "data" + le32(claimed_data >= 0 ? static_cast<std::uint32_t>(claimed_data) : data_bytes);
    for (int v : values) s += le16(v);
    return s;
}

struct Input {
    const char *name;
    std::function<std::string()> bytes;
    int channels;               // of the readable file
    std::vector<int> readable;  // the samples it holds; unused if it cannot be opened
    bool opens;
    // What lagstream and levelride say of it on standard error after
    // "program: in.wav: warning: " (lagpeek reads only its start).
    const char *warning = nullptr;
    int container = SF_FORMAT_WAV;  // of the input, which the output keeps
};

const std::vector<Input> &inputs() {
    static const std::vector<Input> kInputs = {
        // The header cut inside the fmt chunk: there is no data chunk.
        {"truncated_header", [] { return wav16(1, values(50)).substr(0, 30); }, 1, {}, false},
        // The data chunk claims 100000 bytes; the file holds 60 samples.
        {"data_chunk_overclaims", [] { return wav16(1, values(60), 100000); }, 1, values(60), true,
         "60 frames read of the 50000 its header announces (a file cut short, or still being "
         "written)"},
        // The same in an extensible header, stereo: 30 frames of 25000.
        {"wavex_data_chunk_overclaims", [] { return wavex16(2, values(60), 100000); }, 2,
         values(60), true,
         "30 frames read of the 25000 its header announces (a file cut short, or still being "
         "written)",
         SF_FORMAT_WAVEX},
        // Stereo, cut after 5 frames and one sample: the 11 samples that are
        // there are read, the output's last frame is completed with silence.
        {"cut_inside_a_frame", [] { return wav16(2, values(20)).substr(0, 44 + 11 * 2); }, 2,
         values(11), true,
         "5 frames read of the 10 its header announces (a file cut short, or still being "
         "written)"},
        {"zero_length", [] { return std::string(); }, 1, {}, false},
        {"text_named_wav", [] { return std::string("RIFF? No, just a line of text.\n"); }, 1, {}, false},
        // 8 channels, 30 frames: lagpeek reads 2 frames (16 samples).
        {"eight_channels", [] { return wav16(8, values(240)); }, 8, values(240), true},
        {"one_frame", [] { return wav16(1, values(1)); }, 1, values(1), true},
        {"one_stereo_frame", [] { return wav16(2, values(2)); }, 2, values(2), true},
    };
    return kInputs;
}

struct Program {
    const char *name;
    const char *path;
};

void PrintTo(const Program &p, std::ostream *os) { *os << p.name; }

const Program kPrograms[] = {
    {"lagstream", LAGSTREAM_PATH},
    {"levelride", LEVELRIDE_PATH},
    {"lagpeek", LAGPEEK_PATH},
};

struct Expected {
    std::string out;
    std::vector<double> samples;
};

Expected expected(const std::string &program, const std::vector<double> &x, int channels) {
    Expected e;
    auto complete_frames = [&](std::vector<double> &y) {
        while (y.size() % static_cast<size_t>(channels) != 0) y.push_back(0.0);
    };
    if (program == "lagstream") {
        e.samples.assign(static_cast<size_t>(kRate / 20 * channels), 0.0);
        e.samples.insert(e.samples.end(), x.begin(), x.end());
        complete_frames(e.samples);
    } else if (program == "levelride") {
        e.samples.assign(kLevelrideD, 0.0);
        e.samples.insert(e.samples.end(), x.begin(), x.end());
        complete_frames(e.samples);
    } else {
        const size_t room = static_cast<size_t>(20 / channels * channels);
        std::vector<double> data(20, 0.0);
        for (size_t i = 0; i < room && i < x.size(); ++i) data[i] = x[i];
        std::vector<double> delayed(2, 0.0);
        delayed.insert(delayed.end(), data.begin(), data.end() - 2);
        e.out = "\n----AUDIODATA-------------\n" + lagpeek_listing(data) +
                "\n----AUDIOOUT--------------\n" + lagpeek_listing(delayed);
        e.samples.assign(delayed.begin(), delayed.begin() + static_cast<long>(room));
    }
    return e;
}

class DamagedInput : public ::testing::TestWithParam<std::tuple<Program, size_t>> {};

TEST_P(DamagedInput, DefinedMessageOrTheReadableSamples) {
    const Program &program = std::get<0>(GetParam());
    const Input &input = inputs()[std::get<1>(GetParam())];
    TempDir dir;
    const std::string in = dir.file("in.wav");
    const std::string out = dir.file("out.wav");
    write_file_bytes(in, input.bytes());
    write_file_bytes(dir.file("params.txt"), soundkit_test::unity_gain_params(kLevelrideD));
    std::vector<std::string> argv = {program.path};
    if (std::string(program.name) == "levelride") argv = {program.path, in, out, dir.file("params.txt")};
    RunOptions options;
    options.working_directory = dir.path();
    const RunResult r = soundkit_test::run_program(argv, options);

    ASSERT_TRUE(r.exited) << r.describe();
    if (!input.opens) {
        EXPECT_EQ(r.exit_status, 1);
        EXPECT_EQ(r.out, "Error: Could not open input file\n");
        // The input's name as given: levelride's is a path, the others' in.wav.
        const std::string named = std::string(program.name) == "levelride" ? in : "in.wav";
        EXPECT_EQ(r.err, std::string(program.name) + ": " + named + ": " +
                             soundkit_test::sndfile_open_error(in, SFM_READ) + "\n");
        EXPECT_FALSE(soundkit_test::path_exists(out));
        return;
    }
    ASSERT_EQ(r.exit_status, 0) << r.describe();
    const Expected want = expected(program.name, as_samples(input.readable), input.channels);
    EXPECT_EQ(r.out, want.out);
    if (input.warning != nullptr && std::string(program.name) != "lagpeek") {
        const std::string named = std::string(program.name) == "levelride" ? in : "in.wav";
        EXPECT_EQ(r.err, std::string(program.name) + ": " + named + ": warning: " + input.warning +
                             "\n");
    } else {
        EXPECT_EQ(r.err, "");
    }
    const soundkit_test::AudioFile got = read_audio_file(out);
    EXPECT_EQ(got.info.format, input.container | SF_FORMAT_PCM_16);
    EXPECT_EQ(got.info.channels, input.channels);
    EXPECT_EQ(got.info.samplerate, kRate);
    EXPECT_EQ(got.samples, want.samples);
}

INSTANTIATE_TEST_SUITE_P(
    , DamagedInput,
    ::testing::Combine(::testing::ValuesIn(kPrograms), ::testing::Range<size_t>(0, inputs().size())),
    [](const ::testing::TestParamInfo<DamagedInput::ParamType> &info) {
        return std::string(std::get<0>(info.param).name) + "_" +
               inputs()[std::get<1>(info.param)].name;
    });

}  // namespace
