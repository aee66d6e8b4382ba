// SPDX-License-Identifier: ISC
// How the pictures show the regions of the dynamics processor's static curve:
// one name and one colour per region, the same in every picture.
#ifndef SOUNDKIT_SVG_REGIONS_H
#define SOUNDKIT_SVG_REGIONS_H

#include <soundkit/dynamics.h>

namespace svg {

struct RegionStyle {
    DRCRegion region;
    const char *id;     // a machine-readable name (lc:region, CSV columns)
    const char *label;  // the name shown
    const char *fill;   // the colour of its band
};

// From the loudest region to the quietest.
inline constexpr RegionStyle kRegionStyles[] = {
    {DRC_REGION_LIMITER, "limiter", "limiter", "#e57373"},
    {DRC_REGION_COMPRESSOR, "compressor", "compressor", "#ffb74d"},
    {DRC_REGION_LINEAR, "linear", "linear", "#bdbdbd"},
    {DRC_REGION_EXPANDER, "expander", "expander", "#81c784"},
    {DRC_REGION_NOISE_GATE, "noise-gate", "noise gate", "#7986cb"},
};

inline const RegionStyle &region_style(DRCRegion region) {
    for (const RegionStyle &s : kRegionStyles) {
        if (s.region == region) return s;
    }
    return kRegionStyles[2];
}

}  // namespace svg

#endif  // SOUNDKIT_SVG_REGIONS_H
