// SPDX-License-Identifier: ISC
// Uses the kit from C++: the allocation-free cores of the delay stage and the
// dynamics processor on caller-owned buffers, and the static curve on its own,
// each checked against what the headers promise, worked out by hand. Exits 0
// when everything matches.
#include <soundkit/delay.h>
#include <soundkit/dynamics.h>

#include <cmath>
#include <cstdio>
#include <vector>

namespace {

int failures = 0;

void expect(bool ok, const char *what, double got, double want) {
    if (!ok) {
        std::printf("FAIL %s: got %.17g, want %.17g\n", what, got, want);
        ++failures;
    }
}

}  // namespace

int main() {
    std::vector<double> x(12);
    for (size_t n = 0; n < x.size(); ++n) x[n] = 0.1 * static_cast<double>(n + 1);
    const int len = static_cast<int>(x.size());

    // A fractional delay of 2.5 samples: y[n] = 0.5 x[n - 2] + 0.5 x[n - 3],
    // silence (0) before the first sample.
    const double d_time = 2.5;
    const minmax range = {1.0, -1.0};
    DelayBuffer line = {};
    expect(delay_prepare(&line, d_time, range) == 0, "delay_prepare", 0, 0);
    std::vector<double> y(delay_output_length(&line, len, d_time));
    expect(static_cast<int>(y.size()) == len, "delay_output_length", y.size(), len);
    const int written = delay_process(x.data(), len, d_time, &line, y.data());
    expect(written == len, "delay_process", written, len);
    auto at = [&](int m) { return m < 0 ? 0.0 : x[m]; };
    for (int n = 0; n < len; ++n) {
        const double want = 0.5 * at(n - 2) + 0.5 * at(n - 3);
        expect(std::fabs(y[n] - want) <= 1e-15, "fractional delay", y[n], want);
    }
    delay_release(&line);

    // The static curve of a 2:1 compressor above CT = -9: an RMS level of -6
    // asks for -(1 - 1/2) * |-6 - (-9)| = -1.5 level units, a factor of
    // 10^(-0.15) = 0.708 (-3 dB).
    DRCvar dy;
    int err = 0;
    dynamics_init(0.0, 1, 0.1, 0.0001, 0.0002, -33, -27, -9, -1.5, 0.2, 0.5, 2, 10, 0, 0.01, &err,
                  &dy);
    double gain = 0.0;
    const DRCRegion region = dynamics_static_curve(&dy, -6.0, -6.0, &gain);
    expect(region == DRC_REGION_COMPRESSOR, "region at -6", region, DRC_REGION_COMPRESSOR);
    expect(std::fabs(gain - -1.5) <= 1e-12, "gain at -6", gain, -1.5);

    // The processor's core with no look-ahead, every ratio 1 and no make-up
    // gain: the gain stays 1, so the output is the input itself.
    DRCvar flat;
    dynamics_init(0.0, 1, 0.1, 0.001, 0.01, -30, -20, -10, -1, 1, 1, 1, 1, 0, 0, &err, &flat);
    expect(dynamics_prepare(&flat) == 0, "dynamics_prepare", 0, 0);
    std::vector<double> z(dynamics_output_length(&flat, len));
    const int out = dynamics_process(x.data(), len, &flat, z.data());
    expect(out == len, "dynamics_process", out, len);
    for (int n = 0; n < len && n < out; ++n) {
        expect(std::fabs(z[n] - x[n]) <= 1e-15, "unity dynamics", z[n], x[n]);
    }
    dynamics_release(&flat);

    if (failures == 0) std::printf("consumer_cpp: delay, static curve and dynamics as expected\n");
    return failures == 0 ? 0 : 1;
}
