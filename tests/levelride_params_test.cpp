// Tests of levelride's parameters-file reader: the fifteen values in their
// fields whatever the white space, whole-token numbers only, the range checks
// and their reasons, and the file-level failures.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "params.h"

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
    FILE *f = std::tmpfile();
    EXPECT_NE(f, nullptr);
    if (f == nullptr) return r;
    std::fwrite(text.data(), 1, text.size(), f);
    std::rewind(f);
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
//   SRR a whole number >= 1 and <= INT_MAX; D 0 or in [1, INT_MAX); no ratio 0
//   (written any way: 0, 0.0, -0, 0e5).
TEST(LevelrideParams, InvalidValuesNameTheirReason) {
    struct Row {
        size_t index;
        const char *token;
        const char *reason_start;
    };
    const Row rows[] = {
        {1, "0", "SRR"},      {1, "1.5", "SRR"},        {1, "-3", "SRR"},
        {1, "3e9", "SRR"},    {1, "2147483648", "SRR"}, {0, "0.5", "D"},
        {0, "-1", "D"},       {0, "2147483647", "D"},   {0, "1e300", "D"},
        {9, "0", "NR must not be 0"},   {10, "0.0", "ER must not be 0"},
        {11, "-0", "CR must not be 0"}, {12, "0e5", "LR must not be 0"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string("value ") + std::to_string(row.index) + " = " + row.token);
        const Result r = read_text(with(row.index, row.token));
        EXPECT_EQ(r.status, PARAMS_INVALID);
        EXPECT_EQ(r.why.compare(0, std::strlen(row.reason_start), row.reason_start), 0)
            << "reason: " << r.why;
    }
}

// D of 0 (no look-ahead), 1 and fractional values at least 1 are accepted, as
// are ratios close to but not 0 and negative ones.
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
                        {0, "2147483646.5", &LevelrideParams::d, 2147483646.5},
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

}  // namespace
