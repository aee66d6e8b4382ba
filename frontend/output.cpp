// SPDX-License-Identifier: ISC
// Outputs that replace a file only when complete, and the signal cleanup
// that removes their temporary files.
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "frontend.h"
#include "frontend_internal.h"

namespace frontend {

namespace {

// The registry: a fixed table, so that the handler touches only memory that
// exists from the start. A slot goes free -> filling -> armed; the handler
// claims an armed slot before it reads the path, and a thread unregisters
// only a slot the handler has not claimed, so neither sees a path half
// written. The states lie together and the paths apart: a path's pages are
// touched only when a slot is used.
constexpr int kCleanupSlots = 256;  // temporary files alive at once (batch runs in threads)
enum SlotState : int { kFree = 0, kFilling, kArmed, kClaimed };

std::atomic<int> g_slot_state[kCleanupSlots];  // zero: kFree
char g_slot_path[kCleanupSlots][PATH_MAX];

const int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

// A run in another thread may be creating a temporary file while the handler
// removes the others: were it created after the handler's sweep, it would
// outlive the process. So a thread creates one only inside a section where
// the cleanup signals are blocked for it and `g_creating` counts it; the
// handler first sets `g_ending` (no section starts after it), waits until
// no section is open, and only then sweeps. The handler never waits on its
// own thread, as a thread inside a section cannot take the signal.
std::atomic<bool> g_ending{false};
std::atomic<int> g_creating{0};
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "the signal handler may use only lock-free atomics");

extern "C" void remove_temporaries_and_die(int signal_number) {
    g_ending.store(true);
    while (g_creating.load() != 0) {
    }
    for (int i = 0; i < kCleanupSlots; ++i) {
        int armed = kArmed;
        if (g_slot_state[i].compare_exchange_strong(armed, kClaimed)) unlink(g_slot_path[i]);
    }
    // Ended by the signal itself, as the shell and a parent expect.
    signal(signal_number, SIG_DFL);
    raise(signal_number);
}

// Permission bits of a new file: 0666 less the umask, read once (reading
// the umask means setting it, which is not safe once threads run).
mode_t g_new_file_mode = 0644;

// Follows symbolic links to the file that is to hold the output (which need
// not exist yet). A relative link is taken from the link's own directory.
std::string resolve_links(const std::string &name) {
    std::string path = name;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st;
        if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
        char target[PATH_MAX];
        const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
        if (n < 0) return path;
        target[n] = '\0';
        if (target[0] == '/') {
            path = target;
        } else {
            const std::size_t slash = path.rfind('/');
            path = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + target;
        }
    }
    return path;  // a loop: the open reports it
}

// Called by a thread whose next step the ending process has made moot (its
// temporary file is swept): it waits for the end rather than report a
// failure that is not one. The handler's thread ends the process.
[[noreturn]] void wait_for_the_end() {
    for (;;) pause();
}

// The section in which a thread registers and creates a temporary file; see
// `g_creating`. A thread that would enter it while the process is being
// ended by a signal waits for the end instead: it has nothing to report.
class CreationSection {
public:
    CreationSection() {
        sigset_t block;
        sigemptyset(&block);
        for (const int s : kCleanupSignals) sigaddset(&block, s);
        pthread_sigmask(SIG_BLOCK, &block, &saved_);
        g_creating.fetch_add(1);
        if (g_ending.load()) {
            g_creating.fetch_sub(1);
            wait_for_the_end();
        }
    }
    ~CreationSection() {
        g_creating.fetch_sub(1);
        pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
    }
    CreationSection(const CreationSection &) = delete;
    CreationSection &operator=(const CreationSection &) = delete;

private:
    sigset_t saved_;
};

// Random characters that make a temporary file's name its own.
constexpr int kSuffixCharacters = 8;

// "dir/.name.program-XXXXXXXX" beside `target`.
std::string temporary_name(const std::string &target) {
    const std::size_t slash = target.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : target.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    unsigned long long bits = 0;
    if (getrandom(&bits, sizeof bits, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bits)) {
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        bits = static_cast<unsigned long long>(now.tv_nsec) ^
               (static_cast<unsigned long long>(getpid()) << 32);
    }
    static const char kDigits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string suffix;
    for (int i = 0; i < kSuffixCharacters; ++i, bits /= 36) suffix += kDigits[bits % 36];
    // The name's own part is shortened where the whole would exceed a file
    // name's limit: an output name that is long but valid still gets its
    // temporary file.
    const std::string tail = std::string(".") + program_name() + "-" + suffix;
    const std::size_t room = NAME_MAX - 1 - tail.size();
    return dir + "." + base.substr(0, room) + tail;
}

}  // namespace

void install_signal_cleanup() {
    static std::once_flag once;
    std::call_once(once, [] {
        const mode_t mask = umask(0);
        umask(mask);
        g_new_file_mode = 0666 & ~mask;
        // A write beyond the file-size limit then fails with EFBIG and is
        // reported like any failed write.
        signal(SIGXFSZ, SIG_IGN);
        for (const int s : kCleanupSignals) {
            struct sigaction old {};
            sigaction(s, nullptr, &old);
            // A signal ignored by whoever started us (nohup, a background
            // job) stays ignored.
            if (old.sa_handler == SIG_IGN) continue;
            struct sigaction action {};
            action.sa_handler = remove_temporaries_and_die;
            sigfillset(&action.sa_mask);
            sigaction(s, &action, nullptr);
        }
    });
}

bool cleanup_register(const char *path, int *slot) {
    if (std::strlen(path) >= PATH_MAX) return false;
    for (int i = 0; i < kCleanupSlots; ++i) {
        int free_state = kFree;
        if (!g_slot_state[i].compare_exchange_strong(free_state, kFilling)) continue;
        std::strcpy(g_slot_path[i], path);
        g_slot_state[i].store(kArmed);
        *slot = i;
        return true;
    }
    return false;
}

void cleanup_unregister(int slot) {
    if (slot < 0 || slot >= kCleanupSlots) return;
    int armed = kArmed;
    // A claimed slot belongs to the handler, which is ending the process.
    g_slot_state[slot].compare_exchange_strong(armed, kFree);
}

bool same_file(const std::string &a, const std::string &b) {
    struct stat sa;
    struct stat sb;
    return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

bool output_open(const std::string &name, Output *out, int *error) {
    out->name = name;
    out->temp.clear();
    out->slot = -1;
    if (name == "-") {
        out->target = name;
        out->fd = STDOUT_FILENO;
        return true;
    }
    if (name.empty()) {
        // No file has this name (open("") fails so), though a temporary
        // file beside it could be made: refused before anything is written.
        *error = ENOENT;
        return false;
    }
    out->target = resolve_links(name);
    struct stat st;
    const bool exists = stat(out->target.c_str(), &st) == 0;
    if (exists && S_ISDIR(st.st_mode)) {
        *error = EISDIR;
        return false;
    }
    if (exists && !S_ISREG(st.st_mode)) {
        // A FIFO or a device: written in place, as it cannot be replaced.
        out->fd = open(out->target.c_str(), O_WRONLY | O_CLOEXEC);
        *error = errno;
        return out->fd >= 0;
    }
    const mode_t mode = exists ? (st.st_mode & 07777) : g_new_file_mode;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string temp = temporary_name(out->target);
        if (temp.size() >= PATH_MAX) {
            *error = ENAMETOOLONG;
            return false;
        }
        const CreationSection section;
        // Registered before it exists: a signal between the open and the
        // registration would otherwise leave it behind.
        if (!cleanup_register(temp.c_str(), &out->slot)) {
            *error = EMFILE;
            return false;
        }
        out->fd = open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (out->fd >= 0) {
            out->temp = temp;
            // The replacement is the old file's as far as we may make it so:
            // its owner (where we are allowed to give it) and its bits.
            if (exists && fchown(out->fd, st.st_uid, st.st_gid) != 0) {
                // Not ours to give (we are not root): the file stays ours.
            }
            fchmod(out->fd, mode);
            return true;
        }
        *error = errno;
        cleanup_unregister(out->slot);
        out->slot = -1;
        if (*error != EEXIST) return false;
    }
    return false;
}

bool output_commit(Output *out, int *error) {
    bool ok = true;
    if (out->fd >= 0 && out->fd != STDOUT_FILENO && close(out->fd) != 0) {
        *error = errno;
        ok = false;
    }
    out->fd = -1;
    if (out->temp.empty()) return ok;
    if (ok && rename(out->temp.c_str(), out->target.c_str()) != 0) {
        if (g_ending.load()) wait_for_the_end();
        *error = errno;
        ok = false;
    }
    if (!ok) unlink(out->temp.c_str());
    cleanup_unregister(out->slot);
    out->slot = -1;
    out->temp.clear();
    return ok;
}

void output_discard(Output *out) {
    if (out->fd >= 0 && out->fd != STDOUT_FILENO) close(out->fd);
    out->fd = -1;
    if (!out->temp.empty()) unlink(out->temp.c_str());
    cleanup_unregister(out->slot);
    out->slot = -1;
    out->temp.clear();
}

bool output_write_closed(Output *out, const std::string &bytes, int *error) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(out->fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            *error = n < 0 ? errno : EIO;
            output_discard(out);
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    // Standard output stays open; a file's close can still report a
    // failed write (NFS, a full quota).
    if (out->fd >= 0 && out->fd != STDOUT_FILENO && close(out->fd) != 0) {
        *error = errno;
        out->fd = -1;
        output_discard(out);
        return false;
    }
    out->fd = -1;
    return true;
}

bool output_write_all(Output *out, const std::string &bytes, int *error) {
    if (!output_write_closed(out, bytes, error)) return false;
    if (output_commit(out, error)) return true;
    output_discard(out);
    return false;
}

bool write_output_file(const std::string &name, const std::string &bytes,
                       const std::vector<std::string> &inputs, RunResult *result) {
    if (name == "-") set_stdout_is_output(true);
    if (name != "-") {
        for (const std::string &input : inputs) {
            if (!same_file(name, input)) continue;
            result->status = Status::same_file;
            result->file = name;
            result->cause = "is also the input " + input;
            return false;
        }
    }
    Output out;
    int error = 0;
    if (!output_open(name, &out, &error)) {
        result->status = Status::output_unopened;
        result->file = name;
        result->cause = std::strerror(error);
        return false;
    }
    if (output_write_all(&out, bytes, &error)) return true;
    result->status = Status::write_failed;
    result->file = name == "-" ? "standard output" : name;  // as a run's failures say it
    result->cause = std::strerror(error);
    return false;
}

}  // namespace frontend
