// lagstream: delays every channel of "in.wav" by 50 ms and writes "out.wav".
#include "audio_pair.h"
#include "delay.h"

namespace {

constexpr int kBlockSamples = 256;
constexpr double kLagSeconds = 0.05;
const minmax kRange = {1.0, -1.0};  // silence 0.0

struct Lag {
    DelayBuffer line;
    double samples;  // the lag in samples of the interleaved stream
};

double *delay_step(void *state, double *block, int length, int *output_length, int *error_code) {
    auto *lag = static_cast<Lag *>(state);
    return delay(block, length, lag->samples, &lag->line, kRange, output_length, error_code);
}

}  // namespace

int main() {
    AudioPair pair = {};
    AudioStatus status = audio_pair_open(&pair, "in.wav", "out.wav");
    if (status != AUDIO_OK) audio_exit(&pair, status, 0);

    // The lag is whole frames: the interleaved stream is delayed by that many
    // frames times the channel count, so every channel stays in its place.
    const int lag_frames = static_cast<int>(pair.sfinfo.samplerate * kLagSeconds);
    Lag lag = {};
    lag.samples = static_cast<double>(lag_frames) * pair.sfinfo.channels;

    int module_error = 0;
    status = audio_pair_stream(&pair, kBlockSamples, delay_step, &lag, &module_error);
    delay_release(&lag.line);
    if (status == AUDIO_OK) status = audio_pair_finish(&pair, (kRange.max + kRange.min) / 2.0);
    audio_exit(&pair, status, module_error);
}
