// SPDX-License-Identifier: ISC
// Drawing the static curve; see plot.h.
//
// The curve, the unity line and the region bands are drawn inside a group
// whose transform maps level units to pixels, so their coordinates are the
// levels themselves, written in the shortest form that reads back as the
// same double. The bands and thresholds also carry their exact values in
// attributes of the lc: namespace (ignored by renderers), so the image can be
// checked against the processor's own function.
#include "plot.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "regions.h"
#include "svg.h"

namespace levelcurve {

namespace {

// Levels beyond any that a double amplitude can have (10*log10 of the
// smallest and largest doubles: about -3240 and +3083).
constexpr double kLevelLimit = 4000.0;
constexpr int kGridSteps = 1200;
// How far beyond the plot, in plot spans, the curve's outputs are still drawn.
constexpr double kReach = 4.0;

// Page layout, pixels: a square plot with room for four axes, a legend and
// a parameter summary.
constexpr double kWidth = 760.0;
constexpr double kHeight = 840.0;
constexpr double kPlotLeft = 90.0;
constexpr double kPlotTop = 110.0;
constexpr double kPlotSize = 560.0;

struct Threshold {
    const char *name;  // the processor's name (NT ...)
    const char *key;   // the keyed file's name (gate_db ...)
    double level;      // level units
};

// The four thresholds of the settings, from the quietest up.
std::array<Threshold, 4> thresholds_of(const DRCvar &var) {
    return {{{"NT", "gate_db", var.NT},
             {"ET", "expander_db", var.ET},
             {"CT", "compressor_db", var.CT},
             {"LT", "limiter_db", var.LT}}};
}

struct Band {
    DRCRegion region;
    double from;  // first input level of the region's run
    double to;    // first level of the next run, or the end of the range
};

std::vector<Band> region_bands(const std::vector<CurvePoint> &points, Range range) {
    std::vector<Band> bands;
    for (const CurvePoint &p : points) {
        if (bands.empty() || bands.back().region != p.region) {
            if (!bands.empty()) bands.back().to = p.x;
            bands.push_back({p.region, p.x, range.hi});
        }
    }
    return bands;
}

// Everything the parts of the picture are drawn from.
struct Picture {
    const DRCvar &var;
    Units units;
    Range range;
    std::vector<CurvePoint> points;
    std::vector<Band> bands;
    std::vector<Threshold> thresholds;  // those inside the range
    svg::Frame frame;                   // level units on both axes
    std::vector<double> ticks;          // level units
    double scale;                       // pixels per level unit
    std::string to_pixels;              // the transform of groups drawn in level units

    // A width in pixels inside a group drawn in level units.
    std::string in_levels(double pixels) const { return svg::exact(pixels / scale); }
    bool dbfs() const { return units == Units::dbfs; }
};

Picture make_picture(const DRCvar &var, Units units) {
    const Range range = plot_range(var);
    Picture p{var, units, range, sample_curve(var, range), {}, {}, {}, {}, 0, {}};
    p.bands = region_bands(p.points, range);
    for (const Threshold &t : thresholds_of(var)) {
        if (t.level >= range.lo && t.level <= range.hi) p.thresholds.push_back(t);
    }
    p.frame = svg::make_frame(kPlotLeft, kPlotTop, kPlotSize, kPlotSize, range.lo, range.hi,
                              range.lo, range.hi);
    // Round numbers in the unit the axes show: dBFS is twice the level.
    if (p.dbfs()) {
        for (double t : svg::ticks(2 * range.lo, 2 * range.hi)) p.ticks.push_back(t / 2);
    } else {
        p.ticks = svg::ticks(range.lo, range.hi);
    }
    p.scale = kPlotSize / (range.hi - range.lo);
    p.to_pixels = "matrix(" + svg::exact(p.scale) + " 0 0 " + svg::exact(-p.scale) + " " +
                  svg::exact(kPlotLeft - range.lo * p.scale) + " " +
                  svg::exact(kPlotTop + range.hi * p.scale) + ")";
    return p;
}

std::string dbfs_label(double level) { return svg::label(2 * level); }

// ---- The parts --------------------------------------------------------------

void heading(svg::Writer &w, const std::string &source_name) {
    w.text_element("title", {}, "Static curve: " + source_name);
    w.text_element("desc", {},
                   "Output level against input level of a steady signal (peak level = RMS "
                   "level = input level) through the static curve of the dynamics processor, in "
                   "level units (10 log10 of an amplitude) and in dBFS. The points of the "
                   "polylines of class curve are (input level, output level) in level units; "
                   "those of class curve-makeup add the make-up gain GF.");
    w.open("defs");
    w.open("clipPath", {{"id", "plot-area"}});
    w.element("rect", {{"x", kPlotLeft}, {"y", kPlotTop}, {"width", kPlotSize},
                       {"height", kPlotSize}});
    w.close();
    w.close();
    w.element("rect", {{"width", "100%"}, {"height", "100%"}, {"fill", "#ffffff"}});
    w.text(kWidth / 2, 28, "Static curve of the dynamics processor",
           {{"text-anchor", "middle"}, {"font-size", 18.0}, {"font-weight", "bold"}});
    w.text(kWidth / 2, 48, "parameters: " + source_name,
           {{"text-anchor", "middle"}, {"font-size", 13.0}});
}

// The region bands, in level units.
void bands(svg::Writer &w, const Picture &p) {
    w.open("g", {{"transform", p.to_pixels}});
    for (const Band &b : p.bands) {
        const svg::RegionStyle &st = svg::region_style(b.region);
        w.element("rect", {{"class", "region"}, {"lc:region", st.id},
                           {"lc:from", svg::exact(b.from)}, {"lc:to", svg::exact(b.to)},
                           {"x", svg::exact(b.from)}, {"y", svg::exact(p.range.lo)},
                           {"width", svg::exact(b.to - b.from)},
                           {"height", svg::exact(p.range.hi - p.range.lo)}, {"fill", st.fill},
                           {"fill-opacity", 0.3}});
    }
    w.close();
}

void threshold_lines(svg::Writer &w, const Picture &p) {
    for (const Threshold &t : p.thresholds) {
        const double x = p.frame.x(t.level);
        w.element("line", {{"class", "threshold"}, {"lc:name", t.name},
                           {"lc:level", svg::exact(t.level)}, {"x1", x}, {"y1", p.frame.top},
                           {"x2", x}, {"y2", p.frame.bottom()}, {"stroke", "#424242"},
                           {"stroke-width", 1.0}, {"stroke-dasharray", "5 3"}});
    }
}

// The curve (shifted by `offset`) as polylines of class `cls`, one for each
// run of points whose output lies within kReach plot spans of the range:
// farther points would be off the plot anyway, and at coordinates that
// renderers cannot handle (cairo's stop near 8 million pixels), so the line
// is broken there instead.
void curve(svg::Writer &w, const Picture &p, double offset, const char *cls, const char *stroke,
           double width, const char *dash) {
    const double reach = kReach * (p.range.hi - p.range.lo);
    std::vector<std::pair<double, double>> run;
    auto flush = [&]() {
        if (run.empty()) return;
        const std::string pts = svg::points(run, svg::exact);
        if (dash != nullptr) {
            w.element("polyline", {{"class", cls}, {"stroke", stroke},
                                   {"stroke-width", p.in_levels(width)},
                                   {"stroke-dasharray", dash}, {"points", pts}});
        } else {
            w.element("polyline", {{"class", cls}, {"stroke", stroke},
                                   {"stroke-width", p.in_levels(width)}, {"points", pts}});
        }
        run.clear();
    };
    for (const CurvePoint &pt : p.points) {
        const double y = pt.y + offset;
        if (!(y >= p.range.lo - reach && y <= p.range.hi + reach)) {
            flush();
            continue;
        }
        run.emplace_back(pt.x, y);
    }
    flush();
}

// The unity line and the curves, in level units.
void curves(svg::Writer &w, const Picture &p) {
    w.open("g", {{"transform", p.to_pixels}, {"fill", "none"}, {"stroke-linejoin", "round"}});
    w.element("line", {{"id", "unity"}, {"x1", svg::exact(p.range.lo)},
                       {"y1", svg::exact(p.range.lo)}, {"x2", svg::exact(p.range.hi)},
                       {"y2", svg::exact(p.range.hi)}, {"stroke", "#757575"},
                       {"stroke-width", p.in_levels(1.2)},
                       {"stroke-dasharray", p.in_levels(6) + " " + p.in_levels(4)}});
    if (p.var.GF != 0.0) {
        const std::string dash = p.in_levels(7) + " " + p.in_levels(4);
        curve(w, p, p.var.GF, "curve-makeup", "#c62828", 1.5, dash.c_str());
    }
    curve(w, p, 0.0, "curve", "#1a237e", 2.5, nullptr);
    w.close();
}

// The plot area: bands, grid, thresholds and curves, clipped to it.
void plot_area(svg::Writer &w, const Picture &p) {
    w.open("g", {{"clip-path", "url(#plot-area)"}});
    bands(w, p);
    svg::grid(w, p.frame, p.ticks, p.ticks);
    threshold_lines(w, p);
    curves(w, p);
    w.close();
}

// Region names in their bands, where they fit: across the band if it is
// wide enough, else along it; at the bottom of the band where the curve
// runs in its upper half, else at the top (below the threshold names).
void region_names(svg::Writer &w, const Picture &p) {
    const svg::Frame &f = p.frame;
    for (const Band &b : p.bands) {
        const svg::RegionStyle &st = svg::region_style(b.region);
        const double x0 = f.x(std::max(b.from, p.range.lo));
        const double x1 = f.x(std::min(b.to, p.range.hi));
        const double cx = (x0 + x1) / 2;
        double sum = 0.0;
        int count = 0;
        for (const CurvePoint &pt : p.points) {
            if (pt.x >= b.from && pt.x < b.to) {
                sum += std::min(f.bottom(), std::max(f.top, f.y(pt.y)));
                ++count;
            }
        }
        const bool at_bottom = count > 0 && sum / count < f.top + f.height / 2;
        if (x1 - x0 >= svg::text_width(st.label, 12) + 6) {
            w.text(cx, at_bottom ? f.bottom() - 8 : f.top + 16, st.label,
                   {{"text-anchor", "middle"}, {"font-size", 12.0}, {"fill", "#212121"}});
        } else if (x1 - x0 >= 14) {
            const std::string place = "translate(" + svg::px(cx + 4) + " " +
                                      svg::px(at_bottom ? f.bottom() - 6 : f.top + 58) +
                                      ") rotate(-90)";
            w.text_element("text",
                           {{"transform", place}, {"text-anchor", at_bottom ? "start" : "end"},
                            {"font-size", 11.0}, {"fill", "#212121"}},
                           st.label);
        }
    }
}

// Threshold names beside their lines, staggered against crowding.
void threshold_names(svg::Writer &w, const Picture &p) {
    int shown = 0;
    for (const Threshold &t : p.thresholds) {
        const double x = p.frame.x(t.level);
        const bool left = x > p.frame.right() - 60;
        const std::string text = p.dbfs() ? std::string(t.key) + " " + dbfs_label(t.level)
                                          : std::string(t.name) + " " + svg::label(t.level);
        w.text(left ? x - 3 : x + 3, p.frame.top + 34 + 15 * (shown % 2), text,
               {{"font-size", 11.0}, {"fill", "#212121"}, {"text-anchor", left ? "end" : "start"}});
        ++shown;
    }
}

// A keyed file's picture reads in dBFS on the bottom and left; a fifteen-number
// file's in level units there, with dBFS (twice the level) on top and right.
void axes(svg::Writer &w, const Picture &p) {
    const svg::Frame &f = p.frame;
    if (p.dbfs()) {
        svg::tick_labels(w, f, "bottom", p.ticks, dbfs_label);
        svg::tick_labels(w, f, "left", p.ticks, dbfs_label);
        svg::axis_title(w, f, "bottom", "input level (dBFS)", 36);
        svg::axis_title(w, f, "left", "output level (dBFS)", 50);
        return;
    }
    svg::tick_labels(w, f, "bottom", p.ticks);
    svg::tick_labels(w, f, "top", p.ticks, dbfs_label);
    svg::tick_labels(w, f, "left", p.ticks);
    svg::tick_labels(w, f, "right", p.ticks, dbfs_label);
    svg::axis_title(w, f, "bottom", "input level (level units: 10 log10 of the amplitude)", 36);
    svg::axis_title(w, f, "top", "input level (dBFS)", 26);
    svg::axis_title(w, f, "left", "output level (level units)", 50);
    svg::axis_title(w, f, "right", "output level (dBFS)", 50);
}

// The five regions, the curves, the unity line.
void legend(svg::Writer &w, const Picture &p) {
    const double y = p.frame.bottom() + 58;
    w.open("g", {{"font-size", 12.0}, {"fill", "#212121"}});
    double x = kPlotLeft;
    for (const svg::RegionStyle &st : svg::kRegionStyles) {
        svg::Swatch swatch;
        swatch.fill = st.fill;
        x = svg::legend_entry(w, x, y, swatch, st.label);
    }
    svg::Swatch line;
    line.stroke = "#1a237e";
    line.stroke_width = 2.5;
    x = svg::legend_entry(w, kPlotLeft, y + 22, line,
                          "static curve (output = input + static gain)");
    if (p.var.GF != 0.0) {
        svg::Swatch makeup;
        makeup.stroke = "#c62828";
        makeup.dash = "7 4";
        x = svg::legend_entry(w, x, y + 22, makeup, "with make-up gain");
    }
    svg::Swatch unity;
    unity.stroke = "#757575";
    unity.stroke_width = 1.2;
    unity.dash = "6 4";
    svg::legend_entry(w, x, y + 22, unity, "unity");
    w.close();
}

// The values the curve was drawn from, in the units of the file they came from.
void summary(svg::Writer &w, const Picture &p) {
    const DRCvar &v = p.var;
    std::string thresholds;
    for (const Threshold &t : thresholds_of(v)) {
        if (!thresholds.empty()) thresholds += "   ";
        thresholds += p.dbfs() ? std::string(t.key) + " " + dbfs_label(t.level)
                               : std::string(t.name) + " " + svg::label(t.level) + " (" +
                                     dbfs_label(t.level) + " dBFS)";
    }
    const std::string ratios =
        p.dbfs() ? "gate_ratio " + svg::label(v.NR) + "   expander_ratio " + svg::label(v.ER) +
                       "   compressor_ratio " + svg::label(v.CR) + "   limiter_ratio " +
                       svg::label(v.LR) + "   makeup_db " + dbfs_label(v.GF)
                 : "NR " + svg::label(v.NR) + "   ER " + svg::label(v.ER) + "   CR " +
                       svg::label(v.CR) + "   LR " + svg::label(v.LR) + "   make-up GF " +
                       svg::label(v.GF) + " (" + dbfs_label(v.GF) + " dB)";
    const double y = p.frame.bottom() + 108;
    const std::string peak_rms =
        p.dbfs() ? "limiter_db judges the peak, the others the RMS level; a steady signal has "
                   "both at its input level."
                 : "LT acts on the peak level, NT, ET and CT on the RMS level; a steady signal "
                   "has both at its input level.";
    w.open("g", {{"font-size", 12.0}, {"fill", "#424242"}});
    w.text(kPlotLeft, y, (p.dbfs() ? "thresholds (dBFS): " : "thresholds: ") + thresholds);
    w.text(kPlotLeft, y + 18, "ratios: " + ratios);
    w.text(kPlotLeft, y + 36, peak_rms);
    w.close();
}

}  // namespace

Range plot_range(const DRCvar &var) {
    double low = 0.0;
    double high = 0.0;
    for (double t : {var.NT, var.ET, var.CT, var.LT}) {
        low = std::min(low, std::max(t, -kLevelLimit));
        high = std::max(high, std::min(t, kLevelLimit));
    }
    const double margin = std::max(5.0, 0.1 * (high - low));
    Range r;
    r.lo = std::max(-kLevelLimit, 5.0 * std::floor((low - margin) / 5.0));
    r.hi = std::min(kLevelLimit, std::ceil(high + 0.4 * margin));
    return r;
}

std::vector<CurvePoint> sample_curve(const DRCvar &var, Range range) {
    std::vector<double> xs;
    xs.reserve(kGridSteps + 13);
    for (int i = 0; i < kGridSteps; ++i) {
        xs.push_back(range.lo + (range.hi - range.lo) * i / kGridSteps);
    }
    xs.push_back(range.hi);
    for (double t : {var.NT, var.ET, var.CT, var.LT}) {
        if (t >= range.lo && t <= range.hi) {
            xs.push_back(t);
            const double below = std::nextafter(t, -INFINITY);
            const double above = std::nextafter(t, INFINITY);
            if (below >= range.lo) xs.push_back(below);
            if (above <= range.hi) xs.push_back(above);
        }
    }
    std::sort(xs.begin(), xs.end());
    xs.erase(std::unique(xs.begin(), xs.end()), xs.end());

    std::vector<CurvePoint> points;
    points.reserve(xs.size());
    for (double x : xs) {
        double gain = 0.0;
        const DRCRegion region = dynamics_static_curve(&var, x, x, &gain);
        if (region == DRC_REGION_NONE) continue;
        points.push_back({x, x + gain, region});
    }
    return points;
}

std::string render_svg(const DRCvar &var, const std::string &source_name, Units units) {
    const Picture p = make_picture(var, units);
    svg::Writer w(kWidth, kHeight,
                  {{"xmlns:lc", "urn:x-soundkit:levelcurve"},
                   {"lc:lo", svg::exact(p.range.lo)},
                   {"lc:hi", svg::exact(p.range.hi)},
                   {"lc:units", p.dbfs() ? "dBFS" : "level"}});
    heading(w, source_name);
    plot_area(w, p);
    region_names(w, p);
    threshold_names(w, p);
    svg::border(w, p.frame);
    axes(w, p);
    legend(w, p);
    summary(w, p);
    return w.finish();
}

}  // namespace levelcurve
