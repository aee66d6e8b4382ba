// SPDX-License-Identifier: ISC
// Look-ahead dynamic range controller; see dynamics.h for the transfer. This
// file has the C entry points, the floating-point environment of a call and
// the loop over a block's chunks; the passes of a chunk are in pipeline.cpp,
// the static curve in curve.cpp, the definition they are checked against in
// reference.cpp.
#include "dynamics.h"

#include <algorithm>
#include <cfenv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "dynamics_internal.h"
#include "pipeline.h"

#if defined(__SSE2__)
#include <xmmintrin.h>
#endif

namespace {

using soundkit::Chunk;
using soundkit::Detectors;
using soundkit::Factor;
using soundkit::kChunk;
using soundkit::Lane;
using soundkit::Smoothing;
using soundkit::Stage;

constexpr int kOk = 0;
constexpr int kNoMemory = 1;
constexpr int kInvalid = 2;

// ---------------------------------------------------------------------------
// The floating-point environment of a call. Inside, subnormal numbers are
// flushed to zero, as results and as operands: on silence after a signal the
// detectors and the smoothed gain decay geometrically, and without the flush
// they sink into subnormal values (and may stay there, where the decay
// rounds back to the same value) at a hundred times the cost of a normal
// operation. The mode also fixes round-to-nearest and masks every exception
// (log10(0) of silence must not trap in a host that unmasked division by
// zero), so the results do not depend on the caller's settings. The caller's
// environment, flags included, is put back before the call returns.
#if defined(__SSE2__)
class ProcessingEnvironment {
public:
    // All exceptions masked (0x1F80), round to nearest, flush-to-zero
    // (0x8000) and denormals-are-zero (0x0040).
    static constexpr unsigned kMxcsr = 0x1F80u | 0x8000u | 0x0040u;
    ProcessingEnvironment() : saved_(_mm_getcsr()) { _mm_setcsr(kMxcsr); }
    ~ProcessingEnvironment() { _mm_setcsr(saved_); }
    ProcessingEnvironment(const ProcessingEnvironment &) = delete;
    ProcessingEnvironment &operator=(const ProcessingEnvironment &) = delete;
    // Values below the smallest normal number are already flushed.
    static constexpr bool kFlushes = true;

private:
    unsigned saved_;
};
#else
// Elsewhere the standard environment calls give round-to-nearest and no
// traps; subnormal detector and gain values are set to 0 between chunks.
class ProcessingEnvironment {
public:
    ProcessingEnvironment() {
        std::feholdexcept(&saved_);
        std::fesetround(FE_TONEAREST);
    }
    ~ProcessingEnvironment() { std::fesetenv(&saved_); }
    ProcessingEnvironment(const ProcessingEnvironment &) = delete;
    ProcessingEnvironment &operator=(const ProcessingEnvironment &) = delete;
    static constexpr bool kFlushes = false;

private:
    std::fenv_t saved_;
};
#endif

inline double snap_subnormal(double x) {
    return std::fabs(x) < soundkit::kSmallestNormal ? 0.0 * x : x;
}

// The smoothed gain after each of a chunk's samples into gain, from g, the
// gain before the chunk: its computations' steps replayed with the
// smoother's own operations, so the values are the ones the samples got.
void trace_gain(const DRCvar *var, const Chunk &s, double g, double *gain) {
    if (var->SRR == 1) {
        for (int i = 0; i < s.samples; ++i) gain[i] = g = s.scale[i] * g + s.offset[i];
        return;
    }
    int phase = s.phase;
    int j = 0;
    for (int i = 0; i < s.samples; ++i) {
        if (phase == 0) {
            g = s.scale[j] * g + s.offset[j];
            ++j;
        }
        gain[i] = g;
        if (++phase == var->SRR) phase = 0;
    }
}

// The gain of one block onto its delayed samples out[0 .. length): the
// detectors take x[0 .. detector_length) (the drain: silence), chunk by
// chunk, two chunks in turn: the one being detected and the one before it,
// whose smoother runs alongside (SRR 1) or right after. With gain, the
// smoothed gain after each detector sample goes there too.
void run_chunks(DRCvar *var, const Stage &st, const double *x, int detector_length, bool drain,
                double *out, int length, double *gain) {
    double silence[kChunk];
    if (drain) {
        const double s = (var->extr.max + var->extr.min) / 2.0;
        for (double &sample : silence) sample = s;
    }

    Detectors det = {Lane::of(var->Xpeak[0]), var->Xrms[0], var->c_srr, 0};
    Smoothing sm = {var->g[0], var->GF_factor, var->stats.min_gain, var->stats.min_gain_at};
    long long regions[soundkit::kRegionCount] = {};
    soundkit::RecentFactors recent;
    // The computation before the first: the stored factor, always the
    // reference's own value; the detector values it came from are not kept,
    // so no later one is taken for them.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    Factor last = {var->f[0], nan, nan, true};
    Chunk chunks[2];
    Chunk *pending = nullptr;
    double pending_gain = 0.0;  // the gain before the pending chunk's first sample
    const bool overlap = var->SRR == 1;
    // A chunk holds kChunk gain computations: kChunk * SRR samples (the
    // drain's chunks are no longer than its silence).
    const long long most = drain ? kChunk : static_cast<long long>(kChunk) * var->SRR;
    const int span = static_cast<int>(std::min<long long>(most, detector_length));
    for (int start = 0, turn = 0; start < detector_length; start += span, turn ^= 1) {
        Chunk *chunk = &chunks[turn];
        chunk->samples = detector_length - start < span ? detector_length - start : span;
        chunk->phase = det.phase;
        chunk->first_index = var->detector_samples + start;
        chunk->out = out + start;
        chunk->outputs = length - start;
        chunk->xpeak[0] = last.xpeak;
        chunk->xrms[0] = last.xrms;
        chunk->f[0] = last.value;
        chunk->verdict[0] = last.exact ? soundkit::kFactorExact : soundkit::kFactorApprox;

        const Chunk *alongside = overlap ? pending : nullptr;
        st.detect(var, st, drain ? silence : x + start, chunk, &det, alongside, &sm);
        if (pending != nullptr) {
            st.smooth(var, *pending, alongside ? std::min(pending->samples, chunk->samples) : 0,
                      &sm);
            if (gain != nullptr) {
                trace_gain(var, *pending, pending_gain, gain + (pending->out - out));
            }
        }
        if (!ProcessingEnvironment::kFlushes) {
            det.peak = Lane::of(snap_subnormal(det.peak.get()));
            det.ms = snap_subnormal(det.ms);
            sm.gain = snap_subnormal(sm.gain);
        }

        soundkit::evaluate_factors(var, st, chunk, &recent, regions);
        soundkit::choose(var, st, chunk);
        const int m = chunk->computations;
        if (m > 0) {
            last = {chunk->f[m], chunk->xpeak[m], chunk->xrms[m],
                    chunk->verdict[m] == soundkit::kFactorExact};
        }
        pending = chunk;
        pending_gain = sm.gain;
    }
    if (pending != nullptr) {
        st.smooth(var, *pending, 0, &sm);
        if (gain != nullptr) {
            trace_gain(var, *pending, pending_gain, gain + (pending->out - out));
        }
    }

    // Both entries of the record's state hold the values at the end of the
    // block.
    var->Xpeak[0] = var->Xpeak[1] = det.peak.get();
    var->Xrms[0] = var->Xrms[1] = det.ms;
    var->c_srr = det.phase;
    var->g[0] = var->g[1] = sm.gain;
    var->detector_samples += detector_length;
    var->stats.nonfinite_samples += det.nonfinite;
    var->stats.min_gain = sm.deepest;
    var->stats.min_gain_at = sm.deepest_at;
    for (int r = 0; r < soundkit::kRegionCount; ++r) var->stats.gain_computations[r] += regions[r];
    // Stored exactly, so that the next block can check a close choice
    // against the reference without knowing where this factor came from.
    soundkit::make_exact(var, &last);
    var->f[0] = var->f[1] = last.value;
}

// One block: `input` through the look-ahead line into out, `detected` (the
// same samples, or a key stream as long) into the detectors, the gain onto
// out. Returns the output length, or -1 for an invalid or unprepared record
// (left untouched). keep_curve: see soundkit::process_keeping_curve.
int process_block(const double *input, const double *detected, int input_length, DRCvar *var,
                  double *out, double *gain, bool keep_curve = false) {
    if (var->SRR < 1) return -1;
    const ProcessingEnvironment environment;
    // The look-ahead: the delayed block goes straight into out, where the gain
    // is then applied in place. An unprepared record is refused untouched.
    const int length = delay_process(input, input_length, var->D, &var->delayBuf, out);
    if (length < 0) return -1;

    const Stage st = soundkit::make_stage(var, keep_curve);
    if (soundkit::settled_silence(var, st, detected, input_length, out, length)) {
        if (gain != nullptr) std::fill(gain, gain + input_length, var->g[0]);  // a steady gain
        return length;
    }
    // The drain feeds the detectors silence while the line empties.
    const bool drain = input_length == 0;
    run_chunks(var, st, detected, drain ? length : input_length, drain, out, length, gain);
    return length;
}

}  // namespace

int soundkit::process_keeping_curve(const double *input, const double *key, int input_length,
                                    DRCvar *var, double *out) {
    const double *detected = key == nullptr || input_length == 0 ? input : key;
    return process_block(input, detected, input_length, var, out, nullptr, true);
}

extern "C" {

int dynamics_init(double D, int SRR, double AT, double RT, double TAV, double NT, double ET,
                  double CT, double LT, double NR, double ER, double CR, double LR, double GF,
                  double hyst, int * /*error_code*/, DRCvar *var) {
    var->D = D;
    var->AT = AT;
    var->RT = RT;
    var->TAV = TAV;
    var->NT = NT;
    var->ET = ET;
    var->CT = CT;
    var->LT = LT;
    var->NR = NR;
    var->ER = ER;
    var->CR = CR;
    var->LR = LR;
    var->NS = 1.0 - (1.0 / NR);
    var->ES = 1.0 - (1.0 / ER);
    var->CS = 1.0 - (1.0 / CR);
    var->LS = 1.0 - (1.0 / LR);
    var->GF = GF;
    var->Xpeak[0] = var->Xpeak[1] = 0.0;
    var->Xrms[0] = var->Xrms[1] = 0.0;
    var->f[0] = var->f[1] = 1.0;
    var->g[0] = var->g[1] = 1.0;
    var->hyst = hyst;
    var->extr.max = 1.0;
    var->extr.min = -1.0;
    var->delayBuf.delayLineStart = nullptr;
    var->delayOut = nullptr;
    var->delayOut_l = 0;
    var->SRR = SRR;
    var->c_srr = 0;
    var->at_or_rt = 0;
    var->GF_factor = std::pow(10.0, GF / 10.0);
    var->detector_samples = 0;
    for (double &value : var->curve_cache) value = NAN;  // converted on the first block
    for (long long &count : var->stats.gain_computations) count = 0;
    var->stats.nonfinite_samples = 0;
    var->stats.min_gain = 1.0;
    var->stats.min_gain_at = 0;
    return 0;
}

int dynamics_output_length(const DRCvar *var, int input_length) {
    if (var->SRR < 1) return -1;
    return delay_output_length(&var->delayBuf, input_length, var->D);
}

int dynamics_prepare(DRCvar *var) {
    if (var->SRR < 1) return kInvalid;
    return delay_prepare(&var->delayBuf, var->D, var->extr);
}

int dynamics_process(const double *input_signal, int input_length, DRCvar *var, double *out) {
    return process_block(input_signal, input_signal, input_length, var, out, nullptr);
}

int dynamics_process_gain(const double *input_signal, int input_length, DRCvar *var, double *out,
                          double *gain) {
    return process_block(input_signal, input_signal, input_length, var, out, gain);
}

int dynamics_process_keyed(const double *input_signal, const double *key, int input_length,
                           DRCvar *var, double *out) {
    return process_block(input_signal, input_length == 0 ? input_signal : key, input_length, var,
                         out, nullptr);
}

double *dynamics_run(double *input_signal, int input_length, int *output_length,
                     int *error_code, DRCvar *var) {
    const int length = dynamics_output_length(var, input_length);
    if (length < 0) {
        *error_code = kInvalid;
        return nullptr;
    }
    const int err = dynamics_prepare(var);
    if (err != kOk) {
        *error_code = err;
        return nullptr;
    }
    // malloc(0) may return NULL; an empty result is still a block to free.
    auto *out = static_cast<double *>(std::malloc(sizeof(double) * (length > 0 ? length : 1)));
    if (out == nullptr) {
        *error_code = kNoMemory;
        return nullptr;
    }
    *output_length = dynamics_process(input_signal, input_length, var, out);
    return out;
}

DRCRegion dynamics_static_curve(const DRCvar *var, double Lpeak, double Lrms, double *gain) {
    return soundkit::static_curve(var, Lpeak, Lrms, gain);
}

int dynamics_kernel_available(DRCKernel kernel) {
    return soundkit::kernel_available(kernel) ? 1 : 0;
}

DRCKernel dynamics_kernel(void) { return soundkit::current_kernel(); }

int dynamics_set_kernel(DRCKernel kernel) {
    if (!soundkit::kernel_available(kernel)) return kInvalid;
    soundkit::select_kernel(kernel);
    return kOk;
}

void dynamics_release(DRCvar *var) {
    delay_release(&var->delayBuf);
}

}  // extern "C"
