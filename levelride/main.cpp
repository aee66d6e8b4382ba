// SPDX-License-Identifier: ISC
// levelride InFile OutFile ParametersFile: runs a whole audio file through the
// dynamics processor and writes the result in the input's format.
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <string>

#include <soundkit/dynamics.h>

#include "batch_mode.h"
#include "delivery.h"
#include "frontend.h"
#include "math_line.h"
#include "outputs.h"
#include "params.h"

namespace {

const char *const kArguments[] = {
    "InFile.wav      the audio file to process ('-': standard input)",
    "OutFile.wav     the result, in the input's format ('-': standard output)",
    "ParametersFile  the fifteen values (or the keyed form), see the manual",
    nullptr,
};

bool g_show_params = false;
std::string plot_path;   // --plot
std::string trace_path;  // --trace
bool g_plot_given = false;
bool g_trace_given = false;
delivery::Options g_delivery;  // --target-lufs, --preset, --strict, --album

const frontend::Option kOptions[] = {
    {"show-params", 0, nullptr, "print what the parameters mean for that input, and stop",
     &g_show_params, nullptr, 2, "InFile ParametersFile"},
    {"plot", 0, "FILE", "draw the run (levels, gain reduction, regions) as an SVG picture",
     &g_plot_given, &plot_path},
    {"trace", 0, "FILE", "write the same per-column figures as CSV", &g_trace_given,
     &trace_path},
    {"target-lufs", 0, "LUFS",
     "bring the output's integrated loudness to LUFS (-70 ... 0) by one static gain",
     &g_delivery.target_given, &g_delivery.target},
    {"preset", 0, "NAME",
     "a delivery's target and ceiling: broadcast, podcast, streaming, speech ('list')",
     &g_delivery.preset_given, &g_delivery.preset, 0, nullptr, delivery::list_presets},
    {"strict", 0, nullptr, "with a target: a file that cannot reach it fails and is not written",
     &g_delivery.strict, nullptr},
    {"album", 0, nullptr, "with --manifest and a target: one gain for all the files",
     &g_delivery.album, nullptr},
    {nullptr, 0, nullptr, nullptr, nullptr, nullptr},
};

const frontend::Program kProgram = {
    "levelride",
    "InFile.wav OutFile.wav ParametersFile",
    "Runs an audio file through the look-ahead dynamic range controller.",
    kArguments,
    3,
    3,
    "levelride takes three arguments",
    true,
    kOptions,
    frontend::math_line,
};

struct Levelride {
    std::string params_path;
    DRCvar dy;
    LevelrideParams params;  // as converted for the input
    runplot::Outputs plot;   // --plot and --trace
};

// The order of the arguments, for a parameters file that is audio.
const char *g_order = "InFile OutFile ParametersFile";

// A parameters file that did not load, as the run's result (an audio file
// there is said to be one).
void params_failure(const std::string &path, ParamsStatus status, const ParamsReport &report,
                    frontend::RunResult *result) {
    result->status = status == PARAMS_UNOPENED     ? frontend::Status::params_unopened
                     : status == PARAMS_UNREADABLE ? frontend::Status::params_unreadable
                                                   : frontend::Status::params_invalid;
    result->why = report.why;
    result->cause = report.detail;
    frontend::explain_audio_as_params(path, g_order, result);
}

// An input that is not audio but a parameters file that loads: the
// arguments were given in another order.
void explain_params_as_input(const std::string &input, frontend::RunResult *result) {
    struct stat st;
    if (result->status != frontend::Status::input_unopened || input == "-" ||
        stat(input.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) {
        return;
    }
    LevelrideParams p = {};
    ParamsReport report = {};
    if (params_load(input.c_str(), 44100, 2, &p, &report) != PARAMS_OK) return;
    result->file = input;
    result->cause = std::string("looks like a parameters file; the order is ") + g_order;
}

// Reads the parameters for the input's rate and channels, sets up the
// processor and makes its look-ahead line, all before the output exists.
bool prepare(void *state, const SF_INFO &info, frontend::RunResult *result,
             long long *drain_samples, double *silence) {
    auto *run = static_cast<Levelride *>(state);
    LevelrideParams p = {};
    ParamsReport report = {};
    const ParamsStatus status =
        params_load(run->params_path.c_str(), info.samplerate, info.channels, &p, &report);
    if (status != PARAMS_OK) {
        params_failure(run->params_path, status, report, result);
        return false;
    }
    run->params = p;
    int err = 0;
    dynamics_init(p.d, p.srr, p.at, p.rt, p.tav, p.nt, p.et, p.ct, p.lt, p.nr, p.er, p.cr, p.lr,
                  p.gf, p.h, &err, &run->dy);
    if (dynamics_prepare(&run->dy) != 0) {
        result->status = frontend::Status::no_memory;
        char cause[96];
        std::snprintf(cause, sizeof cause, "no memory for the look-ahead line of D = %.17g samples",
                      p.d);
        result->file = run->params_path;
        result->cause = cause;
        return false;
    }
    if (!run->plot.start(&run->dy, info, result)) return false;
    // The drain empties the look-ahead line: floor(D) samples.
    *drain_samples = p.d >= 1.0 ? static_cast<long long>(std::floor(p.d)) : 0;
    *silence = (run->dy.extr.max + run->dy.extr.min) / 2.0;
    return true;
}

int process(void *state, const double *in, int length, double *out, int *error_code) {
    const int n = dynamics_process(in, length, &static_cast<Levelride *>(state)->dy, out);
    if (n < 0) *error_code = 2;
    return n;
}

// The processor's own statistics: the deepest smoothed gain and where, and
// the gain computations by region of the curve.
void finish(void *state, frontend::RunResult *result) {
    static_cast<Levelride *>(state)->plot.finish();
    DRCvar &dy = static_cast<Levelride *>(state)->dy;
    result->has_gain = true;
    result->min_gain = dy.stats.min_gain;
    result->min_gain_at = dy.stats.min_gain_at;
    for (int i = 0; i < 6; ++i) result->gain_computations[i] = dy.stats.gain_computations[i];
    dynamics_release(&dy);
}

// levelride --show-params InFile ParametersFile: what the parameters mean
// for the input's rate and channels, on standard output, without processing.
int show_params(const frontend::CommandLine &command_line) {
    const std::string &params_path = command_line.arguments[1];
    frontend::RunResult result;
    SF_INFO info;
    if (!frontend::read_input_info(command_line.arguments[0], &info, &result)) {
        explain_params_as_input(command_line.arguments[0], &result);
    } else {
        ParamsReport report = {};
        const ParamsStatus status =
            params_show(params_path.c_str(), info.samplerate, info.channels, stdout, &report);
        if (status != PARAMS_OK) {
            params_failure(params_path, status, report, &result);
        } else {
            frontend::check_listing(&result);
        }
    }
    // Nothing was processed: there is no run for --report to sum up.
    frontend::CommandLine listing = command_line;
    listing.report = false;
    return frontend::report_result(listing, result);
}

// One pass over a file pair, in its own processor record: the writing pass
// (the only one of a run without a target) or an analysis pass.
batch::FileRun run_levelride(const std::string &params_path, const std::string &input,
                             const std::string &output, bool measure, bool progress,
                             const delivery::Pass &pass) {
    Levelride levelride = {params_path, {}, {}, {}};
    frontend::RunRequest request = batch::pair_request(input, output, measure, progress,
                                                       {&levelride, prepare, process, finish});
    request.other_inputs = {params_path};  // never written over either
    request.gain = pass.gain_db != 0.0 ? std::pow(10.0, pass.gain_db / 20.0) : 1.0;
    request.loudness_in = pass.loudness_in;
    request.loudness_out = pass.loudness_out;
    request.before_commit = pass.before_commit;
    request.loudness_out_meter = pass.keep_out;
    batch::FileRun run;
    if (!pass.write) {
        run.result = frontend::run_analysis(request);
        return run;
    }
    levelride.plot.want(plot_path, trace_path, request.input, request.output, params_path);
    request.observer = levelride.plot.observer();
    request.side_outputs = levelride.plot.side_outputs();
    run.result = frontend::run_file(request);
    explain_params_as_input(input, &run.result);
    if (levelride.params.srr != 0) run.params_text = batch::params_text(levelride.params);
    return run;
}

}  // namespace

int main(int argc, char **argv) {
    frontend::CommandLine command_line;
    batch::Settings batch_settings;  // --manifest LIST ParametersFile and the rest
    batch_settings.single_run_options = {{"--plot", &g_plot_given}, {"--trace", &g_trace_given}};
    const int done =
        batch::parse_command_line(kProgram, 1, argc, argv, &command_line, &batch_settings);
    if (done >= 0) return done;
    const int names = runplot::check_names(g_plot_given, plot_path, g_trace_given, trace_path);
    if (names >= 0) return names;
    if (batch_settings.json && (plot_path == "-" || trace_path == "-")) {
        return frontend::usage_error(
            "--json writes to standard output, which carries the picture or the trace here");
    }
    if (g_show_params) g_order = "--show-params InFile ParametersFile";
    if (batch_settings.manifest_given) g_order = "--manifest LIST ParametersFile";
    if (g_show_params) return show_params(command_line);

    const std::vector<std::string> &arguments = command_line.arguments;
    const std::string params_path = arguments.back();
    const bool single = arguments.size() == 3;
    delivery::Settings target;
    std::string refused = delivery::settings_from_options(g_delivery, &target);
    if (!refused.empty() || !delivery::fits_run(target, batch_settings, single ? arguments[0] : "",
                                                &refused)) {
        frontend::say("", refused);
        return 1;
    }
    delivery::Album album;  // --album: every pair measured before any is written
    const bool measure = command_line.report || batch_settings.json;
    if (target.album) {
        batch_settings.before_pairs = [&](const std::vector<batch::Pair> &pairs, int workers) {
            return delivery::measure_album(target, pairs, workers, measure, command_line.quiet,
                                           [&](const batch::Pair &pair, const delivery::Pass &p) {
                                               return run_levelride(params_path, pair.input,
                                                                    pair.output, measure, false, p);
                                           },
                                           &album);
        };
    }
    return batch::run(
        command_line, batch_settings, single ? arguments[0] : "", single ? arguments[1] : "",
        params_path.c_str(),
        [&](const std::string &input, const std::string &output, bool measure, bool progress) {
            const delivery::RunPass pass = [&](const delivery::Pass &p) {
                return run_levelride(params_path, input, output, measure, progress && p.write, p);
            };
            if (!target.target) return pass(delivery::plain_pass(measure));
            return delivery::run_to_target(target, pass, measure, album.analysis_of(output),
                                           album.gain_of(output));
        });
}
