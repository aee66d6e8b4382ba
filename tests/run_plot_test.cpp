// SPDX-License-Identifier: ISC
// levelride's run picture and trace, gathered from a real processor on a
// stepped signal whose levels and gains are worked out by hand, and the
// picture's size and form for a ten-hour stream.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <soundkit/dynamics.h>

#include "run_plot.h"
#include "xml_document.h"

namespace {

using runplot::Column;
using soundkit_test::Document;
using soundkit_test::Element;
using soundkit_test::number;
using soundkit_test::parse_xml;

constexpr int kRate = 8000;
constexpr int kStepSamples = 8192;  // 32 columns of 256 samples
constexpr int kSteps = 4;

// Four steps of a constant amplitude a, mono. With AT = RT = TAV = 1 and
// SRR = 1 the mean-square detector holds x^2 (Lrms = 10 log10 a), the
// smoother takes each static factor at once, and LT = 100 level units is
// never reached, so every sample of a step has the gain 10^(r_f/10), a
// reduction of -2 r_f dB. Thresholds NT -35, ET -25, CT -10 level units
// (-70, -50, -20 dBFS); NR = ER = 0.5 (slopes -1), CR = 2 (slope 0.5).
struct Step {
    double amplitude;
    DRCRegion region;
    double r_f;  // level units
};
const Step kStepTable[kSteps] = {
    {0.5, DRC_REGION_COMPRESSOR, -0.5 * (10 * std::log10(0.5) + 10)},  // -CS*|Lrms - CT|
    {0.05, DRC_REGION_LINEAR, 0.0},                                    // ET < -13.01 < CT
    {0.001, DRC_REGION_EXPANDER, -1.0 * 5},                            // ES*|-30 - ET|
    {0.0001, DRC_REGION_NOISE_GATE, -1.0 * 5 + -1.0 * 10},             // NS*|-40 - NT| + ES*(ET - NT)
};

double step_gain(int step) { return std::pow(10.0, kStepTable[step].r_f / 10); }

struct StepRun {
    DRCvar dy;
    std::vector<Column> columns;
};

// The processor of these tests, with a look-ahead of d samples.
DRCvar steps_processor(double d) {
    DRCvar dy;
    int err = 0;
    dynamics_init(d, 1, 1, 1, 1, -35, -25, -10, 100, 0.5, 0.5, 2, 10, 0, 0, &err, &dy);
    return dy;
}

// The stepped signal through the processor in blocks of `block` samples,
// each block shown to the recorder, then the drain, then the end.
StepRun run_steps(double d, int block) {
    std::vector<double> x;
    for (const Step &s : kStepTable) x.insert(x.end(), kStepSamples, s.amplitude);
    StepRun run;
    run.dy = steps_processor(d);
    int err = 0;
    runplot::Recorder recorder(&run.dy, static_cast<long long>(x.size()));
    int length = 0;
    for (size_t at = 0; at < x.size(); at += block) {
        const int n = static_cast<int>(std::min<size_t>(block, x.size() - at));
        double *out = dynamics_run(x.data() + at, n, &length, &err, &run.dy);
        EXPECT_NE(out, nullptr);
        recorder.observe(x.data() + at, n, out, length);
        std::free(out);
    }
    // The drain as levelride feeds it: floor(d) samples of silence in blocks.
    const std::vector<double> silence(block, 0.0);
    for (int left = static_cast<int>(d); left > 0; left -= block) {
        const int n = std::min(left, block);
        double *out = dynamics_run(const_cast<double *>(silence.data()), n, &length, &err,
                                   &run.dy);
        recorder.observe(nullptr, 0, out, length);
        std::free(out);
    }
    recorder.finish();
    dynamics_release(&run.dy);
    run.columns = recorder.columns();
    return run;
}

struct StepCase {
    double d;   // look-ahead, samples: the output lags the input by d
    int block;  // samples per block (a divisor of the column width)
};

class RunPlotSteps : public ::testing::TestWithParam<StepCase> {};

TEST_P(RunPlotSteps, ColumnsHoldTheHandWorkedLevelsAndGains) {
    const StepCase c = GetParam();
    const StepRun run = run_steps(c.d, c.block);
    const int lag_columns = static_cast<int>(c.d) / 256;
    // 32768 samples, 1000 columns at most: 256 samples each; the drain adds
    // d samples at the end.
    ASSERT_EQ(run.columns.size(), static_cast<size_t>(kSteps * 32 + lag_columns));
    for (size_t k = 0; k < run.columns.size(); ++k) {
        const Column &col = run.columns[k];
        const int step = static_cast<int>(k / 32);
        EXPECT_EQ(col.start, static_cast<long long>(k) * 256);
        EXPECT_EQ(col.end, static_cast<long long>(k + 1) * 256);
        if (step < kSteps) {
            EXPECT_EQ(col.peak_in, kStepTable[step].amplitude) << "column " << k;
            EXPECT_NEAR(runplot::reduction_db(col.min_gain), -2 * kStepTable[step].r_f, 1e-9)
                << "column " << k;
            for (int r = 0; r < 6; ++r) {
                EXPECT_EQ(col.computations[r], r == kStepTable[step].region ? 256 : 0)
                    << "column " << k << " region " << r;
            }
        } else {
            // The drain: the detectors see silence (Lrms = -inf, the gate:
            // r_f = -inf), the gain drops to 0.
            EXPECT_EQ(col.peak_in, 0.0);
            EXPECT_EQ(col.min_gain, 0.0);
            EXPECT_EQ(col.computations[DRC_REGION_NOISE_GATE], 256);
        }
        // Output n is the input d samples earlier (silence before the
        // start) times the gain of sample n.
        const int source = static_cast<int>(k) - lag_columns;
        const double gain = step < kSteps ? step_gain(step) : 0.0;
        const double expected = source < 0 ? 0.0 : kStepTable[source / 32].amplitude * gain;
        EXPECT_NEAR(col.peak_out, expected, 1e-12 * kStepTable[0].amplitude) << "column " << k;
    }
    // The statistics hold the whole stream again: the deepest gain and the
    // first sample that reached it (the gate from sample 24576, or the drain).
    if (c.d == 0) {
        EXPECT_NEAR(run.dy.stats.min_gain, step_gain(3), 1e-15);
        EXPECT_EQ(run.dy.stats.min_gain_at, 3 * kStepSamples);
    } else {
        EXPECT_EQ(run.dy.stats.min_gain, 0.0);
        EXPECT_EQ(run.dy.stats.min_gain_at, kSteps * kStepSamples);
    }
}

INSTANTIATE_TEST_SUITE_P(, RunPlotSteps,
                         ::testing::Values(StepCase{0, 256}, StepCase{256, 256}, StepCase{0, 64}),
                         [](const ::testing::TestParamInfo<StepCase> &info) {
                             return "d" + std::to_string(static_cast<int>(info.param.d)) +
                                    "_block" + std::to_string(info.param.block);
                         });

runplot::Labels labels() {
    runplot::Labels l;
    l.input = "steps.wav";
    l.params = "steps.params";
    l.rate = kRate;
    l.channels = 1;
    return l;
}

// The trace: a header row, then per column its times and the same numbers.
TEST(RunPlotTrace, OneRowPerColumnAfterTheHeader) {
    const StepRun run = run_steps(0, 256);
    std::istringstream csv(runplot::render_csv(run.columns, labels()));
    std::string line;
    ASSERT_TRUE(std::getline(csv, line));
    EXPECT_EQ(line,
              "start_s,end_s,input_peak_dbfs,output_peak_dbfs,gain_reduction_db,"
              "limiter,compressor,linear,expander,noise_gate,no_region,input_shortterm_lufs,"
              "output_shortterm_lufs");
    size_t k = 0;
    for (; std::getline(csv, line); ++k) {
        std::vector<std::string> f;
        std::stringstream fields(line);
        for (std::string v; std::getline(fields, v, ',');) f.push_back(v);
        ASSERT_EQ(f.size(), 13u) << line;
        const Step &s = kStepTable[k / 32];
        EXPECT_NEAR(number(f[0]), k * 256.0 / kRate, 1e-9);
        EXPECT_NEAR(number(f[1]), (k + 1) * 256.0 / kRate, 1e-9);
        EXPECT_NEAR(number(f[2]), 20 * std::log10(s.amplitude), 1e-8);
        EXPECT_NEAR(number(f[3]), 20 * std::log10(s.amplitude) + 2 * s.r_f, 1e-8);
        EXPECT_NEAR(number(f[4]), -2 * s.r_f, 1e-8);
        // Region columns in the order limiter .. noise gate, then none.
        const DRCRegion order[] = {DRC_REGION_LIMITER, DRC_REGION_COMPRESSOR, DRC_REGION_LINEAR,
                                   DRC_REGION_EXPANDER, DRC_REGION_NOISE_GATE, DRC_REGION_NONE};
        for (int r = 0; r < 6; ++r) EXPECT_EQ(f[5 + r], order[r] == s.region ? "256" : "0");
        // This recorder was not asked to measure loudness.
        EXPECT_EQ(f[11], "nan");
        EXPECT_EQ(f[12], "nan");
    }
    EXPECT_EQ(k, 128u);
}

// The y of a polyline's vertex read back through its lc:y map.
double value_at(const Element &polyline, double y) {
    std::istringstream map(polyline.attr("lc:y"));
    double v0, p0, v1, p1;
    map >> v0 >> p0 >> v1 >> p1;
    return v0 + (y - p0) * (v1 - v0) / (p1 - p0);
}

// The lower end of a polyline's value axis (its lc:y map is the axis' ends).
double axis_low(const Element &polyline) {
    std::istringstream map(polyline.attr("lc:y"));
    double v0, p0, v1, p1;
    map >> v0 >> p0 >> v1 >> p1;
    return std::min(v0, v1);
}

std::vector<std::pair<double, double>> vertices(const Element &polyline) {
    std::vector<std::pair<double, double>> xy;
    std::istringstream in(polyline.attr("points"));
    for (std::string pair; in >> pair;) {
        const size_t comma = pair.find(',');
        xy.emplace_back(number(pair.substr(0, comma)), number(pair.substr(comma + 1)));
    }
    return xy;
}

// The picture shows the same numbers: per column two vertices (its start and
// end) at its value, the thresholds inside the level axis as named lines, the
// regions as bands in the order the steps passed through them.
TEST(RunPlotPicture, DrawsTheStepsNumbers) {
    const StepRun run = run_steps(0, 256);
    const DRCvar dy = steps_processor(0);
    const Document doc = parse_xml(runplot::render_svg(run.columns, dy, labels()));
    ASSERT_EQ(doc.error, "");
    EXPECT_EQ(doc.elements[0].attr("version"), "1.1");

    struct Curve {
        const char *cls;
        double (*expected)(const Step &);
    };
    const Curve curves[] = {
        {"input-peak", [](const Step &s) { return 20 * std::log10(s.amplitude); }},
        {"output-peak", [](const Step &s) { return 20 * std::log10(s.amplitude) + 2 * s.r_f; }},
        {"gain-reduction", [](const Step &s) { return -2 * s.r_f; }},
    };
    // On steady steps the gain at every block's end is the step's: the
    // median (to within its 0.25 dB bin) and the range's light edge are
    // the deepest reduction too.
    {
        const std::vector<const Element *> median = doc.of_class("polyline", "gain-median");
        ASSERT_EQ(median.size(), 1u);
        const auto xy = vertices(*median[0]);
        ASSERT_EQ(xy.size(), 2 * run.columns.size());
        for (size_t i = 0; i < xy.size(); ++i) {
            EXPECT_NEAR(value_at(*median[0], xy[i].second),
                        std::max(axis_low(*median[0]), -2 * kStepTable[i / 64].r_f), 0.25 + 0.01)
                << "median vertex " << i;
        }
    }
    for (const Curve &c : curves) {
        const std::vector<const Element *> found = doc.of_class("polyline", c.cls);
        ASSERT_EQ(found.size(), 1u) << c.cls;
        const auto xy = vertices(*found[0]);
        ASSERT_EQ(xy.size(), 2 * run.columns.size()) << c.cls;
        for (size_t i = 0; i < xy.size(); ++i) {
            // Pixels are written to a thousandth: a few thousandths of a dB.
            // Values beyond the axis (the gate's -110 dBFS output, below the
            // -100 the levels reach) sit at its end.
            EXPECT_NEAR(value_at(*found[0], xy[i].second),
                        std::max(axis_low(*found[0]), c.expected(kStepTable[i / 64])), 0.01)
                << c.cls << " vertex " << i;
            if (i > 0) {
                EXPECT_LE(xy[i - 1].first, xy[i].first);
            }
        }
    }

    // Levels from -100 dBFS (the deepest output, -110, held at -96 and
    // rounded down) to 0: NT, ET and CT inside, LT (+200 dBFS) outside.
    std::vector<std::pair<std::string, double>> thresholds;
    for (const Element *e : doc.of_class("line", "threshold")) {
        thresholds.emplace_back(e->attr("lc:name"), number(e->attr("lc:dbfs")));
    }
    const std::vector<std::pair<std::string, double>> expected_thresholds = {
        {"CT", -20}, {"ET", -50}, {"NT", -70}};
    EXPECT_EQ(thresholds, expected_thresholds);

    std::vector<std::string> regions;
    for (const Element *e : doc.of_class("rect", "region")) regions.push_back(e->attr("lc:region"));
    EXPECT_EQ(regions, (std::vector<std::string>{"compressor", "linear", "expander", "noise-gate"}));
}

// A column's median reduction comes from its block-end gains, to within a
// bin of 0.25 dB: the middle count, not the deepest value.
TEST(RunPlotColumns, MedianReductionIsTheMiddleBlockEnd) {
    const struct {
        std::vector<std::pair<int, unsigned>> bins;  // bin, count
        double median_db;  // the middle bin's centre
    } kCases[] = {
        {{}, NAN},
        {{{0, 1}}, 0.125},
        {{{4, 3}, {40, 1}}, 1.125},           // one deep block end among three light ones
        {{{4, 1}, {40, 3}}, 10.125},
        {{{4, 2}, {8, 2}}, 1.125},            // an even count: the lower middle
        {{{runplot::kGainBins - 1, 5}}, (runplot::kGainBins - 0.5) * 0.25},
    };
    for (const auto &c : kCases) {
        runplot::Column col = {0, 256, 0.0, 0.0, 0.5, {}};
        for (const auto &[bin, count] : c.bins) col.gain_bins[bin] = count;
        if (std::isnan(c.median_db)) {
            EXPECT_TRUE(std::isnan(runplot::median_reduction_db(col)));
        } else {
            EXPECT_DOUBLE_EQ(runplot::median_reduction_db(col), c.median_db);
        }
    }
}

// The legend's swatches look like what they stand for: each region's swatch
// has the fill and the opacity of that region's band in the strip, the
// input's and the gain's those of their areas.
TEST(RunPlotPicture, LegendColoursAreThoseOfThePicture) {
    const StepRun run = run_steps(0, 256);
    const DRCvar dy = steps_processor(0);
    const Document doc = parse_xml(runplot::render_svg(run.columns, dy, labels()));
    ASSERT_EQ(doc.error, "");
    const auto opacity = [](const Element &e) {
        const std::string o = e.attr("fill-opacity");
        return o.empty() ? 1.0 : number(o);
    };
    // The legend's swatches: rects with a thin grey outline.
    std::vector<const Element *> swatches;
    for (const Element *e : doc.all("rect")) {
        if (e->attr("stroke") == "#757575") swatches.push_back(e);
    }
    const auto swatch_of = [&](const std::string &fill) -> const Element * {
        for (const Element *e : swatches) {
            if (e->attr("fill") == fill) return e;
        }
        return nullptr;
    };
    const std::vector<const Element *> bands = doc.of_class("rect", "region");
    ASSERT_EQ(bands.size(), 4u);
    for (const Element *band : bands) {
        const Element *swatch = swatch_of(band->attr("fill"));
        ASSERT_NE(swatch, nullptr) << band->attr("lc:region");
        EXPECT_EQ(opacity(*swatch), opacity(*band)) << band->attr("lc:region");
    }
    // The filled areas (input peak, gain reduction) and their swatches.
    int areas = 0;
    for (const Element *area : doc.all("polygon")) {
        const Element *swatch = swatch_of(area->attr("fill"));
        ASSERT_NE(swatch, nullptr) << area->attr("fill");
        EXPECT_EQ(opacity(*swatch), opacity(*area)) << area->attr("fill");
        ++areas;
    }
    EXPECT_EQ(areas, 2);
}

// Ten hours at 8 kHz mono, of known and of unknown length: at most 1000
// columns (2000 while the length is unknown), a picture of well under
// 300 KB that is still well-formed.
TEST(RunPlotPicture, TenHoursStayLight) {
    const long long total = 10LL * 3600 * kRate;
    std::vector<double> block(8000);
    for (size_t i = 0; i < block.size(); ++i) block[i] = 0.5 * std::sin(0.01 * i);
    for (const long long expected : {total, 0LL}) {
        DRCvar dy = steps_processor(0);
        runplot::Recorder recorder(&dy, expected);
        for (long long at = 0; at < total; at += static_cast<long long>(block.size())) {
            recorder.observe(block.data(), static_cast<int>(block.size()), block.data(),
                             static_cast<int>(block.size()));
        }
        recorder.finish();
        const std::vector<Column> &columns = recorder.columns();
        EXPECT_LE(columns.size(), expected > 0 ? 1000u : 2000u);
        EXPECT_GE(columns.size(), 500u);
        EXPECT_EQ(columns.back().end, total);
        runplot::Labels l = labels();
        const std::string svg = runplot::render_svg(columns, dy, l);
        EXPECT_LT(svg.size(), 300u * 1024) << "expected length " << expected;
        EXPECT_EQ(parse_xml(svg).error, "");
        EXPECT_EQ(runplot::render_csv(columns, l).size() < 200u * 1024, true);
    }
}

}  // namespace
