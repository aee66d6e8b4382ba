// SPDX-License-Identifier: ISC
// Allocation failure on demand, for binaries linked with
//   -Wl,--wrap=malloc -Wl,--wrap=calloc
// and support/fail_alloc.cpp: every malloc and calloc made by the binary's
// own objects (its sources and the kit's static libraries, not the shared
// libraries such as libsndfile or the C++ runtime) goes through a counter
// that fails one chosen call.
//
// Test programs: SOUNDKIT_FAIL_ALLOC=N makes the N-th call of the process
// return NULL; if SOUNDKIT_FAIL_ALLOC_REPORT names a file, that file is
// created (holding "N") when the failure is handed out, so a test can tell a
// run whose N-th allocation failed from one that made fewer allocations.
//
// Unit tests: soundkit_fail_alloc_arm(n) makes the n-th call from now fail
// (0 disarms); soundkit_fail_alloc_fired() tells whether it has.
#ifndef SOUNDKIT_TEST_FAIL_ALLOC_H
#define SOUNDKIT_TEST_FAIL_ALLOC_H

#ifdef __cplusplus
extern "C" {
#endif

void soundkit_fail_alloc_arm(long n);
int soundkit_fail_alloc_fired(void);

#ifdef __cplusplus
}
#endif

#endif  // SOUNDKIT_TEST_FAIL_ALLOC_H
