// SPDX-License-Identifier: ISC
#include "delivery.h"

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

// A plain decimal number, read whole ("-16", "-16.5"; not "", "1e2x", "nan").
bool read_number(const std::string &text, double *value) {
    if (text.empty()) return false;
    char *end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    if (end == text.c_str() || *end != '\0' || !std::isfinite(v)) return false;
    *value = v;
    return true;
}

using target::as_given;
using target::kCeilingMarginDb;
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
    if (!s->target) {
        if (o.strict) return "--strict goes with a loudness target (--target-lufs or --preset)";
        if (o.album) return "--album goes with a loudness target (--target-lufs or --preset)";
    }
    return "";
}

std::string settings_from_params(const std::string &params_path, const Options &o,
                                 Settings *s) {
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
    if ((report.stage_given & (1u << STAGE_KEY_CEILING_DBTP)) && !o.ceiling_given) {
        s->ceiling_on = true;
        s->ceiling_dbtp = report.stage[STAGE_KEY_CEILING_DBTP];
    }
    if (report.stage_given & (1u << STAGE_KEY_CEILING_RELEASE_MS)) {
        s->ceiling_release_ms = report.stage[STAGE_KEY_CEILING_RELEASE_MS];
    }
    return "";
}

frontend::CeilingOptions ceiling_of(const Settings &s) {
    frontend::CeilingOptions c;
    c.on = s.ceiling_on;
    c.dbtp = s.ceiling_dbtp;
    c.release_ms = s.ceiling_release_ms;
    return c;
}

Analysis analyse(const RunPass &run_pass, bool measure) {
    Analysis a;
    a.meter.reset(new loudness::StreamLoudness());
    Pass pass;
    pass.write = false;
    // The input's figures for the report come from this pass; the dynamics'
    // output needs its loudness and true peak for the gain.
    pass.loudness_in = measure ? LOUDNESS_ALL : 0;
    pass.loudness_out = LOUDNESS_INTEGRATED | LOUDNESS_TRUE_PEAK;
    pass.keep_out = a.meter.get();
    a.run = run_pass(pass);
    return a;
}

Pass plain_pass(bool measure) {
    Pass pass;
    pass.write = true;
    pass.loudness_in = measure ? LOUDNESS_ALL : 0;
    pass.loudness_out = measure ? LOUDNESS_ALL : 0;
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
    for (size_t i = 0; i < outputs.size(); ++i) {
        if (outputs[i] == output) return &analyses[i];
    }
    return nullptr;
}

const AlbumGain *Album::gain_of(const std::string &) const { return on ? &gain : nullptr; }

int measure_album(const Settings &s, const std::vector<batch::Pair> &pairs, int workers,
                  bool measure, bool quiet,
                  const std::function<batch::FileRun(const batch::Pair &, const Pass &)> &run_pass,
                  Album *album) {
    album->on = true;
    album->analyses.resize(pairs.size());
    album->outputs.clear();
    for (const batch::Pair &p : pairs) album->outputs.push_back(p.output);
    batch::run_all(pairs.size(), workers, [&](std::size_t i) {
        album->analyses[i] = analyse(
            [&](const Pass &pass) { return run_pass(pairs[i], pass); }, measure);
    });

    std::vector<const LoudnessMeter *> meters;
    double peak = -HUGE_VAL;
    for (const Analysis &a : album->analyses) {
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
    if (f.status != LOUDNESS_MEASURED) {
        g.note = std::string("album: no integrated loudness (") + loudness_status_text(f.status) +
                 "): written unchanged apart from the ceiling";
    } else {
        g.measured = true;
        g.lufs = f.integrated_lufs;
        // One gain for every file: the album's loudest true peak sets how far
        // it may go under the ceiling.
        g.gain_db = s.target_lufs - f.integrated_lufs;
        g.met = true;
        if (std::isfinite(peak) && g.gain_db > s.ceiling_dbtp - kCeilingMarginDb - peak) {
            g.gain_db = s.ceiling_dbtp - kCeilingMarginDb - peak;
            g.met = false;
            g.note = "album: reached " + lufs(f.integrated_lufs + g.gain_db) + " of " +
                     as_given(s.target_lufs) + " LUFS: the ceiling allows no more";
        }
    }
    if (!g.met && s.strict) {
        frontend::say("", g.note + " (--strict: nothing written)");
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

batch::FileRun run_to_target(const Settings &s, const RunPass &run_pass, bool measure,
                             const Analysis *given, const AlbumGain *album) {
    Analysis own;
    if (given == nullptr) {
        own = analyse(run_pass, measure);
        given = &own;
    }
    const frontend::RunResult &a = given->run.result;
    if (a.status != frontend::Status::ok) {
        batch::FileRun failed = given->run;
        failed.result.output = a.output;
        return failed;
    }

    // The gain: the target over the dynamics' loudness, as far as the
    // ceiling lets the loudest true peak go.
    std::string note;
    bool reached = true;
    double gain_db = 0.0;
    if (album != nullptr) {
        gain_db = album->gain_db;
    } else {
        const target::Gain g = target::gain_for(s.target_lufs, s.ceiling_dbtp,
                                                a.has_loudness_out ? &a.loudness_out : nullptr);
        gain_db = g.gain_db;
        reached = g.reached;
        note = g.note;
    }
    if (album == nullptr && !reached && s.strict) {
        batch::FileRun refused = given->run;
        frontend::RunResult &r = refused.result;
        r.status = frontend::Status::target_missed;
        r.file = r.output;
        r.cause = note + " (--strict: nothing written)";
        r.has_target = true;
        r.target_lufs = s.target_lufs;
        r.target_met = false;
        r.target_note = note;
        return refused;
    }

    Pass pass;
    pass.write = true;
    pass.gain_db = gain_db;
    pass.ceiling = true;
    pass.ceiling_dbtp = s.ceiling_dbtp;
    pass.loudness_out =
        LOUDNESS_INTEGRATED | (measure ? LOUDNESS_RANGE | LOUDNESS_TRUE_PEAK : 0u);
    batch::FileRun run = run_pass(pass);
    frontend::RunResult &r = run.result;
    r.passes += a.passes;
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
        // A stream the gain did not move as measured.
        note = "reached " + lufs(r.loudness_out.integrated_lufs) + " of " +
               as_given(s.target_lufs) + " LUFS";
    }
    r.target_note = note;
    if (!note.empty()) r.warnings.push_back(r.output + ": " + note);
    return run;
}

}  // namespace delivery
