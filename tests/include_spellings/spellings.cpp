// SPDX-License-Identifier: ISC
// The C program of spellings.c compiled as C++: the headers' C interface
// must read the same from both languages, under either spelling.
#include "spellings.c"
