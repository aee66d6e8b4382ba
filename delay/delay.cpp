// SPDX-License-Identifier: ISC
// Block-wise fractional delay line; see delay.h for the transfer function.
#include "delay.h"

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

extern "C" const D_string err_string[] = {
    "OK",
    "Not enough memory",
    "Invalid argument",
};

namespace {

constexpr int kErrorCount = sizeof(err_string) / sizeof(err_string[0]);
constexpr int kOk = 0;
constexpr int kNoMemory = 1;
constexpr int kInvalid = 2;

// The started mark of a whole delay <= 0: non-null, owns no storage, and is
// never read or written through. Its address is all that matters.
double started_mark_storage;
double *const kStartedMark = &started_mark_storage;

// The delay split as the stage uses it: whole part truncated toward zero and
// the signed fraction left over.
struct Split {
    int time;
    double pt;
};

bool representable(double d_time) {
    // A line of ceil(d_time) slots, or a skip of -trunc(d_time) + 1 samples,
    // must fit an int: keep |d_time| below INT_MAX (NaN fails both tests).
    return d_time < static_cast<double>(INT_MAX) && d_time > -static_cast<double>(INT_MAX);
}

Split split(double d_time) {
    const int time = static_cast<int>(d_time);
    return {time, d_time - time};
}

// Case A: the line length, d_time rounded up.
int line_length(Split s) { return s.pt != 0.0 ? s.time + 1 : s.time; }

// Case B: the samples dropped from the head of the stream.
int initial_skip(Split s) { return s.pt != 0.0 ? 1 - s.time : -s.time; }

void process_line(const double *input, int input_length, int output_length, double pt,
                  DelayBuffer *d, double *out) {
    double *read = d->delayReadPtr;
    double *const start = d->delayLineStart;
    double *const end = d->delayLineEnd;
    const double keep = 1.0 - pt;
    // Segment by segment up to the end of the ring, so that no sample pays
    // for the wrap-around; the drain (past input_length) only reads.
    for (int i = 0; i < output_length;) {
        int n = static_cast<int>(end - read);
        if (n > output_length - i) n = output_length - i;
        const int fed = input_length - i < 0 ? 0 : (input_length - i < n ? input_length - i : n);
        if (pt == 0.0) {
            std::memcpy(out + i, read, sizeof(double) * n);
            // The drain has no input at all (a null block): nothing to copy.
            if (fed > 0) std::memcpy(read, input + i, sizeof(double) * fed);
        } else {
            // Each output blends the slot with the next (older) one, read
            // before the next iteration overwrites it; the segment's last
            // slot is followed by the ring's first.
            for (int k = 0; k < n; ++k) {
                const double older = read + k + 1 == end ? *start : read[k + 1];
                out[i + k] = keep * older + pt * read[k];
                if (k < fed) read[k] = input[i + k];
            }
        }
        i += n;
        read += n;
        if (read == end) read = start;
    }
    d->delayReadPtr = read;
}

// Case B: drop what is left of the skip, then copy (whole delay) or blend the
// held sample with the newer one (fractional delay, one-slot line).
int process_advance(const double *input, int input_length, double pt, DelayBuffer *d,
                    double *out) {
    int i = 0;
    const bool whole = pt == 0.0;
    while (i < input_length && d->delaySkip > 0) {
        if (!whole) *d->delayLineStart = input[i];
        ++i;
        --d->delaySkip;
    }
    const int produced = input_length - i;
    if (whole) {
        for (int k = 0; k < produced; ++k) out[k] = input[i + k];
        return produced;
    }
    const double keep = 1.0 - pt;
    double held = *d->delayLineStart;
    for (int k = 0; k < produced; ++k) {
        const double x = input[i + k];
        out[k] = keep * held + pt * x;
        held = x;
    }
    *d->delayLineStart = held;
    return produced;
}

}  // namespace

extern "C" {

int delay_output_length(const DelayBuffer *d, int input_length, double d_time) {
    if (input_length < 0 || !representable(d_time)) return -1;
    const Split s = split(d_time);
    if (s.time >= 1) return input_length != 0 ? input_length : s.time;
    const int skip = d->delayLineStart != nullptr ? d->delaySkip : initial_skip(s);
    return input_length > skip ? input_length - skip : 0;
}

int delay_prepare(DelayBuffer *d, double d_time, minmax extr) {
    if (!representable(d_time)) return kInvalid;
    if (d->delayLineStart != nullptr) return kOk;
    const Split s = split(d_time);
    if (s.time >= 1) {
        const int length = line_length(s);
        auto *line = static_cast<double *>(std::malloc(sizeof(double) * length));
        if (line == nullptr) return kNoMemory;
        const double silence = (extr.max + extr.min) / 2.0;
        for (int i = 0; i < length; ++i) line[i] = silence;
        d->delayLineStart = line;
        d->delayLineEnd = line + length;
        d->delayReadPtr = line;
        d->delaySkip = 0;
        return kOk;
    }
    if (s.pt == 0.0) {
        d->delayLineStart = kStartedMark;
    } else {
        // One slot holding the latest sample; it is written before it is read.
        auto *slot = static_cast<double *>(std::malloc(sizeof(double)));
        if (slot == nullptr) return kNoMemory;
        d->delayLineStart = slot;
        d->delayLineEnd = slot + 1;
        d->delayReadPtr = slot;
    }
    d->delaySkip = initial_skip(s);
    return kOk;
}

int delay_process(const double *input, int input_length, double d_time, DelayBuffer *d,
                  double *out) {
    const int output_length = delay_output_length(d, input_length, d_time);
    if (output_length < 0 || d->delayLineStart == nullptr) return -1;
    const Split s = split(d_time);
    if (s.time >= 1) {
        process_line(input, input_length, output_length, s.pt, d, out);
        return output_length;
    }
    return process_advance(input, input_length, s.pt, d, out);
}

double *delay(double *input, int input_length, double d_time, DelayBuffer *d, minmax extr,
              int *output_length, int *error_code) {
    *error_code = kOk;
    const int length = delay_output_length(d, input_length, d_time);
    if (length < 0) {
        *error_code = kInvalid;
        return nullptr;
    }
    // A case A line is made (and filled) before the block is allocated; in
    // case B the block comes first, so any failure leaves the record unstarted.
    const bool line_first = split(d_time).time >= 1;
    if (line_first) {
        const int err = delay_prepare(d, d_time, extr);
        if (err != kOk) {
            *error_code = err;
            return nullptr;
        }
    }
    // malloc(0) may return NULL; an empty result is still a block to free.
    auto *out = static_cast<double *>(std::malloc(sizeof(double) * (length > 0 ? length : 1)));
    if (out == nullptr) {
        *error_code = kNoMemory;
        return nullptr;
    }
    if (!line_first) {
        const int err = delay_prepare(d, d_time, extr);
        if (err != kOk) {
            std::free(out);
            *error_code = err;
            return nullptr;
        }
    }
    *output_length = delay_process(input, input_length, d_time, d, out);
    return out;
}

D_string return_error_code(int error_code) {
    if (error_code < 0 || error_code >= kErrorCount) return "Unknown error";
    return err_string[error_code];
}

void delay_release(DelayBuffer *d) {
    if (d->delayLineStart != nullptr && d->delayLineStart != kStartedMark) {
        std::free(d->delayLineStart);
    }
    d->delayLineStart = nullptr;
    d->delayLineEnd = nullptr;
    d->delayReadPtr = nullptr;
    d->delaySkip = 0;
}

}  // extern "C"
