// SPDX-License-Identifier: ISC
// Fuzz target for the parameters file: the input bytes are the file, read
// through fmemopen. The fifteen-number reader's answer is compared with one
// made here from the form's definition:
//   - tokens are separated by white space; the first fifteen are the values
//     D SRR AT RT TAV NT ET CT LT NR ER CR LR GF hyst, anything after them is
//     ignored;
//   - each of the fifteen must read whole (strtod, to the token's last byte)
//     as a finite number, else the file is unreadable; so is a file with
//     fewer than fifteen tokens, and a token longer than 1024 bytes, which the
//     reader does not take as a number;
//   - then, in this order: SRR a whole number >= 1, SRR <= INT_MAX, D = 0 or
//     D >= 1, D <= 2^27, AT, RT and TAV in [0, 1], NR, ER, CR and LR
//     nonzero, 0 < NR <= 1, 10^(GF/10) finite; the first rule broken is the reason given
//     (a reason that quotes the value quotes it so that it reads back
//     exactly);
//   - on success the fifteen values are returned as read.
// The reason buffer has a size chosen by the input and exactly that much
// heap, so a write past it is caught.
//
// The same bytes are then read by params_read, which takes both forms, for a
// stream chosen by the first byte. A file without '=' must give the answer
// above; a keyed file is compared with a model of the keyed form made here
// with regular expressions (every line blank, a comment, or a known key,
// the processor's or a stage's, once = a plain decimal number, optionally
// followed by a comment), and
// whatever either form accepts must pass every range check, print as a
// fifteen-number line that reads back bit for bit, and come back through the
// inverse conversion exactly wherever that says it does.
#include <fuzzer/FuzzedDataProvider.h>

#include <cctype>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "keyed.h"
#include "params.h"
#include "fuzz_check.h"

namespace {

constexpr size_t kMaxToken = 1024;

struct Expected {
    ParamsStatus status;
    std::string reason;         // the whole reason, or
    std::string before, after;  // what comes before and after the quoted value
    double quoted;              // the value the reason quotes
    double v[15];
};

constexpr double kMaxD = 134217728.0;

// The reason quotes `value` between `before` and `after`.
void quoting(Expected *e, const std::string &before, double value, const std::string &after) {
    e->before = before;
    e->quoted = value;
    e->after = after;
}

// The reason `why` is as expected: whole, or a value that reads back
// exactly between the expected texts.
bool reason_matches(const Expected &e, const std::string &why) {
    if (e.before.empty()) return why == e.reason;
    if (why.size() < e.before.size() + e.after.size()) return false;
    if (why.compare(0, e.before.size(), e.before) != 0) return false;
    if (why.compare(why.size() - e.after.size(), e.after.size(), e.after) != 0) return false;
    const std::string number = why.substr(e.before.size(), why.size() - e.before.size() - e.after.size());
    char *end = nullptr;
    const double v = std::strtod(number.c_str(), &end);
    return !number.empty() && end == number.c_str() + number.size() && v == e.quoted;
}

Expected expect(const std::string &text) {
    Expected e{PARAMS_UNREADABLE, "", "", "", 0.0, {}};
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
    } else if (d > kMaxD) {
        quoting(&e, "D = ", d, " is above the limit of 134217728 samples");
    } else if (!(e.v[2] >= 0.0 && e.v[2] <= 1.0)) {
        quoting(&e, "AT = ", e.v[2], e.v[2] > 1.0 ? " is a weight per sample between 0 and 1, not a time"
                                                  : " is a weight per sample between 0 and 1");
    } else if (!(e.v[3] >= 0.0 && e.v[3] <= 1.0)) {
        quoting(&e, "RT = ", e.v[3], e.v[3] > 1.0 ? " is a weight per sample between 0 and 1, not a time"
                                                  : " is a weight per sample between 0 and 1");
    } else if (!(e.v[4] >= 0.0 && e.v[4] <= 1.0)) {
        quoting(&e, "TAV = ", e.v[4], e.v[4] > 1.0 ? " is a weight per sample between 0 and 1, not a time"
                                                   : " is a weight per sample between 0 and 1");
    } else if (e.v[9] == 0.0) {
        e.reason = "NR must not be 0";
    } else if (e.v[10] == 0.0) {
        e.reason = "ER must not be 0";
    } else if (e.v[11] == 0.0) {
        e.reason = "CR must not be 0";
    } else if (e.v[12] == 0.0) {
        e.reason = "LR must not be 0";
    } else if (!(e.v[9] > 0.0 && e.v[9] <= 1.0)) {
        quoting(&e, "NR = ", e.v[9], " is outside 0 < NR <= 1: a gate ratio there would raise quiet input and silence without bound");
    } else if (!std::isfinite(std::pow(10.0, e.v[13] / 10.0))) {
        quoting(&e, "GF = ", e.v[13], " makes a gain factor 10^(GF/10) beyond any double");
    } else {
        e.status = PARAMS_OK;
    }
    return e;
}

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The keyed form's definition, as regular expressions over each line.
ParamsStatus keyed_model(const std::string &text) {
    static const std::regex blank_or_comment("[ \t\r\v\f]*(#[^\\n]*)?");
    static const std::regex setting(
        "[ \t\r\v\f]*([a-z_]+)[ \t\r\v\f]*=[ \t\r\v\f]*"
        "([+-]?([0-9]+\\.?[0-9]*|\\.[0-9]+)([eE][+-]?[0-9]+)?)[ \t\r\v\f]*(#[^\\n]*)?");
    unsigned seen = 0;
    // A UTF-8 byte-order mark at the head is not part of the first line.
    size_t start = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        std::smatch m;
        if (std::regex_match(line, blank_or_comment)) continue;
        if (!std::regex_match(line, m, setting)) return PARAMS_UNREADABLE;
        int key = -1;
        for (int k = 0; k < KEY_COUNT; ++k) {
            if (m[1] == keyed_keys[k].name) key = k;
        }
        // The stages' keys (the ceiling, the loudness target) follow.
        for (int k = 0; k < STAGE_KEY_COUNT; ++k) {
            if (m[1] == keyed_stage_keys[k].name) key = KEY_COUNT + k;
        }
        if (key < 0 || (seen & (1u << key))) return PARAMS_UNREADABLE;
        if (!std::isfinite(std::strtod(m[2].str().c_str(), nullptr))) return PARAMS_UNREADABLE;
        seen |= 1u << key;
    }
    return PARAMS_OK;  // or PARAMS_INVALID: the model leaves the ranges to the checks below
}

// What params_read accepts passes every range check, and prints and reads
// back exactly.
void check_accepted(const LevelrideParams &p, int rate, int channels) {
    FUZZ_CHECK(p.srr >= 1);
    FUZZ_CHECK(p.d == 0.0 || (p.d >= 1.0 && p.d <= kMaxD));
    for (double w : {p.at, p.rt, p.tav}) FUZZ_CHECK(w >= 0.0 && w <= 1.0);
    FUZZ_CHECK(p.nr != 0.0 && p.er != 0.0 && p.cr != 0.0 && p.lr != 0.0);
    FUZZ_CHECK(p.nr > 0.0 && p.nr <= 1.0);
    FUZZ_CHECK(std::isfinite(std::pow(10.0, p.gf / 10.0)));

    char line[1024];
    const int length = params_format_fifteen(&p, line, sizeof line);
    FUZZ_CHECK(length > 0 && static_cast<size_t>(length) < sizeof line);
    FILE *file = fmemopen(line, static_cast<size_t>(length), "r");
    FUZZ_CHECK(file != nullptr);
    LevelrideParams back{};
    char why[256];
    FUZZ_CHECK(levelride_read_params(file, &back, why, sizeof why) == PARAMS_OK);
    std::fclose(file);
    const double a[] = {p.d, p.at, p.rt, p.tav, p.nt, p.et, p.ct, p.lt, p.nr, p.er, p.cr, p.lr, p.gf, p.h};
    const double b[] = {back.d, back.at, back.rt, back.tav, back.nt, back.et, back.ct, back.lt,
                        back.nr, back.er, back.cr, back.lr, back.gf, back.h};
    FUZZ_CHECK(back.srr == p.srr);
    for (int i = 0; i < 14; ++i) FUZZ_CHECK(same_bits(a[i], b[i]));

    KeyedParams keyed;
    const unsigned inexact = keyed_from_params(&p, rate, channels, &keyed);
    LevelrideParams again;
    keyed_convert(&keyed, rate, channels, &again);
    const double c[] = {again.d, again.at, again.rt, again.tav, again.nt, again.et, again.ct, again.lt,
                        again.nr, again.er, again.cr, again.lr, again.gf, again.h};
    // The keys in the order of the fifteen values; SRR is key 1.
    for (int i = 0; i < 14; ++i) {
        const int key = i == 0 ? 0 : i + 1;
        if (!(inexact & (1u << key))) FUZZ_CHECK(same_bits(a[i], c[i]));
    }
    FUZZ_CHECK(again.srr == p.srr);
}

// `text` as a file to read, in `buffer`. fmemopen needs a buffer of at
// least one byte; an empty file is read from an empty string through a
// stream of size 1 positioned at its end.
FILE *open_text(const std::string &text, std::vector<char> *buffer) {
    buffer->assign(text.begin(), text.end());
    if (buffer->empty()) buffer->push_back('\0');
    FILE *file = fmemopen(buffer->data(), buffer->size(), "r");
    FUZZ_CHECK(file != nullptr);
    if (text.empty()) std::fseek(file, 0, SEEK_END);
    return file;
}

void check_both_forms(const std::string &text, uint8_t choice, ParamsStatus fifteen_status,
                      const LevelrideParams &fifteen) {
    const struct {
        int rate, channels;
    } streams[] = {{8000, 1}, {44100, 2}, {96000, 6}, {48000, 1}};
    const int rate = streams[choice % 4].rate;
    const int channels = streams[choice % 4].channels;

    std::vector<char> buffer;
    FILE *file = open_text(text, &buffer);
    LevelrideParams got{};
    ParamsReport report;
    const ParamsStatus status = params_read(file, "fuzz", rate, channels, &got, &report);
    std::fclose(file);

    FUZZ_CHECK(std::memchr(report.detail, '\0', sizeof report.detail) != nullptr);
    FUZZ_CHECK(std::memchr(report.why, '\0', sizeof report.why) != nullptr);
    if (status != PARAMS_OK) FUZZ_CHECK(std::strncmp(report.detail, "fuzz: ", 6) == 0);
    const bool keyed = text.find('=') != std::string::npos;
    FUZZ_CHECK(report.keyed == (keyed ? 1 : 0));
    if (!keyed) {
        FUZZ_CHECK(status == fifteen_status);
        if (status == PARAMS_OK) {
            FUZZ_CHECK(std::memcmp(&got.d, &fifteen.d, sizeof got.d) == 0 && got.srr == fifteen.srr);
        }
    } else {
        const ParamsStatus model = keyed_model(text);
        if (model == PARAMS_UNREADABLE) {
            FUZZ_CHECK(status == PARAMS_UNREADABLE);
            FUZZ_CHECK(std::strncmp(report.detail, "fuzz: line ", 11) == 0);
        } else {
            FUZZ_CHECK(status == PARAMS_OK || status == PARAMS_INVALID);
        }
    }
    if (status == PARAMS_OK) check_accepted(got, rate, channels);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    // The first byte chooses the reason buffer's size (1 ... 256); the rest is the file.
    const size_t why_size = static_cast<size_t>(data[0]) + 1;
    const std::string text(reinterpret_cast<const char *>(data) + 1, size - 1);

    std::vector<char> buffer;
    FILE *file = open_text(text, &buffer);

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
            // The reason, cut to the buffer and terminated; whole when the
            // buffer holds it.
            FUZZ_CHECK(std::memchr(why, '\0', why_size) != nullptr);
            const size_t length = std::strlen(why);
            FUZZ_CHECK(length <= why_size - 1);
            if (length < why_size - 1) FUZZ_CHECK(reason_matches(want, why));
            break;
        }
        case PARAMS_UNREADABLE:
            break;
        default:
            std::abort();  // no other status is defined for a stream
    }
    std::free(why);

    check_both_forms(text, data[0], status, got);
    return 0;
}
