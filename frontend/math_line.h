// SPDX-License-Identifier: ISC
// The --version line of the programs that run the dynamics processor: which
// math this build and this processor run the gain computations with.
#ifndef SOUNDKIT_FRONTEND_MATH_LINE_H
#define SOUNDKIT_FRONTEND_MATH_LINE_H

#include <soundkit/dynamics.h>

namespace frontend {

inline const char *math_line() {
    switch (dynamics_kernel()) {
        case DRC_KERNEL_AVX2:
            return "vector math: SLEEF (AVX2)";
        case DRC_KERNEL_SSE2:
            return "vector math: SLEEF (SSE2)";
        default:
            return dynamics_kernel_available(DRC_KERNEL_SSE2)
                       ? "vector math: none, the scalar reference (chosen with dynamics_set_kernel)"
                       : "vector math: none, the scalar reference (built without SLEEF)";
    }
}

}  // namespace frontend

#endif
