// SPDX-License-Identifier: ISC
// The processor's internals that its tests look into: the curve constants a
// kernel works with, and the kernel behind each DRCKernel.
#ifndef SOUNDKIT_DYNAMICS_INTERNAL_H
#define SOUNDKIT_DYNAMICS_INTERNAL_H

#include "dynamics.h"
#include "factor_kernel.h"

namespace soundkit {

// The constants of var's static curve, as the kernels get them.
CurveConsts curve_consts(DRCvar *var);

// The kernel function of `kernel`, or nullptr for the scalar reference (and
// for a kernel that is not built in).
FactorKernel factor_kernel(DRCKernel kernel);

}  // namespace soundkit

#endif
