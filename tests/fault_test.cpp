// SPDX-License-Identifier: ISC
// Allocation failures of the kit's modules. The binary is linked with
// --wrap=malloc,--wrap=calloc and support/fail_alloc.cpp, so every
// allocation the module libraries make can be told to fail.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <vector>

#include "delay.h"
#include "delay_reference.h"
#include "dynamics.h"
#include "dynamics_blocks.h"
#include "fail_alloc.h"

namespace {

// Arms the failure for the lifetime of the object: the n-th allocation made
// meanwhile returns NULL. Keep it around the call under test only.
class FailNthMalloc {
public:
    explicit FailNthMalloc(int n) { soundkit_fail_alloc_arm(n); }
    ~FailNthMalloc() { soundkit_fail_alloc_arm(0); }
    FailNthMalloc(const FailNthMalloc &) = delete;
    FailNthMalloc &operator=(const FailNthMalloc &) = delete;

    // Whether the chosen call was reached and failed.
    bool failed() const { return soundkit_fail_alloc_fired() != 0; }
};

}  // namespace

// ===========================================================================
// Delay stage
// ===========================================================================

namespace {

using Samples = std::vector<double>;

constexpr minmax kExtr{1.0, 0.0};  // silence 0.5, visible in the output
constexpr double kSilence = 0.5;

Samples reference_stream(const Samples &x, double d) {
    return soundkit_test::delay_reference(x, d, kSilence);
}

Samples test_signal(int n) {
    Samples x(n);
    for (int i = 0; i < n; ++i) x[i] = 0.7 * std::cos(0.29 * i) - 0.002 * i;
    return x;
}

void expect_stream(const Samples &got, const Samples &want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_DOUBLE_EQ(got[i], want[i]) << "sample " << i;
}

// One stream on one record; successful calls append to `out`.
struct DelayStream {
    double d;
    DelayBuffer rec{};
    Samples out;
    int err = -1;

    explicit DelayStream(double d_time) : d(d_time) {}
    ~DelayStream() { delay_release(&rec); }

    // Returns false (and appends nothing) when delay() returns NULL.
    bool feed(const Samples &x, size_t pos, int n) {
        int len = -1;
        err = -1;
        double *block = delay(n > 0 ? const_cast<double *>(x.data()) + pos : nullptr, n, d, &rec,
                              kExtr, &len, &err);
        if (block == nullptr) return false;
        EXPECT_EQ(err, 0);
        out.insert(out.end(), block, block + len);
        std::free(block);
        return true;
    }
    bool drain() { return feed({}, 0, 0); }
};

// Case A, first call: the line is the 1st allocation. Its failure leaves the
// record unstarted, and the next call starts the stream afresh.
TEST(DelayFault, CaseALineFailureLeavesRecordUnstarted) {
    for (double d : {2.0, 2.5}) {
        SCOPED_TRACE(d);
        const Samples x = test_signal(24);
        DelayStream s(d);
        {
            FailNthMalloc fail(1);
            EXPECT_FALSE(s.feed(x, 0, 8));
            EXPECT_TRUE(fail.failed());
        }
        EXPECT_EQ(s.err, 1);
        EXPECT_EQ(s.rec.delayLineStart, nullptr);
        ASSERT_TRUE(s.feed(x, 0, 8));
        ASSERT_TRUE(s.feed(x, 8, 16));
        ASSERT_TRUE(s.drain());
        expect_stream(s.out, reference_stream(x, d));
    }
}

// Case A, first call: the output block is the 2nd allocation. The record is
// then started with a line of silence, and the failed block was not taken in:
// the stream restarts at the retried block with floor(d) samples of silence.
TEST(DelayFault, CaseAFirstOutputFailureKeepsLineOfSilence) {
    struct Row {
        double d;
        long slots;  // ceil(d)
    };
    for (Row r : {Row{2.0, 2}, Row{2.5, 3}}) {
        SCOPED_TRACE(r.d);
        const Samples x = test_signal(24);
        const Samples first = {9.0, 9.0, 9.0, 9.0};  // never to show up
        DelayStream s(r.d);
        {
            FailNthMalloc fail(2);
            EXPECT_FALSE(s.feed(first, 0, 4));
            EXPECT_TRUE(fail.failed());
        }
        EXPECT_EQ(s.err, 1);
        ASSERT_NE(s.rec.delayLineStart, nullptr);
        ASSERT_EQ(s.rec.delayLineEnd - s.rec.delayLineStart, r.slots);
        for (const double *p = s.rec.delayLineStart; p != s.rec.delayLineEnd; ++p) {
            EXPECT_EQ(*p, kSilence);
        }
        ASSERT_TRUE(s.feed(x, 0, 10));
        ASSERT_TRUE(s.feed(x, 10, 14));
        ASSERT_TRUE(s.drain());
        expect_stream(s.out, reference_stream(x, r.d));
        EXPECT_EQ(s.out[0], kSilence);
        EXPECT_EQ(s.out[1], kSilence);
    }
}

// Case B, first call: the output block (1st) and, for a fractional delay, the
// one-slot line (2nd) can fail. Either leaves the record unstarted; the retry
// is the start of the stream, head skip included.
TEST(DelayFault, CaseBFirstCallFailureLeavesRecordUnstarted) {
    struct Row {
        double d;
        int nth;
    };
    const Row rows[] = {{0.0, 1}, {-2.0, 1}, {0.25, 1}, {0.25, 2}, {-1.5, 1}, {-1.5, 2}};
    for (const Row &r : rows) {
        SCOPED_TRACE(::testing::Message() << "d=" << r.d << " failing malloc " << r.nth);
        const Samples x = test_signal(20);
        DelayStream s(r.d);
        {
            FailNthMalloc fail(r.nth);
            EXPECT_FALSE(s.feed(x, 0, 5));
            EXPECT_TRUE(fail.failed());
        }
        EXPECT_EQ(s.err, 1);
        EXPECT_EQ(s.rec.delayLineStart, nullptr);
        ASSERT_TRUE(s.feed(x, 0, 5));
        ASSERT_TRUE(s.feed(x, 5, 15));
        ASSERT_TRUE(s.drain());
        expect_stream(s.out, reference_stream(x, r.d));
    }
}

// A later call whose output block cannot be made returns NULL and leaves the
// stream as it was: retrying the same block gives the undisturbed stream.
// The first block is a single sample, so for -2 and -1.5 the failure hits
// while part of the head skip is still pending; the drain is failed too.
TEST(DelayFault, LaterOutputFailureLeavesStreamUndisturbed) {
    const Samples x = test_signal(20);
    const int blocks[] = {1, 6, 13, 0};  // 0: the drain
    for (double d : {2.0, 2.5, 1.0, 0.0, -2.0, 0.25, -1.5}) {
        for (int failing = 1; failing < 4; ++failing) {
            SCOPED_TRACE(::testing::Message() << "d=" << d << " failing call " << failing);
            DelayStream s(d);
            size_t pos = 0;
            for (int k = 0; k < 4; ++k) {
                if (k == failing) {
                    // 0 and -2 only hold the started mark; the others own a line.
                    const bool owns_line = d != 0.0 && d != -2.0;
                    const DelayBuffer before = s.rec;
                    Samples line;
                    if (owns_line) line.assign(before.delayLineStart, before.delayLineEnd);
                    {
                        FailNthMalloc fail(1);
                        EXPECT_FALSE(s.feed(x, pos, blocks[k]));
                        EXPECT_TRUE(fail.failed());
                    }
                    EXPECT_EQ(s.err, 1);
                    EXPECT_EQ(s.rec.delayLineStart, before.delayLineStart);
                    EXPECT_EQ(s.rec.delaySkip, before.delaySkip);
                    if (owns_line) {
                        EXPECT_EQ(s.rec.delayReadPtr, before.delayReadPtr);
                        EXPECT_EQ(Samples(s.rec.delayLineStart, s.rec.delayLineEnd), line);
                    }
                }
                ASSERT_TRUE(s.feed(x, pos, blocks[k]));
                pos += blocks[k];
            }
            expect_stream(s.out, reference_stream(x, d));
        }
    }
}

}  // namespace

// ===========================================================================
// Dynamics processor
// ===========================================================================

namespace {

// A processor with a gain that moves (compressor and expander both active),
// so an update that a failed call wrongly made would show in later output.
DRCvar make_processor(double D) {
    DRCvar var;
    int unused = 0;
    dynamics_init(D, 3, 0.2, 0.01, 0.05, -30, -20, -4, -1, 0.5, 0.5, 3, 10, 1, 0.0, &unused, &var);
    return var;
}

Samples signal(int n, int offset) {
    Samples x(n);
    for (int i = 0; i < n; ++i) x[i] = 0.9 * std::sin(0.3 * (i + offset)) * ((i + offset) % 40 < 20);
    return x;
}

// Runs blocks of 7, 5, 9 and a drain; with fail_call >= 0 the given call's
// fail_nth malloc fails first and the call is then retried.
Samples run_stream(double D, int fail_call, int fail_nth) {
    DRCvar var = make_processor(D);
    Samples out;
    const int sizes[] = {7, 5, 9, 0};
    int offset = 0;
    for (int call = 0; call < 4; ++call) {
        Samples x = signal(sizes[call], offset);
        offset += sizes[call];
        int length = -1;
        if (call == fail_call) {
            const DRCvar before = var;
            int err = 0;
            double *failed = nullptr;
            {
                FailNthMalloc fail(fail_nth);
                failed = dynamics_run(x.data(), sizes[call], &length, &err, &var);
                EXPECT_TRUE(fail.failed());
            }
            EXPECT_EQ(failed, nullptr);
            EXPECT_EQ(err, 1);
            EXPECT_STREQ(return_error_code(err), "Not enough memory");
            // Nothing the stream depends on has moved.
            EXPECT_EQ(var.Xpeak[0], before.Xpeak[0]);
            EXPECT_EQ(var.Xrms[0], before.Xrms[0]);
            EXPECT_EQ(var.f[0], before.f[0]);
            EXPECT_EQ(var.g[0], before.g[0]);
            EXPECT_EQ(var.c_srr, before.c_srr);
            std::free(failed);
        }
        if (soundkit_test::append_block(x.data(), sizes[call], &var, &out) < 0) break;
    }
    dynamics_release(&var);
    return out;
}

TEST(DynamicsFaults, FailedCallsChangeNothingAndARetryContinuesTheStream) {
    const struct {
        double D;
        int call, nth;  // which call fails, and which of its mallocs
    } kCases[] = {
        {4, 0, 1},  // the look-ahead line of the first call
        {4, 0, 2},  // the output block of the first call, after the line
        {4, 2, 1},  // a later block's output
        {4, 3, 1},  // the drain's output
        {0, 0, 1},  // no look-ahead: the only allocation is the block
        {2.5, 1, 1},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(testing::Message() << "D " << c.D << " call " << c.call << " malloc " << c.nth);
        const Samples clean = run_stream(c.D, -1, 0);
        ASSERT_EQ(clean.size(), 21u + static_cast<size_t>(c.D));
        const Samples retried = run_stream(c.D, c.call, c.nth);
        ASSERT_EQ(retried.size(), clean.size());
        for (size_t i = 0; i < clean.size(); ++i) EXPECT_EQ(retried[i], clean[i]) << i;
    }
}

}  // namespace
