// SPDX-License-Identifier: ISC
// What the front end's sources share among themselves.
#ifndef SOUNDKIT_FRONTEND_INTERNAL_H
#define SOUNDKIT_FRONTEND_INTERNAL_H

#include <sndfile.h>

#include <string>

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

}  // namespace frontend

#endif  // SOUNDKIT_FRONTEND_INTERNAL_H
