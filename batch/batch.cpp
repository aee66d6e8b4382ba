// SPDX-License-Identifier: ISC
#include "batch.h"

#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <limits>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "frontend.h"

namespace batch {

namespace {

std::string line_error(const std::string &name, long line, const std::string &why) {
    return name + ":" + std::to_string(line) + ": " + why;
}

// a is newer than b (modification times, to the nanosecond).
bool newer(const struct stat &a, const struct stat &b) {
    if (a.st_mtim.tv_sec != b.st_mtim.tv_sec) return a.st_mtim.tv_sec > b.st_mtim.tv_sec;
    return a.st_mtim.tv_nsec > b.st_mtim.tv_nsec;
}

std::mutex output_mutex;

}  // namespace

namespace {

// One line of a manifest: 1 with the pair, 0 for a comment or a blank line,
// -1 with `error` for a malformed line.
int parse_line(std::string &text, long line, const std::string &name, Pair *pair,
               std::string *error) {
    // A list saved with CRLF line ends: the CR is the line's end, not
    // the last character of the output's name.
    if (!text.empty() && text.back() == '\r') text.pop_back();
    if (text.empty() || text[0] == '#') return 0;
    if (text.find_first_not_of(" \t") == std::string::npos) return 0;
    const std::size_t tab = text.find('\t');
    if (tab == std::string::npos) {
        *error = line_error(name, line, "no tab between input and output");
        return -1;
    }
    if (text.find('\t', tab + 1) != std::string::npos) {
        *error = line_error(name, line, "more than two fields (one tab a line)");
        return -1;
    }
    // No file name holds a NUL byte: the system would take the name up
    // to it, another file than the line names.
    if (text.find('\0') != std::string::npos) {
        *error = line_error(name, line, "a name holds a NUL byte");
        return -1;
    }
    pair->input.assign(text, 0, tab);
    pair->output.assign(text, tab + 1, std::string::npos);
    pair->line = line;
    if (pair->input.empty()) {
        *error = line_error(name, line, "no input before the tab");
        return -1;
    }
    if (pair->output.empty()) {
        *error = line_error(name, line, "no output after the tab");
        return -1;
    }
    // "-" would be the process's own standard input or output, shared
    // by every pair (and the manifest itself may come from there).
    if (pair->input == "-" || pair->output == "-") {
        *error = line_error(name, line, "standard input and output ('-') cannot be in a list");
        return -1;
    }
    return 1;
}

}  // namespace

bool manifest_parse(std::istream &in, const std::string &name, std::vector<Pair> *pairs,
                    std::string *error) {
    pairs->clear();
    std::map<std::string, long> output_lines;
    std::string text;
    for (long line = 1; std::getline(in, text); ++line) {
        Pair pair;
        const int got = parse_line(text, line, name, &pair, error);
        if (got < 0) return false;
        if (got == 0) continue;
        const auto seen = output_lines.emplace(pair.output, line);
        if (!seen.second) {
            *error = line_error(name, line,
                                "output " + pair.output + " is also on line " +
                                    std::to_string(seen.first->second));
            return false;
        }
        pairs->push_back(std::move(pair));
    }
    if (in.bad()) {
        *error = name + ": could not be read";
        return false;
    }
    return true;
}

bool ManifestStream::open(const std::string &path, std::string *error, const Shard &shard,
                          const std::string &name) {
    name_ = name.empty() ? path : name;
    line_ = 0;
    shard_ = shard;
    number_ = 0;
    if (path == "-") {
        in_ = &std::cin;
        return true;
    }
    file_.open(path);
    if (!file_) {
        *error = name_ + ": " + std::strerror(errno);
        return false;
    }
    in_ = &file_;
    return true;
}

bool ManifestStream::skip_line() {
    // The rules of parse_line on the first characters alone: a line of
    // spaces and tabs (and a CR before its end) is blank, one whose first
    // character is '#' a comment; anything else is a pair, well-formed or
    // not (the shard that takes it says which).
    std::streambuf *buf = in_->rdbuf();
    using traits = std::char_traits<char>;
    bool pair = false;
    int c = buf->sbumpc();
    if (c == '#') {
        // a comment
    } else {
        while (c == ' ' || c == '\t') c = buf->sbumpc();
        if (c == '\r') {
            c = buf->sbumpc();
            pair = c != '\n' && c != traits::eof();
        } else {
            pair = c != '\n' && c != traits::eof();
        }
    }
    if (c != '\n' && c != traits::eof()) in_->ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    if (c == traits::eof()) in_->setstate(std::ios::eofbit);
    return pair;
}

bool ManifestStream::next(Pair *pair, std::string *error) {
    error->clear();
    while (in_->good() && in_->peek() != std::char_traits<char>::eof()) {
        ++line_;
        if (shard_.count > 1 && number_ % shard_.count != shard_.index) {
            if (skip_line()) ++number_;
            continue;
        }
        if (!std::getline(*in_, text_)) break;
        const int got = parse_line(text_, line_, name_, pair, error);
        if (got < 0) return false;
        if (got > 0) {
            ++number_;
            return true;
        }
    }
    if (in_->bad()) *error = name_ + ": could not be read";
    return false;
}

int spool_standard_input(std::string *error) {
    const char *tmp = std::getenv("TMPDIR");
    const std::string dir = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
    int fd = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) {
        // A file system without unnamed files: a named one, removed at once.
        std::string name = dir + "/soundkit-list-XXXXXX";
        fd = mkostemp(&name[0], O_CLOEXEC);
        if (fd >= 0) unlink(name.c_str());
    }
    if (fd < 0) {
        *error = "-: the list on standard input cannot be kept in " + dir + ": " +
                 std::strerror(errno);
        return -1;
    }
    char buffer[1 << 16];
    for (;;) {
        const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            *error = std::string("-: could not be read: ") + std::strerror(errno);
            close(fd);
            return -1;
        }
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = write(fd, buffer + done, static_cast<std::size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) {
                *error = "-: the list on standard input cannot be kept in " + dir + ": " +
                         std::strerror(errno);
                close(fd);
                return -1;
            }
            done += w;
        }
    }
    return fd;
}

bool manifest_read(const std::string &path, std::vector<Pair> *pairs, std::string *error) {
    if (path == "-") return manifest_parse(std::cin, "-", pairs, error);
    std::ifstream in(path);
    if (!in) {
        *error = path + ": " + std::strerror(errno);
        return false;
    }
    return manifest_parse(in, path, pairs, error);
}

namespace {

// Follows symbolic links from `name` as far as they lead (at most 40, as
// the system does); the last name, which may not exist.
std::string follow_links(const std::string &name) {
    std::string path = name;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st;
        if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
        char target[PATH_MAX];
        const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
        if (n < 0) return path;
        target[n] = '\0';
        const std::size_t slash = path.rfind('/');
        path = target[0] == '/' || slash == std::string::npos
                   ? std::string(target)
                   : path.substr(0, slash + 1) + target;
    }
    return path;
}

// The folders a check resolved last (file_identity), for one check alone:
// folders come and go between runs.
struct Resolved {
    std::string dir;
    bool found = false;
    std::string path;
};
struct Folders {
    Resolved recent[2];
    int oldest = 0;
};

// What a name stands for: "i DEV INO" for an existing file, else "p PATH"
// with the directory resolved to its canonical path (the name itself does
// not exist; where its directory does not either, the name as it is).
std::string file_identity(const std::string &name, Folders *folders) {
    struct stat st;
    if (stat(name.c_str(), &st) == 0) {
        return "i " + std::to_string(st.st_dev) + " " + std::to_string(st.st_ino);
    }
    const std::string path = follow_links(name);
    const std::size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    // A list names a few folders many times over (the inputs' and the
    // outputs' folders alternate): the last two resolutions are kept, which
    // spares realpath's walk of every component, a readlink each, on
    // nearly every line.
    Resolved *recent = folders->recent;
    int &oldest = folders->oldest;
    const Resolved *r = recent[0].dir == dir && !dir.empty() ? &recent[0]
                        : recent[1].dir == dir && !dir.empty() ? &recent[1]
                                                                : nullptr;
    if (r == nullptr) {
        char resolved[PATH_MAX];
        Resolved &slot = recent[oldest];
        oldest ^= 1;
        slot.dir = dir;
        slot.found = realpath(dir.c_str(), resolved) != nullptr;
        slot.path = slot.found ? resolved : "";
        r = &slot;
    }
    if (!r->found) return "p " + path;
    return "p " + r->path + (r->path == "/" ? "" : "/") + base;
}

}  // namespace

namespace {

// 64 bits of a name's identity for the filter, one hash per role.
std::uint64_t identity_hash(const std::string &id, std::uint64_t role) {
    std::uint64_t h = 0xcbf29ce484222325ULL ^ role;
    for (const unsigned char c : id) {
        h ^= c;
        h *= 0x100000001b3ULL;
    }
    // A finaliser (splitmix64's), so that the filter's bits spread.
    h ^= h >> 30;
    h *= 0xbf58476d1ce4e5b9ULL;
    h ^= h >> 27;
    h *= 0x94d049bb133111ebULL;
    return h ^ (h >> 31);
}

constexpr std::uint64_t kAsInput = 1, kAsOutput = 2, kAsSuspect = 3;

// A Bloom filter: "maybe seen" or "surely not seen", in a fixed array of
// bits whatever the count of names.
class Filter {
public:
    explicit Filter(std::uint64_t names) {
        std::uint64_t bits = 1 << 16;
        while (bits < names * 12 && bits < (std::uint64_t{1} << 28)) bits <<= 1;
        words_.assign(bits / 64, 0);
        mask_ = bits - 1;
    }
    void add(std::uint64_t h) {
        for (int k = 0; k < 4; ++k) {
            const std::uint64_t bit = probe(h, k);
            words_[bit / 64] |= std::uint64_t{1} << (bit % 64);
        }
    }
    bool contains(std::uint64_t h) const {
        for (int k = 0; k < 4; ++k) {
            const std::uint64_t bit = probe(h, k);
            if (!(words_[bit / 64] >> (bit % 64) & 1)) return false;
        }
        return true;
    }

private:
    std::uint64_t probe(std::uint64_t h, int k) const {
        return (h + static_cast<std::uint64_t>(k) * ((h >> 32) | 1)) & mask_;
    }
    std::vector<std::uint64_t> words_;
    std::uint64_t mask_;
};

}  // namespace

bool manifest_check_outputs(const PairSource &pairs, std::uint64_t expected_pairs,
                            const std::string &manifest, const char *params, std::string *error) {
    Folders folders;
    // What the run reads besides the inputs, by what each name is.
    std::map<std::string, std::string> read;  // identity -> what it is
    if (manifest == "-") {
        struct stat st;
        if (fstat(STDIN_FILENO, &st) == 0 && S_ISREG(st.st_mode)) {
            read["i " + std::to_string(st.st_dev) + " " + std::to_string(st.st_ino)] =
                "the manifest (standard input)";
        }
    } else {
        read[file_identity(manifest, &folders)] = "the manifest";
    }
    if (params != nullptr) read.emplace(file_identity(params, &folders), "the parameters file");

    // First pass: the outputs against what the run reads, and every name
    // through the filter; a name the filter may have seen in a clashing
    // role (an output as an input or an output of another line, an input
    // as an earlier output) is a suspect. Only the suspects are kept.
    Filter filter(2 * expected_pairs);
    std::unordered_set<std::uint64_t> suspects;
    std::string found;  // the first output that is a file the run reads
    long found_line = 0;
    const bool parsed = pairs(
        [&](const Pair &pair) {
            const std::string in = file_identity(pair.input, &folders),
                              out = file_identity(pair.output, &folders);
            const auto is_read = read.find(out);
            if (is_read != read.end() && found.empty()) {
                found = "output " + pair.output + " is also " + is_read->second;
                found_line = pair.line;
            }
            if (filter.contains(identity_hash(out, kAsInput)) ||
                filter.contains(identity_hash(out, kAsOutput))) {
                suspects.insert(identity_hash(out, kAsSuspect));
            }
            if (filter.contains(identity_hash(in, kAsOutput))) {
                suspects.insert(identity_hash(in, kAsSuspect));
            }
            // A pair whose output is its own input fails alone, refused by
            // its own run before it writes.
            if (in != out) filter.add(identity_hash(in, kAsInput));
            filter.add(identity_hash(out, kAsOutput));
        },
        error);
    if (!parsed) return false;
    if (!found.empty()) {
        *error = line_error(manifest, found_line, found);
        return false;
    }
    if (suspects.empty()) return true;

    // Second pass: the suspects' names exactly. The error is the first
    // line, in the list's order, whose output another pair reads (said
    // first) or writes on an earlier line, as a run through the list in
    // memory finds it.
    struct Use {
        long line;
        std::string name;
    };
    std::map<std::string, std::pair<std::vector<Use>, std::vector<Use>>> uses;  // inputs, outputs
    pairs(
        [&](const Pair &pair) {
            const std::string in = file_identity(pair.input, &folders),
                              out = file_identity(pair.output, &folders);
            if (suspects.count(identity_hash(in, kAsSuspect)) != 0) {
                uses[in].first.push_back({pair.line, pair.input});
            }
            if (suspects.count(identity_hash(out, kAsSuspect)) != 0) {
                uses[out].second.push_back({pair.line, pair.output});
            }
        },
        error);
    long first_line = 0;
    for (const auto &entry : uses) {
        const std::vector<Use> &inputs = entry.second.first, &outputs = entry.second.second;
        for (std::size_t o = 0; o < outputs.size(); ++o) {
            const Use &output = outputs[o];
            if (first_line != 0 && output.line >= first_line) break;
            for (const Use &input : inputs) {
                if (input.line == output.line) continue;
                first_line = output.line;
                *error = line_error(manifest, output.line,
                                    "output " + output.name + " is also the input " + input.name +
                                        " on line " + std::to_string(input.line));
                break;
            }
            if (first_line == output.line) break;
            if (o > 0) {
                first_line = output.line;
                *error = line_error(manifest, output.line,
                                    "output " + output.name + " is also on line " +
                                        std::to_string(outputs[0].line));
                break;
            }
        }
    }
    return first_line == 0;
}

bool manifest_check_outputs(const std::vector<Pair> &pairs, const std::string &manifest,
                            const char *params, std::string *error) {
    const PairSource source = [&](const std::function<void(const Pair &)> &visit, std::string *) {
        for (const Pair &pair : pairs) visit(pair);
        return true;
    };
    return manifest_check_outputs(source, pairs.size(), manifest, params, error);
}

bool whole_number(const std::string &text, long *value) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
    errno = 0;
    const long v = std::strtol(text.c_str(), nullptr, 10);
    if (errno != 0) return false;
    *value = v;
    return true;
}

bool shard_parse(const char *text, Shard *shard) {
    const char *slash = std::strchr(text, '/');
    if (!slash) return false;
    Shard s;
    if (!whole_number(std::string(text, slash), &s.index)) return false;
    if (!whole_number(slash + 1, &s.count)) return false;
    if (s.count < 1 || s.index >= s.count) return false;
    *shard = s;
    return true;
}

std::vector<Pair> shard_select(const std::vector<Pair> &pairs, const Shard &shard) {
    std::vector<Pair> taken;
    for (std::size_t i = static_cast<std::size_t>(shard.index); i < pairs.size();
         i += static_cast<std::size_t>(shard.count)) {
        taken.push_back(pairs[i]);
    }
    return taken;
}

bool output_complete(const std::string &output) {
    SF_INFO info{};
    SNDFILE *file = sf_open(output.c_str(), SFM_READ, &info);
    if (file == nullptr) return false;
    sf_close(file);
    const frontend::HeaderLength header = frontend::header_length(output, info);
    return info.frames > 0 && !header.placeholder && header.declared_frames < 0;
}

bool output_up_to_date(const std::string &output, const std::string &input, const char *params) {
    struct stat out_st, in_st;
    // Only a regular file is an output (a directory at its name is not).
    if (stat(output.c_str(), &out_st) != 0 || !S_ISREG(out_st.st_mode)) return false;
    if (stat(input.c_str(), &in_st) != 0 || newer(in_st, out_st)) return false;
    if (params) {
        struct stat params_st;
        if (stat(params, &params_st) != 0 || newer(params_st, out_st)) return false;
    }
    return output_complete(output);
}

int worker_count(int jobs) {
    if (jobs > 0) return jobs;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
    const unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? static_cast<int>(n) : 1;
}

void run_all(std::size_t count, int workers, const std::function<void(std::size_t)> &work) {
    std::atomic<std::size_t> next{0};
    auto worker = [&] {
        for (std::size_t i; (i = next.fetch_add(1)) < count;) work(i);
    };
    std::size_t n = workers < 1 ? 1 : static_cast<std::size_t>(workers);
    if (n > count) n = count;
    if (n <= 1) {
        worker();
        return;
    }
    std::vector<std::thread> threads;
    threads.reserve(n - 1);
    // Where a thread cannot be started the ones that run (the caller's at
    // least) take the remaining pairs.
    for (std::size_t t = 1; t < n; ++t) {
        try {
            threads.emplace_back(worker);
        } catch (const std::system_error &) {
            break;
        }
    }
    worker();
    for (std::thread &t : threads) t.join();
}

namespace {
int g_stdout_errno = 0;  // the first failure to write standard output (under output_mutex)
}  // namespace

bool emit_line(const std::string &line) {
    std::lock_guard<std::mutex> lock(output_mutex);
    if (g_stdout_errno != 0) return false;  // the log is lost already
    errno = 0;
    const bool ok = std::fwrite(line.data(), 1, line.size(), stdout) == line.size() &&
                    std::fputc('\n', stdout) != EOF && std::fflush(stdout) == 0;
    if (!ok) g_stdout_errno = errno != 0 ? errno : EIO;
    return ok;
}

int emit_failure() {
    std::lock_guard<std::mutex> lock(output_mutex);
    return g_stdout_errno;
}

std::string fnv1a64_hex(const std::string &text) {
    std::uint64_t hash = 0xcbf29ce484222325ULL;  // the FNV-1a 64-bit offset basis
    for (const unsigned char c : text) {
        hash ^= c;
        hash *= 0x100000001b3ULL;  // the FNV 64-bit prime
    }
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
    return hex;
}

}  // namespace batch
