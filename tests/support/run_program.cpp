// SPDX-License-Identifier: ISC
#include "run_program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace soundkit_test {

namespace {

// Runs a program as a child process with its output captured and a time limit, and provides
// scratch directories and small file checks for the tests. The parent prepares the argument list
// and three pipes, forks, collects both output streams until they end or the deadline passes, then
// reaps the child. The third pipe carries an errno back if the child fails before its exec
// succeeds. errno must still hold the failed call's value when this helper is reached.
[[noreturn]] void fail_errno(const std::string &what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Runs in the forked child: only async-signal-safe calls until exec. Any
// failure is reported to the parent as an errno through `report`.
[[noreturn]] void exec_child(char *const *argv, const char *directory, long long fsize_limit,
                             int out_fd, int err_fd, int report) {
    int error = 0;
    const int null_fd = open("/dev/null", O_RDONLY);
    // dup2 leaves close-on-exec off on the duplicates, so the three standard streams survive exec
    // while the original pipe ends do not.
    if (null_fd < 0 || dup2(null_fd, STDIN_FILENO) < 0 || dup2(out_fd, STDOUT_FILENO) < 0 ||
        dup2(err_fd, STDERR_FILENO) < 0) {
        error = errno;
    }
    if (error == 0 && directory != nullptr && chdir(directory) != 0) error = errno;
    // Zero is a real limit here; only a negative value leaves the inherited one.
    if (error == 0 && fsize_limit >= 0) {
        struct rlimit limit;
        limit.rlim_cur = static_cast<rlim_t>(fsize_limit);
        limit.rlim_max = static_cast<rlim_t>(fsize_limit);
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) error = errno;
        // An ignored disposition survives exec.
        if (error == 0 && signal(SIGXFSZ, SIG_IGN) == SIG_ERR) error = errno;
    }
    if (error == 0) {
        execvp(argv[0], argv);
        error = errno;
    }
    // Reached only when a step above or the exec failed. After a successful exec the close-on-exec
    // pipe end is gone and the parent reads end of file instead.
    ssize_t ignored = write(report, &error, sizeof error);
    (void)ignored;
    // _exit, not exit: the child must not flush stdio buffers or run exit handlers copied from the
    // parent.
    _exit(127);
}

// Reads both pipes until both are closed or the deadline passes.
bool drain_pipes(int out_fd, int err_fd, std::string &out, std::string &err,
                 std::chrono::steady_clock::time_point deadline) {
    struct pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    std::string *sinks[2] = {&out, &err};
    int open_count = 2;
    char buffer[4096];
    while (open_count > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // The remainder is cut to whole milliseconds, so less than one counts as expired.
        if (left.count() <= 0) return false;
        const int ready = poll(fds, 2, static_cast<int>(left.count()));
        if (ready < 0) {
            if (errno == EINTR) continue;
            fail_errno("poll");
        }
        for (int i = 0; i < 2; ++i) {
            // Any event leads to a read, not just POLLIN: a hang-up without data then returns 0
            // and closes the entry.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                // poll skips negative descriptors, so the finished pipe stays in the array without
                // waking the loop.
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    return true;
}

}  // namespace

std::string RunResult::describe() const {
    std::ostringstream text;
    // Tested first, because a run that timed out has exited false as well and would otherwise be
    // described as killed by a signal.
    if (timed_out) {
        text << "timed out";
    } else if (exited) {
        text << "exit status " << exit_status;
    } else {
        text << "killed by signal " << term_signal;
    }
    text << "; stdout: \"" << out << "\"; stderr: \"" << err << "\"";
    return text.str();
}

std::vector<std::string> program_wrapper() {
    std::vector<std::string> words;
    const char *value = std::getenv("SOUNDKIT_PROGRAM_WRAPPER");
    if (value == nullptr) return words;
    std::istringstream in(value);
    // Splits on whitespace only; quotes are not interpreted and stay part of the words.
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

RunResult run_program(const std::vector<std::string> &argv, const RunOptions &options) {
    if (argv.empty()) throw std::runtime_error("run_program: no program");
    std::vector<std::string> words = program_wrapper();
    words.insert(words.end(), argv.begin(), argv.end());
    // Everything the child needs is made before the fork.
    std::vector<char *> child_argv;
    // Pointers into the strings of words, which must not change from here until the exec.
    for (std::string &word : words) child_argv.push_back(word.data());
    child_argv.push_back(nullptr);
    const char *directory =
        options.working_directory.empty() ? nullptr : options.working_directory.c_str();

    int out_pipe[2], err_pipe[2], report_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0) fail_errno("pipe");
    if (pipe2(err_pipe, O_CLOEXEC) != 0) fail_errno("pipe");
    if (pipe2(report_pipe, O_CLOEXEC) != 0) fail_errno("pipe");

    const pid_t pid = fork();
    if (pid < 0) fail_errno("fork");
    if (pid == 0) {
        exec_child(child_argv.data(), directory, options.file_size_limit, out_pipe[1],
                   err_pipe[1], report_pipe[1]);
    }
    // The parent's copies of the write ends must go, or neither the drain nor the later read of
    // the report pipe would see end of file.
    close(out_pipe[1]);
    close(err_pipe[1]);
    close(report_pipe[1]);

    RunResult result;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(options.timeout_seconds);
    if (!drain_pipes(out_pipe[0], err_pipe[0], result.out, result.err, deadline)) {
        kill(pid, SIGKILL);
        result.timed_out = true;
    }
    close(out_pipe[0]);
    close(err_pipe[0]);

    int status = 0;
    // Waited for after a kill too, so no zombie remains.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) fail_errno("waitpid");
    }
    int child_error = 0;
    // A full int means the program never started. No bytes means exec succeeded, so a program that
    // itself exits with 127 is still reported as an ordinary result.
    const ssize_t reported = read(report_pipe[0], &child_error, sizeof child_error);
    close(report_pipe[0]);
    if (reported == static_cast<ssize_t>(sizeof child_error)) {
        errno = child_error;
        // Names the first word actually run, which is the wrapper's when one is set.
        fail_errno("cannot start " + words.front());
    }

    if (WIFEXITED(status)) {
        // A child can have exited while something else held its pipes open past the deadline;
        // timed_out then wins, though exit_status is still filled in.
        result.exited = !result.timed_out;
        result.exit_status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.term_signal = WTERMSIG(status);
    }
    return result;
}

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "soundkit-test-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, hence the writable string.
    if (mkdtemp(pattern.data()) == nullptr) fail_errno("mkdtemp");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    // The error_code form reports failure without throwing a filesystem error out of the
    // destructor.
    std::filesystem::remove_all(path_, ignored);
}

bool path_exists(const std::string &path) {
    struct stat st;
    // lstat examines a link itself, where stat would follow it. Any failure, such as an
    // unsearchable parent directory, also gives false.
    return lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> directory_entries(const std::string &path) {
    std::vector<std::string> names;
    std::error_code error;
    // If the directory cannot be opened, the iterator equals the end iterator and the loop body
    // never runs.
    for (const auto &entry : std::filesystem::directory_iterator(path, error)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string unity_gain_params(double d, double gf) {
    // D SRR AT RT TAV NT ET CT LT NR ER CR LR GF hyst
    char line[160];
    // 17 significant digits bring a double back exactly when parsed: 0.1 is written as
    // 0.10000000000000001.
    std::snprintf(line, sizeof line, "%.17g 1 0.1 0.001 0.01 -30 -20 -10 -1 1 1 1 1 %.17g 0\n", d,
                  gf);
    return line;
}

}  // namespace soundkit_test
