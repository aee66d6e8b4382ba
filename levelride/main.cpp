// SPDX-License-Identifier: ISC
// levelride InFile OutFile ParametersFile: runs a whole audio file through the
// dynamics processor and writes the result in the input's format.
#include <sndfile.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <soundkit/dynamics.h>

#include "batch_mode.h"
#include "channel_processors.h"
#include "delivery.h"
#include "dynamics_internal.h"
#include "frontend.h"
#include "gain_watch.h"
#include "keyed.h"
#include "math_line.h"
#include "outputs.h"
#include "params.h"
#include "sidechain.h"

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
std::string key_path;        // --key
std::string key_highpass;    // --key-highpass
bool g_key_given = false;
bool g_key_highpass_given = false;
double g_key_highpass_hz = 0.0;  // --key-highpass as read (0: off)
delivery::Options g_delivery;  // --target-lufs, --preset, --ceiling-dbtp, --strict, --album
frontend::CeilingOptions g_ceiling;  // what the writing passes apply

const frontend::Option kOptions[] = {
    {"show-params", 0, nullptr, "print what the parameters mean for that input, and stop",
     &g_show_params, nullptr, 2, "InFile ParametersFile"},
    {"plot", 0, "FILE", "draw the run (levels, gain reduction, regions) as an SVG picture",
     &g_plot_given, &plot_path},
    {"trace", 0, "FILE", "write the same per-column figures as CSV", &g_trace_given,
     &trace_path},
    {"key", 0, "KEYFILE", "side chain: the detectors hear KEYFILE instead of the input",
     &g_key_given, &key_path},
    {"key-highpass", 0, "HZ", "high-pass the key at HZ before the detectors (with --key)",
     &g_key_highpass_given, &key_highpass},
    {"target-lufs", 0, "LUFS",
     "bring the output's integrated loudness to LUFS (-70 ... 0) by one static gain",
     &g_delivery.target_given, &g_delivery.target},
    {"preset", 0, "NAME",
     "a delivery's target and ceiling: broadcast, podcast, streaming, speech ('list')",
     &g_delivery.preset_given, &g_delivery.preset, 0, nullptr, delivery::list_presets},
    {"max-limiting-db", 0, "DB",
     "with a target: the most the ceiling may take off the peaks to reach it (default 6)",
     &g_delivery.max_limiting_given, &g_delivery.max_limiting},
    {"ceiling-dbtp", 0, "DBTP",
     "hold the output's true peak at or under DBTP (-30 ... 0; a target's default: -1)",
     &g_delivery.ceiling_given, &g_delivery.ceiling},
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

// The side chain of --key: the key file, read alongside the input, mapped
// onto the input's channels (sidechain.h), cut at the input's end and padded
// with silence where it is shorter.
struct Key {
    SNDFILE *file = nullptr;
    int channels = 0;
    bool ended = false;
    std::vector<double> frames;  // one block's key frames, the file's channels
    std::vector<double> mapped;  // the same onto the input's channels
    long long position = 0;      // samples of the input stream keyed so far
    SidechainHighpass highpass = {};
    SidechainHighpassState highpass_state = {};
};

struct Levelride {
    std::string params_path;
    DRCvar dy = {};
    LevelrideParams params = {};  // as converted for the input
    runplot::Outputs plot;   // --plot and --trace
    frontend::GainWatch gain;              // the report's and the JSON's gain figures
    frontend::GainSpan span;               // several blocks to a call (gain_watch.h)
    int span_samples = 0;                  // their samples (0: a block to a call)
    frontend::BlockObserver plot_observer;  // the picture's, after the gain's
    Key key;
    frontend::ChannelProcessors dual;  // stereo_link = dual: one processor per channel
    bool is_dual = false;
    int channels = 1;
    std::size_t line_bytes = 0;  // the look-ahead line's share of the lines' budget
};

// A key that cannot serve this input: the parameters are invalid, and why.
bool key_refused(const std::string &why, frontend::RunResult *result) {
    result->status = frontend::Status::params_invalid;
    result->why = why;
    result->file = key_path;
    result->cause = why;
    return false;
}

// Opens the key file for an input of this rate and channel count; false with
// the failure in result.
bool open_key(Key *key, const SF_INFO &info, frontend::RunResult *result) {
    SF_INFO key_info = {};
    key->file = sf_open(key_path.c_str(), SFM_READ, &key_info);
    if (key->file == nullptr) {
        result->status = frontend::Status::input_unopened;
        result->file = key_path;
        result->cause = sf_strerror(nullptr);
        return false;
    }
    if (key_info.samplerate != info.samplerate) {
        return key_refused("the key's sample rate (" + std::to_string(key_info.samplerate) +
                               " Hz) is not the input's (" + std::to_string(info.samplerate) +
                               " Hz)",
                           result);
    }
    // The filter would be off there: a frequency asked for is not silently
    // dropped.
    if (g_key_highpass_hz > 0.0 && !(g_key_highpass_hz < key_info.samplerate / 2.0)) {
        const int rate = key_info.samplerate;
        return key_refused("--key-highpass " + key_highpass + " Hz is not below " +
                               std::to_string(rate / 2) + (rate % 2 != 0 ? ".5" : "") +
                               " Hz, half the key's sample rate (" + std::to_string(rate) +
                               " Hz)",
                           result);
    }
    if (info.channels > SIDECHAIN_MAX_CHANNELS) {
        return key_refused("a key takes inputs of at most " +
                               std::to_string(SIDECHAIN_MAX_CHANNELS) + " channels",
                           result);
    }
    key->channels = key_info.channels;
    const int most_frames = frontend::kBlockSamples / info.channels + 1;
    key->frames.assign(static_cast<std::size_t>(most_frames) * key->channels, 0.0);
    key->mapped.assign(static_cast<std::size_t>(most_frames) * info.channels, 0.0);
    sidechain_highpass_init(&key->highpass, g_key_highpass_hz, info.samplerate);
    sidechain_highpass_reset(&key->highpass_state);
    return true;
}

// The key for the next `length` samples of the input stream (whole frames),
// into key->mapped.
const double *next_key(Key *key, int channels, int length) {
    const int frames = length / channels;
    int got = 0;
    if (!key->ended) {
        got = static_cast<int>(sf_readf_double(key->file, key->frames.data(), frames));
        if (got < frames) key->ended = true;
    }
    for (int i = got * key->channels; i < frames * key->channels; ++i) key->frames[i] = 0.0;
    sidechain_map(key->frames.data(), key->channels, frames, channels, key->mapped.data());
    sidechain_highpass_run(&key->highpass, &key->highpass_state, key->mapped.data(), frames,
                           channels);
    key->position += length;
    return key->mapped.data();
}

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
    if (result->status != frontend::Status::input_unopened || !frontend::looks_like_params(input)) {
        return;
    }
    result->file = input;
    result->cause = std::string("looks like a parameters file; the order is ") + g_order;
}

// stereo_link = dual: the settings converted for one channel, one processor
// per channel. The drain is each channel's, floor(D) frames of silence.
bool prepare_dual(Levelride *run, const SF_INFO &info, frontend::RunResult *result,
                  long long *drain_samples, double *silence) {
    if (!key_path.empty() || run->plot.wanted()) {
        result->status = frontend::Status::params_invalid;
        result->why = "stereo_link = dual is not taken with --key, --plot or --trace";
        result->file = run->params_path;
        result->cause = result->why;
        return false;
    }
    LevelrideParams mono = {};
    ParamsReport report = {};
    const ParamsStatus status =
        params_load(run->params_path.c_str(), info.samplerate, 1, &mono, &report);
    if (status != PARAMS_OK) {
        params_failure(run->params_path, status, report, result);
        return false;
    }
    run->line_bytes = sizeof(double) * static_cast<std::size_t>(std::ceil(mono.d) + 1) *
                      static_cast<std::size_t>(info.channels);
    frontend::hold_line_memory(run->line_bytes);
    if (!frontend::channel_processors_start(&run->dual, mono, info.channels,
                                            frontend::kBlockSamples)) {
        frontend::release_line_memory(run->line_bytes);
        run->line_bytes = 0;
        result->status = frontend::Status::no_memory;
        char cause[128];
        std::snprintf(cause, sizeof cause,
                      "no memory for %d look-ahead lines of D = %.17g samples", info.channels,
                      mono.d);
        result->file = run->params_path;
        result->cause = cause;
        return false;
    }
    run->is_dual = true;
    *drain_samples =
        mono.d >= 1.0 ? static_cast<long long>(std::floor(mono.d)) * info.channels : 0;
    const DRCvar &first = run->dual.dy[0];
    *silence = (first.extr.max + first.extr.min) / 2.0;
    return true;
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
    run->channels = info.channels;
    if (report.stereo_link == STEREO_DUAL && info.channels > 1) {
        return prepare_dual(run, info, result, drain_samples, silence);
    }
    if (!key_path.empty() && !open_key(&run->key, info, result)) return false;
    int err = 0;
    dynamics_init(p.d, p.srr, p.at, p.rt, p.tav, p.nt, p.et, p.ct, p.lt, p.nr, p.er, p.cr, p.lr,
                  p.gf, p.h, &err, &run->dy);
    run->line_bytes = sizeof(double) * static_cast<std::size_t>(std::ceil(p.d) + 1);
    frontend::hold_line_memory(run->line_bytes);
    if (dynamics_prepare(&run->dy) != 0) {
        frontend::release_line_memory(run->line_bytes);
        run->line_bytes = 0;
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

// Several blocks to a call where nothing but the gain figures watches the
// processor per block: not with a key (read block by block), nor with the
// picture or the trace (which read the processor's state after each
// block), nor for dual's processors.
int span(void *state, int block_samples) {
    auto *run = static_cast<Levelride *>(state);
    if (run->is_dual || run->key.file != nullptr || run->plot.wanted()) return 0;
    run->span_samples = frontend::gain_span_start(&run->span, run->dy, block_samples);
    return run->span_samples;
}

int process(void *state, const double *in, int length, double *out, int *error_code) {
    auto *run = static_cast<Levelride *>(state);
    if (run->span_samples != 0 && length > run->span.block) {
        const int n = frontend::gain_watch_span(&run->dy, in, length, out, &run->gain, &run->span);
        if (n < 0) *error_code = 2;
        return n;
    }
    if (run->is_dual) {
        const int n = frontend::channel_processors_process(&run->dual, in, length, out);
        if (n < 0) *error_code = 2;
        return n;
    }
    frontend::gain_watch_begin(&run->dy, &run->gain);
    // The program's own threads: the curve's constants are kept from block
    // to block.
    const double *key =
        run->key.file == nullptr ? nullptr : next_key(&run->key, run->channels, length);
    const int n = soundkit::process_keeping_curve(in, key, length, &run->dy, out);
    frontend::gain_watch_end(&run->dy, n, &run->gain);
    if (n < 0) *error_code = 2;
    return n;
}

// After each block: the drain (no input) counts in no gain figure.
void observe(void *state, const double *in, int in_length, const double *out, int out_length) {
    auto *run = static_cast<Levelride *>(state);
    if (run->is_dual) frontend::channel_processors_observed(&run->dual, in == nullptr);
    frontend::gain_watch_observed(&run->gain, in == nullptr);
    const frontend::BlockObserver &plot = run->plot_observer;
    if (plot.observe != nullptr) plot.observe(plot.context, in, in_length, out, out_length);
}

// The gain as the input had it, and the gain computations by region of the
// curve.
void finish(void *state, frontend::RunResult *result) {
    auto *run = static_cast<Levelride *>(state);
    run->plot.finish();
    frontend::gain_watch_observed(&run->gain, false);
    result->has_gain = true;
    if (run->is_dual) {
        frontend::channel_processors_observed(&run->dual, false);
        frontend::gain_figures_to_result(frontend::channel_processors_figures(run->dual), result);
        frontend::channel_processors_computations(run->dual, result->gain_computations);
        frontend::channel_processors_release(&run->dual);
        run->is_dual = false;
    } else {
        frontend::gain_figures_to_result(run->gain.figures, result);
        for (int i = 0; i < 6; ++i) result->gain_computations[i] = run->dy.stats.gain_computations[i];
    }
    dynamics_release(&run->dy);
    if (run->line_bytes != 0) frontend::release_line_memory(run->line_bytes);
    run->line_bytes = 0;
    Key &key = run->key;
    if (key.file != nullptr) sf_close(key.file);
    key.file = nullptr;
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
    Levelride levelride;
    levelride.params_path = params_path;
    frontend::RunRequest request = batch::pair_request(input, output, measure, progress,
                                                       {&levelride, prepare, process, finish, span});
    request.other_inputs = {params_path};  // never written over either
    if (!key_path.empty()) request.other_inputs.push_back(key_path);
    request.gain = pass.gain_db != 0.0 ? std::pow(10.0, pass.gain_db / 20.0) : 1.0;
    request.loudness_in = pass.loudness_in;
    request.loudness_out = pass.loudness_out;
    request.before_commit = pass.before_commit;
    request.loudness_out_meter = pass.keep_out;
    request.loudness_out_ceiling_lead = pass.ceiling_lead;
    request.observer = {observe, &levelride};
    if (pass.ceiling) request.ceiling = g_ceiling;
    batch::FileRun run;
    if (!pass.write) {
        run.result = frontend::run_analysis(request);
        return run;
    }
    levelride.plot.want(plot_path, trace_path, request.input, request.output, params_path);
    if (g_ceiling.on) levelride.plot.ceiling(g_ceiling.dbtp);
    levelride.plot_observer = levelride.plot.observer();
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
    batch_settings.single_run_options = {{"--plot", &g_plot_given},
                                         {"--trace", &g_trace_given},
                                         {"--key", &g_key_given}};
    const int done =
        batch::parse_command_line(kProgram, 1, argc, argv, &command_line, &batch_settings);
    if (done >= 0) return done;
    const int names = runplot::check_names(g_plot_given, plot_path, g_trace_given, trace_path);
    if (names >= 0) return names;
    if (batch_settings.json &&
        (plot_path == "-" || trace_path == "-" || frontend::names_standard_output(plot_path) ||
         frontend::names_standard_output(trace_path))) {
        return frontend::usage_error(
            "--json writes to standard output, which carries the picture or the trace here");
    }
    if (g_key_highpass_given) {
        if (read_decimal(key_highpass.c_str(), &g_key_highpass_hz) != DECIMAL_OK ||
            !(g_key_highpass_hz >= 0.0)) {
            return frontend::usage_error("--key-highpass " + key_highpass +
                                         ": a frequency in Hz (0: off) was expected");
        }
        if (!g_key_given) return frontend::usage_error("--key-highpass needs --key");
    }
    if (g_show_params) g_order = "--show-params InFile ParametersFile";
    if (batch_settings.manifest_given) g_order = "--manifest LIST ParametersFile";
    if (g_show_params) return show_params(command_line);

    const std::vector<std::string> &arguments = command_line.arguments;
    const std::string params_path = arguments.back();
    const bool single = arguments.size() == 3;
    delivery::Settings target;
    std::string refused = delivery::settings_from_options(g_delivery, &target);
    if (refused.empty()) refused = delivery::settings_from_params(params_path, g_delivery, &target);
    if (refused.empty()) refused = delivery::check_target_settings(g_delivery, target);
    target.report = command_line.report;
    g_ceiling = delivery::ceiling_of(target);
    if (!refused.empty() || !delivery::fits_run(target, batch_settings, single ? arguments[0] : "",
                                                &refused)) {
        return frontend::usage_error(refused);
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
            if (!target.target) return pass(delivery::plain_pass(target, measure));
            return delivery::run_to_target(target, pass, measure, album.analysis_of(output),
                                           album.gain_of(output));
        });
}
