// SPDX-License-Identifier: ISC
#include "target.h"

#include <cstdio>

namespace target {

const Preset kPresets[] = {
    {"broadcast", -23.0, -1.0, "EBU R128"},
    {"podcast", -16.0, -1.0, "the podcast platforms' norm (the loud end of AES TD1004)"},
    {"streaming", -14.0, -1.0, "the music streaming platforms' playback level"},
    {"speech", -18.0, -1.0, "AES TD1008's target for speech"},
    {nullptr, 0.0, 0.0, nullptr},
};

const Preset *find_preset(const std::string &name) {
    for (const Preset *p = kPresets; p->name != nullptr; ++p) {
        if (name == p->name) return p;
    }
    return nullptr;
}

double peak_db(const LoudnessFigures &f) {
    return loudness_db(f.has_true_peak ? f.true_peak : f.sample_peak);
}

std::string lufs_text(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f LUFS", value + 0.0);
    return text;
}

std::string as_given(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

Gain gain_for(double target_lufs, double ceiling_dbtp, const LoudnessFigures *f) {
    Gain g;
    if (f == nullptr || f->status != LOUDNESS_MEASURED) {
        g.note = std::string("no integrated loudness (") +
                 (f != nullptr ? loudness_status_text(f->status) : "not measured") +
                 "): written unchanged apart from the ceiling";
        g.reached = false;
        return g;
    }
    g.gain_db = target_lufs - f->integrated_lufs;
    const double room = ceiling_dbtp - kCeilingMarginDb - peak_db(*f);
    if (g.gain_db > room) {
        g.gain_db = room;
        g.note = "reached " + lufs_text(f->integrated_lufs + g.gain_db) + " of " +
                 as_given(target_lufs) + " LUFS: the ceiling allows no more";
        g.reached = false;
    }
    return g;
}

}  // namespace target
