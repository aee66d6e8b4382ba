// SPDX-License-Identifier: ISC
// What the front end's sources share among themselves.
#ifndef SOUNDKIT_FRONTEND_INTERNAL_H
#define SOUNDKIT_FRONTEND_INTERNAL_H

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

}  // namespace frontend

#endif  // SOUNDKIT_FRONTEND_INTERNAL_H
