// levelride InFile OutFile ParametersFile: runs a whole audio file through the
// dynamics processor and writes the result in the input's format.
#include <cmath>
#include <cstdio>
#include <string>

#include "dynamics.h"
#include "frontend.h"
#include "params.h"

namespace {

const char *const kArguments[] = {
    "InFile.wav      the audio file to process ('-': standard input)",
    "OutFile.wav     the result, in the input's format ('-': standard output)",
    "ParametersFile  the fifteen values (or the keyed form), see the manual",
    nullptr,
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
    nullptr,
};

struct Levelride {
    std::string params_path;
    DRCvar dy;
};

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
        result->status = status == PARAMS_UNOPENED     ? frontend::Status::params_unopened
                         : status == PARAMS_UNREADABLE ? frontend::Status::params_unreadable
                                                       : frontend::Status::params_invalid;
        result->why = report.why;
        result->cause = report.detail;
        return false;
    }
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

void finish(void *state, frontend::RunResult *) {
    dynamics_release(&static_cast<Levelride *>(state)->dy);
}

}  // namespace

int main(int argc, char **argv) {
    frontend::CommandLine command_line;
    const int done = frontend::parse_command_line(kProgram, argc, argv, &command_line);
    if (done >= 0) return done;

    Levelride levelride = {command_line.arguments[2], {}};
    frontend::RunRequest request;
    request.input = command_line.arguments[0];
    request.output = command_line.arguments[1];
    request.other_inputs = {levelride.params_path};  // never written over either
    request.stage.state = &levelride;
    request.stage.prepare = prepare;
    request.stage.process = process;
    request.stage.finish = finish;
    request.measure = command_line.report;
    request.progress = !command_line.quiet;

    const frontend::RunResult result = frontend::run_file(request);
    return frontend::report_result(command_line, result);
}
