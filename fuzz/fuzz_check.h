// SPDX-License-Identifier: ISC
// The fuzz targets' invariant check: on failure it names the condition and
// aborts, which libFuzzer reports as a finding and keeps the input of.
#ifndef SOUNDKIT_FUZZ_CHECK_H
#define SOUNDKIT_FUZZ_CHECK_H

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(cond)                                                                  \
    do {                                                                                  \
        if (!(cond)) {                                                                    \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                                 \
        }                                                                                 \
    } while (0)

#endif
