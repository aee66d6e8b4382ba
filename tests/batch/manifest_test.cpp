// SPDX-License-Identifier: ISC
// The manifest reader, the shard selection and the up-to-date rule of
// --skip-existing.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <fcntl.h>
#include <set>
#include <sstream>

#include "batch.h"
#include "audio_files.h"
#include "run_program.h"

namespace {

using batch::Pair;

TEST(Manifest, ReadsPairsAndSkipsCommentsAndBlankLines) {
    std::istringstream in("# corpus\n"
                          "a.wav\tout/a.wav\n"
                          "\n"
                          "   \n"
                          "dir with space/b.flac\tout/b.flac\n"
                          "#c.wav\tout/c.wav\n");
    std::vector<Pair> pairs;
    std::string error;
    ASSERT_TRUE(batch::manifest_parse(in, "list", &pairs, &error)) << error;
    ASSERT_EQ(pairs.size(), 2u);
    EXPECT_EQ(pairs[0].input, "a.wav");
    EXPECT_EQ(pairs[0].output, "out/a.wav");
    EXPECT_EQ(pairs[0].line, 2);
    EXPECT_EQ(pairs[1].input, "dir with space/b.flac");
    EXPECT_EQ(pairs[1].output, "out/b.flac");
    EXPECT_EQ(pairs[1].line, 5);
}

// CRLF line ends (a list saved on another system) end the line; they are
// not part of the output's name.
TEST(Manifest, CrlfLineEndsAreLineEnds) {
    std::istringstream in("# corpus\r\na.wav\tout/a.wav\r\n\r\nb.wav\tout/b.wav\r\n");
    std::vector<Pair> pairs;
    std::string error;
    ASSERT_TRUE(batch::manifest_parse(in, "list", &pairs, &error)) << error;
    ASSERT_EQ(pairs.size(), 2u);
    EXPECT_EQ(pairs[0].output, "out/a.wav");
    EXPECT_EQ(pairs[1].input, "b.wav");
    EXPECT_EQ(pairs[1].output, "out/b.wav");
    EXPECT_EQ(pairs[1].line, 4);
}

TEST(Manifest, ErrorsNameTheLine) {
    const struct {
        const char *text;
        const char *error;
    } kCases[] = {
        {"a.wav\tx.wav\nb.wav x.wav\n", "list:2: no tab between input and output"},
        {"# first\n\n\tx.wav\n", "list:3: no input before the tab"},
        {"a.wav\t\n", "list:1: no output after the tab"},
        {"a.wav\tx.wav\tgain\n", "list:1: more than two fields (one tab a line)"},
        {"a.wav\tx.wav\nb.wav\ty.wav\nc.wav\tx.wav\n", "list:3: output x.wav is also on line 1"},
        {"a.wav\t-\n", "list:1: standard input and output ('-') cannot be in a list"},
        {"-\tx.wav\n", "list:1: standard input and output ('-') cannot be in a list"},
    };
    for (const auto &c : kCases) {
        std::istringstream in(c.text);
        std::vector<Pair> pairs;
        std::string error;
        EXPECT_FALSE(batch::manifest_parse(in, "list", &pairs, &error)) << c.text;
        EXPECT_EQ(error, c.error);
    }
}

TEST(Shard, ParsesOnlyWholeIndexBelowCount) {
    const struct {
        const char *text;
        bool ok;
        long index, count;
    } kCases[] = {
        {"0/1", true, 0, 1},  {"3/4", true, 3, 4},   {"14/15", true, 14, 15},
        {"4/4", false, 0, 0}, {"0/0", false, 0, 0},  {"-1/4", false, 0, 0},
        {"1", false, 0, 0},   {"1/", false, 0, 0},   {"/4", false, 0, 0},
        {"1/4x", false, 0, 0}, {"1.0/4", false, 0, 0}, {" 1/4", false, 0, 0},
    };
    for (const auto &c : kCases) {
        batch::Shard shard;
        EXPECT_EQ(batch::shard_parse(c.text, &shard), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(shard.index, c.index) << c.text;
            EXPECT_EQ(shard.count, c.count) << c.text;
        }
    }
}

// Every pair in exactly one shard, whatever the list's length against N.
TEST(Shard, EveryPairExactlyOnceAcrossAllShards) {
    for (const long pairs_count : {0L, 1L, 5L, 6L, 7L, 240L}) {
        std::vector<Pair> pairs;
        for (long i = 0; i < pairs_count; ++i) {
            pairs.push_back({"in" + std::to_string(i), "out" + std::to_string(i), i + 1});
        }
        for (const long n : {1L, 2L, 6L, 7L, 15L, 300L}) {
            std::multiset<std::string> taken;
            for (long i = 0; i < n; ++i) {
                for (const Pair &p : batch::shard_select(pairs, {i, n})) {
                    taken.insert(p.output);
                    // I takes the pairs whose number modulo N is I.
                    EXPECT_EQ((p.line - 1) % n, i);
                }
            }
            EXPECT_EQ(taken.size(), static_cast<size_t>(pairs_count)) << pairs_count << "/" << n;
            for (const Pair &p : pairs) EXPECT_EQ(taken.count(p.output), 1u);
        }
    }
}

void set_mtime(const std::string &path, time_t seconds) {
    const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// As make decides: up to date unless the input or the parameters are newer.
TEST(SkipExisting, OutputUpToDateAsMakeDecides) {
    soundkit_test::TempDir dir;
    const std::string in = dir.file("in.wav"), out = dir.file("out.wav"),
                      params = dir.file("p.params");
    for (const std::string &f : {in, params}) soundkit_test::write_file_bytes(f, "x");
    soundkit_test::write_audio_file(out, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 8000, 1,
                                    std::vector<double>(100, 0.25));
    const struct {
        long in, params, out;  // modification times, seconds
        bool up_to_date;
    } kCases[] = {
        {100, 100, 200, true},   // output newer than both
        {200, 200, 200, true},   // same time: nothing is newer than the output
        {300, 100, 200, false},  // input changed since
        {100, 300, 200, false},  // parameters changed since
    };
    for (const auto &c : kCases) {
        set_mtime(in, c.in);
        set_mtime(params, c.params);
        set_mtime(out, c.out);
        EXPECT_EQ(batch::output_up_to_date(out, in, params.c_str()), c.up_to_date)
            << c.in << " " << c.params << " " << c.out;
    }
    set_mtime(in, 300);
    EXPECT_FALSE(batch::output_up_to_date(out, in, nullptr));  // without parameters: the input
    EXPECT_FALSE(batch::output_up_to_date(dir.file("none.wav"), in, nullptr));
    EXPECT_FALSE(batch::output_up_to_date(out, dir.file("gone.wav"), nullptr));
}

// An output that is newer but not a whole audio file is never up to date:
// an empty placeholder, text, a WAV cut short (its data chunk claims more
// than the file holds), a directory.
TEST(SkipExisting, OnlyACompleteOutputCounts) {
    soundkit_test::TempDir dir;
    const std::string in = dir.file("in.wav");
    soundkit_test::write_file_bytes(in, "x");
    set_mtime(in, 100);
    const std::string whole = dir.file("whole.wav");
    soundkit_test::write_audio_file(whole, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 8000, 1,
                                    std::vector<double>(1000, 0.25));
    const std::string bytes = soundkit_test::read_file_bytes(whole);
    const struct {
        const char *name;
        std::string bytes;
        bool up_to_date;
    } kCases[] = {
        {"whole.wav", bytes, true},
        {"empty.wav", "", false},
        {"text.wav", "not audio\n", false},
        {"cut.wav", bytes.substr(0, bytes.size() / 2), false},
        {"header-only.wav", bytes.substr(0, 44), false},
    };
    for (const auto &c : kCases) {
        const std::string out = dir.file(c.name);
        soundkit_test::write_file_bytes(out, c.bytes);
        set_mtime(out, 200);
        EXPECT_EQ(batch::output_up_to_date(out, in, nullptr), c.up_to_date) << c.name;
    }
    ASSERT_EQ(mkdir(dir.file("dir.wav").c_str(), 0755), 0);
    EXPECT_FALSE(batch::output_up_to_date(dir.file("dir.wav"), in, nullptr));
}

TEST(Hash, Fnv1a64KnownValues) {
    // The published FNV-1a 64-bit test vectors.
    EXPECT_EQ(batch::fnv1a64_hex(""), "cbf29ce484222325");
    EXPECT_EQ(batch::fnv1a64_hex("a"), "af63dc4c8601ec8c");
    EXPECT_EQ(batch::fnv1a64_hex("foobar"), "85944171f73967e8");
}

}  // namespace
