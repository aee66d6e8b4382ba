// SPDX-License-Identifier: ISC
// Manifest mode and JSON results of levelride and lagstream, run as real
// processes on files written here.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <fcntl.h>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "batch.h"
#include "program_test.h"

namespace {

using nlohmann::json;

// D = 2, SRR 1; instant peak detector (AT 1), RMS averaging 0.5, release
// 0.5; gate and expander far below (-100, -90), compressor and limiter above
// (-1, -0.5 level units): every level of a signal of amplitude <= 0.5 after
// its first sample (at least 0.125 mean square, 5*log10(0.125) = -4.5) and
// through the two drained samples (0.0625, -6.0) lies in the linear region,
// whose factor is exactly 1. GF = 4: make-up factor 10^0.4, +8 dB.
const char kLinearParams[] = "2 1 1 0.5 0.5 -100 -90 -1 -0.5 0.5 2 2 2 4 0\n";
const char kLinearParamsText[] = "2 1 1 0.5 0.5 -100 -90 -1 -0.5 0.5 2 2 2 4 0";

std::vector<double> constant(std::size_t samples, double value) {
    return std::vector<double>(samples, value);
}

// The pairs' lines of --json's output (a manifest run's closing summary left out).
std::vector<json> json_lines(const std::string &out) {
    std::vector<json> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        json j = json::parse(line);
        if (!j.contains("record")) lines.push_back(std::move(j));
    }
    return lines;
}

// A manifest run's closing summary: the last line, and only there.
json summary_line(const std::string &out) {
    std::istringstream in(out);
    json last;
    for (std::string line; std::getline(in, line);) last = json::parse(line);
    return last.value("record", "") == "summary" ? last : json();
}

// The JSON lines by input name.
std::map<std::string, json> by_input(const std::string &out) {
    std::map<std::string, json> m;
    for (const json &j : json_lines(out)) m[j.at("input").get<std::string>()] = j;
    return m;
}

// Sanitizer builds reserve far more address space than a memory limit
// leaves, and a wrapper (valgrind) has its own: the limits below are for
// the plain build.
bool memory_limits_apply() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
    return false;
#endif
#endif
    return soundkit_test::program_wrapper().empty();
}

class Batch : public ::testing::Test {
protected:
    TempDir dir;
    std::string params = dir.file("linear.params");
    void SetUp() override { write_file_bytes(params, kLinearParams); }

    // A manifest of (input, output) pairs.
    std::string manifest(const std::vector<std::pair<std::string, std::string>> &pairs) {
        std::string text = "# input\toutput\n";
        for (const auto &p : pairs) text += p.first + "\t" + p.second + "\n";
        const std::string path = dir.file("list");
        write_file_bytes(path, text);
        return path;
    }
};

// Frames out of levelride with D = 2: N + ceil(2 / C).
long long levelride_frames(long long frames, int channels) {
    return frames + (2 + channels - 1) / channels;
}

TEST_F(Batch, JsonFieldsOfASmallFile) {
    // 100 samples of 0.5, mono 8 kHz 16-bit (0.5 is exact in 16 bits).
    const std::string in = dir.file("half.wav");
    write_audio_file(in, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 8000, 1, constant(100, 0.5));
    const double peak_in_db = 20.0 * std::log10(0.5);  // -6.0206 dBFS

    const struct {
        std::vector<std::string> argv;
        long long frames_out;
        double peak_out_db;
        long long clipped;
        json gain_reduction, params_hash;
    } kCases[] = {
        // levelride: the input delayed by 2 samples, times 10^0.4 in the
        // linear region (gain exactly 1): 0.5 * 2.512 = 1.256 (GF 4 level
        // units = 8 dB), all 100 samples beyond full scale in 16 bits, so
        // the file holds full scale: peak 0 dBFS; no gain reduction.
        {{LEVELRIDE_PATH, "--json", in, dir.file("ride.wav"), params}, 102, 0.0,
         100, 0.0, "fnv1a64:" + batch::fnv1a64_hex(kLinearParamsText)},
        // lagstream: 8000 * 0.05 = 400 frames of silence first, the same
        // samples after; no processor gain, no parameters.
        {{LAGSTREAM_PATH, "--json", "-i", in, "-o", dir.file("lag.wav")}, 500, peak_in_db, 0,
         nullptr, nullptr},
    };
    for (const auto &c : kCases) {
        const auto r = run_program(c.argv);
        ASSERT_TRUE(r.exited && r.exit_status == 0) << r.describe();
        const std::vector<json> lines = json_lines(r.out);
        ASSERT_EQ(lines.size(), 1u) << r.out;
        const json &j = lines[0];
        EXPECT_EQ(j.at("input"), in);
        EXPECT_EQ(j.at("output"), c.argv[c.argv[0] == LEVELRIDE_PATH ? 3 : 5]);
        EXPECT_EQ(j.at("status"), "ok");
        EXPECT_EQ(j.at("message"), "");
        EXPECT_EQ(j.at("frames_in"), 100);
        EXPECT_EQ(j.at("frames_out"), c.frames_out);
        EXPECT_EQ(j.at("sample_rate"), 8000);
        EXPECT_EQ(j.at("channels"), 1);
        EXPECT_NEAR(j.at("peak_in_dbfs").get<double>(), peak_in_db, 1e-12);
        EXPECT_NEAR(j.at("peak_out_dbfs").get<double>(), c.peak_out_db, 1e-9);
        EXPECT_EQ(j.at("max_gain_reduction_db"), c.gain_reduction);
        EXPECT_EQ(j.at("clipped_samples"), c.clipped);
        EXPECT_EQ(j.at("nonfinite_samples"), 0);
        EXPECT_GE(j.at("seconds").get<double>(), 0.0);
        EXPECT_EQ(j.at("version"), SOUNDKIT_VERSION);
        EXPECT_EQ(j.at("params_hash"), c.params_hash);
        EXPECT_EQ(read_audio_file(j.at("output").get<std::string>()).info.frames, c.frames_out);
    }
}

// One bad pair among good ones: the good ones complete, each bad one reported
// with its class, exit status 1; without --json standard output holds each
// failure's fixed line as a single run prints it.
TEST_F(Batch, BadFilesAmidGoodOnes) {
    write_file_bytes(dir.file("text.wav"), "not audio at all\n");
    const struct {
        std::string input, output;
        const char *status, *fixed_line;
    } kPairs[] = {
        {dir.file("a.wav"), dir.file("a-out.wav"), "ok", nullptr},
        {dir.file("missing.wav"), dir.file("m-out.wav"), "bad-input",
         "Error: Could not open input file"},
        {dir.file("b.flac"), dir.file("b-out.flac"), "ok", nullptr},
        {dir.file("text.wav"), dir.file("t-out.wav"), "bad-input",
         "Error: Could not open input file"},
        {dir.file("c.aiff"), dir.file("no-such-dir/c.aiff"), "output-error",
         "Error: Could not open output file"},
        {dir.file("d.wav"), dir.file("d.wav"), "output-error",
         "Error: Input and output are the same file"},
        {dir.file("e.wav"), dir.file("e-out.wav"), "ok", nullptr},
    };
    write_audio_file(dir.file("a.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 2,
                     constant(2 * 300, 0.25));
    write_audio_file(dir.file("b.flac"), SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 48000, 6,
                     constant(6 * 50, 0.25));
    write_audio_file(dir.file("c.aiff"), SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 8000, 1,
                     constant(10, 0.25));
    write_audio_file(dir.file("d.wav"), SF_FORMAT_WAV | SF_FORMAT_FLOAT, 8000, 1,
                     constant(10, 0.25));
    write_audio_file(dir.file("e.wav"), SF_FORMAT_WAV | SF_FORMAT_FLOAT, 96000, 1,
                     constant(1000, 0.25));
    const std::string d_before = soundkit_test::read_file_bytes(dir.file("d.wav"));
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const auto &p : kPairs) pairs.emplace_back(p.input, p.output);
    const std::string list = manifest(pairs);

    const auto with_json = run_program({LEVELRIDE_PATH, "--manifest", list, "--jobs", "3",
                                        "--json", params});
    ASSERT_TRUE(with_json.exited) << with_json.describe();
    EXPECT_EQ(with_json.exit_status, 1);
    const auto results = by_input(with_json.out);
    ASSERT_EQ(results.size(), std::size(kPairs)) << with_json.out;
    std::multiset<std::string> expected_lines, lines;
    for (const auto &p : kPairs) {
        const json &j = results.at(p.input);
        EXPECT_EQ(j.at("status"), p.status) << p.input;
        EXPECT_EQ(j.at("output"), p.output);
        if (p.fixed_line) {
            EXPECT_EQ(j.at("message"), p.fixed_line) << p.input;
            EXPECT_NE(j.at("cause"), "") << p.input;
            expected_lines.insert(std::string(p.fixed_line) + "\n");
            continue;
        }
        const auto in = read_audio_file(p.input);
        const auto out = read_audio_file(p.output);
        EXPECT_EQ(out.info.format, in.info.format);
        EXPECT_EQ(out.info.frames, levelride_frames(in.info.frames, in.info.channels));
        EXPECT_EQ(j.at("frames_out"), out.info.frames);
    }
    EXPECT_EQ(soundkit_test::read_file_bytes(dir.file("d.wav")), d_before);

    // Again without --json (the outputs exist: the good pairs are redone).
    const auto plain = run_program({LEVELRIDE_PATH, "--manifest", list, "--jobs", "3", params});
    ASSERT_TRUE(plain.exited) << plain.describe();
    EXPECT_EQ(plain.exit_status, 1);
    std::istringstream out(plain.out);
    for (std::string line; std::getline(out, line);) lines.insert(line + "\n");
    EXPECT_EQ(lines, expected_lines);
}

std::string le32(std::uint32_t v) {
    std::string s;
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return s;
}

// A mono 16-bit WAV of `frames` frames of a ramp, whose RIFF and data sizes
// say `claimed` bytes of data instead of the true count.
std::string wav16_claiming(int frames, std::uint32_t claimed) {
    std::string s = "RIFF" + le32(36 + claimed) + "WAVE" + "fmt " + le32(16);
    s += std::string("\x01\x00\x01\x00", 4) + le32(8000) + le32(16000) + std::string("\x02\x00\x10\x00", 4);
    s += "data" + le32(claimed);
    for (int i = 0; i < frames; ++i) {
        const int v = (i * 37) % 8000 - 4000;
        s.push_back(static_cast<char>(v & 0xFF));
        s.push_back(static_cast<char>((v >> 8) & 0xFF));
    }
    return s;
}

// Every way an input can end, with the status its pair gets and the frames
// read: libsndfile opens a WAV whose data chunk claims more than the file
// holds with the frames that are there, and one whose size is still 0 (as
// libsndfile's own writer leaves it until the close) with none.
TEST_F(Batch, InputsThatEndEarlyHaveTheirStatus) {
    // Noise in FLAC, damaged in the middle: the decoder stops there.
    std::vector<double> noise;
    std::uint32_t seed = 1;
    for (int i = 0; i < 8000 * 4; ++i) {
        seed = seed * 1664525u + 1013904223u;
        noise.push_back((static_cast<double>(seed >> 8) / 16777216.0 - 0.5) * 0.5);
    }
    write_audio_file(dir.file("damaged.flac"), SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 8000, 1, noise);
    std::string flac = soundkit_test::read_file_bytes(dir.file("damaged.flac"));
    for (std::size_t i = flac.size() / 2; i < flac.size() / 2 + 2000; ++i) flac[i] = '\x55';
    write_file_bytes(dir.file("damaged.flac"), flac);

    const struct {
        const char *name;
        std::string bytes;  // empty: written above
        const char *status;
        long long frames_in;  // -1: some, fewer than the 32000 written
        const char *cause;    // part of the cause
    } kInputs[] = {
        {"whole.wav", wav16_claiming(100, 200), "ok", 100, ""},
        {"cut.wav", wav16_claiming(120, 400), "short-input", 120, "120 frames read of the 200"},
        {"sox-placeholder.wav", wav16_claiming(80, 0x7ffff000), "short-input", 80,
         "placeholder"},
        {"never-finalised.wav", wav16_claiming(50, 0), "short-input", 0, "placeholder"},
        {"damaged.flac", "", "bad-input", -1, "the decoder stopped after"},
    };
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const auto &in : kInputs) {
        if (!in.bytes.empty()) write_file_bytes(dir.file(in.name), in.bytes);
        pairs.emplace_back(dir.file(in.name), dir.file(std::string("out-") + in.name));
    }
    const std::string list = manifest(pairs);
    for (const char *accept : {"", "--accept-short"}) {
        std::vector<std::string> argv = {LEVELRIDE_PATH, "--manifest", list, "--json", params};
        if (*accept) argv.insert(argv.begin() + 1, accept);
        const auto r = run_program(argv);
        ASSERT_TRUE(r.exited) << r.describe();
        EXPECT_EQ(r.exit_status, 1) << accept;  // the damaged input fails either way
        const auto results = by_input(r.out);
        for (const auto &in : kInputs) {
            const json &j = results.at(dir.file(in.name));
            EXPECT_EQ(j.at("status"), in.status) << in.name;
            EXPECT_NE(j.at("cause").get<std::string>().find(in.cause), std::string::npos)
                << in.name << ": " << j.at("cause");
            if (in.frames_in >= 0) {
                EXPECT_EQ(j.at("frames_in"), in.frames_in) << in.name;
            } else {
                EXPECT_GT(j.at("frames_in").get<long long>(), 0) << in.name;
                EXPECT_LT(j.at("frames_in").get<long long>(), 32000) << in.name;
            }
            // The output holds what was read, as a single run's does.
            EXPECT_EQ(read_audio_file(dir.file(std::string("out-") + in.name)).info.frames,
                      levelride_frames(j.at("frames_in").get<long long>(), 1))
                << in.name;
        }
    }
    // Short inputs alone: failures, unless accepted.
    pairs.pop_back();
    const std::string short_list = manifest(pairs);
    const auto refused = run_program({LEVELRIDE_PATH, "-q", "--manifest", short_list, params});
    EXPECT_TRUE(refused.exited && refused.exit_status == 1) << refused.describe();
    const auto accepted =
        run_program({LEVELRIDE_PATH, "-q", "--manifest", short_list, "--accept-short", params});
    EXPECT_TRUE(accepted.exited && accepted.exit_status == 0) << accepted.describe();
    // A single run says it on standard error and succeeds, as before.
    const auto single = run_program({LEVELRIDE_PATH, "-q", dir.file("sox-placeholder.wav"),
                                     dir.file("single.wav"), params});
    EXPECT_TRUE(single.exited && single.exit_status == 0) << single.describe();
    EXPECT_EQ(single.out, "");
    EXPECT_NE(single.err.find("warning: its header's length is a writer's placeholder"),
              std::string::npos)
        << single.err;
}

// The parameters are read and converted for each input: a keyed look-ahead
// of 1 ms is round(rate / 1000) frames, D = that times the channels, and a
// file that makes an invalid set fails alone.
TEST_F(Batch, KeyedParametersConvertPerInput) {
    const std::string keyed = dir.file("keyed.params");
    write_file_bytes(keyed, "lookahead_ms = 1\n");
    const struct {
        const char *name;
        int rate, channels;
        long long lookahead_frames;
    } kFiles[] = {
        {"8k-mono.wav", 8000, 1, 8},      // round(8) frames
        {"44k-stereo.wav", 44100, 2, 44},  // round(44.1)
        {"96k-6ch.wav", 96000, 6, 96},     // round(96)
    };
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const auto &f : kFiles) {
        write_audio_file(dir.file(f.name), SF_FORMAT_WAV | SF_FORMAT_PCM_16, f.rate, f.channels,
                         constant(static_cast<std::size_t>(f.channels) * 200, 0.1));
        pairs.emplace_back(dir.file(f.name), dir.file(std::string("out-") + f.name));
    }
    const auto r = run_program({LEVELRIDE_PATH, "--manifest", manifest(pairs), "--json", keyed});
    ASSERT_TRUE(r.exited && r.exit_status == 0) << r.describe();
    const auto results = by_input(r.out);
    std::set<std::string> hashes;
    for (const auto &f : kFiles) {
        const json &j = results.at(dir.file(f.name));
        EXPECT_EQ(j.at("frames_out"), 200 + f.lookahead_frames) << f.name;
        hashes.insert(j.at("params_hash").get<std::string>());
    }
    EXPECT_EQ(hashes.size(), std::size(kFiles));  // three conversions, three sets
}

// Shards I = 0 ... N-1 together take every pair exactly once.
TEST_F(Batch, ShardsCoverEveryPairOnce) {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (int i = 0; i < 7; ++i) {
        const std::string in = dir.file("s" + std::to_string(i) + ".wav");
        write_audio_file(in, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 8000, 1, constant(20, 0.1));
        pairs.emplace_back(in, dir.file("s" + std::to_string(i) + "-out.wav"));
    }
    const std::string list = manifest(pairs);
    for (const int n : {1, 3, 7, 9}) {
        std::multiset<std::string> outputs;
        for (int i = 0; i < n; ++i) {
            const auto r = run_program({LAGSTREAM_PATH, "--manifest", list, "--json", "--shard",
                                        std::to_string(i) + "/" + std::to_string(n)});
            ASSERT_TRUE(r.exited && r.exit_status == 0) << r.describe();
            for (const json &j : json_lines(r.out)) {
                const std::string output = j.at("output");
                outputs.insert(output);
                // Pair k (0-based, in the list's order) belongs to shard k mod N.
                const int k = std::stoi(output.substr(output.rfind("/s") + 2));
                EXPECT_EQ(k % n, i) << output;
            }
        }
        EXPECT_EQ(outputs.size(), pairs.size()) << "N = " << n;
        for (const auto &p : pairs) EXPECT_EQ(outputs.count(p.second), 1u) << p.second;
    }
}

// A shard passes over the lines of the other shards as bytes: a line that
// only another shard takes is never parsed, so a malformed one fails that
// shard alone, and blank lines and comments between them (with CRs of a
// CRLF list, spaces, tabs) still do not count as pairs. Read from a file
// and from standard input alike.
TEST_F(Batch, ShardsPassOverTheOtherShardsLines) {
    std::string text = "# input\toutput\r\n";
    for (int i = 0; i < 6; ++i) {
        const std::string in = dir.file("s" + std::to_string(i) + ".wav");
        write_audio_file(in, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 8000, 1, constant(20, 0.1));
        // Pair 3 (shard 1 of 2) is malformed: no tab.
        text += i == 3 ? in + " " + dir.file("s3-out.wav") + "\n"
                       : in + "\t" + dir.file("s" + std::to_string(i) + "-out.wav") + "\r\n";
        text += i % 2 == 0 ? " \t\r\n" : "#\tcomment\n\n";
    }
    const std::string list = dir.file("list");
    write_file_bytes(list, text);
    for (const bool from_stdin : {false, true}) {
        auto shard = [&](const char *which) {
            if (!from_stdin) return run_program({LAGSTREAM_PATH, "--manifest", list, "--json", "--shard", which});
            return run_program({"/bin/sh", "-c", "exec \"$0\" --manifest - --json --shard \"$1\" < \"$2\"",
                                LAGSTREAM_PATH, which, list});
        };
        const auto r0 = shard("0/2");
        ASSERT_TRUE(r0.exited && r0.exit_status == 0) << r0.describe();
        std::set<std::string> outputs;
        for (const json &j : json_lines(r0.out)) {
            if (j.contains("output")) outputs.insert(j.at("output").get<std::string>());
        }
        EXPECT_EQ(outputs, (std::set<std::string>{dir.file("s0-out.wav"), dir.file("s2-out.wav"),
                                                  dir.file("s4-out.wav")}))
            << "standard input: " << from_stdin;
        const auto r1 = shard("1/2");
        ASSERT_TRUE(r1.exited && r1.exit_status == 1) << r1.describe();
        EXPECT_NE(r1.err.find(":9: no tab between input and output"), std::string::npos) << r1.err;
    }
}

void set_mtime(const std::string &path, time_t seconds) {
    const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// --skip-existing redoes exactly the pairs whose input or parameters file is
// newer than the output.
TEST_F(Batch, SkipExistingRedoesOnlyWhatIsOutOfDate) {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const char *name : {"x", "y", "z"}) {
        const std::string in = dir.file(std::string(name) + ".wav");
        write_audio_file(in, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 8000, 1, constant(20, 0.1));
        pairs.emplace_back(in, dir.file(std::string(name) + "-out.wav"));
    }
    const std::string list = manifest(pairs);
    auto statuses = [&](const std::vector<std::string> &argv) {
        const auto r = run_program(argv);
        EXPECT_TRUE(r.exited && r.exit_status == 0) << r.describe();
        std::map<std::string, std::string> s;
        for (const auto &[input, j] : by_input(r.out)) s[input] = j.at("status");
        return s;
    };
    const std::vector<std::string> argv = {LEVELRIDE_PATH, "--manifest", list, "--skip-existing",
                                           "--json", params};
    const std::string x = pairs[0].first, y = pairs[1].first, z = pairs[2].first;
    using Statuses = std::map<std::string, std::string>;
    EXPECT_EQ(statuses(argv), (Statuses{{x, "ok"}, {y, "ok"}, {z, "ok"}}));  // nothing there yet
    for (const auto &p : pairs) {
        set_mtime(p.first, 1000);
        set_mtime(p.second, 2000);
    }
    set_mtime(params, 1000);
    EXPECT_EQ(statuses(argv), (Statuses{{x, "skipped"}, {y, "skipped"}, {z, "skipped"}}));
    set_mtime(y, 3000);  // y's input changed since its output
    EXPECT_EQ(statuses(argv), (Statuses{{x, "skipped"}, {y, "ok"}, {z, "skipped"}}));
    for (const auto &p : pairs) set_mtime(p.second, 2000);
    set_mtime(params, 4000);  // the parameters changed since every output
    EXPECT_EQ(statuses(argv), (Statuses{{x, "ok"}, {y, "ok"}, {z, "ok"}}));
    // lagstream has no parameters file: only the input counts.
    const std::vector<std::string> lag = {LAGSTREAM_PATH, "--manifest", list, "--skip-existing",
                                          "--json"};
    EXPECT_EQ(statuses(lag), (Statuses{{x, "skipped"}, {y, "skipped"}, {z, "skipped"}}));
}

// The journal: every finished pair's record, and with --skip-existing a
// pair is skipped only when its record matches the input, the parameters
// and the output on disk. Each change below makes exactly its pair run
// again; the skipped ones carry the figures of their record.
TEST_F(Batch, JournalSkipsOnlyWhatItShowsDone) {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const char *name : {"a", "b", "c", "d", "e"}) {
        const std::string in = dir.file(std::string(name) + ".wav");
        write_audio_file(in, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 8000, 1,
                         constant(400, name[0] == 'a' ? 0.5 : 0.25));
        pairs.emplace_back(in, dir.file(std::string(name) + "-out.wav"));
    }
    const std::string list = manifest(pairs);
    const std::string journal = dir.file("run.journal");
    const std::vector<std::string> argv = {LEVELRIDE_PATH, "--manifest", list, "--skip-existing",
                                           "--journal", journal, "--json", params};
    auto run = [&](const std::vector<std::string> &args) {
        const auto r = run_program(args);
        EXPECT_TRUE(r.exited && r.exit_status == 0) << r.describe();
        return r.out;
    };
    const std::string first = run(argv);
    const auto clean = by_input(first);
    // The journal holds one record a pair, then the summary; each record
    // is the JSON line less its time, with the identities.
    std::vector<json> records;
    {
        std::istringstream in(soundkit_test::read_file_bytes(journal));
        for (std::string line; std::getline(in, line);) records.push_back(json::parse(line));
    }
    ASSERT_EQ(records.size(), pairs.size() + 1);
    EXPECT_EQ(records.back().at("record"), "summary");
    EXPECT_EQ(records.back().at("statuses").at("ok"), 5);
    for (std::size_t i = 0; i + 1 < records.size(); ++i) {
        const json &rec = records[i];
        const json &line = clean.at(rec.at("input").get<std::string>());
        EXPECT_EQ(rec.at("frames_out"), line.at("frames_out"));
        EXPECT_EQ(rec.at("max_gain_reduction_db"), line.at("max_gain_reduction_db"));
        EXPECT_TRUE(rec.at("seconds").is_null());
        const json &id = rec.at("journal");
        struct stat st;
        ASSERT_EQ(stat(rec.at("output").get<std::string>().c_str(), &st), 0);
        EXPECT_EQ(id.at("output_size"), st.st_size);
        ASSERT_EQ(stat(rec.at("input").get<std::string>().c_str(), &st), 0);
        EXPECT_EQ(id.at("input_size"), st.st_size);
        EXPECT_EQ(id.at("output_hash").get<std::string>().rfind("fnv1a64:", 0), 0u);
        EXPECT_EQ(id.at("params_file_hash"),
                  "fnv1a64:" + batch::fnv1a64_hex(kLinearParams));
    }

    // Nothing changed: all skipped, with the recorded figures.
    auto again = by_input(run(argv));
    for (const auto &p : pairs) {
        const json &j = again.at(p.first);
        EXPECT_EQ(j.at("status"), "skipped") << p.first;
        EXPECT_EQ(j.at("recorded_status"), "ok");
        EXPECT_EQ(j.at("frames_out"), clean.at(p.first).at("frames_out"));
        EXPECT_EQ(j.at("peak_out_dbfs"), clean.at(p.first).at("peak_out_dbfs"));
        EXPECT_TRUE(j.at("seconds").is_null());
    }

    // Each a change the make rule would not see, the output kept newer.
    const std::string a = pairs[0].first, b = pairs[1].first, c = pairs[2].first,
                      d = pairs[3].first;
    const std::string b_bytes = soundkit_test::read_file_bytes(pairs[1].second);
    write_file_bytes(pairs[0].second, "");  // a placeholder at a's output
    write_file_bytes(pairs[1].second, b_bytes.substr(0, b_bytes.size() - 100));  // b's cut short
    // c's input rewritten with other samples (the same size).
    write_audio_file(c, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 8000, 1, constant(400, 0.125));
    // d's output replaced by one made with other parameters, dated later.
    write_file_bytes(dir.file("other.params"), "2 1 1 0.5 0.5 -100 -90 -1 -0.5 0.5 2 2 2 0 0\n");
    ASSERT_EQ(run_program({LEVELRIDE_PATH, "-q", d, pairs[3].second, dir.file("other.params")})
                  .exit_status,
              0);
    for (const auto &p : pairs) set_mtime(p.second, time(nullptr) + 100);
    auto redone = by_input(run(argv));
    EXPECT_EQ(redone.at(a).at("status"), "ok");
    EXPECT_EQ(redone.at(b).at("status"), "ok");
    EXPECT_EQ(redone.at(c).at("status"), "ok");
    EXPECT_EQ(redone.at(d).at("status"), "ok");
    EXPECT_EQ(redone.at(pairs[4].first).at("status"), "skipped");
    // Redone from the same input and parameters, the bytes are those of the
    // clean run: the journal's hashes agree with the first records.
    EXPECT_EQ(soundkit_test::read_file_bytes(pairs[1].second), b_bytes);

    // Changed parameters: every pair again.
    write_file_bytes(params, std::string(kLinearParams) + "# a comment changes the file\n");
    for (const auto &[input, j] : by_input(run(argv))) EXPECT_EQ(j.at("status"), "ok") << input;

    // With --verify an input whose content changed, size and time kept, is redone.
    const std::vector<std::string> verify = {LEVELRIDE_PATH, "--manifest", list,
                                             "--skip-existing", "--journal", journal, "--verify",
                                             "--json", params};
    run(verify);
    struct stat before;
    ASSERT_EQ(stat(pairs[4].first.c_str(), &before), 0);
    std::string e_bytes = soundkit_test::read_file_bytes(pairs[4].first);
    e_bytes[e_bytes.size() - 1] ^= 0x01;
    write_file_bytes(pairs[4].first, e_bytes);
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, pairs[4].first.c_str(), times, 0), 0);
    EXPECT_EQ(by_input(run(argv)).at(pairs[4].first).at("status"), "skipped");  // size and time
    EXPECT_EQ(by_input(run(verify)).at(pairs[4].first).at("status"), "ok");     // the content
}

// The closing summary of --json and of the journal: the pairs by status,
// the frames, the time; a single run has none.
TEST_F(Batch, SummaryClosesTheResults) {
    write_audio_file(dir.file("a.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 8000, 1, constant(100, 0.25));
    write_audio_file(dir.file("b.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 8000, 2, constant(60, 0.25));
    const std::string list = manifest({{dir.file("a.wav"), dir.file("a-out.wav")},
                                       {dir.file("b.wav"), dir.file("b-out.wav")},
                                       {dir.file("gone.wav"), dir.file("g-out.wav")}});
    const auto r = run_program({LEVELRIDE_PATH, "--manifest", list, "--jobs", "2", "--json",
                                "--journal", dir.file("j"), params});
    ASSERT_TRUE(r.exited && r.exit_status == 1) << r.describe();
    const json summary = summary_line(r.out);
    ASSERT_FALSE(summary.is_null()) << r.out;
    EXPECT_EQ(summary.at("pairs"), 3);
    EXPECT_EQ(summary.at("statuses"),
              json::parse(R"({"ok":2,"skipped":0,"short-input":0,"bad-input":1,)"
                          R"("bad-parameters":0,"output-error":0,"target-missed":0})"));
    EXPECT_EQ(summary.at("frames_in"), 100 + 30);
    EXPECT_EQ(summary.at("frames_out"), levelride_frames(100, 1) + levelride_frames(30, 2));
    EXPECT_GE(summary.at("seconds").get<double>(), 0.0);
    const std::string journal = soundkit_test::read_file_bytes(dir.file("j"));
    const std::string last = journal.substr(journal.rfind('\n', journal.size() - 2) + 1);
    EXPECT_EQ(json::parse(last).at("statuses"), summary.at("statuses"));
    const auto single = run_program({LEVELRIDE_PATH, "--json", dir.file("a.wav"),
                                     dir.file("s.wav"), params});
    EXPECT_TRUE(summary_line(single.out).is_null()) << single.out;
}

// --ordered: the lines in the list's order, whatever order the pairs
// finish in (the largest input, last in the list, starts first).
TEST_F(Batch, OrderedLinesFollowTheList) {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (int i = 0; i < 12; ++i) {
        const std::string in = dir.file("in" + std::to_string(i) + ".wav");
        write_audio_file(in, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 8000, 1,
                         constant(static_cast<std::size_t>(200 + 4000 * i), 0.25));
        pairs.emplace_back(in, dir.file("out" + std::to_string(i) + ".wav"));
    }
    pairs.emplace_back(dir.file("missing.wav"), dir.file("out-missing.wav"));
    const std::string list = manifest(pairs);
    const auto r = run_program({LEVELRIDE_PATH, "--manifest", list, "--jobs", "4", "--json",
                                "--ordered", params});
    ASSERT_TRUE(r.exited && r.exit_status == 1) << r.describe();
    const std::vector<json> lines = json_lines(r.out);
    ASSERT_EQ(lines.size(), pairs.size());
    for (std::size_t i = 0; i < pairs.size(); ++i) EXPECT_EQ(lines[i].at("input"), pairs[i].first);
    EXPECT_FALSE(summary_line(r.out).is_null());
}

// A long list of missing inputs (each fails at once) runs in bounded
// memory: the list is read as a stream, never held. The count is
// SOUNDKIT_BIG_MANIFEST_LINES: 500 000 here, for which a list held in
// memory took some 200 MB; bench/batch.sh runs ten million. The resident
// memory must stay under 100 MB, for a list named and for one on standard
// input (which is kept in a file of its own, not in memory).
TEST_F(Batch, LongListRunsInBoundedMemory) {
#ifdef SOUNDKIT_SANITIZED
    GTEST_SKIP() << "the sanitiser's memory is not the program's";
#endif
    if (!soundkit_test::program_wrapper().empty()) GTEST_SKIP() << "the wrapper's memory is not the program's";
    const char *lines_text = std::getenv("SOUNDKIT_BIG_MANIFEST_LINES");
    const long lines = lines_text != nullptr ? std::atol(lines_text) : 500000;
    const std::string list = dir.file("long.tsv");
    {
        std::ofstream out(list);
        char line[256];
        for (long i = 0; i < lines; ++i) {
            std::snprintf(line, sizeof line, "%s/missing/%09ld.wav\t%s/%09ld.wav\n",
                          dir.path().c_str(), i, dir.path().c_str(), i);
            out << line;
        }
    }
    for (const bool from_stdin : {false, true}) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            const int null_fd = open("/dev/null", O_RDWR);
            const int in_fd = from_stdin ? open(list.c_str(), O_RDONLY) : null_fd;
            if (null_fd < 0 || in_fd < 0 || dup2(in_fd, 0) < 0 || dup2(null_fd, 1) < 0 ||
                dup2(null_fd, 2) < 0) {
                _exit(127);
            }
            execl(LEVELRIDE_PATH, LEVELRIDE_PATH, "--manifest", from_stdin ? "-" : list.c_str(),
                  "--jobs", "4", "--json", params.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        int status = 0;
        rusage usage{};
        ASSERT_EQ(wait4(pid, &status, 0, &usage), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 1) << "standard input: " << from_stdin;  // every pair failed
        EXPECT_LT(usage.ru_maxrss, 100 * 1000)
            << "kB resident for " << lines << " lines; standard input: " << from_stdin;  // kB
    }
}

// File names that are not UTF-8 keep every byte in the JSON: backslashes
// doubled, each stray byte as \xHH, and names_escaped says so; a UTF-8
// name is as it is. The journal matches such names on a resume too.
TEST_F(Batch, NamesThatAreNotUtf8AreEscapedLosslessly) {
    const struct {
        std::string base;     // the file's name in the folder
        std::string shown;    // as the JSON shows it
        bool escaped;
    } kNames[] = {
        {"caf\xe9.wav", "caf\\xe9.wav", true},                   // Latin-1
        {"back\\slash\xff.wav", "back\\\\slash\\xff.wav", true},  // a backslash beside a stray byte
        {"caf\xc3\xa9 \\ ok.wav", "caf\xc3\xa9 \\ ok.wav", false},  // UTF-8, a backslash as it is
        {"cut\xe2\x82.wav", "cut\\xe2\\x82.wav", true},           // a sequence cut short
    };
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const auto &n : kNames) {
        write_audio_file(dir.file(n.base), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 8000, 1, constant(50, 0.25));
        pairs.emplace_back(dir.file(n.base), dir.file("out-" + n.base));
    }
    const std::string list = manifest(pairs);
    const std::vector<std::string> argv = {LEVELRIDE_PATH, "--manifest", list, "--json",
                                           "--skip-existing", "--journal", dir.file("j"), params};
    for (const char *want : {"ok", "skipped"}) {
        const auto r = run_program(argv);
        ASSERT_TRUE(r.exited && r.exit_status == 0) << r.describe();
        const auto results = by_input(r.out);
        for (const auto &n : kNames) {
            const auto found = results.find(dir.path() + "/" + n.shown);
            ASSERT_NE(found, results.end()) << n.shown << "\n" << r.out;
            EXPECT_EQ(found->second.at("output"), dir.path() + "/out-" + n.shown);
            EXPECT_EQ(found->second.at("names_escaped"), n.escaped) << n.shown;
            EXPECT_EQ(found->second.at("status"), want) << n.shown;
            EXPECT_TRUE(soundkit_test::path_exists(dir.file("out-" + n.base)));
        }
    }
}

// An output that names what the run reads (the manifest, the parameters
// file, another pair's input) or another pair's output, by any name that
// leads to the same file: refused before any pair runs, under 16 jobs,
// with every file as it was and no JSON line. A NUL byte in a name too.
TEST_F(Batch, OutputsThatNameWhatTheRunReadsAreRefused) {
    write_audio_file(dir.file("a.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 8000, 1, constant(4000, 0.25));
    write_audio_file(dir.file("b.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 8000, 1, constant(4000, 0.5));
    ASSERT_EQ(mkdir(dir.file("out").c_str(), 0755), 0);
    ASSERT_EQ(symlink("out", dir.file("alias").c_str()), 0);
    ASSERT_EQ(link(dir.file("b.wav").c_str(), dir.file("hard.wav").c_str()), 0);
    ASSERT_EQ(symlink("out/z.wav", dir.file("dangling.wav").c_str()), 0);
    ASSERT_EQ(symlink("b.wav", dir.file("soft.wav").c_str()), 0);
    const struct {
        const char *name;
        std::string lines;
        std::string error;  // on standard error after "levelride: LIST:"
    } kCases[] = {
        {"the manifest", "a.wav\tlist\n", "1: output list is also the manifest"},
        {"the manifest, another name", "a.wav\tout/../list\n", "1: output out/../list is also the manifest"},
        {"the parameters file", "a.wav\tx.wav\nb.wav\tlinear.params\n",
         "2: output linear.params is also the parameters file"},
        {"another pair's input", "a.wav\t./b.wav\nb.wav\ty.wav\n",
         "1: output ./b.wav is also the input b.wav on line 2"},
        {"an input through a hard link", "a.wav\thard.wav\nb.wav\ty.wav\n",
         "1: output hard.wav is also the input b.wav on line 2"},
        {"an input through a symbolic link", "a.wav\tsoft.wav\nb.wav\ty.wav\n",
         "1: output soft.wav is also the input b.wav on line 2"},
        {"two outputs, ./", "a.wav\tout/x.wav\nb.wav\t./out/x.wav\n",
         "2: output ./out/x.wav is also on line 1"},
        {"two outputs, a linked directory", "a.wav\tout/x.wav\nb.wav\talias/x.wav\n",
         "2: output alias/x.wav is also on line 1"},
        {"two outputs, a dangling link", "a.wav\tdangling.wav\nb.wav\tout/z.wav\n",
         "2: output out/z.wav is also on line 1"},
        {"a NUL byte", std::string("a.wav\tx", 8) + std::string(1, '\0') + "y.wav\n",
         "1: a name holds a NUL byte"},
    };
    std::map<std::string, std::string> before;
    for (const char *name : {"a.wav", "b.wav", "linear.params"}) before[name] = read_file_bytes(dir.file(name));
    for (int round = 0; round < 3; ++round) {
        for (const auto &c : kCases) {
            SCOPED_TRACE(c.name);
            write_file_bytes(dir.file("list"), c.lines);
            const std::vector<std::string> entries = soundkit_test::directory_entries(dir.path());
            soundkit_test::RunOptions options;
            options.working_directory = dir.path();
            const auto r = run_program({LEVELRIDE_PATH, "--manifest", "list", "--jobs", "16", "--json",
                                        "linear.params"},
                                       options);
            ASSERT_TRUE(r.exited) << r.describe();
            EXPECT_EQ(r.exit_status, 1);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, "levelride: list:" + c.error + "\n");
            EXPECT_EQ(read_file_bytes(dir.file("list")), c.lines);
            for (const auto &[name, bytes] : before) EXPECT_EQ(read_file_bytes(dir.file(name)), bytes) << name;
            EXPECT_EQ(soundkit_test::directory_entries(dir.path()), entries);
            EXPECT_EQ(soundkit_test::directory_entries(dir.file("out")), std::vector<std::string>{});
        }
    }
}

// Under 16 jobs, each failed open is reported with its own cause, the text
// libsndfile gives for that file alone (its last-error text is one for the
// whole process, and a successful open of another pair clears it), among
// good pairs whose opens succeed at the same time.
TEST_F(Batch, EachFailedOpenHasItsOwnCause) {
    const struct {
        const char *name;
        std::string bytes;  // "": a good file
    } kKinds[] = {
        {"text", "not audio at all\n"},
        {"no-channels", std::string("RIFF\x24\0\0\0WAVEfmt \x10\0\0\0\x01\0\0\0\x40\x1f\0\0"
                                    "\x80\x3e\0\0\x02\0\x10\0data\0\0\0\0", 44)},
        {"no-rate", std::string("RIFF\x24\0\0\0WAVEfmt \x10\0\0\0\x01\0\x01\0\0\0\0\0"
                                "\x80\x3e\0\0\x02\0\x10\0data\0\0\0\0", 44)},
        {"cut-fmt", std::string("RIFF\x24\0\0\0WAVEfmt \x10\0\0\0", 20)},
        {"good", ""},
    };
    std::vector<std::pair<std::string, std::string>> pairs;
    std::map<std::string, std::string> cause;  // input -> the expected "input: text" ("": ok)
    for (int i = 0; i < 60; ++i) {
        const auto &kind = kKinds[i % std::size(kKinds)];
        const std::string in = dir.file(std::string(kind.name) + std::to_string(i) + ".wav");
        if (kind.bytes.empty()) {
            write_audio_file(in, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 8000, 1, constant(2000, 0.25));
            cause[in] = "";
        } else {
            write_file_bytes(in, kind.bytes);
            cause[in] = in + ": " + soundkit_test::sndfile_open_error(in, SFM_READ);
        }
        pairs.emplace_back(in, dir.file("out" + std::to_string(i) + ".wav"));
    }
    const std::string list = manifest(pairs);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const auto r = run_program({LEVELRIDE_PATH, "--manifest", list, "--jobs", "16", "--json", params});
        ASSERT_TRUE(r.exited) << r.describe();
        EXPECT_EQ(r.exit_status, 1);
        const auto results = by_input(r.out);
        ASSERT_EQ(results.size(), pairs.size());
        for (const auto &[input, expected] : cause) {
            const json &j = results.at(input);
            EXPECT_EQ(j.at("status"), expected.empty() ? "ok" : "bad-input") << input;
            EXPECT_EQ(j.at("cause"), expected) << input;
        }
    }
}

// levelride under a limit of its address space, through the shell.
soundkit_test::RunResult limited(const std::string &kib, const std::string &args,
                                 const std::string &directory) {
    soundkit_test::RunOptions options;
    options.working_directory = directory;
    return run_program({"/bin/sh", "-c", "ulimit -v " + kib + " && exec '" + std::string(LEVELRIDE_PATH) +
                                             "' " + args},
                       options);
}

// Under a memory limit too small for 16 jobs at once, the pairs that cannot
// get memory fail alone (each with its "Error: Not enough memory" line) and
// the others finish: never an abort or a crash, no temporary file left.
// Repeated at two limits, as which pairs fail depends on timing. With
// --json too, whose loudness meters (libebur128) then run out of memory
// inside a block as well: such a pair is an output-error record, never a
// crash (libebur128 leaves a refused add half done, and a meter that went
// on feeding it wrote past its buffer).
TEST_F(Batch, MemoryPressureFailsPairsAlone) {
    if (!memory_limits_apply()) GTEST_SKIP() << "a sanitizer or a wrapper: no memory limit";
    std::vector<std::pair<std::string, std::string>> pairs;
    for (int i = 0; i < 24; ++i) {
        const std::string in = "in" + std::to_string(i) + ".wav";
        write_audio_file(dir.file(in), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 2, constant(2 * 48000, 0.25));
        pairs.emplace_back(in, "out" + std::to_string(i) + ".wav");
    }
    manifest(pairs);
    for (const char *limit : {"120000", "150000"}) {
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(std::string("limit ") + limit + " KiB, round " + std::to_string(round));
            for (const auto &p : pairs) std::remove(dir.file(p.second).c_str());
            const auto r = limited(limit, "-q --manifest list --jobs 16 linear.params", dir.path());
            ASSERT_TRUE(r.exited) << r.describe();
            long failed = 0;
            std::istringstream lines(r.out);
            for (std::string line; std::getline(lines, line); ++failed)
                EXPECT_EQ(line, "Error: Not enough memory");
            EXPECT_EQ(r.exit_status, failed == 0 ? 0 : 1) << r.describe();
            long missing = 0;
            for (const auto &p : pairs) {
                if (!soundkit_test::path_exists(dir.file(p.second))) {
                    ++missing;
                    continue;
                }
                EXPECT_EQ(read_audio_file(dir.file(p.second)).info.frames, levelride_frames(48000, 2))
                    << p.second;
            }
            EXPECT_EQ(missing, failed);
            for (const std::string &name : soundkit_test::directory_entries(dir.path()))
                EXPECT_EQ(name.find(".levelride"), std::string::npos) << name;

            for (const auto &p : pairs) std::remove(dir.file(p.second).c_str());
            const auto j = limited(limit, "-q --manifest list --jobs 16 --json linear.params", dir.path());
            ASSERT_TRUE(j.exited) << j.describe();
            const std::vector<json> records = json_lines(j.out);
            EXPECT_EQ(records.size(), pairs.size()) << j.describe();
            long failed_records = 0;
            for (const json &record : records) {
                const std::string status = record.at("status");
                EXPECT_TRUE(status == "ok" || status == "output-error") << record.dump();
                if (status != "ok") ++failed_records;
            }
            EXPECT_EQ(j.exit_status, failed_records == 0 ? 0 : 1) << j.describe();
            for (const std::string &name : soundkit_test::directory_entries(dir.path()))
                EXPECT_EQ(name.find(".levelride"), std::string::npos) << name;
        }
    }
}

// Look-ahead lines of 200 MB each, three jobs at once, under a limit of
// 600 MiB of address space: together they would not fit, so a job waits
// for another's line to be given back, and every pair succeeds.
TEST_F(Batch, LookAheadLinesShareABoundedBudget) {
    if (!memory_limits_apply()) GTEST_SKIP() << "a sanitizer or a wrapper: no memory limit";
    write_file_bytes(dir.file("long.params"), "25000000 64 1 0.5 0.5 -100 -90 -1 -0.5 0.5 2 2 2 0 0\n");
    std::vector<std::pair<std::string, std::string>> pairs;
    for (int i = 0; i < 3; ++i) {
        const std::string in = "in" + std::to_string(i) + ".wav";
        write_audio_file(dir.file(in), SF_FORMAT_WAV | SF_FORMAT_FLOAT, 8000, 1, constant(100, 0.25));
        pairs.emplace_back(in, "out" + std::to_string(i) + ".wav");
    }
    manifest(pairs);
    const auto r = limited("614400", "-q --manifest list --jobs 3 --json long.params", dir.path());
    ASSERT_TRUE(r.exited) << r.describe();
    EXPECT_EQ(r.exit_status, 0) << r.describe();
    for (const auto &p : pairs) {
        EXPECT_EQ(read_audio_file(dir.file(p.second)).info.frames, 100 + 25000000) << p.second;
    }
}

// The closing line on standard error counts the pairs, in the singular for
// one; a missing input counts as failed.
TEST_F(Batch, ClosingLineCountsThePairs) {
    write_audio_file(dir.file("a.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 8000, 1, constant(100, 0.5));
    const struct {
        std::vector<std::pair<std::string, std::string>> pairs;
        const char *line;
    } kCases[] = {
        {{{"a.wav", "x.wav"}}, ": 1 pair: 1 done, 0 skipped, 0 failed\n"},
        {{{"a.wav", "x.wav"}, {"none.wav", "y.wav"}}, ": 2 pairs: 1 done, 0 skipped, 1 failed\n"},
    };
    for (const auto &c : kCases) {
        std::vector<std::pair<std::string, std::string>> pairs;
        for (const auto &p : c.pairs) pairs.emplace_back(dir.file(p.first), dir.file(p.second));
        const std::string list = manifest(pairs);
        const auto r = run_program({LEVELRIDE_PATH, "--manifest", list, params});
        ASSERT_TRUE(r.exited) << r.describe();
        const std::string expected = "levelride: " + list + c.line;
        ASSERT_GE(r.err.size(), expected.size()) << r.describe();
        EXPECT_EQ(r.err.substr(r.err.size() - expected.size()), expected) << r.describe();
    }
}

// The command line of manifest mode: what is refused, with status 1.
TEST_F(Batch, CommandLineErrors) {
    write_file_bytes(dir.file("bad-list"), "a.wav\tout.wav\nb.wav out.wav\n");
    const std::string list = dir.file("bad-list");
    const struct {
        std::vector<std::string> argv;
        const char *stderr_has;
    } kCases[] = {
        {{LEVELRIDE_PATH, "--manifest", list, params}, "bad-list:2: no tab between input and output"},
        {{LEVELRIDE_PATH, "--manifest", list}, "usage: "},
        {{LEVELRIDE_PATH, "--shard", "0/2", "a.wav", "b.wav", params}, "go with --manifest"},
        {{LEVELRIDE_PATH, "--manifest", list, "--shard", "2/2", params}, "--shard wants I/N"},
        {{LEVELRIDE_PATH, "--manifest", list, "--jobs", "-1", params}, "--jobs wants a whole number"},
        {{LEVELRIDE_PATH, "--manifest", list, "--jobs", "257", params}, "from 0 to 256"},
        {{LEVELRIDE_PATH, "a.wav", "b.wav"}, "usage: "},
        {{LEVELRIDE_PATH, "--json", "a.wav", "-", params}, "carries the audio here"},
        {{LEVELRIDE_PATH, "--manifest", list, "--ordered", params}, "--ordered goes with --json"},
        {{LAGSTREAM_PATH, "--manifest", list, "--ordered"}, "--ordered goes with --json"},
        {{LEVELRIDE_PATH, "--json", "--ordered", "a.wav", "b.wav", params},
         "--ordered goes with --manifest"},
        {{LEVELRIDE_PATH, "--manifest", list, "--verify", params}, "--verify goes with --journal"},
        {{LAGSTREAM_PATH, "--manifest", list, "-i", "a.wav"}, "--input names a single run's file"},
        {{LAGSTREAM_PATH, "--manifest", dir.file("none")}, "none: No such file or directory"},
    };
    for (const auto &c : kCases) {
        const auto r = run_program(c.argv);
        ASSERT_TRUE(r.exited) << r.describe();
        EXPECT_EQ(r.exit_status, 1) << c.stderr_has;
        EXPECT_NE(r.err.find(c.stderr_has), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "") << c.stderr_has;
    }
}

}  // namespace
