// SPDX-License-Identifier: ISC
/* Uses the kit from C: delays a short ramp and runs it through the dynamics
 * processor with every ratio 1, then checks both against what the headers
 * promise, worked out by hand. Exits 0 when everything matches. */
#include <soundkit/delay.h>
#include <soundkit/dynamics.h>

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define N 16

static int failures = 0;

static void expect(int ok, const char *what, int n, double got, double want) {
    if (!ok) {
        printf("FAIL %s[%d]: got %.17g, want %.17g\n", what, n, got, want);
        ++failures;
    }
}

int main(void) {
    double x[N];
    for (int n = 0; n < N; ++n) x[n] = (n + 1) / 32.0; /* 1/32, 2/32, ... */

    /* delay(): a whole delay of 3 samples, silence (max + min) / 2 = 0. The
     * block comes back as long as it went in, y[n] = x[n - 3] with zeros in
     * front; the drain (an empty block) gives back the last 3 samples. */
    const minmax range = {1.0, -1.0};
    DelayBuffer line;
    memset(&line, 0, sizeof line);
    int len = 0;
    int err = 0;
    double *y = delay(x, N, 3.0, &line, range, &len, &err);
    if (y == NULL) {
        printf("FAIL delay: %s\n", return_error_code(err));
        return 1;
    }
    expect(len == N, "delay length", 0, len, N);
    for (int n = 0; n < N && n < len; ++n) {
        const double want = n < 3 ? 0.0 : x[n - 3];
        expect(y[n] == want, "delay", n, y[n], want);
    }
    free(y);
    double *tail = delay(NULL, 0, 3.0, &line, range, &len, &err);
    if (tail == NULL) {
        printf("FAIL drain: %s\n", return_error_code(err));
        return 1;
    }
    expect(len == 3, "drain length", 0, len, 3);
    for (int n = 0; n < 3 && n < len; ++n) {
        expect(tail[n] == x[N - 3 + n], "drain", n, tail[n], x[N - 3 + n]);
    }
    free(tail);
    delay_release(&line);

    /* dynamics_run(): look-ahead D = 2, every ratio 1 (all slopes 0, so the
     * static gain is 0 level units in every region and the smoothed gain
     * stays 1), make-up GF = 10 level units, a factor of 10^(10/10) = 10.
     * The output is 10 x the input delayed by 2 samples. */
    DRCvar dy;
    dynamics_init(2.0, 1, 0.1, 0.001, 0.01, -30, -20, -10, -1, 1, 1, 1, 1, 10.0, 0.0, &err, &dy);
    double *z = dynamics_run(x, N, &len, &err, &dy);
    if (z == NULL) {
        printf("FAIL dynamics_run: %s\n", return_error_code(err));
        return 1;
    }
    expect(len == N, "dynamics length", 0, len, N);
    for (int n = 0; n < N && n < len; ++n) {
        const double want = n < 2 ? 0.0 : 10.0 * x[n - 2];
        expect(fabs(z[n] - want) <= 1e-12, "dynamics", n, z[n], want);
    }
    free(z);
    dynamics_release(&dy);

    if (strcmp(return_error_code(1), "Not enough memory") != 0) {
        printf("FAIL error text: got \"%s\"\n", return_error_code(1));
        ++failures;
    }
    if (failures == 0) printf("consumer_c: delay and dynamics as expected\n");
    return failures == 0 ? 0 : 1;
}
