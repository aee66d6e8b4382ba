// SPDX-License-Identifier: ISC
// levelride --plot and --trace run as real processes: the trace of a stepped
// signal against levels and gains worked out by hand, the picture
// well-formed, the audio the same as without the options, the outputs'
// conflicts and failures refused before anything is written, and a picture
// or trace that fails to be written replacing no file of the run.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "program_test.h"
#include "xml_document.h"

namespace {

using soundkit_test::number;
using soundkit_test::parse_xml;

// Four steps of 8192 samples (32 columns of 256) at 8 kHz mono. D 0, SRR 1,
// AT = RT = TAV = 1: the RMS level is the instantaneous 10 log10 |x| and the
// gain follows the static factor at once; LT 100 is never reached.
// Thresholds NT -35, ET -25, CT -10 (-70, -50, -20 dBFS), NR = ER = 0.5
// (slopes -1), CR 2 (slope 0.5), no make-up gain.
const char *const kParams = "0 1 1 1 1 -35 -25 -10 100 0.5 0.5 2 10 0 0\n";
struct Step {
    double amplitude;
    double r_f;          // level units; the reduction is -2 r_f dB
    const char *region;  // the CSV column with the step's 256 computations
};
const Step kSteps[] = {
    {0.5, -0.5 * (10 * std::log10(0.5) + 10), "compressor"},  // -CS*|Lrms - CT|
    {0.05, 0.0, "linear"},                                    // ET < -13.01 < CT
    {0.001, -1.0 * 5, "expander"},                            // ES*|-30 - ET|
    {0.0001, -1.0 * 5 + -1.0 * 10, "noise_gate"},             // NS*|-40 - NT| + ES*(ET - NT)
};

struct LevelridePlot : ::testing::Test {
    TempDir dir;
    std::string in = dir.file("steps.wav");
    std::string out = dir.file("out.wav");
    std::string params = dir.file("steps.params");

    void SetUp() override {
        std::vector<double> x;
        for (const Step &s : kSteps) x.insert(x.end(), 8192, s.amplitude);
        write_audio_file(in, SF_FORMAT_WAV | SF_FORMAT_DOUBLE, 8000, 1, x);
        write_file_bytes(params, kParams);
    }
    RunResult run(std::vector<std::string> args) {
        args.insert(args.begin(), {kLevelride, "-q"});
        return run_program(args);
    }
    // The directory's entries, to see that nothing else was left in it.
    std::vector<std::string> entries() const { return directory_entries(dir.path()); }
};

TEST_F(LevelridePlot, TraceAndPictureOfTheSteps) {
    const RunResult r = run({"--plot", dir.file("run.svg"), "--trace=" + dir.file("run.csv"), in,
                             out, params});
    ASSERT_TRUE(r.exited && r.exit_status == 0) << r.describe();

    std::istringstream csv(read_file_bytes(dir.file("run.csv")));
    std::string line;
    ASSERT_TRUE(std::getline(csv, line));
    const std::string header =
        "start_s,end_s,input_peak_dbfs,output_peak_dbfs,gain_reduction_db,"
        "limiter,compressor,linear,expander,noise_gate,no_region,input_shortterm_lufs,"
        "output_shortterm_lufs";
    ASSERT_EQ(line, header);
    std::vector<std::string> names;
    for (std::stringstream h(header); std::getline(h, line, ',');) names.push_back(line);
    int k = 0;
    for (; std::getline(csv, line); ++k) {
        std::vector<std::string> f;
        for (std::stringstream fields(line); std::getline(fields, line, ',');) f.push_back(line);
        ASSERT_EQ(f.size(), names.size());
        const Step &s = kSteps[k / 32];
        EXPECT_NEAR(number(f[0]), k * 0.032, 1e-9);  // 256 samples at 8 kHz
        EXPECT_NEAR(number(f[1]), (k + 1) * 0.032, 1e-9);
        EXPECT_NEAR(number(f[2]), 20 * std::log10(s.amplitude), 1e-8) << "column " << k;
        EXPECT_NEAR(number(f[3]), 20 * std::log10(s.amplitude) + 2 * s.r_f, 1e-8) << "column " << k;
        EXPECT_NEAR(number(f[4]), -2 * s.r_f, 1e-8) << "column " << k;
        for (size_t i = 5; i < 11; ++i) {
            EXPECT_EQ(f[i], names[i] == s.region ? "256" : "0") << "column " << k << " " << names[i];
        }
    }
    EXPECT_EQ(k, 128);

    const std::string svg = read_file_bytes(dir.file("run.svg"));
    const soundkit_test::Document doc = parse_xml(svg);
    ASSERT_EQ(doc.error, "");
    EXPECT_EQ(doc.elements[0].attr("lc:columns"), "128");
    EXPECT_EQ(doc.of_class("line", "threshold").size(), 3u);  // NT, ET, CT; not LT

    // The same audio as without the options, and nothing else left behind.
    const RunResult plain = run({in, dir.file("plain.wav"), params});
    ASSERT_TRUE(plain.exited && plain.exit_status == 0) << plain.describe();
    EXPECT_EQ(read_file_bytes(out), read_file_bytes(dir.file("plain.wav")));
    EXPECT_EQ(entries(), (std::vector<std::string>{"out.wav", "plain.wav", "run.csv", "run.svg",
                                                   "steps.params", "steps.wav"}));
}

// Every refusal and failure: status 1, the fixed line, and no output at all
// (neither the audio nor a picture, nor a temporary file).
struct Refusal {
    const char *name;
    std::vector<std::string> options;  // "IN", "OUT", "PARAMS": the run's files; others in dir
    const char *line;                  // standard output
    bool params_missing;
};

class LevelridePlotRefusals : public LevelridePlot,
                              public ::testing::WithParamInterface<Refusal> {};

TEST_P(LevelridePlotRefusals, NothingIsWritten) {
    const Refusal &c = GetParam();
    if (c.params_missing) std::remove(params.c_str());
    std::vector<std::string> args;
    for (const std::string &o : c.options) {
        args.push_back(o.rfind("--", 0) == 0 ? o
                       : o == "IN"            ? in
                       : o == "OUT"           ? out
                       : o == "PARAMS"        ? params
                                              : dir.file(o));
    }
    const std::vector<std::string> before = entries();
    args.insert(args.end(), {in, out, params});
    const RunResult r = run(args);
    EXPECT_TRUE(r.exited && r.exit_status == 1) << r.describe();
    EXPECT_EQ(r.out, std::string(c.line) + "\n");
    EXPECT_EQ(r.err.rfind("levelride: ", 0), 0u) << r.err;
    EXPECT_EQ(entries(), before);
}

const Refusal kRefusals[] = {
    {"plot_is_the_input", {"--plot", "IN"}, "Error: Input and output are the same file", false},
    {"trace_is_the_parameters", {"--trace", "PARAMS"}, "Error: Input and output are the same file",
     false},
    {"plot_is_the_output", {"--plot", "OUT"}, "Error: Input and output are the same file", false},
    {"trace_is_the_plot", {"--plot", "a.svg", "--trace", "a.svg"},
     "Error: Input and output are the same file", false},
    {"plot_directory_missing", {"--plot", "missing/run.svg"}, "Error: Could not open output file",
     false},
    {"run_fails", {"--plot", "run.svg", "--trace", "run.csv"},
     "Error: Could not open parameters file", true},
};

INSTANTIATE_TEST_SUITE_P(, LevelridePlotRefusals, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<Refusal> &info) {
                             return std::string(info.param.name);
                         });

// A picture or trace that cannot be written after the stream (a full disk,
// /dev/full): the run fails with the fixed line naming that file, and no
// file of the run is replaced: the existing audio output, picture and trace
// stay byte for byte, no temporary file is left. With --json, standard
// output holds exactly one JSON line, the failure's.
TEST_F(LevelridePlot, SideFileFailureReplacesNothing) {
    const struct {
        const char *name;
        std::vector<std::string> options;
        const char *failed;  // the file the cause names
    } kCases[] = {
        {"plot on /dev/full", {"--plot", "/dev/full"}, "/dev/full"},
        {"trace on /dev/full", {"--plot", "run.svg", "--trace", "/dev/full"}, "/dev/full"},
        {"plot on /dev/full, trace a file", {"--trace", "run.csv", "--plot", "/dev/full"},
         "/dev/full"},
    };
    for (const bool json : {false, true}) {
        for (const auto &c : kCases) {
            SCOPED_TRACE(std::string(c.name) + (json ? ", --json" : ""));
            write_file_bytes(out, "old audio");
            write_file_bytes(dir.file("run.svg"), "old picture");
            write_file_bytes(dir.file("run.csv"), "old trace");
            const std::vector<std::string> before = entries();
            std::vector<std::string> args;
            if (json) args.push_back("--json");
            for (const std::string &o : c.options)
                args.push_back(o.rfind("--", 0) == 0 || o[0] == '/' ? o : dir.file(o));
            args.insert(args.end(), {in, out, params});
            const RunResult r = run(args);
            ASSERT_TRUE(r.exited) << r.describe();
            EXPECT_EQ(r.exit_status, 1);
            EXPECT_EQ(r.err, std::string("levelride: ") + c.failed + ": No space left on device\n");
            if (json) {
                EXPECT_EQ(r.out.rfind("{\"input\":", 0), 0u) << r.out;
                EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;
                EXPECT_NE(r.out.find("\"status\":\"output-error\",\"message\":\"Error: Could "
                                     "not write output file\",\"cause\":\"" +
                                     std::string(c.failed) + ": No space left on device\""),
                          std::string::npos)
                    << r.out;
            } else {
                EXPECT_EQ(r.out, "Error: Could not write output file\n");
            }
            EXPECT_EQ(read_file_bytes(out), "old audio");
            EXPECT_EQ(read_file_bytes(dir.file("run.svg")), "old picture");
            EXPECT_EQ(read_file_bytes(dir.file("run.csv")), "old trace");
            EXPECT_EQ(entries(), before);
        }
    }
}

// --json's standard output is the JSON alone: a picture or trace there is
// refused as a usage error.
TEST_F(LevelridePlot, PictureOnStandardOutputBesideJsonIsRefused) {
    for (const char *option : {"--plot", "--trace"}) {
        SCOPED_TRACE(option);
        const RunResult r = run({"--json", option, "-", in, out, params});
        ASSERT_TRUE(r.exited) << r.describe();
        EXPECT_EQ(r.exit_status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("--json writes to standard output"), std::string::npos) << r.err;
        EXPECT_FALSE(path_exists(out));
    }
}

}  // namespace
