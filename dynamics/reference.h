// SPDX-License-Identifier: ISC
// The processor evaluated literally, sample by sample: the definition that
// every fast path is checked against (the tests, the fuzzers and the bench
// link it; the library does not). Per sample n of the stream (the input,
// then floor(D) samples of drain):
//   key k = the detector input: the input sample itself, or a key stream's;
//       a NaN or infinite one (and the drain) counts as the silence value
//       s = (extr.max + extr.min) / 2; its square is at most DBL_MAX/4
//   Xpeak = |k| > Xpeak ? ((1-AT)-RT)*Xpeak + AT*|k| : (1-RT)*Xpeak
//   Xrms  = (1-TAV)*Xrms + (k*k)*TAV
//   on n % SRR == 0: f_new = the static curve's factor of the two detector
//       values (curve_factor; a NaN level keeps f), 0 below DBL_MIN;
//       k = RT if f - f_new < -hyst else AT; f = f_new; g = (1-k)*g + k*f
//   delayed y[n] = (1-pt)*x[n-fl] + pt*x[n-fl-1], fl = floor(D), pt = D - fl,
//       x before the stream = s; D = 0: y = x
//   out[n] = 10^(GF/10) * (y[n] * g)
// with subnormal numbers flushed to zero, round-to-nearest and every
// exception masked inside each call, as the processor has it.
#ifndef SOUNDKIT_DYNAMICS_REFERENCE_H
#define SOUNDKIT_DYNAMICS_REFERENCE_H

#include <vector>

#include "dynamics.h"

namespace soundkit {

class ReferenceProcessor {
public:
    // What the reference counted over the stream.
    struct Counts {
        long long regions[6] = {};     // gain computations by DRCRegion
        long long recoveries = 0;      // computations that took RT
        long long hysteresis_holds = 0;  // the factor rose, by no more than hyst (took AT)
        long long nonfinite = 0;       // NaN or infinite key samples
        double min_gain = 1.0;         // the first smallest g ...
        long long min_gain_at = 0;     // ... and its stream index
    };

    // The settings of a record that dynamics_init has set (its parameters,
    // slopes and extr are read; the record is not touched). D must be 0 or
    // at least 1 (valid() says so): a sub-sample advance is the delay
    // stage's and has no per-sample form.
    explicit ReferenceProcessor(const DRCvar &settings);

    bool valid() const { return valid_; }

    // n samples: x[i] into the look-ahead line, key[i] (x itself where key
    // is null) into the detectors; out[i] gets the output sample, gain[i]
    // (if not null) g after the sample.
    void process(const double *x, const double *key, int n, double *out, double *gain = nullptr);
    // The drain: floor(D) samples of silence, written to out.
    void drain(double *out, double *gain = nullptr);
    int drain_length() const { return whole_; }

    const Counts &counts() const { return counts_; }
    double peak() const { return xpeak_; }
    double mean_square() const { return xrms_; }
    double factor() const { return f_; }
    double gain() const { return g_; }

private:
    double step(double x, double key, bool measured, double *gain);

    DRCvar settings_;
    bool valid_;
    int whole_;         // floor(D)
    double fraction_;   // D - floor(D)
    double silence_;
    double makeup_;
    std::vector<double> line_;  // the last whole_ + 1 input samples, a ring
    long long index_ = 0;       // stream index of the next sample
    double xpeak_ = 0.0, xrms_ = 0.0, f_ = 1.0, g_ = 1.0;
    Counts counts_;
};

// A whole stream through the reference: the input, then the drain.
struct ReferenceRun {
    std::vector<double> out;   // input.size() + floor(D) samples
    std::vector<double> gain;  // g on every stream sample
    ReferenceProcessor::Counts counts;
};
ReferenceRun reference_run(const DRCvar &settings, const std::vector<double> &input);

}  // namespace soundkit

#endif
