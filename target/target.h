// SPDX-License-Identifier: ISC
// The loudness target's rule, shared by levelride and the Python module:
// the presets, the limits of a target, and the one static gain that brings
// a measured stream to the target as far as the ceiling lets its loudest
// peak go. Nothing here reads files or keeps state.
#ifndef SOUNDKIT_TARGET_H
#define SOUNDKIT_TARGET_H

#include <string>

#include "loudness.h"

namespace target {

struct Preset {
    const char *name;
    double target_lufs;
    double ceiling_dbtp;
    const char *basis;  // whose norm it is
};

// broadcast, podcast, streaming, speech; ended by {nullptr}.
extern const Preset kPresets[];
// The preset of that name, or nullptr.
const Preset *find_preset(const std::string &name);

constexpr double kMinTargetLufs = -70.0;
constexpr double kMaxTargetLufs = 0.0;
constexpr double kDefaultCeilingDbtp = -1.0;
constexpr double kToleranceLu = 0.1;
// What the gain keeps under the ceiling beyond the measured peak: the
// output's rounding to its encoding moves the peaks by a step or two.
constexpr double kCeilingMarginDb = 0.01;

// A stream's loudest peak in dB: its true peak where measured, else its
// sample peak.
double peak_db(const LoudnessFigures &f);

// "-16.2 LUFS"; a target as it was given ("-16", "-16.5").
std::string lufs_text(double value);
std::string as_given(double value);

struct Gain {
    double gain_db = 0.0;  // the static gain (0: written unchanged)
    bool reached = true;   // the gain brings the stream to the target
    std::string note;      // what it reached otherwise, for a warning
};

// The gain for a stream whose figures are `f` (nullptr: not measured),
// toward `target_lufs` under `ceiling_dbtp`: target - loudness, or less
// where the loudest peak would pass ceiling - kCeilingMarginDb; 0 when the
// stream has no integrated loudness.
Gain gain_for(double target_lufs, double ceiling_dbtp, const LoudnessFigures *f);

}  // namespace target

#endif  // SOUNDKIT_TARGET_H
