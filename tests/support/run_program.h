// SPDX-License-Identifier: ISC
// Running a built program as a real process, a scratch directory per test,
// and the few things program tests look at or write alike.
//
// If the environment variable SOUNDKIT_PROGRAM_WRAPPER is set, e.g.
//   "valgrind --error-exitcode=99 --leak-check=full -q",
// it is split on spaces and put in front of every program run, so the whole
// suite can be run under a checker without changing a test.
#ifndef SOUNDKIT_TEST_RUN_PROGRAM_H
#define SOUNDKIT_TEST_RUN_PROGRAM_H

#include <string>
#include <vector>

namespace soundkit_test {

struct RunOptions {
    std::string working_directory;  // empty: the caller's
    // RLIMIT_FSIZE of the child in bytes; negative: inherited. SIGXFSZ is
    // ignored in the child, so a write beyond the limit fails with EFBIG
    // instead of killing the program.
    long long file_size_limit = -1;
    int timeout_seconds = 600;  // then the child is killed (SIGKILL)
};

struct RunResult {
    bool exited = false;    // ended through exit(); exit_status is valid
    int exit_status = -1;
    int term_signal = 0;    // the signal that ended it, if it did not exit
    bool timed_out = false;
    std::string out;  // everything written to standard output
    std::string err;  // everything written to standard error

    // One line for assertion messages: how it ended, and its stderr.
    std::string describe() const;
};

// The words of SOUNDKIT_PROGRAM_WRAPPER (empty if unset).
std::vector<std::string> program_wrapper();

// Runs argv[0] (looked up in PATH if it has no slash) with the arguments
// argv[1...], stdin from /dev/null, prefixed by program_wrapper(). Throws
// std::runtime_error if the process cannot be started.
RunResult run_program(const std::vector<std::string> &argv, const RunOptions &options = {});

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes (e.g. as a member of a test fixture,
// one per test).
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// True if `path` names anything, a dangling symbolic link included.
bool path_exists(const std::string &path);

// The names in a directory, sorted, without "." and ".." (empty if it cannot
// be read): a temporary file left behind shows as a name too many.
std::vector<std::string> directory_entries(const std::string &path);

// A levelride parameters file in the fifteen-number form with every ratio 1:
// every region's slope is 0, so the gain is exactly 1 at every level and
// the output is the input delayed by D samples, times the make-up factor
// 10^(GF/10).
std::string unity_gain_params(double d, double gf = 0.0);

}  // namespace soundkit_test

#endif  // SOUNDKIT_TEST_RUN_PROGRAM_H
