// SPDX-License-Identifier: ISC
#include "batch.h"

#include <limits.h>
#include <sched.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>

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

bool manifest_parse(std::istream &in, const std::string &name, std::vector<Pair> *pairs,
                    std::string *error) {
    pairs->clear();
    std::map<std::string, long> output_lines;
    std::string text;
    for (long line = 1; std::getline(in, text); ++line) {
        // A list saved with CRLF line ends: the CR is the line's end, not
        // the last character of the output's name.
        if (!text.empty() && text.back() == '\r') text.pop_back();
        if (text.empty() || text[0] == '#') continue;
        if (text.find_first_not_of(" \t") == std::string::npos) continue;
        const std::size_t tab = text.find('\t');
        if (tab == std::string::npos) {
            *error = line_error(name, line, "no tab between input and output");
            return false;
        }
        if (text.find('\t', tab + 1) != std::string::npos) {
            *error = line_error(name, line, "more than two fields (one tab a line)");
            return false;
        }
        // No file name holds a NUL byte: the system would take the name up
        // to it, another file than the line names.
        if (text.find('\0') != std::string::npos) {
            *error = line_error(name, line, "a name holds a NUL byte");
            return false;
        }
        Pair pair{text.substr(0, tab), text.substr(tab + 1), line};
        if (pair.input.empty()) {
            *error = line_error(name, line, "no input before the tab");
            return false;
        }
        if (pair.output.empty()) {
            *error = line_error(name, line, "no output after the tab");
            return false;
        }
        // "-" would be the process's own standard input or output, shared
        // by every pair (and the manifest itself may come from there).
        if (pair.input == "-" || pair.output == "-") {
            *error = line_error(name, line, "standard input and output ('-') cannot be in a list");
            return false;
        }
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

// What a name stands for: "i DEV INO" for an existing file, else "p PATH"
// with the directory resolved to its canonical path (the name itself does
// not exist; where its directory does not either, the name as it is).
std::string file_identity(const std::string &name) {
    struct stat st;
    if (stat(name.c_str(), &st) == 0) {
        return "i " + std::to_string(st.st_dev) + " " + std::to_string(st.st_ino);
    }
    const std::string path = follow_links(name);
    const std::size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    char resolved[PATH_MAX];
    if (realpath(dir.c_str(), resolved) == nullptr) return "p " + path;
    return std::string("p ") + resolved + (std::strcmp(resolved, "/") == 0 ? "" : "/") + base;
}

}  // namespace

bool manifest_check_outputs(const std::vector<Pair> &pairs, const std::string &manifest,
                            const char *params, std::string *error) {
    // What the run reads, by what each name is.
    std::map<std::string, std::string> read;  // identity -> what it is
    if (manifest == "-") {
        struct stat st;
        if (fstat(STDIN_FILENO, &st) == 0 && S_ISREG(st.st_mode)) {
            read["i " + std::to_string(st.st_dev) + " " + std::to_string(st.st_ino)] =
                "the manifest (standard input)";
        }
    } else {
        read[file_identity(manifest)] = "the manifest";
    }
    if (params != nullptr) read.emplace(file_identity(params), "the parameters file");
    std::multimap<std::string, const Pair *> inputs;  // identity -> the pairs reading it
    for (const Pair &pair : pairs) inputs.emplace(file_identity(pair.input), &pair);

    std::map<std::string, long> written;  // identity -> line
    for (const Pair &pair : pairs) {
        const std::string id = file_identity(pair.output);
        const auto is_read = read.find(id);
        if (is_read != read.end()) {
            *error = line_error(manifest, pair.line,
                                "output " + pair.output + " is also " + is_read->second);
            return false;
        }
        // A pair whose output is its own input fails alone, refused by its
        // own run before it writes; another pair's input would be read
        // while this one writes it.
        const auto readers = inputs.equal_range(id);
        for (auto it = readers.first; it != readers.second; ++it) {
            const Pair &reader = *it->second;
            if (reader.line == pair.line) continue;
            *error = line_error(manifest, pair.line,
                                "output " + pair.output + " is also the input " + reader.input +
                                    " on line " + std::to_string(reader.line));
            return false;
        }
        const auto seen = written.emplace(id, pair.line);
        if (!seen.second) {
            *error = line_error(manifest, pair.line,
                                "output " + pair.output + " is also on line " +
                                    std::to_string(seen.first->second));
            return false;
        }
    }
    return true;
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

void emit_line(const std::string &line) {
    std::lock_guard<std::mutex> lock(output_mutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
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
