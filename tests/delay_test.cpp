// SPDX-License-Identifier: ISC
// Tests of the block-wise delay stage: the output stream against the transfer
// function written out below, independence from the block split, per-block
// lengths, the record's lifecycle, argument checks and the error texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <initializer_list>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "delay.h"
#include "delay_reference.h"

namespace {

using Samples = std::vector<double>;

double silence_of(minmax extr) { return (extr.max + extr.min) / 2.0; }

Samples reference_stream(const Samples &x, double d, minmax extr) {
    return soundkit_test::delay_reference(x, d, silence_of(extr));
}

// Samples dropped from the head of the stream in case B (0 in case A):
// a when the delay is whole, a + 1 when it has a fraction.
long head_skip(double d) {
    if (d >= 1.0) return 0;
    const long a = -static_cast<long>(std::trunc(d));
    return d + a == 0.0 ? a : a + 1;
}

// A test signal with distinct, non-round values.
Samples test_signal(int n) {
    Samples x(n);
    for (int i = 0; i < n; ++i) x[i] = 0.8 * std::sin(0.37 * i + 0.1) + 0.001 * i;
    return x;
}

struct StreamRun {
    Samples out;               // every block concatenated, drain included
    std::vector<int> lengths;  // the length of each returned block, drain last
};

// Feeds x through a fresh record in blocks of the given sizes (cycled; 0 for
// the whole input at once), then drains. `drain_first` makes a drain the very
// first call. Releases the record at the end.
StreamRun run_blocks(const Samples &x, double d, minmax extr, const std::vector<int> &sizes,
               bool drain_first = false) {
    DelayBuffer rec{};
    StreamRun r;
    auto call = [&](const double *in, int n) {
        int len = -1;
        int err = -7;  // must be reset to 0 by every successful call
        double *out = delay(const_cast<double *>(in), n, d, &rec, extr, &len, &err);
        EXPECT_NE(out, nullptr);
        EXPECT_EQ(err, 0);
        EXPECT_GE(len, 0);
        if (out == nullptr) return;
        r.out.insert(r.out.end(), out, out + len);
        r.lengths.push_back(len);
        std::free(out);
    };
    if (drain_first) call(nullptr, 0);
    const int total = static_cast<int>(x.size());
    for (int pos = 0, k = 0; pos < total; ++k) {
        int n = sizes[k % sizes.size()];
        if (n == 0 || n > total - pos) n = total - pos;
        call(x.data() + pos, n);
        pos += n;
    }
    call(nullptr, 0);
    delay_release(&rec);
    return r;
}

void expect_near_stream(const Samples &got, const Samples &want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_DOUBLE_EQ(got[i], want[i]) << "sample " << i;
}

struct DelayCase {
    double d;
    minmax extr;
    bool drain_first;
};

std::ostream &operator<<(std::ostream &os, const DelayCase &c) {
    return os << "d=" << c.d << " silence=" << silence_of(c.extr)
              << (c.drain_first ? " drain-first" : "");
}

// 2, 1 and 3 cover whole case A delays (1 is the one-slot line); 2.5 and
// 1.75 fractional ones (1.75 has unequal weights 0.25 and 0.75, so swapped
// weights show); 0, -2 whole case B; 0.25 and -1.5 fractional case B (the
// latter with weights 1.5 and -0.5). Silence 0.5 in some rows makes the head
// of the case A output visible. The drain-first rows must leave the line of
// silence untouched, for a whole and for a fractional delay.
const DelayCase kCases[] = {
    {2.0, {1.0, -1.0}, false},  {2.5, {1.0, 0.0}, false},   {1.75, {1.0, 0.0}, false},
    {1.0, {1.0, 0.0}, false},   {0.0, {1.0, -1.0}, false},  {-2.0, {1.0, -1.0}, false},
    {0.25, {1.0, -1.0}, false}, {-1.5, {1.0, 0.0}, false},  {3.0, {1.0, 0.0}, true},
    {1.75, {1.0, 0.0}, true},
};

// Block sizes (cycled): single samples (shorter than every case B skip but
// 0.25's), small odd sizes, 256 (more than the line, and the whole input when
// it is shorter) and an irregular mix.
const std::vector<std::vector<int>> kSplits = {{1}, {3}, {7}, {256}, {2, 1, 5, 1, 64}};

class DelayStream : public ::testing::TestWithParam<DelayCase> {};

// A drain as the first call gives floor(d) samples of the silence in the
// line and leaves it as it was, so the stream that follows is the plain one.
Samples expected_for(const DelayCase &c, const Samples &x) {
    Samples want;
    if (c.drain_first) want.assign(static_cast<size_t>(std::floor(c.d)), silence_of(c.extr));
    const Samples body = reference_stream(x, c.d, c.extr);
    want.insert(want.end(), body.begin(), body.end());
    return want;
}

TEST_P(DelayStream, MatchesTransferFunctionForEverySplit) {
    const DelayCase c = GetParam();
    const Samples x = test_signal(600);
    const Samples want = expected_for(c, x);
    const StreamRun whole = run_blocks(x, c.d, c.extr, {0}, c.drain_first);
    expect_near_stream(whole.out, want);
    for (const auto &sizes : kSplits) {
        SCOPED_TRACE("first block size " + std::to_string(sizes[0]));
        const StreamRun r = run_blocks(x, c.d, c.extr, sizes, c.drain_first);
        // Any split gives the very same numbers, not just close ones.
        EXPECT_EQ(r.out, whole.out);
    }
}

// Case A: every non-empty block returns its own length, the drain floor(d).
// Case B: block k returns max(0, seen_k - skip) - max(0, seen_{k-1} - skip),
// seen_k being the samples fed up to block k; the drain returns nothing.
TEST_P(DelayStream, BlockLengthsFollowTheSkip) {
    const DelayCase c = GetParam();
    const Samples x = test_signal(40);
    const long skip = head_skip(c.d);
    for (const auto &sizes : kSplits) {
        SCOPED_TRACE("first block size " + std::to_string(sizes[0]));
        const StreamRun r = run_blocks(x, c.d, c.extr, sizes, c.drain_first);
        size_t k = 0;
        if (c.drain_first) {
            EXPECT_EQ(r.lengths[0], static_cast<int>(std::floor(c.d))) << "first drain";
            k = 1;
        }
        long seen = 0;
        for (int pos = 0, b = 0; pos < 40; ++b, ++k) {
            int n = sizes[b % sizes.size()];
            if (n == 0 || n > 40 - pos) n = 40 - pos;
            pos += n;
            const long before = std::max(0L, seen - skip);
            seen += n;
            const long want = c.d >= 1.0 ? n : std::max(0L, seen - skip) - before;
            ASSERT_LT(k, r.lengths.size());
            EXPECT_EQ(r.lengths[k], want) << "block " << b;
        }
        ASSERT_EQ(k + 1, r.lengths.size());
        EXPECT_EQ(r.lengths[k], c.d >= 1.0 ? static_cast<int>(std::floor(c.d)) : 0) << "drain";
    }
}

// The allocation-free core produces exactly what delay() does; its length
// query agrees before and after prepare.
TEST_P(DelayStream, CoreMatchesAllocatingCall) {
    const DelayCase c = GetParam();
    const Samples x = test_signal(100);
    const StreamRun ref = run_blocks(x, c.d, c.extr, {1, 6, 2}, c.drain_first);

    DelayBuffer rec{};
    const int first_len = delay_output_length(&rec, c.drain_first ? 0 : 1, c.d);
    ASSERT_EQ(delay_prepare(&rec, c.d, c.extr), 0);
    ASSERT_NE(rec.delayLineStart, nullptr);
    EXPECT_EQ(delay_output_length(&rec, c.drain_first ? 0 : 1, c.d), first_len);
    EXPECT_EQ(delay_prepare(&rec, c.d, c.extr), 0);  // no-op once prepared

    Samples got;
    auto call = [&](const double *in, int n) {
        const int len = delay_output_length(&rec, n, c.d);
        ASSERT_GE(len, 0);
        Samples out(len);
        EXPECT_EQ(delay_process(in, n, c.d, &rec, out.data()), len);
        got.insert(got.end(), out.begin(), out.end());
    };
    if (c.drain_first) call(nullptr, 0);
    const int sizes[] = {1, 6, 2};
    for (int pos = 0, k = 0; pos < 100; ++k) {
        const int n = std::min(sizes[k % 3], 100 - pos);
        call(x.data() + pos, n);
        pos += n;
    }
    call(nullptr, 0);
    delay_release(&rec);
    EXPECT_EQ(got, ref.out);
}

INSTANTIATE_TEST_SUITE_P(Delays, DelayStream, ::testing::ValuesIn(kCases));

// Worked by hand, one expected block per call (an empty input is the drain),
// with x_i = i + 1 or multiples of 4 so that every value is exact.
struct WorkedCase {
    const char *name;
    double d;
    minmax extr;
    std::vector<Samples> blocks;
    std::vector<Samples> want;
};

Samples count_up(int n) {
    Samples x(n);
    for (int i = 0; i < n; ++i) x[i] = i + 1;
    return x;
}

Samples concat(std::initializer_list<Samples> parts) {
    Samples r;
    for (const auto &p : parts) r.insert(r.end(), p.begin(), p.end());
    return r;
}

TEST(DelayWorked, HandComputedBlocks) {
    const Samples x20 = count_up(20);
    const std::vector<WorkedCase> cases = {
        // Two silence samples (0), then x0..x17; the drain gives x18, x19.
        {"d=2", 2.0, {1.0, -1.0}, {x20, {}},
         {concat({{0.0, 0.0}, Samples(x20.begin(), x20.end() - 2)}), {19.0, 20.0}}},
        // Silence 0.5: s, s, 0.5*1+0.5*s, 0.5*2+0.5*1; drain 0.5*3+0.5*2, 0.5*4+0.5*3.
        {"d=2.5", 2.5, {1.0, 0.0}, {{1, 2, 3, 4}, {}}, {{0.5, 0.5, 0.75, 1.5}, {2.5, 3.5}}},
        // Silence then the block but its last; the next block starts with that last.
        {"d=1", 1.0, {1.0, 0.0}, {{1, 2, 3}, {4, 5}, {}}, {{0.5, 1, 2}, {3, 4}, {5}}},
        {"d=0", 0.0, {1.0, -1.0}, {{1, 2, 3}, {4}, {}}, {{1, 2, 3}, {4}, {}}},
        {"d=-2", -2.0, {1.0, -1.0}, {{1, 2, 3, 4, 5}, {6, 7}, {}}, {{3, 4, 5}, {6, 7}, {}}},
        // 0.75*4+0.25*8 = 5, 0.75*8+0.25*12 = 9, 13; then 0.75*16+0.25*20 = 17, 21.
        {"d=0.25", 0.25, {1.0, -1.0}, {{4, 8, 12, 16}, {20, 24}, {}}, {{5, 9, 13}, {17, 21}, {}}},
        // a = 1, pt = -0.5: 1.5*x[m+1] - 0.5*x[m+2]; 1.5*8-0.5*12 = 6, 10; then 14, 18.
        {"d=-1.5", -1.5, {1.0, 0.0}, {{4, 8, 12, 16}, {20, 24}, {}}, {{6, 10}, {14, 18}, {}}},
        // A drain first returns the three silence slots of the line.
        {"d=3 drain first", 3.0, {1.0, 0.0}, {{}, {1, 2}, {}}, {{0.5, 0.5, 0.5}, {0.5, 0.5}, {0.5, 1, 2}}},
        // Blocks shorter than the skip: -2 drops two samples, -1.5 needs two
        // before the first output, 0.25 needs one.
        {"d=-2 short", -2.0, {1.0, -1.0}, {{1}, {2}, {3, 4}, {}}, {{}, {}, {3, 4}, {}}},
        {"d=-1.5 short", -1.5, {1.0, 0.0}, {{4}, {8}, {12, 16}, {}}, {{}, {}, {6, 10}, {}}},
        {"d=0.25 short", 0.25, {1.0, -1.0}, {{4}, {8, 12}, {}}, {{}, {5, 9}, {}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        DelayBuffer rec{};
        for (size_t k = 0; k < c.blocks.size(); ++k) {
            Samples in = c.blocks[k];
            int len = -1, err = -1;
            double *out = delay(in.empty() ? nullptr : in.data(), static_cast<int>(in.size()), c.d,
                                &rec, c.extr, &len, &err);
            ASSERT_NE(out, nullptr) << "call " << k;
            EXPECT_EQ(err, 0);
            EXPECT_EQ(Samples(out, out + len), c.want[k]) << "call " << k;
            std::free(out);
        }
        delay_release(&rec);
    }
}

TEST(DelayLifecycle, ReleaseReturnsRecordToUnstartedAndAllowsNewStream) {
    const Samples x = test_signal(30);
    const minmax extr{1.0, 0.0};
    // 0 and -2 start with the storage-less mark; 2.5, 1 and 0.25 own a line.
    for (double d : {0.0, -2.0, 2.5, 1.0, 0.25}) {
        SCOPED_TRACE(d);
        const Samples want = reference_stream(x, d, extr);
        DelayBuffer rec{};
        for (int stream = 0; stream < 2; ++stream) {
            Samples got;
            for (int pos = 0; pos <= 30; pos += 10) {  // three blocks, then the drain
                int len = -1, err = -1;
                double *out = delay(const_cast<double *>(x.data()) + pos, pos < 30 ? 10 : 0, d,
                                    &rec, extr, &len, &err);
                ASSERT_NE(out, nullptr);
                if (pos == 0) {
                    EXPECT_NE(rec.delayLineStart, nullptr);  // started, mark or line
                }
                got.insert(got.end(), out, out + len);
                std::free(out);
            }
            expect_near_stream(got, want);
            delay_release(&rec);
            EXPECT_EQ(rec.delayLineStart, nullptr);
            EXPECT_EQ(rec.delayLineEnd, nullptr);
            EXPECT_EQ(rec.delayReadPtr, nullptr);
        }
    }
}

TEST(DelayLifecycle, ReleaseOfUnstartedRecordIsHarmless) {
    double stale = 0.0;
    // Only delayLineStart is defined on an unstarted record.
    DelayBuffer rec{nullptr, &stale, &stale, 5};
    delay_release(&rec);
    EXPECT_EQ(rec.delayLineStart, nullptr);
    EXPECT_EQ(rec.delayLineEnd, nullptr);
    EXPECT_EQ(rec.delayReadPtr, nullptr);
    delay_release(&rec);
    EXPECT_EQ(rec.delayLineStart, nullptr);
}

TEST(DelayErrors, Texts) {
    EXPECT_STREQ(return_error_code(0), "OK");
    EXPECT_STREQ(return_error_code(1), "Not enough memory");
    EXPECT_STREQ(return_error_code(2), "Invalid argument");
    EXPECT_STREQ(err_string[1], "Not enough memory");
    for (int code : {-1, 3, 1000, INT_MIN, INT_MAX}) {
        EXPECT_STREQ(return_error_code(code), "Unknown error") << code;
    }
}

TEST(DelayErrors, InvalidArgumentsLeaveRecordUnstarted) {
    const double inf = std::numeric_limits<double>::infinity();
    const double big = static_cast<double>(INT_MAX);
    double in[4] = {1, 2, 3, 4};
    struct Bad {
        double d;
        int n;
    };
    const Bad bad[] = {{std::nan(""), 4}, {inf, 4},  {-inf, 4}, {3e9, 4},
                       {-3e9, 4},        {big, 4},  {-big, 4}, {2.0, -1},
                       {-2.0, -1},       {0.25, -5}};
    for (const Bad &b : bad) {
        SCOPED_TRACE(::testing::Message() << "d=" << b.d << " n=" << b.n);
        DelayBuffer rec{};
        int len = -1, err = -1;
        EXPECT_EQ(delay(in, b.n, b.d, &rec, {1.0, -1.0}, &len, &err), nullptr);
        EXPECT_EQ(err, 2);
        EXPECT_EQ(rec.delayLineStart, nullptr);
        EXPECT_EQ(delay_output_length(&rec, b.n, b.d), -1);
        if (b.n >= 0) {  // the delay itself is the bad argument
            EXPECT_EQ(delay_prepare(&rec, b.d, {1.0, -1.0}), 2);
            EXPECT_EQ(rec.delayLineStart, nullptr);
        }
    }
}

TEST(DelayErrors, NegativeLengthMidStreamLeavesStreamIntact) {
    const Samples x = count_up(6);
    DelayBuffer rec{};
    int len = -1, err = -1;
    Samples got;
    auto take = [&](double *out) {
        ASSERT_NE(out, nullptr);
        got.insert(got.end(), out, out + len);
        std::free(out);
    };
    take(delay(const_cast<double *>(x.data()), 3, 2.5, &rec, {1.0, 0.0}, &len, &err));
    EXPECT_EQ(delay(const_cast<double *>(x.data()) + 3, -3, 2.5, &rec, {1.0, 0.0}, &len, &err),
              nullptr);
    EXPECT_EQ(err, 2);
    take(delay(const_cast<double *>(x.data()) + 3, 3, 2.5, &rec, {1.0, 0.0}, &len, &err));
    EXPECT_EQ(err, 0);
    take(delay(nullptr, 0, 2.5, &rec, {1.0, 0.0}, &len, &err));
    delay_release(&rec);
    expect_near_stream(got, reference_stream(x, 2.5, {1.0, 0.0}));
}

// Just inside the accepted range a negative delay skips almost INT_MAX
// samples; the lengths must not overflow.
TEST(DelayErrors, LargestNegativeDelaysAreAccepted) {
    double in[3] = {1, 2, 3};
    for (double d : {-(static_cast<double>(INT_MAX) - 1.0), -(static_cast<double>(INT_MAX) - 1.5)}) {
        SCOPED_TRACE(d);
        DelayBuffer rec{};
        int len = -1, err = -1;
        double *out = delay(in, 3, d, &rec, {1.0, -1.0}, &len, &err);
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(err, 0);
        EXPECT_EQ(len, 0);
        std::free(out);
        out = delay(nullptr, 0, d, &rec, {1.0, -1.0}, &len, &err);
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(len, 0);
        std::free(out);
        delay_release(&rec);
    }
}

}  // namespace
