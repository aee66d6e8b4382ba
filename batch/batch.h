// SPDX-License-Identifier: ISC
// Manifest mode: many input/output pairs in one process.
//
// A manifest has one pair a line, "input<TAB>output"; a line that starts
// with '#' and a blank line are skipped. The pairs are numbered 0, 1, 2 ...
// in the order of the list (comments and blank lines not counted); the shard
// I/N takes the pairs whose number modulo N is I, so N processes with
// I = 0 ... N-1 together take every pair exactly once.
//
// The pairs of a run are handed to a number of worker threads; each pair is
// one whole file run of its own (its own processor, its own file pair), so
// the only thing the threads share is the list of pairs and the result
// lines, which are written whole, one at a time.
#ifndef SOUNDKIT_BATCH_H
#define SOUNDKIT_BATCH_H

#include <cstdint>
#include <fstream>
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

namespace batch {

struct Pair {
    std::string input;
    std::string output;
    long line = 0;  // line of the manifest, from 1
};

// Reads a manifest. On a malformed line returns false with `error` naming
// the line ("LIST:LINE: why"; LIST is `name`): a line without a tab, with an
// empty input or output, with more than two fields, with "-" (standard input
// or output) as a name, or an output named on an earlier line too (two runs
// would write the same file), or a NUL byte in a name.
bool manifest_parse(std::istream &in, const std::string &name, std::vector<Pair> *pairs,
                    std::string *error);

// The same on a file; "-" reads standard input.
bool manifest_read(const std::string &path, std::vector<Pair> *pairs, std::string *error);

// Refuses (false, `error` naming the line as manifest_parse does) a list
// whose outputs would write over a file the run reads or another pair's
// output: an output that is the manifest itself (`manifest`, "-": standard
// input), the parameters file (`params`, may be null), another pair's input
// (a pair's own input is refused by its own run, and the others go on), or
// another pair's output. Files are compared as what they are, not by their
// names: an existing file by its device and inode (so "./a.wav", a
// symbolic or a hard link to it are the same file), a name that does not
// exist yet by its path with its directory's links resolved (and an output
// that is a dangling link by where the link leads, which is where it would
// be written). Called before any pair runs.
bool manifest_check_outputs(const std::vector<Pair> &pairs, const std::string &manifest,
                            const char *params, std::string *error);

// Copies standard input whole into a file of its own that has no name (in
// TMPDIR, else /tmp), so that a list given there can be read as a stream
// more than once; the file goes with the process. The descriptor, or -1
// with `error` saying why.
int spool_standard_input(std::string *error);

// Reads a manifest one pair at a time, by the rules of manifest_parse (an
// output named twice is left to manifest_check_outputs), so that a list of
// any length takes no more memory than its longest line.
struct Shard {
    long index = 0;  // I
    long count = 1;  // N
};

class ManifestStream {
public:
    // "-": standard input (which can be read only once). With `shard`, only
    // that shard's pairs: the lines of the others are passed over as bytes
    // (whether a line holds a pair at all is told from its first
    // characters, to number the pairs), never parsed, so a shard neither
    // checks, stats nor holds another's pairs.
    // `name` is the list's name in messages (empty: `path`).
    bool open(const std::string &path, std::string *error, const Shard &shard = Shard(),
              const std::string &name = std::string());
    // The next pair; false at the end (`error` empty) or at a malformed
    // line (`error` names it).
    bool next(Pair *pair, std::string *error);

private:
    // Passes over the next line; whether it holds a pair (it is neither
    // blank nor a comment).
    bool skip_line();

    std::ifstream file_;
    std::istream *in_ = nullptr;
    std::string name_;
    std::string text_;
    long line_ = 0;
    Shard shard_;
    long number_ = 0;  // of the next pair in the list
};

// Hands every pair of a list to `visit` in order; false with `error` where
// the list is malformed. Called once for each pass of a check.
using PairSource = std::function<bool(const std::function<void(const Pair &)> &visit,
                                      std::string *error)>;

// manifest_check_outputs over a list too long to hold: two passes over the
// source, the first through a filter of fixed size (at most 32 MiB; sized
// for `expected_pairs`) that keeps only the names that may clash, the
// second comparing those exactly. Same errors, same line.
bool manifest_check_outputs(const PairSource &pairs, std::uint64_t expected_pairs,
                            const std::string &manifest, const char *params, std::string *error);

// A whole number written in decimal digits alone (no sign, no spaces) that
// fits in a long; false for anything else.
bool whole_number(const std::string &text, long *value);

// "I/N" with whole numbers N >= 1 and 0 <= I < N.
bool shard_parse(const char *text, Shard *shard);

// The pairs of `pairs` that `shard` takes, in their order.
std::vector<Pair> shard_select(const std::vector<Pair> &pairs, const Shard &shard);

// True when `output` is a regular file and neither `input` nor `params` (may
// be null) is newer than it, as make decides that a target is up to date,
// and it is a complete audio file (output_complete): the kit's outputs
// appear only once complete, but another program may have left an empty
// placeholder or a file cut short at the name.
bool output_up_to_date(const std::string &output, const std::string &input, const char *params);

// `output` opens as audio with at least one frame, and a WAV or AIFF
// header's length is neither a writer's placeholder nor more than the file
// holds.
bool output_complete(const std::string &output);

// The number of worker threads for --jobs N: N itself, or for 0 the
// processors this process may run on.
int worker_count(int jobs);

// Runs work(pair_index) for every index 0 ... count-1 on `workers` threads
// (at most `count`), each index once, and waits for all.
void run_all(std::size_t count, int workers, const std::function<void(std::size_t)> &work);

// Writes `line` and a line break to standard output as one piece and
// flushes, so that the lines of several threads never mix. false when
// standard output could not take it (full, closed); after a failure nothing
// more is written, and emit_failure() gives the first failure's errno (0:
// none).
bool emit_line(const std::string &line);
int emit_failure();

// The 64-bit FNV-1a hash of `text`, as 16 lower-case hex digits.
std::string fnv1a64_hex(const std::string &text);

}  // namespace batch

#endif  // SOUNDKIT_BATCH_H
