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

// Puts a stand-in on standard input, output and error where the process was
// started with them closed: a descriptor of /dev/null that fails every read
// (standard input) or write (the others) with EBADF, as the closed stream
// did, so that no file the run opens takes its number (an output opened
// as descriptor 1 would get the messages). Says whether standard input was
// closed.
void reserve_standard_streams();
bool standard_input_was_closed();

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
