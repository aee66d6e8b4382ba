// SPDX-License-Identifier: ISC
// Tests of the fifteen-number parameters file: the fifteen values in their
// fields whatever the white space, whole-token numbers only, the range checks
// and their reasons, the lines for standard error that say where a file is
// wrong, the file-level failures, and the fifteen-number line that
// --show-params prints.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "params.h"
#include "text_file.h"

namespace {

// D SRR AT RT TAV NT ET CT LT NR ER CR LR GF hyst, each value distinct so that
// a value landing in the wrong field shows.
const std::vector<std::string> kValid = {"2.5", "4",  "0.1", "0.01", "0.05", "-30", "-20", "-10",
                                         "-3",  "0.5", "0.7", "2",   "10",   "6",   "0.02"};

std::string join(const std::vector<std::string> &tokens, const std::string &sep = " ") {
    std::string s;
    for (size_t i = 0; i < tokens.size(); ++i) s += (i ? sep : "") + tokens[i];
    return s;
}

// kValid with token i replaced.
std::string with(size_t i, const std::string &token) {
    std::vector<std::string> t = kValid;
    t[i] = token;
    return join(t);
}

struct Result {
    ParamsStatus status;
    LevelrideParams p;
    std::string why;
};

Result read_text(const std::string &text) {
    Result r{};
    FILE *f = soundkit_test::text_file(text);
    char why[128] = "";
    r.status = levelride_read_params(f, &r.p, why, sizeof why);
    r.why = why;
    std::fclose(f);
    return r;
}

void expect_valid_fields(const LevelrideParams &p) {
    EXPECT_EQ(p.d, 2.5);
    EXPECT_EQ(p.srr, 4);
    EXPECT_EQ(p.at, 0.1);
    EXPECT_EQ(p.rt, 0.01);
    EXPECT_EQ(p.tav, 0.05);
    EXPECT_EQ(p.nt, -30);
    EXPECT_EQ(p.et, -20);
    EXPECT_EQ(p.ct, -10);
    EXPECT_EQ(p.lt, -3);
    EXPECT_EQ(p.nr, 0.5);
    EXPECT_EQ(p.er, 0.7);
    EXPECT_EQ(p.cr, 2);
    EXPECT_EQ(p.lr, 10);
    EXPECT_EQ(p.gf, 6);
    EXPECT_EQ(p.h, 0.02);
}

// Any white space separates; leading/trailing space and blank lines do not
// matter; whatever follows the fifteenth token is never read (not even a
// non-number or a token too long to be one).
TEST(LevelrideParams, ValidFileFillsEveryField) {
    const std::string mixed = "  2.5\t4 0.1\n0.01\r\n0.05 -30\t\t-20\n\n-10 -3 0.5 0.7\v2 10\f6 0.02\n";
    const std::string trailing = join(kValid) + " 1 2 abc " + std::string(5000, '7') + "\n";
    for (const std::string &text : {join(kValid), join(kValid, "\n"), mixed, trailing}) {
        SCOPED_TRACE(text.substr(0, 80));
        const Result r = read_text(text);
        ASSERT_EQ(r.status, PARAMS_OK);
        expect_valid_fields(r.p);
    }
}

// SRR is a whole number however it is written: "1.0", "4e0" and "+2" read as
// 1, 4 and 2, and the values after it keep their own places.
TEST(LevelrideParams, SrrWrittenAsFloatingReadsWhole) {
    struct Row {
        const char *token;
        int srr;
    };
    for (const Row row : {Row{"1.0", 1}, Row{"4e0", 4}, Row{"+2", 2}, Row{"2147483647", 2147483647}}) {
        SCOPED_TRACE(row.token);
        const Result r = read_text(with(1, row.token));
        ASSERT_EQ(r.status, PARAMS_OK);
        EXPECT_EQ(r.p.srr, row.srr);
        EXPECT_EQ(r.p.at, 0.1);
        EXPECT_EQ(r.p.h, 0.02);
    }
}

// Fewer than fifteen values, an empty file, or a token that is not wholly a
// finite number (wherever it stands) cannot be read. 1e999 overflows to inf;
// a token of thousands of characters is refused even when it spells a number
// (here -1.000...), as no sensible way of writing a double is that long.
TEST(LevelrideParams, UnreadableFiles) {
    std::vector<std::string> fourteen = kValid;
    fourteen.pop_back();
    const std::string texts[] = {
        join(fourteen),
        "",
        " \n\t\n",
        with(0, "abc"),
        with(1, "1x"),
        with(2, "nan"),
        with(9, "inf"),
        with(13, "-inf"),
        with(14, "1e999"),
        with(5, "3,5"),
        with(7, "-1." + std::string(5000, '0')),
    };
    for (const std::string &text : texts) {
        SCOPED_TRACE(text.substr(0, 80));
        EXPECT_EQ(read_text(text).status, PARAMS_UNREADABLE);
    }
}

// Range checks, each with the value it names in the reason:
//   SRR a whole number >= 1 and <= INT_MAX; D 0 or in [1, 2^27]; AT, RT, TAV
//   in [0, 1]; no ratio 0 (written any way: 0, 0.0, -0, 0e5); 10^(GF/10)
//   finite, i.e. GF <= 10 * log10(DBL_MAX) = 3082.547.
TEST(LevelrideParams, InvalidValuesNameTheirReason) {
    struct Row {
        size_t index;
        const char *token;
        const char *reason_start;
    };
    const Row rows[] = {
        {1, "0", "SRR"},      {1, "1.5", "SRR"},        {1, "-3", "SRR"},
        {1, "3e9", "SRR"},    {1, "2147483648", "SRR"}, {0, "0.5", "D"},
        {0, "-1", "D"},
        {0, "134217728.5", "D = 134217728.5 is above the limit of 134217728 samples"},
        {0, "2147483647", "D = 2147483647 is above the limit of 134217728 samples"},
        {0, "1e300", "D = 1e+300 is above the limit of 134217728 samples"},
        {2, "5", "AT = 5 is a weight per sample between 0 and 1, not a time"},
        {3, "120", "RT = 120 is a weight per sample between 0 and 1, not a time"},
        {4, "-0.001", "TAV = -0.001 is a weight per sample between 0 and 1"},
        {2, "1.0000000000000002", "AT = 1.0000000000000002 is a weight per sample between 0 and 1, not a time"},
        {13, "3083", "GF = 3083 makes a gain factor 10^(GF/10) beyond any double"},
        {9, "0", "NR must not be 0"},   {10, "0.0", "ER must not be 0"},
        {11, "-0", "CR must not be 0"}, {12, "0e5", "LR must not be 0"},
        // A gate ratio outside (0, 1] raises quiet input and silence
        // without bound (the gate's slope 1 - 1/NR is then positive).
        {9, "2", "NR = 2 is outside 0 < NR <= 1: a gate ratio there would raise quiet input and silence without bound"},
        {9, "-0.2", "NR = -0.2 is outside 0 < NR <= 1"},
        {9, "1.0000000000000002", "NR = 1.0000000000000002 is outside 0 < NR <= 1"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string("value ") + std::to_string(row.index) + " = " + row.token);
        const Result r = read_text(with(row.index, row.token));
        EXPECT_EQ(r.status, PARAMS_INVALID);
        EXPECT_EQ(r.why.compare(0, std::strlen(row.reason_start), row.reason_start), 0)
            << "reason: " << r.why;
    }
}

// D of 0 (no look-ahead), 1, fractional values and the limit 2^27 are
// accepted, as are weights of exactly 0 and 1, ratios close to but not 0 and
// negative ones, and the largest GF whose factor is finite.
TEST(LevelrideParams, BoundaryValuesAccepted) {
    struct Row {
        size_t index;
        const char *token;
        double LevelrideParams::*field;
        double value;
    };
    const Row rows[] = {{0, "0", &LevelrideParams::d, 0.0},
                        {0, "1", &LevelrideParams::d, 1.0},
                        {0, "2.5", &LevelrideParams::d, 2.5},
                        {0, "134217728", &LevelrideParams::d, 134217728.0},
                        {2, "0", &LevelrideParams::at, 0.0},
                        {3, "1", &LevelrideParams::rt, 1.0},
                        {4, "1e-300", &LevelrideParams::tav, 1e-300},
                        {13, "3082.5", &LevelrideParams::gf, 3082.5},
                        {13, "-1e300", &LevelrideParams::gf, -1e300},
                        {9, "1e-300", &LevelrideParams::nr, 1e-300},
                        {12, "-2", &LevelrideParams::lr, -2.0}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.token);
        const Result r = read_text(with(row.index, row.token));
        ASSERT_EQ(r.status, PARAMS_OK);
        EXPECT_EQ(r.p.*row.field, row.value);
    }
}

// The path-level entry point: a file that cannot be opened, and a real file
// that reads like the stream.
TEST(LevelrideParams, LoadFromPath) {
    LevelrideParams p{};
    char why[64] = "";
    EXPECT_EQ(levelride_load_params("/nonexistent-dir/params.txt", &p, why, sizeof why),
              PARAMS_UNOPENED);

    char path[] = "/tmp/levelride_params_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const std::string text = join(kValid, "\n") + "\n";
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    EXPECT_EQ(levelride_load_params(path, &p, why, sizeof why), PARAMS_OK);
    expect_valid_fields(p);
    unlink(path);
}

// The same text read by params_read under the name "params.txt" for a
// stereo 44.1 kHz stream.
ParamsStatus load_text(const std::string &text, ParamsReport *report, LevelrideParams *p) {
    FILE *f = soundkit_test::text_file(text);
    const ParamsStatus status = params_read(f, "params.txt", 44100, 2, p, report);
    std::fclose(f);
    return status;
}

// A file that cannot be read says on which line, which value by position
// and name, and which token; one with too few values says how many it has.
TEST(LevelrideParams, UnreadableFilesSayWhere) {
    std::vector<std::string> fourteen = kValid;
    fourteen.pop_back();
    struct Row {
        std::string text;
        std::string detail;
    };
    const Row rows[] = {
        {"2.5 4 0.1 0.01\nabc -30 -20 -10 -3 0.5 0.7 2 10 6 0.02\n",
         "params.txt: line 2, value 5 (TAV): 'abc' is not a number"},
        {join(fourteen, "\n"), "params.txt: 14 values, 15 needed"},
        {"", "params.txt: 0 values, 15 needed"},
        {"\n\n \n", "params.txt: 0 values, 15 needed"},
        // Lines count line feeds: CRLF ends and blank lines too.
        {"2.5\r\n4\r\n\r\n0.1 1x", "params.txt: line 4, value 4 (RT): '1x' is not a number"},
        {with(0, "inf"), "params.txt: line 1, value 1 (D): 'inf' is not a finite number"},
        {with(14, "1e999"), "params.txt: line 1, value 15 (hyst): '1e999' is not a finite number"},
        {with(9, "0.5\x01"), "params.txt: line 1, value 10 (NR): '0.5\\x01' is not a number"},
        {with(1, std::string(50, '9') + "x"),
         "params.txt: line 1, value 2 (SRR): '" + std::string(40, '9') + "...' is not a number"},
        {with(7, std::string(2000, '1')),
         "params.txt: line 1, value 8 (CT): a token of more than 1024 characters is not a number"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.text.substr(0, 60));
        ParamsReport report;
        LevelrideParams p{};
        EXPECT_EQ(load_text(row.text, &report, &p), PARAMS_UNREADABLE);
        EXPECT_EQ(report.keyed, 0);
        EXPECT_EQ(std::string(report.detail), row.detail);
    }
}

// A refused value: the reason for standard output names it, and the line for
// standard error says how to convert from a time (worked for this stream:
// 1000 / (5 * 88200) = 0.0022675737, 1 - exp(-x) = x - x^2/2 + ... =
// 0.0022650047), where the look-ahead limit lies in seconds (2^27 / 88200 =
// 1521.74 s), or how far GF goes.
TEST(LevelrideParams, RefusedValuesExplainTheUnit) {
    struct Row {
        size_t index;
        const char *token;
        const char *why;
        const char *detail;
    };
    const Row rows[] = {
        {2, "5", "AT = 5 is a weight per sample between 0 and 1, not a time",
         "params.txt: AT = 5: for a time constant of t ms, AT = 1 - exp(-1000 / (t * rate * channels)); "
         "5 ms at 44100 Hz with 2 channels is AT = 0.002265 (a keyed file takes the time itself: attack_ms = ...)"},
        {4, "-1", "TAV = -1 is a weight per sample between 0 and 1",
         "params.txt: TAV = -1: for a time constant of t ms, TAV = 1 - exp(-1000 / (t * rate * channels)); "
         "10 ms at 44100 Hz with 2 channels is TAV = 0.00113314 (a keyed file takes the time itself: rms_ms = ...)"},
        {0, "2147483646", "D = 2147483646 is above the limit of 134217728 samples",
         "params.txt: D = 2147483646: the look-ahead line holds D doubles and is limited to 134217728 samples "
         "(2^27, 1 GiB), 1521.7 s at 44100 Hz with 2 channels"},
        {13, "4000", "GF = 4000 makes a gain factor 10^(GF/10) beyond any double",
         "params.txt: GF = 4000: GF is in level units (10*log10 of an amplitude, half a dB figure); its factor "
         "10^(GF/10) is finite up to GF = 3082.5 (+6 dB is GF = 3)"},
        {1, "0", "SRR must be a whole number of at least 1",
         "params.txt: SRR must be a whole number of at least 1"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.token);
        ParamsReport report;
        LevelrideParams p{};
        EXPECT_EQ(load_text(with(row.index, row.token), &report, &p), PARAMS_INVALID);
        EXPECT_STREQ(report.why, row.why);
        EXPECT_STREQ(report.detail, row.detail);
    }
}

// The form is told from the first MiB: fifteen numbers after a MiB of
// blank lines still read (as does a '=' after them), while a keyed file is
// at most a MiB.
TEST(LevelrideParams, FormToldFromTheFirstMebibyte) {
    const std::string mebibyte(size_t{1} << 20, '\n');
    struct Row {
        std::string text;
        ParamsStatus status;
        int keyed;
        const char *detail;
    };
    const Row rows[] = {
        {mebibyte + join(kValid), PARAMS_OK, 0, ""},
        {join(kValid) + mebibyte + "# a = b\n", PARAMS_OK, 0, ""},
        {"attack_ms = 2\n" + mebibyte, PARAMS_UNREADABLE, 1,
         "params.txt: a keyed parameters file is at most 1048576 bytes"},
    };
    for (const Row &row : rows) {
        ParamsReport report;
        LevelrideParams p{};
        EXPECT_EQ(load_text(row.text, &report, &p), row.status);
        EXPECT_EQ(report.keyed, row.keyed);
        EXPECT_STREQ(report.detail, row.detail);
        if (row.status == PARAMS_OK) expect_valid_fields(p);
    }
}

// params_load: a missing file or a directory cannot be opened, and says why.
TEST(LevelrideParams, UnopenedFilesSayWhy) {
    struct Row {
        const char *path;
        const char *detail;
    };
    for (const Row row : {Row{"/nonexistent-dir/params.txt", "/nonexistent-dir/params.txt: No such file or directory"},
                          Row{"/", "/: Is a directory"}}) {
        ParamsReport report;
        LevelrideParams p{};
        EXPECT_EQ(params_load(row.path, 44100, 2, &p, &report), PARAMS_UNOPENED);
        EXPECT_STREQ(report.detail, row.detail);
    }
}

// The fifteen-number line: every value with the fewest digits that read back
// exactly, SRR as an integer, and read back bit for bit.
TEST(LevelrideParams, FifteenNumberLineRoundTrips) {
    struct Row {
        LevelrideParams p;
        const char *line;
    };
    const Row rows[] = {
        {{220, 1, 0.1, 0.0001, 0.0002, -33, -27, -9, -1.5, 0.2, 0.5, 2, 10, 1, 0.01},
         "220 1 0.1 0.0001 0.0002 -33 -27 -9 -1.5 0.2 0.5 2 10 1 0.01\n"},
        // 1/3 and 2/3 are the doubles nearest to 16 threes and 16 sixes (the
        // 17th digits, 1 and 3, are not needed to tell them from their
        // neighbours); 5e-324 names the smallest double; a whole number below
        // 10^17 is written plainly, and -0 keeps its sign.
        {{134217728, 2147483647, 1.0 / 3, 2.0 / 3, 5e-324, -1e300, -0.0, 1e16, 0.5, 1e-300, -2, 3, 4, -7.25, 0},
         "134217728 2147483647 0.3333333333333333 0.6666666666666666 5e-324 -1e+300 -0 "
         "10000000000000000 0.5 1e-300 -2 3 4 -7.25 0\n"},
    };
    for (const Row &row : rows) {
        char line[1024];
        params_format_fifteen(&row.p, line, sizeof line);
        EXPECT_STREQ(line, row.line);
        const Result back = read_text(line);
        ASSERT_EQ(back.status, PARAMS_OK) << back.why;
        const double got[] = {back.p.d, back.p.at, back.p.rt, back.p.tav, back.p.nt, back.p.et, back.p.ct,
                              back.p.lt, back.p.nr, back.p.er, back.p.cr, back.p.lr, back.p.gf, back.p.h};
        const double want[] = {row.p.d, row.p.at, row.p.rt, row.p.tav, row.p.nt, row.p.et, row.p.ct,
                               row.p.lt, row.p.nr, row.p.er, row.p.cr, row.p.lr, row.p.gf, row.p.h};
        EXPECT_EQ(back.p.srr, row.p.srr);
        EXPECT_EQ(std::memcmp(got, want, sizeof got), 0);
    }
}

}  // namespace
