// SPDX-License-Identifier: ISC
// The steps after a run's stage: the static gain, then the true-peak
// ceiling, before the output's encoding.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "frontend.h"
#include "frontend_internal.h"
#include "truepeak.h"

namespace frontend {

struct PostChain {
    const Stage *stage = nullptr;
    double gain = 1.0;
    bool ceiling = false;
    int channels = 1;
    TPLimiter limiter = {};
    bool metering = false;
    TPMeter meter = {};
    // The stage's output before the limiter, behind up to channels - 1
    // samples of a frame still incomplete (`carry`): the limiter takes
    // whole frames, and a block of the drain may end inside one.
    std::vector<double> block;
    int carry = 0;
    bool ended = false;

    ~PostChain() {
        truepeak_release(&limiter);
        truepeak_meter_release(&meter);
    }
};

namespace {

std::string number(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", v);
    return text;
}

// The step of an encoding's rounding at full scale, as a linear amplitude:
// what the limiter keeps under the ceiling beyond its margin, so that the
// file measures under it as the integers it holds. 0 for floating point.
double output_step(int format) {
    switch (format & SF_FORMAT_SUBMASK) {
        case SF_FORMAT_PCM_S8:
        case SF_FORMAT_PCM_U8:
            return 1.0 / 128.0;
        case SF_FORMAT_PCM_16:
            return 1.0 / 32768.0;
        case SF_FORMAT_PCM_24:
            return 1.0 / 8388608.0;
        case SF_FORMAT_PCM_32:
            return 1.0 / 2147483648.0;
        case SF_FORMAT_ULAW:
        case SF_FORMAT_ALAW:
            return 1.0 / 32.0;  // the coarsest segment's step
        case SF_FORMAT_FLOAT:
        case SF_FORMAT_DOUBLE:
            return 0.0;
        default:
            return 1.0 / 32768.0;  // a 16-bit-like codec (ADPCM, FLAC's and the rest at 16 bits)
    }
}

// Encodings that change the waveform itself: their decoded peaks are
// another signal's, which no limiter before the encoder can hold.
bool lossy(int format) {
    switch (format & SF_FORMAT_SUBMASK) {
        case SF_FORMAT_VORBIS:
        case SF_FORMAT_OPUS:
        case SF_FORMAT_MPEG_LAYER_I:
        case SF_FORMAT_MPEG_LAYER_II:
        case SF_FORMAT_MPEG_LAYER_III:
        case SF_FORMAT_GSM610:
        case SF_FORMAT_G721_32:
        case SF_FORMAT_G723_24:
        case SF_FORMAT_G723_40:
        case SF_FORMAT_IMA_ADPCM:
        case SF_FORMAT_MS_ADPCM:
        case SF_FORMAT_VOX_ADPCM:
        case SF_FORMAT_NMS_ADPCM_16:
        case SF_FORMAT_NMS_ADPCM_24:
        case SF_FORMAT_NMS_ADPCM_32:
        case SF_FORMAT_DWVW_12:
        case SF_FORMAT_DWVW_16:
        case SF_FORMAT_DWVW_24:
        case SF_FORMAT_DWVW_N:
            return true;
        default:
            return false;
    }
}

bool refuse(Run *run, Status status, const std::string &cause) {
    run->result.status = status;
    run->result.file = run->request->input;
    run->result.cause = cause;
    if (status == Status::params_invalid) run->result.why = cause;
    return false;
}

}  // namespace

std::string ceiling_refusal(const std::string &what, const std::string &given, double dbtp) {
    if (dbtp >= TRUEPEAK_MIN_CEILING_DBTP && dbtp <= TRUEPEAK_MAX_CEILING_DBTP) return "";
    return what + ": " + given + " is outside " + number(TRUEPEAK_MIN_CEILING_DBTP) + " ... " +
           number(TRUEPEAK_MAX_CEILING_DBTP) + " dBTP";
}

std::string release_refusal(const std::string &what, const std::string &given, double ms) {
    if (ms >= TRUEPEAK_MIN_RELEASE_MS && ms <= TRUEPEAK_MAX_RELEASE_MS) return "";
    return what + ": " + given + " is outside " + number(TRUEPEAK_MIN_RELEASE_MS) + " ... " +
           number(TRUEPEAK_MAX_RELEASE_MS) +
           " ms (a faster release lets peaks between the samples through)";
}

bool chain_begin(Run *run) {
    const RunRequest &request = *run->request;
    auto chain = std::make_shared<PostChain>();
    chain->stage = &request.stage;
    chain->gain = request.gain;
    chain->channels = run->input_info.channels > 0 ? run->input_info.channels : 1;
    run->chain = chain;
    if (!request.ceiling.on) return true;

    const CeilingOptions &c = request.ceiling;
    const int code = truepeak_init(&chain->limiter, run->input_info.samplerate, chain->channels,
                                   c.dbtp, c.release_ms);
    switch (code) {
        case TRUEPEAK_OK:
            break;
        case TRUEPEAK_BAD_RATE:
            return refuse(run, Status::module_failed,
                          "the true-peak ceiling takes 8000 ... 768000 Hz, not " +
                              std::to_string(run->input_info.samplerate));
        case TRUEPEAK_BAD_CHANNELS:
            return refuse(run, Status::module_failed,
                          "the true-peak ceiling takes 1 ... 64 channels, not " +
                              std::to_string(chain->channels));
        case TRUEPEAK_BAD_CEILING:
            return refuse(run, Status::params_invalid,
                          ceiling_refusal("ceiling", number(c.dbtp), c.dbtp));
        default:
            return refuse(run, Status::params_invalid,
                          release_refusal("ceiling release", number(c.release_ms), c.release_ms));
    }
    truepeak_set_output_step(&chain->limiter, output_step(run->input_info.format));
    chain->block.assign(static_cast<size_t>(kBlockSamples + chain->channels), 0.0);
    if (truepeak_prepare(&chain->limiter) != TRUEPEAK_OK ||
        (request.measure && truepeak_meter_init(&chain->meter, chain->channels) != TRUEPEAK_OK)) {
        return refuse(run, Status::no_memory, "no memory for the true-peak ceiling");
    }
    chain->metering = request.measure;
    chain->ceiling = true;
    // The drain gives back the limiter's look-ahead too, in whole frames,
    // so that no block of it ends inside a frame the limiter holds back.
    const long long ch = chain->channels;
    const long long drain = run->drain_samples + truepeak_latency(&chain->limiter) * ch;
    run->drain_samples = (drain + ch - 1) / ch * ch;
    if (lossy(run->input_info.format)) {
        run->result.warnings.push_back(
            run->request->output +
            ": warning: the true-peak ceiling holds before the encoder; this encoding changes "
            "the waveform, and with it the peaks, after it");
    }
    return true;
}

int chain_process(void *state, const double *in, int length, double *out, int *error_code) {
    PostChain *chain = static_cast<PostChain *>(state);
    if (!chain->ceiling) {
        const int n = chain->stage->process(chain->stage->state, in, length, out, error_code);
        if (chain->gain != 1.0) {
            for (int i = 0; i < n; ++i) out[i] *= chain->gain;
        }
        return n;
    }
    // The stage writes behind the carried samples, the gain follows, the
    // limiter takes the whole frames and the rest waits for the next block.
    double *block = chain->block.data();
    const int n = chain->stage->process(chain->stage->state, in, length, block + chain->carry,
                                        error_code);
    if (n < 0) return n;
    if (chain->gain != 1.0) {
        for (int i = 0; i < n; ++i) block[chain->carry + i] *= chain->gain;
    }
    const int ch = chain->channels;
    const int samples = chain->carry + n;
    const int frames = samples / ch;
    if (truepeak_process(&chain->limiter, block, frames, out) < 0) {
        *error_code = 2;
        return -1;
    }
    if (chain->metering) truepeak_meter_add(&chain->meter, out, frames);
    chain->carry = samples - frames * ch;
    std::memmove(block, block + frames * ch, static_cast<size_t>(chain->carry) * sizeof *block);
    return frames * ch;
}

void chain_end(Run *run) {
    PostChain *chain = run->chain.get();
    if (chain == nullptr || chain->ended) return;
    chain->ended = true;
    if (!chain->ceiling) return;
    RunResult &r = run->result;
    r.has_ceiling = true;
    r.ceiling_dbtp = chain->limiter.ceiling_dbtp;
    r.ceiling_reduction_db = truepeak_max_reduction_db(&chain->limiter);
    r.ceiling_latency_frames = truepeak_latency(&chain->limiter);
    if (chain->metering) {
        r.has_ceiling_peak = true;
        r.ceiling_peak = truepeak_meter_peak(&chain->meter);
        // The output's true peak is then the limiter's own 16x look, the
        // one it holds under the ceiling: the loudness meter's 4x look
        // (BS.1770-4 Annex 2's filter) reads a tone near a quarter of the
        // rate up to 0.22 dB high, more than the ceiling's margin.
        if (r.has_loudness_out && r.loudness_out.has_true_peak) {
            r.loudness_out.true_peak = std::fmax(r.ceiling_peak, r.loudness_out.sample_peak);
        }
    }
    truepeak_release(&chain->limiter);
    truepeak_meter_release(&chain->meter);
}

}  // namespace frontend
