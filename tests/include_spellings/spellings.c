// SPDX-License-Identifier: ISC
/* Both spellings of the kit's headers in one program, from C (spellings.cpp
 * is the same from C++): <soundkit/dynamics.h>, which new code uses, and the
 * bare <dynamics.h> of consumers written before the headers were namespaced.
 * Mixed in either order they name the same declarations once. Exits 0 when
 * the delay stage delays an impulse by two samples and the dynamics
 * processor's static curve puts a level between the expander and the
 * compressor thresholds in the linear region. */
#include <soundkit/dynamics.h>
#include <delay.h>
#include <dynamics.h>
#include <soundkit/delay.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(void) {
    double impulse[4] = {1.0, 0.0, 0.0, 0.0};
    const minmax range = {1.0, -1.0};
    DelayBuffer line;
    memset(&line, 0, sizeof line);
    int length = 0;
    int error = 0;
    double *out = delay(impulse, 4, 2.0, &line, range, &length, &error);
    const int ok = out != NULL && length == 4 && out[0] == 0.0 && out[1] == 0.0 &&
                   out[2] == 1.0 && out[3] == 0.0;
    free(out);
    delay_release(&line);
    if (!ok) printf("FAIL: the impulse did not come out two samples later\n");

    /* Thresholds NT -40, ET -30, CT -10, LT -2 level units: -20 is linear,
     * with a static gain of 0. */
    DRCvar dy;
    dynamics_init(2.0, 1, 0.1, 0.001, 0.01, -40, -30, -10, -2, 0.5, 0.5, 2, 10, 0.0, 0.0, &error,
                  &dy);
    double gain = 1.0;
    const int linear = dynamics_static_curve(&dy, -20.0, -20.0, &gain) == DRC_REGION_LINEAR &&
                       gain == 0.0;
    dynamics_release(&dy);
    if (!linear) printf("FAIL: -20 level units is not linear with gain 0\n");
    return ok && linear ? 0 : 1;
}
