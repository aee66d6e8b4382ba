// SPDX-License-Identifier: ISC
// One dynamics_run call that must succeed, as the tests that drive the
// processor block by block make it: its block appended to the stream's
// output and freed; success leaves the caller's error code as it was.
#ifndef SOUNDKIT_TESTS_DYNAMICS_BLOCKS_H
#define SOUNDKIT_TESTS_DYNAMICS_BLOCKS_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "dynamics.h"

namespace soundkit_test {

// input_length samples of input (0 and nullptr: the drain) through var;
// returns the block's length, or -1 (a test failure recorded) if the call
// failed.
inline int append_block(const double *input, int input_length, DRCvar *var,
                        std::vector<double> *out) {
    int length = -1;
    int err = 77;  // an error code the call must not touch
    double *y = dynamics_run(const_cast<double *>(input), input_length, &length, &err, var);
    EXPECT_NE(y, nullptr);
    EXPECT_EQ(err, 77);
    if (y == nullptr) return -1;
    out->insert(out->end(), y, y + length);
    std::free(y);
    return length;
}

}  // namespace soundkit_test

#endif
