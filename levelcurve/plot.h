// SPDX-License-Identifier: ISC
// The static curve of a dynamics processor drawn as a self-contained SVG 1.1
// image: output level against input level for a steady signal, whose peak
// and RMS levels both equal its input level.
#ifndef SOUNDKIT_LEVELCURVE_PLOT_H
#define SOUNDKIT_LEVELCURVE_PLOT_H

#include <string>
#include <vector>

#include <soundkit/dynamics.h>

namespace levelcurve {

// The input levels drawn, in level units; the output axis spans the same.
struct Range {
    double lo;
    double hi;
};

// One evaluated input level: the static gain dynamics_static_curve gives
// with Lpeak = Lrms = x, and the output level y = x + gain.
struct CurvePoint {
    double x;
    double y;
    DRCRegion region;
};

// From below the lowest threshold to a little above the highest threshold
// or 0 (full scale), whichever is higher; limited to levels that a double
// amplitude can have.
Range plot_range(const DRCvar &var);

// The curve over `range`: an even grid plus each threshold inside the range
// and the levels next to it on either side, so that every region boundary
// (">=" or "<=" alike) is a vertex.
// Every level is kept, also one whose output is not a finite number (its
// region is still shaded); the drawing leaves such outputs out.
std::vector<CurvePoint> sample_curve(const DRCvar &var, Range range);

// The units the axes and labels show: a keyed parameters file speaks dBFS,
// a fifteen-number file the processor's level units (with dBFS beside).
enum class Units { level, dbfs };

// The whole image. `source_name` (any bytes; shown as text) names the
// parameters file in the title.
std::string render_svg(const DRCvar &var, const std::string &source_name,
                       Units units = Units::level);

}  // namespace levelcurve

#endif  // SOUNDKIT_LEVELCURVE_PLOT_H
