// SPDX-License-Identifier: ISC
// levelcurve ParametersFile OutFile.svg: draws the static curve of the
// dynamics processor set up from a levelride parameters file, as an SVG image.
//
// The parameters are read and checked exactly as levelride reads them, with
// the same messages and statuses; the curve is the processor's own
// dynamics_static_curve evaluated at a steady signal's levels. A keyed file's
// picture reads in dBFS, a fifteen-number file's in level units.
#include <new>
#include <string>

#include <soundkit/dynamics.h>

#include "frontend.h"
#include "math_line.h"
#include "params.h"
#include "plot.h"

namespace {

// A keyed parameters file is converted as for a mono stream at this rate;
// the curve itself depends on neither.
constexpr int kCurveRate = 48000;
constexpr int kCurveChannels = 1;

const char *const kArguments[] = {
    "ParametersFile  a levelride parameters file",
    "OutFile.svg     the image ('-': standard output)",
    nullptr,
};

const frontend::Program kProgram = {
    "levelcurve",
    "ParametersFile OutFile.svg",
    "Draws the static curve of a levelride parameters file as an SVG image.",
    kArguments,
    2,
    2,
    "levelcurve takes two arguments",
    false,
    nullptr,
    frontend::math_line,
};

frontend::Status params_status(ParamsStatus status) {
    switch (status) {
        case PARAMS_OK:
            return frontend::Status::ok;
        case PARAMS_UNOPENED:
            return frontend::Status::params_unopened;
        case PARAMS_UNREADABLE:
            return frontend::Status::params_unreadable;
        case PARAMS_INVALID:
            break;
    }
    return frontend::Status::params_invalid;
}

}  // namespace

int main(int argc, char **argv) {
    frontend::CommandLine command_line;
    const int done = frontend::parse_command_line(kProgram, argc, argv, &command_line);
    if (done >= 0) return done;
    const std::string &params_name = command_line.arguments[0];
    frontend::RunResult result;
    result.input = params_name;
    result.output = command_line.arguments[1];

    // A steady signal's curve does not depend on the stream: a keyed file's
    // times are converted for 48 kHz mono, its levels are the same anywhere.
    LevelrideParams p = {};
    ParamsReport report = {};
    result.status = params_status(params_load(params_name.c_str(), kCurveRate, kCurveChannels, &p, &report));
    if (result.status != frontend::Status::ok) {
        result.why = report.why;
        result.cause = report.detail;
        frontend::explain_audio_as_params(params_name, "ParametersFile OutFile.svg", &result);
        return frontend::report_result(command_line, result);
    }

    DRCvar var;
    int err = 0;
    dynamics_init(p.d, p.srr, p.at, p.rt, p.tav, p.nt, p.et, p.ct, p.lt, p.nr, p.er, p.cr, p.lr,
                  p.gf, p.h, &err, &var);

    // An output named where the parameters file goes (or an audio file,
    // from levelride's order) is refused before anything is written; the
    // parameters file itself is said to be the input (write_output_file).
    if (!frontend::same_file(result.output, params_name) &&
        frontend::refuse_output_over(result.output, true, "ParametersFile OutFile.svg", &result)) {
        return frontend::report_result(command_line, result);
    }

    // The whole image is made before the output is opened.
    std::string svg;
    try {
        svg = levelcurve::render_svg(var, params_name,
                                     report.keyed ? levelcurve::Units::dbfs
                                                  : levelcurve::Units::level);
    } catch (const std::bad_alloc &) {
        result.status = frontend::Status::no_memory;
        result.file = result.output;
        result.cause = "no memory for the image";
        return frontend::report_result(command_line, result);
    }
    frontend::write_output_file(result.output, svg, {params_name}, &result);
    return frontend::report_result(command_line, result);
}
