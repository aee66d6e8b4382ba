// SPDX-License-Identifier: ISC
// lagstream: delays every channel of "in.wav" by 50 ms and writes "out.wav"
// (other files with --input and --output, many pairs with --manifest).
#include <cstdio>

#include <string>

#include <soundkit/delay.h>

#include "batch_mode.h"
#include "frontend.h"

namespace {

constexpr double kLagSeconds = 0.05;
const minmax kRange = {1.0, -1.0};  // silence 0.0
// The line's budget: 2^27 samples, 1 GiB of doubles. A header claiming a
// rate of gigahertz would otherwise have the line take all of the memory.
constexpr long long kMaxLagSamples = 1LL << 27;

// The files of a single run; without the options, in.wav and out.wav in the
// working directory.
std::string g_input = "in.wav";
std::string g_output = "out.wav";
bool g_input_given = false;
bool g_output_given = false;

const frontend::Option kOptions[] = {
    {"input", 'i', "FILE", "read FILE instead of in.wav", &g_input_given, &g_input},
    {"output", 'o', "FILE", "write FILE instead of out.wav", &g_output_given, &g_output},
    {nullptr, 0, nullptr, nullptr, nullptr, nullptr},
};

const frontend::Program kProgram = {
    "lagstream",
    "",
    "Delays every channel of in.wav by 50 ms into out.wav (in the working directory).",
    nullptr,
    0,
    0,
    "lagstream reads in.wav and writes out.wav",
    true,
    kOptions,
};

struct Lag {
    DelayBuffer line;
    double samples;  // the lag in samples of the interleaved stream
};

// The lag is whole frames: the interleaved stream is delayed by that many
// frames times the channel count, so every channel stays in its place.
bool prepare(void *state, const SF_INFO &info, frontend::RunResult *result,
             long long *drain_samples, double *silence) {
    auto *lag = static_cast<Lag *>(state);
    const long long lag_frames = static_cast<long long>(info.samplerate * kLagSeconds);
    const long long samples = lag_frames * info.channels;
    if (samples > kMaxLagSamples) {
        char cause[160];
        std::snprintf(cause, sizeof cause,
                      "a lag of %lld samples (%d Hz x %g s x %d channels) is beyond the limit "
                      "of %lld samples (1 GiB of doubles)",
                      samples, info.samplerate, kLagSeconds, info.channels, kMaxLagSamples);
        result->status = frontend::Status::no_memory;
        result->file = result->input;
        result->cause = cause;
        return false;
    }
    lag->samples = static_cast<double>(samples);
    if (delay_prepare(&lag->line, lag->samples, kRange) != 0) {
        result->status = frontend::Status::no_memory;
        result->file = result->input;
        result->cause = "no memory for the delay line";
        return false;
    }
    *drain_samples = samples;
    *silence = (kRange.max + kRange.min) / 2.0;
    return true;
}

int process(void *state, const double *in, int length, double *out, int *error_code) {
    auto *lag = static_cast<Lag *>(state);
    const int n = delay_process(in, length, lag->samples, &lag->line, out);
    if (n < 0) *error_code = 2;
    return n;
}

void finish(void *state, frontend::RunResult *) { delay_release(&static_cast<Lag *>(state)->line); }

// One file's whole run, with its own delay line.
batch::FileRun run_lagstream(const std::string &input, const std::string &output, bool measure,
                             bool progress) {
    Lag lag = {};
    const frontend::RunRequest request =
        batch::pair_request(input, output, measure, progress, {&lag, prepare, process, finish});
    return {frontend::run_file(request), ""};
}

}  // namespace

int main(int argc, char **argv) {
    frontend::CommandLine command_line;
    batch::Settings batch_settings;  // --manifest LIST and the rest
    batch_settings.single_run_options = {{"--input", &g_input_given}, {"--output", &g_output_given}};
    const int done =
        batch::parse_command_line(kProgram, 0, argc, argv, &command_line, &batch_settings);
    if (done >= 0) return done;
    return batch::run(command_line, batch_settings, g_input, g_output, nullptr, run_lagstream);
}
