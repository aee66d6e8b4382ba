// lagpeek: shows the delay stage on the first 20 samples of "in.wav": lists
// them, delays them by two samples in one call, lists the result and writes
// its whole frames to "out.wav". There is no drain.
#include <cstdio>
#include <cstdlib>

#include "audio_pair.h"
#include "delay.h"

namespace {

constexpr int kPeekSamples = 20;
constexpr double kPeekDelay = 2.0;
const minmax kRange = {1.0, -1.0};

void list(const double *samples, int n) {
    for (int i = 0; i < n; ++i) std::printf("%d === %f\n", i, samples[i]);
}

}  // namespace

int main() {
    AudioPair pair = {};
    AudioStatus status = audio_pair_open(&pair, "in.wav", "out.wav");
    if (status != AUDIO_OK) audio_exit(&pair, status, 0);

    // Only whole frames are read; positions the read does not fill stay 0.0.
    double audiodata[kPeekSamples] = {};
    const int channels = pair.sfinfo.channels;
    audio_read(&pair, audiodata, audio_whole_frames(channels, kPeekSamples));

    std::printf("\n----AUDIODATA-------------\n");
    list(audiodata, kPeekSamples);
    std::printf("\n----AUDIOOUT--------------\n");

    DelayBuffer delbuf = {};
    int o_l = 0;
    int err = 0;
    double *audioout = delay(audiodata, kPeekSamples, kPeekDelay, &delbuf, kRange, &o_l, &err);
    if (audioout == nullptr) audio_exit(&pair, AUDIO_MODULE_FAILED, err);
    list(audioout, o_l);

    status = audio_write(&pair, audioout, audio_whole_frames(channels, o_l));
    std::free(audioout);
    delay_release(&delbuf);
    if (status == AUDIO_OK) status = audio_pair_finish(&pair, (kRange.max + kRange.min) / 2.0);
    audio_exit(&pair, status, 0);
}
