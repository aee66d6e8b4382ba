// SPDX-License-Identifier: ISC
// The processor's internals that its tests, fuzzers and benchmarks look
// into: the curve constants a kernel works with, and the kernel behind each
// DRCKernel; and the programs' own way into it.
#ifndef SOUNDKIT_DYNAMICS_INTERNAL_H
#define SOUNDKIT_DYNAMICS_INTERNAL_H

#include "curve.h"
#include "dynamics.h"
#include "factor_kernel.h"

namespace soundkit {

// The factor kernel of `kernel`, or nullptr for the scalar reference (and
// for a kernel that is not built in).
FactorKernel factor_kernel(DRCKernel kernel);

// The check a chunk's samples take before the detectors' plain loop, as
// `kernel` runs it (the scalar loop for the reference).
BoundKernel bound_kernel(DRCKernel kernel);

// dynamics_process (key nullptr) or dynamics_process_keyed, for a program
// that runs its records on threads of its own: the curve's constants are
// kept from call to call (kept_curve_consts). Not for a shared object's
// caller, whose audio thread must not allocate.
int process_keeping_curve(const double *input, const double *key, int input_length, DRCvar *var,
                          double *out);

}  // namespace soundkit

#endif
