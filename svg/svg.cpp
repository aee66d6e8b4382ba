// SPDX-License-Identifier: ISC
// The SVG writer and chart parts; see svg.h.
#include "svg.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace svg {

// Three fixed decimals are cut back in steps: 12.500 gives 12.5, and 3.000 gives "3." and then 3.
// The decimal point stops the zero stripping, so 100.000 keeps the zeros of 100.
std::string px(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.3f", v);
    std::string s(buf);
    while (!s.empty() && s.back() == '0') s.pop_back();
    if (!s.empty() && s.back() == '.') s.pop_back();
    // A tiny negative such as -0.0001 prints as -0.000 and is stripped to -0, which is written as
    // plain 0.
    if (s == "-0") s = "0";
    return s;
}

std::string exact(double v) {
    char buf[64];
    const auto result = std::to_chars(buf, buf + sizeof buf, v);
    // to_chars writes no terminating NUL, so the string's end has to come from result.ptr.
    return std::string(buf, result.ptr);
}

std::string label(double v) {
    char buf[64];
    // Six significant digits hide the rounding of a computed tick: 3 * 0.1 shows as 0.3.
    std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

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
                // Tab is the one control character kept; a newline or carriage return also becomes
                // '?'.
                default: out += (c < 0x20 && c != '\t') ? '?' : static_cast<char>(c);
            }
            ++i;
            continue;
        }
        // A multi-byte sequence: lead byte, length, smallest code point.
        size_t len = 0;
        unsigned cp = 0;
        unsigned min = 0;
        // C0 and C1 could only begin overlong forms, and bytes 80 to BF cannot lead, so these
        // leave len at 0 and are rejected below. C3 A9 gives cp = 3, then (3 << 6) | 0x29 = 0xE9.
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2, cp = c & 0x1F, min = 0x80;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3, cp = c & 0x0F, min = 0x800;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4, cp = c & 0x07, min = 0x10000;
        }
        // The length check comes before the continuation bytes are read, so a sequence cut short
        // at the end of the string is never read past it.
        bool ok = len > 0 && i + len <= n;
        for (size_t k = 1; ok && k < len; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) ok = false;
            cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        // The smallest code point rejects overlong forms: E0 80 80 decodes to 0, below 0x800.
        // Surrogates, FFFE and FFFF are not XML characters even when their bytes are well formed.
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

// ------------------------------------------------------------------ Writer

Writer::Writer(double width, double height, Attrs root) {
    out_.reserve(64 * 1024);
    out_ += "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
    out_ += "<svg xmlns=\"http://www.w3.org/2000/svg\"";
    // Values are escaped but names are written as they stand, so a name must already be valid XML.
    for (const Attr &a : root) out_ += std::string(" ") + a.name + "=\"" + xml_text(a.value) + "\"";
    out_ += " version=\"1.1\" width=\"" + px(width) + "\" height=\"" + px(height) +
            "\" viewBox=\"0 0 " + px(width) + " " + px(height) + "\" font-family=\"sans-serif\">\n";
    // The root stays at the bottom of the stack until finish(), which is why close() compares the
    // size with 1.
    open_.push_back("svg");
}

// The ending decides what the tag becomes: "/>\n" for an empty element, ">\n" for a container, and
// ">" where content follows directly.
void Writer::tag(const char *name, Attrs attrs, const char *end) {
    out_ += '<';
    out_ += name;
    for (const Attr &a : attrs) {
        out_ += ' ';
        out_ += a.name;
        out_ += "=\"";
        out_ += xml_text(a.value);
        out_ += '"';
    }
    out_ += end;
}

void Writer::element(const char *name, Attrs attrs) { tag(name, attrs, "/>\n"); }

void Writer::open(const char *name, Attrs attrs) {
    tag(name, attrs, ">\n");
    open_.push_back(name);
}

void Writer::close() {
    if (open_.size() <= 1) return;  // the root closes in finish()
    out_ += "</" + open_.back() + ">\n";
    open_.pop_back();
}

void Writer::text_element(const char *name, Attrs attrs, const std::string &content) {
    // No newline follows the opening tag, as it would become part of the content. The element is
    // closed here and never enters open_.
    tag(name, attrs, ">");
    out_ += xml_text(content);
    out_ += "</";
    out_ += name;
    out_ += ">\n";
}

// x and y are already written here, so attrs must not repeat them: a duplicate attribute makes the
// XML malformed.
void Writer::text(double x, double y, const std::string &content, Attrs attrs) {
    out_ += "<text x=\"" + px(x) + "\" y=\"" + px(y) + "\"";
    for (const Attr &a : attrs) out_ += std::string(" ") + a.name + "=\"" + xml_text(a.value) + "\"";
    out_ += '>';
    out_ += xml_text(content);
    out_ += "</text>\n";
}

void Writer::line_break() {
    if (!out_.empty() && out_.back() != '\n') out_ += '\n';
}

std::string Writer::finish() {
    while (open_.size() > 1) close();
    out_ += "</svg>\n";
    open_.clear();
    // The buffer is moved out, so finish() is the writer's last call.
    return std::move(out_);
}

// ------------------------------------------------------------ chart parts

double tick_step(double span, int count) {
    // Both span and count must be positive for the logarithm to be usable. The first step not
    // below raw is taken: span 30 with count 10 gives raw 3 and step 5, while span 60 gives raw 6,
    // which passes 5 and returns 10.
    const double raw = span / count;
    const double decade = std::pow(10.0, std::floor(std::log10(raw)));
    for (double m : {1.0, 2.0, 5.0}) {
        if (m * decade >= raw) return m * decade;
    }
    return 10.0 * decade;
}

std::vector<double> ticks(double lo, double hi, int count) {
    std::vector<double> values;
    // Written as a negation so that a NaN bound also gives an empty list.
    if (!(hi > lo)) return values;
    const double step = tick_step(hi - lo, count);
    const long long first = static_cast<long long>(std::ceil(lo / step));
    const long long last = static_cast<long long>(std::floor(hi / step));
    // Multiplying a whole index avoids the error that repeated adding would build up. For -60 to 0
    // and count 10 the step is 10 and k runs from -6 to 0, seven ticks.
    for (long long k = first; k <= last; ++k) values.push_back(static_cast<double>(k) * step);
    return values;
}

Frame make_frame(double left, double top, double width, double height, double x_lo, double x_hi,
                 double y_lo, double y_hi) {
    // SVG's y grows downwards, so y_lo maps to the bottom edge: with top 20 and height 100, y_lo
    // lands at 120 and y_hi at 20. Each range needs two different ends, since Scale divides by
    // their difference.
    return Frame{left, top, width, height, Scale{x_lo, x_hi, left, left + width},
                 Scale{y_lo, y_hi, top + height, top}};
}

void grid(Writer &w, const Frame &f, const std::vector<double> &x_ticks,
          const std::vector<double> &y_ticks) {
    // The lines inherit their stroke from this group. Ticks are not clipped, so a value outside
    // the frame's range is drawn outside it.
    w.open("g", {{"stroke", "#9e9e9e"}, {"stroke-width", 0.5}, {"stroke-opacity", 0.6}});
    for (double v : x_ticks) {
        w.element("line", {{"x1", f.x(v)}, {"y1", f.top}, {"x2", f.x(v)}, {"y2", f.bottom()}});
    }
    for (double v : y_ticks) {
        w.element("line", {{"x1", f.left}, {"y1", f.y(v)}, {"x2", f.right()}, {"y2", f.y(v)}});
    }
    w.close();
}

void border(Writer &w, const Frame &f) {
    w.element("rect", {{"x", f.left}, {"y", f.top}, {"width", f.width}, {"height", f.height},
                       {"fill", "none"}, {"stroke", "#212121"}, {"stroke-width", 1.0}});
}

void tick_labels(Writer &w, const Frame &f, const char *side, const std::vector<double> &values,
                 std::string (*format)(double)) {
    w.open("g", {{"font-size", 11.0}, {"fill", "#212121"}});
    for (double v : values) {
        if (std::strcmp(side, "bottom") == 0) {
            w.text(f.x(v), f.bottom() + 16, format(v), {{"text-anchor", "middle"}});
        } else if (std::strcmp(side, "top") == 0) {
            w.text(f.x(v), f.top - 6, format(v), {{"text-anchor", "middle"}});
        } else if (std::strcmp(side, "left") == 0) {
            // The y of a text is its baseline; 4 pixels down roughly centres the 11-pixel digits
            // on the tick.
            w.text(f.left - 6, f.y(v) + 4, format(v), {{"text-anchor", "end"}});
        } else {
            // Any side other than the three named above is treated as "right".
            w.text(f.right() + 6, f.y(v) + 4, format(v));
        }
    }
    w.close();
}

void axis_title(Writer &w, const Frame &f, const char *side, const std::string &title,
                double offset) {
    const double cx = f.left + f.width / 2;
    const double cy = f.top + f.height / 2;
    if (std::strcmp(side, "bottom") == 0) {
        w.text(cx, f.bottom() + offset, title, {{"text-anchor", "middle"}, {"font-size", 13.0}});
    } else if (std::strcmp(side, "top") == 0) {
        w.text(cx, f.top - offset, title, {{"text-anchor", "middle"}, {"font-size", 13.0}});
    } else {
        const bool left = std::strcmp(side, "left") == 0;
        const double x = left ? f.left - offset : f.right() + offset;
        // The text has no x or y: it sits at the origin, is rotated there and then moved into
        // place, so it turns about its own middle. On the left it reads upwards, on the right
        // downwards.
        w.text_element("text",
                       {{"transform", "translate(" + px(x) + " " + px(cy) + ") rotate(" +
                                          (left ? "-90" : "90") + ")"},
                        {"text-anchor", "middle"},
                        {"font-size", 13.0}},
                       title);
    }
}

double text_width(const std::string &text, double font_size) {
    // Counts bytes, not characters, so a non-ASCII label is estimated too wide. Ten ASCII letters
    // at size 12 give 66 pixels.
    return 0.55 * font_size * static_cast<double>(text.size());
}

// A fill takes precedence over stroke and dash; without one, stroke must be set, since Attr builds
// a string from it. The returned advance assumes text of size 12, which is not set here and so has
// to come from an enclosing element.
double legend_entry(Writer &w, double x, double y, const Swatch &swatch, const std::string &text) {
    if (swatch.fill != nullptr) {
        w.element("rect", {{"x", x}, {"y", y - 10}, {"width", 14.0}, {"height", 12.0},
                           {"fill", swatch.fill}, {"fill-opacity", swatch.fill_opacity}, {"stroke", "#757575"},
                           {"stroke-width", 0.5}});
        w.text(x + 19, y, text);
        // For "gate" the width is 0.55 * 12 * 4 = 26.4, so the next entry starts at x + 54.4.
        return x + 28 + text_width(text, 12);
    }
    // An attribute list is fixed where it is written, and a null dash cannot become a string,
    // hence two separate calls.
    if (swatch.dash != nullptr) {
        w.element("line", {{"x1", x}, {"y1", y - 4}, {"x2", x + 24}, {"y2", y - 4},
                           {"stroke", swatch.stroke}, {"stroke-width", swatch.stroke_width},
                           {"stroke-dasharray", swatch.dash}});
    } else {
        w.element("line", {{"x1", x}, {"y1", y - 4}, {"x2", x + 24}, {"y2", y - 4},
                           {"stroke", swatch.stroke}, {"stroke-width", swatch.stroke_width}});
    }
    w.text(x + 30, y, text);
    return x + 44 + text_width(text, 12);
}

std::string points(const std::vector<std::pair<double, double>> &xy,
                   std::string (*format)(double)) {
    std::string s;
    s.reserve(xy.size() * 16);
    for (const auto &[x, y] : xy) {
        // The separator goes before each pair except the first, so the list has no trailing space.
        if (!s.empty()) s += ' ';
        s += format(x);
        s += ',';
        s += format(y);
    }
    return s;
}

}  // namespace svg
