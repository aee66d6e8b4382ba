// SPDX-License-Identifier: ISC
// Outputs that replace a file only when complete, the signal cleanup that
// removes their temporary files, and the removal of the temporary files
// that killed runs left behind.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "frontend.h"
#include "frontend_internal.h"

namespace frontend {

namespace {

// The registry: a fixed table, so that the handler touches only memory that
// exists from the start. A slot goes free -> filling -> armed; the handler
// claims an armed slot before it reads the name, and a thread unregisters
// only a slot the handler has not claimed, so neither sees a name half
// written. A slot holds the temporary file's directory (a descriptor the
// run opened, so that the file is removed from that directory even if it
// was renamed meanwhile) and its name there. The states lie together and
// the names apart: a name's page is touched only when a slot is used.
constexpr int kCleanupSlots = 256;  // temporary files alive at once (batch runs in threads)
enum SlotState : int { kFree = 0, kFilling, kArmed, kClaimed };

std::atomic<int> g_slot_state[kCleanupSlots];  // zero: kFree
int g_slot_dir[kCleanupSlots];
char g_slot_name[kCleanupSlots][NAME_MAX + 1];

// Signals whose default action ends the process, and that come from outside
// (or from abort()): the handler removes the temporary files, then ends the
// process by the signal. The real-time signals are added at installation.
const int kStoppingSignals[] = {SIGINT,  SIGTERM,   SIGHUP,  SIGPIPE, SIGQUIT, SIGUSR1,
                                SIGUSR2, SIGALRM,   SIGVTALRM, SIGPROF, SIGXCPU, SIGABRT,
                                SIGPOLL, SIGSTKFLT, SIGPWR};
// Faults of the process itself: the files are removed too, but the handler
// waits for nothing (the fault may be in the very thread it would wait for).
const int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS};

sigset_t g_stopping_set;  // kStoppingSignals and the real-time ones, filled at installation

// A run in another thread may be creating or renaming a temporary file
// while the handler removes the others: were one created after the
// handler's sweep, it would outlive the process, and one removed while it
// is renamed would turn a finished output into a failure. So a thread
// creates and renames one only inside a section where the stopping signals
// are blocked for it and `g_creating` counts it; the handler first sets
// `g_ending` (no section starts after it), waits until no section is open,
// and only then sweeps. The handler never waits on its own thread, as a
// thread inside a section cannot take the signal.
std::atomic<bool> g_ending{false};
std::atomic<int> g_creating{0};
// The process's whole work is done: the single run's output is in place.
// A stopping signal after that no longer makes the run a failure.
std::atomic<bool> g_run_complete{false};
std::atomic<bool> g_single_run{true};
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "the signal handler may use only lock-free atomics");

bool is_fault(int signal_number) {
    for (const int s : kFaultSignals) {
        if (s == signal_number) return true;
    }
    return false;
}

extern "C" void remove_temporaries_and_die(int signal_number) {
    if (!is_fault(signal_number)) {
        g_ending.store(true);
        while (g_creating.load() != 0) {
        }
        if (g_run_complete.load()) {
            // The output is in place: the run has succeeded, and the
            // process finishes as it would have.
            g_ending.store(false);
            return;
        }
    }
    for (int i = 0; i < kCleanupSlots; ++i) {
        int armed = kArmed;
        if (g_slot_state[i].compare_exchange_strong(armed, kClaimed)) {
            unlinkat(g_slot_dir[i], g_slot_name[i], 0);
        }
    }
    // Ended by the signal itself, as the shell and a parent expect (the
    // signal is blocked in here: it comes again as the handler returns).
    signal(signal_number, SIG_DFL);
    raise(signal_number);
}

// Permission bits of a new file: 0666 less the umask, read once (reading
// the umask means setting it, which is not safe once threads run).
mode_t g_new_file_mode = 0644;

// The directory part of `path` ("." for none) and its last name.
std::pair<std::string, std::string> split_path(const std::string &path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {".", path};
    return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// Whether the kernel's protection of links in sticky, world-writable
// directories (fs.protected_symlinks) lets this process follow the link
// `st` in the directory `dir`: only a link of ours or of the directory's
// owner. Following the others would let another user aim our output at a
// file of ours.
bool may_follow(const struct stat &link, const std::string &dir) {
    struct stat d;
    if (stat(dir.c_str(), &d) != 0) return true;  // the open says what is wrong
    const bool shared = (d.st_mode & S_ISVTX) && (d.st_mode & S_IWOTH);
    return !shared || link.st_uid == geteuid() || link.st_uid == d.st_uid;
}

// Follows symbolic links to the file that is to hold the output (which need
// not exist yet). A relative link is taken from the link's own directory.
// false with *error: a loop or a chain longer than the system follows
// (ELOOP), or a link the kernel would not follow for us (EACCES).
bool resolve_links(const std::string &name, std::string *resolved, int *error) {
    std::string path = name;
    for (int hops = 0; hops <= 40; ++hops) {
        struct stat st;
        if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            *resolved = path;
            return true;
        }
        if (hops == 40) break;
        const std::string dir = split_path(path).first;
        if (!may_follow(st, dir)) {
            *error = EACCES;
            return false;
        }
        char target[PATH_MAX];
        const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
        if (n < 0) {
            *resolved = path;
            return true;
        }
        target[n] = '\0';
        path = target[0] == '/' || path.find('/') == std::string::npos
                   ? std::string(target)
                   : path.substr(0, path.rfind('/') + 1) + target;
    }
    *error = ELOOP;
    return false;
}

// Called by a thread whose next step the ending process has made moot (its
// temporary file is swept): it waits for the end rather than report a
// failure that is not one. The handler's thread ends the process.
[[noreturn]] void wait_for_the_end() {
    for (;;) pause();
}

// The section in which a thread registers and creates, or renames, a
// temporary file; see `g_creating`. A thread that would enter it while the
// process is being ended by a signal waits for the end instead: it has
// nothing to report.
class CreationSection {
public:
    CreationSection() {
        pthread_sigmask(SIG_BLOCK, &g_stopping_set, &saved_);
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
const char kSuffixDigits[] = "abcdefghijklmnopqrstuvwxyz0123456789";

// The programs whose temporary files a run may remove once their writers
// are gone.
const char *const kKitPrograms[] = {"levelride", "lagstream", "lagpeek", "levelcurve"};

// ".name.program-XXXXXXXX" for `base`; with `mark` '~' instead of '-' the
// name a file has before its writer holds its lock (a name that no run
// removes).
std::string temporary_name(const std::string &base, char mark) {
    unsigned long long bits = 0;
    if (getrandom(&bits, sizeof bits, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bits)) {
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        bits = static_cast<unsigned long long>(now.tv_nsec) ^
               (static_cast<unsigned long long>(getpid()) << 32);
    }
    std::string suffix;
    for (int i = 0; i < kSuffixCharacters; ++i, bits /= 36) suffix += kSuffixDigits[bits % 36];
    // The name's own part is shortened where the whole would exceed a file
    // name's limit: an output name that is long but valid still gets its
    // temporary file.
    const std::string tail = std::string(".") + program_name() + mark + suffix;
    const std::size_t room = NAME_MAX - 1 - tail.size();
    return "." + base.substr(0, room) + tail;
}

// Whether `name` has the form of a temporary file of the kit's programs.
bool kit_temporary(const char *name) {
    const std::size_t n = std::strlen(name);
    if (n < 1 + kSuffixCharacters || name[0] != '.') return false;
    for (std::size_t i = n - kSuffixCharacters; i < n; ++i) {
        if (std::strchr(kSuffixDigits, name[i]) == nullptr || name[i] == '\0') return false;
    }
    const std::string head(name, n - kSuffixCharacters);  // ".name.program-"
    for (const char *program : kKitPrograms) {
        const std::string tail = std::string(".") + program + "-";
        if (head.size() > tail.size() + 1 &&
            head.compare(head.size() - tail.size(), tail.size(), tail) == 0) {
            return true;
        }
    }
    return false;
}

// A file of the kit's temporary-file form that a writer held locked when
// its directory was swept; see `sweep_leftovers_again`.
struct LockedLeftover {
    int dir_fd;  // the directory, held open (O_PATH) until the second look
    std::string name;
    dev_t dev;
    ino_t ino;
};

std::mutex g_sweep_mutex;
std::set<std::pair<dev_t, ino_t>> g_swept;  // directories swept by this process
std::vector<LockedLeftover> g_locked_leftovers;

// Removes `name` from the directory if it is still the file `expected` (when
// given), a regular file of ours that no writer holds locked. Returns
// whether a writer holds it; *found gets its identity.
bool remove_if_unlocked(int dir_fd, const char *name, const struct stat *expected,
                        struct stat *found) {
    int fd = openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) fd = openat(dir_fd, name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    bool held = false;
    struct stat now;
    if (fstat(fd, found) == 0 && S_ISREG(found->st_mode) && found->st_uid == geteuid() &&
        (expected == nullptr ||
         (found->st_dev == expected->st_dev && found->st_ino == expected->st_ino))) {
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            held = errno == EWOULDBLOCK;
        } else if (fstatat(dir_fd, name, &now, AT_SYMLINK_NOFOLLOW) == 0 &&
                   now.st_dev == found->st_dev && now.st_ino == found->st_ino) {
            unlinkat(dir_fd, name, 0);
        }
    }
    close(fd);
    return held;
}

// Removes what runs that were killed (SIGKILL, the out-of-memory killer)
// left in a directory: files of the kit's temporary-file form, ours, that no
// writer holds locked. A live writer holds its file's lock from before the
// file has that name until it is renamed or removed, so a file without the
// lock is one whose writer is gone. Each directory is swept once a process;
// the files writers held then are remembered for `sweep_leftovers_again`.
void sweep_leftovers(int dir_fd) {
    struct stat dir_st;
    if (fstat(dir_fd, &dir_st) != 0) return;
    {
        const std::lock_guard<std::mutex> lock(g_sweep_mutex);
        if (!g_swept.insert({dir_st.st_dev, dir_st.st_ino}).second) return;
    }
    const int list_fd = openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (list_fd < 0) return;
    DIR *dir = fdopendir(list_fd);
    if (dir == nullptr) {
        close(list_fd);
        return;
    }
    std::vector<LockedLeftover> held;
    while (const dirent *entry = readdir(dir)) {
        if (!kit_temporary(entry->d_name)) continue;
        struct stat st;
        if (remove_if_unlocked(dir_fd, entry->d_name, nullptr, &st)) {
            held.push_back({-1, entry->d_name, st.st_dev, st.st_ino});
        }
    }
    closedir(dir);
    if (held.empty()) return;
    const int kept_fd = fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
    if (kept_fd < 0) return;
    const std::lock_guard<std::mutex> lock(g_sweep_mutex);
    for (LockedLeftover &h : held) {
        h.dir_fd = kept_fd;
        g_locked_leftovers.push_back(std::move(h));
    }
}

}  // namespace

// The held files of the sweeps, looked at once more: a writer that was
// being killed as this run began (a lost node's task run again elsewhere)
// may have held its file's lock at the sweep and be gone by now. Among
// them are this process's own outputs of the time, which are renamed by
// now and so no longer found under the name.
void sweep_leftovers_again() {
    std::vector<LockedLeftover> held;
    {
        const std::lock_guard<std::mutex> lock(g_sweep_mutex);
        held.swap(g_locked_leftovers);
    }
    std::set<int> dirs;
    for (const LockedLeftover &h : held) {
        struct stat expected {};
        expected.st_dev = h.dev;
        expected.st_ino = h.ino;
        struct stat found;
        remove_if_unlocked(h.dir_fd, h.name.c_str(), &expected, &found);
        dirs.insert(h.dir_fd);
    }
    for (const int fd : dirs) close(fd);
}

namespace {

// Links the unnamed file `fd` into the directory as `name`; false with
// errno set (EEXIST: the name is taken). Through /proc, which any process
// may use for its own files; without /proc, by the descriptor itself, which
// the kernel allows only to a process that may read any file.
bool link_unnamed(int fd, int dir_fd, const char *name) {
    char path[32];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    if (linkat(AT_FDCWD, path, dir_fd, name, AT_SYMLINK_FOLLOW) == 0) return true;
    if (errno == EEXIST) return false;
    return linkat(fd, "", dir_fd, name, AT_EMPTY_PATH) == 0;
}

// Makes the temporary file `temp` in the directory, holding its lock through
// *lock_fd from before the file has that name: a file of that form without
// the lock is one whose writer is gone, which a sweep removes. Where the
// file system makes unnamed files, the file is made without a name, locked,
// and only then linked in, so that a kill at any moment leaves either
// nothing or a file a sweep removes. Elsewhere it is made under `unlocked`,
// a name no run removes, locked, and renamed (no other file takes its place
// meanwhile: RENAME_NOREPLACE); a kill between the two leaves that name.
// Returns the descriptor, or -1 with *error set (EEXIST: try other names).
int make_locked(int dir_fd, const std::string &temp, const std::string &unlocked, int *lock_fd,
                int *error) {
    int fd = openat(dir_fd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) {
        *lock_fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (*lock_fd >= 0 && flock(*lock_fd, LOCK_EX) == 0 &&
            link_unnamed(fd, dir_fd, temp.c_str())) {
            return fd;
        }
        *error = errno;
        close(fd);
        if (*lock_fd >= 0) close(*lock_fd);
        *lock_fd = -1;
        if (*error == EEXIST) return -1;
        // No way to name it here: made the other way, which also says
        // what is wrong with the directory, if anything is.
    }
    fd = openat(dir_fd, unlocked.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    *error = errno;
    if (fd < 0) return -1;
    *lock_fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    bool named = false;
    if (*lock_fd >= 0 && flock(*lock_fd, LOCK_EX) == 0) {
        named = renameat2(dir_fd, unlocked.c_str(), dir_fd, temp.c_str(), RENAME_NOREPLACE) == 0;
        if (!named && errno == EINVAL) {
            // A file system without RENAME_NOREPLACE: the names are random,
            // a clash all but impossible.
            named = renameat(dir_fd, unlocked.c_str(), dir_fd, temp.c_str()) == 0;
        }
    }
    *error = errno;
    if (named) return fd;
    unlinkat(dir_fd, unlocked.c_str(), 0);
    close(fd);
    if (*lock_fd >= 0) close(*lock_fd);
    *lock_fd = -1;
    return -1;
}

void release(Output *out) {
    if (out->lock_fd >= 0) close(out->lock_fd);
    if (out->dir_fd >= 0) close(out->dir_fd);
    out->lock_fd = out->dir_fd = -1;
    out->temp.clear();
    out->temp_name.clear();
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
        sigemptyset(&g_stopping_set);
        for (const int s : kStoppingSignals) sigaddset(&g_stopping_set, s);
        for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) sigaddset(&g_stopping_set, s);
        struct sigaction action {};
        action.sa_handler = remove_temporaries_and_die;
        // The handler returns only once the run is over (see g_run_complete):
        // a write it interrupted then goes on.
        action.sa_flags = SA_RESTART;
        sigfillset(&action.sa_mask);
        for (int s = 1; s < NSIG; ++s) {
            if (!sigismember(&g_stopping_set, s) && !is_fault(s)) continue;
            struct sigaction old {};
            if (sigaction(s, nullptr, &old) != 0) continue;
            // A signal ignored by whoever started us (nohup, a background
            // job) stays ignored, and one whose handling someone set up
            // before us (a sanitizer's fault handler) stays theirs.
            if (old.sa_handler != SIG_DFL || (old.sa_flags & SA_SIGINFO)) continue;
            sigaction(s, &action, nullptr);
        }
    });
}

namespace {
bool g_stdin_closed = false;
}  // namespace

void reserve_standard_streams() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // Opened the other way round, so that its use fails as the closed
        // stream's did.
        const int stand_in = open("/dev/null", (fd == 0 ? O_WRONLY : O_RDONLY) | O_NOCTTY);
        if (stand_in >= 0 && stand_in != fd) {
            dup2(stand_in, fd);
            close(stand_in);
        }
        if (fd == 0) g_stdin_closed = true;
    }
}

bool standard_input_was_closed() { return g_stdin_closed; }

bool names_standard_output(const std::string &name) {
    struct stat a;
    struct stat b;
    // A device (/dev/null, a terminal) takes whatever is written to it: two
    // streams there do not spoil each other's file.
    return name != "-" && stat(name.c_str(), &a) == 0 && fstat(STDOUT_FILENO, &b) == 0 &&
           !S_ISCHR(b.st_mode) && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

void set_single_run(bool single) { g_single_run.store(single); }

bool cleanup_register(int dir_fd, const char *name, int *slot) {
    if (std::strlen(name) > NAME_MAX) return false;
    for (int i = 0; i < kCleanupSlots; ++i) {
        int free_state = kFree;
        if (!g_slot_state[i].compare_exchange_strong(free_state, kFilling)) continue;
        g_slot_dir[i] = dir_fd;
        std::strcpy(g_slot_name[i], name);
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
    release(out);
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
    if (!resolve_links(name, &out->target, error)) return false;
    struct stat st;
    bool exists = stat(out->target.c_str(), &st) == 0;
    if (!exists && errno == ELOOP) {
        *error = ELOOP;
        return false;
    }
    if (!exists && stat(name.c_str(), &st) == 0) {
        // A link only the kernel can follow (/dev/stdout on a pipe leads to
        // "pipe:[...]"): the file it stands for, opened by the name given.
        out->target = name;
        exists = true;
    }
    if (exists && S_ISDIR(st.st_mode)) {
        *error = EISDIR;
        return false;
    }
    if (exists && !S_ISREG(st.st_mode)) {
        // A FIFO or a device: written in place, as it cannot be replaced.
        out->fd = open(out->target.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
        *error = errno;
        if (out->fd < 0) return false;
        // Standard output under another name (/dev/stdout on a pipe): it
        // then carries the output, and no message may go there.
        struct stat mine, stdout_st;
        if (fstat(out->fd, &mine) == 0 && fstat(STDOUT_FILENO, &stdout_st) == 0 &&
            mine.st_dev == stdout_st.st_dev && mine.st_ino == stdout_st.st_ino) {
            set_stdout_is_output(true);
        }
        return true;
    }
    const auto [dir, base] = split_path(out->target);
    if (base.size() > NAME_MAX) {
        *error = ENAMETOOLONG;
        return false;
    }
    out->dir_fd = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (out->dir_fd < 0) {
        *error = errno;
        return false;
    }
    out->target_name = base;
    const mode_t mode = exists ? (st.st_mode & 07777) : g_new_file_mode;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string temp = temporary_name(base, '-');
        const std::string unlocked = temporary_name(base, '~');
        const CreationSection section;
        // Registered before it has its name: a signal between the naming
        // below and the registration would otherwise leave it behind.
        if (!cleanup_register(out->dir_fd, temp.c_str(), &out->slot)) {
            *error = EMFILE;
            release(out);
            return false;
        }
        out->fd = make_locked(out->dir_fd, temp, unlocked, &out->lock_fd, error);
        if (out->fd >= 0) {
            const std::size_t slash = out->target.rfind('/');
            out->temp = (slash == std::string::npos ? "" : out->target.substr(0, slash + 1)) + temp;
            out->temp_name = temp;
            // The replacement is the old file's as far as we may make it
            // so: its owner (where we are allowed to give it) and its bits.
            if (exists && fchown(out->fd, st.st_uid, st.st_gid) != 0) {
                // Not ours to give (we are not root): the file stays ours.
            }
            fchmod(out->fd, mode);
            break;
        }
        cleanup_unregister(out->slot);
        out->slot = -1;
        if (*error != EEXIST) {
            release(out);
            return false;
        }
    }
    if (out->fd < 0) {
        release(out);
        return false;
    }
    sweep_leftovers(out->dir_fd);
    return true;
}

bool output_commit(Output *out, int *error) {
    bool ok = true;
    if (out->fd >= 0 && out->fd != STDOUT_FILENO && close(out->fd) != 0) {
        *error = errno;
        ok = false;
    }
    out->fd = -1;
    if (out->temp_name.empty()) return ok;
    if (ok) {
        // In a section: a stopping signal meanwhile waits for the rename,
        // and once it is done the handler knows whether the run is over.
        const CreationSection section;
        if (renameat(out->dir_fd, out->temp_name.c_str(), out->dir_fd, out->target_name.c_str()) != 0) {
            *error = errno;
            ok = false;
        } else {
            cleanup_unregister(out->slot);
            out->slot = -1;
            if (out->ends_run && g_single_run.load()) g_run_complete.store(true);
        }
    }
    if (!ok) unlinkat(out->dir_fd, out->temp_name.c_str(), 0);
    cleanup_unregister(out->slot);
    out->slot = -1;
    release(out);
    return ok;
}

void output_discard(Output *out) {
    if (out->fd >= 0 && out->fd != STDOUT_FILENO) close(out->fd);
    out->fd = -1;
    if (!out->temp_name.empty()) unlinkat(out->dir_fd, out->temp_name.c_str(), 0);
    cleanup_unregister(out->slot);
    out->slot = -1;
    release(out);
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
    out.ends_run = true;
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
