// SPDX-License-Identifier: ISC
// The processor's internals that its tests, fuzzers and benchmarks look
// into: the curve constants a kernel works with, and the kernel behind each
// DRCKernel.
#ifndef SOUNDKIT_DYNAMICS_INTERNAL_H
#define SOUNDKIT_DYNAMICS_INTERNAL_H

#include "curve.h"
#include "dynamics.h"
#include "factor_kernel.h"

namespace soundkit {

// The factor kernel of `kernel`, or nullptr for the scalar reference (and
// for a kernel that is not built in).
FactorKernel factor_kernel(DRCKernel kernel);

}  // namespace soundkit

#endif
