// SPDX-License-Identifier: ISC
// What the front end's sources share among themselves.
#ifndef SOUNDKIT_FRONTEND_INTERNAL_H
#define SOUNDKIT_FRONTEND_INTERNAL_H

#include <sndfile.h>

#include <string>

#include "frontend.h"

namespace frontend {

// Installs the signal-cleanup handlers (once) and makes a file-size limit a
// write error (EFBIG) instead of a kill.
void install_signal_cleanup();

// What a WAV or AIFF input's header says of its length, against the file
// (header_length.cpp). Other containers, a pipe, an encoding without a fixed
// frame size: nothing checked.
struct HeaderLength {
    bool checked = false;         // the header's data chunk was found in a regular file
    bool placeholder = false;     // its size is a writer's placeholder: never finalised
    long long declared_frames = -1;  // >= 0: the frames it claims, more than the file holds
};
HeaderLength header_length(const std::string &path, const SF_INFO &info);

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
