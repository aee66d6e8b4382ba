// SPDX-License-Identifier: ISC
// The journal of a batch: one JSON record a line for every pair that
// finished, appended and flushed to the disk (fdatasync) before the pair
// counts as done, so that no engine's buffering and no kill can lose a
// finished pair's record, and a resume can tell what was really finished.
//
// Each record names its output; a later record for the same output
// replaces an earlier one. A line that is not a whole JSON object (the
// last line of a run killed while writing it) is passed over, and the next
// record starts on a line of its own.
#ifndef SOUNDKIT_BATCH_JOURNAL_H
#define SOUNDKIT_BATCH_JOURNAL_H

#include <sys/types.h>

#include <mutex>
#include <string>
#include <unordered_map>

namespace batch {

// The 64-bit FNV-1a hash of a file's bytes as "fnv1a64:" and 16 hex digits;
// false (errno set) when it cannot be read.
bool file_hash(const std::string &path, std::string *hash);

class Journal {
public:
    Journal() = default;
    Journal(const Journal &) = delete;
    Journal &operator=(const Journal &) = delete;
    ~Journal();

    // Opens FILE for appending (created if missing), locked against other
    // runs, and indexes the records it holds by output (about a hundred
    // bytes of memory a record). false with `error` ("FILE: why").
    bool open(const std::string &path, std::string *error);
    bool is_open() const { return fd_ >= 0; }

    // The latest record for `output` (one JSON line without its line
    // break), or "" when there is none.
    std::string record_for(const std::string &output);

    // Appends `line` (the record for `output`) and a line break in one
    // write and flushes it to the disk; safe from several threads. false
    // with `error`.
    bool append(const std::string &output, const std::string &line, std::string *error);

private:
    int fd_ = -1;
    std::string path_;
    std::unordered_map<std::string, off_t> index_;  // output -> its latest record's offset
    std::mutex mutex_;
};

}  // namespace batch

#endif  // SOUNDKIT_BATCH_JOURNAL_H
