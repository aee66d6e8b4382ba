// SPDX-License-Identifier: ISC
// A small writer of self-contained SVG 1.1 images, and the pieces of a chart
// drawn with it: linear scales, 1-2-5 ticks, a plot frame with its grid,
// tick labels, border and legend entries.
//
// Text and attribute values are escaped for XML as they are written, so any
// bytes (a file name) give a well-formed document. Numbers are written either
// as pixels (a few decimals) or exactly (the shortest text that reads back as
// the same double), for coordinates a reader may check against a formula.
#ifndef SOUNDKIT_SVG_H
#define SOUNDKIT_SVG_H

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace svg {

// A pixel coordinate or a size: three decimals at most, no trailing zeros.
std::string px(double v);
// The shortest text that reads back as exactly `v`.
std::string exact(double v);
// A value shown to a reader (a tick label): "%g".
std::string label(double v);
// Text content or attribute value: XML specials escaped; bytes that are not
// valid UTF-8 or not allowed in XML 1.0 (control characters) shown as '?'.
std::string xml_text(const std::string &raw);

// One attribute; a number is written as pixels (px).
struct Attr {
    Attr(const char *name, const std::string &value) : name(name), value(value) {}
    Attr(const char *name, const char *value) : name(name), value(value) {}
    Attr(const char *name, double value) : name(name), value(px(value)) {}
    const char *name;
    std::string value;
};
using Attrs = std::initializer_list<Attr>;

// The document, written element by element into one string.
class Writer {
public:
    // The XML declaration and the root <svg> of `width` x `height` pixels
    // (version 1.1, a white background); `root` adds attributes to it
    // (namespaces of metadata attributes, say).
    Writer(double width, double height, Attrs root = {});

    // <name .../> and <name ...> ... </name>.
    void element(const char *name, Attrs attrs);
    void open(const char *name, Attrs attrs = {});
    void close();
    // <name ...>content</name>, the content escaped.
    void text_element(const char *name, Attrs attrs, const std::string &content);
    // <text x y ...>content</text>.
    void text(double x, double y, const std::string &content, Attrs attrs = {});
    // A line ending the current element's text (readability only).
    void line_break();

    // Closes every open element and the root; returns the document.
    std::string finish();

private:
    void tag(const char *name, Attrs attrs, const char *end);
    std::string out_;
    std::vector<std::string> open_;
};

// A linear map from values to pixels: value v0 at pixel p0, v1 at p1.
struct Scale {
    double v0, v1, p0, p1;
    double operator()(double v) const { return p0 + (v - v0) * (p1 - p0) / (v1 - v0); }
};

// A tick spacing of 1, 2 or 5 times a power of ten giving about `count`
// ticks over `span`.
double tick_step(double span, int count = 10);
// The multiples of tick_step(hi - lo, count) within [lo, hi].
std::vector<double> ticks(double lo, double hi, int count = 10);

// The rectangle a chart is drawn in, and its two scales.
struct Frame {
    double left, top, width, height;
    Scale x, y;
    double right() const { return left + width; }
    double bottom() const { return top + height; }
};

// A frame over [x_lo, x_hi] x [y_lo, y_hi], y upwards.
Frame make_frame(double left, double top, double width, double height, double x_lo, double x_hi,
                 double y_lo, double y_hi);

// Chart parts. Grid lines at the ticks (either list may be empty), the
// frame's border, tick labels on one side ("bottom", "top", "left" or
// "right", each value written by `format`), an axis title centred on a side.
void grid(Writer &w, const Frame &f, const std::vector<double> &x_ticks,
          const std::vector<double> &y_ticks);
void border(Writer &w, const Frame &f);
void tick_labels(Writer &w, const Frame &f, const char *side, const std::vector<double> &values,
                 std::string (*format)(double) = label);
void axis_title(Writer &w, const Frame &f, const char *side, const std::string &title,
                double offset);

// A legend entry at (x, y): a swatch (a filled box when `fill` is set,
// else a line with `stroke` and `dash`) and its text. Returns the x where
// the next entry may start.
struct Swatch {
    const char *fill = nullptr;
    double fill_opacity = 0.3;  // as the area it stands for is drawn
    const char *stroke = nullptr;
    double stroke_width = 1.5;
    const char *dash = nullptr;
};
double legend_entry(Writer &w, double x, double y, const Swatch &swatch, const std::string &text);

// A polyline's points attribute from (x, y) pairs, each number by `format`.
std::string points(const std::vector<std::pair<double, double>> &xy,
                   std::string (*format)(double) = px);

// Rough width of a text in pixels at `font_size` (sans-serif), for layout.
double text_width(const std::string &text, double font_size);

}  // namespace svg

#endif  // SOUNDKIT_SVG_H
