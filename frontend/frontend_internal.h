// SPDX-License-Identifier: ISC
// What the front end's sources share among themselves.
#ifndef SOUNDKIT_FRONTEND_INTERNAL_H
#define SOUNDKIT_FRONTEND_INTERNAL_H

#include "frontend.h"

namespace frontend {

// Installs the signal-cleanup handlers (once) and makes a file-size limit a
// write error (EFBIG) instead of a kill.
void install_signal_cleanup();

// Puts a stand-in on standard input, output and error where the process was
// started with them closed: a descriptor of /dev/null that fails every read
// (standard input) or write (the others) with EBADF, as the closed stream
// did, so that no file the run opens takes its number (an output opened
// as descriptor 1 would get the messages). Says whether standard input was
// closed.
void reserve_standard_streams();
bool standard_input_was_closed();

// The steps after the stage (post.cpp): the static gain, then the ceiling.
// chain_begin sets up run->chain once the stage is prepared, before any
// output exists (a setting the limiter refuses, or no memory for it, fails
// the run there), and lengthens the drain by the ceiling's latency.
bool chain_begin(Run *run);
// The stage's block through the chain into `out` (as Stage::process; `out`
// holds `length` samples).
int chain_process(void *chain, const double *in, int length, double *out, int *error_code);
// The ceiling's figures into the result, and its memory freed (harmless
// when there is no chain, or twice).
void chain_end(Run *run);

}  // namespace frontend

#endif  // SOUNDKIT_FRONTEND_INTERNAL_H
