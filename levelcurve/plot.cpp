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
#include <charconv>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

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
    const char *name;
    const char *key;  // its name in a keyed file, whose thresholds are dBFS
    double level;
};

struct RegionStyle {
    DRCRegion region;
    const char *id;     // lc:region value
    const char *label;  // shown text
    const char *fill;
};

const RegionStyle kRegions[] = {
    {DRC_REGION_LIMITER, "limiter", "limiter", "#e57373"},
    {DRC_REGION_COMPRESSOR, "compressor", "compressor", "#ffb74d"},
    {DRC_REGION_LINEAR, "linear", "linear", "#bdbdbd"},
    {DRC_REGION_EXPANDER, "expander", "expander", "#81c784"},
    {DRC_REGION_NOISE_GATE, "noise-gate", "noise gate", "#7986cb"},
};

const RegionStyle &style_of(DRCRegion region) {
    for (const RegionStyle &s : kRegions) {
        if (s.region == region) return s;
    }
    return kRegions[2];
}

// The shortest text that reads back as exactly `v`.
std::string exact(double v) {
    char buf[64];
    const auto result = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, result.ptr);
}

// A pixel coordinate or a label value: a few decimals, no trailing zeros.
std::string px(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.3f", v);
    std::string s(buf);
    while (!s.empty() && s.back() == '0') s.pop_back();
    if (!s.empty() && s.back() == '.') s.pop_back();
    if (s == "-0") s = "0";
    return s;
}

std::string label(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

// Text content or attribute value: XML specials escaped, bytes that are not
// valid UTF-8 or not allowed in XML 1.0 (control characters) shown as '?'.
std::string xml_text(const std::string &raw) {
    std::string out;
    const auto *s = reinterpret_cast<const unsigned char *>(raw.data());
    const size_t n = raw.size();
    for (size_t i = 0; i < n;) {
        const unsigned char c = s[i];
        if (c < 0x80) {
            switch (c) {
                case '&': out += "&amp;"; break;
                case '<': out += "&lt;"; break;
                case '>': out += "&gt;"; break;
                case '"': out += "&quot;"; break;
                case '\'': out += "&apos;"; break;
                default: out += (c < 0x20 && c != '\t') ? '?' : static_cast<char>(c);
            }
            ++i;
            continue;
        }
        // A multi-byte sequence: lead byte, length, smallest code point.
        size_t len = 0;
        unsigned cp = 0;
        unsigned min = 0;
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2, cp = c & 0x1F, min = 0x80;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3, cp = c & 0x0F, min = 0x800;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4, cp = c & 0x07, min = 0x10000;
        }
        bool ok = len > 0 && i + len <= n;
        for (size_t k = 1; ok && k < len; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) ok = false;
            cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        ok = ok && cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF) &&
             cp != 0xFFFE && cp != 0xFFFF;
        if (ok) {
            out.append(raw, i, len);
            i += len;
        } else {
            out += '?';
            ++i;
        }
    }
    return out;
}

// A tick spacing of 1, 2 or 5 times a power of ten giving about ten ticks.
double tick_step(double span) {
    const double raw = span / 10.0;
    const double decade = std::pow(10.0, std::floor(std::log10(raw)));
    for (double m : {1.0, 2.0, 5.0}) {
        if (m * decade >= raw) return m * decade;
    }
    return 10.0 * decade;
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

// The curve (shifted by `offset`) as polylines of class `cls`, one for each
// run of points whose output lies within `reach` level units of the range:
// farther points would be off the plot anyway, and at coordinates that
// renderers cannot handle (cairo's stop near 8 million pixels), so the line
// is broken there instead.
std::string polylines(const std::vector<CurvePoint> &points, double offset, Range range,
                      double reach, const std::string &cls, const std::string &style) {
    std::string out;
    std::string run;
    auto flush = [&]() {
        if (!run.empty()) {
            out += "<polyline class=\"" + cls + "\" " + style + " points=\"" + run + "\"/>\n";
        }
        run.clear();
    };
    for (const CurvePoint &p : points) {
        const double y = p.y + offset;
        if (!(y >= range.lo - reach && y <= range.hi + reach)) {
            flush();
            continue;
        }
        if (!run.empty()) run += ' ';
        run += exact(p.x);
        run += ',';
        run += exact(y);
    }
    flush();
    return out;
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

std::string render_svg(const DRCvar &var, const std::string &source_name, bool dbfs_axes) {
    const Range range = plot_range(var);
    const std::vector<CurvePoint> points = sample_curve(var, range);
    const std::vector<Band> bands = region_bands(points, range);
    const Threshold thresholds[] = {{"NT", "gate_db", var.NT},
                                    {"ET", "expander_db", var.ET},
                                    {"CT", "compressor_db", var.CT},
                                    {"LT", "limiter_db", var.LT}};
    // The main axes (bottom and left) in the file's own unit; the others in
    // the other one. dBFS is twice the level.
    auto main_label = [&](double level) { return label(dbfs_axes ? 2 * level : level); };
    auto other_label = [&](double level) { return label(dbfs_axes ? level : 2 * level); };
    const char *const main_unit = dbfs_axes ? "dBFS" : "level units: 10 log10 of the amplitude";
    const char *const other_unit = dbfs_axes ? "level units: 10 log10 of the amplitude" : "dBFS";
    const char *const main_short = dbfs_axes ? "dBFS" : "level units";
    const char *const other_short = dbfs_axes ? "level units" : "dBFS";

    const double span = range.hi - range.lo;
    const double scale = kPlotSize / span;  // pixels per level unit
    const double right = kPlotLeft + kPlotSize;
    const double bottom = kPlotTop + kPlotSize;
    auto X = [&](double level) { return kPlotLeft + (level - range.lo) * scale; };
    auto Y = [&](double level) { return kPlotTop + (range.hi - level) * scale; };
    // The transform of the groups drawn in level units (y up), and widths
    // inside them.
    const std::string to_pixels = "matrix(" + exact(scale) + " 0 0 " + exact(-scale) + " " +
                                  exact(kPlotLeft - range.lo * scale) + " " +
                                  exact(kPlotTop + range.hi * scale) + ")";
    auto in_levels = [&](double pixels) { return exact(pixels / scale); };

    std::string s;
    s.reserve(64 * 1024);
    s += "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
    s += "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:lc=\"urn:x-soundkit:levelcurve\""
         " version=\"1.1\" width=\"" + px(kWidth) + "\" height=\"" + px(kHeight) +
         "\" viewBox=\"0 0 " + px(kWidth) + " " + px(kHeight) + "\"" +
         " font-family=\"sans-serif\" lc:lo=\"" + exact(range.lo) + "\" lc:hi=\"" +
         exact(range.hi) + "\">\n";
    s += "<title>Static curve: " + xml_text(source_name) + "</title>\n";
    s += "<desc>Output level against input level of a steady signal (peak level = RMS "
         "level = input level) through the static curve of the dynamics processor, in "
         "level units (10 log10 of an amplitude) and in dBFS. The points of the polylines "
         "of class curve are (input level, output level) in level units; those of class "
         "curve-makeup add the make-up gain GF.</desc>\n";
    s += "<defs><clipPath id=\"plot-area\"><rect x=\"" + px(kPlotLeft) + "\" y=\"" +
         px(kPlotTop) + "\" width=\"" + px(kPlotSize) + "\" height=\"" + px(kPlotSize) +
         "\"/></clipPath></defs>\n";
    s += "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n";

    // Title.
    s += "<text x=\"" + px(kWidth / 2) + "\" y=\"28\" text-anchor=\"middle\" font-size=\"18\" "
         "font-weight=\"bold\">Static curve of the dynamics processor</text>\n";
    s += "<text x=\"" + px(kWidth / 2) + "\" y=\"48\" text-anchor=\"middle\" font-size=\"13\">"
         "parameters: " + xml_text(source_name) + "</text>\n";

    const double step = tick_step(span);
    const long long first_tick = static_cast<long long>(std::ceil(range.lo / step));
    const long long last_tick = static_cast<long long>(std::floor(range.hi / step));

    // The plot: bands, grid, unity line, thresholds, curves; all clipped.
    s += "<g clip-path=\"url(#plot-area)\">\n";
    s += "<g transform=\"" + to_pixels + "\">\n";
    for (const Band &b : bands) {
        const RegionStyle &st = style_of(b.region);
        s += "<rect class=\"region\" lc:region=\"" + std::string(st.id) + "\" lc:from=\"" +
             exact(b.from) + "\" lc:to=\"" + exact(b.to) + "\" x=\"" + exact(b.from) +
             "\" y=\"" + exact(range.lo) + "\" width=\"" + exact(b.to - b.from) +
             "\" height=\"" + exact(span) + "\" fill=\"" + st.fill +
             "\" fill-opacity=\"0.3\"/>\n";
    }
    s += "</g>\n";
    s += "<g stroke=\"#9e9e9e\" stroke-width=\"0.5\" stroke-opacity=\"0.6\">\n";
    for (long long k = first_tick; k <= last_tick; ++k) {
        const double v = static_cast<double>(k) * step;
        s += "<line x1=\"" + px(X(v)) + "\" y1=\"" + px(kPlotTop) + "\" x2=\"" + px(X(v)) +
             "\" y2=\"" + px(bottom) + "\"/>";
        s += "<line x1=\"" + px(kPlotLeft) + "\" y1=\"" + px(Y(v)) + "\" x2=\"" + px(right) +
             "\" y2=\"" + px(Y(v)) + "\"/>\n";
    }
    s += "</g>\n";
    for (const Threshold &t : thresholds) {
        if (t.level < range.lo || t.level > range.hi) continue;
        s += "<line class=\"threshold\" lc:name=\"" + std::string(t.name) + "\" lc:level=\"" +
             exact(t.level) + "\" x1=\"" + px(X(t.level)) + "\" y1=\"" + px(kPlotTop) +
             "\" x2=\"" + px(X(t.level)) + "\" y2=\"" + px(bottom) +
             "\" stroke=\"#424242\" stroke-width=\"1\" stroke-dasharray=\"5 3\"/>\n";
    }
    s += "<g transform=\"" + to_pixels + "\" fill=\"none\" stroke-linejoin=\"round\">\n";
    s += "<line id=\"unity\" x1=\"" + exact(range.lo) + "\" y1=\"" + exact(range.lo) +
         "\" x2=\"" + exact(range.hi) + "\" y2=\"" + exact(range.hi) +
         "\" stroke=\"#757575\" stroke-width=\"" + in_levels(1.2) + "\" stroke-dasharray=\"" +
         in_levels(6) + " " + in_levels(4) + "\"/>\n";
    if (var.GF != 0.0) {
        s += polylines(points, var.GF, range, kReach * span, "curve-makeup",
                       "stroke=\"#c62828\" stroke-width=\"" + in_levels(1.5) +
                           "\" stroke-dasharray=\"" + in_levels(7) + " " + in_levels(4) + "\"");
    }
    s += polylines(points, 0.0, range, kReach * span, "curve",
                   "stroke=\"#1a237e\" stroke-width=\"" + in_levels(2.5) + "\"");
    s += "</g>\n</g>\n";

    // Region names in their bands, where they fit: across the band if it is
    // wide enough, else along it; at the bottom of the band where the curve
    // runs in its upper half, else at the top (below the threshold names).
    for (const Band &b : bands) {
        const RegionStyle &st = style_of(b.region);
        const double x0 = X(std::max(b.from, range.lo));
        const double x1 = X(std::min(b.to, range.hi));
        const double width = x1 - x0;
        const double cx = (x0 + x1) / 2;
        double sum = 0.0;
        int count = 0;
        for (const CurvePoint &p : points) {
            if (p.x >= b.from && p.x < b.to) {
                sum += std::min(bottom, std::max(kPlotTop, Y(p.y)));
                ++count;
            }
        }
        const bool at_bottom = count > 0 && sum / count < kPlotTop + kPlotSize / 2;
        const double text_width = 6.6 * std::string(st.label).size();
        if (width >= text_width + 6) {
            s += "<text x=\"" + px(cx) + "\" y=\"" + px(at_bottom ? bottom - 8 : kPlotTop + 16) +
                 "\" text-anchor=\"middle\" font-size=\"12\" fill=\"#212121\">" + st.label +
                 "</text>\n";
        } else if (width >= 14) {
            s += "<text transform=\"translate(" + px(cx + 4) + " " +
                 px(at_bottom ? bottom - 6 : kPlotTop + 58) + ") rotate(-90)\"" +
                 (at_bottom ? "" : " text-anchor=\"end\"") +
                 " font-size=\"11\" fill=\"#212121\">" + st.label + "</text>\n";
        }
    }
    // Threshold names beside their lines, staggered against crowding.
    {
        int shown = 0;
        for (const Threshold &t : thresholds) {
            if (t.level < range.lo || t.level > range.hi) continue;
            const double x = X(t.level);
            const bool left = x > right - 60;
            s += "<text x=\"" + px(left ? x - 3 : x + 3) + "\" y=\"" +
                 px(kPlotTop + 34 + 15 * (shown % 2)) + "\" font-size=\"11\" fill=\"#212121\"" +
                 (left ? " text-anchor=\"end\"" : "") + ">" + (dbfs_axes ? t.key : t.name) + " " +
                 main_label(t.level) + "</text>\n";
            ++shown;
        }
    }
    s += "<rect x=\"" + px(kPlotLeft) + "\" y=\"" + px(kPlotTop) + "\" width=\"" +
         px(kPlotSize) + "\" height=\"" + px(kPlotSize) +
         "\" fill=\"none\" stroke=\"#212121\" stroke-width=\"1\"/>\n";

    // Axes: the main unit bottom and left, the other top and right.
    s += "<g font-size=\"11\" fill=\"#212121\">\n";
    for (long long k = first_tick; k <= last_tick; ++k) {
        const double v = static_cast<double>(k) * step;
        const std::string xv = px(X(v));
        const std::string yv = px(Y(v));
        s += "<text x=\"" + xv + "\" y=\"" + px(bottom + 16) + "\" text-anchor=\"middle\">" +
             main_label(v) + "</text>";
        s += "<text x=\"" + xv + "\" y=\"" + px(kPlotTop - 6) + "\" text-anchor=\"middle\">" +
             other_label(v) + "</text>";
        s += "<text x=\"" + px(kPlotLeft - 6) + "\" y=\"" + px(Y(v) + 4) +
             "\" text-anchor=\"end\">" + main_label(v) + "</text>";
        s += "<text x=\"" + px(right + 6) + "\" y=\"" + px(Y(v) + 4) + "\">" + other_label(v) +
             "</text>\n";
    }
    s += "</g>\n";
    s += "<g font-size=\"13\" fill=\"#212121\" text-anchor=\"middle\">\n";
    s += "<text x=\"" + px(kPlotLeft + kPlotSize / 2) + "\" y=\"" + px(bottom + 36) +
         "\">input level (" + main_unit + ")</text>\n";
    s += "<text x=\"" + px(kPlotLeft + kPlotSize / 2) + "\" y=\"" + px(kPlotTop - 26) +
         "\">input level (" + other_unit + ")</text>\n";
    s += "<text transform=\"translate(" + px(kPlotLeft - 50) + " " +
         px(kPlotTop + kPlotSize / 2) + ") rotate(-90)\">output level (" + main_short + ")</text>\n";
    s += "<text transform=\"translate(" + px(right + 50) + " " + px(kPlotTop + kPlotSize / 2) +
         ") rotate(90)\">output level (" + other_short + ")</text>\n";
    s += "</g>\n";

    // Legend: the five regions, the curves, the unity line.
    {
        double x = kPlotLeft;
        const double y = bottom + 58;
        s += "<g font-size=\"12\" fill=\"#212121\">\n";
        for (const RegionStyle &st : kRegions) {
            s += "<rect x=\"" + px(x) + "\" y=\"" + px(y - 10) +
                 "\" width=\"14\" height=\"12\" fill=\"" + st.fill +
                 "\" fill-opacity=\"0.3\" stroke=\"#757575\" stroke-width=\"0.5\"/>";
            s += "<text x=\"" + px(x + 19) + "\" y=\"" + px(y) + "\">" + st.label + "</text>\n";
            x += 28 + 6.6 * std::string(st.label).size();
        }
        const double y2 = y + 22;
        s += "<line x1=\"" + px(kPlotLeft) + "\" y1=\"" + px(y2 - 4) + "\" x2=\"" +
             px(kPlotLeft + 24) + "\" y2=\"" + px(y2 - 4) +
             "\" stroke=\"#1a237e\" stroke-width=\"2.5\"/>";
        s += "<text x=\"" + px(kPlotLeft + 30) + "\" y=\"" + px(y2) +
             "\">static curve (output = input + static gain)</text>\n";
        double x2 = kPlotLeft + 310;
        if (var.GF != 0.0) {
            s += "<line x1=\"" + px(x2) + "\" y1=\"" + px(y2 - 4) + "\" x2=\"" + px(x2 + 24) +
                 "\" y2=\"" + px(y2 - 4) +
                 "\" stroke=\"#c62828\" stroke-width=\"1.5\" stroke-dasharray=\"7 4\"/>";
            s += "<text x=\"" + px(x2 + 30) + "\" y=\"" + px(y2) + "\">with make-up gain</text>\n";
            x2 += 150;
        }
        s += "<line x1=\"" + px(x2) + "\" y1=\"" + px(y2 - 4) + "\" x2=\"" + px(x2 + 24) +
             "\" y2=\"" + px(y2 - 4) +
             "\" stroke=\"#757575\" stroke-width=\"1.2\" stroke-dasharray=\"6 4\"/>";
        s += "<text x=\"" + px(x2 + 30) + "\" y=\"" + px(y2) + "\">unity</text>\n";
        s += "</g>\n";
    }

    // The values the curve was drawn from.
    {
        std::string line1;
        std::string line2;
        if (dbfs_axes) {
            for (const Threshold &t : thresholds) {
                if (!line1.empty()) line1 += "   ";
                line1 += std::string(t.key) + " " + label(2 * t.level);
            }
            line2 = "gate_ratio " + label(var.NR) + "   expander_ratio " + label(var.ER) +
                    "   compressor_ratio " + label(var.CR) + "   limiter_ratio " + label(var.LR) +
                    "   makeup_db " + label(2 * var.GF);
        } else {
            for (const Threshold &t : thresholds) {
                if (!line1.empty()) line1 += "   ";
                line1 += std::string(t.name) + " " + label(t.level) + " (" + label(2 * t.level) +
                         " dBFS)";
            }
            line2 = "NR " + label(var.NR) + "   ER " + label(var.ER) + "   CR " + label(var.CR) +
                    "   LR " + label(var.LR) + "   make-up GF " + label(var.GF) + " (" +
                    label(2 * var.GF) + " dB)";
        }
        const double y = bottom + 108;
        s += "<g font-size=\"12\" fill=\"#424242\">\n";
        s += "<text x=\"" + px(kPlotLeft) + "\" y=\"" + px(y) + "\">thresholds: " + line1 +
             "</text>\n";
        s += "<text x=\"" + px(kPlotLeft) + "\" y=\"" + px(y + 18) + "\">ratios: " + line2 +
             "</text>\n";
        s += "<text x=\"" + px(kPlotLeft) + "\" y=\"" + px(y + 36) + "\">" +
             (dbfs_axes ? "limiter_db acts on the peak level, the other thresholds on the RMS level"
                        : "LT acts on the peak level, NT, ET and CT on the RMS level") +
             "; a steady signal has both at its input level.</text>\n";
        s += "</g>\n";
    }
    s += "</svg>\n";
    return s;
}

}  // namespace levelcurve
