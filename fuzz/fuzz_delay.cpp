// SPDX-License-Identifier: ISC
// Fuzz target for the delay stage. The input bytes choose a delay (whole,
// fractional, zero, negative, large, near the int limit or any double), a
// signal range, and a stream of blocks with drains between them. The stream
// goes through delay() in one split and through the allocation-free core in
// another; the target aborts when
//   - a block's length differs from the defined one,
//   - the concatenated output differs from the transfer function below,
//     computed here from its definition,
//   - the two splits differ in a single bit,
//   - an invalid argument is not refused with code 2 and an untouched record.
//
// The transfer, for input stream x and silence s = (max + min) / 2:
//   d >= 1 (fl = floor(d), pt = d - fl):
//       y[n] = (1 - pt) * x[n - fl] + pt * x[n - fl - 1],  x[m < 0] = s;
//       a block of n samples returns n samples, a drain the next fl samples
//       y[N .. N + fl) after the N samples taken in so far.
//   d < 1 (a = -trunc(d), pt = d + a):
//       pt == 0: y[m] = x[m + a];  pt != 0: y[m] = (1 - pt) x[m + a] + pt x[m + a + 1];
//       the first a (pt == 0) or a + 1 samples of the stream give nothing,
//       wherever the block boundaries fall; a drain returns nothing.
// A drain leaves the line as it is and only moves the read position on by
// the samples it returned. For a whole d that is a full turn of the ring, so
// the stream goes on as before the drain. For a fractional d it is one slot
// short of a full turn, which leaves the samples in a different order unless
// all of them are the same (nothing taken in yet); the output after such a
// drain is therefore only checked for its length and for split independence.
#include <fuzzer/FuzzedDataProvider.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "delay.h"
#include "fuzz_check.h"

namespace {

// Above this a case A line (8 bytes a slot) is not allocated here; only the
// length queries are exercised.
constexpr double kMaxAllocatedDelay = 6000.0;
constexpr int kMaxTotalSamples = 8192;

double pick_delay(FuzzedDataProvider &fdp) {
    switch (fdp.ConsumeIntegralInRange<int>(0, 8)) {
        case 0:  // whole, small, either sign
            return fdp.ConsumeIntegralInRange<int>(-40, 40);
        case 1: {  // whole part and a fraction of either sign
            const double whole = fdp.ConsumeIntegralInRange<int>(-40, 40);
            const double fractions[] = {0.25, 0.5, 0.75, 1e-9, 1.0 - 1e-9};
            double f = fdp.ConsumeBool() ? fractions[fdp.ConsumeIntegralInRange<int>(0, 4)]
                                         : fdp.ConsumeProbability<double>();
            return whole + (fdp.ConsumeBool() ? f : -f);
        }
        case 2:
            return fdp.ConsumeBool() ? 0.0 : -0.0;
        case 3:  // below one sample in magnitude
            return fdp.ConsumeFloatingPointInRange<double>(-1.0, 1.0);
        case 4:  // up to a line of some thousand slots
            return fdp.ConsumeFloatingPointInRange<double>(-5000.0, 5000.0);
        case 5:  // large: lengths only for positive values, a huge skip for negative ones
            return fdp.ConsumeFloatingPointInRange<double>(-3e9, 3e9);
        case 6: {  // at the int limit, both sides of it
            const double edges[] = {INT_MAX,       INT_MAX - 1.0, INT_MAX - 0.5, INT_MAX + 0.5,
                                    INT_MAX + 1.0, -INT_MAX + 1.0, -INT_MAX + 0.5, -INT_MAX,
                                    -INT_MAX - 0.5, INT_MIN, 1.0, 1.0 - 1e-16, -1.0};
            return edges[fdp.ConsumeIntegralInRange<int>(0, 12)];
        }
        case 7: {  // any bit pattern: NaN, infinities, subnormals
            const uint64_t bits = fdp.ConsumeIntegral<uint64_t>();
            double d;
            std::memcpy(&d, &bits, sizeof d);
            return d;
        }
        default:
            return fdp.ConsumeFloatingPoint<double>();
    }
}

bool representable(double d) { return d < static_cast<double>(INT_MAX) && d > -static_cast<double>(INT_MAX); }

// One event of the stream: a block of samples, or a drain (empty samples),
// or a negative length that must be refused.
struct Event {
    std::vector<double> samples;
    int length;  // samples.size(), 0 for a drain, or negative
};

// Cuts the blocks of `events` anew: every run of non-empty blocks between two
// drains is cut at other places; drains and refusals stay where they are.
std::vector<Event> resplit(const std::vector<Event> &events, FuzzedDataProvider &fdp) {
    std::vector<Event> out;
    std::vector<double> run;
    auto flush = [&]() {
        size_t pos = 0;
        while (pos < run.size()) {
            size_t n = fdp.ConsumeIntegralInRange<size_t>(1, 97);
            if (n > run.size() - pos) n = run.size() - pos;
            Event e;
            e.samples.assign(run.begin() + pos, run.begin() + pos + n);
            e.length = static_cast<int>(n);
            out.push_back(e);
            pos += n;
        }
        run.clear();
    };
    for (const Event &e : events) {
        if (e.length > 0) {
            run.insert(run.end(), e.samples.begin(), e.samples.end());
        } else {
            flush();
            out.push_back(e);
        }
    }
    flush();
    return out;
}

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The reference and the stage may round the blend differently in the last
// bit (contracted multiply-add); the check allows a few units of rounding.
bool close(double got, double want, double scale) {
    if (same_bits(got, want)) return true;
    return std::fabs(got - want) <= 1e-12 * scale;
}

DelayBuffer unstarted() {
    DelayBuffer d;
    std::memset(&d, 0, sizeof d);
    return d;
}

bool same_record(const DelayBuffer &a, const DelayBuffer &b) {
    return a.delayLineStart == b.delayLineStart && a.delayLineEnd == b.delayLineEnd &&
           a.delayReadPtr == b.delayReadPtr && a.delaySkip == b.delaySkip;
}

void check_error_texts(FuzzedDataProvider &fdp) {
    FUZZ_CHECK(std::strcmp(return_error_code(0), "OK") == 0);
    FUZZ_CHECK(std::strcmp(return_error_code(1), "Not enough memory") == 0);
    FUZZ_CHECK(std::strcmp(return_error_code(2), "Invalid argument") == 0);
    for (int i = 0; i < 3; ++i) FUZZ_CHECK(err_string[i] == return_error_code(i));
    const int code = fdp.ConsumeIntegral<int>();
    if (code < 0 || code > 2) FUZZ_CHECK(std::strcmp(return_error_code(code), "Unknown error") == 0);
}

// Lengths only, for a representable delay whose line is too large to make
// here, and refusal of everything for a delay that is not representable.
void check_without_line(double d, const std::vector<Event> &events) {
    DelayBuffer rec = unstarted();
    for (const Event &e : events) {
        const int got = delay_output_length(&rec, e.length, d);
        if (!representable(d) || e.length < 0) {
            FUZZ_CHECK(got == -1);
        } else {
            FUZZ_CHECK(got == (e.length > 0 ? e.length : static_cast<int>(std::floor(d))));
        }
    }
    if (!representable(d)) {
        FUZZ_CHECK(delay_prepare(&rec, d, minmax{1.0, -1.0}) == 2);
        FUZZ_CHECK(rec.delayLineStart == nullptr);
        for (const Event &e : events) {
            std::vector<double> copy = e.samples;
            int length = -5;
            int err = -5;
            double *out = delay(copy.empty() ? nullptr : copy.data(), e.length, d, &rec,
                                minmax{1.0, -1.0}, &length, &err);
            FUZZ_CHECK(out == nullptr);
            FUZZ_CHECK(err == 2);
            FUZZ_CHECK(length == -5);
            FUZZ_CHECK(rec.delayLineStart == nullptr);
        }
    }
    delay_release(&rec);
}

struct Outcome {
    std::vector<double> out;
    std::vector<int> lengths;  // per accepted event
};

// Runs the events through delay(), checking each returned length against
// delay_output_length and each refusal.
Outcome run_delay(double d, minmax extr, const std::vector<Event> &events, DelayBuffer *rec) {
    Outcome r;
    for (const Event &e : events) {
        // An exact-size copy, so that a read past the block is caught.
        std::unique_ptr<double[]> in(new double[e.samples.size() + (e.samples.empty() ? 1 : 0)]);
        std::copy(e.samples.begin(), e.samples.end(), in.get());
        const DelayBuffer before = *rec;
        const int want = delay_output_length(rec, e.length, d);
        int length = -5;
        int err = -5;
        double *out = delay(e.length > 0 ? in.get() : nullptr, e.length, d, rec, extr, &length, &err);
        if (e.length < 0) {
            FUZZ_CHECK(want == -1);
            FUZZ_CHECK(out == nullptr);
            FUZZ_CHECK(err == 2);
            FUZZ_CHECK(same_record(before, *rec));
            continue;
        }
        FUZZ_CHECK(out != nullptr);
        FUZZ_CHECK(err == 0);
        FUZZ_CHECK(length == want);
        FUZZ_CHECK(rec->delayLineStart != nullptr);
        r.out.insert(r.out.end(), out, out + length);
        r.lengths.push_back(length);
        std::free(out);
    }
    return r;
}

// The same through delay_prepare / delay_output_length / delay_process.
Outcome run_core(double d, minmax extr, const std::vector<Event> &events, DelayBuffer *rec) {
    Outcome r;
    FUZZ_CHECK(delay_prepare(rec, d, extr) == 0);
    const DelayBuffer prepared = *rec;
    FUZZ_CHECK(delay_prepare(rec, d, extr) == 0);  // a started record is left alone
    FUZZ_CHECK(same_record(prepared, *rec));
    for (const Event &e : events) {
        const int want = delay_output_length(rec, e.length, d);
        if (e.length < 0) {
            FUZZ_CHECK(want == -1);
            const DelayBuffer before = *rec;
            FUZZ_CHECK(delay_process(nullptr, e.length, d, rec, nullptr) == -1);
            FUZZ_CHECK(same_record(before, *rec));
            continue;
        }
        FUZZ_CHECK(want >= 0);
        std::unique_ptr<double[]> in(new double[e.samples.size() + (e.samples.empty() ? 1 : 0)]);
        std::copy(e.samples.begin(), e.samples.end(), in.get());
        std::unique_ptr<double[]> out(new double[want > 0 ? want : 1]);
        const int got = delay_process(in.get(), e.length, d, rec, out.get());
        FUZZ_CHECK(got == want);
        r.out.insert(r.out.end(), out.get(), out.get() + got);
        r.lengths.push_back(got);
    }
    return r;
}

// The expected stream and block lengths, from the transfer function.
void check_against_transfer(double d, minmax extr, const std::vector<Event> &events,
                            const Outcome &got) {
    const double s = (extr.max + extr.min) / 2.0;
    std::vector<double> x;  // every sample taken in
    for (const Event &e : events) {
        if (e.length > 0) x.insert(x.end(), e.samples.begin(), e.samples.end());
    }
    std::vector<double> want;
    std::vector<int> lengths;
    std::vector<bool> checked;  // per expected sample: whether its value is defined here
    if (d >= 1.0) {
        const long fl = static_cast<long>(std::floor(d));
        const double pt = d - std::floor(d);
        auto at = [&](long m) { return m < 0 ? s : x[static_cast<size_t>(m)]; };
        auto y = [&](long n) {
            return pt == 0.0 ? at(n - fl) : (1.0 - pt) * at(n - fl) + pt * at(n - fl - 1);
        };
        long taken = 0;
        bool defined = true;
        for (const Event &e : events) {
            if (e.length < 0) continue;
            const long n = e.length > 0 ? e.length : fl;
            for (long k = 0; k < n; ++k) {
                want.push_back(defined ? y(taken + k) : 0.0);
                checked.push_back(defined);
            }
            lengths.push_back(static_cast<int>(n));
            if (e.length > 0) {
                taken += e.length;
            } else if (pt != 0.0 && taken > 0) {
                defined = false;  // see the head comment
            }
        }
    } else {
        const long a = -static_cast<long>(std::trunc(d));
        const double pt = d + static_cast<double>(a);
        const long skip = pt == 0.0 ? a : a + 1;
        long taken = 0;
        long produced = 0;
        for (const Event &e : events) {
            if (e.length < 0) continue;
            taken += e.length;
            const long total = taken > skip ? taken - skip : 0;
            lengths.push_back(static_cast<int>(total - produced));
            produced = total;
        }
        for (long m = 0; m < produced; ++m) {
            const size_t i = static_cast<size_t>(m + a);
            want.push_back(pt == 0.0 ? x[i] : (1.0 - pt) * x[i] + pt * x[i + 1]);
            checked.push_back(true);
        }
    }
    FUZZ_CHECK(got.lengths == lengths);
    FUZZ_CHECK(got.out.size() == want.size());
    const double scale = 1.0 + std::fabs(s) + 2.0 * std::fabs(d);
    for (size_t i = 0; i < want.size(); ++i) {
        if (!checked[i]) continue;
        if (!close(got.out[i], want[i], scale * 4.0)) {
            std::fprintf(stderr, "check failed: d=%.17g sample %zu: got %.17g want %.17g\n", d, i, got.out[i],
                         want[i]);
            std::abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider fdp(data, size);
    check_error_texts(fdp);
    const double d = pick_delay(fdp);
    minmax extr{1.0, -1.0};
    if (fdp.ConsumeBool()) {
        extr.max = fdp.ConsumeFloatingPointInRange<double>(-4.0, 4.0);
        extr.min = fdp.ConsumeFloatingPointInRange<double>(-4.0, 4.0);
    }

    std::vector<Event> events;
    int total = 0;
    const int count = fdp.ConsumeIntegralInRange<int>(0, 40);
    for (int k = 0; k < count && total < kMaxTotalSamples; ++k) {
        Event e;
        const int kind = fdp.ConsumeIntegralInRange<int>(0, 15);
        if (kind == 0) {
            e.length = 0;  // a drain
        } else if (kind == 1) {
            e.length = -fdp.ConsumeIntegralInRange<int>(1, INT_MAX);
        } else {
            e.length = fdp.ConsumeIntegralInRange<int>(1, kind < 8 ? 8 : 600);
            if (e.length > kMaxTotalSamples - total) e.length = kMaxTotalSamples - total;
            if (e.length == 0) continue;
            total += e.length;
            for (int i = 0; i < e.length; ++i) {
                e.samples.push_back(fdp.remaining_bytes() > 0
                                        ? fdp.ConsumeIntegral<int16_t>() / 16384.0
                                        : std::sin(0.1 * (total + i)));
            }
        }
        events.push_back(std::move(e));
    }
    // The stream ends with a drain.
    events.push_back(Event{{}, 0});

    if (!representable(d) || d > kMaxAllocatedDelay) {
        check_without_line(d, events);
        return 0;
    }

    DelayBuffer rec = unstarted();
    const Outcome first = run_delay(d, extr, events, &rec);
    check_against_transfer(d, extr, events, first);
    delay_release(&rec);
    FUZZ_CHECK(same_record(rec, unstarted()));
    delay_release(&rec);  // safe on an unstarted record

    // The same stream cut elsewhere, through the core, on the released record.
    const std::vector<Event> other = resplit(events, fdp);
    const Outcome second = run_core(d, extr, other, &rec);
    delay_release(&rec);
    FUZZ_CHECK(first.out.size() == second.out.size());
    FUZZ_CHECK(first.out.empty() ||
               std::memcmp(first.out.data(), second.out.data(), sizeof(double) * first.out.size()) == 0);
    return 0;
}
