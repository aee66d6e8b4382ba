// SPDX-License-Identifier: ISC
#include "delivery.h"

#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "keyed.h"
#include "params.h"

namespace delivery {

int list_presets(const char *value) {
    if (std::strcmp(value, "list") != 0) return -1;
    for (const Preset *p = kPresets; p->name != nullptr; ++p) {
        std::printf("%-10s %6.1f LUFS  %5.1f dBTP  %s\n", p->name, p->target_lufs, p->ceiling_dbtp,
                    p->basis);
    }
    return 0;
}

namespace {

// A plain decimal number, read whole as a keyed file's values are ("-16",
// "-16.5"; not "", "1e2x", "-0x10", "nan").
bool read_number(const std::string &text, double *value) {
    return read_decimal(text.c_str(), value) == DECIMAL_OK;
}

using target::as_given;
using target::peak_db;
std::string lufs(double value) { return target::lufs_text(value); }

}  // namespace

std::string settings_from_options(const Options &o, Settings *s) {
    *s = Settings{};
    s->strict = o.strict;
    s->album = o.album;
    if (o.preset_given) {
        const Preset *found = target::find_preset(o.preset);
        if (found == nullptr) {
            return "--preset: unknown preset '" + o.preset +
                   "' (broadcast, podcast, streaming, speech; 'list' shows them)";
        }
        s->target = true;
        s->target_lufs = found->target_lufs;
        s->ceiling_dbtp = found->ceiling_dbtp;
    }
    if (o.target_given) {
        double v = 0.0;
        if (!read_number(o.target, &v)) {
            return "--target-lufs: '" + o.target + "' is not a number (LUFS)";
        }
        if (v < kMinTargetLufs || v > kMaxTargetLufs) {
            return "--target-lufs: " + o.target + " is outside -70 ... 0 LUFS";
        }
        s->target = true;
        s->target_lufs = v;  // over a preset's
    }
    if (o.ceiling_given) {
        double v = 0.0;
        if (!read_number(o.ceiling, &v)) {
            return "--ceiling-dbtp: '" + o.ceiling + "' is not a number (dBTP)";
        }
        const std::string refusal = frontend::ceiling_refusal("--ceiling-dbtp", o.ceiling, v);
        if (!refusal.empty()) return refusal;
        s->ceiling_on = true;
        s->ceiling_dbtp = v;  // over a preset's
    }
    if (o.max_limiting_given) {
        double v = 0.0;
        if (!read_number(o.max_limiting, &v)) {
            return "--max-limiting-db: '" + o.max_limiting + "' is not a number (dB)";
        }
        if (!(v >= 0.0 && v <= kMaxLimitingDb)) {
            return "--max-limiting-db: " + o.max_limiting + " is outside 0 ... 30 dB";
        }
        s->max_limiting_db = v;
    }
    return "";
}

std::string check_target_settings(const Options &o, const Settings &s) {
    if (!s.target) {
        const char *why = o.strict               ? "--strict"
                          : o.album              ? "--album"
                          : o.max_limiting_given ? "--max-limiting-db"
                          : s.max_limiting_key   ? "max_limiting_db"
                                                 : nullptr;
        if (why != nullptr) {
            return std::string(why) +
                   " goes with a loudness target (--target-lufs, --preset or target_lufs)";
        }
    }
    return "";
}

namespace {

// The stage keys of the parameters file into the settings.
std::string stage_keys(const std::string &params_path, const Options &o, Settings *s) {
    // The keys do not depend on the stream: any rate reads them.
    constexpr int kAnyRate = 48000;
    LevelrideParams unused;
    ParamsReport report = {};
    const ParamsStatus status = params_load(params_path.c_str(), kAnyRate, 1, &unused, &report);
    if (status == PARAMS_INVALID) {
        // A ceiling key out of range is said here, before any file is
        // opened; anything else the run says with the stream it is for.
        const std::string why = report.why;
        for (const KeyedKeyInfo &key : keyed_stage_keys) {
            if (why.compare(0, std::strlen(key.name), key.name) == 0) {
                return params_path + ": " + why;
            }
        }
        return "";
    }
    if (status != PARAMS_OK || !report.keyed) return "";
    if ((report.stage_given & (1u << STAGE_KEY_TARGET_LUFS)) && !o.target_given) {
        s->target = true;
        s->target_lufs = report.stage[STAGE_KEY_TARGET_LUFS];  // over a preset's
    }
    if ((report.stage_given & (1u << STAGE_KEY_MAX_LIMITING_DB)) && !o.max_limiting_given) {
        s->max_limiting_db = report.stage[STAGE_KEY_MAX_LIMITING_DB];
        s->max_limiting_key = true;
    }
    if ((report.stage_given & (1u << STAGE_KEY_CEILING_DBTP)) && !o.ceiling_given) {
        s->ceiling_on = true;
        s->ceiling_dbtp = report.stage[STAGE_KEY_CEILING_DBTP];
    }
    if (report.stage_given & (1u << STAGE_KEY_CEILING_RELEASE_MS)) {
        s->ceiling_release_ms = report.stage[STAGE_KEY_CEILING_RELEASE_MS];
    }
    return "";
}

}  // namespace

std::string settings_from_params(const std::string &params_path, const Options &o,
                                 Settings *s) {
    const std::string refusal = stage_keys(params_path, o, s);
    // A target always runs the limiter: at the ceiling given, else the
    // preset's, else -1 dBTP.
    if (s->target) s->ceiling_on = true;
    return refusal;
}

frontend::CeilingOptions ceiling_of(const Settings &s) {
    frontend::CeilingOptions c;
    c.on = s.ceiling_on;
    c.dbtp = s.ceiling_dbtp;
    c.release_ms = s.ceiling_release_ms;
    return c;
}

namespace {

// The input's figures a run gathers: all of them for --report, the
// integrated loudness alone for --json (its input_lufs).
unsigned input_figures(const Settings &s, bool measure) {
    return !measure ? 0u : s.report ? unsigned{LOUDNESS_ALL} : unsigned{LOUDNESS_INTEGRATED};
}

}  // namespace

Analysis analyse(const RunPass &run_pass, const Settings &s, bool measure) {
    Analysis a;
    a.meter.reset(new loudness::StreamLoudness());
    Pass pass;
    pass.write = false;
    // The input's figures for the report come from this pass; the dynamics'
    // output needs its loudness for the gain, and the limiter's first
    // judgement of how much it will have to take is by the sample peak
    // (the meter always has it). No ceiling here: it acts on the gained
    // signal.
    pass.loudness_in = input_figures(s, measure);
    pass.loudness_out = LOUDNESS_INTEGRATED;
    pass.keep_out = a.meter.get();
    // Measured in the blocks of the written output, which the ceiling
    // delays: the first trial then lands where the limiter takes nothing.
    pass.ceiling_lead = s.ceiling_on;
    a.run = run_pass(pass);
    return a;
}

Pass plain_pass(const Settings &s, bool measure) {
    Pass pass;
    pass.write = true;
    pass.loudness_in = input_figures(s, measure);
    pass.loudness_out = measure ? LOUDNESS_INTEGRATED | LOUDNESS_RANGE | LOUDNESS_TRUE_PEAK : 0u;
    pass.ceiling = true;  // --ceiling-dbtp (or ceiling_dbtp) alone: limiting only
    return pass;
}

bool fits_run(const Settings &s, const batch::Settings &b, const std::string &single_input,
              std::string *refusal) {
    if (s.album && !b.manifest_given) {
        *refusal = "--album goes with --manifest (one gain for all its pairs)";
        return false;
    }
    if (s.album && b.shard_given) {
        *refusal = "--album weighs the whole manifest: it does not go with --shard";
        return false;
    }
    if (s.target && !b.manifest_given && single_input == "-") {
        *refusal = "a loudness target reads the input twice (an analysis pass, then the "
                   "writing pass): give a file, not standard input";
        return false;
    }
    return true;
}

const Analysis *Album::analysis_of(const std::string &output) const {
    if (!on) return nullptr;
    const auto found = by_output.find(output);
    return found == by_output.end() ? nullptr : &analyses[found->second];
}

const AlbumGain *Album::gain_of(const std::string &) const { return on ? &gain : nullptr; }

int measure_album(const Settings &s, const std::vector<batch::Pair> &pairs, int workers,
                  bool measure, bool quiet,
                  const std::function<batch::FileRun(const batch::Pair &, const Pass &)> &run_pass,
                  Album *album) {
    album->on = true;
    album->analyses.resize(pairs.size());
    album->by_output.clear();
    album->by_output.reserve(pairs.size());
    for (std::size_t i = 0; i < pairs.size(); ++i) album->by_output.emplace(pairs[i].output, i);
    batch::run_all(pairs.size(), workers, [&](std::size_t i) {
        album->analyses[i] = analyse(
            [&](const Pass &pass) { return run_pass(pairs[i], pass); }, s, measure);
    });

    std::vector<const LoudnessMeter *> meters;
    double peak = -HUGE_VAL;
    size_t failed = 0;
    for (const Analysis &a : album->analyses) {
        if (a.run.result.status != frontend::Status::ok) ++failed;
        if (a.run.result.status != frontend::Status::ok || !a.meter->started()) continue;
        meters.push_back(a.meter->meter());
        if (a.run.result.has_loudness_out) peak = std::fmax(peak, peak_db(a.run.result.loudness_out));
    }
    AlbumGain &g = album->gain;
    LoudnessFigures f;
    if (loudness_figures_of_all(meters.data(), static_cast<int>(meters.size()), &f) != 0) {
        frontend::say("", "album: no memory to pool the files' loudness");
        return 1;
    }
    if (meters.empty() && failed > 0) {
        // Nothing was measured because nothing could be run: the pooled
        // meter's own cause (no blocks) would not be the true one.
        g.note = "album: not measured: none of its files could be processed (each one's cause "
                 "follows)";
    } else if (f.status != LOUDNESS_MEASURED) {
        g.note = std::string("album: no integrated loudness (") + loudness_status_text(f.status) +
                 "): written unchanged apart from the ceiling";
    } else {
        g.measured = true;
        g.lufs = f.integrated_lufs;
        // One gain for every file; the ceiling limits each file on its own,
        // and the album's loudest peak sets how far the gain may go within
        // max_limiting_db of limiting.
        g.gain_db = s.target_lufs - f.integrated_lufs;
        g.met = true;
        const double room = s.ceiling_dbtp + s.max_limiting_db - peak;
        if (std::isfinite(peak) && g.gain_db > room) {
            g.gain_db = room;
            g.met = false;
            g.note = "album: reached " + lufs(f.integrated_lufs + g.gain_db) + " of " +
                     as_given(s.target_lufs) + " LUFS: the ceiling allows no more";
        }
    }
    if (!g.met && s.strict) {
        // Nothing is written: not "written unchanged apart from the ceiling".
        frontend::say("", g.note.substr(0, g.note.find(": written unchanged")) +
                              " (--strict: nothing written)");
        return 1;
    }
    if (!g.note.empty()) {
        frontend::say("", g.note);
    } else if (!quiet) {
        char line[160];
        std::snprintf(line, sizeof line, "album: %zu files at %.1f LUFS, static gain %+.2f dB",
                      meters.size(), g.lufs + 0.0, g.gain_db + 0.0);
        frontend::say("", line);
    }
    return -1;
}

namespace {

// Whether a missed trial can be written again: an output renamed into place
// at the commit (a regular file, new or existing). Anything else (standard
// output, a FIFO) is written once, after trials that write nothing.
bool replaceable(const std::string &output) {
    if (output == "-") return false;
    struct stat st;
    return stat(output.c_str(), &st) != 0 || S_ISREG(st.st_mode);
}

using target::reached_note;

bool misses(const frontend::RunResult &r, double target) {
    return !(r.has_loudness_out && r.loudness_out.status == LOUDNESS_MEASURED &&
             std::fabs(r.loudness_out.integrated_lufs - target) <= kToleranceLu);
}

}  // namespace

batch::FileRun run_to_target(const Settings &s, const RunPass &run_pass, bool measure,
                             const Analysis *given, const AlbumGain *album) {
    Analysis own;
    if (given == nullptr) {
        own = analyse(run_pass, s, measure);
        given = &own;
    }
    const frontend::RunResult &a = given->run.result;
    if (a.status != frontend::Status::ok) {
        batch::FileRun failed = given->run;
        failed.result.output = a.output;
        return failed;
    }

    // The first gain: the target over the dynamics' loudness, as far as the
    // limiting it would take stays within max_limiting_db (judged by the
    // loudest sample; the trials measure the ceiling's own reduction).
    const LoudnessFigures &dyn = a.loudness_out;
    const bool measurable = a.has_loudness_out && dyn.status == LOUDNESS_MEASURED;
    std::string note;
    bool capped = false;  // the limiting allowed holds the gain under the target's
    double gain_db = 0.0;
    std::unique_ptr<target::Trials> trials;  // target/'s rule, where there is one to follow
    if (album != nullptr) {
        gain_db = album->gain_db;
    } else if (!measurable) {
        note = target::unmeasured_note(a.has_loudness_out ? &dyn : nullptr);
        if (s.strict) {
            batch::FileRun refused = given->run;
            frontend::RunResult &r = refused.result;
            r.status = frontend::Status::target_missed;
            r.file = r.output;
            // Not "written unchanged": nothing is written.
            r.cause = note.substr(0, note.find(": written unchanged")) +
                      " (--strict: nothing written)";
            r.has_target = true;
            r.target_lufs = s.target_lufs;
            r.target_note = r.cause;  // the JSON's note: not "written unchanged"
            return refused;
        }
    } else {
        trials.reset(new target::Trials(s.target_lufs, s.ceiling_dbtp, s.max_limiting_db, dyn));
        gain_db = trials->gain_db();
        capped = trials->capped();
    }

    // The trials (target/'s rule): each measures what the ceiling leaves
    // and either keeps its output or gives the next gain. One pass where
    // nothing is left to correct: an album's gain, or a stream without
    // loudness.
    const bool single = trials == nullptr;
    const bool write_trials = single || replaceable(a.output);
    bool kept = false;
    double next_gain = gain_db;
    const auto judge = [&](const frontend::RunResult &r) {
        if (single) return true;
        const bool kept_now = trials->judge(
            r.has_loudness_out && r.loudness_out.status == LOUDNESS_MEASURED,
            r.loudness_out.integrated_lufs, r.has_ceiling ? r.ceiling_reduction_db : 0.0);
        next_gain = trials->gain_db();
        capped = trials->capped();
        return kept_now;
    };

    batch::FileRun run;
    int passes = a.passes;
    while (!kept) {
        Pass pass;
        pass.write = write_trials;
        pass.gain_db = next_gain;
        pass.ceiling = true;
        pass.loudness_out =
            LOUDNESS_INTEGRATED | (measure ? LOUDNESS_RANGE | LOUDNESS_TRUE_PEAK : 0u);
        // --strict: a kept trial that misses the target is refused, and
        // nothing is written.
        const auto refuse_missed = [&](frontend::RunResult *r) {
            if (!s.strict || album != nullptr || !measurable || !misses(*r, s.target_lufs)) {
                return false;
            }
            r->status = frontend::Status::target_missed;
            r->file = r->output;
            r->cause = (r->has_loudness_out && r->loudness_out.status == LOUDNESS_MEASURED
                            ? reached_note(r->loudness_out.integrated_lufs, s.target_lufs, capped)
                            : std::string("no integrated loudness after the ceiling")) +
                       " (--strict: nothing written)";
            return true;
        };
        if (write_trials) {
            pass.before_commit = [&](frontend::RunResult *r) {
                kept = judge(*r);
                if (kept && refuse_missed(r)) return false;
                return kept;
            };
        }
        const double trial_gain = next_gain;
        run = run_pass(pass);
        passes += run.result.passes;
        gain_db = trial_gain;
        if (run.result.status != frontend::Status::ok) break;
        if (!write_trials) {
            kept = judge(run.result);
            if (kept && refuse_missed(&run.result)) break;
            if (kept) {
                // The trial found the gain: the one writing pass.
                pass.write = true;
                pass.gain_db = gain_db;
                run = run_pass(pass);
                passes += run.result.passes;
                break;
            }
        }
    }

    frontend::RunResult &r = run.result;
    r.passes = passes;
    if (r.status == frontend::Status::target_missed) r.target_note = r.cause;
    r.has_loudness_in = a.has_loudness_in;
    r.loudness_in = a.loudness_in;
    r.has_target = true;
    r.target_lufs = s.target_lufs;
    r.target_gain_db = gain_db;
    if (r.status != frontend::Status::ok) return run;
    if (album != nullptr) {
        r.target_met = album->met;  // the album's loudness, not this file's
        r.target_note = album->note;
        return run;
    }
    r.target_met = r.has_loudness_out && r.loudness_out.status == LOUDNESS_MEASURED &&
                   std::fabs(r.loudness_out.integrated_lufs - s.target_lufs) <= kToleranceLu;
    if (note.empty() && !r.target_met && r.has_loudness_out &&
        r.loudness_out.status == LOUDNESS_MEASURED) {
        note = reached_note(r.loudness_out.integrated_lufs, s.target_lufs, capped);
    }
    r.target_note = note;
    if (!note.empty()) r.warnings.push_back(r.output + ": " + note);
    return run;
}

}  // namespace delivery
