// SPDX-License-Identifier: ISC
// Manifest mode and JSON results for the programs that run one file pair at
// a time (levelride, lagstream), on the front end's options and file runs.
//
//   --manifest LIST   the pairs of LIST ('-': standard input) instead of one
//   --jobs N          N pairs at once on threads (0: the processors this
//                     process may use); default 1
//   --shard I/N       only the pairs whose number modulo N is I
//   --skip-existing   skip a pair whose output is up to date (exists, and
//                     neither its input nor the parameters file is newer)
//   --json            one JSON object a line on standard output per pair
//                     (also for a single run) instead of the fixed lines
//
// A failed pair never stops the others. The exit status is 0 when every
// pair succeeded or was skipped, 1 otherwise.
#ifndef SOUNDKIT_BATCH_MODE_H
#define SOUNDKIT_BATCH_MODE_H

#include <functional>
#include <string>
#include <vector>

#include "batch.h"
#include "frontend.h"
#include "params.h"

namespace batch {

struct Settings {
    std::string manifest;       // --manifest: empty for a single run
    std::string jobs = "1";     // --jobs
    std::string shard;          // --shard: empty for all the pairs
    bool skip_existing = false;
    bool accept_short = false;  // a short-input pair does not fail the run
    std::string journal;        // --journal FILE: empty for none
    bool journal_given = false;
    bool verify = false;        // --verify: the journal holds the inputs' content hashes
    bool ordered = false;       // --ordered: JSON lines in the list's order
    std::string options_text;   // the program's options that change an output's bytes
    bool json = false;
    bool manifest_given = false;
    bool jobs_given = false;
    bool shard_given = false;
    // The program's options that name a single run's files (lagstream's
    // --input): their names and the flags that tell they were given; with
    // --manifest they are refused.
    std::vector<std::pair<const char *, const bool *>> single_run_options;
    // With --manifest: called with the pairs to run (after --shard) and the
    // worker count before any pair runs (levelride's --album measures them
    // all first). A status >= 0 ends the run with it; -1 goes on.
    std::function<int(const std::vector<Pair> &pairs, int workers)> before_pairs;
};

// The program's command line, as frontend::parse_command_line reads it, with
// the options above added after the program's own. With --manifest the
// program takes `manifest_arguments` plain arguments (levelride: the
// parameters file; 0: as many as a single run). Returns -1 when the program
// is to run, else the status to exit with.
int parse_command_line(const frontend::Program &program, int manifest_arguments, int argc,
                       char **argv, frontend::CommandLine *command_line, Settings *settings);

// What one pair's run gives.
struct FileRun {
    frontend::RunResult result;
    std::string params_text;  // the converted parameters, canonical (empty: none)
};

// Runs one pair: input, output, whether to measure (peaks, gain) and to show
// the progress line.
using RunPair = std::function<FileRun(const std::string &input, const std::string &output,
                                      bool measure, bool progress)>;

// The front end's request for one pair's run, as a RunPair is called, with
// the program's stage.
frontend::RunRequest pair_request(const std::string &input, const std::string &output,
                                  bool measure, bool progress, const frontend::Stage &stage);

// A single run (`input`, `output`) or, with --manifest, every pair of the
// list; prints the results (JSON lines with --json, else the front end's
// messages and report) and returns the exit status. `params_path` is the
// parameters file that --skip-existing weighs (nullptr: none).
int run(const frontend::CommandLine &command_line, const Settings &settings,
        const std::string &input, const std::string &output, const char *params_path,
        const RunPair &run_pair);

// The fifteen values as one line, each as "%.17g" (SRR as an integer),
// separated by single spaces: what the JSON's params_hash is taken of.
std::string params_text(const LevelrideParams &p);

// The JSON object of one pair's result, on one line. `status` is "ok",
// "skipped", "short-input", "bad-input", "bad-parameters" or "output-error".
std::string result_json(const FileRun &run, const std::string &input, const std::string &output,
                        const char *status);

// The class of a failure for the JSON's status.
const char *status_class(frontend::Status status);

// The JSON's status of a run that was not skipped: a failure's class, or for
// a run that wrote its output "ok", "short-input" (fewer frames than the
// header announces, or a header its writer never finalised) or "bad-input"
// (a decoder error in the middle of the stream; the output holds what was
// decoded before it).
const char *result_status(const frontend::RunResult &r);

}  // namespace batch

#endif  // SOUNDKIT_BATCH_MODE_H
