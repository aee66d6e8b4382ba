// SPDX-License-Identifier: ISC
// What the two readers of parameters files share: a token as their messages
// show it.
#ifndef SOUNDKIT_PARAMS_SHOWN_H
#define SOUNDKIT_PARAMS_SHOWN_H

#include <string>

namespace params_text {

// Printable bytes as they are, others as \xNN, and no more than 40 bytes of
// it ("..." after a longer token), so that a binary file or an endless line
// gives a message of one short line.
std::string shown(const std::string &token);

}  // namespace params_text

#endif  // SOUNDKIT_PARAMS_SHOWN_H
