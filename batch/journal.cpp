// SPDX-License-Identifier: ISC
#include "journal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <vector>

namespace batch {

namespace {

// Buffer size of the two bulk reads, in file_hash and Journal::open; it puts no limit on a record,
// since open gathers a line across buffers.
constexpr std::size_t kChunk = 1 << 16;

// Zero-padded to a fixed width, so 255 gives 00000000000000ff; the 17th byte holds the terminator.
std::string hex64(std::uint64_t hash) {
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
    return hex;
}

// write may take fewer bytes than asked: if 60 of 100 go out, the next turn sends the remaining 40
// from where it stopped.
bool write_all(int fd, const char *data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

bool file_hash(const std::string &path, std::string *hash) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::uint64_t h = 0xcbf29ce484222325ULL;  // 64-bit FNV-1a
    std::vector<unsigned char> buffer(kChunk);
    for (;;) {
        const ssize_t n = read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // close may overwrite errno, which the caller reads for the reason of the failure.
            const int e = errno;
            close(fd);
            errno = e;
            return false;
        }
        if (n == 0) break;
        for (ssize_t i = 0; i < n; ++i) {
            // FNV-1a mixes the byte in before multiplying; the product wraps modulo 2^64. The hash
            // carries over from one buffer to the next, so the read sizes do not affect it.
            h ^= buffer[static_cast<std::size_t>(i)];
            h *= 0x100000001b3ULL;
        }
    }
    close(fd);
    *hash = "fnv1a64:" + hex64(h);
    return true;
}

Journal::~Journal() {
    // Closing the descriptor also gives up the lock taken in open.
    if (fd_ >= 0) close(fd_);
}

bool Journal::open(const std::string &path, std::string *error) {
    path_ = path;
    // Read access serves the indexing below and record_for; O_APPEND puts every write at the end
    // of the file.
    fd_ = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ < 0) {
        *error = path + ": " + std::strerror(errno);
        return false;
    }
    // One run at a time: records of two runs would interleave their
    // offsets (give each shard a journal of its own).
    if (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        *error = path + ": " + (errno == EWOULDBLOCK ? std::string("in use by another run")
                                                     : std::strerror(errno));
        return false;
    }
    // The records: each line's output, by the offset of its line.
    std::string line;
    off_t line_start = 0, at = 0;
    std::vector<char> buffer(kChunk);
    // Starts as a line break so that an empty file gets none added below.
    char last = '\n';
    for (;;) {
        const ssize_t n = pread(fd_, buffer.data(), buffer.size(), at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *error = path + ": " + std::strerror(errno);
            return false;
        }
        if (n == 0) break;
        for (ssize_t i = 0; i < n; ++i) {
            const char c = buffer[static_cast<std::size_t>(i)];
            if (c != '\n') {
                line += c;
                continue;
            }
            // With exceptions turned off, a malformed line yields a discarded value, which fails
            // is_object and is passed over.
            const nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
            if (j.is_object() && j.contains("output") && j["output"].is_string()) {
                index_[j["output"].get<std::string>()] = line_start;
            }
            line.clear();
            // With the buffer read at 65536 and the break at i = 99, the next line starts at
            // 65636.
            line_start = at + i + 1;
        }
        last = buffer[static_cast<std::size_t>(n - 1)];
        at += n;
    }
    // A last line cut off by a kill: the next record starts a line of its own.
    if (last != '\n' && !write_all(fd_, "\n", 1)) {
        *error = path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

std::string Journal::record_for(const std::string &output) {
    off_t at;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto found = index_.find(output);
        if (found == index_.end()) return "";
        at = found->second;
    }
    // Read without the mutex: the journal only grows, so an indexed offset stays valid, and pread
    // leaves the shared file position alone.
    std::string line;
    char buffer[4096];
    for (;;) {
        const ssize_t n = pread(fd_, buffer, sizeof buffer, at);
        if (n <= 0) return line;
        const char *end = static_cast<const char *>(std::memchr(buffer, '\n', n));
        if (end != nullptr) return line.append(buffer, static_cast<std::size_t>(end - buffer));
        line.append(buffer, static_cast<std::size_t>(n));
        at += n;
    }
}

bool Journal::append(const std::string &output, const std::string &line, std::string *error) {
    std::string text = line + "\n";
    std::lock_guard<std::mutex> lock(mutex_);
    struct stat st;
    // The size before the write is the new record's offset, as the mutex and the file lock keep
    // other appends out until it is written.
    const off_t at = fstat(fd_, &st) == 0 ? st.st_size : -1;
    if (!write_all(fd_, text.data(), text.size()) || fdatasync(fd_) != 0) {
        *error = path_ + ": " + std::strerror(errno);
        return false;
    }
    // Indexed only once flushed, so record_for cannot return a record that is not yet on the disk.
    // A record with an empty output is written but not indexed.
    if (at >= 0 && !output.empty()) index_[output] = at;
    return true;
}

}  // namespace batch
