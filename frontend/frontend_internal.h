// SPDX-License-Identifier: ISC
// What the front end's sources share among themselves.
#ifndef SOUNDKIT_FRONTEND_INTERNAL_H
#define SOUNDKIT_FRONTEND_INTERNAL_H


namespace frontend {

// Installs the signal-cleanup handlers (once) and makes a file-size limit a
// write error (EFBIG) instead of a kill.
void install_signal_cleanup();


}  // namespace frontend

#endif  // SOUNDKIT_FRONTEND_INTERNAL_H
