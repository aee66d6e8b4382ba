/* Both spellings of the kit's headers in one program, from C (spellings.cpp
 * is the same from C++): <soundkit/dynamics.h>, which new code uses, and the
 * bare <dynamics.h> of consumers written before the headers were namespaced.
 * Mixed in either order they name the same declarations once. Exits 0 when
 * the delay stage, reached through either spelling, delays an impulse by two
 * samples. */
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
    return ok ? 0 : 1;
}
