// SPDX-License-Identifier: ISC
// levelride's loudness target: --target-lufs, --preset, --strict,
// --max-limiting-db, and the run that brings a file (or, with --album, a
// manifest's files together) to the target.
//
// The stages: dynamics (as without a target) -> a static gain -> the output.
// The gain needs the whole stream's loudness first, so a target run reads
// the input twice: an analysis pass measures the dynamics' output with
// libebur128 (integrated loudness and true peak), then the writing pass
// applies target - loudness and measures what it writes. It never rides
// the gain: one static gain for the whole file, or none.
#ifndef SOUNDKIT_LEVELRIDE_DELIVERY_H
#define SOUNDKIT_LEVELRIDE_DELIVERY_H

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "batch_mode.h"
#include "frontend.h"
#include "stream_loudness.h"
#include "target.h"

namespace delivery {

// Option::listing for --preset: "list" prints the presets.
int list_presets(const char *value);

// The presets, the limits and the gain rule (target/).
using target::kDefaultCeilingDbtp;
using target::kMaxTargetLufs;
using target::kMinTargetLufs;
using target::kPresets;
using target::kToleranceLu;
using target::Preset;

using target::kDefaultMaxLimitingDb;
constexpr double kMaxLimitingDb = 30.0;

// The options as the command line gives them.
struct Options {
    std::string target, preset, ceiling, max_limiting;
    bool target_given = false, preset_given = false, ceiling_given = false;
    bool max_limiting_given = false;
    bool strict = false, album = false;
};

struct Settings {
    bool target = false;  // a loudness target was asked for
    double target_lufs = 0.0;
    // The true-peak limiter: on with --ceiling-dbtp, a parameters file's
    // ceiling_dbtp, or a target (--ceiling-dbtp goes over the file's key,
    // the key over a preset's ceiling, that over -1 dBTP). A target may
    // limit, up to max_limiting_db, and lands after the limiter.
    bool ceiling_on = false;
    double ceiling_dbtp = kDefaultCeilingDbtp;
    double ceiling_release_ms = 60.0;
    // With a target: the most the ceiling may reduce the peaks by on the
    // way to it (--max-limiting-db, max_limiting_db); a target that needs
    // more is reached as far as this allows.
    double max_limiting_db = kDefaultMaxLimitingDb;
    bool max_limiting_key = false;  // the parameters file's max_limiting_db set it
    bool strict = false;
    bool album = false;
    bool report = false;  // --report: every figure of both streams
};

// Reads and checks the options; "" or the message that refuses them, naming
// the option and its value.
std::string settings_from_options(const Options &options, Settings *settings);

// Takes the stage keys (ceiling_dbtp, ceiling_release_ms, target_lufs,
// max_limiting_db) of a keyed parameters file into the settings, as far as
// the command line leaves them to it (an option goes over a key, a key over
// a preset); "" or the refusal naming the file, the key and its value. A file
// that does not read is left to the run itself to refuse.
std::string settings_from_params(const std::string &params_path, const Options &options,
                                 Settings *settings);

// The options that want a target (--strict, --album, --max-limiting-db)
// refused without one, once the parameters file's keys are in; "" or the
// refusal.
std::string check_target_settings(const Options &options, const Settings &settings);

// The ceiling a writing pass applies.
frontend::CeilingOptions ceiling_of(const Settings &settings);

// One pass over a file pair.
struct Pass {
    bool write = false;     // the writing pass; else an analysis pass (no output)
    double gain_db = 0.0;   // the static gain after the dynamics
    bool ceiling = false;   // the run's true-peak ceiling, if it has one, after the gain
    unsigned loudness_in = 0, loudness_out = 0;  // the meters' figures (LOUDNESS_*)
    loudness::StreamLoudness *keep_out = nullptr;  // an analysis pass's output meter, kept
    bool ceiling_lead = false;  // its meter aligned to the ceiling's latency (RunRequest)
    std::function<bool(frontend::RunResult *)> before_commit;
};
using RunPass = std::function<batch::FileRun(const Pass &pass)>;

// A pair's analysis: what its dynamics' output measured.
struct Analysis {
    batch::FileRun run;  // the analysis pass's result (a failure ends the pair)
    std::unique_ptr<loudness::StreamLoudness> meter;
};

// The analysis pass of one pair.
Analysis analyse(const RunPass &run_pass, const Settings &settings, bool measure);

// The pass of a run without a target: the writing pass, with the loudness
// figures when `measure`.
Pass plain_pass(const Settings &settings, bool measure);

// Whether the settings fit the run (a target reads its input twice, so not
// from standard input; --album needs a whole manifest); false with the
// message in *refusal.
bool fits_run(const Settings &settings, const batch::Settings &batch_settings,
              const std::string &single_input, std::string *refusal);

// The album's gain: its pooled loudness to the target.
struct AlbumGain {
    double gain_db = 0.0;
    double lufs = 0.0;     // the album's loudness before the gain
    bool measured = false; // the album has an integrated loudness
    bool met = false;      // the gain brings it to the target
    std::string note;      // what it reached otherwise
};

struct Album {
    std::vector<Analysis> analyses;            // by pair, as measure_album got them
    // The pairs' outputs (each is named once in a manifest), to their
    // analyses: every writing pass looks its own up.
    std::unordered_map<std::string, std::size_t> by_output;
    AlbumGain gain;
    bool on = false;
    // The analysis of the pair that writes `output`, and the album's gain
    // (both null when there is no album).
    const Analysis *analysis_of(const std::string &output) const;
    const AlbumGain *gain_of(const std::string &output) const;
};

// --album: the analysis pass of every pair on `workers` threads, then the
// album's gain (said on standard error unless `quiet`). Returns -1 to go on
// to the writing passes, or the exit status (1: --strict and the album
// cannot reach the target; nothing is written).
int measure_album(const Settings &settings, const std::vector<batch::Pair> &pairs, int workers,
                  bool measure, bool quiet,
                  const std::function<batch::FileRun(const batch::Pair &, const Pass &)> &run_pass,
                  Album *album);

// One pair to the target: its analysis (done here when `analysis` is null),
// the gain (its own, or the album's), the writing pass. `measure`: the
// figures of --report and --json.
batch::FileRun run_to_target(const Settings &settings, const RunPass &run_pass, bool measure,
                             const Analysis *analysis, const AlbumGain *album);

}  // namespace delivery

#endif  // SOUNDKIT_LEVELRIDE_DELIVERY_H
