// SPDX-License-Identifier: ISC
// The programs as command-line tools, run as real processes: help, version
// and unknown options; outputs that replace a file only when complete (on a
// signal mid-run, a file-size limit or a full file system the old output
// stays and no temporary file is left); standard input and output as '-';
// the extension warning; the clip count; and the run report's figures,
// worked out by hand for small signals.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sndfile.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "program_test.h"

namespace {

constexpr int kWav16 = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
constexpr int kAu16 = SF_FORMAT_AU | SF_FORMAT_PCM_16;

std::vector<double> programme(int samples, int channels = 1) {
    std::vector<double> x(static_cast<std::size_t>(samples) * channels);
    for (std::size_t n = 0; n < x.size(); ++n) {
        x[n] = std::round(20000.0 * std::sin(0.05 * n) * std::sin(0.0011 * n + 0.4)) / 32768.0;
    }
    return x;
}

// A command for /bin/sh with every program run under SOUNDKIT_PROGRAM_WRAPPER
// (valgrind in CI), as run_program does for a direct run.
std::string wrapped(const std::string &program) {
    std::string words;
    for (const std::string &w : soundkit_test::program_wrapper()) words += w + " ";
    return words + "'" + program + "'";
}

RunResult shell(const std::string &script, const std::string &directory) {
    RunOptions options;
    options.working_directory = directory;
    // The shell itself runs unwrapped; the script wraps each program.
    const char *saved = std::getenv("SOUNDKIT_PROGRAM_WRAPPER");
    const std::string keep = saved != nullptr ? saved : "";
    unsetenv("SOUNDKIT_PROGRAM_WRAPPER");
    RunResult r = run_program({"/bin/sh", "-c", script}, options);
    if (saved != nullptr) setenv("SOUNDKIT_PROGRAM_WRAPPER", keep.c_str(), 1);
    return r;
}

// ---------------------------------------------------- help, version, options

struct ProgramInfo {
    const char *name;
    std::string path;
    std::vector<std::string> usage_arguments;  // enough plain arguments to run
    const char *usage;  // the usage line after the invocation
    bool dynamics;      // runs the dynamics processor: --version says its math
};

const ProgramInfo kPrograms[] = {
    {"levelride", kLevelride, {"in.wav", "out.wav", "params.txt"},
     "InFile.wav OutFile.wav ParametersFile", true},
    {"lagstream", kLagstream, {}, "[OPTION]...", false},
    {"lagpeek", kLagpeek, {}, "[OPTION]...", false},
    {"levelcurve", kLevelcurve, {"params.txt", "out.wav"}, "ParametersFile OutFile.svg", true},
};

// The math this build runs the gain computations with on this processor.
std::string math_line() {
    if (!SOUNDKIT_TEST_SLEEF) return "vector math: none, the scalar reference (built without SLEEF)";
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")
               ? "vector math: SLEEF (AVX2)"
               : "vector math: SLEEF (SSE2)";
}

std::string try_help(const ProgramInfo &p) {
    return "Try '" + std::string(p.name) + " --help' for more information.\n";
}

void PrintTo(const ProgramInfo &p, std::ostream *os) { *os << p.name; }

class CommandLine : public ::testing::TestWithParam<ProgramInfo> {
protected:
    void SetUp() override {
        write_audio_file(dir.file("in.wav"), kWav16, 8000, 1, programme(100));
        write_file_bytes(dir.file("params.txt"), unity_gain_params(4));
        write_file_bytes(dir.file("out.wav"), kOld);
        before = directory_entries(dir.path());
    }

    RunResult run(std::vector<std::string> args) const {
        args.insert(args.begin(), GetParam().path);
        RunOptions options;
        options.working_directory = dir.path();
        return run_program(args, options);
    }

    // Nothing was written: the output holds what it held, nothing was added.
    void expect_untouched() const {
        EXPECT_EQ(read_file_bytes(dir.file("out.wav")), kOld);
        EXPECT_EQ(directory_entries(dir.path()), before);
    }

    const std::string kOld = "an earlier output";
    TempDir dir;
    std::vector<std::string> before;
};

TEST_P(CommandLine, HelpGoesToStandardOutputAndTouchesNoFile) {
    const ProgramInfo &p = GetParam();
    const std::string help = run({"--help"}).out;
    // alone, after the arguments, and as -h
    const std::vector<std::string> kCases[] = {
        {"--help"}, {"-h"}, p.usage_arguments, {"-qh"}};
    for (std::vector<std::string> args : kCases) {
        if (args == p.usage_arguments) args.push_back("--help");
        const RunResult r = run(args);
        EXPECT_EQ(r.out, help) << args.back();
        ASSERT_TRUE(r.exited) << r.describe();
        EXPECT_EQ(r.exit_status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out.rfind("usage: " + p.path + " [OPTION]...", 0), 0u) << r.out;
        EXPECT_NE(r.out.find("--version"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("man " + std::string(p.name)), std::string::npos) << r.out;
        expect_untouched();
    }
}

// The version, and for the programs that run the dynamics processor the
// math it runs (the vector kernels, or the scalar reference of a build
// without SLEEF).
TEST_P(CommandLine, VersionIsTheProjectVersionAndTheMath) {
    const ProgramInfo &p = GetParam();
    std::string expected = std::string(p.name) + " (soundkit) " SOUNDKIT_VERSION "\n";
    if (p.dynamics) expected += math_line() + "\n";
    for (const char *option : {"--version", "-V"}) {
        const RunResult r = run({option});
        ASSERT_TRUE(r.exited) << r.describe();
        EXPECT_EQ(r.exit_status, 0);
        EXPECT_EQ(r.out, expected) << option;
        EXPECT_EQ(r.err, "");
        expect_untouched();
    }
}

// The help and the version are the run's result: when they cannot reach
// standard output the status says so, as with the coreutils.
TEST_P(CommandLine, HelpOrVersionThatIsLostIsAFailure) {
    for (const char *option : {"--help", "--version"}) {
        const RunResult r =
            shell("exec " + wrapped(GetParam().path) + " " + option + " > /dev/full", dir.path());
        ASSERT_TRUE(r.exited) << r.describe();
        EXPECT_EQ(r.exit_status, 1) << option;
        EXPECT_EQ(r.err, std::string(GetParam().name) +
                             ": standard output: No space left on device\n")
            << option;
        expect_untouched();
    }
}

// An option the program does not have is a usage error, wherever it stands,
// and nothing is read or written.
TEST_P(CommandLine, UnknownOptionIsAUsageError) {
    const ProgramInfo &p = GetParam();
    const std::string usage = "usage: " + p.path + " " + p.usage + "\n";
    const struct {
        std::vector<std::string> args;
        const char *message;
    } kCases[] = {
        {{"--bogus"}, "unknown option '--bogus'"},
        {{"-x"}, "unknown option '-x'"},
        {{"--help=yes"}, "option '--help=yes' takes no value"},
        {{"--quiet=yes"}, "option '--quiet=yes' takes no value"},
        {{"--version=1"}, "option '--version=1' takes no value"},
        {{"-H"}, "unknown option '-H'"},
        {{"-v"}, "unknown option '-v'"},
    };
    for (const auto &c : kCases) {
        std::vector<std::string> args = p.usage_arguments;
        args.insert(args.end(), c.args.begin(), c.args.end());
        const RunResult r = run(args);
        ASSERT_TRUE(r.exited) << r.describe();
        EXPECT_EQ(r.exit_status, 1) << c.args[0];
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, std::string(p.name) + ": " + c.message + "\n" + usage + try_help(p));
        expect_untouched();
    }
}

INSTANTIATE_TEST_SUITE_P(, CommandLine, ::testing::ValuesIn(kPrograms),
                         [](const ::testing::TestParamInfo<ProgramInfo> &info) {
                             return std::string(info.param.name);
                         });

// Plain arguments beyond the ones a program takes are ignored, with a
// warning; "--" ends the options, so a file may be called "--report".
TEST(Arguments, IgnoredArgumentsAreSaidAndDashDashEndsTheOptions) {
    TempDir dir;
    write_audio_file(dir.file("in.wav"), kWav16, 8000, 1, programme(100));
    RunOptions options;
    options.working_directory = dir.path();
    RunResult r = run_program({kLagstream, "x", "--", "--report"}, options);
    ASSERT_TRUE(r.exited && r.exit_status == 0) << r.describe();
    EXPECT_EQ(r.err,
              "lagstream: ignoring argument 'x': lagstream reads in.wav and writes out.wav\n"
              "lagstream: ignoring argument '--report': lagstream reads in.wav and writes "
              "out.wav\n");
    EXPECT_EQ(read_audio_file(dir.file("out.wav")).info.frames, 100 + 400);

    write_file_bytes(dir.file("--report"), unity_gain_params(0));
    r = run_program({kLevelride, "in.wav", "out2.wav", "--", "--report", "more"}, options);
    ASSERT_TRUE(r.exited && r.exit_status == 0) << r.describe();
    EXPECT_EQ(r.err, "levelride: ignoring argument 'more': levelride takes three arguments\n");
    EXPECT_EQ(read_audio_file(dir.file("out2.wav")).samples, read_audio_file(dir.file("in.wav")).samples);
}

// --plot and --trace with an empty name are usage errors that touch no file;
// a picture named .png or .pdf is drawn, with a warning that it holds SVG.
TEST(Arguments, EmptyPictureNamesAreRefusedAndOtherFormatsWarned) {
    const struct {
        std::vector<std::string> options;
        int status;
        std::string err;
        const char *picture;  // the file that must hold the SVG, or nullptr
    } kCases[] = {
        {{"--plot="}, 1, "levelride: --plot needs a file name\n", nullptr},
        {{"--plot", ""}, 1, "levelride: --plot needs a file name\n", nullptr},
        {{"--trace="}, 1, "levelride: --trace needs a file name\n", nullptr},
        {{"--plot=run.svg", "--trace="}, 1, "levelride: --trace needs a file name\n", nullptr},
        {{"--plot=run.png"}, 0,
         "levelride: run.png: the picture is SVG whatever its name says, not png; name it .svg\n",
         "run.png"},
        {{"--plot=run.PDF"}, 0,
         "levelride: run.PDF: the picture is SVG whatever its name says, not pdf; name it .svg\n",
         "run.PDF"},
        {{"--plot=run.svg"}, 0, "", "run.svg"},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.options.back());
        TempDir dir;
        write_audio_file(dir.file("in.wav"), kWav16, 8000, 1, programme(100));
        write_file_bytes(dir.file("params.txt"), unity_gain_params(4));
        RunOptions options;
        options.working_directory = dir.path();
        std::vector<std::string> argv = {kLevelride, "-q"};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        argv.insert(argv.end(), {"in.wav", "out.wav", "params.txt"});
        const RunResult r = run_program(argv, options);
        ASSERT_TRUE(r.exited) << r.describe();
        EXPECT_EQ(r.exit_status, c.status);
        if (c.status != 0) {
            EXPECT_EQ(r.err, c.err + "Try 'levelride --help' for more information.\n");
            EXPECT_EQ(directory_entries(dir.path()),
                      (std::vector<std::string>{"in.wav", "params.txt"}));
        } else {
            EXPECT_EQ(r.err, c.err);
            EXPECT_EQ(read_file_bytes(dir.file(c.picture)).rfind("<?xml", 0), 0u);
        }
    }
}

// Arguments in another order: an audio file where the parameters file goes,
// or a parameters file where the input goes, is said to be one, with the
// order of the arguments; a parameters file where the output goes (or, for
// levelcurve, whose output is no audio, an audio file) is not written over.
// Nothing is written, no file changes.
TEST(Arguments, SwappedArgumentsAreSaidPlainly) {
    const char *const kAudio = "looks like an audio file; the order is ";
    const char *const kParams = "looks like a parameters file; the order is ";
    const char *const kKept = ": not written over";
    const struct {
        std::string program;
        std::vector<std::string> args;
        const char *out;  // the fixed line on standard output
        std::string err;
    } kCases[] = {
        {kLevelride, {"in.wav", "out.wav", "other.wav"}, "Error: Could not read parameters file\n",
         "levelride: other.wav: " + std::string(kAudio) + "InFile OutFile ParametersFile\n"},
        {kLevelride, {"musical.keyed", "out.wav", "in.wav"}, "Error: Could not open input file\n",
         "levelride: musical.keyed: " + std::string(kParams) + "InFile OutFile ParametersFile\n"},
        {kLevelride, {"--show-params", "in.wav", "other.wav"},
         "Error: Could not read parameters file\n",
         "levelride: other.wav: " + std::string(kAudio) + "--show-params InFile ParametersFile\n"},
        {kLevelride, {"--show-params", "musical.keyed", "in.wav"},
         "Error: Could not open input file\n",
         "levelride: musical.keyed: " + std::string(kParams) +
             "--show-params InFile ParametersFile\n"},
        {kLevelcurve, {"in.wav", "out.svg"}, "Error: Could not read parameters file\n",
         "levelcurve: in.wav: " + std::string(kAudio) + "ParametersFile OutFile.svg\n"},
        {kLevelride, {"--manifest", "list", "other.wav"}, "Error: Could not read parameters file\n",
         "levelride: other.wav: " + std::string(kAudio) + "--manifest LIST ParametersFile\n"},
        {kLevelcurve, {"musical.keyed", "in.wav"}, "Error: Could not open output file\n",
         "levelcurve: in.wav: looks like an audio file" + std::string(kKept) +
             "; the order is ParametersFile OutFile.svg\n"},
        {kLevelcurve, {"musical.keyed", "unity.params"}, "Error: Could not open output file\n",
         "levelcurve: unity.params: looks like a parameters file" + std::string(kKept) +
             "; the order is ParametersFile OutFile.svg\n"},
        {kLevelride, {"in.wav", "musical.keyed", "unity.params"},
         "Error: Could not open output file\n",
         "levelride: musical.keyed: looks like a parameters file" + std::string(kKept) + "\n"},
        {kLevelride, {"in.wav", "unity.params", "musical.keyed"},
         "Error: Could not open output file\n",
         "levelride: unity.params: looks like a parameters file" + std::string(kKept) + "\n"},
        {kLevelride, {"--manifest", "keyed-out.list", "unity.params"},
         "Error: Could not open output file\n",
         "levelride: musical.keyed: looks like a parameters file" + std::string(kKept) + "\n"},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.args.back());
        TempDir dir;
        write_audio_file(dir.file("in.wav"), kWav16, 8000, 1, programme(100));
        write_audio_file(dir.file("other.wav"), kWav16, 8000, 2, programme(50, 2));
        write_file_bytes(dir.file("musical.keyed"), "attack_ms = 2\nrelease_ms = 150\n");
        write_file_bytes(dir.file("list"), "in.wav\tout.wav\n");
        write_file_bytes(dir.file("unity.params"), unity_gain_params(4));
        write_file_bytes(dir.file("keyed-out.list"), "in.wav\tmusical.keyed\n");
        const std::vector<std::string> before = directory_entries(dir.path());
        std::vector<std::string> contents;
        for (const std::string &name : before) contents.push_back(read_file_bytes(dir.file(name)));
        RunOptions options;
        options.working_directory = dir.path();
        std::vector<std::string> argv = {c.program, "-q"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const RunResult r = run_program(argv, options);
        ASSERT_TRUE(r.exited) << r.describe();
        EXPECT_EQ(r.exit_status, 1);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(directory_entries(dir.path()), before);
        for (size_t i = 0; i < before.size(); ++i) {
            EXPECT_EQ(read_file_bytes(dir.file(before[i])), contents[i]) << before[i];
        }
    }
}

// A binary file given as the parameters file: what is shown of it is a few
// bytes, escaped; no byte of it reaches the terminal as it is.
TEST(Arguments, BinaryParametersFileIsShownEscapedAndShort) {
    TempDir dir;
    write_audio_file(dir.file("in.wav"), kWav16, 8000, 1, programme(100));
    std::string bytes;
    for (int i = 0; i < 4096; ++i) bytes.push_back(static_cast<char>((i * 151 + 7) % 256));
    bytes[0] = '\xd9';  // not a comment, not a blank
    write_file_bytes(dir.file("blob.bin"), bytes);
    RunOptions options;
    options.working_directory = dir.path();
    const RunResult r = run_program({kLevelride, "-q", "in.wav", "out.wav", "blob.bin"}, options);
    ASSERT_TRUE(r.exited) << r.describe();
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, "Error: Could not read parameters file\n");
    ASSERT_FALSE(r.err.empty());
    EXPECT_EQ(r.err.rfind("levelride: blob.bin: line 1: ", 0), 0u) << r.err;
    EXPECT_EQ(r.err.back(), '\n');
    for (std::size_t i = 0; i + 1 < r.err.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(r.err[i]);
        EXPECT_TRUE(c >= 0x20 && c < 0x7f) << "byte " << int(c) << " at " << i << ": " << r.err;
    }
    // The quoted part: at most 40 characters of escapes and text, then "...".
    const std::size_t open = r.err.find('\'');
    const std::size_t close = r.err.rfind('\'');
    ASSERT_NE(open, std::string::npos);
    ASSERT_GT(close, open);
    const std::string quoted = r.err.substr(open + 1, close - open - 1);
    EXPECT_LE(quoted.size(), 40u + 3u) << quoted;
    EXPECT_EQ(quoted.substr(0, 4), "\\xd9") << quoted;
    EXPECT_EQ(quoted.substr(quoted.size() - 3), "...") << quoted;
}

// Too few arguments for an option that takes its own: the usage line is the
// option's, and a surplus is ignored naming the option.
TEST(Arguments, AnOptionsOwnArgumentsHaveTheirOwnUsageLine) {
    TempDir dir;
    RunOptions options;
    options.working_directory = dir.path();
    const std::string usage = "usage: " + std::string(kLevelride) +
                              " --show-params InFile ParametersFile\n"
                              "Try 'levelride --help' for more information.\n";
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"--show-params"}, {"--show-params", "in.wav"}}) {
        std::vector<std::string> argv = {kLevelride};
        argv.insert(argv.end(), args.begin(), args.end());
        const RunResult r = run_program(argv, options);
        ASSERT_TRUE(r.exited) << r.describe();
        EXPECT_EQ(r.exit_status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, usage);
    }
    write_audio_file(dir.file("in.wav"), kWav16, 8000, 1, programme(100));
    write_file_bytes(dir.file("params.txt"), unity_gain_params(0));
    const RunResult r =
        run_program({kLevelride, "--show-params", "in.wav", "params.txt", "out.wav"}, options);
    ASSERT_TRUE(r.exited && r.exit_status == 0) << r.describe();
    EXPECT_EQ(r.err, "levelride: ignoring argument 'out.wav': --show-params takes 2 arguments\n");
    EXPECT_FALSE(path_exists(dir.file("out.wav")));
    // One argument is one, not "1 arguments".
    write_file_bytes(dir.file("list"), "");
    const RunResult m =
        run_program({kLevelride, "--manifest", "list", "params.txt", "extra"}, options);
    ASSERT_TRUE(m.exited) << m.describe();
    EXPECT_NE(m.err.find("levelride: ignoring argument 'extra': --manifest takes 1 argument\n"),
              std::string::npos)
        << m.err;
}

// -------------------------------------------------------------- outputs

// A process started with its standard input and output on given descriptors
// and its standard error in a file.
struct Child {
    pid_t pid = -1;
    std::string err_path;

    int wait_status(int seconds = 120) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        int status = 0;
        for (;;) {
            const pid_t done = waitpid(pid, &status, WNOHANG);
            if (done == pid) return status;
            if (std::chrono::steady_clock::now() > deadline) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                ADD_FAILURE() << "the program did not end";
                return status;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
};

Child spawn(const std::vector<std::string> &argv, const std::string &directory,
            const std::string &err_path, int stdout_fd = -1) {
    std::vector<std::string> words = soundkit_test::program_wrapper();
    words.insert(words.end(), argv.begin(), argv.end());
    std::vector<char *> child_argv;
    for (std::string &w : words) child_argv.push_back(w.data());
    child_argv.push_back(nullptr);
    Child child;
    child.err_path = err_path;
    child.pid = fork();
    if (child.pid == 0) {
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int null_fd = open("/dev/null", O_RDWR);
        // No core file from the signals that would leave one.
        const struct rlimit no_core = {0, 0};
        if (err < 0 || null_fd < 0 || dup2(null_fd, 0) < 0 ||
            dup2(stdout_fd >= 0 ? stdout_fd : null_fd, 1) < 0 || dup2(err, 2) < 0 ||
            chdir(directory.c_str()) != 0 || setrlimit(RLIMIT_CORE, &no_core) != 0) {
            _exit(127);
        }
        execvp(child_argv[0], child_argv.data());
        _exit(127);
    }
    return child;
}

// The output's temporary file, named after it, once it exists.
bool wait_for_temporary(const std::string &dir, const std::string &output) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        for (const std::string &name : directory_entries(dir)) {
            if (name.rfind("." + output + ".", 0) == 0) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

struct SignalCase {
    const char *program;
    int signal_number;
};

void PrintTo(const SignalCase &c, std::ostream *os) {
    *os << c.program << ", signal " << c.signal_number;
}

class SignalMidRun : public ::testing::TestWithParam<SignalCase> {};

// The input is a FIFO that the test feeds the header and the first second
// of, then holds open: the program is then mid-run (its temporary output
// exists, it waits for more input) when the signal comes. It must end by
// that signal, leave the existing output byte for byte as it was, and leave
// no temporary file behind.
TEST_P(SignalMidRun, LeavesTheOldOutputAndNoTemporaryFile) {
    const SignalCase c = GetParam();
    TempDir dir;
    write_audio_file(dir.file("source.wav"), kWav16, 8000, 1, programme(8000 * 30));
    const std::string source = read_file_bytes(dir.file("source.wav"));
    ASSERT_EQ(mkfifo(dir.file("in.wav").c_str(), 0644), 0);
    write_file_bytes(dir.file("params.txt"), unity_gain_params(2));
    const std::string old = "an earlier output that must survive";
    write_file_bytes(dir.file("out.wav"), old);

    std::vector<std::string> argv = {std::string(c.program) == "levelride" ? kLevelride : kLagstream};
    if (argv[0] == kLevelride) argv = {kLevelride, "in.wav", "out.wav", "params.txt"};
    const Child child = spawn(argv, dir.path(), dir.file("stderr.txt"));
    const int fifo = open(dir.file("in.wav").c_str(), O_WRONLY);
    ASSERT_GE(fifo, 0);
    const std::size_t first_second = 44 + 2 * 8000;
    ASSERT_EQ(write(fifo, source.data(), first_second), static_cast<ssize_t>(first_second));
    const bool started = wait_for_temporary(dir.path(), "out.wav");
    kill(child.pid, c.signal_number);
    const int status = child.wait_status();
    close(fifo);

    ASSERT_TRUE(started) << "no temporary output appeared";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal_number)
        << "status " << status << ": " << read_file_bytes(child.err_path);
    EXPECT_EQ(read_file_bytes(dir.file("out.wav")), old);
    EXPECT_EQ(directory_entries(dir.path()),
              (std::vector<std::string>{"in.wav", "out.wav", "params.txt", "source.wav",
                                        "stderr.txt"}));
}

// Every signal whose default action ends the process (SIGKILL aside, which
// cannot be caught: the next run removes what it leaves, see below).
INSTANTIATE_TEST_SUITE_P(, SignalMidRun,
                         ::testing::Values(SignalCase{"levelride", SIGINT},
                                           SignalCase{"levelride", SIGTERM},
                                           SignalCase{"levelride", SIGHUP},
                                           SignalCase{"levelride", SIGPIPE},
                                           SignalCase{"levelride", SIGQUIT},
                                           SignalCase{"levelride", SIGUSR1},
                                           SignalCase{"levelride", SIGUSR2},
                                           SignalCase{"levelride", SIGALRM},
                                           SignalCase{"levelride", SIGVTALRM},
                                           SignalCase{"levelride", SIGPROF},
                                           SignalCase{"levelride", SIGXCPU},
                                           SignalCase{"levelride", SIGABRT},
                                           SignalCase{"levelride", SIGRTMIN + 2},
                                           SignalCase{"lagstream", SIGINT},
                                           SignalCase{"lagstream", SIGTERM},
                                           SignalCase{"lagstream", SIGQUIT}),
                         [](const ::testing::TestParamInfo<SignalCase> &info) {
                             return std::string(info.param.program) + "_" +
                                    std::to_string(info.param.signal_number);
                         });

// A run in the middle of writing out.wav: its input is a FIFO fed the header
// and the first second, then held open. Returns the FIFO's descriptor (the
// caller closes it after the child has ended).
int start_midway(const TempDir &dir, const std::string &output, Child *child) {
    write_audio_file(dir.file("source.wav"), kWav16, 8000, 1, programme(8000 * 30));
    const std::string source = read_file_bytes(dir.file("source.wav"));
    std::remove(dir.file("source.wav").c_str());
    if (mkfifo(dir.file("in.wav").c_str(), 0644) != 0) return -1;
    write_file_bytes(dir.file("params.txt"), unity_gain_params(2));
    *child = spawn({kLevelride, "in.wav", output, "params.txt"}, dir.path(), dir.file("stderr.txt"));
    const int fifo = open(dir.file("in.wav").c_str(), O_WRONLY);
    const std::size_t first_second = 44 + 2 * 8000;
    if (fifo < 0 || write(fifo, source.data(), first_second) != static_cast<ssize_t>(first_second)) {
        return -1;
    }
    return fifo;
}

// After a SIGKILL (which no handler sees) the temporary file stays; the
// next run that writes into the same directory removes it, and every other
// leftover of the kit's programs whose writer is gone, but nothing else:
// not a file a live writer holds locked, not a name of another pattern, a
// directory or a symbolic link of the pattern.
TEST(Outputs, KilledRunsLeftoversAreRemovedByTheNextRun) {
    TempDir dir;
    Child child;
    const int fifo = start_midway(dir, "out.wav", &child);
    ASSERT_GE(fifo, 0);
    // The file under its name (it is locked before it has the name).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool named = false;
    while (!named && std::chrono::steady_clock::now() < deadline) {
        for (const std::string &name : directory_entries(dir.path()))
            named = named || name.rfind(".out.wav.levelride-", 0) == 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(named);
    kill(child.pid, SIGKILL);
    child.wait_status();
    close(fifo);
    std::vector<std::string> left;
    for (const std::string &name : directory_entries(dir.path()))
        if (name.rfind(".out.wav.levelride-", 0) == 0) left.push_back(name);
    ASSERT_EQ(left.size(), 1u) << "the killed run's temporary file";

    write_file_bytes(dir.file(".gone.wav.lagstream-0123abcd"), "another killed run's");
    write_file_bytes(dir.file(".live.wav.levelride-abcdefgh"), "a live writer's");
    const int live = open(dir.file(".live.wav.levelride-abcdefgh").c_str(), O_RDONLY);
    ASSERT_EQ(flock(live, LOCK_EX), 0);
    write_file_bytes(dir.file(".x.wav.other-abcdefgh"), "not the kit's");
    write_file_bytes(dir.file(".y.wav.levelride-ABCDEFGH"), "not the kit's form");
    ASSERT_EQ(mkdir(dir.file(".d.wav.levelride-abcdefgh").c_str(), 0755), 0);
    write_file_bytes(dir.file("victim"), "a file a link leads to");
    ASSERT_EQ(symlink("victim", dir.file(".l.wav.levelride-abcdefgh").c_str()), 0);
    write_audio_file(dir.file("next.wav"), kWav16, 8000, 1, programme(100));
    RunOptions options;
    options.working_directory = dir.path();
    const RunResult r = run_program({kLevelride, "next.wav", "next-out.wav", "params.txt"}, options);
    ASSERT_TRUE(r.exited && r.exit_status == 0) << r.describe();
    close(live);
    EXPECT_EQ(directory_entries(dir.path()),
              (std::vector<std::string>{".d.wav.levelride-abcdefgh", ".l.wav.levelride-abcdefgh",
                                        ".live.wav.levelride-abcdefgh", ".x.wav.other-abcdefgh",
                                        ".y.wav.levelride-ABCDEFGH", "in.wav", "next-out.wav",
                                        "next.wav", "params.txt", "stderr.txt", "victim"}));
    EXPECT_EQ(read_file_bytes(dir.file("victim")), "a file a link leads to");
}

// A writer that is still dying as a batch begins (a lost node's task run
// again elsewhere) holds its temporary file's lock when the batch sweeps the
// directory; the batch looks at such files again at its end and removes the
// one whose writer is gone by then.
TEST(Outputs, BatchRemovesTheLeftoverOfAWriterThatDiedMeanwhile) {
    TempDir dir;
    write_file_bytes(dir.file("params.txt"), unity_gain_params(1));
    write_audio_file(dir.file("a.wav"), kWav16, 8000, 1, programme(100));
    write_audio_file(dir.file("source.wav"), kWav16, 8000, 1, programme(800));
    const std::string source = read_file_bytes(dir.file("source.wav"));
    ASSERT_EQ(mkfifo(dir.file("b.wav").c_str(), 0644), 0);
    write_file_bytes(dir.file("list"), "a.wav\tout-a.wav\nb.wav\tout-b.wav\n");
    const std::string leftover = ".c.wav.levelride-abcdefgh";
    write_file_bytes(dir.file(leftover), "a dying writer's");
    // Not inherited by the run: the lock is the writer's alone.
    const int writer = open(dir.file(leftover).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(flock(writer, LOCK_EX), 0);

    const Child child = spawn({kLevelride, "--manifest", "list", "--jobs", "1", "-q", "params.txt"},
                              dir.path(), dir.file("stderr.txt"));
    // The first pair is done, so the directory has been swept; the second
    // waits for its input.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (access(dir.file("out-a.wav").c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(access(dir.file(leftover).c_str(), F_OK), 0) << "a held file is not removed";
    close(writer);  // the writer is gone
    const int fifo = open(dir.file("b.wav").c_str(), O_WRONLY);
    ASSERT_GE(fifo, 0);
    ASSERT_EQ(write(fifo, source.data(), source.size()), static_cast<ssize_t>(source.size()));
    close(fifo);
    const int status = child.wait_status();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << status << ": " << read_file_bytes(dir.file("stderr.txt"));
    EXPECT_EQ(directory_entries(dir.path()),
              (std::vector<std::string>{"a.wav", "b.wav", "list", "out-a.wav", "out-b.wav",
                                        "params.txt", "source.wav", "stderr.txt"}));
}

// The output's directory renamed while the run writes into it: a signal
// then removes the temporary file from that directory, under its new name.
TEST(Outputs, TemporaryFileGoesWithItsRenamedDirectory) {
    TempDir dir;
    ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0755), 0);
    Child child;
    const int fifo = start_midway(dir, "sub/out.wav", &child);
    ASSERT_GE(fifo, 0);
    ASSERT_TRUE(wait_for_temporary(dir.file("sub"), "out.wav"));
    ASSERT_EQ(rename(dir.file("sub").c_str(), dir.file("moved").c_str()), 0);
    kill(child.pid, SIGTERM);
    const int status = child.wait_status();
    close(fifo);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    EXPECT_EQ(directory_entries(dir.file("moved")), std::vector<std::string>{});
}

// A stopping signal that comes once the output is in place: the run has
// succeeded, and says so (status 0, its JSON line "ok"). The run is held
// after the rename by its standard output, a pipe the test filled, which
// its JSON line then waits on.
TEST(Outputs, SignalAfterTheRenameIsASuccess) {
    TempDir dir;
    write_audio_file(dir.file("in.wav"), kWav16, 8000, 1, programme(8000));
    write_file_bytes(dir.file("params.txt"), unity_gain_params(2));
    write_file_bytes(dir.file("out.wav"), "old");
    for (const int signal_number : {SIGTERM, SIGINT, SIGHUP, SIGUSR1}) {
        SCOPED_TRACE(signal_number);
        write_file_bytes(dir.file("out.wav"), "old");
        int pipe_fds[2];
        ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
        fcntl(pipe_fds[1], F_SETFL, O_NONBLOCK);
        const std::string fill(4096, 'x');
        std::size_t filled = 0;
        for (ssize_t n; (n = write(pipe_fds[1], fill.data(), fill.size())) > 0;) filled += n;
        fcntl(pipe_fds[1], F_SETFL, 0);
        const Child child = spawn({kLevelride, "--json", "in.wav", "out.wav", "params.txt"},
                                  dir.path(), dir.file("stderr.txt"), pipe_fds[1]);
        close(pipe_fds[1]);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (read_file_bytes(dir.file("out.wav")) == "old" &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // at the JSON line by now
        kill(child.pid, signal_number);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::string out;
        char buffer[65536];
        for (ssize_t n; (n = read(pipe_fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, n);
        close(pipe_fds[0]);
        const int status = child.wait_status();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "status " << status << ": " << read_file_bytes(child.err_path);
        ASSERT_GE(out.size(), filled);
        EXPECT_NE(out.find("\"status\":\"ok\"", filled), std::string::npos) << out.substr(filled);
        EXPECT_EQ(read_audio_file(dir.file("out.wav")).samples.size(), 8002u);
    }
}

// Symbolic links at the output: a loop is an error, not a file in the
// link's place; in a sticky directory that anyone may write to, a link is
// followed only where the kernel's protection of such links would follow it
// (the link is ours or the directory owner's), so that another user's link
// cannot aim our output at a file of ours.
TEST(Outputs, LinksThatMustNotBeFollowed) {
    TempDir dir;
    write_audio_file(dir.file("in.wav"), kWav16, 8000, 1, programme(100));
    write_file_bytes(dir.file("params.txt"), unity_gain_params(2));
    ASSERT_EQ(symlink("loop-b", dir.file("loop-a").c_str()), 0);
    ASSERT_EQ(symlink("loop-a", dir.file("loop-b").c_str()), 0);
    RunOptions options;
    options.working_directory = dir.path();
    RunResult r = run_program({kLevelride, "in.wav", "loop-a", "params.txt"}, options);
    ASSERT_TRUE(r.exited) << r.describe();
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, "Error: Could not open output file\n");
    EXPECT_EQ(r.err, "levelride: loop-a: Too many levels of symbolic links\n");
    struct stat st;
    ASSERT_EQ(lstat(dir.file("loop-a").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));

    if (geteuid() != 0) GTEST_SKIP() << "links of another user need root to make";
    const std::string shared = dir.file("shared");
    ASSERT_EQ(mkdir(shared.c_str(), 0777), 0);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    ASSERT_EQ(chown(shared.c_str(), 4321, 4321), 0);  // the directory's owner
    const struct {
        uid_t link_owner;
        bool followed;
    } kCases[] = {{12345, false}, {4321, true}, {0, true}};
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.link_owner);
        write_file_bytes(dir.file("mine.wav"), "a file of the victim's");
        std::remove((shared + "/out.wav").c_str());
        ASSERT_EQ(symlink(dir.file("mine.wav").c_str(), (shared + "/out.wav").c_str()), 0);
        ASSERT_EQ(lchown((shared + "/out.wav").c_str(), c.link_owner, c.link_owner), 0);
        r = run_program({kLevelride, "in.wav", "shared/out.wav", "params.txt"}, options);
        ASSERT_TRUE(r.exited) << r.describe();
        if (c.followed) {
            EXPECT_EQ(r.exit_status, 0) << r.describe();
            EXPECT_EQ(read_audio_file(dir.file("mine.wav")).samples.size(), 102u);
            continue;
        }
        EXPECT_EQ(r.exit_status, 1);
        EXPECT_EQ(r.out, "Error: Could not open output file\n");
        EXPECT_EQ(r.err, "levelride: shared/out.wav: Permission denied\n");
        EXPECT_EQ(read_file_bytes(dir.file("mine.wav")), "a file of the victim's");
        EXPECT_EQ(directory_entries(shared), std::vector<std::string>{"out.wav"});
    }
}

// The output replaces the file it names only when complete; what kind of
// file the name was is kept: its permission bits, a link that leads to it.
TEST(Outputs, ReplacingKeepsPermissionBitsAndLinks) {
    TempDir dir;
    const std::vector<double> x = programme(300);
    write_audio_file(dir.file("in.wav"), kWav16, 8000, 1, x);
    write_file_bytes(dir.file("params.txt"), unity_gain_params(0));
    RunOptions options;
    options.working_directory = dir.path();

    write_file_bytes(dir.file("kept.wav"), "old");
    ASSERT_EQ(chmod(dir.file("kept.wav").c_str(), 0604), 0);
    RunResult r = run_program({kLevelride, "in.wav", "kept.wav", "params.txt"}, options);
    ASSERT_TRUE(r.exited && r.exit_status == 0) << r.describe();
    struct stat st;
    ASSERT_EQ(stat(dir.file("kept.wav").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0604u);
    EXPECT_EQ(read_audio_file(dir.file("kept.wav")).samples, x);

    // A new output gets the bits of a new file: 0666 less the umask.
    const mode_t mask = umask(022);
    r = run_program({kLevelride, "in.wav", "new.wav", "params.txt"}, options);
    umask(mask);
    ASSERT_TRUE(r.exited && r.exit_status == 0) << r.describe();
    ASSERT_EQ(stat(dir.file("new.wav").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);

    // A link is replaced at its target, and stays a link.
    ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0755), 0);
    write_file_bytes(dir.file("sub/target.wav"), "old");
    ASSERT_EQ(symlink("sub/target.wav", dir.file("link.wav").c_str()), 0);
    r = run_program({kLevelride, "in.wav", "link.wav", "params.txt"}, options);
    ASSERT_TRUE(r.exited && r.exit_status == 0) << r.describe();
    struct stat lst;
    ASSERT_EQ(lstat(dir.file("link.wav").c_str(), &lst), 0);
    EXPECT_TRUE(S_ISLNK(lst.st_mode));
    EXPECT_EQ(read_audio_file(dir.file("sub/target.wav")).samples, x);
    EXPECT_EQ(directory_entries(dir.file("sub")), std::vector<std::string>{"target.wav"});
}

// Outputs that are no regular file are written in place: a FIFO.
// An empty output name names no file: refused before the run, as an open
// failure, with nothing made in the working directory.
TEST(Outputs, EmptyNameIsAnOutputThatCannotBeOpened) {
    TempDir dir;
    write_audio_file(dir.file("in.wav"), kWav16, 8000, 1, programme(100));
    write_file_bytes(dir.file("params.txt"), unity_gain_params(4));
    const std::vector<std::string> before = directory_entries(dir.path());
    RunOptions options;
    options.working_directory = dir.path();
    const RunResult r = run_program({kLevelride, "in.wav", "", "params.txt"}, options);
    ASSERT_TRUE(r.exited) << r.describe();
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, "Error: Could not open output file\n");
    EXPECT_EQ(r.err, "levelride: No such file or directory\n");
    EXPECT_EQ(directory_entries(dir.path()), before);
}

// An output name near the file-name limit (255 bytes) is written: the
// temporary file's name beside it is shortened to fit, and none is left.
TEST(Outputs, LongNameGetsItsTemporaryFile) {
    TempDir dir;
    write_audio_file(dir.file("in.wav"), kWav16, 8000, 1, programme(100));
    write_file_bytes(dir.file("params.txt"), unity_gain_params(4));
    const std::string name = std::string(251, 'a') + ".wav";
    RunOptions options;
    options.working_directory = dir.path();
    const RunResult r = run_program({kLevelride, "in.wav", name, "params.txt"}, options);
    ASSERT_TRUE(r.exited && r.exit_status == 0) << r.describe();
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_audio_file(dir.file(name)).samples.size(), 104u);  // 100 and the drain of 4
    EXPECT_EQ(directory_entries(dir.path()), (std::vector<std::string>{name, "in.wav", "params.txt"}));
}

TEST(Outputs, FifoIsWrittenInPlace) {
    TempDir dir;
    const std::vector<double> x = programme(300);
    write_audio_file(dir.file("in.au"), kAu16, 8000, 1, x);
    write_file_bytes(dir.file("params.txt"), unity_gain_params(0));
    ASSERT_EQ(mkfifo(dir.file("out.au").c_str(), 0644), 0);
    const RunResult r = shell(wrapped(kLevelride) + " in.au out.au params.txt & cat out.au > copy.au; wait $!",
                              dir.path());
    ASSERT_TRUE(r.exited && r.exit_status == 0) << r.describe();
    EXPECT_EQ(read_audio_file(dir.file("copy.au")).samples, x);
}

// Two runs writing one output at once: the output is one of the two whole
// results, never a splice of both.
TEST(Outputs, TwoRunsOnOneOutputLeaveOneWholeResult) {
    TempDir dir;
    const std::vector<double> a = programme(8000 * 20);
    std::vector<double> b = a;
    for (double &v : b) v = -v;
    write_audio_file(dir.file("a.wav"), kWav16, 8000, 1, a);
    write_audio_file(dir.file("b.wav"), kWav16, 8000, 1, b);
    write_file_bytes(dir.file("params.txt"), unity_gain_params(0));
    const RunResult r = shell(wrapped(kLevelride) + " a.wav out.wav params.txt & " +
                                  wrapped(kLevelride) + " b.wav out.wav params.txt; s=$?; wait $! && exit $s",
                              dir.path());
    ASSERT_TRUE(r.exited && r.exit_status == 0) << r.describe();
    const std::vector<double> got = read_audio_file(dir.file("out.wav")).samples;
    EXPECT_TRUE(got == a || got == b);
    EXPECT_EQ(directory_entries(dir.path()), (std::vector<std::string>{"a.wav", "b.wav", "out.wav", "params.txt"}));
}

// A file-size limit is a failed write, not a kill (the shell does not ignore
// SIGXFSZ for the program): message, status 1, the old output kept.
TEST(Outputs, FileSizeLimitIsAWriteFailure) {
    TempDir dir;
    write_audio_file(dir.file("in.wav"), kWav16, 8000, 1, programme(8000));
    write_file_bytes(dir.file("params.txt"), unity_gain_params(0));
    write_file_bytes(dir.file("out.wav"), "old");
    // ulimit -f counts blocks of 512 bytes in sh: 8 KiB, the output is 16 KB.
    const RunResult r =
        shell("ulimit -f 16 && exec " + wrapped(kLevelride) + " in.wav out.wav params.txt", dir.path());
    ASSERT_TRUE(r.exited) << r.describe();
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, "Error: Could not write output file\n");
    EXPECT_EQ(r.err, "levelride: out.wav: File too large\n");
    EXPECT_EQ(read_file_bytes(dir.file("out.wav")), "old");
    EXPECT_EQ(directory_entries(dir.path()), (std::vector<std::string>{"in.wav", "out.wav", "params.txt"}));
}

// A full file system: a small tmpfs mounted for the test (where it can be:
// root with the right to mount).
TEST(Outputs, FullFileSystemKeepsTheOldOutput) {
    TempDir dir;
    const std::string mnt = dir.file("small");
    ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
    if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=64k") != 0) {
        GTEST_SKIP() << "cannot mount a tmpfs here (" << std::strerror(errno) << ")";
    }
    write_audio_file(dir.file("in.wav"), kWav16, 8000, 1, programme(8000 * 4));
    write_file_bytes(dir.file("params.txt"), unity_gain_params(0));
    write_file_bytes(mnt + "/out.wav", "old");
    const RunResult r = run_program({kLevelride, dir.file("in.wav"), mnt + "/out.wav", dir.file("params.txt")});
    const std::string kept = read_file_bytes(mnt + "/out.wav");
    const std::vector<std::string> left = directory_entries(mnt);
    umount2(mnt.c_str(), MNT_DETACH);
    ASSERT_TRUE(r.exited) << r.describe();
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, "Error: Could not write output file\n");
    EXPECT_EQ(r.err, "levelride: " + mnt + "/out.wav: No space left on device\n");
    EXPECT_EQ(kept, "old");
    EXPECT_EQ(left, std::vector<std::string>{"out.wav"});
}

// lagpeek's listing is its result: a listing that cannot be written is a
// failure, and out.wav is then not replaced.
TEST(Outputs, LagpeekListingThatIsLostIsAFailure) {
    TempDir dir;
    write_audio_file(dir.file("in.wav"), kWav16, 8000, 1, programme(40));
    write_file_bytes(dir.file("out.wav"), "old");
    const RunResult r = shell("exec " + wrapped(kLagpeek) + " > /dev/full", dir.path());
    ASSERT_TRUE(r.exited) << r.describe();
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, "lagpeek: standard output: No space left on device\n");
    EXPECT_EQ(read_file_bytes(dir.file("out.wav")), "old");
}

// levelride --show-params prints its listing and nothing else: a listing
// that cannot be written is a failure.
TEST(Outputs, ShowParamsListingThatIsLostIsAFailure) {
    TempDir dir;
    write_audio_file(dir.file("in.wav"), kWav16, 8000, 1, programme(40));
    write_file_bytes(dir.file("params.txt"), unity_gain_params(4));
    const RunResult r = shell(
        "exec " + wrapped(kLevelride) + " --show-params in.wav params.txt > /dev/full", dir.path());
    ASSERT_TRUE(r.exited) << r.describe();
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, "levelride: standard output: No space left on device\n");
}

// levelcurve's image to a full standard output: the fixed line goes to
// standard error (standard output carries the image), and the stream is
// named in words, as the audio programs name it.
TEST(Outputs, LevelcurveImageThatIsLostIsAFailure) {
    TempDir dir;
    write_file_bytes(dir.file("params.txt"), unity_gain_params(4));
    const RunResult r =
        shell("exec " + wrapped(kLevelcurve) + " params.txt - > /dev/full", dir.path());
    ASSERT_TRUE(r.exited) << r.describe();
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, "Error: Could not write output file\n"
                     "levelcurve: standard output: No space left on device\n");
}

// ------------------------------------------------------------------ pipes

// The pages of an Ogg stream: where each starts and its length (none where
// the bytes are not whole pages).
std::vector<std::pair<std::size_t, std::size_t>> ogg_pages(const std::string &bytes) {
    std::vector<std::pair<std::size_t, std::size_t>> pages;
    for (std::size_t at = 0; at < bytes.size();) {
        if (bytes.compare(at, 4, "OggS") != 0 || at + 27 > bytes.size()) return {};
        const std::size_t segments = static_cast<unsigned char>(bytes[at + 26]);
        if (at + 27 + segments > bytes.size()) return {};
        std::size_t length = 27 + segments;
        for (std::size_t i = 0; i < segments; ++i) length += static_cast<unsigned char>(bytes[at + 27 + i]);
        if (at + length > bytes.size()) return {};
        pages.emplace_back(at, length);
        at += length;
    }
    return pages;
}

unsigned le32_at(const std::string &bytes, std::size_t at) {
    unsigned v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(bytes[at + i]);
    return v;
}

// The Ogg checksum as its format defines it: CRC-32, polynomial 0x04c11db7,
// not reflected, initial value 0, over the page with the checksum zeroed.
unsigned ogg_checksum(std::string page) {
    page.replace(22, 4, 4, '\0');
    unsigned r = 0;
    for (unsigned char c : page) {
        r ^= static_cast<unsigned>(c) << 24;
        for (int k = 0; k < 8; ++k) r = r & 0x80000000u ? (r << 1) ^ 0x04c11db7u : r << 1;
    }
    return r;
}

// '-' reads standard input and writes standard output; the bytes and the
// samples are those of a run on files. A format that cannot be written to a
// pipe is refused before anything is read, and the refusal names the
// formats that can be.
TEST(Pipes, StandardInputAndOutput) {
    TempDir dir;
    const std::vector<double> x = programme(3000, 2);
    write_audio_file(dir.file("in.wav"), kWav16, 8000, 2, x);
    write_audio_file(dir.file("in.au"), kAu16, 8000, 2, x);
    write_file_bytes(dir.file("params.txt"), unity_gain_params(4));
    const std::string levelride = wrapped(kLevelride);
    RunResult r = shell(levelride + " in.wav file.wav params.txt && " + levelride +
                            " - piped.wav params.txt < in.wav && cat in.au | " + levelride +
                            " - - params.txt | cat > piped.au",
                        dir.path());
    ASSERT_TRUE(r.exited && r.exit_status == 0) << r.describe();
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file_bytes(dir.file("piped.wav")), read_file_bytes(dir.file("file.wav")));
    const soundkit_test::AudioFile au = read_audio_file(dir.file("piped.au"));
    EXPECT_EQ(au.info.format, kAu16);
    EXPECT_EQ(au.samples, read_audio_file(dir.file("file.wav")).samples);

    // WAV to a pipe: a header with the lengths of a stream of unknown length
    // (0xFFFFFFFF), then the samples, which libsndfile reads to the end.
    const struct {
        const char *name;
        int format;
        int tag, bits;
    } kWavs[] = {
        {"pcm16.wav", kWav16, 1, 16},
        {"pcm24.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 1, 24},
        {"float.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 3, 32},
        {"ulaw.wav", SF_FORMAT_WAV | SF_FORMAT_ULAW, 7, 8},
    };
    for (const auto &w : kWavs) {
        write_audio_file(dir.file(w.name), w.format, 8000, 2, x);
        r = shell(levelride + " " + w.name + " file-" + w.name + " params.txt && " + levelride +
                      " " + w.name + " - params.txt | cat > piped-" + w.name,
                  dir.path());
        ASSERT_TRUE(r.exited && r.exit_status == 0) << r.describe();
        const std::string bytes = read_file_bytes(dir.file(std::string("piped-") + w.name));
        ASSERT_GT(bytes.size(), 44u);
        EXPECT_EQ(bytes.substr(0, 8), std::string("RIFF\xff\xff\xff\xff", 8)) << w.name;
        EXPECT_EQ(static_cast<unsigned char>(bytes[20]), w.tag) << w.name;
        EXPECT_EQ(static_cast<unsigned char>(bytes[34]), w.bits) << w.name;
        const std::size_t data = bytes.find("data");
        ASSERT_NE(data, std::string::npos);
        EXPECT_EQ(bytes.substr(data + 4, 4), std::string("\xff\xff\xff\xff", 4)) << w.name;
        const soundkit_test::AudioFile piped = read_audio_file(dir.file(std::string("piped-") + w.name));
        const soundkit_test::AudioFile file = read_audio_file(dir.file(std::string("file-") + w.name));
        EXPECT_EQ(piped.info.format, file.info.format) << w.name;
        EXPECT_EQ(piped.samples, file.samples) << w.name;
    }

    // FLAC from a pipe (libsndfile's decoder goes back to the start of the
    // stream, which a buffer of its first bytes allows): the bytes of a run
    // on the file.
    write_audio_file(dir.file("in.flac"), SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 8000, 2, x);
    r = shell(levelride + " in.flac file.flac params.txt && cat in.flac | " + levelride +
                  " - piped.flac params.txt",
              dir.path());
    ASSERT_TRUE(r.exited && r.exit_status == 0) << r.describe();
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file_bytes(dir.file("piped.flac")), read_file_bytes(dir.file("file.flac")));

    // FLAC to a pipe: the stream info as the encoder first writes it (total
    // samples 0, frame sizes and MD5 zero), then the bytes of the file that
    // the same run writes; the same samples, clipped and rounded alike (a
    // make-up gain of 10^0.25 takes the peaks past full scale), and the same
    // bytes on a second run. lagstream writes through the same output.
    write_file_bytes(dir.file("loud.txt"), unity_gain_params(4, 2.5));
    const struct {
        const char *name;
        int format;
        int bits;
        int channels;
        const char *program;
    } kFlacs[] = {
        {"pcm8.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_S8, 8, 2, "levelride"},
        {"pcm16.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 16, 2, "levelride"},
        {"pcm24.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 24, 2, "levelride"},
        {"mono24.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 24, 1, "levelride"},
        {"six16.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 16, 6, "levelride"},
        {"lag16.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 16, 2, "lagstream"},
    };
    constexpr std::size_t kStreamInfoEnd = 4 + 4 + 34;  // "fLaC", block header, STREAMINFO
    for (const auto &f : kFlacs) {
        const std::string name = f.name;
        write_audio_file(dir.file(name), f.format, 8000, f.channels, programme(9000, f.channels));
        const bool lag = std::string(f.program) == "lagstream";
        const std::string program = wrapped(lag ? kLagstream : kLevelride);
        auto command = [&](const std::string &out) {
            return lag ? program + " -i " + name + " -o " + out
                       : program + " " + name + " " + out + " loud.txt";
        };
        r = shell(command("file-" + name) + " && " + command("-") + " | cat > piped-" + name +
                      " && " + command("-") + " | cat > again-" + name,
                  dir.path());
        ASSERT_TRUE(r.exited && r.exit_status == 0) << name << ": " << r.describe();
        const std::string file = read_file_bytes(dir.file("file-" + name));
        const std::string piped = read_file_bytes(dir.file("piped-" + name));
        ASSERT_GT(piped.size(), kStreamInfoEnd) << name;
        ASSERT_EQ(file.size(), piped.size()) << name;
        EXPECT_EQ(piped.substr(0, 4), "fLaC") << name;
        // STREAMINFO: min and max block size (2 + 2), min and max frame size
        // (3 + 3), then rate, channels, bits and total samples in 8 bytes
        // (the total in the low 36 bits), then the MD5.
        const std::string info = piped.substr(8, 34);
        EXPECT_EQ(info.substr(4, 6), std::string(6, '\0')) << name << ": frame sizes";
        EXPECT_EQ(static_cast<unsigned char>(info[13]) & 0x0f, 0) << name << ": total samples";
        EXPECT_EQ(info.substr(14, 4), std::string(4, '\0')) << name << ": total samples";
        EXPECT_EQ(info.substr(18, 16), std::string(16, '\0')) << name << ": MD5";
        EXPECT_EQ(info.substr(0, 4), file.substr(8, 4)) << name << ": block sizes";
        EXPECT_EQ(info.substr(10, 3), file.substr(18, 3)) << name << ": rate, channels, bits";
        EXPECT_NE(file.substr(26, 16), std::string(16, '\0')) << name << ": the file's MD5";
        EXPECT_TRUE(piped.compare(kStreamInfoEnd, std::string::npos, file, kStreamInfoEnd,
                                  std::string::npos) == 0)
            << name << ": the frames differ from the file's";
        EXPECT_EQ(read_file_bytes(dir.file("again-" + name)), piped) << name;
        const soundkit_test::AudioFile from_pipe = read_audio_file(dir.file("piped-" + name));
        const soundkit_test::AudioFile from_file = read_audio_file(dir.file("file-" + name));
        EXPECT_EQ(from_pipe.info.format, f.format) << name;
        EXPECT_EQ(from_pipe.info.channels, f.channels) << name;
        EXPECT_EQ(from_pipe.samples, from_file.samples) << name;
        if (!lag) {
            // The gain clipped: full scale is there, on both sides.
            const double top = std::ldexp(1.0, f.bits - 1);
            EXPECT_NE(std::find(from_pipe.samples.begin(), from_pipe.samples.end(), (top - 1) / top),
                      from_pipe.samples.end()) << name;
            EXPECT_NE(std::find(from_pipe.samples.begin(), from_pipe.samples.end(), -1.0),
                      from_pipe.samples.end()) << name;
        }
    }

    // Ogg (Vorbis and Opus) to a pipe, and to standard output written in
    // place (a file opened by the shell): the bytes of the file. Each page
    // carries the serial number, the 64-bit FNV-1a hash of the pages that
    // start in the first 64 KiB with their serial and checksum fields
    // zeroed, folded to 32 bits, and a valid checksum. The long streams
    // hold more than 64 KiB of pages, the short one less.
    const struct {
        const char *name;
        int format;
        int frames;
    } kOggs[] = {
        {"short.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 4000},
        {"long.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 48000 * 20},
        {"long.opus", SF_FORMAT_OGG | SF_FORMAT_OPUS, 48000 * 20},
    };
    for (const auto &o : kOggs) {
        const std::string name = o.name;
        write_audio_file(dir.file(name), o.format, 48000, 2, programme(o.frames, 2));
        r = shell(levelride + " " + name + " file-" + name + " params.txt && " + levelride + " " +
                      name + " - params.txt | cat > piped-" + name + " && " + levelride + " " +
                      name + " - params.txt > in-place-" + name,
                  dir.path());
        ASSERT_TRUE(r.exited && r.exit_status == 0) << name << ": " << r.describe();
        EXPECT_EQ(r.err, "") << name;
        const std::string file = read_file_bytes(dir.file("file-" + name));
        EXPECT_EQ(read_file_bytes(dir.file("piped-" + name)), file) << name;
        EXPECT_EQ(read_file_bytes(dir.file("in-place-" + name)), file) << name;
        const auto pages = ogg_pages(file);
        ASSERT_GT(pages.size(), 2u) << name;
        EXPECT_EQ(pages.back().first + pages.back().second > 65536, o.frames > 4000) << name;
        unsigned long long hash = 0xcbf29ce484222325ULL;
        for (const auto &[at, length] : pages) {
            if (at >= 65536) break;
            std::string page = file.substr(at, length);
            page.replace(14, 4, 4, '\0');
            page.replace(22, 4, 4, '\0');
            for (unsigned char c : page) hash = (hash ^ c) * 0x100000001b3ULL;
        }
        const auto serial = static_cast<unsigned>(hash ^ (hash >> 32));
        std::size_t wrong_serial = 0, wrong_checksum = 0;
        for (const auto &[at, length] : pages) {
            wrong_serial += le32_at(file, at + 14) != serial;
            wrong_checksum += le32_at(file, at + 22) != ogg_checksum(file.substr(at, length));
        }
        EXPECT_EQ(wrong_serial, 0u) << name;
        EXPECT_EQ(wrong_checksum, 0u) << name;
    }

    // Such a stream as an input, from a pipe or saved as a file: its info
    // gives no length, so the input is whole where it ends (no warning of a
    // file cut short), and the samples are those of the same run on files.
    r = shell(levelride + " pcm16.flac - params.txt | " + levelride + " - - params.txt | cat > " +
                  "twice.flac && " + levelride + " pcm16.flac once.flac params.txt && " + levelride +
                  " once.flac twice-file.flac params.txt && " + levelride +
                  " piped-pcm16.flac saved.flac params.txt && " + levelride +
                  " file-pcm16.flac saved-file.flac params.txt",
              dir.path());
    ASSERT_TRUE(r.exited && r.exit_status == 0) << r.describe();
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_audio_file(dir.file("twice.flac")).samples,
              read_audio_file(dir.file("twice-file.flac")).samples);
    EXPECT_EQ(read_audio_file(dir.file("saved.flac")).samples,
              read_audio_file(dir.file("saved-file.flac")).samples);

    // A format whose header is written last (AIFF) to a pipe: refused, and
    // the fixed line goes to standard error, as standard output is the
    // audio stream.
    write_audio_file(dir.file("in.aiff"), SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 8000, 2, x);
    r = shell("{ " + levelride + " in.aiff - params.txt; echo $? > status; } | cat > refused",
              dir.path());
    ASSERT_TRUE(r.exited && r.exit_status == 0) << r.describe();
    EXPECT_EQ(read_file_bytes(dir.file("status")), "1\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: Could not open output file\nlevelride: standard output: AIFF (Apple/SGI)"
                     " cannot be written to a pipe or a terminal (its header is written last, "
                     "which needs a file); formats that can: WAV and WAVEX (PCM, float, u-law "
                     "and A-law; with the lengths of a stream), FLAC (with the stream info of a "
                     "stream), AU, IRCAM, PAF, PVF, AVR, MPC2K, Ogg, MPEG and headerless RAW\n");
    EXPECT_EQ(read_file_bytes(dir.file("refused")), "");

    // A consumer that goes away: with SIGPIPE at its default the run ends
    // by it, as any writer to a closed pipe; with SIGPIPE ignored the write
    // fails with EPIPE and the run says so, for FLAC and Ogg streams as for
    // WAV.
    // The input is long enough that the pipe's buffer cannot hold it.
    write_audio_file(dir.file("long.wav"), kWav16, 8000, 2, programme(8000 * 20, 2));
    write_audio_file(dir.file("long.flac"), SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 8000, 2,
                     programme(8000 * 20, 2));
    for (const char *in : {"long.wav", "long.flac", "long.ogg"}) {
        const std::string run = levelride + " " + in + " - params.txt; echo $? > status";
        r = shell("{ " + run + "; } | head -c 100 > /dev/null", dir.path());
        ASSERT_TRUE(r.exited && r.exit_status == 0) << in << ": " << r.describe();
        EXPECT_EQ(read_file_bytes(dir.file("status")), std::to_string(128 + SIGPIPE) + "\n") << in;
        // (Nothing of the run's own: a wrapper such as valgrind may still
        // report on the memory of the process the signal ended.)
        EXPECT_EQ(r.err.find("levelride:"), std::string::npos) << in;
        r = shell("trap '' PIPE; { " + run + "; } | head -c 100 > /dev/null", dir.path());
        ASSERT_TRUE(r.exited && r.exit_status == 0) << in << ": " << r.describe();
        EXPECT_EQ(read_file_bytes(dir.file("status")), "1\n") << in;
        EXPECT_EQ(r.err, "Error: Could not write output file\nlevelride: standard output: Broken pipe\n")
            << in;
    }

    // levelcurve's image to standard output: the bytes of the file it writes.
    r = shell(wrapped(kLevelcurve) + " params.txt curve.svg && " + wrapped(kLevelcurve) +
                  " params.txt - | cat > piped.svg",
              dir.path());
    ASSERT_TRUE(r.exited && r.exit_status == 0) << r.describe();
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file_bytes(dir.file("piped.svg")), read_file_bytes(dir.file("curve.svg")));
}

// ------------------------------------------------------------ what is said

TEST(Messages, ExtensionNamingAnotherContainerIsSaid) {
    TempDir dir;
    write_audio_file(dir.file("in.wav"), kWav16, 8000, 1, programme(100));
    write_audio_file(dir.file("in.aiff"), SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 8000, 1, programme(100));
    write_file_bytes(dir.file("params.txt"), unity_gain_params(0));
    const struct {
        const char *in, *out, *warning;
    } kCases[] = {
        {"in.wav", "out.flac", "levelride: out.flac: warning: the file holds WAV (Microsoft) data "
                               "(the input's format) despite its name\n"},
        {"in.wav", "out.AIF", "levelride: out.AIF: warning: the file holds WAV (Microsoft) data "
                              "(the input's format) despite its name\n"},
        {"in.aiff", "out.wav", "levelride: out.wav: warning: the file holds AIFF (Apple/SGI) data "
                               "(the input's format) despite its name\n"},
        {"in.wav", "out.WAV", ""},     // the case does not matter
        {"in.aiff", "out.aif", ""},    // another name of the same container
        {"in.wav", "out.data", ""},    // a name that names no container
        {"in.wav", "out", ""},
    };
    RunOptions options;
    options.working_directory = dir.path();
    for (const auto &c : kCases) {
        const RunResult r = run_program({kLevelride, c.in, c.out, "params.txt"}, options);
        ASSERT_TRUE(r.exited && r.exit_status == 0) << r.describe();
        EXPECT_EQ(r.err, c.warning) << c.out;
        EXPECT_EQ(read_audio_file(dir.file(c.out)).info.format,
                  read_audio_file(dir.file(c.in)).info.format);
    }
}

// Samples beyond full scale in an integer output are counted, always; a
// float output keeps them and says nothing.
TEST(Messages, ClippedSamplesAreCounted) {
    TempDir dir;
    // GF = 4: a gain of 10^0.4 = 2.512 on each sample.
    //   0.25 -> 0.628, 0.5 -> 1.256*, 0.75 -> 1.884*, -0.75 -> -1.884*,
    //   0.375 -> 0.942, -0.5 -> -1.256*, 0.125 -> 0.314: 4 clipped (*).
    const std::vector<double> x = {0.25, 0.5, 0.75, -0.75, 0.375, -0.5, 0.125};
    write_file_bytes(dir.file("params.txt"), unity_gain_params(0, 4.0));
    RunOptions options;
    options.working_directory = dir.path();
    write_audio_file(dir.file("in.wav"), kWav16, 8000, 1, x);
    RunResult r = run_program({kLevelride, "in.wav", "out.wav", "params.txt"}, options);
    ASSERT_TRUE(r.exited && r.exit_status == 0) << r.describe();
    EXPECT_EQ(r.err, "levelride: out.wav: warning: 4 samples clipped at full scale\n");
    const std::vector<double> y = read_audio_file(dir.file("out.wav")).samples;
    EXPECT_EQ(y[2], 32767.0 / 32768.0);  // saturated, not wrapped
    EXPECT_EQ(y[3], -1.0);

    write_audio_file(dir.file("in.wav"), SF_FORMAT_WAV | SF_FORMAT_FLOAT, 8000, 1, x);
    r = run_program({kLevelride, "in.wav", "out.wav", "params.txt"}, options);
    ASSERT_TRUE(r.exited && r.exit_status == 0) << r.describe();
    EXPECT_EQ(r.err, "");
}

// A NaN or an infinity in the input is said on standard error, report or
// not: in a dynamics run it can hold the gain down for the rest of the file.
TEST(Messages, NonFiniteInputSamplesAreSaid) {
    TempDir dir;
    write_file_bytes(dir.file("params.txt"), unity_gain_params(0));
    RunOptions options;
    options.working_directory = dir.path();
    const struct {
        std::vector<double> x;
        const char *err;
    } kCases[] = {
        {{0.5, NAN, -0.25, INFINITY, 0.125},
         "levelride: in.wav: warning: 2 input samples are not finite numbers (NaN or infinity)\n"},
        {{0.5, -INFINITY, 0.25},
         "levelride: in.wav: warning: 1 input sample is not a finite number (NaN or infinity)\n"},
        {{0.5, -0.25, 0.125}, ""},
    };
    for (const auto &c : kCases) {
        write_audio_file(dir.file("in.wav"), SF_FORMAT_WAV | SF_FORMAT_FLOAT, 8000, 1, c.x);
        const RunResult r = run_program({kLevelride, "in.wav", "out.wav", "params.txt"}, options);
        ASSERT_TRUE(r.exited && r.exit_status == 0) << r.describe();
        EXPECT_EQ(r.err, c.err);
    }
}

// lagstream's line has a budget of 2^27 samples: a header claiming a rate
// of 2 GHz asks for 2 x 10^8 samples in stereo and is refused before
// anything is allocated or written.
TEST(Messages, LagBeyondTheBudgetIsRefused) {
    TempDir dir;
    write_audio_file(dir.file("in.wav"), kWav16, 8000, 2, programme(100, 2));
    std::string bytes = read_file_bytes(dir.file("in.wav"));
    const unsigned rate = 2000000000u;
    const unsigned byte_rate = rate * 4u;  // wraps: libsndfile does not check it
    for (int i = 0; i < 4; ++i) {
        bytes[24 + i] = static_cast<char>((rate >> (8 * i)) & 0xFF);
        bytes[28 + i] = static_cast<char>((byte_rate >> (8 * i)) & 0xFF);
    }
    write_file_bytes(dir.file("in.wav"), bytes);
    ASSERT_EQ(read_audio_file(dir.file("in.wav")).info.samplerate, 2000000000);
    RunOptions options;
    options.working_directory = dir.path();
    const RunResult r = run_program({kLagstream}, options);
    ASSERT_TRUE(r.exited) << r.describe();
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, "Error: Not enough memory\n");
    EXPECT_EQ(r.err, "lagstream: in.wav: a lag of 200000000 samples (2000000000 Hz x 0.05 s x 2 "
                     "channels) is beyond the limit of 134217728 samples (1 GiB of doubles)\n");
    EXPECT_FALSE(path_exists(dir.file("out.wav")));
}

// A report on standard error: `head` up to the run's time (which varies),
// `tail` after it.
::testing::AssertionResult report_is(const std::string &err, const std::string &head,
                                     const std::string &tail) {
    if (err.size() < head.size() + tail.size() || err.compare(0, head.size(), head) != 0 ||
        err.compare(err.size() - tail.size(), tail.size(), tail) != 0) {
        return ::testing::AssertionFailure() << "the report reads\n" << err;
    }
    return ::testing::AssertionSuccess();
}

// --report for lagstream on 800 frames of 0.5 at 8 kHz mono: the output is
// 400 frames of silence and then the input.
//   peak: 20 log10 0.5 = -6.02 dBFS in and out;
//   RMS in: 0.5, -6.02 dBFS; out: 0.5 sqrt(800 / 1200), -6.02 + 10 log10(2/3)
//   = -7.78 dBFS.
TEST(Report, LagstreamFiguresForASteadySignal) {
    TempDir dir;
    write_audio_file(dir.file("in.wav"), kWav16, 8000, 1, std::vector<double>(800, 0.5));
    RunOptions options;
    options.working_directory = dir.path();
    const RunResult r = run_program({kLagstream, "--report"}, options);
    ASSERT_TRUE(r.exited && r.exit_status == 0) << r.describe();
    EXPECT_TRUE(report_is(r.err,
                          "lagstream: report: in.wav -> out.wav\n"
                          "  8000 Hz, 1 channel; 800 frames in, 1200 out; ",
                          " s\n"
                          "  peak in -6.02 dBFS, out -6.02 dBFS\n"
                          "  RMS  in -6.02 dBFS, out -7.78 dBFS\n"
                          "  clipped samples 0, non-finite input samples 0\n"));
}

// --report for levelride on 1000 samples of 0.5 (float, mono, 8 kHz) with
// D 0, SRR 1, AT 1, RT 0, TAV 1, CT -5, CR 2 and every other ratio 1:
//   the detectors hold Xpeak = 0.5 and Xrms = 0.25 from the first sample, so
//   Lpeak = Lrms = 10 log10 0.5 = -3.0103: below LT = 0, above CT: the
//   compressor on every one of the 1000 gain computations;
//   r_f = -(1 - 1/2) (-3.0103 + 5) = -0.99485, f = 10^(r_f / 10) = 0.79533,
//   taken whole (AT = 1) from the first computation: the largest gain
//   reduction is -20 log10 f = 2 x 0.99485 = 1.99 dB, at sample 0;
//   out = 0.5 f: peak and RMS -6.02 - 1.99 = -8.01 dBFS.
// Loudness: 1000 frames at 8 kHz are 125 ms, less than one 400 ms block, so
// neither stream has an integrated loudness or a range. The true peak of
// the step from silence to 0.5 lies above its samples (the interpolator
// overshoots a step), and the output's is the input's times f: 1.99 dB less.
TEST(Report, LevelrideFiguresForASteadySignal) {
    TempDir dir;
    write_audio_file(dir.file("in.wav"), SF_FORMAT_WAV | SF_FORMAT_FLOAT, 8000, 1,
                     std::vector<double>(1000, 0.5));
    write_file_bytes(dir.file("params.txt"), "0 1 1 0 1 -40 -30 -5 0 1 1 2 1 0 0\n");
    RunOptions options;
    options.working_directory = dir.path();
    const RunResult r =
        run_program({kLevelride, "--report", "in.wav", "out.wav", "params.txt"}, options);
    ASSERT_TRUE(r.exited && r.exit_status == 0) << r.describe();
    EXPECT_TRUE(report_is(r.err,
                          "levelride: report: in.wav -> out.wav\n"
                          "  8000 Hz, 1 channel; 1000 frames in, 1000 out; ",
                          "  clipped samples 0, non-finite input samples 0\n"));
    EXPECT_NE(r.err.find(" s\n"
                         "  peak in -6.02 dBFS, out -8.01 dBFS\n"
                         "  RMS  in -6.02 dBFS, out -8.01 dBFS\n"
                         "  largest gain reduction 1.99 dB at 0.000 s (frame 0)\n"
                         "  gain computations (1000): limiter 0.0 %, compressor 100.0 %, "
                         "linear 0.0 %, expander 0.0 %, noise gate 0.0 %\n"
                         "  loudness in none (shorter than one 400 ms block), out none (shorter "
                         "than one 400 ms block)\n"
                         "  loudness range in none, out none\n"
                         "  true peak in "),
              std::string::npos)
        << r.err;
    double tp_in = 0.0, tp_out = 0.0;
    const size_t at = r.err.find("  true peak in ");
    ASSERT_NE(at, std::string::npos) << r.err;
    ASSERT_EQ(std::sscanf(r.err.c_str() + at, "  true peak in %lf dBTP, out %lf dBTP", &tp_in, &tp_out),
              2)
        << r.err;
    EXPECT_GT(tp_in, -6.02);
    EXPECT_NEAR(tp_out, tp_in - 1.99, 0.011);
    const std::vector<double> y = read_audio_file(dir.file("out.wav")).samples;
    ASSERT_EQ(y.size(), 1000u);
    EXPECT_NEAR(y[999], 0.5 * std::pow(10.0, -0.099485 ), 1e-6);
}

// The output's figures are those of the file: a 16-bit output saturates, so
// 1000 samples of -0.75 (-2.50 dBFS) with a make-up gain of 2 (MG =
// 10 log10 2 = 3.0103, every ratio 1) are -1.5 before the encoding and full
// scale, -32768 = -1.0, in the file: peak and RMS 0.00 dBFS, all 1000 clipped.
// The report's gain figures describe the input: the largest reduction while
// the signal is above the gate threshold, the gate's own apart, and neither
// from the drain of the look-ahead line (whose silence closes the gate).
// Hand-worked: 0.5 (-6.02 dBFS) under a 2:1 compressor at -12 dBFS is
// reduced by (12 - 6.02) / 2 = 2.99 dB; 0.001 (-60 dBFS) under a 1:2 gate
// at -40 dBFS by (-40 + 60) * (2 - 1) = 20 dB; attack, release and RMS
// window 0, so both are reached on the first sample. 8000 Hz mono: frame
// 2000 is 0.250 s.
TEST(Report, GainFiguresAreTheInputsNotTheGateOrTheDrains) {
    const std::string kKeyed =
        "lookahead_ms = 10\nattack_ms = 0\nrelease_ms = 0\nrms_ms = 0\n"
        "compressor_db = -12\ncompressor_ratio = 2\nlimiter_db = 0\n"
        "expander_db = -30\nexpander_ratio = 1\ngate_db = -40\ngate_ratio = 0.5\n";
    const std::string kGate =
        "  noise gate (signal below its threshold): largest gain reduction 20.00 dB at ";
    const struct {
        const char *name;
        int loud, quiet;  // samples of 0.5, then of `quiet_level`
        std::string lines;  // the report's gain lines
        double json_db;     // max_gain_reduction_db
        double quiet_level = 0.001;
    } kCases[] = {
        {"loud then quiet", 2000, 2000,
         "  largest gain reduction 2.99 dB at 0.000 s (frame 0)\n" + kGate +
             "0.250 s (frame 2000)\n",
         (12.0 + 20.0 * std::log10(0.5)) / 2.0},
        {"loud, then the drain only", 2000, 0,
         "  largest gain reduction 2.99 dB at 0.000 s (frame 0)\n",
         (12.0 + 20.0 * std::log10(0.5)) / 2.0},
        {"quiet only", 0, 2000,
         "  largest gain reduction none: the signal never rose above the gate threshold\n" +
             kGate + "0.000 s (frame 0)\n",
         0.0},
        // Digital silence: the gate's gain is 0, a reduction of no finite
        // number of dB.
        {"digital silence only", 0, 2000,
         "  largest gain reduction none: the signal never rose above the gate threshold\n"
         "  noise gate (signal below its threshold): largest gain reduction complete (a gain of "
         "0) at 0.000 s (frame 0)\n",
         0.0, 0.0},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::vector<double> x(static_cast<size_t>(c.loud), 0.5);
        x.insert(x.end(), static_cast<size_t>(c.quiet), c.quiet_level);
        write_audio_file(dir.file("in.wav"), SF_FORMAT_WAV | SF_FORMAT_FLOAT, 8000, 1, x);
        write_file_bytes(dir.file("k.keyed"), kKeyed);
        RunOptions options;
        options.working_directory = dir.path();
        const RunResult r = run_program(
            {kLevelride, "--report", "--json", "in.wav", "out.wav", "k.keyed"}, options);
        ASSERT_TRUE(r.exited && r.exit_status == 0) << r.describe();
        const size_t from = r.err.find("  largest gain reduction");
        const size_t to = r.err.find("  gain computations");
        ASSERT_NE(from, std::string::npos) << r.err;
        ASSERT_NE(to, std::string::npos) << r.err;
        EXPECT_EQ(r.err.substr(from, to - from), c.lines);
        const size_t at = r.out.find("\"max_gain_reduction_db\":");
        ASSERT_NE(at, std::string::npos) << r.out;
        EXPECT_NEAR(std::strtod(r.out.c_str() + at + 24, nullptr), c.json_db, 1e-9) << r.out;
    }
}

TEST(Report, OutputFiguresAreThoseOfTheSaturatedFile) {
    TempDir dir;
    write_audio_file(dir.file("in.wav"), kWav16, 8000, 1, std::vector<double>(1000, -0.75));
    write_file_bytes(dir.file("params.txt"), "0 1 1 0 1 -40 -30 -5 0 1 1 1 1 3.0103 0\n");
    RunOptions options;
    options.working_directory = dir.path();
    const RunResult r =
        run_program({kLevelride, "--report", "in.wav", "out.wav", "params.txt"}, options);
    ASSERT_TRUE(r.exited && r.exit_status == 0) << r.describe();
    EXPECT_NE(r.err.find("  peak in -2.50 dBFS, out 0.00 dBFS\n"
                         "  RMS  in -2.50 dBFS, out 0.00 dBFS\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("  clipped samples 1000, non-finite input samples 0\n"), std::string::npos)
        << r.err;
    // The true peak too: the file holds the input's shape times 4/3 exactly
    // (-24576 -> -32768), so its true peak is the input's + 2.50 dB (not the
    // + 6.02 dB of the -1.5 before the encoding saturated it).
    double tp_in = 0.0, tp_out = 0.0;
    const size_t at = r.err.find("  true peak in ");
    ASSERT_NE(at, std::string::npos) << r.err;
    ASSERT_EQ(std::sscanf(r.err.c_str() + at, "  true peak in %lf dBTP, out %lf dBTP", &tp_in, &tp_out),
              2)
        << r.err;
    EXPECT_NEAR(tp_out, tp_in + 20.0 * std::log10(4.0 / 3.0), 0.011) << r.err;
    const std::vector<double> y = read_audio_file(dir.file("out.wav")).samples;
    ASSERT_EQ(y.size(), 1000u);
    EXPECT_EQ(y[999], -1.0);
}

// Non-finite input samples are counted, and left out of the peaks and RMS:
//   in: (0.5^2 + 0.25^2 + 0.125^2) / 3 = 0.109375, RMS -9.61 dBFS;
//   out: the same three squares over 400 samples of silence and those three,
//   0.328125 / 403, -30.89 dBFS.
TEST(Report, NonFiniteInputSamplesAreCounted) {
    TempDir dir;
    write_audio_file(dir.file("in.wav"), SF_FORMAT_WAV | SF_FORMAT_FLOAT, 8000, 1,
                     {0.5, NAN, -0.25, INFINITY, 0.125, -INFINITY});
    RunOptions options;
    options.working_directory = dir.path();
    const RunResult r = run_program({kLagstream, "--report"}, options);
    ASSERT_TRUE(r.exited && r.exit_status == 0) << r.describe();
    EXPECT_TRUE(report_is(r.err, "lagstream: ",
                          "  peak in -6.02 dBFS, out -6.02 dBFS\n"
                          "  RMS  in -9.61 dBFS, out -30.89 dBFS\n"
                          "  clipped samples 0, non-finite input samples 3\n"));
}

// A WAV file holding MP3 data: libsndfile reads it, and its format check
// passes, but it cannot write it. The refusal comes from opening the
// temporary output, before an existing output is touched: "Invalid
// encoding", not a truncated file. (Made from an MP3 stream that libsndfile
// writes, in a RIFF with format tag 0x55; skipped where it writes no MP3.)
TEST(Messages, FormatRefusedAtTheOpenIsAnInvalidEncoding) {
    TempDir dir;
    SF_INFO mp3_info{};
    mp3_info.format = SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III;
    mp3_info.samplerate = 44100;
    mp3_info.channels = 1;
    SNDFILE *mp3 = sf_open(dir.file("a.mp3").c_str(), SFM_WRITE, &mp3_info);
    if (mp3 == nullptr) GTEST_SKIP() << "libsndfile writes no MP3 here: " << sf_strerror(nullptr);
    const std::vector<double> x = programme(44100);
    sf_write_double(mp3, x.data(), static_cast<sf_count_t>(x.size()));
    sf_close(mp3);
    auto le = [](std::string *s, unsigned value, int bytes) {
        for (int i = 0; i < bytes; ++i) s->push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    };
    const std::string stream = read_file_bytes(dir.file("a.mp3"));
    std::string fmt;  // MPEGLAYER3WAVEFORMAT: 44.1 kHz mono, 128 kbit/s
    for (const auto &[value, bytes] : std::vector<std::pair<unsigned, int>>{
             {0x55, 2}, {1, 2}, {44100, 4}, {16000, 4}, {1, 2}, {0, 2}, {12, 2}, {1, 2},
             {2, 4}, {417, 2}, {1, 2}, {1393, 2}}) {
        le(&fmt, value, bytes);
    }
    std::string body = "WAVEfmt ";
    le(&body, static_cast<unsigned>(fmt.size()), 4);
    body += fmt + "data";
    le(&body, static_cast<unsigned>(stream.size()), 4);
    body += stream;
    if (stream.size() % 2 != 0) body.push_back('\0');
    std::string wav = "RIFF";
    le(&wav, static_cast<unsigned>(body.size()), 4);
    write_file_bytes(dir.file("in.wav"), wav + body);
    SF_INFO info = read_audio_file(dir.file("in.wav")).info;
    ASSERT_EQ(info.format & SF_FORMAT_SUBMASK, SF_FORMAT_MPEG_LAYER_III);
    ASSERT_TRUE(sf_format_check(&info));

    write_file_bytes(dir.file("params.txt"), unity_gain_params(0));
    write_file_bytes(dir.file("out.wav"), "old");
    RunOptions options;
    options.working_directory = dir.path();
    const RunResult r = run_program({kLevelride, "in.wav", "out.wav", "params.txt"}, options);
    ASSERT_TRUE(r.exited) << r.describe();
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, "Invalid encoding\n");
    // libsndfile's own words for writing that format, asked of a file of our own.
    const std::string refusal = soundkit_test::sndfile_open_error(dir.file("x.wav"), SFM_WRITE, info);
    std::remove(dir.file("x.wav").c_str());
    EXPECT_EQ(r.err, "levelride: out.wav: " + refusal + "\n");
    EXPECT_EQ(read_file_bytes(dir.file("out.wav")), "old");
    EXPECT_EQ(directory_entries(dir.path()),
              (std::vector<std::string>{"a.mp3", "in.wav", "out.wav", "params.txt"}));
}

// The progress line: drawn on a terminal only, and cleared at the end. The
// input comes through a FIFO at the pace the test sets, so that the run
// lasts long enough (its length is then unknown: the line counts frames).
TEST(Progress, DrawnOnATerminalAndClearedUnlessQuiet) {
    for (const bool quiet : {false, true}) {
        SCOPED_TRACE(quiet ? "with -q" : "without -q");
        TempDir dir;
        write_audio_file(dir.file("source.wav"), kWav16, 8000, 1, programme(8000 * 12));
        const std::string source = read_file_bytes(dir.file("source.wav"));
        ASSERT_EQ(mkfifo(dir.file("in.wav").c_str(), 0644), 0);
        write_file_bytes(dir.file("params.txt"), unity_gain_params(0));
        int master = -1;
        int slave = -1;
        ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
        std::vector<std::string> argv = {kLevelride, "in.wav", "out.wav", "params.txt"};
        if (quiet) argv.push_back("-q");
        std::vector<std::string> words = soundkit_test::program_wrapper();
        words.insert(words.end(), argv.begin(), argv.end());
        std::vector<char *> child_argv;
        for (std::string &w : words) child_argv.push_back(w.data());
        child_argv.push_back(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            const int null_fd = open("/dev/null", O_RDWR);
            if (null_fd < 0 || dup2(null_fd, 0) < 0 || dup2(null_fd, 1) < 0 || dup2(slave, 2) < 0 ||
                chdir(dir.path().c_str()) != 0) {
                _exit(127);
            }
            execvp(child_argv[0], child_argv.data());
            _exit(127);
        }
        close(slave);
        const int fifo = open(dir.file("in.wav").c_str(), O_WRONLY);
        ASSERT_GE(fifo, 0);
        // A second of audio, a pause past the time after which a long run
        // shows its progress, then the rest.
        const std::size_t first = 44 + 2 * 8000;
        ASSERT_EQ(write(fifo, source.data(), first), static_cast<ssize_t>(first));
        std::this_thread::sleep_for(std::chrono::milliseconds(3500));
        const std::size_t rest = source.size() - first;
        ASSERT_EQ(write(fifo, source.data() + first, rest), static_cast<ssize_t>(rest));
        close(fifo);
        std::string shown;
        char buffer[4096];
        for (;;) {
            const ssize_t n = read(master, buffer, sizeof buffer);
            if (n <= 0) break;  // EIO once the program has closed the terminal
            shown.append(buffer, static_cast<std::size_t>(n));
        }
        close(master);
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << shown;
        EXPECT_EQ(read_audio_file(dir.file("out.wav")).info.frames, 8000 * 12);
        if (quiet) {
            EXPECT_EQ(shown, "");
        } else {
            EXPECT_EQ(shown.rfind("\rlevelride: in.wav ", 0), 0u) << shown;
            EXPECT_NE(shown.find(" frames  0:0"), std::string::npos) << shown;
            EXPECT_NE(shown.find(" elapsed"), std::string::npos) << shown;
            const std::string clear = "\r\033[K";
            ASSERT_GE(shown.size(), clear.size());
            EXPECT_EQ(shown.substr(shown.size() - clear.size()), clear) << shown;
        }
    }
}

// An input that ends before its header says (a FLAC file cut in half: its
// header announces all 80000 frames): the frames that could be read are
// written, and the decoder's stop (its last frame is cut) is said with the
// count read.
TEST(Messages, InputShorterThanItsHeaderIsSaid) {
    TempDir dir;
    write_audio_file(dir.file("whole.flac"), SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 8000, 1,
                     programme(80000));
    const std::string whole = read_file_bytes(dir.file("whole.flac"));
    write_file_bytes(dir.file("in.wav"), whole.substr(0, whole.size() / 2));
    SF_INFO info{};
    SNDFILE *cut = sf_open(dir.file("in.wav").c_str(), SFM_READ, &info);
    ASSERT_NE(cut, nullptr);
    std::vector<double> readable(256);
    long long frames = 0;
    for (sf_count_t n; (n = sf_read_double(cut, readable.data(), 256)) > 0;) frames += n;
    sf_close(cut);
    ASSERT_EQ(info.frames, 80000);
    ASSERT_LT(frames, 80000);
    ASSERT_GT(frames, 0);

    RunOptions options;
    options.working_directory = dir.path();
    const RunResult r = run_program({kLagstream}, options);
    ASSERT_TRUE(r.exited && r.exit_status == 0) << r.describe();
    EXPECT_EQ(r.err, "lagstream: out.wav: warning: the file holds FLAC (Free Lossless Audio Codec) "
                     "data (the input's format) despite its name\n"
                     "lagstream: in.wav: warning: the decoder stopped after " +
                         std::to_string(frames) + " frames: Error : flac decoder lost sync.\n");
    EXPECT_EQ(read_audio_file(dir.file("out.wav")).info.frames, frames + 400);
}

// Each failure: the fixed line on standard output, then "levelride: file:
// cause" on standard error with the system's words; nothing is written.
TEST(Messages, EachFailureNamesItsFileAndCause) {
    TempDir dir;
    write_audio_file(dir.file("in.wav"), kWav16, 8000, 1, programme(100));
    write_file_bytes(dir.file("params.txt"), unity_gain_params(2));
    ASSERT_EQ(mkdir(dir.file("adir").c_str(), 0755), 0);
    write_file_bytes(dir.file("out.wav"), "old");
    const struct {
        std::vector<std::string> args;
        const char *out, *err;
    } kCases[] = {
        {{"missing.wav", "out.wav", "params.txt"}, "Error: Could not open input file\n",
         "levelride: missing.wav: No such file or directory\n"},
        {{"adir", "out.wav", "params.txt"}, "Error: Could not open input file\n",
         "levelride: adir: Is a directory\n"},
        {{"in.wav", "adir", "params.txt"}, "Error: Could not open output file\n",
         "levelride: adir: Is a directory\n"},
        {{"in.wav", "nowhere/out.wav", "params.txt"}, "Error: Could not open output file\n",
         "levelride: nowhere/out.wav: No such file or directory\n"},
        {{"in.wav", "params.txt", "params.txt"}, "Error: Input and output are the same file\n",
         "levelride: params.txt: is also the input params.txt\n"},
        {{"in.wav", "./in.wav", "params.txt"}, "Error: Input and output are the same file\n",
         "levelride: ./in.wav: is also the input in.wav\n"},
        {{"in.wav", "out.wav", "nope.txt"}, "Error: Could not open parameters file\n",
         "levelride: nope.txt: No such file or directory\n"},
    };
    RunOptions options;
    options.working_directory = dir.path();
    const std::vector<std::string> before = directory_entries(dir.path());
    for (const auto &c : kCases) {
        std::vector<std::string> argv = {kLevelride};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const RunResult r = run_program(argv, options);
        ASSERT_TRUE(r.exited) << r.describe();
        EXPECT_EQ(r.exit_status, 1) << c.args[0] << " " << c.args[1];
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(read_file_bytes(dir.file("out.wav")), "old");
        EXPECT_EQ(directory_entries(dir.path()), before);
    }
}

// A gate ratio outside 0 < NR <= 1 would raise quiet input and silence
// without bound (a 16-bit output became a full-scale square wave, a float
// one NaN, with status 0): refused with the fixed line in either form of
// the parameters file, before any file is touched; a ratio of exactly 1 is
// taken.
TEST(Messages, GateRatioThatRaisesSilenceIsRefused) {
    TempDir dir;
    std::vector<double> x(4000, 0.0);  // from rest: silence, then a tone
    const std::vector<double> tone = programme(4000);
    x.insert(x.end(), tone.begin(), tone.end());
    write_audio_file(dir.file("in.wav"), kWav16, 8000, 1, x);
    write_file_bytes(dir.file("out.wav"), "old");
    const std::string fifteen = "4 1 0.1 0.001 0.01 -30 -20 -10 -1 %s 0.5 2 10 0 0\n";
    const struct {
        std::string params;
        const char *out;  // "" for a run that succeeds
    } kCases[] = {
        {"NR=2", "Error: Invalid parameters: NR = 2 is outside 0 < NR <= 1: a gate ratio there "
                 "would raise quiet input and silence without bound\n"},
        {"NR=-0.2", "Error: Invalid parameters: NR = -0.2 is outside 0 < NR <= 1: a gate ratio "
                    "there would raise quiet input and silence without bound\n"},
        {"gate_ratio = 1.01\n", "Error: Invalid parameters: gate_ratio = 1.01 is outside 0 < "
                                "gate_ratio <= 1: a gate ratio there would raise quiet input "
                                "and silence without bound\n"},
        {"gate_ratio = 20\n", "Error: Invalid parameters: gate_ratio = 20 is outside 0 < "
                              "gate_ratio <= 1: a gate ratio there would raise quiet input and "
                              "silence without bound\n"},
        {"NR=1", ""},
        {"gate_ratio = 1\n", ""},
    };
    RunOptions options;
    options.working_directory = dir.path();
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.params);
        std::string text = c.params;
        if (text.rfind("NR=", 0) == 0) {
            char line[128];
            std::snprintf(line, sizeof line, fifteen.c_str(), text.substr(3).c_str());
            text = line;
        }
        write_file_bytes(dir.file("params.txt"), text);
        const RunResult r = run_program({kLevelride, "in.wav", "out.wav", "params.txt"}, options);
        ASSERT_TRUE(r.exited) << r.describe();
        if (*c.out == '\0') {
            EXPECT_EQ(r.exit_status, 0) << r.describe();
            const std::vector<double> y = read_audio_file(dir.file("out.wav")).samples;
            double peak = 0.0;
            for (double v : y) peak = std::fmax(peak, std::fabs(v));
            EXPECT_LE(peak, 20000.0 / 32768.0);
            write_file_bytes(dir.file("out.wav"), "old");
            continue;
        }
        EXPECT_EQ(r.exit_status, 1);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(read_file_bytes(dir.file("out.wav")), "old");
        EXPECT_EQ(directory_entries(dir.path()),
                  (std::vector<std::string>{"in.wav", "out.wav", "params.txt"}));
    }
}

// Each failure in its true class and words, for the streams and names a
// careless user gives: a device that is full or a closed standard output is
// a write failure (never "Invalid encoding"), a closed standard input says
// so, a name beyond NAME_MAX cannot be opened, a directory is not an output
// that is up to date, a JSON log that cannot be written fails the run, and
// /dev/stdout on a pipe carries the audio alone.
TEST(Messages, StreamsAndNamesInTheirTrueClass) {
    TempDir dir;
    write_audio_file(dir.file("in.wav"), kWav16, 8000, 1, programme(100));
    write_audio_file(dir.file("in.au"), kAu16, 8000, 1, programme(100));
    write_file_bytes(dir.file("params.txt"), unity_gain_params(2));
    ASSERT_EQ(mkdir(dir.file("adir").c_str(), 0755), 0);
    write_file_bytes(dir.file("list"), "in.wav\tlisted.wav\n");
    const std::string lr = wrapped(kLevelride);
    const std::string long_name = std::string(300, 'n') + ".wav";
    const struct {
        std::string script;
        int status;
        std::string out, err;
    } kCases[] = {
        {lr + " in.wav /dev/full params.txt", 1, "Error: Could not write output file\n",
         "levelride: /dev/full: No space left on device\n"},
        {lr + " in.wav - params.txt >&-", 1, "",
         "Error: Could not write output file\nlevelride: standard output: Bad file descriptor\n"},
        {lr + " - out.wav params.txt <&-", 1, "Error: Could not open input file\n",
         "levelride: standard input: Bad file descriptor\n"},
        {lr + " in.wav " + long_name + " params.txt", 1, "Error: Could not open output file\n",
         "levelride: " + long_name + ": File name too long\n"},
        {lr + " --skip-existing in.wav adir params.txt", 1, "Error: Could not open output file\n",
         "levelride: adir: Is a directory\n"},
        {lr + " --json in.wav out.wav params.txt >/dev/full", 1, "",
         "levelride: standard output: No space left on device\n"},
        {lr + " --json in.wav out.wav params.txt >&-", 1, "",
         "levelride: standard output: Bad file descriptor\n"},
        {lr + " -q --json --manifest list params.txt >/dev/full", 1, "",
         "levelride: standard output: No space left on device\n"},
        {wrapped(kLagstream) + " --json -i in.wav -o out.wav >/dev/full", 1, "",
         "lagstream: standard output: No space left on device\n"},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.script);
        const RunResult r = shell(c.script, dir.path());
        ASSERT_TRUE(r.exited) << r.describe();
        EXPECT_EQ(r.exit_status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
    EXPECT_EQ(directory_entries(dir.path()),
              (std::vector<std::string>{"adir", "in.au", "in.wav", "list", "listed.wav", "out.wav",
                                        "params.txt"}));

    // /dev/stdout on a pipe: the audio goes there, as with '-', and the
    // messages do not; beside the audio on standard output, a trace there
    // is refused.
    RunResult r = shell(lr + " in.au - params.txt | cat > dash.au && " + lr +
                            " in.au /dev/stdout params.txt | cat > named.au",
                        dir.path());
    ASSERT_TRUE(r.exited && r.exit_status == 0) << r.describe();
    EXPECT_EQ(read_file_bytes(dir.file("named.au")), read_file_bytes(dir.file("dash.au")));
    EXPECT_GT(read_file_bytes(dir.file("named.au")).size(), 200u);
    r = shell(lr + " --trace /dev/stdout in.au - params.txt | cat > mixed.au", dir.path());
    ASSERT_TRUE(r.exited) << r.describe();
    EXPECT_EQ(read_file_bytes(dir.file("mixed.au")), "");
    EXPECT_NE(r.err.find("Error: Input and output are the same file\nlevelride: /dev/stdout: is also the "
                         "output (standard output)\n"),
              std::string::npos)
        << r.err;
}

// A float WAV output carries no PEAK chunk (its time stamp would make two
// runs differ): the same input gives the same bytes, run after run.
TEST(Outputs, SameInputSameBytes) {
    TempDir dir;
    write_audio_file(dir.file("in.wav"), SF_FORMAT_WAV | SF_FORMAT_FLOAT, 8000, 2,
                     programme(500, 2));
    write_file_bytes(dir.file("params.txt"), "4 1 0.1 0.001 0.01 -30 -20 -10 -1 0.5 0.5 2 10 1 0\n");
    RunOptions options;
    options.working_directory = dir.path();
    RunResult r = run_program({kLevelride, "in.wav", "a.wav", "params.txt"}, options);
    ASSERT_TRUE(r.exited && r.exit_status == 0) << r.describe();
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // a PEAK chunk's clock would tick
    r = run_program({kLevelride, "in.wav", "b.wav", "params.txt"}, options);
    ASSERT_TRUE(r.exited && r.exit_status == 0) << r.describe();
    const std::string a = read_file_bytes(dir.file("a.wav"));
    EXPECT_EQ(a, read_file_bytes(dir.file("b.wav")));
    EXPECT_EQ(a.find("PEAK"), std::string::npos);
}

}  // namespace
