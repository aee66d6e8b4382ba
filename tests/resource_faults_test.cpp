// SPDX-License-Identifier: ISC
// The three programs when memory or disk space runs out.
//
// Out of memory: test builds of the programs (the same main.cpp, linked with
// support/fail_alloc.cpp) fail their N-th allocation for N = 1, 2, 3, ...
// until a run makes fewer than N. A run whose allocation failed either
//   - prints "Error: Not enough memory" (lagpeek: after the listing it had
//     printed when the failing allocation is the delay's) and exits with 1,
//     or
//   - exits 0 with the correct output: the file pair's background reader and
//     writer is optional (without it the batches are read and written in
//     the program's own thread), so failing one of its allocations is no
//     error;
// never anything else. The run that fails nothing gives the correct output.
//
// Full disk: an RLIMIT_FSIZE of exactly the size of the complete output lets
// the run through with that output; one byte less fails its last write,
// which the program reports ("Error: Could not write output file", status 1)
// instead of leaving a truncated file behind a success.
//
// Correct outputs: lagstream: floor(rate / 20) frames of silence, then the
// input; levelride with every ratio 1 and GF 0 (a gain of exactly 1): D
// samples of silence, the input, the last frame completed with silence;
// lagpeek: the listing of the 20 samples and the 20 samples delayed by 2.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <stdlib.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "lagpeek_listing.h"
#include "program_test.h"

namespace {

using soundkit_test::lagpeek_listing;

constexpr int kRate = 8000;  // lagstream's lag: 400 frames
constexpr int kLevelrideD = 6;

struct Program {
    const char *name;
    const char *path;          // the program as installed
    const char *failing_path;  // its build that fails an allocation on demand
    int channels;
    int frames;
};

const Program kPrograms[] = {
    // 600 samples: two whole blocks of 256 and a part, then the drain.
    {"lagstream", LAGSTREAM_PATH, LAGSTREAM_FAILALLOC_PATH, 1, 600},
    // 3 channels (blocks of 85 frames), 100 frames: D = 6 is two frames.
    {"levelride", LEVELRIDE_PATH, LEVELRIDE_FAILALLOC_PATH, 3, 100},
    {"lagpeek", LAGPEEK_PATH, LAGPEEK_FAILALLOC_PATH, 2, 30},
};

void PrintTo(const Program &p, std::ostream *os) { *os << p.name; }

// Channel c of frame f, exactly representable in 16 bits and different
// everywhere.
std::vector<double> input_samples(const Program &p) {
    std::vector<double> x;
    for (int f = 0; f < p.frames; ++f) {
        for (int c = 0; c < p.channels; ++c) {
            x.push_back(std::round(12000.0 * std::sin(0.07 * f + 1.3 * c)) / 32768.0);
        }
    }
    return x;
}

struct Expected {
    std::string out;             // the whole of standard output on success
    std::string listing_prefix;  // lagpeek: what it prints before the delay runs
    std::vector<double> samples; // out.wav
};

Expected expected(const Program &p, const std::vector<double> &x) {
    Expected e;
    const std::string name = p.name;
    if (name == "lagstream") {
        e.samples.assign(static_cast<size_t>(kRate / 20 * p.channels), 0.0);
        e.samples.insert(e.samples.end(), x.begin(), x.end());
    } else if (name == "levelride") {
        e.samples.assign(kLevelrideD, 0.0);
        e.samples.insert(e.samples.end(), x.begin(), x.end());
        while (e.samples.size() % static_cast<size_t>(p.channels) != 0) e.samples.push_back(0.0);
    } else {
        // 20 samples are 10 whole stereo frames.
        std::vector<double> data(x.begin(), x.begin() + 20);
        std::vector<double> delayed(2, 0.0);
        delayed.insert(delayed.end(), data.begin(), data.end() - 2);
        e.listing_prefix = "\n----AUDIODATA-------------\n" + lagpeek_listing(data) +
                           "\n----AUDIOOUT--------------\n";
        e.out = e.listing_prefix + lagpeek_listing(delayed);
        e.samples = delayed;
    }
    return e;
}

class ResourceFaults : public ::testing::TestWithParam<Program> {
protected:
    void SetUp() override {
        const Program &p = GetParam();
        write_audio_file(in_, SF_FORMAT_WAV | SF_FORMAT_PCM_16, kRate, p.channels, input_samples(p));
        x_ = read_audio_file(in_).samples;
        ASSERT_EQ(x_, input_samples(p));
        write_file_bytes(dir_.file("params.txt"), soundkit_test::unity_gain_params(kLevelrideD));
    }

    RunResult run(const std::string &program, long long fsize_limit = -1) const {
        std::vector<std::string> argv = {program};
        if (std::string(GetParam().name) == "levelride") {
            argv = {program, in_, out_, dir_.file("params.txt")};
        }
        RunOptions options;
        options.working_directory = dir_.path();
        options.file_size_limit = fsize_limit;
        return soundkit_test::run_program(argv, options);
    }

    ::testing::AssertionResult output_is(const std::vector<double> &want) const {
        const soundkit_test::AudioFile out = read_audio_file(out_);
        if (out.info.channels != GetParam().channels) {
            return ::testing::AssertionFailure() << out.info.channels << " channels";
        }
        if (out.samples != want) {
            return ::testing::AssertionFailure() << "the output differs (" << out.samples.size()
                                                 << " samples, want " << want.size() << ")";
        }
        return ::testing::AssertionSuccess();
    }

    TempDir dir_;
    std::string in_ = dir_.file("in.wav");
    std::string out_ = dir_.file("out.wav");
    std::vector<double> x_;
};

// Sets an environment variable for the runs in its scope.
class ScopedEnv {
public:
    ScopedEnv(const char *name, const std::string &value) : name_(name) {
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() { unsetenv(name_); }
    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv &operator=(const ScopedEnv &) = delete;

private:
    const char *name_;
};

TEST_P(ResourceFaults, EveryAllocationFailingInTurn) {
    const Program &p = GetParam();
    const Expected want = expected(p, x_);
    const std::string report = dir_.file("failed-allocation");
    ScopedEnv report_env("SOUNDKIT_FAIL_ALLOC_REPORT", report);
    int reported = 0;
    bool finished = false;
    for (int n = 1; n <= 200 && !finished; ++n) {
        SCOPED_TRACE(testing::Message() << "allocation " << n << " fails");
        std::remove(report.c_str());
        std::remove(out_.c_str());
        RunResult r;
        {
            ScopedEnv fail_env("SOUNDKIT_FAIL_ALLOC", std::to_string(n));
            r = run(p.failing_path);
        }
        ASSERT_TRUE(r.exited) << r.describe();
        const bool failed_one = soundkit_test::path_exists(report);
        if (r.exit_status == 1) {
            ASSERT_TRUE(failed_one) << "no allocation failed, yet: " << r.describe();
            ++reported;
            const std::string message = "Error: Not enough memory\n";
            EXPECT_TRUE(r.out == message || (!want.listing_prefix.empty() &&
                                             r.out == want.listing_prefix + message))
                << r.describe();
            // The second line names the program, the file and the cause.
            EXPECT_EQ(r.err.rfind(std::string(p.name) + ": ", 0), 0u) << r.err;
            EXPECT_NE(r.err.find("memory"), std::string::npos) << r.err;
            continue;
        }
        ASSERT_EQ(r.exit_status, 0) << r.describe();
        EXPECT_EQ(r.out, want.out);
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(output_is(want.samples));
        finished = !failed_one;  // a run with nothing left to fail
    }
    EXPECT_TRUE(finished) << "still failing allocations after 200 runs";
    // The file pair's batches, the block, the line and the delay's blocks:
    // several of them must end the run.
    EXPECT_GE(reported, 3);
}

TEST_P(ResourceFaults, DiskFullAtTheLastWrite) {
    const Program &p = GetParam();
    const Expected want = expected(p, x_);
    const RunResult unlimited = run(p.path);
    ASSERT_TRUE(unlimited.exited && unlimited.exit_status == 0) << unlimited.describe();
    ASSERT_TRUE(output_is(want.samples));
    const std::string bytes = read_file_bytes(out_);
    const long long size = static_cast<long long>(bytes.size());

    std::remove(out_.c_str());
    const RunResult exact = run(p.path, size);
    ASSERT_TRUE(exact.exited) << exact.describe();
    EXPECT_EQ(exact.exit_status, 0) << exact.describe();
    EXPECT_EQ(exact.out, want.out);
    EXPECT_EQ(read_file_bytes(out_), bytes);

    std::remove(out_.c_str());
    const RunResult short_by_one = run(p.path, size - 1);
    ASSERT_TRUE(short_by_one.exited) << short_by_one.describe();
    EXPECT_EQ(short_by_one.exit_status, 1) << short_by_one.describe();
    EXPECT_EQ(short_by_one.out, want.listing_prefix.empty()
                                    ? "Error: Could not write output file\n"
                                    : want.out + "Error: Could not write output file\n");
}

INSTANTIATE_TEST_SUITE_P(, ResourceFaults, ::testing::ValuesIn(kPrograms),
                         [](const ::testing::TestParamInfo<Program> &info) {
                             return std::string(info.param.name);
                         });

}  // namespace
