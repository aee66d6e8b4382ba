// SPDX-License-Identifier: ISC
#include "target.h"

#include <cmath>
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

std::string reached_note(double lufs_out, double target_lufs, bool capped) {
    return "reached " + lufs_text(lufs_out) + " of " + as_given(target_lufs) + " LUFS" +
           (capped ? ": the ceiling allows no more" : "");
}

std::string unmeasured_note(const LoudnessFigures *f) {
    return std::string("no integrated loudness (") +
           (f != nullptr ? loudness_status_text(f->status) : "not measured") +
           "): written unchanged apart from the ceiling";
}

Trials::Trials(double target_lufs, double ceiling_dbtp, double max_limiting_db,
               const LoudnessFigures &dyn)
    : target_(target_lufs), max_limiting_(max_limiting_db) {
    // Judged by the loudest peak the meter has (the sample peak where the
    // true peak was not asked for); the trials measure the limiter's own
    // reduction.
    next_gain_ = target_lufs - dyn.integrated_lufs;
    const double room = ceiling_dbtp + max_limiting_db - peak_db(dyn);
    if (next_gain_ > room) {
        next_gain_ = room;
        capped_ = true;
    }
}

bool Trials::judge(bool measured, double lufs, double reduction_db) {
    const double gain = next_gain_;
    ++count_;
    const bool first = count_ == 1;
    const double before_gain = last_gain_, before_lufs = last_lufs_;
    last_gain_ = gain;
    last_lufs_ = lufs;
    if (!measured || count_ >= kMaxTrials) return true;
    if (reduction_db > max_limiting_ + kAimLu) {
        next_gain_ = gain - (reduction_db - max_limiting_);
        capped_ = true;
        return false;
    }
    const double miss = target_ - lufs;
    if (std::fabs(miss) <= kAimLu || (capped_ && miss > 0.0)) return true;
    // LU per dB of gain: 1 while the limiter takes nothing; where it
    // already takes more than a dB, the next dB of gain brings about half
    // a LU (a first guess, until two trials give the secant).
    double slope = reduction_db > 1.0 ? 0.5 : 1.0;
    if (!first) {
        if (gain != before_gain) slope = (lufs - before_lufs) / (gain - before_gain);
        slope = std::fmin(1.0, std::fmax(0.2, slope));
    }
    next_gain_ = gain + miss / slope;
    return false;
}

}  // namespace target
