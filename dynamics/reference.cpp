// SPDX-License-Identifier: ISC
// The processor's definition, sample by sample; see reference.h.
#include "reference.h"

#include <algorithm>
#include <cfenv>
#include <cmath>
#include <limits>

#include "curve.h"

#if defined(__SSE2__)
#include <xmmintrin.h>
#endif

namespace soundkit {
namespace {

// The processor's arithmetic for the scope of a call: subnormal numbers
// flushed to zero as results and operands, round-to-nearest, every
// exception masked; the caller's environment comes back at the end.
class Environment {
public:
#if defined(__SSE2__)
    Environment() : saved_(_mm_getcsr()) { _mm_setcsr(0x1F80u | 0x8000u | 0x0040u); }
    ~Environment() { _mm_setcsr(saved_); }

private:
    unsigned saved_;
#else
    Environment() {
        std::feholdexcept(&saved_);
        std::fesetround(FE_TONEAREST);
    }
    ~Environment() { std::fesetenv(&saved_); }

private:
    std::fenv_t saved_;
#endif
};

}  // namespace

ReferenceProcessor::ReferenceProcessor(const DRCvar &settings)
    : settings_(settings),
      valid_(settings.SRR >= 1 && (settings.D == 0.0 || settings.D >= 1.0) &&
             settings.D < std::numeric_limits<int>::max()),
      whole_(valid_ ? static_cast<int>(std::floor(settings.D)) : 0),
      fraction_(valid_ ? settings.D - std::floor(settings.D) : 0.0),
      silence_((settings.extr.max + settings.extr.min) / 2.0),
      makeup_(std::pow(10.0, settings.GF / 10.0)),
      line_(static_cast<std::size_t>(whole_) + 2, silence_) {}

double ReferenceProcessor::step(double x, double key, bool measured, double *gain) {
    const DRCvar &p = settings_;
    // The detectors, on the key (the silence value in place of a bad one).
    const bool finite = measured && std::isfinite(key);
    if (measured && !finite) ++counts_.nonfinite;
    const double k = finite ? key : silence_;
    const double magnitude = std::fabs(k);
    xpeak_ = magnitude > xpeak_ ? ((1.0 - p.AT) - p.RT) * xpeak_ + p.AT * magnitude
                                : (1.0 - p.RT) * xpeak_;
    const double square = std::min(k * k, std::numeric_limits<double>::max() / 4.0);
    xrms_ = (1.0 - p.TAV) * xrms_ + square * p.TAV;

    // A gain computation on every SRR-th sample of the stream.
    if (index_ % p.SRR == 0) {
        double f_new = f_;
        const DRCRegion region = curve_factor(&p, xpeak_, xrms_, &f_new);
        ++counts_.regions[region];
        const bool recover = f_ - f_new < -p.hyst;
        if (recover) ++counts_.recoveries;
        if (!recover && f_new > f_) ++counts_.hysteresis_holds;
        const double coef = recover ? p.RT : p.AT;
        f_ = f_new;
        g_ = (1.0 - coef) * g_ + coef * f_;
        if (g_ < counts_.min_gain) {
            counts_.min_gain = g_;
            counts_.min_gain_at = index_;
        }
    }
    if (gain != nullptr) *gain = g_;

    // The look-ahead line: the ring holds x[n - whole_ - 1 .. n].
    const std::size_t size = line_.size();
    const std::size_t now = static_cast<std::size_t>(index_ % static_cast<long long>(size));
    line_[now] = x;
    const double later = line_[(now + size - static_cast<std::size_t>(whole_)) % size];
    const double earlier = line_[(now + size - static_cast<std::size_t>(whole_) - 1) % size];
    // A whole delay copies the sample (a NaN beside it does not matter).
    const double y = fraction_ == 0.0 ? later : (1.0 - fraction_) * later + fraction_ * earlier;
    ++index_;
    return makeup_ * (y * g_);
}

void ReferenceProcessor::process(const double *x, const double *key, int n, double *out,
                                 double *gain) {
    const Environment environment;
    for (int i = 0; i < n; ++i) {
        out[i] = step(x[i], key != nullptr ? key[i] : x[i], true,
                      gain != nullptr ? gain + i : nullptr);
    }
}

void ReferenceProcessor::drain(double *out, double *gain) {
    const Environment environment;
    for (int i = 0; i < whole_; ++i) {
        out[i] = step(silence_, silence_, false, gain != nullptr ? gain + i : nullptr);
    }
}

ReferenceRun reference_run(const DRCvar &settings, const std::vector<double> &input) {
    ReferenceProcessor processor(settings);
    ReferenceRun run;
    const std::size_t n = input.size();
    run.out.resize(n + static_cast<std::size_t>(processor.drain_length()));
    run.gain.resize(run.out.size());
    processor.process(input.data(), nullptr, static_cast<int>(n), run.out.data(), run.gain.data());
    processor.drain(run.out.data() + n, run.gain.data() + n);
    run.counts = processor.counts();
    return run;
}

}  // namespace soundkit
