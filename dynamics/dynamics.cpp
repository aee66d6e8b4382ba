// Look-ahead dynamic range controller; see dynamics.h for the transfer.
#include "dynamics.h"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "dynamics_internal.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

static_assert(soundkit::kRegionLimiter == DRC_REGION_LIMITER &&
                  soundkit::kRegionCompressor == DRC_REGION_COMPRESSOR &&
                  soundkit::kRegionLinear == DRC_REGION_LINEAR &&
                  soundkit::kRegionExpander == DRC_REGION_EXPANDER &&
                  soundkit::kRegionGate == DRC_REGION_NOISE_GATE &&
                  soundkit::kRegionCount ==
                      sizeof(DRCStats::gain_computations) / sizeof(long long),
              "the kernels count regions as DRCRegion numbers them");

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

// One double with a branch-free x > y ? a : b, for the peak detector: its
// comparison is a coin toss on noisy signals, and a mispredicted branch per
// sample would cost more than the rest of the sample's work. On
// x86-64 the value lives in the low lane of a vector register, where the
// choice is a compare mask: no trip through the integer registers on the
// detector's critical path.
#if defined(__SSE2__)
struct Lane {
    __m128d v;
    static Lane of(double x) { return {_mm_set_sd(x)}; }
    double get() const { return _mm_cvtsd_f64(v); }
};
inline Lane operator*(Lane a, Lane b) { return {_mm_mul_sd(a.v, b.v)}; }
inline Lane operator+(Lane a, Lane b) { return {_mm_add_sd(a.v, b.v)}; }
inline Lane pick_greater(Lane x, Lane y, Lane a, Lane b) {
    const __m128d mask = _mm_cmpgt_sd(x.v, y.v);
    return {_mm_or_pd(_mm_and_pd(mask, a.v), _mm_andnot_pd(mask, b.v))};
}
#else
struct Lane {
    double v;
    static Lane of(double x) { return {x}; }
    double get() const { return v; }
};
inline Lane operator*(Lane a, Lane b) { return {a.v * b.v}; }
inline Lane operator+(Lane a, Lane b) { return {a.v + b.v}; }
inline Lane pick_greater(Lane x, Lane y, Lane a, Lane b) { return x.v > y.v ? a : b; }
#endif

// The scalar reference of one gain computation's factor: levels, static
// curve, f = 10^(r_f/10). Returns the region; for none (a NaN level) *f is
// left as it was.
inline DRCRegion reference_factor(const DRCvar *v, double xpeak, double xrms, double *f) {
    // Both levels are 10*log10 of an amplitude; the mean square is squared
    // amplitude, hence the halving.
    const double Lpeak = 10.0 * std::log10(xpeak);
    const double Lrms = 10.0 * std::log10(xrms) * 0.5;
    double r_f = 0.0;
    const DRCRegion region = static_curve(v, Lpeak, Lrms, &r_f);
    if (region != DRC_REGION_NONE) *f = std::pow(10.0, r_f / 10.0);
    return region;
}

// ---------------------------------------------------------------------------
// Choice of the factor kernel, once per process (or by dynamics_set_kernel).

bool kernel_available(DRCKernel kernel) {
    switch (kernel) {
        case DRC_KERNEL_SCALAR:
            return true;
#if defined(SOUNDKIT_HAVE_SLEEF)
        case DRC_KERNEL_SSE2:
            return true;
        case DRC_KERNEL_AVX2:
            return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#endif
        default:
            return false;
    }
}

soundkit::FactorKernel kernel_function(int kernel) {
    switch (kernel) {
#if defined(SOUNDKIT_HAVE_SLEEF)
        case DRC_KERNEL_SSE2:
            return soundkit::factors_sse2;
        case DRC_KERNEL_AVX2:
            return soundkit::factors_avx2;
#endif
        default:
            return nullptr;
    }
}

std::atomic<int> g_kernel{-1};  // -1: not chosen yet

int current_kernel() {
    int kernel = g_kernel.load(std::memory_order_relaxed);
    if (kernel < 0) {
        kernel = kernel_available(DRC_KERNEL_AVX2)   ? DRC_KERNEL_AVX2
                 : kernel_available(DRC_KERNEL_SSE2) ? DRC_KERNEL_SSE2
                                                     : DRC_KERNEL_SCALAR;
        g_kernel.store(kernel, std::memory_order_relaxed);
    }
    return kernel;
}

// ---------------------------------------------------------------------------
// The block, in chunks of three stages: the detectors (serial), the factors
// of the chunk's gain computations (vectorised), the smoother and the gain
// (serial).

constexpr int kChunk = 256;

// Two factors whose difference is this close (relative to their size) to
// -hyst are compared again with the reference's own values, so that the
// attack/release choice is always the reference's.
constexpr double kNearTie = 1e-10;

// The factor of the last gain computation, the detector values it came from,
// and whether it is the reference's own value (else a kernel's).
struct Factor {
    double value;
    double xpeak, xrms;
    bool exact;
};

void make_exact(const DRCvar *v, Factor *f) {
    if (f->exact) return;
    reference_factor(v, f->xpeak, f->xrms, &f->value);
    f->exact = true;
}

struct Stage {
    double peak_fall, peak_rise, rms_keep;
    soundkit::CurveConsts curve;
    soundkit::FactorKernel kernel;  // nullptr: the scalar reference throughout
};

// True when the detector values are certainly in the linear region, whose
// factor is exactly 1 (10^0), so that neither logarithm nor power is needed.
// The comparison is made on the detector values against the thresholds
// converted back to them, with a margin far wider than any rounding of
// either side; the shortcut is off where those conversions are not normal
// numbers. NaN values are never certain.
inline bool certainly_linear(const soundkit::CurveConsts &c, double xpeak, double xrms) {
    return c.linear_shortcut && xpeak >= 0.0 && xpeak < c.peak_below_LT && xrms > c.ms_above_ET &&
           xrms < c.ms_below_CT;
}

Stage make_stage(const DRCvar *v) {
    Stage st;
    st.peak_fall = 1.0 - v->RT;
    st.peak_rise = (1.0 - v->AT) - v->RT;
    st.rms_keep = 1.0 - v->TAV;
    st.curve = soundkit::curve_consts(v);
    st.kernel = kernel_function(current_kernel());
    return st;
}

// Stage 1: the detectors over n samples; the detector values of the gain
// computations among them go to xpeak/xrms. Returns their count.
int run_detectors(DRCvar *v, const Stage &st, const double *x, int n, double *xpeak,
                  double *xrms) {
    long long nonfinite = 0;
    for (int i = 0; i < n; ++i) nonfinite += !std::isfinite(x[i]);
    v->stats.nonfinite_samples += nonfinite;
    Lane peak = Lane::of(v->Xpeak[0]);
    double ms = v->Xrms[0];
    const Lane AT = Lane::of(v->AT);
    const Lane rise = Lane::of(st.peak_rise);
    const Lane fall = Lane::of(st.peak_fall);
    const double TAV = v->TAV;
    const double rms_keep = st.rms_keep;  // a local: the stores below cannot alias it
    const int SRR = v->SRR;
    int c = v->c_srr;
    int m = 0;
    if (SRR == 1) {
        // A computation on every sample: no counter to keep.
        for (int i = 0; i < n; ++i) {
            const Lane magnitude = Lane::of(std::fabs(x[i]));
            peak = pick_greater(magnitude, peak, rise * peak + AT * magnitude, fall * peak);
            ms = rms_keep * ms + (x[i] * x[i]) * TAV;
            xpeak[i] = peak.get();
            xrms[i] = ms;
        }
        m = n;
    } else {
        for (int i = 0; i < n; ++i) {
            const Lane magnitude = Lane::of(std::fabs(x[i]));
            peak = pick_greater(magnitude, peak, rise * peak + AT * magnitude, fall * peak);
            ms = rms_keep * ms + (x[i] * x[i]) * TAV;
            if (c == 0) {
                xpeak[m] = peak.get();
                xrms[m] = ms;
                ++m;
            }
            if (++c == SRR) c = 0;
        }
    }
    v->Xpeak[0] = v->Xpeak[1] = peak.get();
    v->Xrms[0] = v->Xrms[1] = ms;
    v->c_srr = c;
    return m;
}

// The per-computation helpers of the smoother's loop: inlined whatever the
// compiler's estimate, so that the loop keeps its state in registers.
#define SOUNDKIT_HOT inline __attribute__((always_inline))

// The factor of a gain computation, from the kernel or the reference. The
// kernel has counted the regions of its own factors; the reference's are
// counted here.
SOUNDKIT_HOT Factor next_factor(const DRCvar *v, const Stage &st, const Factor &prev, double xpeak,
                   double xrms, double kernel_f, unsigned char redo, long long *regions) {
    if (redo == soundkit::kFactorExact) return Factor{kernel_f, xpeak, xrms, true};
    if (redo == soundkit::kFactorRedo) {
        Factor f = {1.0, xpeak, xrms, true};
        if (certainly_linear(st.curve, xpeak, xrms)) {
            ++regions[DRC_REGION_LINEAR];
            return f;
        }
        const DRCRegion region = reference_factor(v, xpeak, xrms, &f.value);
        ++regions[region];
        if (region != DRC_REGION_NONE) return f;
        // No region (a NaN level) keeps the previous factor, as the reference
        // has it: the stream's result must not depend on whether a block
        // boundary (where the factor is stored exactly) fell in between.
        Factor held = prev;
        make_exact(v, &held);
        return held;
    }
    return Factor{kernel_f, xpeak, xrms, false};
}

// The smoother's coefficients, copied out of the record so that the stores
// to the output (which could alias any double of the record) do not force
// them to be read again on every sample.
struct Smoother {
    double hyst, AT, RT;
};

// One gain computation: the smoother takes the new factor with the attack or
// the release coefficient.
SOUNDKIT_HOT double smooth(const DRCvar *v, const Smoother &sm, Factor *prev, Factor f,
                           double g) {
    const double hyst = sm.hyst;
    double diff = prev->value - f.value;
    if (!(std::fabs(diff + hyst) > kNearTie * (std::fabs(prev->value) + std::fabs(f.value)))) {
        // Too close to call with a kernel's values: decide with the
        // reference's (for factors that are already exact, their own). Only the decision changes, never the factors the
        // smoother takes, so the result is the same whether or not a block
        // boundary (where the factor is stored exactly) fell in between.
        if (f.xpeak == prev->xpeak && f.xrms == prev->xrms && std::isfinite(f.value)) {
            // The same detector values give the same finite factor in the
            // reference too, whose difference is 0: a steady signal needs no
            // reference call per sample. (Infinite factors differ by NaN.)
            diff = 0.0;
        } else {
            Factor a = *prev;
            Factor b = f;
            make_exact(v, &a);
            make_exact(v, &b);
            diff = a.value - b.value;
        }
    }
    // Release only when the factor rises by more than the hysteresis; a
    // falling or steady factor is attacked.
    // A plain choice: unlike the detector's comparison, this one holds for
    // long stretches (on the bench's programme it changes on 0.007 % of the
    // samples), which the branch predictor follows for free.
    const double k = diff < -hyst ? sm.RT : sm.AT;
    *prev = f;
    return (1.0 - k) * g + k * f.value;
}

// The smallest gain so far and the stream index where it was reached.
struct Deepest {
    double gain;
    long long at;
    SOUNDKIT_HOT void take(double g, long long index) {
        if (g < gain) {
            gain = g;
            at = index;
        }
    }
};

// Stage 3: the smoother and the gain over the same n samples (starting at
// SRR position c, stream index `first`), applied to out[0 .. n) up to
// `limit` samples. The gain holds from one computation to the next, so it is
// applied run by run.
void run_gain(DRCvar *v, const Stage &st, int c, long long first, int n, int limit, double *out,
              const double *xpeak, const double *xrms, const double *kernel_f,
              const unsigned char *redo, long long *regions, Factor *last) {
    const int SRR = v->SRR;
    const double gf = v->GF_factor;
    double g = v->g[0];
    const Smoother sm = {v->hyst, v->AT, v->RT};
    Factor prev = *last;  // locals, so that the stores to out cannot alias them
    Deepest deepest = {v->stats.min_gain, v->stats.min_gain_at};
    if (SRR == 1) {
        // A computation on every sample: no runs to track. The samples past
        // the output (a sub-sample look-ahead's) only move the smoother.
        const int end = n < limit ? n : limit;
        int i = 0;
        for (; i < end; ++i) {
            g = smooth(v, sm, &prev,
                       next_factor(v, st, prev, xpeak[i], xrms[i], kernel_f[i], redo[i], regions),
                       g);
            deepest.take(g, first + i);
            out[i] = gf * (out[i] * g);
        }
        for (; i < n; ++i) {
            g = smooth(v, sm, &prev,
                       next_factor(v, st, prev, xpeak[i], xrms[i], kernel_f[i], redo[i], regions),
                       g);
            deepest.take(g, first + i);
        }
    } else {
        int j = 0;
        for (int i = 0; i < n;) {
            if (c == 0) {
                g = smooth(v, sm, &prev,
                           next_factor(v, st, prev, xpeak[j], xrms[j], kernel_f[j], redo[j],
                                       regions),
                           g);
                deepest.take(g, first + i);
                ++j;
            }
            const int run = SRR - c < n - i ? SRR - c : n - i;
            const int end = i + run < limit ? i + run : limit;
            for (int k = i; k < end; ++k) out[k] = gf * (out[k] * g);
            i += run;
            c += run;
            if (c == SRR) c = 0;
        }
    }
    *last = prev;
    v->g[0] = v->g[1] = g;
    v->stats.min_gain = deepest.gain;
    v->stats.min_gain_at = deepest.at;
}

}  // namespace

namespace soundkit {

CurveConsts curve_consts(const DRCvar *v) {
    CurveConsts c;
    c.NT = v->NT;
    c.ET = v->ET;
    c.CT = v->CT;
    c.LT = v->LT;
    c.NS = v->NS;
    c.ES = v->ES;
    c.CS = v->CS;
    c.LS = v->LS;
    c.limiter_offset = term(v->CS, v->LT - v->CT);
    c.gate_offset = term(v->ES, v->ET - v->NT);
    c.near_NT = soundkit::kNearThreshold * (1.0 + std::fabs(v->NT));
    c.near_ET = soundkit::kNearThreshold * (1.0 + std::fabs(v->ET));
    c.near_CT = soundkit::kNearThreshold * (1.0 + std::fabs(v->CT));
    c.near_LT = soundkit::kNearThreshold * (1.0 + std::fabs(v->LT));
    // Lpeak = 10*log10(Xpeak) and Lrms = 5*log10(Xrms): a threshold T is
    // Xpeak = 10^(T/10) and Xrms = 10^(T/5).
    // The thresholds are moved inward by twice their closeness band, so that
    // a value found certain here is never one the full evaluation would hand
    // back as close to a threshold.
    // The three powers are kept from the last call on this thread: a stream
    // asks for the same ones on every block.
    struct Converted {
        double LT, ET, CT;
        double peak_LT, ms_ET, ms_CT;
    };
    thread_local Converted last = {NAN, NAN, NAN, 0.0, 0.0, 0.0};
    if (!(last.LT == v->LT && last.ET == v->ET && last.CT == v->CT)) {
        last = {v->LT, v->ET, v->CT, std::pow(10.0, (v->LT - 2.0 * c.near_LT) / 10.0),
                std::pow(10.0, (v->ET + 2.0 * c.near_ET) / 5.0),
                std::pow(10.0, (v->CT - 2.0 * c.near_CT) / 5.0)};
    }
    const double peak_LT = last.peak_LT;
    const double ms_ET = last.ms_ET;
    const double ms_CT = last.ms_CT;
    c.linear_shortcut = std::isnormal(peak_LT) && std::isnormal(ms_ET) && std::isnormal(ms_CT) &&
                        v->ET < v->CT;
    c.peak_below_LT = peak_LT * (1.0 - soundkit::kCertainMargin);
    c.ms_above_ET = ms_ET * (1.0 + soundkit::kCertainMargin);
    c.ms_below_CT = ms_CT * (1.0 - soundkit::kCertainMargin);
    return c;
}

FactorKernel factor_kernel(DRCKernel kernel) { return kernel_function(kernel); }

}  // namespace soundkit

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
    if (var->SRR < 1) return -1;
    // The look-ahead: the delayed block goes straight into out, where the gain
    // is then applied in place. An unprepared record is refused untouched.
    const int length = delay_process(input_signal, input_length, var->D, &var->delayBuf, out);
    if (length < 0) return -1;
    var->delayOut = out;
    var->delayOut_l = length;

    const Stage st = make_stage(var);
    // The drain feeds the detectors silence while the line empties.
    const bool drain = input_length == 0;
    const int detector_length = drain ? length : input_length;
    double silence[kChunk];
    if (drain) {
        const double s = (var->extr.max + var->extr.min) / 2.0;
        for (double &x : silence) x = s;
    }

    double xpeak[kChunk], xrms[kChunk], factor[kChunk];
    unsigned char redo[kChunk];
    // The stored factor is always the reference's own value; the detector
    // values it came from are not kept, so no later one is taken for them.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    Factor last = {var->f[0], nan, nan, true};
    long long regions[soundkit::kRegionCount] = {};
    for (int start = 0; start < detector_length; start += kChunk) {
        const int n = detector_length - start < kChunk ? detector_length - start : kChunk;
        const int c = var->c_srr;
        const int m = run_detectors(var, st, drain ? silence : input_signal + start, n, xpeak, xrms);
        if (st.kernel != nullptr) {
            st.kernel(&st.curve, xpeak, xrms, m, factor, redo, regions);
        } else {
            std::memset(redo, soundkit::kFactorRedo, static_cast<std::size_t>(m));
        }
        const int limit = length - start;
        run_gain(var, st, c, var->detector_samples, n, limit, out + start, xpeak, xrms, factor,
                 redo, regions, &last);
        var->detector_samples += n;
    }
    for (int r = 0; r < soundkit::kRegionCount; ++r) var->stats.gain_computations[r] += regions[r];
    // Stored exactly, so that the next block can check a close choice
    // against the reference without knowing where this factor came from.
    make_exact(var, &last);
    var->f[0] = var->f[1] = last.value;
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

int dynamics_kernel_available(DRCKernel kernel) { return kernel_available(kernel) ? 1 : 0; }

DRCKernel dynamics_kernel(void) { return static_cast<DRCKernel>(current_kernel()); }

int dynamics_set_kernel(DRCKernel kernel) {
    if (!kernel_available(kernel)) return kInvalid;
    g_kernel.store(kernel, std::memory_order_relaxed);
    return kOk;
}

void dynamics_release(DRCvar *var) {
    delay_release(&var->delayBuf);
    var->delayOut = nullptr;
    var->delayOut_l = 0;
}

}  // extern "C"
