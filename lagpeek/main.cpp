// SPDX-License-Identifier: ISC
// lagpeek: shows the delay stage on the first 20 samples of "in.wav": lists
// them, delays them by two samples in one call, lists the result and writes
// its whole frames to "out.wav". There is no drain.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <soundkit/delay.h>

#include "frontend.h"

namespace {

constexpr int kPeekSamples = 20;
constexpr double kPeekDelay = 2.0;
const minmax kRange = {1.0, -1.0};

const frontend::Program kProgram = {
    "lagpeek",
    "",
    "Lists the first 20 samples of in.wav and the same delayed by two samples, and writes "
    "those to out.wav.",
    nullptr,
    0,
    0,
    "lagpeek reads in.wav and writes out.wav",
    false,
    nullptr,
};

// The line is made before the output exists.
bool prepare(void *state, const SF_INFO &, frontend::RunResult *result, long long *, double *) {
    if (delay_prepare(static_cast<DelayBuffer *>(state), kPeekDelay, kRange) == 0) return true;
    result->status = frontend::Status::no_memory;
    result->file = result->input;
    result->cause = "no memory for the delay line";
    return false;
}

void finish(void *state, frontend::RunResult *) { delay_release(static_cast<DelayBuffer *>(state)); }

void list(const double *samples, int n) {
    for (int i = 0; i < n; ++i) std::printf("%d === %f\n", i, samples[i]);
}

}  // namespace

int main(int argc, char **argv) {
    frontend::CommandLine command_line;
    const int done = frontend::parse_command_line(kProgram, argc, argv, &command_line);
    if (done >= 0) return done;

    DelayBuffer delbuf = {};
    frontend::RunRequest request;
    request.input = "in.wav";
    request.output = "out.wav";
    request.stage = {&delbuf, prepare, nullptr, finish};  // processes on its own
    frontend::Run run;
    if (frontend::run_begin(request, &run)) {
        // Only whole frames are read; positions the read does not fill stay 0.0.
        double audiodata[kPeekSamples] = {};
        const int channels = run.pair.sfinfo.channels;
        run.result.samples_in = audio_read(&run.pair, audiodata, audio_whole_frames(channels, kPeekSamples));

        std::printf("\n----AUDIODATA-------------\n");
        list(audiodata, kPeekSamples);
        std::printf("\n----AUDIOOUT--------------\n");
        double audioout[kPeekSamples];
        const int o_l = delay_process(audiodata, kPeekSamples, kPeekDelay, &delbuf, audioout);
        list(audioout, o_l);

        const int written = audio_whole_frames(channels, o_l);
        run.result.samples_out = written;
        if (audio_write(&run.pair, audioout, written) != AUDIO_OK) {
            run.result.status = frontend::Status::write_failed;
            run.result.file = "out.wav";
            run.result.cause = std::strerror(run.pair.write_errno != 0 ? run.pair.write_errno : EIO);
        }
        // The listing is the program's result: when it did not reach
        // standard output, the output file is not kept either.
        frontend::check_listing(&run.result);
    }
    const frontend::RunResult result = frontend::run_end(&run);
    const int status = frontend::report_result(command_line, result);
    // The listing again, for a failure at its very end (the final flush).
    if (status == 0 && std::fclose(stdout) != 0) {
        frontend::say("standard output", std::strerror(errno));
        return 1;
    }
    return status;
}
