// SPDX-License-Identifier: ISC
// Tests of the keyed parameters file: the conversion to the fifteen values on
// hand-worked streams, the parser's errors (each naming its line and key),
// the defaults, the range checks in the keys' own terms, the inverse
// conversion and what --show-params prints.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "dynamics.h"
#include "keyed.h"
#include "params.h"
#include "text_file.h"

namespace {

struct Loaded {
    ParamsStatus status;
    LevelrideParams p;
    ParamsReport report;
};

// The text read as a parameters file called "p.keyed".
Loaded read_text(const std::string &text, int rate = 44100, int channels = 2) {
    Loaded r{};
    FILE *f = soundkit_test::text_file(text);
    r.status = params_read(f, "p.keyed", rate, channels, &r.p, &r.report);
    std::fclose(f);
    return r;
}

// Every field bit for bit.
void expect_same(const LevelrideParams &a, const LevelrideParams &b) {
    const double av[] = {a.d, a.at, a.rt, a.tav, a.nt, a.et, a.ct, a.lt, a.nr, a.er, a.cr, a.lr, a.gf, a.h};
    const double bv[] = {b.d, b.at, b.rt, b.tav, b.nt, b.et, b.ct, b.lt, b.nr, b.er, b.cr, b.lr, b.gf, b.h};
    EXPECT_EQ(a.srr, b.srr);
    for (size_t i = 0; i < sizeof av / sizeof av[0]; ++i) {
        EXPECT_EQ(std::memcmp(&av[i], &bv[i], sizeof(double)), 0) << "field " << i << ": " << av[i]
                                                                 << " != " << bv[i];
    }
}

// The conversion, worked by hand from the defining formulas:
//   D = round(ms * rate / 1000) * channels
//   weight = 1 - exp(-x), x = 1000 / (t * rate * channels), by its series
//            x - x^2/2 + x^3/6 - x^4/24 ...; t = 0 gives 1
//   levels and make-up: dB / 2; gain_interval, ratios, hysteresis as they are
TEST(KeyedConvert, HandWorkedStreams) {
    struct Row {
        const char *stream;
        int rate, channels;
        const char *text;
        LevelrideParams want;
    };
    const Row rows[] = {
        // Mono 8 kHz. 5 ms = 40 frames. attack 2 ms: x = 1000/16000 = 0.0625,
        // 0.0625 - 0.001953125 + 0.0000406901 - 0.0000006358 + 0.0000000079
        // = 0.0605869372; release 100 ms: x = 0.00125, 0.00125 - 7.8125e-7 +
        // 3.3e-10 = 0.0012492191; rms 0 ms: 1.
        {"mono 8 kHz", 8000, 1,
         "lookahead_ms = 5\ngain_interval = 1\nattack_ms = 2\nrelease_ms = 100\nrms_ms = 0\n"
         "gate_db = -70\nexpander_db = -50\ncompressor_db = -24\nlimiter_db = -3\n"
         "gate_ratio = 0.5\nexpander_ratio = 0.7\ncompressor_ratio = 3\nlimiter_ratio = 20\n"
         "makeup_db = 6\nhysteresis = 0\n",
         {40, 1, 0.0605869372, 0.0012492191, 1.0, -35, -25, -12, -1.5, 0.5, 0.7, 3, 20, 3, 0}},
        // Stereo 44.1 kHz (88200 samples a second). 5 ms = 220.5 frames,
        // rounded away from zero to 221: D = 442. attack 1 ms: x =
        // 0.0113378685, - 0.0000642737 + 0.0000002429 - 0.0000000007 =
        // 0.0112738371; release 150 ms: x = 7.5585790e-5, - 2.8566e-9 =
        // 7.5582933e-5; rms 20 ms: x = 5.6689342e-4, - 1.6068e-7 + 3.0e-11 =
        // 5.6673277e-4.
        {"stereo 44.1 kHz", 44100, 2,
         "lookahead_ms = 5\ngain_interval = 2\nattack_ms = 1\nrelease_ms = 150\nrms_ms = 20\n"
         "gate_db = -80\nexpander_db = -60\ncompressor_db = -20\nlimiter_db = -1\n"
         "gate_ratio = 0.25\nexpander_ratio = 0.5\ncompressor_ratio = 2\nlimiter_ratio = 10\n"
         "makeup_db = -3\nhysteresis = 0.01\n",
         {442, 2, 0.0112738371, 7.5582933e-5, 5.6673277e-4, -40, -30, -10, -0.5, 0.25, 0.5, 2, 10,
          -1.5, 0.01}},
        // 5.1 at 96 kHz (576000 samples a second). 2.5 ms = 240 frames, D =
        // 1440. attack 10 ms: x = 1.7361111e-4, - 1.5070e-8 = 1.7359604e-4;
        // release 300 ms: x = 5.7870370e-6, - 1.674e-11 = 5.7870203e-6;
        // rms 50 ms: x = 3.4722222e-5, - 6.028e-10 = 3.4721619e-5.
        {"5.1 at 96 kHz", 96000, 6,
         "lookahead_ms = 2.5\ngain_interval = 4\nattack_ms = 10\nrelease_ms = 300\nrms_ms = 50\n"
         "gate_db = -90\nexpander_db = -45\ncompressor_db = -12\nlimiter_db = -0.5\n"
         "gate_ratio = 0.1\nexpander_ratio = 0.8\ncompressor_ratio = 4\nlimiter_ratio = 100\n"
         "makeup_db = 1.5\nhysteresis = 0.05\n",
         {1440, 4, 1.7359604e-4, 5.7870203e-6, 3.4721619e-5, -45, -22.5, -6, -0.25, 0.1, 0.8, 4, 100,
          0.75, 0.05}},
        // A look-ahead under half a frame rounds to none: 0.06 ms at 8 kHz is
        // 0.48 frames, D = 0.
        {"mono 8 kHz, no look-ahead", 8000, 1, "lookahead_ms = 0.06\nrms_ms = 0\nattack_ms = 0\n"
         "release_ms = 0\n",
         {0, 1, 1, 1, 1, -35, -27.5, -9, -1, 0.25, 0.5, 2, 10, 0, 0}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.stream);
        const Loaded r = read_text(row.text, row.rate, row.channels);
        ASSERT_EQ(r.status, PARAMS_OK) << r.report.detail;
        EXPECT_EQ(r.report.keyed, 1);
        const LevelrideParams &w = row.want;
        // Whole numbers and halves are exact; the weights are worked to 8
        // significant digits.
        EXPECT_EQ(r.p.d, w.d);
        EXPECT_EQ(r.p.srr, w.srr);
        EXPECT_NEAR(r.p.at / w.at, 1.0, 2e-8);
        EXPECT_NEAR(r.p.rt / w.rt, 1.0, 2e-8);
        EXPECT_NEAR(r.p.tav / w.tav, 1.0, 2e-8);
        const double exact_got[] = {r.p.nt, r.p.et, r.p.ct, r.p.lt, r.p.nr, r.p.er, r.p.cr, r.p.lr, r.p.gf, r.p.h};
        const double exact_want[] = {w.nt, w.et, w.ct, w.lt, w.nr, w.er, w.cr, w.lr, w.gf, w.h};
        for (int i = 0; i < 10; ++i) EXPECT_EQ(exact_got[i], exact_want[i]) << "value " << i + 6;
    }
}

// Every keyed file that reads: the values land in their keys however the
// file is laid out.
TEST(KeyedParse, LayoutsThatRead) {
    const std::string plain = "lookahead_ms = 5\nattack_ms = 2\nmakeup_db = 6\n";
    const std::string texts[] = {
        plain,
        // Comments whole-line and after a value, blank lines, no final line break.
        "# voice\n\nlookahead_ms = 5   # look-ahead\n\n   # indented comment\nattack_ms=2\nmakeup_db\t=\t6",
        // CRLF line ends, signs and other ways of writing the same numbers.
        "lookahead_ms = +5.\r\nattack_ms = 2e0\r\nmakeup_db = 0.6E1\r\n",
        // Keys in any order.
        "makeup_db = 6\nattack_ms = .2e1\nlookahead_ms = 5.000\n",
        // A UTF-8 byte-order mark before the first key.
        "\xEF\xBB\xBF" + plain,
    };
    const Loaded want = read_text(plain);
    ASSERT_EQ(want.status, PARAMS_OK) << want.report.detail;
    EXPECT_EQ(want.p.d, 442);   // 220.5 frames, rounded up, stereo
    EXPECT_EQ(want.p.gf, 3.0);
    for (const std::string &text : texts) {
        SCOPED_TRACE(text);
        const Loaded r = read_text(text);
        ASSERT_EQ(r.status, PARAMS_OK) << r.report.detail;
        expect_same(r.p, want.p);
    }
}

// Every parse error is "could not read", and its line for standard error
// names the file, the line and the key.
TEST(KeyedParse, ErrorsNameLineAndKey) {
    struct Row {
        const char *text;
        const char *detail;
    };
    const Row rows[] = {
        {"attack_ms = 2\natack_ms = 5\n", "p.keyed: line 2: unknown key 'atack_ms' (did you mean attack_ms?)"},
        {"lookahead = 5\n", "p.keyed: line 1: unknown key 'lookahead' (did you mean lookahead_ms?)"},
        {"threshold = -20\n", "p.keyed: line 1: unknown key 'threshold'"},
        {"# a\nattack_ms = 2\n\nrelease_ms = 100\nattack_ms = 3\n",
         "p.keyed: line 5, attack_ms: set again (first set on line 2)"},
        {"attack_ms = 2\nrelease_ms 100\n", "p.keyed: line 2, release_ms: no '=' before the value"},
        {"attack_ms = 2\n220 1 0.1\n", "p.keyed: line 2: '220 1 0.1' is not a setting (key = value)"},
        {"= 5\n", "p.keyed: line 1: no key before '='"},
        {"makeup_db =   # none\n", "p.keyed: line 1, makeup_db: no value after '='"},
        {"attack_ms = 5ms\n", "p.keyed: line 1, attack_ms: '5ms' is not a number (a plain decimal number, ms)"},
        {"limiter_db = 0x10\n", "p.keyed: line 1, limiter_db: '0x10' is not a number (a plain decimal number, dBFS)"},
        {"gate_ratio = 1,5\n", "p.keyed: line 1, gate_ratio: '1,5' is not a number (a plain decimal number, ratio)"},
        {"hysteresis = nan\n", "p.keyed: line 1, hysteresis: 'nan' is not a number (a plain decimal number, gain factor)"},
        {"makeup_db = 5 = 6\n", "p.keyed: line 1, makeup_db: '5 = 6' is not a number (a plain decimal number, dB)"},
        {"release_ms = 1e999\n", "p.keyed: line 1, release_ms: '1e999' is not a finite number"},
        {"rms_ms = 1\x01\n", "p.keyed: line 1, rms_ms: '1\\x01' is not a number (a plain decimal number, ms)"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.text);
        const Loaded r = read_text(row.text);
        EXPECT_EQ(r.status, PARAMS_UNREADABLE);
        EXPECT_EQ(r.report.keyed, 1);
        EXPECT_STREQ(r.report.detail, row.detail);
    }
    // A NUL byte in a line is a stray byte like any other, not the value's end.
    const Loaded nul = read_text(std::string("release_ms = -0\0\0\n", 18));
    EXPECT_EQ(nul.status, PARAMS_UNREADABLE);
    EXPECT_EQ(std::string(nul.report.detail).rfind("p.keyed: line 1, release_ms: '-0", 0), 0u) << nul.report.detail;
}

// A key left out takes its default; the defaults as the manual page lists
// them, written out here as a complete file.
TEST(KeyedParse, LeftOutKeysTakeTheDocumentedDefaults) {
    const std::string documented =
        "lookahead_ms = 5\ngain_interval = 1\nattack_ms = 1\nrelease_ms = 120\nrms_ms = 50\n"
        "gate_db = -70\nexpander_db = -55\ncompressor_db = -18\nlimiter_db = -2\n"
        "gate_ratio = 0.25\nexpander_ratio = 0.5\ncompressor_ratio = 2\nlimiter_ratio = 10\n"
        "makeup_db = 0\nhysteresis = 0\n";
    for (const auto &[rate, channels] : {std::pair{8000, 1}, std::pair{44100, 2}, std::pair{96000, 6}}) {
        SCOPED_TRACE(std::to_string(rate) + " Hz, " + std::to_string(channels) + " channels");
        const Loaded full = read_text(documented, rate, channels);
        ASSERT_EQ(full.status, PARAMS_OK) << full.report.detail;
        // Nothing set: only a comment with '=' in it makes the file keyed.
        for (const char *text : {"# every key = its default\n", "compressor_ratio = 2\n"}) {
            const Loaded r = read_text(text, rate, channels);
            ASSERT_EQ(r.status, PARAMS_OK) << r.report.detail;
            expect_same(r.p, full.p);
        }
    }
}

// Range checks on the keyed values, each refused as invalid parameters with
// its key named (stereo 44.1 kHz).
TEST(KeyedCheck, RefusedValuesNameTheirKey) {
    struct Row {
        const char *text;
        const char *why;
    };
    const Row rows[] = {
        {"lookahead_ms = -5\n", "lookahead_ms = -5 is negative: a time is 0 or more"},
        {"attack_ms = -0.5\n", "attack_ms = -0.5 is negative: a time is 0 or more"},
        {"release_ms = -100\n", "release_ms = -100 is negative: a time is 0 or more"},
        {"rms_ms = -1e-9\n", "rms_ms = -1e-09 is negative: a time is 0 or more"},
        // 2^27 samples at 88200 a second: 1521.7 s; 1600 s is 141120000 samples.
        {"lookahead_ms = 1600000\n", "lookahead_ms = 1600000 is above the look-ahead limit of 134217728 samples"},
        {"gain_interval = 0\n", "gain_interval = 0 must be a whole number of at least 1"},
        {"gain_interval = 2.5\n", "gain_interval = 2.5 must be a whole number of at least 1"},
        {"gain_interval = 3e9\n", "gain_interval = 3000000000 must be at most 2147483647"},
        {"gate_ratio = 0\n", "gate_ratio must not be 0"},
        {"limiter_ratio = -0.0\n", "limiter_ratio must not be 0"},
        {"gate_ratio = 1.01\n", "gate_ratio = 1.01 is outside 0 < gate_ratio <= 1: a gate ratio there would raise quiet input and silence without bound"},
        {"gate_ratio = 20\n", "gate_ratio = 20 is outside 0 < gate_ratio <= 1: a gate ratio there would raise quiet input and silence without bound"},
        {"gate_ratio = -0.2\n", "gate_ratio = -0.2 is outside 0 < gate_ratio <= 1: a gate ratio there would raise quiet input and silence without bound"},
        // 10^(dB/20) overflows above 20 * 308.25 = 6165 dB.
        {"makeup_db = 6200\n", "makeup_db = 6200 makes a gain factor beyond any double"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.text);
        const Loaded r = read_text(row.text);
        EXPECT_EQ(r.status, PARAMS_INVALID);
        EXPECT_STREQ(r.report.why, row.why);
        EXPECT_EQ(std::strncmp(r.report.detail, "p.keyed: ", 9), 0) << r.report.detail;
    }
    // Just inside the limits: 1521 s of look-ahead (134152200 samples), a
    // gain interval at INT_MAX, 6160 dB of make-up gain.
    for (const char *text : {"lookahead_ms = 1521000\n", "gain_interval = 2147483647\n", "makeup_db = 6160\n"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(read_text(text).status, PARAMS_OK);
    }
    // The look-ahead's detail says what the time comes to on this stream.
    EXPECT_STREQ(read_text("lookahead_ms = 1600000\n").report.detail,
                 "p.keyed: lookahead_ms = 1600000 is D = 141120000 samples at 44100 Hz with 2 channels; "
                 "the look-ahead line holds at most 134217728 samples (2^27, 1 GiB), 1521742 ms here");
}

// The inverse conversion gives keyed settings that convert back bit for bit
// where they exist, and marks the values that have none: a D that is not a
// whole number of frames, a level whose dB figure is beyond any double. (A
// time weight may also fall between two times that doubles can hold; it is
// then marked and converts back to within a rounding.)
TEST(KeyedInverse, ConvertsBackExactlyOrSaysSo) {
    struct Row {
        const char *what;
        int rate, channels;
        LevelrideParams p;
        unsigned inexact;  // keys that must be marked
    };
    const Row rows[] = {
        {"the bundled musical set, stereo 44.1 kHz", 44100, 2,
         {220, 1, 0.1, 0.0001, 0.0002, -33, -27, -9, -1.5, 0.2, 0.5, 2, 10, 1, 0.01}, 0},
        // Weight 1 is 0 ms; weight 0 the largest double (its x underflows to 0).
        {"weights 1 and 0, mono 8 kHz", 8000, 1,
         {0, 3, 1.0, 0.0, 1e-300, -35, -25, -12, -1.5, 0.5, 0.7, 3, 20, 3, 0}, 0},
        {"5.1 at 96 kHz", 96000, 6,
         {1440, 4, 1.7359604e-4, 5.7870203e-6, 3.4721619e-5, -45, -22.5, -6, -0.25, 0.1, 0.8, 4, 100, 0.75,
          0.05},
         0},
        // 221 samples are 110.5 stereo frames.
        {"odd D on stereo", 44100, 2,
         {221, 1, 0.1, 0.0001, 0.0002, -33, -27, -9, -1.5, 0.2, 0.5, 2, 10, 1, 0.01}, 1u << KEY_LOOKAHEAD_MS},
        {"a threshold of -1e308", 44100, 2,
         {220, 1, 0.1, 0.0001, 0.0002, -1e308, -27, -9, -1.5, 0.2, 0.5, 2, 10, 1, 0.01}, 1u << KEY_GATE_DB},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        KeyedParams keyed;
        const unsigned mask = keyed_from_params(&row.p, row.rate, row.channels, &keyed);
        EXPECT_EQ(mask & row.inexact, row.inexact);
        EXPECT_EQ(mask & ~((1u << KEY_ATTACK_MS) | (1u << KEY_RELEASE_MS) | (1u << KEY_RMS_MS)), row.inexact);
        LevelrideParams back;
        keyed_convert(&keyed, row.rate, row.channels, &back);
        const double got[] = {back.d, back.at, back.rt, back.tav, back.nt};
        const double want[] = {row.p.d, row.p.at, row.p.rt, row.p.tav, row.p.nt};
        const KeyedKey keys[] = {KEY_LOOKAHEAD_MS, KEY_ATTACK_MS, KEY_RELEASE_MS, KEY_RMS_MS, KEY_GATE_DB};
        for (int i = 0; i < 5; ++i) {
            if (!(mask & (1u << keys[i]))) {
                EXPECT_EQ(got[i], want[i]) << keyed_keys[keys[i]].name;
            } else if (i >= 1 && i <= 3) {
                EXPECT_NEAR(got[i] / want[i], 1.0, 1e-15) << keyed_keys[keys[i]].name;
            }
        }
        EXPECT_EQ(back.srr, row.p.srr);
        EXPECT_EQ(back.et, row.p.et);
        EXPECT_EQ(back.gf, row.p.gf);
        EXPECT_EQ(back.cr, row.p.cr);
        EXPECT_EQ(back.h, row.p.h);
    }
    // The musical set reads naturally: 2.5 ms is the shortest time that
    // rounds to its 110 frames (2.5 * 44.1 = 110.25); 221 samples take the
    // nearest whole frames, 111 (rounded half away from zero), 2.52 ms.
    KeyedParams keyed;
    keyed_from_params(&rows[0].p, 44100, 2, &keyed);
    EXPECT_EQ(keyed.value[KEY_LOOKAHEAD_MS], 2.5);
    EXPECT_EQ(keyed.value[KEY_GATE_DB], -66);
    EXPECT_EQ(keyed.value[KEY_MAKEUP_DB], 2);
    keyed_from_params(&rows[3].p, 44100, 2, &keyed);
    LevelrideParams back;
    keyed_convert(&keyed, 44100, 2, &back);
    EXPECT_EQ(back.d, 222);
}

// A file of either form, shown for a stream: what params_show prints, and
// what params_load makes of the file.
struct Shown {
    ParamsStatus status;
    std::string first_line, rest;
    LevelrideParams loaded;
};

Shown show(const std::string &text, int rate, int channels) {
    Shown s{};
    char path[] = "/tmp/params_show_XXXXXX";
    const int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    if (fd < 0) return s;
    EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    FILE *out = std::tmpfile();
    ParamsReport report;
    s.status = params_show(path, rate, channels, out, &report);
    EXPECT_EQ(params_load(path, rate, channels, &s.loaded, &report), s.status);
    unlink(path);
    std::rewind(out);
    std::string printed;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, out)) > 0) printed.append(buffer, n);
    std::fclose(out);
    const size_t newline = printed.find('\n');
    s.first_line = printed.substr(0, newline + 1);
    s.rest = printed.substr(newline + 1);
    return s;
}

// --show-params: the first line is the fifteen-number file that the input
// file means, bit for bit; the lines after it are a keyed file that means
// the same (for a fifteen-number file: wherever a keyed equivalent exists,
// and a comment says where one does not).
TEST(ShowParams, BothPartsReadBackAsTheSameSettings) {
    struct Row {
        const char *what;
        std::string text;
        int rate, channels;
        const char *comment;  // a line the keyed part must hold
    };
    const Row rows[] = {
        {"a keyed file, defaults marked", "attack_ms = 2\nmakeup_db = 3\n", 48000, 1,
         "release_ms       = 120  # default\n"},
        {"a keyed file on 5.1", "lookahead_ms = 2.5\ngain_interval = 4\n", 96000, 6,
         "lookahead_ms     = 2.5\n"},
        // Weights 1 are 0 ms; D = 40 is 40 frames of mono 8 kHz, 5 ms.
        {"a fifteen-number file with an exact equivalent", "40 2 1 1 1 -35 -25 -12 -1.5 0.5 0.7 3 20 3 0.01", 8000, 1,
         "lookahead_ms     = 5\n"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        const Shown s = show(row.text, row.rate, row.channels);
        ASSERT_EQ(s.status, PARAMS_OK);
        EXPECT_NE(s.rest.find(row.comment), std::string::npos) << s.rest;
        const Loaded fifteen = read_text(s.first_line, row.rate, row.channels);
        ASSERT_EQ(fifteen.status, PARAMS_OK) << fifteen.report.detail;
        EXPECT_EQ(fifteen.report.keyed, 0);
        expect_same(fifteen.p, s.loaded);
        const Loaded keyed = read_text(s.rest, row.rate, row.channels);
        ASSERT_EQ(keyed.status, PARAMS_OK) << keyed.report.detail;
        EXPECT_EQ(keyed.report.keyed, 1);
        expect_same(keyed.p, s.loaded);
    }
    // 221 samples are no whole number of stereo frames: said, and the nearest
    // given (111 frames).
    const Shown odd = show("221 1 1 1 1 -35 -25 -12 -1.5 0.5 0.7 3 20 3 0", 44100, 2);
    ASSERT_EQ(odd.status, PARAMS_OK);
    EXPECT_NE(odd.rest.find("# no keyed setting gives D = 221 exactly (not a whole number of frames); "
                            "the nearest gives D = 222\n"),
              std::string::npos)
        << odd.rest;
    EXPECT_EQ(read_text(odd.rest).p.d, 222);
    // A file that does not load shows nothing.
    EXPECT_EQ(show("attack_ms = -1\n", 44100, 2).status, PARAMS_INVALID);
}

// The ratio convention as the manual page states it, against the
// processor's own static curve: for a steady signal at L dBFS the output is
//   compressor, limiter: T + (L - T) / R above the threshold T
//   expander, gate:      T - (T - L) / R below it
// where the limiter and the gate start from the compressor's and the
// expander's output at their thresholds.
TEST(KeyedRatios, TheManualsConventionIsTheProcessors) {
    struct Row {
        const char *text;   // settings besides the defaults
        double input_db;    // L
        double output_db;   // from the formulas above
    };
    const Row rows[] = {
        // 4:1 above -24 dBFS: -12 -> -24 + 12/4 = -21.
        {"compressor_db = -24\ncompressor_ratio = 4\n", -12, -21},
        // Below 1 above a threshold, upward expansion: -24 + 12/0.5 = 0.
        {"compressor_db = -24\ncompressor_ratio = 0.5\nlimiter_db = 10\n", -12, 0},
        // A negative ratio turns it round: -24 + 12/-1 = -36.
        {"compressor_db = -24\ncompressor_ratio = -1\nlimiter_db = 10\n", -12, -36},
        // 1:2 below -54 dBFS: -60 -> -54 - 6/0.5 = -66.
        {"expander_db = -54\nexpander_ratio = 0.5\n", -60, -66},
        // Above 1 below a threshold, upward compression: -54 - 6/2 = -57.
        {"expander_db = -54\nexpander_ratio = 2\n", -60, -57},
        // The limiter from the compressor's output at -3 dBFS (2:1 above
        // -18: -18 + 15/2 = -10.5), then 10:1: -10.5 + 2/10 = -10.3.
        {"compressor_db = -18\ncompressor_ratio = 2\nlimiter_db = -3\nlimiter_ratio = 10\n", -1, -10.3},
        // The gate from the expander's output at -70 dBFS (1:2 below -55:
        // -55 - 15/0.5 = -85), then 1:4: -85 - 10/0.25 = -125.
        {"expander_db = -55\nexpander_ratio = 0.5\ngate_db = -70\ngate_ratio = 0.25\n", -80, -125},
        // Ratio 1 leaves a region linear.
        {"compressor_db = -24\ncompressor_ratio = 1\nlimiter_db = 10\n", -12, -12},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.text);
        const Loaded r = read_text(row.text);
        ASSERT_EQ(r.status, PARAMS_OK) << r.report.detail;
        DRCvar var;
        int err = 0;
        const LevelrideParams &p = r.p;
        dynamics_init(p.d, p.srr, p.at, p.rt, p.tav, p.nt, p.et, p.ct, p.lt, p.nr, p.er, p.cr, p.lr, p.gf,
                      p.h, &err, &var);
        // Levels in level units are half the dBFS figure.
        const double level = row.input_db / 2.0;
        double gain = 0.0;
        ASSERT_NE(dynamics_static_curve(&var, level, level, &gain), DRC_REGION_NONE);
        EXPECT_NEAR(2.0 * (level + gain), row.output_db, 1e-12);
    }
}

// The bundled keyed examples read on every stream, and musical.keyed is
// musical.params on the bundled programme (44.1 kHz stereo): the same D,
// levels and ratios, the times rounded to readable figures (weights within
// 10%).
TEST(KeyedExamples, ReadAndMatchTheirFifteenNumberSets) {
    const std::string dir = SOUNDKIT_EXAMPLES_DIR;
    for (const char *name : {"musical.keyed", "speech.keyed", "mastering.keyed", "defaults.keyed"}) {
        for (const auto &[rate, channels] : {std::pair{8000, 1}, std::pair{44100, 2}, std::pair{96000, 6}}) {
            SCOPED_TRACE(std::string(name) + " at " + std::to_string(rate));
            LevelrideParams p;
            ParamsReport report;
            EXPECT_EQ(params_load((dir + "/" + name).c_str(), rate, channels, &p, &report), PARAMS_OK)
                << report.detail;
            EXPECT_EQ(report.keyed, 1);
        }
    }
    LevelrideParams keyed;
    LevelrideParams fifteen;
    ParamsReport report;
    ASSERT_EQ(params_load((dir + "/musical.keyed").c_str(), 44100, 2, &keyed, &report), PARAMS_OK);
    ASSERT_EQ(params_load((dir + "/musical.params").c_str(), 44100, 2, &fifteen, &report), PARAMS_OK);
    EXPECT_EQ(report.keyed, 0);
    EXPECT_EQ(keyed.d, fifteen.d);
    EXPECT_EQ(keyed.srr, fifteen.srr);
    EXPECT_NEAR(keyed.at / fifteen.at, 1.0, 0.1);
    EXPECT_NEAR(keyed.rt / fifteen.rt, 1.0, 0.1);
    EXPECT_NEAR(keyed.tav / fifteen.tav, 1.0, 0.1);
    const double a[] = {keyed.nt, keyed.et, keyed.ct, keyed.lt, keyed.nr, keyed.er, keyed.cr, keyed.lr, keyed.gf, keyed.h};
    const double b[] = {fifteen.nt, fifteen.et, fifteen.ct, fifteen.lt, fifteen.nr, fifteen.er, fifteen.cr,
                        fifteen.lr, fifteen.gf, fifteen.h};
    for (int i = 0; i < 10; ++i) EXPECT_EQ(a[i], b[i]) << "value " << i + 6;
}

}  // namespace
