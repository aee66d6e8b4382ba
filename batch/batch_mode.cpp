// SPDX-License-Identifier: ISC
#include "batch_mode.h"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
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

// Whether `text` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing beyond U+10FFFF).
bool utf8_valid(const std::string &text) {
    const auto *p = reinterpret_cast<const unsigned char *>(text.data());
    const auto *end = p + text.size();
    while (p < end) {
        const unsigned c = *p;
        int more = 0;
        unsigned low = 0x80, high = 0xbf;  // the range of the second byte
        if (c < 0x80) {
            ++p;
            continue;
        } else if (c >= 0xc2 && c <= 0xdf) {
            more = 1;
        } else if (c >= 0xe0 && c <= 0xef) {
            more = 2;
            if (c == 0xe0) low = 0xa0;
            if (c == 0xed) high = 0x9f;
        } else if (c >= 0xf0 && c <= 0xf4) {
            more = 3;
            if (c == 0xf0) low = 0x90;
            if (c == 0xf4) high = 0x8f;
        } else {
            return false;
        }
        if (end - p <= more) return false;
        if (p[1] < low || p[1] > high) return false;
        for (int i = 2; i <= more; ++i) {
            if (p[i] < 0x80 || p[i] > 0xbf) return false;
        }
        p += more + 1;
    }
    return true;
}

// A file name (or a text holding one) as the JSON carries it: as it is
// when it is UTF-8; else losslessly escaped, every backslash doubled and
// every byte that is not part of a well-formed UTF-8 sequence written as
// \xHH (two lower-case hex digits), and the line's names_escaped is true.
std::string json_name(const std::string &name) {
    if (utf8_valid(name)) return name;
    std::string escaped;
    std::size_t i = 0;
    while (i < name.size()) {
        // The longest well-formed sequence that starts here, else one byte.
        std::size_t length = 0;
        for (std::size_t n = 1; n <= 4 && i + n <= name.size() && length == 0; ++n) {
            if (utf8_valid(name.substr(i, n))) length = n;
        }
        if (length == 0) {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(name[i]));
            escaped += hex;
            ++i;
        } else if (name[i] == '\\') {
            escaped += "\\\\";
            ++i;
        } else {
            escaped.append(name, i, length);
            i += length;
        }
    }
    return escaped;
}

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
    const std::string line = c.journal.record_for(json_name(output));
    if (line.empty()) return nullptr;
    ordered_json rec = ordered_json::parse(line, nullptr, false);
    if (!rec.is_object() || !field(rec, "journal").is_object()) return nullptr;
    const ordered_json recorded = rec["journal"];
    const ordered_json status = field(rec, "status");
    if (field(rec, "input") != ordered_json(json_name(input))) return nullptr;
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
                               "output-error", "target-missed"}) {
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

// The inputs' sizes in bytes, a fair measure of each pair's work (-1: a
// missing input, which fails fast).
std::vector<long long> input_sizes(const std::vector<Pair> &pairs) {
    std::vector<long long> sizes;
    sizes.reserve(pairs.size());
    for (const Pair &pair : pairs) {
        struct stat st;
        sizes.push_back(stat(pair.input.c_str(), &st) == 0 ? st.st_size : -1);
    }
    return sizes;
}

// The largest inputs first: on several workers a long file started last
// would keep one busy while the others have nothing left to do. `sizes`
// (input_sizes) is sorted with them.
void largest_first(std::vector<Pair> *pairs, std::vector<long long> *sizes) {
    std::vector<std::size_t> order(pairs->size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return (*sizes)[a] > (*sizes)[b]; });
    std::vector<Pair> sorted;
    std::vector<long long> sorted_sizes;
    sorted.reserve(pairs->size());
    sorted_sizes.reserve(pairs->size());
    for (const std::size_t o : order) {
        sorted.push_back(std::move((*pairs)[o]));
        sorted_sizes.push_back((*sizes)[o]);
    }
    pairs->swap(sorted);
    sizes->swap(sorted_sizes);
}

void largest_first(std::vector<Pair> *pairs) {
    std::vector<long long> sizes = input_sizes(*pairs);
    largest_first(pairs, &sizes);
}

// One pair's lines on standard error and output stay together.
std::mutex report_mutex;

// Pairs handed to the workers at a time, read from the list as the run
// goes: the largest inputs go first within a window, and --ordered holds a
// window's lines until all of it is done.
constexpr std::size_t kWindowPairs = 4096;

// --ordered: a thread's JSON line goes to its pair's slot, not to the output.
thread_local std::string *g_record_slot = nullptr;

struct RecordSlot {
    explicit RecordSlot(std::string *slot) { g_record_slot = slot; }
    ~RecordSlot() { g_record_slot = nullptr; }
};

void emit_record(const std::string &line) {
    if (g_record_slot != nullptr) {
        *g_record_slot = line;
    } else {
        emit_line(line);
    }
}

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
    emit_record(dump(object));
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
        emit_record(dump(record));
    } else if (!command_line.quiet) {
        std::lock_guard<std::mutex> lock(report_mutex);
        frontend::say(output, "up to date, skipped");
    }
}

// The JSON lines could not all be written (a full or closed standard
// output): said on standard error, and the run fails.
bool log_lost() {
    const int e = emit_failure();
    if (e == 0) return false;
    frontend::say("standard output", std::strerror(e));
    return true;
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
    const frontend::Option batch_options[] = {
        {"manifest", 0, "LIST",
         "the pairs of LIST, 'input<TAB>output' a line ('-': standard input)", &s.manifest_given,
         &s.manifest, manifest_arguments},
        {"jobs", 'j', "N", "with --manifest: N files at once (0: one per processor)", &s.jobs_given,
         &s.jobs},
        {"shard", 0, "I/N", "with --manifest: only the pairs whose number modulo N is I",
         &s.shard_given, &s.shard},
        {"skip-existing", 0, nullptr, "skip a pair whose output is up to date (as make decides)",
         &s.skip_existing, nullptr},
        {"accept-short", 0, nullptr,
         "with --manifest or --json: a short input does not fail the run", &s.accept_short,
         nullptr},
        {"json", 0, nullptr, "one JSON line per file on standard output", &s.json, nullptr},
        {"journal", 0, "FILE",
         "append each finished pair's record to FILE, flushed to the disk; with "
         "--skip-existing skip only what FILE shows done",
         &s.journal_given, &s.journal},
        {"ordered", 0, nullptr, "with --manifest and --json: the lines in the list's order",
         &s.ordered, nullptr},
        {"verify", 0, nullptr, "with --journal: record and compare the inputs' content hashes too",
         &s.verify, nullptr},
    };
    options.insert(options.end(), std::begin(batch_options), std::end(batch_options));
    options.push_back({nullptr, 0, nullptr, nullptr, nullptr, nullptr});

    frontend::Program with_batch = program;
    with_batch.options = options.data();
    const int done = frontend::parse_command_line(with_batch, argc, argv, command_line);
    if (done >= 0) return done;

    if (s.verify && !s.journal_given) return frontend::usage_error("--verify goes with --journal");
    // It orders the JSON lines alone (the journal takes each record as its
    // pair finishes): without them it would do nothing.
    if (s.ordered && !s.json) return frontend::usage_error("--ordered goes with --json");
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
        if (s.ordered) return frontend::usage_error("--ordered goes with --manifest");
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
    if (!settings.manifest_given && (output == "-" || frontend::names_standard_output(output)) &&
        (settings.json || journaled)) {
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
        FileRun run;
        try {
            run = run_pair(in, out, measure, progress);
        } catch (const std::bad_alloc &) {
            // A pair that cannot get memory fails alone, as an output error.
            frontend::restore_memory_reserve();
            run = FileRun{};
            run.result.status = frontend::Status::no_memory;
            run.result.input = in;
            run.result.output = out;
            run.result.file = in;
            run.result.cause = std::strerror(ENOMEM);
        }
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
            if (!jc.journal.append(json_name(out), dump(record), &error)) {
                std::lock_guard<std::mutex> lock(report_mutex);
                frontend::say("", error);
                failed = 1;
            }
        }
        totals.add(status, object);
        return report(command_line, settings, run, object) | failed;
    };

    if (!settings.manifest_given) {
        const int status = one_pair(input, output, !command_line.quiet);
        return log_lost() ? 1 : status;
    }

    // Many runs: one pair's output in place is not the end of the work, and
    // one that finds no memory must fail alone.
    frontend::set_single_run(false);
    frontend::install_memory_reserve();
    std::string error;
    Shard shard;
    if (settings.shard_given) shard_parse(settings.shard.c_str(), &shard);  // checked before
    const int workers =
        static_cast<int>(std::min<long>(worker_count(std::atoi(settings.jobs.c_str())), kMaxJobs));
    if (workers > 1) frontend::set_background_io(false);  // the files overlap one another

    // The pairs come in windows of kWindowPairs (the largest first within
    // each), read from the list as the run goes, so that a list of any
    // length takes the same memory. A list on standard input, which can be
    // read only once, is first copied into an unnamed file (the checks read
    // it twice, the run once more). An album, which measures every pair
    // before any is written, is read whole instead: its pairs' meters,
    // which it holds until the end of the measuring, outweigh their lines
    // many times over.
    const bool whole = settings.before_pairs != nullptr;
    std::string list = settings.manifest;  // what is opened; messages name settings.manifest
    struct Spool {
        int fd = -1;
        ~Spool() {
            if (fd >= 0) close(fd);
        }
    } spool;
    if (!whole && settings.manifest == "-") {
        spool.fd = spool_standard_input(&error);
        if (spool.fd < 0) {
            frontend::say("", error);
            return 1;
        }
        list = "/proc/self/fd/" + std::to_string(spool.fd);
    }
    std::vector<Pair> all;
    std::size_t all_next = 0;
    ManifestStream stream;  // this shard's pairs alone
    if (whole) {
        if (!stream.open(settings.manifest, &error, shard)) {
            frontend::say("", error);
            return 1;
        }
        for (Pair pair; stream.next(&pair, &error);) all.push_back(std::move(pair));
        if (!error.empty() || !manifest_check_outputs(all, settings.manifest, params_path, &error)) {
            frontend::say("", error);
            return 1;
        }
        if (settings.before_pairs) {
            if (workers > 1) largest_first(&all);
            const int status = settings.before_pairs(all, workers);
            if (status >= 0) return status;
        }
    } else {
        const PairSource source = [&](const std::function<void(const Pair &)> &visit,
                                      std::string *why) {
            ManifestStream pass;
            if (!pass.open(list, why, shard, settings.manifest)) return false;
            for (Pair pair; pass.next(&pair, why);) visit(pair);
            return why->empty();
        };
        struct stat st;
        const std::uint64_t expected =
            stat(list.c_str(), &st) == 0
                ? static_cast<std::uint64_t>(st.st_size) / 16 / static_cast<std::uint64_t>(shard.count)
                : 1;
        if (!manifest_check_outputs(source, expected, settings.manifest, params_path, &error) ||
            !stream.open(list, &error, shard, settings.manifest)) {
            frontend::say("", error);
            return 1;
        }
    }
    // The next window of this shard's pairs; false at the end of the list.
    std::vector<Pair> window;
    auto next_window = [&]() {
        window.clear();
        if (whole) {
            while (all_next < all.size() && window.size() < kWindowPairs) {
                window.push_back(std::move(all[all_next++]));
            }
            return !window.empty();
        }
        for (Pair pair; window.size() < kWindowPairs && stream.next(&pair, &error);) {
            window.push_back(std::move(pair));
        }
        return !window.empty();
    };

    std::mutex count_mutex;
    long failed = 0, pairs_run = 0;
    std::vector<std::string> records;  // --ordered: the window's lines, by index
    while (next_window()) {
        // A pair that alone is more than a worker's share of the window
        // would keep the others waiting at its end: it reads and writes in
        // its own two threads, on cores that would be idle by then.
        std::vector<long long> sizes;
        long long share = -1;
        if (workers > 1) {
            sizes = input_sizes(window);
            if (!settings.before_pairs) largest_first(&window, &sizes);  // an album is in order
            long long total = 0;
            for (const long long size : sizes) total += size > 0 ? size : 0;
            share = total / workers;
        }
        std::vector<std::size_t> order;  // --ordered: the window's pairs in the list's order
        if (settings.ordered) {
            records.assign(window.size(), std::string());
            order.resize(window.size());
            for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
            std::sort(order.begin(), order.end(),
                      [&](std::size_t x, std::size_t y) { return window[x].line < window[y].line; });
        }
        run_all(window.size(), workers, [&](std::size_t i) {
            RecordSlot slot(settings.ordered ? &records[i] : nullptr);
            // No exception leaves a worker (it would end the whole
            // process): a pair whose very record cannot be made for want of
            // memory is said plainly and counted, and the others go on.
            int pair_failed = 1;
            frontend::set_thread_background_io(share >= 0 && sizes[i] > share ? 1 : -1);
            try {
                // No progress line: the runs of several threads would share it.
                pair_failed = one_pair(window[i].input, window[i].output, false);
            } catch (const std::bad_alloc &) {
                frontend::restore_memory_reserve();
                std::fprintf(stderr, "%s: %s: %s\n", frontend::program_name(),
                             window[i].input.c_str(), std::strerror(ENOMEM));
            }
            if (pair_failed != 0) {
                std::lock_guard<std::mutex> lock(count_mutex);
                ++failed;
            }
        });
        for (const std::size_t i : order) {
            if (!records[i].empty()) emit_line(records[i]);
        }
        pairs_run += static_cast<long>(window.size());
    }
    frontend::sweep_leftovers_again();
    if (!error.empty()) {  // the list changed since it was checked
        frontend::say("", error);
        ++failed;
    }
    const ordered_json summary = summary_record(totals, wall_seconds() - started);
    if (journaled && !jc.journal.append("", dump(summary), &error)) {
        frontend::say("", error);
        failed += failed == 0 ? 1 : 0;
    }
    if (settings.json) emit_line(dump(summary));
    if (log_lost()) return 1;
    if (!command_line.quiet) {
        const long skipped = summary["statuses"]["skipped"].get<long>();
        const long done = pairs_run - failed - skipped;
        frontend::say(settings.manifest, std::to_string(pairs_run) +
                                             (pairs_run == 1 ? " pair: " : " pairs: ") +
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
    j["input"] = json_name(input);
    j["output"] = json_name(output);
    j["names_escaped"] = !utf8_valid(input) || !utf8_valid(output);
    j["status"] = status;
    j["message"] = std::string(status) == "skipped" ? "output up to date"
                                                     : frontend::fixed_text(r);
    std::string cause = r.cause.empty() ? "" : (r.file.empty() ? r.cause : r.file + ": " + r.cause);
    if (r.status == frontend::Status::ok && !r.input_end_cause.empty()) {
        cause = input + ": " + r.input_end_cause;
    }
    j["cause"] = json_name(cause);
    j["frames_in"] = opened && ok ? ordered_json(r.samples_in / r.channels) : nullptr;
    j["frames_out"] = opened && ok ? ordered_json(r.samples_out / r.channels) : nullptr;
    j["sample_rate"] = opened ? ordered_json(r.rate) : nullptr;
    j["channels"] = opened ? ordered_json(r.channels) : nullptr;
    j["peak_in_dbfs"] = ok ? dbfs(r.peak_in) : nullptr;
    j["peak_out_dbfs"] = ok ? dbfs(r.peak_out) : nullptr;
    // The report's figure: while the signal is above the gate threshold,
    // at least 0 (a gain above 1 there is make-up, not reduction); null
    // where it never rose above it.
    j["max_gain_reduction_db"] = nullptr;
    if (ok && r.has_gain && r.above_gate && r.min_gain > 0.0) {
        const double db = -20.0 * std::log10(r.min_gain);
        j["max_gain_reduction_db"] = db > 0.0 ? db : 0.0;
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
