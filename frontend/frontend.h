// SPDX-License-Identifier: ISC
// The programs' shared front end: the command line, messages, outputs that
// replace a file only when they are complete, and one file's whole run with
// its result record, the progress line and the report.
//
// Messages: the fixed lines of the programs (scripts match them) go to
// standard output, or to standard error when standard output carries the
// audio; every other line goes to standard error as "program: file: cause".
//
// Outputs: a regular file (new or existing) is written as a new temporary
// file in the output's directory and renamed over the name only when every
// write and the close succeeded; on a failure, and on SIGINT, SIGTERM, SIGHUP
// and SIGPIPE, the temporary file is removed and an existing output stays as
// it was. Anything else (a FIFO, a device, "-" for standard output) is
// written in place. Nothing here calls exit(): a run returns its result, so
// that several files can be run one after another or at once in threads.
#ifndef SOUNDKIT_FRONTEND_H
#define SOUNDKIT_FRONTEND_H

#include <sndfile.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "audio_pair.h"
#include "loudness.h"

namespace loudness {
class StreamLoudness;
}

namespace frontend {

constexpr int kBlockSamples = AUDIO_BLOCK_SAMPLES;

// ------------------------------------------------------------ command line

// An option of one program beyond the shared ones (-h/--help, -V/--version,
// -q/--quiet and, where the program has it, --report).
struct Option {
    const char *name;        // long name, without "--"
    char short_name;         // 0: none
    const char *value_name;  // shown in the help ("FILE"); nullptr: a flag
    const char *help;        // one line
    bool *flag;              // set to true when a flag is given
    std::string *value;      // the value of an option with one
    int arguments = 0;       // > 0: with this option the program takes this many
                             // plain arguments instead of Program's
    const char *arguments_usage = nullptr;  // their names ("InFile ParametersFile"), for
                                            // the help and the usage line
    // For an option one of whose values asks for a listing (--preset list):
    // called with the value as the option is read; a status >= 0 ends the
    // parse with it at once (as --help does), -1 goes on.
    int (*listing)(const char *value) = nullptr;
};

struct Program {
    const char *name;        // the prefix of every line on standard error
    const char *usage_args;  // the usage line after "usage: <invocation> " ("": "[OPTION]...")
    const char *summary;     // what the program does, one line
    const char *const *argument_help;  // one line per argument; nullptr ends
    int arguments_needed;    // fewer: the usage line and status 1
    int arguments_used;      // further plain arguments are ignored with a warning
    const char *ignored_reason;  // the warning's reason
    bool has_report;         // takes --report
    const Option *options;   // the program's own; nullptr or ended by {nullptr}
    const char *(*version_detail)() = nullptr;  // a line of --version after the first
                                                // (which math the build runs)
};

struct CommandLine {
    std::vector<std::string> arguments;  // the plain arguments used ("-" included)
    bool quiet = false;   // no progress line
    bool report = false;  // the run report on standard error
};

// Parses the command line with getopt_long ("--" ends the options, "-" alone
// is an argument) and sets up the signal cleanup. Returns -1 when the program
// is to run; otherwise the status main returns at once: 0 after --help or
// --version, 1 after a usage error (on standard error: what is wrong, the
// usage line where it helps, and the pointer to --help).
int parse_command_line(const Program &program, int argc, char **argv, CommandLine *command_line);

// A usage error found after parse_command_line: "program: text" and the
// pointer to --help on standard error. Returns 1, the status to exit with.
int usage_error(const std::string &text);
// The last line of every usage error:
// "Try 'program --help' for more information."
void try_help();

// The name given in Program (valid after parse_command_line; "soundkit" before).
const char *program_name();

// ---------------------------------------------------------------- messages

// "program: file: text" on standard error (file may be empty: "program: text").
void say(const std::string &file, const std::string &text);

// A fixed message line (the text without its line break) on standard output,
// or on standard error while standard output carries the output itself.
void fixed_line(const std::string &text);
void set_stdout_is_output(bool is_output);

// ----------------------------------------------------------------- outputs

struct Output {
    std::string name;    // as given ("-": standard output)
    std::string target;  // the file that ends up holding the output (links resolved)
    std::string temp;    // the temporary file's path; empty when written in place
    int fd = -1;
    int slot = -1;       // its entry in the signal-cleanup registry
    // The last output of a single run: once it is renamed into place, a
    // stopping signal no longer makes the run a failure (set_single_run).
    bool ends_run = false;
    // The temporary file is made, renamed and removed in the directory the
    // open found it in, through this descriptor (also if the directory is
    // renamed meanwhile); the writer holds a lock on it through lock_fd
    // from before it has its name until it is renamed or removed.
    int dir_fd = -1;
    int lock_fd = -1;
    std::string temp_name, target_name;  // in that directory
};

// Opens an output: a temporary file beside the target (with the existing
// output's permission bits, or those a new file would get), or the target
// itself when it is not a regular file. false with *error (errno) set.
bool output_open(const std::string &name, Output *out, int *error);
// Closes the descriptor and renames the temporary file over the target.
bool output_commit(Output *out, int *error);
// Writes `bytes` as the whole of an opened output and closes it, leaving the
// temporary file to be committed later (output_commit renames it); on a
// failure the output is discarded and *error set (errno).
bool output_write_closed(Output *out, const std::string &bytes, int *error);
// Closes the descriptor and removes the temporary file.
void output_discard(Output *out);
// Writes `bytes` as the whole of an opened output and commits it; on a
// failure the output is discarded and *error set (errno).
bool output_write_all(Output *out, const std::string &bytes, int *error);
// Looks once more at the temporary files that writers held locked when this
// process's outputs' directories were swept, and removes those whose
// writers are gone by now (a batch calls it at its end).
void sweep_leftovers_again();

struct RunResult;

// A parameters file that did not load (result's status says so) but that
// libsndfile opens as audio: the arguments were given in another order. The
// cause becomes "looks like an audio file; the order is " + order, for the
// file `params_path` (a regular file; nothing else is opened twice).
// Returns true when it said so.
bool explain_audio_as_params(const std::string &params_path, const char *order,
                             RunResult *result);

// An existing, non-empty regular file that loads as a parameters file of
// either form (a keyed one only when all of it is valid: an SVG image, whose
// attributes have '=', is not one).
bool looks_like_params(const std::string &path);

// An output that is an existing parameters file, or with audio_too (a
// program that writes no audio) an existing audio file, is not written
// over: the names were given in another order. Sets result's status
// (output_unopened), file and cause ("looks like a parameters file: not
// written over", then "; the order is " + order if order is given) and
// returns true; false (result untouched) for any other output.
bool refuse_output_over(const std::string &output, bool audio_too, const char *order,
                        RunResult *result);

// Writes `bytes` as the whole of output `name` (refused if it is one of
// `inputs`); on failure fills result's status, file and cause.
bool write_output_file(const std::string &name, const std::string &bytes,
                       const std::vector<std::string> &inputs, RunResult *result);

// The signal-cleanup registry: files (a name in a directory) removed if
// the process is ended by a signal whose default action ends it (SIGINT,
// SIGTERM, SIGHUP, SIGPIPE, SIGQUIT, SIGUSR1/2, SIGALRM, SIGVTALRM, SIGPROF,
// SIGXCPU, SIGABRT, the real-time signals, and faults); it then ends by
// that signal, so a shell sees 128 + its number. Safe from several threads
// at once; false when the registry is full.
bool cleanup_register(int dir_fd, const char *name, int *slot);
void cleanup_unregister(int slot);

// Whether the process runs a single file (the default; manifest mode turns
// it off): once that run's output is renamed into place, the run has
// succeeded, and a stopping signal that comes after it lets the process
// finish and report so instead of ending it.
void set_single_run(bool single);

// True if both paths name one existing file (same device and inode: also
// through a hard or symbolic link).
bool same_file(const std::string &a, const std::string &b);
// True if `name` (not "-") is the file or pipe standard output is
// (/dev/stdout, or the file it was redirected to); a device (/dev/null, a
// terminal) does not count.
bool names_standard_output(const std::string &name);

// ------------------------------------------------------------------ memory

// For a process that runs many files at once: a reserve of memory that the
// new-handler gives back when an allocation fails, so that a run that finds
// no memory can unwind (destructors that allocate included) and fail alone
// instead of ending the process. restore_memory_reserve fills it again
// after such a failure (harmless without install_memory_reserve).
void install_memory_reserve();
void restore_memory_reserve();

// The look-ahead lines of runs going on at once share a budget (a quarter of
// the address-space limit, at most 2 GiB): hold_line_memory waits until a
// line of `bytes` fits beside those held (a line alone always goes ahead),
// release_line_memory gives it back.
void hold_line_memory(std::size_t bytes);
void release_line_memory(std::size_t bytes);

// ------------------------------------------------------------------- a run

enum class Status {
    ok = 0,
    input_unopened,     // "Error: Could not open input file"
    invalid_encoding,   // "Invalid encoding"
    same_file,          // "Error: Input and output are the same file"
    params_unopened,    // "Error: Could not open parameters file"
    params_unreadable,  // "Error: Could not read parameters file"
    params_invalid,     // "Error: Invalid parameters: " + why
    output_unopened,    // "Error: Could not open output file"
    write_failed,       // "Error: Could not write output file"
    no_memory,          // "Error: Not enough memory"
    module_failed,      // "Error: " + the module's error text (why)
    listing_failed,     // standard output could not be written (stderr only)
    target_missed,      // a loudness target not reached, and asked to be strict (stderr only)
};

// Everything one file's run found. Levels are linear (peak: largest |x|;
// the RMS is over every finite sample of the stream).
struct RunResult {
    Status status = Status::ok;
    std::string file;    // the file the failure concerns
    std::string cause;   // its cause, for "program: file: cause"
    std::string why;     // params_invalid, module_failed: the rest of the fixed line
    std::vector<std::string> warnings;  // lines for standard error after "program: "

    std::string input, output;
    int rate = 0;
    int channels = 0;
    long long samples_in = 0;   // input samples read
    long long samples_out = 0;  // samples written (the drain and a completed frame included)
    double peak_in = 0.0, peak_out = 0.0;
    double sum_squares_in = 0.0, sum_squares_out = 0.0;  // finite samples only
    long long clipped = 0;      // output samples beyond +-1.0 in an integer encoding
    long long nonfinite = 0;    // NaN or infinite input samples
    long long nonfinite_out = 0;  // and output samples (measured runs only)
    bool has_gain = false;      // the fields below are set (a dynamics run)
    // The gain as the input had it (GainWatch): the smallest smoothed gain
    // factor while the signal was above the gate threshold, and apart from
    // it the smallest where it was below; the drain counts in neither.
    bool above_gate = false;    // some of the signal was above the gate threshold
    double min_gain = 1.0;      // the smallest gain there
    long long min_gain_at = 0;  // its stream index (samples)
    bool below_gate = false;    // some of it was below
    double gate_min_gain = 1.0;
    long long gate_min_gain_at = 0;
    long long gain_computations[6] = {};  // by DRCRegion
    double seconds = 0.0;       // wall time of the run
    // How the input ended, for a run that read it (the output then holds
    // what was read): whole; short of what its header announces, or with a
    // header its writer never finalised (still being written); or at a
    // decoder error in the middle of the stream. Each is also a warning.
    enum class InputEnd { whole, short_of_header, decoder_error };
    InputEnd input_end = InputEnd::whole;
    std::string input_end_cause;  // how it ended, when not whole (also in the warning)

    // Loudness (RunRequest::loudness_in, loudness_out): the input's, and the
    // output's as it goes to the file (after every stage).
    bool has_loudness_in = false, has_loudness_out = false;
    LoudnessFigures loudness_in = {}, loudness_out = {};
    // A run to a loudness target (levelride --target-lufs): the target, the
    // static gain that was applied for it and whether the output is within
    // the tolerance of it; `target_note` says what it reached otherwise.
    bool has_target = false;
    double target_lufs = 0.0;
    double target_gain_db = 0.0;
    bool target_met = false;
    std::string target_note;
    bool discarded = false;  // before_commit discarded the output
    int passes = 0;  // reads of the input the run took (the analysis passes and the writing one)

    // The true-peak ceiling (RunRequest::ceiling on): its setting, its
    // largest reduction, its latency (in the output's length), and with
    // `measure` the output's true peak by the limiter's own 16x meter,
    // before the rounding to the output's encoding (which the limiter's
    // threshold leaves room for).
    bool has_ceiling = false;
    double ceiling_dbtp = 0.0;
    double ceiling_reduction_db = 0.0;
    int ceiling_latency_frames = 0;
    bool has_ceiling_peak = false;
    double ceiling_peak = 0.0;  // linear
};

// What a program processes: set up once the input is open, then called per
// block on views into the file pair's batches.
struct Stage {
    void *state = nullptr;
    // Reads the program's settings for this input (rate, channels in
    // `info`), checks them and allocates everything the run needs; on
    // failure fills result's status, file and cause. Sets the drain length
    // and the silence value. Called before any output exists.
    bool (*prepare)(void *state, const SF_INFO &info, RunResult *result,
                    long long *drain_samples, double *silence) = nullptr;
    // The block itself (as AudioStream::process).
    int (*process)(void *state, const double *in, int length, double *out,
                   int *error_code) = nullptr;
    // After the stream, success or not: statistics into result, release.
    void (*finish)(void *state, RunResult *result) = nullptr;
    // After prepare, for a stream in blocks of block_samples: how many
    // samples (whole blocks) the stage takes in one call where it takes
    // more than a block (a run without the true-peak ceiling hands it as
    // many where the batches allow); such a call returns as many as it was
    // given, and the observers still see the blocks one by one. nullptr or
    // 0: a block at a time.
    int (*span)(void *state, int block_samples) = nullptr;
};

// Sees every block after it was processed (in: nullptr during the drain).
struct BlockObserver {
    void (*observe)(void *context, const double *in, int in_length, const double *out,
                    int out_length) = nullptr;
    void *context = nullptr;
};

// Files a run writes beside its output (levelride's picture and trace). They
// are committed with the output, so that a failure of any of them leaves
// every existing file as it was: once the stream has ended, `write` writes
// them whole without putting them in place (false: the failure in the
// result); once the output is closed, `commit` puts them in place, just
// before the output's own rename; after any failure `discard` removes them.
struct SideOutputs {
    bool (*write)(void *context, RunResult *result) = nullptr;
    bool (*commit)(void *context, RunResult *result) = nullptr;
    void (*discard)(void *context) = nullptr;
    void *context = nullptr;
};

// The true-peak ceiling after the stage and the static gain (truepeak.h):
// a look-ahead limiter that holds the output's true peak, as written in the
// output's encoding, at or under `dbtp`. It delays the output by its
// latency (the drain gives it back). Off: nothing of it runs, and the
// samples reach the encoding exactly as the gain left them.
struct CeilingOptions {
    bool on = false;
    double dbtp = -1.0;        // -30 ... 0 (checked by the caller, refused here too)
    double release_ms = 60.0;  // 25 ... 10000
};

// "" when `dbtp` is a ceiling the limiter takes (-30 ... 0 dBTP), else the
// refusal naming `what` (the option or key) and the value as given.
std::string ceiling_refusal(const std::string &what, const std::string &given, double dbtp);
// The same for a release time (25 ms ... 10 s).
std::string release_refusal(const std::string &what, const std::string &given, double ms);

struct RunRequest {
    std::string input;    // "-": standard input
    std::string output;   // "-": standard output
    std::vector<std::string> other_inputs;  // never written over (a parameters file)
    Stage stage;
    bool measure = false;   // peaks and RMS into the result
    bool progress = false;  // a progress line where standard error is a terminal
    BlockObserver observer;
    // The figures of the input's and the output's loudness meters
    // (LOUDNESS_* flags; 0: no meter).
    unsigned loudness_in = 0;
    unsigned loudness_out = 0;
    // The output's meter, when the caller keeps it past the run (to pool the
    // loudness of several runs); else the run has its own.
    loudness::StreamLoudness *loudness_out_meter = nullptr;
    // The output's meter first takes as many frames of silence as the
    // true-peak ceiling delays a written output (its latency at the input's
    // rate): an analysis pass without the ceiling is then measured in the
    // same 400 ms gating blocks as the writing pass after it. A short or
    // quiet file's integrated loudness moves by a tenth of a LU and more
    // when its blocks shift by those few milliseconds (a block crosses a
    // gate), which would cost the loudness target a trial.
    bool loudness_out_ceiling_lead = false;
    // A static gain applied to every sample after the stage (1.0: none, and
    // the samples are left exactly as the stage wrote them).
    double gain = 1.0;
    // The ceiling after the gain (a writing run or an analysis pass alike).
    CeilingOptions ceiling;
    // Called once the output is complete and before it replaces the target:
    // false discards it (the run then says why through the result, or sets
    // RunResult::discarded for a trial the caller runs again).
    std::function<bool(RunResult *result)> before_commit;
    SideOutputs side_outputs;
};

// One file's run in steps, for a program that does its own processing
// between the opening and the finish (lagpeek); run_file does all three.
// The request must outlive the run. Runs share nothing but the signal
// registry: several may go on at once, one per thread (leave their
// progress off).
struct PostChain;  // the stage, the gain and the ceiling as one step (run.cpp)

struct Run {
    const RunRequest *request = nullptr;
    std::shared_ptr<PostChain> chain;  // set up by run_begin once the stage is prepared
    AudioPair pair = {};
    Output output;
    SF_INFO input_info = {};  // as the input's open found it (the output's open rewrites the pair's)
    long long drain_samples = 0;
    double silence = 0.0;
    bool stage_prepared = false;
    RunResult result;
    double started = 0.0;
};

// Opens the input, checks the output against the inputs, prepares the
// stage, opens the output and starts it in the input's format. false: the
// failure is in run->result and nothing is left open or created.
bool run_begin(const RunRequest &request, Run *run);
// The stage over the whole input and its drain.
bool run_stream(Run *run);
// Finishes the pair and commits the output (discards it after a failure).
// Returns the result.
RunResult run_end(Run *run);

RunResult run_file(const RunRequest &request);

// The request's stage (and gain) over the whole input and its drain with no
// output at all: the observer and the meters see every block, the result
// has the counts and figures. An analysis pass for a run that needs the
// whole stream's figures before it writes; the stage is prepared and
// finished as in a writing run. The input must be a file that can be read
// again (not standard input).
RunResult run_analysis(const RunRequest &request);

// Whether runs read and write their files in two background threads beside
// the processing (the default). A caller that runs several files at once in
// threads turns it off: the files already overlap one another, and the two
// threads per file would only cost system time. Set before the runs start.
void set_background_io(bool on);

// The same for the runs of the calling thread alone, over what
// set_background_io says: 1 on, 0 off, -1 as set_background_io says (the
// default). A caller that runs many files at once gives the two threads
// back to a file that alone outlasts the others' share of the work, so
// the cores that would wait for it at the end help it along.
void set_thread_background_io(int on);

// What a WAV or AIFF file's header says of its length, against the file
// (header_length.cpp), for `info` as libsndfile's open found it. Other containers, a pipe, an encoding without a fixed
// frame size: nothing checked.
struct HeaderLength {
    bool checked = false;         // the header's data chunk was found in a regular file
    bool placeholder = false;     // its size is a writer's placeholder: never finalised
    long long declared_frames = -1;  // >= 0: the frames it claims, more than the file holds
};
HeaderLength header_length(const std::string &path, const SF_INFO &info);

// Opens an input ("-": standard input) only to read its header into `info`,
// and closes it; a failure fills result's status, file and cause as
// run_begin does.
bool read_input_info(const std::string &input, SF_INFO *info, RunResult *result);

// For a program whose result is a listing on standard output: flushes it,
// and when it did not reach standard output fills result's status
// (listing_failed), file and cause. Returns whether it did.
bool check_listing(RunResult *result);

// Prints a result: its warnings, then for a failure the fixed line and the
// "program: file: cause" line, and the report when asked. Returns the exit
// status: 0, or 1 for a failure.
int report_result(const CommandLine &command_line, const RunResult &result);

// The fixed line of a failed result, without its line break ("" for ok).
std::string fixed_text(const RunResult &result);

// The run report alone (on standard error).
void print_report(const RunResult &result);

}  // namespace frontend

#endif  // SOUNDKIT_FRONTEND_H
