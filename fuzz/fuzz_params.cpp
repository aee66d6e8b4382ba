// Fuzz target for levelride's parameters-file reader: the input bytes are the
// file, read through fmemopen. The reader's answer is compared with one made
// here from the file's definition:
//   - tokens are separated by white space; the first fifteen are the values
//     D SRR AT RT TAV NT ET CT LT NR ER CR LR GF hyst, anything after them is
//     ignored;
//   - each of the fifteen must read whole (strtod, to the token's last byte)
//     as a finite number, else the file is unreadable; so is a file with
//     fewer than fifteen tokens, and a token longer than 1024 bytes, which the
//     reader does not take as a number;
//   - then, in this order: SRR a whole number >= 1, SRR <= INT_MAX, D = 0 or
//     D >= 1, D < INT_MAX, NR, ER, CR and LR nonzero; the first rule broken
//     is the reason given;
//   - on success the fifteen values are returned as read.
// The reason buffer has a size chosen by the input and exactly that much
// heap, so a write past it is caught.
#include <fuzzer/FuzzedDataProvider.h>

#include <cctype>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "params.h"
#include "fuzz_check.h"

namespace {

constexpr size_t kMaxToken = 1024;

struct Expected {
    ParamsStatus status;
    std::string reason;
    double v[15];
};

Expected expect(const std::string &text) {
    Expected e{PARAMS_UNREADABLE, "", {}};
    size_t pos = 0;
    for (int k = 0; k < 15; ++k) {
        while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos]))) ++pos;
        const size_t start = pos;
        while (pos < text.size() && !std::isspace(static_cast<unsigned char>(text[pos]))) ++pos;
        const std::string token = text.substr(start, pos - start);
        if (token.empty() || token.size() > kMaxToken) return e;
        // A NUL inside the token ends the C string early: not read whole.
        char *end = nullptr;
        const double value = std::strtod(token.c_str(), &end);
        if (end != token.c_str() + token.size() || !std::isfinite(value)) return e;
        e.v[k] = value;
    }
    const double d = e.v[0];
    const double srr = e.v[1];
    e.status = PARAMS_INVALID;
    if (!(srr >= 1.0) || std::floor(srr) != srr) {
        e.reason = "SRR must be a whole number of at least 1";
    } else if (srr > INT_MAX) {
        e.reason = "SRR must be at most 2147483647";
    } else if (d != 0.0 && !(d >= 1.0)) {
        e.reason = "D must be 0 or at least 1";
    } else if (d >= INT_MAX) {
        e.reason = "D must be below 2147483647";
    } else if (e.v[9] == 0.0) {
        e.reason = "NR must not be 0";
    } else if (e.v[10] == 0.0) {
        e.reason = "ER must not be 0";
    } else if (e.v[11] == 0.0) {
        e.reason = "CR must not be 0";
    } else if (e.v[12] == 0.0) {
        e.reason = "LR must not be 0";
    } else {
        e.status = PARAMS_OK;
    }
    return e;
}

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    // The first byte chooses the reason buffer's size (1 ... 256); the rest is the file.
    const size_t why_size = static_cast<size_t>(data[0]) + 1;
    const std::string text(reinterpret_cast<const char *>(data) + 1, size - 1);

    // fmemopen needs a buffer of at least one byte; an empty file is read from
    // an empty string through a stream of size 1 positioned at its end.
    std::vector<char> buffer(text.begin(), text.end());
    if (buffer.empty()) buffer.push_back('\0');
    FILE *file = fmemopen(buffer.data(), buffer.size(), "r");
    FUZZ_CHECK(file != nullptr);
    if (text.empty()) std::fseek(file, 0, SEEK_END);

    LevelrideParams got{};
    char *why = static_cast<char *>(std::malloc(why_size));
    std::memset(why, 'x', why_size);
    const ParamsStatus status = levelride_read_params(file, &got, why, why_size);
    std::fclose(file);

    const Expected want = expect(text);
    if (status != want.status) {
        std::fprintf(stderr, "check failed: status %d, expected %d (%s)\n", status, want.status, want.reason.c_str());
        std::abort();
    }
    switch (status) {
        case PARAMS_OK: {
            const double *v = want.v;
            FUZZ_CHECK(same_bits(got.d, v[0]));
            FUZZ_CHECK(got.srr == static_cast<int>(v[1]));
            FUZZ_CHECK(got.srr >= 1);
            FUZZ_CHECK(got.d == 0.0 || (got.d >= 1.0 && got.d < INT_MAX));
            const double rest[] = {got.at, got.rt, got.tav, got.nt, got.et, got.ct, got.lt,
                                   got.nr, got.er, got.cr, got.lr, got.gf, got.h};
            for (int i = 0; i < 13; ++i) {
                FUZZ_CHECK(same_bits(rest[i], v[2 + i]));
                FUZZ_CHECK(std::isfinite(rest[i]));
            }
            FUZZ_CHECK(got.nr != 0.0 && got.er != 0.0 && got.cr != 0.0 && got.lr != 0.0);
            break;
        }
        case PARAMS_INVALID: {
            // The reason, cut to the buffer and terminated.
            FUZZ_CHECK(std::memchr(why, '\0', why_size) != nullptr);
            const std::string cut = want.reason.substr(0, why_size - 1);
            FUZZ_CHECK(cut == why);
            break;
        }
        case PARAMS_UNREADABLE:
            break;
        default:
            std::abort();  // no other status is defined for a stream
    }
    std::free(why);
    return 0;
}
