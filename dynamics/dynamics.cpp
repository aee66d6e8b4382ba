// Look-ahead dynamic range controller; see dynamics.h for the transfer.
#include "dynamics.h"

#include <cmath>
#include <cstdlib>

namespace {

constexpr int kOk = 0;
constexpr int kNoMemory = 1;
constexpr int kInvalid = 2;

// A slope of exactly 0 (ratio 1) contributes nothing, even against an
// infinite distance: silence must not turn a neutral region into NaN.
inline double term(double slope, double distance) { return slope == 0.0 ? 0.0 : slope * distance; }

// The static curve: the gain in level units for the two levels, and the
// region that gave it (none for a NaN level).
inline DRCRegion static_curve(const DRCvar *v, double Lpeak, double Lrms, double *r_f) {
    if (Lpeak >= v->LT) {
        *r_f = -term(v->LS, std::fabs(Lpeak - v->LT)) - term(v->CS, v->LT - v->CT);
        return DRC_REGION_LIMITER;
    }
    if (Lrms >= v->CT) {
        *r_f = -term(v->CS, std::fabs(Lrms - v->CT));
        return DRC_REGION_COMPRESSOR;
    }
    if (v->ET < Lrms && Lrms < v->CT) {
        *r_f = 0.0;
        return DRC_REGION_LINEAR;
    }
    if (v->NT < Lrms && Lrms <= v->ET) {
        *r_f = term(v->ES, std::fabs(Lrms - v->ET));
        return DRC_REGION_EXPANDER;
    }
    if (Lrms <= v->NT) {
        *r_f = term(v->NS, std::fabs(Lrms - v->NT)) + term(v->ES, v->ET - v->NT);
        return DRC_REGION_NOISE_GATE;
    }
    return DRC_REGION_NONE;
}

// One gain computation: levels -> static curve -> factor -> smoother.
inline void update_gain(DRCvar *v) {
    // Both levels are 10*log10 of an amplitude; the mean square is squared
    // amplitude, hence the halving.
    const double Lpeak = 10.0 * std::log10(v->Xpeak[1]);
    const double Lrms = 10.0 * std::log10(v->Xrms[1]) * 0.5;
    double r_f = 0.0;
    v->f[1] = static_curve(v, Lpeak, Lrms, &r_f) != DRC_REGION_NONE ? std::pow(10.0, r_f / 10.0) : v->f[0];
    // Release only when the factor rises by more than the hysteresis; a
    // falling or steady factor is attacked.
    const double k = v->f[0] - v->f[1] < -v->hyst ? v->RT : v->AT;
    v->f[0] = v->f[1];
    v->g[1] = (1.0 - k) * v->g[0] + k * v->f[1];
    v->g[0] = v->g[1];
}

}  // namespace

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
    if (var->SRR < 1) return -1;
    // The look-ahead: the delayed block goes straight into out, where the gain
    // is then applied in place. An unprepared record is refused untouched.
    const int length = delay_process(input_signal, input_length, var->D, &var->delayBuf, out);
    if (length < 0) return -1;
    var->delayOut = out;
    var->delayOut_l = length;

    // The drain feeds the detectors silence while the line empties.
    const bool drain = input_length == 0;
    const int detector_length = drain ? length : input_length;
    const double silence = (var->extr.max + var->extr.min) / 2.0;
    const double peak_fall = 1.0 - var->RT;
    const double peak_rise = (1.0 - var->AT) - var->RT;
    const double rms_keep = 1.0 - var->TAV;

    for (int i = 0; i < detector_length; ++i) {
        const double x = drain ? silence : input_signal[i];
        const double magnitude = x > 0 ? x : -x;
        var->Xpeak[1] = magnitude > var->Xpeak[0] ? peak_rise * var->Xpeak[0] + var->AT * magnitude
                                                  : peak_fall * var->Xpeak[0];
        var->Xpeak[0] = var->Xpeak[1];
        var->Xrms[1] = rms_keep * var->Xrms[0] + (x * x) * var->TAV;
        var->Xrms[0] = var->Xrms[1];

        if (var->c_srr == 0) update_gain(var);
        if (++var->c_srr == var->SRR) var->c_srr = 0;

        if (i < length) out[i] = var->GF_factor * (out[i] * var->g[1]);
    }
    var->delayOut = nullptr;
    return length;
}

double *dynamics_run(double *input_signal, int input_length, int *output_length,
                     int *error_code, DRCvar *var) {
    var->delayOut = nullptr;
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
    return static_curve(var, Lpeak, Lrms, gain);
}

void dynamics_release(DRCvar *var) {
    delay_release(&var->delayBuf);
    var->delayOut = nullptr;
    var->delayOut_l = 0;
}

}  // extern "C"
