// SPDX-License-Identifier: ISC
#include "batch_mode.h"

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "batch.h"
#include "journal.h"

#ifndef SOUNDKIT_VERSION
#define SOUNDKIT_VERSION "unknown"
#endif

namespace batch {

namespace {

using nlohmann::ordered_json;

ordered_json result_object(const FileRun &run, const std::string &input,
                           const std::string &output, const char *status);

std::string dump(const ordered_json &j) {
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

double wall_seconds() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// A file's size and modification time (nanoseconds since the epoch); false
// when it cannot be stat'ed.
bool identity(const std::string &path, long long *size, long long *mtime_ns) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    *size = static_cast<long long>(st.st_size);
    *mtime_ns = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    return true;
}

// What a run's journal records of a pair besides its result, and what a
// resume compares: the input's identity, the parameters file's hash, the
// options that change the output's bytes, and the output's size and hash.
struct JournalContext {
    Journal journal;
    bool verify = false;
    ordered_json params_file_hash = nullptr;  // null: no parameters file
    std::string options;
};

ordered_json journal_identity(const JournalContext &c, const std::string &input,
                              const std::string &output, bool wrote_output) {
    ordered_json id;
    long long size = 0, mtime = 0;
    const bool have = identity(input, &size, &mtime);
    id["input_size"] = have ? ordered_json(size) : nullptr;
    id["input_mtime_ns"] = have ? ordered_json(mtime) : nullptr;
    std::string hash;
    id["input_hash"] = c.verify && file_hash(input, &hash) ? ordered_json(hash) : nullptr;
    id["params_file_hash"] = c.params_file_hash;
    id["options"] = c.options;
    long long out_size = 0, out_mtime = 0;
    const bool have_output = wrote_output && identity(output, &out_size, &out_mtime);
    id["output_size"] = have_output ? ordered_json(out_size) : nullptr;
    id["output_hash"] = have_output && file_hash(output, &hash) ? ordered_json(hash) : nullptr;
    return id;
}

// The record of `output` if it tells that the pair is done: a run with the
// same input (size, modification time, and with --verify its content),
// parameters file and options that wrote the output that is on disk now
// (its size and hash), and succeeded (a short input too with
// --accept-short). Else null.
// A record's field, null where it has none.
ordered_json field(const ordered_json &j, const char *key) {
    const auto found = j.find(key);
    return found == j.end() ? ordered_json(nullptr) : *found;
}

ordered_json journal_done(JournalContext &c, const Settings &settings, const std::string &input,
                          const std::string &output) {
    const std::string line = c.journal.record_for(output);
    if (line.empty()) return nullptr;
    ordered_json rec = ordered_json::parse(line, nullptr, false);
    if (!rec.is_object() || !field(rec, "journal").is_object()) return nullptr;
    const ordered_json recorded = rec["journal"];
    const ordered_json status = field(rec, "status");
    if (field(rec, "input") != ordered_json(input)) return nullptr;
    if (!(status == "ok" || (status == "short-input" && settings.accept_short))) return nullptr;
    long long size = 0, mtime = 0;
    if (!identity(input, &size, &mtime) || field(recorded, "input_size") != ordered_json(size) ||
        field(recorded, "input_mtime_ns") != ordered_json(mtime)) {
        return nullptr;
    }
    std::string hash;
    if (c.verify && (!file_hash(input, &hash) || field(recorded, "input_hash") != ordered_json(hash))) {
        return nullptr;
    }
    if (field(recorded, "params_file_hash") != c.params_file_hash ||
        field(recorded, "options") != ordered_json(c.options)) {
        return nullptr;
    }
    if (!identity(output, &size, &mtime) || field(recorded, "output_size") != ordered_json(size) ||
        !file_hash(output, &hash) || field(recorded, "output_hash") != ordered_json(hash)) {
        return nullptr;
    }
    return rec;
}

// The closing record: the pairs by status, the frames, the wall time.
struct Totals {
    std::mutex mutex;
    std::map<std::string, long> statuses;
    long pairs = 0;
    long long frames_in = 0, frames_out = 0;
    void add(const std::string &status, const ordered_json &record) {
        std::lock_guard<std::mutex> lock(mutex);
        ++pairs;
        ++statuses[status];
        if (record.contains("frames_in") && record["frames_in"].is_number_integer()) {
            frames_in += record["frames_in"].get<long long>();
        }
        if (record.contains("frames_out") && record["frames_out"].is_number_integer()) {
            frames_out += record["frames_out"].get<long long>();
        }
    }
};

ordered_json summary_record(Totals &t, double seconds) {
    ordered_json j;
    j["record"] = "summary";
    j["pairs"] = t.pairs;
    ordered_json counts = ordered_json::object();
    for (const char *status : {"ok", "skipped", "short-input", "bad-input", "bad-parameters",
                               "output-error"}) {
        const auto found = t.statuses.find(status);
        counts[status] = found == t.statuses.end() ? 0 : found->second;
    }
    j["statuses"] = counts;
    j["frames_in"] = t.frames_in;
    j["frames_out"] = t.frames_out;
    j["seconds"] = seconds;
    j["version"] = SOUNDKIT_VERSION;
    return j;
}

// Files at once: each holds a temporary output in the front end's cleanup
// registry (256 entries) and three descriptors.
constexpr long kMaxJobs = 256;

ordered_json dbfs(double amplitude) {
    if (!(amplitude > 0.0) || !std::isfinite(amplitude)) return nullptr;
    return 20.0 * std::log10(amplitude);
}

// The largest inputs first: on several workers a long file started last
// would keep one busy while the others have nothing left to do. (Sizes are
// a fair measure of the work; a missing input sorts last and fails fast.)
void largest_first(std::vector<Pair> *pairs) {
    std::vector<std::pair<long long, std::size_t>> order;
    order.reserve(pairs->size());
    for (std::size_t i = 0; i < pairs->size(); ++i) {
        struct stat st;
        const long long size = stat((*pairs)[i].input.c_str(), &st) == 0 ? st.st_size : -1;
        order.emplace_back(size, i);
    }
    std::stable_sort(order.begin(), order.end(),
                     [](const auto &a, const auto &b) { return a.first > b.first; });
    std::vector<Pair> sorted;
    sorted.reserve(pairs->size());
    for (const auto &o : order) sorted.push_back(std::move((*pairs)[o.second]));
    pairs->swap(sorted);
}

// One pair's lines on standard error and output stay together.
std::mutex report_mutex;

// A run whose input ended early still wrote what it read: that is the
// status, and it fails the manifest (a short input only without
// --accept-short).
int input_end_status(const Settings &settings, const frontend::RunResult &r) {
    using End = frontend::RunResult::InputEnd;
    if (r.status != frontend::Status::ok || r.input_end == End::whole) return 0;
    return r.input_end == End::short_of_header && settings.accept_short ? 0 : 1;
}

int report(const frontend::CommandLine &command_line, const Settings &settings,
           const FileRun &run, const ordered_json &object) {
    const frontend::RunResult &r = run.result;
    if (!settings.json) {
        std::lock_guard<std::mutex> lock(report_mutex);
        const int status = frontend::report_result(command_line, r);
        if (settings.manifest_given && input_end_status(settings, r) != 0) return 1;
        return status;
    }
    // Standard output carries the JSON alone; warnings and causes still go
    // to standard error for whoever watches the run.
    {
        std::lock_guard<std::mutex> lock(report_mutex);
        for (const std::string &warning : r.warnings) frontend::say("", warning);
        if (r.status != frontend::Status::ok && !r.cause.empty()) frontend::say(r.file, r.cause);
        if (command_line.report) frontend::print_report(r);
    }
    emit_line(dump(object));
    if (input_end_status(settings, r) != 0) return 1;
    return r.status == frontend::Status::ok ? 0 : 1;
}

// A skipped pair: with --json its line, which carries the figures the
// journal recorded for it (`record`; without a journal, null ones).
void report_skipped(const frontend::CommandLine &command_line, const Settings &settings,
                    const std::string &output, ordered_json record) {
    if (settings.json) {
        record.erase("journal");
        record["recorded_status"] = record["status"];
        record["status"] = "skipped";
        record["message"] = "output up to date";
        record["seconds"] = nullptr;
        emit_line(dump(record));
    } else if (!command_line.quiet) {
        std::lock_guard<std::mutex> lock(report_mutex);
        frontend::say(output, "up to date, skipped");
    }
}

}  // namespace

int parse_command_line(const frontend::Program &program, int manifest_arguments, int argc,
                       char **argv, frontend::CommandLine *command_line, Settings *settings) {
    std::vector<frontend::Option> options;
    if (program.options != nullptr) {
        for (const frontend::Option *o = program.options; o->name != nullptr; ++o) {
            options.push_back(*o);
        }
    }
    Settings &s = *settings;
    options.push_back({"manifest", 0, "LIST",
                       "the pairs of LIST, 'input<TAB>output' a line ('-': standard input)",
                       &s.manifest_given, &s.manifest, manifest_arguments});
    options.push_back({"jobs", 'j', "N", "with --manifest: N files at once (0: one per processor)",
                       &s.jobs_given, &s.jobs});
    options.push_back({"shard", 0, "I/N",
                       "with --manifest: only the pairs whose number modulo N is I",
                       &s.shard_given, &s.shard});
    options.push_back({"skip-existing", 0, nullptr,
                       "skip a pair whose output is up to date (as make decides)",
                       &s.skip_existing, nullptr});
    options.push_back({"accept-short", 0, nullptr,
                       "with --manifest or --json: a short input does not fail the run",
                       &s.accept_short, nullptr});
    options.push_back({"json", 0, nullptr, "one JSON line per file on standard output",
                       &s.json, nullptr});
    options.push_back({"journal", 0, "FILE",
                       "append each finished pair's record to FILE, flushed to the disk; with "
                       "--skip-existing skip only what FILE shows done",
                       &s.journal_given, &s.journal});
    options.push_back({"verify", 0, nullptr,
                       "with --journal: record and compare the inputs' content hashes too",
                       &s.verify, nullptr});
    options.push_back({nullptr, 0, nullptr, nullptr, nullptr, nullptr});

    frontend::Program with_batch = program;
    with_batch.options = options.data();
    const int done = frontend::parse_command_line(with_batch, argc, argv, command_line);
    if (done >= 0) return done;

    if (s.verify && !s.journal_given) return frontend::usage_error("--verify goes with --journal");
    if (s.journal_given && s.journal.empty()) return frontend::usage_error("--journal wants a file");
    // The program's own options that change the bytes of an output (not the
    // side files, not the single run's names), as the journal records them.
    static const char *const kNotBytes[] = {"show-params", "plot", "trace", "input", "output"};
    s.options_text.clear();
    if (program.options != nullptr) {
        for (const frontend::Option *o = program.options; o->name != nullptr; ++o) {
            if (o->flag == nullptr || !*o->flag ||
                std::find_if(std::begin(kNotBytes), std::end(kNotBytes), [&](const char *n) {
                    return std::string(n) == o->name;
                }) != std::end(kNotBytes)) {
                continue;
            }
            if (!s.options_text.empty()) s.options_text += ' ';
            s.options_text += std::string("--") + o->name;
            if (o->value_name != nullptr && o->value != nullptr) s.options_text += "=" + *o->value;
        }
    }

    if (!s.manifest_given) {
        if (s.jobs_given || s.shard_given) {
            return frontend::usage_error("--jobs and --shard go with --manifest");
        }
        return -1;
    }
    for (const auto &option : s.single_run_options) {
        if (*option.second) {
            return frontend::usage_error(std::string(option.first) +
                                         " names a single run's file; with --manifest the pairs "
                                         "come from LIST");
        }
    }
    long jobs = 0;
    if (!whole_number(s.jobs, &jobs) || jobs > kMaxJobs) {
        return frontend::usage_error("--jobs wants a whole number from 0 to " +
                                     std::to_string(kMaxJobs) + ", not '" + s.jobs + "'");
    }
    Shard shard;
    if (s.shard_given && !shard_parse(s.shard.c_str(), &shard)) {
        return frontend::usage_error("--shard wants I/N with whole numbers 0 <= I < N, not '" +
                                     s.shard + "'");
    }
    return -1;
}

int run(const frontend::CommandLine &command_line, const Settings &settings,
        const std::string &input, const std::string &output, const char *params_path,
        const RunPair &run_pair) {
    const double started = wall_seconds();
    // The JSON and the journal carry the peaks and the gain, so they measure.
    const bool journaled = !settings.journal.empty();
    const bool measure = settings.json || command_line.report || journaled;
    if (!settings.manifest_given && output == "-" && (settings.json || journaled)) {
        return frontend::usage_error(settings.json
                                         ? "--json writes to standard output, which carries the "
                                           "audio here"
                                         : "--journal records the output's size and hash, which "
                                           "standard output has not");
    }
    JournalContext jc;
    if (journaled) {
        std::string error;
        if (!jc.journal.open(settings.journal, &error)) {
            frontend::say("", error);
            return 1;
        }
        jc.verify = settings.verify;
        jc.options = settings.options_text;
        std::string hash;
        if (params_path != nullptr && file_hash(params_path, &hash)) jc.params_file_hash = hash;
    }
    Totals totals;

    // One pair, skipped or run; 1 when it counts as failed.
    auto one_pair = [&](const std::string &in, const std::string &out, bool progress) -> int {
        if (settings.skip_existing) {
            ordered_json done = nullptr;
            if (journaled) {
                done = journal_done(jc, settings, in, out);
            } else if (output_up_to_date(out, in, params_path)) {
                FileRun none;
                none.result.input = in;
                none.result.output = out;
                done = result_object(none, in, out, "skipped");
            }
            if (!done.is_null()) {
                report_skipped(command_line, settings, out, done);
                totals.add("skipped", done);
                return 0;
            }
        }
        const FileRun run = run_pair(in, out, measure, progress);
        const char *status = result_status(run.result);
        const ordered_json object = result_object(run, in, out, status);
        int failed = 0;
        // The record is on the disk before the pair counts as done.
        if (journaled) {
            ordered_json record = object;
            record["seconds"] = nullptr;  // records of a resumed run equal a clean run's
            record["journal"] =
                journal_identity(jc, in, out, run.result.status == frontend::Status::ok);
            std::string error;
            if (!jc.journal.append(out, dump(record), &error)) {
                std::lock_guard<std::mutex> lock(report_mutex);
                frontend::say("", error);
                failed = 1;
            }
        }
        totals.add(status, object);
        return report(command_line, settings, run, object) | failed;
    };

    if (!settings.manifest_given) return one_pair(input, output, !command_line.quiet);

    // Many runs: one pair's output in place is not the end of the work.
    frontend::set_single_run(false);
    std::vector<Pair> pairs;
    std::string error;
    if (!manifest_read(settings.manifest, &pairs, &error) ||
        !manifest_check_outputs(pairs, settings.manifest, params_path, &error)) {
        frontend::say("", error);
        return 1;
    }
    if (settings.shard_given) {
        Shard shard;
        shard_parse(settings.shard.c_str(), &shard);  // checked with the command line
        pairs = shard_select(pairs, shard);
    }
    const int workers =
        static_cast<int>(std::min<long>(worker_count(std::atoi(settings.jobs.c_str())), kMaxJobs));
    if (workers > 1) {
        largest_first(&pairs);
        frontend::set_background_io(false);  // the files overlap one another
    }
    if (settings.before_pairs) {
        const int status = settings.before_pairs(pairs, workers);
        if (status >= 0) return status;
    }

    std::mutex count_mutex;
    long failed = 0;
    run_all(pairs.size(), workers, [&](std::size_t i) {
        // No progress line: the runs of several threads would share it.
        if (one_pair(pairs[i].input, pairs[i].output, false) != 0) {
            std::lock_guard<std::mutex> lock(count_mutex);
            ++failed;
        }
    });
    const ordered_json summary = summary_record(totals, wall_seconds() - started);
    if (journaled && !jc.journal.append("", dump(summary), &error)) {
        frontend::say("", error);
        failed += failed == 0 ? 1 : 0;
    }
    if (settings.json) emit_line(dump(summary));
    if (!command_line.quiet) {
        const long skipped = summary["statuses"]["skipped"].get<long>();
        const long done = static_cast<long>(pairs.size()) - failed - skipped;
        frontend::say(settings.manifest, std::to_string(pairs.size()) + " pairs: " +
                                             std::to_string(done) + " done, " +
                                             std::to_string(skipped) + " skipped, " +
                                             std::to_string(failed) + " failed");
    }
    return failed == 0 ? 0 : 1;
}

frontend::RunRequest pair_request(const std::string &input, const std::string &output,
                                  bool measure, bool progress, const frontend::Stage &stage) {
    frontend::RunRequest request;
    request.input = input;
    request.output = output;
    request.stage = stage;
    request.measure = measure;
    request.progress = progress;
    return request;
}

std::string params_text(const LevelrideParams &p) {
    char text[15 * 26];
    std::snprintf(text, sizeof text,
                  "%.17g %d %.17g %.17g %.17g %.17g %.17g %.17g %.17g %.17g %.17g %.17g %.17g "
                  "%.17g %.17g",
                  p.d, p.srr, p.at, p.rt, p.tav, p.nt, p.et, p.ct, p.lt, p.nr, p.er, p.cr, p.lr,
                  p.gf, p.h);
    return text;
}

const char *result_status(const frontend::RunResult &r) {
    using End = frontend::RunResult::InputEnd;
    if (r.status != frontend::Status::ok) return status_class(r.status);
    if (r.input_end == End::short_of_header) return "short-input";
    if (r.input_end == End::decoder_error) return "bad-input";
    return "ok";
}

const char *status_class(frontend::Status status) {
    switch (status) {
        case frontend::Status::ok:
            return "ok";
        case frontend::Status::input_unopened:
        case frontend::Status::invalid_encoding:
            return "bad-input";
        case frontend::Status::params_unopened:
        case frontend::Status::params_unreadable:
        case frontend::Status::params_invalid:
            return "bad-parameters";
        case frontend::Status::target_missed:
            return "target-missed";
        default:
            // The output could not be made: it names an input, cannot be
            // created or written, or the run failed on the way.
            return "output-error";
    }
}

std::string result_json(const FileRun &run, const std::string &input, const std::string &output,
                        const char *status) {
    return dump(result_object(run, input, output, status));
}

namespace {

ordered_json result_object(const FileRun &run, const std::string &input,
                           const std::string &output, const char *status) {
    const frontend::RunResult &r = run.result;
    // The figures of every run that wrote its output (a short input's too).
    const bool ok = r.status == frontend::Status::ok && std::string(status) != "skipped";
    const bool opened = r.channels > 0;
    ordered_json j;
    j["input"] = input;
    j["output"] = output;
    j["status"] = status;
    j["message"] = std::string(status) == "skipped" ? "output up to date"
                                                     : frontend::fixed_text(r);
    std::string cause = r.cause.empty() ? "" : (r.file.empty() ? r.cause : r.file + ": " + r.cause);
    if (r.status == frontend::Status::ok && !r.input_end_cause.empty()) {
        cause = input + ": " + r.input_end_cause;
    }
    j["cause"] = cause;
    j["frames_in"] = opened && ok ? ordered_json(r.samples_in / r.channels) : nullptr;
    j["frames_out"] = opened && ok ? ordered_json(r.samples_out / r.channels) : nullptr;
    j["sample_rate"] = opened ? ordered_json(r.rate) : nullptr;
    j["channels"] = opened ? ordered_json(r.channels) : nullptr;
    j["peak_in_dbfs"] = ok ? dbfs(r.peak_in) : nullptr;
    j["peak_out_dbfs"] = ok ? dbfs(r.peak_out) : nullptr;
    j["max_gain_reduction_db"] = nullptr;
    if (ok && r.has_gain && r.min_gain > 0.0) {
        j["max_gain_reduction_db"] = -20.0 * std::log10(r.min_gain) + 0.0;  // + 0.0: no "-0.0"
    }
    j["clipped_samples"] = ok ? ordered_json(r.clipped) : nullptr;
    j["nonfinite_samples"] = ok ? ordered_json(r.nonfinite) : nullptr;
    j["seconds"] = std::string(status) == "skipped" ? ordered_json(nullptr) : ordered_json(r.seconds);
    // Loudness: null where a stream has none (silent, too short), with the
    // reason in loudness_note.
    std::string note;
    const auto integrated = [&](bool has, const LoudnessFigures &f, const char *which) {
        if (!ok || !has) return ordered_json(nullptr);
        if (f.status != LOUDNESS_MEASURED) {
            note += std::string(note.empty() ? "" : "; ") + which + ": no integrated loudness (" +
                    loudness_status_text(f.status) + ")";
            return ordered_json(nullptr);
        }
        return ordered_json(f.integrated_lufs);
    };
    j["input_lufs"] = integrated(r.has_loudness_in, r.loudness_in, "input");
    j["output_lufs"] = integrated(r.has_loudness_out, r.loudness_out, "output");
    j["loudness_range_lu"] = ok && r.has_loudness_out && r.loudness_out.has_range
                                 ? ordered_json(r.loudness_out.range_lu)
                                 : nullptr;
    j["output_true_peak_dbtp"] = ok && r.has_loudness_out && r.loudness_out.has_true_peak
                                     ? dbfs(r.loudness_out.true_peak)
                                     : nullptr;
    j["target_lufs"] = r.has_target ? ordered_json(r.target_lufs) : nullptr;
    j["target_met"] = r.has_target ? ordered_json(ok && r.target_met) : nullptr;
    if (!r.target_note.empty()) note += (note.empty() ? "" : "; ") + r.target_note;
    j["loudness_note"] = note;
    j["version"] = SOUNDKIT_VERSION;
    j["params_hash"] =
        run.params_text.empty() ? ordered_json(nullptr) : ordered_json("fnv1a64:" + fnv1a64_hex(run.params_text));
    return j;
}

}  // namespace

}  // namespace batch
