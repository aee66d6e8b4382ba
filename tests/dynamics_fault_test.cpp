// SPDX-License-Identifier: ISC
// Every allocation of dynamics_run failing in turn, on the first call, a
// later block and the drain: the call returns NULL with code 1, and the
// record is exactly as before (detectors, factors, gain, SRR position and
// the look-ahead line with its samples and read position), but for the line
// that a first call made before its output block failed: that one is kept,
// as a line of silence of ceil(D) slots (one slot for a D below 1 with a
// fraction). Retrying the call continues the stream undisturbed. A call
// makes one allocation (its block), the first call of a stream that owns a
// line one more (the line, made first).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <vector>

#include "dynamics.h"
#include "dynamics_blocks.h"
#include "fail_alloc.h"

namespace {

using Samples = std::vector<double>;

// Compressor and expander both at work and SRR 3, so a state change made by
// a failed call would show in the later output.
DRCvar make_processor(double D) {
    DRCvar var;
    int unused = 0;
    dynamics_init(D, 3, 0.2, 0.01, 0.05, -30, -20, -4, -1, 0.5, 0.5, 3, 10, 1, 0.005, &unused, &var);
    return var;
}

Samples signal(int n, int offset) {
    Samples x(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        const int t = i + offset;
        x[static_cast<size_t>(i)] = 0.9 * std::sin(0.3 * t) * (t % 40 < 20 ? 1.0 : 0.05);
    }
    return x;
}

void expect_same_state(const DRCvar &got, const DRCvar &want) {
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(got.Xpeak[i], want.Xpeak[i]);
        EXPECT_EQ(got.Xrms[i], want.Xrms[i]);
        EXPECT_EQ(got.f[i], want.f[i]);
        EXPECT_EQ(got.g[i], want.g[i]);
    }
    EXPECT_EQ(got.c_srr, want.c_srr);
    EXPECT_EQ(got.delayOut, nullptr);
}

bool owns_line(double D) { return D >= 1.0 || D != std::trunc(D); }

// A line as it stands: slots from the start, read position, skip.
struct LineState {
    Samples slots;
    long read = -1;
    int skip = 0;
    bool started = false;
};

LineState line_of(const DRCvar &v) {
    LineState s;
    const DelayBuffer &b = v.delayBuf;
    s.started = b.delayLineStart != nullptr;
    if (s.started && owns_line(v.D)) {
        s.slots.assign(b.delayLineStart, b.delayLineEnd);
        s.read = b.delayReadPtr - b.delayLineStart;
    }
    s.skip = b.delaySkip;
    return s;
}

// Blocks of 7, 5, 9, then the drain. With fail_call >= 0, that call's
// fail_nth allocation fails first (the state is checked), then it is retried.
// Returns the whole output; *fired tells whether the failure was handed out
// (false: the call made fewer than fail_nth allocations).
Samples run_stream(double D, int fail_call, int fail_nth, bool *fired) {
    DRCvar var = make_processor(D);
    Samples out;
    const int sizes[] = {7, 5, 9, 0};
    int offset = 0;
    *fired = false;
    for (int call = 0; call < 4; ++call) {
        Samples x = signal(sizes[call], offset);
        offset += sizes[call];
        double *input = sizes[call] > 0 ? x.data() : nullptr;
        int length = -1;
        if (call == fail_call) {
            const DRCvar before = var;
            const LineState line_before = line_of(var);
            int err = 0;
            soundkit_fail_alloc_arm(fail_nth);
            double *y = dynamics_run(input, sizes[call], &length, &err, &var);
            *fired = soundkit_fail_alloc_fired() != 0;
            soundkit_fail_alloc_arm(0);
            if (!*fired) {
                // Fewer allocations than fail_nth: a normal call.
                EXPECT_NE(y, nullptr);
            } else {
                EXPECT_EQ(y, nullptr);
                EXPECT_EQ(err, 1);
                expect_same_state(var, before);
                const LineState line_after = line_of(var);
                if (line_before.started) {
                    EXPECT_EQ(line_after.slots, line_before.slots);
                    EXPECT_EQ(line_after.read, line_before.read);
                    EXPECT_EQ(line_after.skip, line_before.skip);
                } else if (fail_nth == 1) {
                    // The first allocation of a first call is the line. (Where
                    // there is none, it is the block, and the record may carry
                    // the started mark, which owns nothing.)
                    if (owns_line(D)) {
                        EXPECT_FALSE(line_after.started);
                    }
                } else {
                    // The block failed after the line was made: the line stays.
                    EXPECT_TRUE(line_after.started);
                    const size_t slots = D >= 1.0 ? static_cast<size_t>(std::ceil(D)) : 1;
                    EXPECT_EQ(line_after.slots.size(), slots);
                    if (D >= 1.0) {
                        EXPECT_EQ(line_after.slots, Samples(slots, 0.0));
                        EXPECT_EQ(line_after.read, 0);
                    }
                }
            }
            if (y != nullptr) {
                out.insert(out.end(), y, y + length);
                std::free(y);
                continue;
            }
        }
        if (soundkit_test::append_block(input, sizes[call], &var, &out) < 0) break;
    }
    dynamics_release(&var);
    return out;
}

TEST(DynamicsAllocationFailures, EachAllocationInTurnLeavesTheRecordAsDocumented) {
    // 4 and 2.5: a line of 4 and 3 slots; 0.5: the one-slot line of an
    // advance; 0: no line at all.
    for (double D : {4.0, 2.5, 0.5, 0.0}) {
        bool fired = false;
        const Samples clean = run_stream(D, -1, 0, &fired);
        for (int call : {0, 1, 3}) {
            SCOPED_TRACE(testing::Message() << "D " << D << ", call " << call);
            int allocations = 0;
            for (int nth = 1; nth < 10; ++nth) {
                const Samples got = run_stream(D, call, nth, &fired);
                EXPECT_EQ(got, clean) << "failing allocation " << nth;
                if (!fired) break;
                allocations = nth;
            }
            EXPECT_EQ(allocations, call == 0 && owns_line(D) ? 2 : 1);
        }
    }
}

}  // namespace
