// SPDX-License-Identifier: ISC
// levelcurve run as a real process; its SVG is parsed with expat and read
// back: the curve's vertices must be exactly the processor's static curve
// (dynamics_static_curve with Lpeak = Lrms = the input level), the region
// bands must agree with the region of every vertex, and the image must be
// well-formed and self-contained.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include <soundkit/dynamics.h>

#include "program_test.h"
#include "xml_document.h"

namespace {

using soundkit_test::Document;
using soundkit_test::Element;
using soundkit_test::number;
using soundkit_test::parse_xml;

struct Point {
    double x;
    double y;
};

std::vector<Point> points_of(const Element &polyline) {
    std::vector<Point> points;
    const std::string s = polyline.attr("points");
    size_t pos = 0;
    while (pos < s.size()) {
        size_t end = s.find(' ', pos);
        if (end == std::string::npos) end = s.size();
        const std::string pair = s.substr(pos, end - pos);
        const size_t comma = pair.find(',');
        EXPECT_NE(comma, std::string::npos) << pair;
        if (comma == std::string::npos) break;
        points.push_back({number(pair.substr(0, comma)), number(pair.substr(comma + 1))});
        pos = end + 1;
    }
    return points;
}

// "matrix(a b c d e f)" as its six numbers.
std::vector<double> matrix_of(const std::string &transform) {
    std::vector<double> m;
    const std::string head = "matrix(";
    if (transform.compare(0, head.size(), head) != 0 || transform.back() != ')') return m;
    const std::string body = transform.substr(head.size(), transform.size() - head.size() - 1);
    size_t pos = 0;
    while (pos < body.size()) {
        size_t end = body.find(' ', pos);
        if (end == std::string::npos) end = body.size();
        m.push_back(number(body.substr(pos, end - pos)));
        pos = end + 1;
    }
    return m;
}

// ---- The parameters and the processor they set up ---------------------------

struct Params {
    double NT, ET, CT, LT, NR, ER, CR, LR, GF;

    // The fifteen values of a parameters file; D, SRR, AT, RT, TAV and hyst do
    // not shape the static curve.
    std::string file_text() const {
        char buf[512];
        std::snprintf(buf, sizeof buf, "220 1 0.1 0.0001 0.0002 %.17g %.17g %.17g %.17g %.17g "
                      "%.17g %.17g %.17g %.17g 0.01\n",
                      NT, ET, CT, LT, NR, ER, CR, LR, GF);
        return buf;
    }
    DRCvar processor() const {
        DRCvar v;
        int err = 0;
        dynamics_init(220, 1, 0.1, 0.0001, 0.0002, NT, ET, CT, LT, NR, ER, CR, LR, GF, 0.01, &err,
                      &v);
        return v;
    }
};

// The lowest level drawn: below 10*log10 of the smallest double (about -3240),
// so below any level a signal can have.
constexpr double kFloor = -4000.0;

// examples/musical.params.
const Params kMusical = {-33, -27, -9, -1.5, 0.2, 0.5, 2, 10, 1};

const char *region_id(DRCRegion region) {
    switch (region) {
        case DRC_REGION_LIMITER: return "limiter";
        case DRC_REGION_COMPRESSOR: return "compressor";
        case DRC_REGION_LINEAR: return "linear";
        case DRC_REGION_EXPANDER: return "expander";
        case DRC_REGION_NOISE_GATE: return "noise-gate";
        default: return "none";
    }
}

struct Band {
    std::string region;
    double from;
    double to;
};

// The polylines of a class, in document order.
std::vector<const Element *> polylines(const Document &doc, const std::string &cls) {
    std::vector<const Element *> found;
    for (const Element *e : doc.all("polyline")) {
        if (e->attr("class") == cls) found.push_back(e);
    }
    return found;
}

// What every image must satisfy, whatever the parameters: the document is
// well-formed SVG 1.1 with nothing external; the vertices of the curve's
// polylines are exactly (x, x + gain) for the gain dynamics_static_curve
// gives at Lpeak = Lrms = x, dense, with each threshold in the range as a
// vertex, and at coordinates a renderer can draw; the make-up curve is the
// same plus GF; the bands tile the drawn levels and name the region of every
// vertex; the drawing transform puts the range on the plot area.
// `complete`: nothing left out (every output finite and near the plot), so
// the curve is one polyline over the whole range. Returns the bands (empty
// on a structural failure).
std::vector<Band> check_image(const std::string &svg, const Params &p, bool complete = true) {
    const Document doc = parse_xml(svg);
    EXPECT_EQ(doc.error, "");
    if (!doc.error.empty() || doc.elements.empty()) return {};
    const Element &root = doc.elements[0];
    EXPECT_EQ(root.name, "svg");
    EXPECT_EQ(root.attr("xmlns"), "http://www.w3.org/2000/svg");
    EXPECT_EQ(root.attr("version"), "1.1");

    // Self-contained: no scripts, no embedded documents or images, no event
    // handlers, and every reference is to an element of the document.
    for (const Element &e : doc.elements) {
        EXPECT_TRUE(e.name != "script" && e.name != "image" && e.name != "foreignObject" &&
                    e.name != "use")
            << e.name;
        for (const auto &[key, value] : e.attrs) {
            EXPECT_NE(key.compare(0, 2, "on"), 0) << key;
            if (key == "href" || key == "xlink:href") {
                EXPECT_EQ(value.compare(0, 1, "#"), 0) << value;
            }
            const size_t url = value.find("url(");
            if (url != std::string::npos) {
                EXPECT_EQ(value.compare(url, 5, "url(#"), 0) << value;
            }
        }
    }

    const double lo = number(root.attr("lc:lo"));
    const double hi = number(root.attr("lc:hi"));
    // From below the noise-gate threshold (or the floor) to above full scale.
    if (p.NT > kFloor) {
        EXPECT_LT(lo, p.NT);
    } else {
        EXPECT_EQ(lo, kFloor);
    }
    EXPECT_GT(hi, 0.0);

    const DRCvar var = p.processor();
    const std::vector<const Element *> curves = polylines(doc, "curve");
    EXPECT_FALSE(curves.empty());
    if (curves.empty()) return {};
    if (complete) {
        EXPECT_EQ(curves.size(), 1u);
    }
    std::vector<Point> pts;  // all vertices, in order
    for (const Element *c : curves) {
        const std::vector<Point> run = points_of(*c);
        EXPECT_FALSE(run.empty());
        for (size_t i = 1; i < run.size(); ++i) {
            // Finer than a thousandth of the range.
            EXPECT_LE(run[i].x - run[i - 1].x, (hi - lo) / 1000) << "after " << run[i - 1].x;
        }
        pts.insert(pts.end(), run.begin(), run.end());
    }
    EXPECT_GE(pts.size(), 2u);
    if (pts.size() < 2) return {};
    std::vector<DRCRegion> regions;
    for (size_t i = 0; i < pts.size(); ++i) {
        double gain = 0.0;
        const DRCRegion r = dynamics_static_curve(&var, pts[i].x, pts[i].x, &gain);
        regions.push_back(r);
        EXPECT_NE(r, DRC_REGION_NONE);
        EXPECT_TRUE(std::isfinite(pts[i].y));
        EXPECT_EQ(pts[i].y, pts[i].x + gain) << "at input level " << pts[i].x;
        if (i > 0) {
            EXPECT_LT(pts[i - 1].x, pts[i].x);
        }
    }
    if (complete) {
        EXPECT_EQ(pts.front().x, lo);
        EXPECT_EQ(pts.back().x, hi);
    }
    for (double t : {p.NT, p.ET, p.CT, p.LT}) {
        if (t < lo || t > hi) continue;
        bool vertex = false;
        for (const Point &pt : pts) vertex = vertex || pt.x == t;
        EXPECT_TRUE(vertex) << "threshold " << t;
    }

    const std::vector<const Element *> makeups = polylines(doc, "curve-makeup");
    std::vector<Point> shifted;
    for (const Element *c : makeups) {
        const std::vector<Point> run = points_of(*c);
        shifted.insert(shifted.end(), run.begin(), run.end());
    }
    if (p.GF == 0.0) {
        EXPECT_TRUE(makeups.empty());
    } else {
        EXPECT_FALSE(makeups.empty());
        if (complete) {
            EXPECT_EQ(shifted.size(), pts.size());
        }
        for (const Point &pt : shifted) {
            double gain = 0.0;
            dynamics_static_curve(&var, pt.x, pt.x, &gain);
            EXPECT_EQ(pt.y, (pt.x + gain) + p.GF) << "make-up curve at " << pt.x;
        }
    }

    // Thresholds: one marked line for each inside the range, none outside.
    std::map<std::string, double> marked;
    for (const Element *e : doc.all("line")) {
        if (e->attr("class") == "threshold") {
            marked[e->attr("lc:name")] = number(e->attr("lc:level"));
        }
    }
    const std::pair<const char *, double> named[] = {
        {"NT", p.NT}, {"ET", p.ET}, {"CT", p.CT}, {"LT", p.LT}};
    for (const auto &[name, level] : named) {
        if (level >= lo && level <= hi) {
            EXPECT_EQ(marked.count(name), 1u) << name;
            if (marked.count(name) != 0) {
                EXPECT_EQ(marked[name], level) << name;
            }
        } else {
            EXPECT_EQ(marked.count(name), 0u) << name;
        }
    }

    // The unity line, in the curve's coordinates.
    const Element *unity = doc.by_id("unity");
    EXPECT_NE(unity, nullptr);
    if (unity != nullptr) {
        EXPECT_EQ(number(unity->attr("x1")), lo);
        EXPECT_EQ(number(unity->attr("y1")), lo);
        EXPECT_EQ(number(unity->attr("x2")), hi);
        EXPECT_EQ(number(unity->attr("y2")), hi);
    }

    // The curve's transform maps (lo, lo) and (hi, hi) onto the corners of the
    // clipped plot area, with one scale for both axes and up for up.
    const Element &group = doc.elements[curves[0]->parent];
    const std::vector<double> m = matrix_of(group.attr("transform"));
    const std::vector<const Element *> clips = doc.all("clipPath");
    EXPECT_EQ(m.size(), 6u);
    EXPECT_EQ(clips.size(), 1u);
    if (m.size() == 6 && clips.size() == 1) {
        const Element *rect = nullptr;
        for (const Element &e : doc.elements) {
            if (e.parent >= 0 && &doc.elements[e.parent] == clips[0]) rect = &e;
        }
        EXPECT_NE(rect, nullptr);
        if (rect != nullptr) {
            const double x = number(rect->attr("x"));
            const double y = number(rect->attr("y"));
            const double w = number(rect->attr("width"));
            const double h = number(rect->attr("height"));
            EXPECT_GT(m[0], 0.0);
            EXPECT_EQ(m[1], 0.0);
            EXPECT_EQ(m[2], 0.0);
            EXPECT_EQ(m[3], -m[0]);
            EXPECT_NEAR(m[0] * lo + m[4], x, 1e-6);
            EXPECT_NEAR(m[3] * lo + m[5], y + h, 1e-6);
            EXPECT_NEAR(m[0] * hi + m[4], x + w, 1e-6);
            EXPECT_NEAR(m[3] * hi + m[5], y, 1e-6);
        }
        // Every vertex lands within a million pixels: well inside what
        // renderers draw (cairo, for one, stops near 8 million).
        for (const std::vector<Point> *set : {&pts, &shifted}) {
            for (const Point &pt : *set) {
                EXPECT_LT(std::fabs(m[0] * pt.x + m[4]), 1e6) << pt.x;
                EXPECT_LT(std::fabs(m[3] * pt.y + m[5]), 1e6) << pt.x << "," << pt.y;
            }
        }
    }

    // Bands: contiguous from lo to hi; each vertex lies in the band of its
    // region.
    std::vector<Band> bands;
    for (const Element *e : doc.all("rect")) {
        if (e->attr("class") != "region") continue;
        bands.push_back(
            {e->attr("lc:region"), number(e->attr("lc:from")), number(e->attr("lc:to"))});
    }
    EXPECT_FALSE(bands.empty());
    if (bands.empty()) return bands;
    EXPECT_EQ(bands.front().from, lo);
    EXPECT_EQ(bands.back().to, hi);
    for (size_t i = 1; i < bands.size(); ++i) EXPECT_EQ(bands[i - 1].to, bands[i].from);
    size_t b = 0;
    for (size_t i = 0; i < pts.size(); ++i) {
        while (b + 1 < bands.size() && pts[i].x >= bands[b].to) ++b;
        EXPECT_EQ(bands[b].region, region_id(regions[i])) << "at input level " << pts[i].x;
    }
    return bands;
}

struct Levelcurve : ::testing::Test {
    TempDir dir;
    std::string params = dir.file("params.txt");
    std::string out = dir.file("curve.svg");

    RunResult run(const std::vector<std::string> &args, const RunOptions &options = {}) {
        std::vector<std::string> argv = {kLevelcurve};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_program(argv, options);
    }
};

TEST_F(Levelcurve, DrawsTheMusicalParametersCurve) {
    write_file_bytes(params, "220\n1\n0.1 0.0001 0.0002\n-33 -27 -9 -1.5\n0.2 0.5 2 10\n1\n0.01\n");
    const RunResult r = run({params, out});
    ASSERT_TRUE(r.exited && r.exit_status == 0) << r.describe();
    EXPECT_EQ(r.out, "");
    const std::string svg = read_file_bytes(out);
    const std::vector<Band> bands = check_image(svg, kMusical);

    // Regions in order of rising level, each boundary where the rules put it:
    // gate for L <= NT, expander for NT < L <= ET, linear for ET < L < CT,
    // compressor for CT <= L < LT, limiter for L >= LT.
    ASSERT_EQ(bands.size(), 5u);
    const Band expected[] = {{"noise-gate", bands[0].from, std::nextafter(-33.0, 0.0)},
                             {"expander", std::nextafter(-33.0, 0.0), std::nextafter(-27.0, 0.0)},
                             {"linear", std::nextafter(-27.0, 0.0), -9},
                             {"compressor", -9, -1.5},
                             {"limiter", -1.5, bands[4].to}};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(bands[i].region, expected[i].region);
        EXPECT_EQ(bands[i].from, expected[i].from) << bands[i].region;
        EXPECT_EQ(bands[i].to, expected[i].to) << bands[i].region;
    }

    // The output at the thresholds, by hand (slopes NS = 1 - 1/0.2 = -4,
    // ES = 1 - 1/0.5 = -1, CS = 1 - 1/2 = 0.5, LS = 1 - 1/10 = 0.9):
    const Point corners[] = {
        {-33, -39},    // gate at NT: NS*0 + ES*(ET - NT) = -6
        {-27, -27},    // expander at ET: ES*0
        {-9, -9},      // compressor at CT: -CS*0
        {-1.5, -5.25}  // limiter at LT: -LS*0 - CS*(LT - CT) = -3.75
    };
    const Document doc = parse_xml(svg);
    const std::vector<const Element *> curves = polylines(doc, "curve");
    ASSERT_EQ(curves.size(), 1u);
    const std::vector<Point> pts = points_of(*curves[0]);
    for (const Point &c : corners) {
        bool found = false;
        for (const Point &pt : pts) {
            if (pt.x != c.x) continue;
            found = true;
            EXPECT_NEAR(pt.y, c.y, 1e-12) << "at " << c.x;
        }
        EXPECT_TRUE(found) << "no vertex at " << c.x;
    }
}

// A keyed file draws the same curve (its coordinates are level units either
// way) in its own unit: dBFS on the axes, the thresholds under their keyed
// names; a fifteen-number file in level units with dBFS beside them. Each
// bottom tick label is the level at its place (from the plot's transform)
// in the file's unit: twice the level for dBFS.
TEST_F(Levelcurve, AxesInTheFilesOwnUnit) {
    const struct {
        const char *text;
        const char *bottom_title, *threshold_label, *values_start;
        bool level_units_shown;
        double label_per_level;
    } cases[] = {
        {"220\n1\n0.1 0.0001 0.0002\n-33 -27 -9 -1.5\n0.2 0.5 2 10\n1\n0.01\n",
         "input level (level units: 10 log10 of the amplitude)", "CT -9", "thresholds: NT -33 (-66 dBFS)", true,
         1.0},
        {"gate_db = -66\nexpander_db = -54\ncompressor_db = -18\nlimiter_db = -3\n"
         "gate_ratio = 0.2\nexpander_ratio = 0.5\ncompressor_ratio = 2\nlimiter_ratio = 10\nmakeup_db = 2\n",
         "input level (dBFS)", "compressor_db -18", "thresholds (dBFS): gate_db -66", false, 2.0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.bottom_title);
        write_file_bytes(params, c.text);
        const RunResult r = run({params, out});
        ASSERT_TRUE(r.exited && r.exit_status == 0) << r.describe();
        const std::string svg = read_file_bytes(out);
        check_image(svg, kMusical);
        const Document doc = parse_xml(svg);
        double bottom_title_y = -1;
        bool threshold_found = false, values_found = false, level_units_found = false;
        for (const Element *e : doc.all("text")) {
            if (e->text == c.bottom_title) bottom_title_y = number(e->attr("y"));
            threshold_found |= e->text == c.threshold_label;
            values_found |= e->text.compare(0, std::strlen(c.values_start), c.values_start) == 0;
            level_units_found |= e->text.find("level units") != std::string::npos;
        }
        ASSERT_GT(bottom_title_y, 0);
        EXPECT_TRUE(threshold_found);
        EXPECT_TRUE(values_found);
        EXPECT_EQ(level_units_found, c.level_units_shown);

        // x pixel = a * level + e, from the plot's level-units transform.
        std::vector<double> m;
        for (const Element *g : doc.all("g")) {
            if (m.empty()) m = matrix_of(g->attr("transform"));
        }
        ASSERT_EQ(m.size(), 6u);
        // The bottom tick labels: numbers centred on the row just above the
        // axis title.
        int ticks = 0;
        for (const Element *e : doc.all("text")) {
            char *end = nullptr;
            const double v = std::strtod(e->text.c_str(), &end);
            if (e->text.empty() || *end != '\0' || e->attr("text-anchor") != "middle") continue;
            const double y = number(e->attr("y"));
            if (y >= bottom_title_y || y < bottom_title_y - 30) continue;
            const double level = (number(e->attr("x")) - m[4]) / m[0];
            EXPECT_NEAR(v, c.label_per_level * level, 1e-2) << e->text;
            ++ticks;
        }
        EXPECT_GE(ticks, 3);
    }
}

struct ShapeCase {
    const char *name;
    Params params;
    std::vector<const char *> regions;  // the bands, from low to high levels
    bool complete;                      // every output level finite
};

class LevelcurveShapes : public Levelcurve, public ::testing::WithParamInterface<ShapeCase> {};

TEST_P(LevelcurveShapes, CurveIsTheProcessorsOwn) {
    const ShapeCase &c = GetParam();
    write_file_bytes(params, c.params.file_text());
    const RunResult r = run({params, out});
    ASSERT_TRUE(r.exited && r.exit_status == 0) << r.describe();
    const std::vector<Band> bands = check_image(read_file_bytes(out), c.params, c.complete);
    std::vector<std::string> names;
    for (const Band &b : bands) names.push_back(b.region);
    EXPECT_EQ(names, std::vector<std::string>(c.regions.begin(), c.regions.end()));
}

const ShapeCase kShapes[] = {
    // Ratios 1: every slope 0, the curve is the unity line in all five
    // regions (checked as x + 0 against the processor's gain).
    {"all_ratios_one", {-40, -30, -10, -2, 1, 1, 1, 1, 0},
     {"noise-gate", "expander", "linear", "compressor", "limiter"}, true},
    // LT below CT and ET above CT: first match wins, so the limiter takes
    // everything from LT = -15 up (the compressor and linear ranges are
    // empty), the expander holds -20 < L < -15, and the curve jumps at LT
    // (expander ES*|L - ET| = -10 below, limiter -CS*(LT - CT) = +2.5 at it).
    {"thresholds_out_of_order", {-20, -5, -10, -15, 0.3, 0.5, 2, 20, -1},
     {"noise-gate", "expander", "limiter"}, true},
    // Thresholds far apart: the range grows with them.
    {"wide_range", {-500, -300, -100, -50, 0.5, 0.5, 4, 50, 2},
     {"noise-gate", "expander", "linear", "compressor", "limiter"}, true},
    // A noise-gate threshold beyond any amplitude a double can have: the
    // range stops at the plot's floor, NT is not marked, and every drawn
    // level is above NT, so the gate never shows.
    {"threshold_beyond_doubles", {-1e6, -30, -10, -2, 0.5, 0.5, 2, 10, 0},
     {"expander", "linear", "compressor", "limiter"}, true},
    // A gate ratio so small that its slope (1 - 1e308) sends the gain below NT
    // to -1e308 and beyond (-infinity): those levels are left out of the
    // drawing, the rest is drawn.
    {"gain_overflows_in_gate", {-30, -20, -10, -2, 1e-308, 0.5, 2, 10, 0},
     {"noise-gate", "expander", "linear", "compressor", "limiter"}, false},
};

void PrintTo(const ShapeCase &c, std::ostream *os) { *os << c.name; }

INSTANTIATE_TEST_SUITE_P(, LevelcurveShapes, ::testing::ValuesIn(kShapes),
                         [](const ::testing::TestParamInfo<ShapeCase> &info) {
                             return std::string(info.param.name);
                         });

// A file name with XML specials and a byte that is not UTF-8 still gives a
// well-formed image whose title shows the name.
TEST_F(Levelcurve, FileNameIsEscaped) {
    const std::string odd = dir.file("a&b<c>\"d'\xff.params");
    write_file_bytes(odd, kMusical.file_text());
    const RunResult r = run({odd, out});
    ASSERT_TRUE(r.exited && r.exit_status == 0) << r.describe();
    const Document doc = parse_xml(read_file_bytes(out));
    ASSERT_EQ(doc.error, "");
    const std::vector<const Element *> titles = doc.all("title");
    ASSERT_EQ(titles.size(), 1u);
    EXPECT_EQ(titles[0]->text, "Static curve: " + dir.file("a&b<c>\"d'?.params"));
}

struct FailureCase {
    const char *name;
    // Prepares the directory and returns the arguments (after the program).
    std::vector<std::string> (*setup)(const TempDir &dir);
    const char *out;       // expected standard output
    bool usage;            // the usage line on standard error
    long long size_limit;  // RLIMIT_FSIZE of the run, -1 for none
};

const std::string kValid = "220 1 0.1 0.0001 0.0002 -33 -27 -9 -1.5 0.2 0.5 2 10 1 0.01\n";
const std::string kKeep = "an earlier output\n";

// Every failure leaves curve.svg, if it was there before, as it was: a
// failed write too (the image goes to a temporary file first).
class LevelcurveFailures : public ::testing::TestWithParam<FailureCase> {};

TEST_P(LevelcurveFailures, MessageAndStatus) {
    const FailureCase &c = GetParam();
    TempDir dir;
    write_file_bytes(dir.file("curve.svg"), kKeep);
    std::vector<std::string> argv = {kLevelcurve};
    const std::vector<std::string> args = c.setup(dir);
    argv.insert(argv.end(), args.begin(), args.end());
    const std::string params_before =
        path_exists(dir.file("params.txt")) ? read_file_bytes(dir.file("params.txt")) : "";
    RunOptions options;
    options.file_size_limit = c.size_limit;
    const RunResult r = run_program(argv, options);
    EXPECT_TRUE(r.exited && r.exit_status == 1) << r.describe();
    EXPECT_EQ(r.out, c.out);
    if (c.usage) {
        EXPECT_EQ(r.err, "usage: " + kLevelcurve + " ParametersFile OutFile.svg\n"
                         "Try 'levelcurve --help' for more information.\n");
    }
    EXPECT_EQ(read_file_bytes(dir.file("curve.svg")), kKeep);
    if (!params_before.empty()) {
        EXPECT_EQ(read_file_bytes(dir.file("params.txt")), params_before);
    }
}

const FailureCase kFailures[] = {
    {"no_arguments", [](const TempDir &) { return std::vector<std::string>{}; }, "", true, -1},
    {"one_argument",
     [](const TempDir &dir) {
         write_file_bytes(dir.file("params.txt"), kValid);
         return std::vector<std::string>{dir.file("params.txt")};
     },
     "", true, -1},
    {"parameters_missing",
     [](const TempDir &dir) {
         return std::vector<std::string>{dir.file("params.txt"), dir.file("curve.svg")};
     },
     "Error: Could not open parameters file\n", false, -1},
    // Fourteen values.
    {"parameters_short",
     [](const TempDir &dir) {
         write_file_bytes(dir.file("params.txt"),
                          "220 1 0.1 0.0001 0.0002 -33 -27 -9 -1.5 0.2 0.5 2 10 1");
         return std::vector<std::string>{dir.file("params.txt"), dir.file("curve.svg")};
     },
     "Error: Could not read parameters file\n", false, -1},
    {"parameters_invalid",
     [](const TempDir &dir) {
         write_file_bytes(dir.file("params.txt"),
                          "220 0 0.1 0.0001 0.0002 -33 -27 -9 -1.5 0.2 0.5 2 10 1 0.01");
         return std::vector<std::string>{dir.file("params.txt"), dir.file("curve.svg")};
     },
     "Error: Invalid parameters: SRR must be a whole number of at least 1\n", false, -1},
    {"output_is_the_parameters_file",
     [](const TempDir &dir) {
         write_file_bytes(dir.file("params.txt"), kValid);
         return std::vector<std::string>{dir.file("params.txt"), dir.file("params.txt")};
     },
     "Error: Input and output are the same file\n", false, -1},
    {"output_links_to_the_parameters_file",
     [](const TempDir &dir) {
         write_file_bytes(dir.file("params.txt"), kValid);
         EXPECT_EQ(symlink("params.txt", dir.file("link.svg").c_str()), 0);
         return std::vector<std::string>{dir.file("params.txt"), dir.file("link.svg")};
     },
     "Error: Input and output are the same file\n", false, -1},
    {"output_directory_missing",
     [](const TempDir &dir) {
         write_file_bytes(dir.file("params.txt"), kValid);
         return std::vector<std::string>{dir.file("params.txt"), dir.file("missing/curve.svg")};
     },
     "Error: Could not open output file\n", false, -1},
    // The image (tens of kilobytes) grows past the file size limit.
    {"write_fails",
     [](const TempDir &dir) {
         write_file_bytes(dir.file("params.txt"), kValid);
         return std::vector<std::string>{dir.file("params.txt"), dir.file("curve.svg")};
     },
     "Error: Could not write output file\n", false, 4096},
};

void PrintTo(const FailureCase &c, std::ostream *os) { *os << c.name; }

INSTANTIATE_TEST_SUITE_P(, LevelcurveFailures, ::testing::ValuesIn(kFailures),
                         [](const ::testing::TestParamInfo<FailureCase> &info) {
                             return std::string(info.param.name);
                         });

}  // namespace
