// SPDX-License-Identifier: ISC
// The loudness target's rule, shared by levelride and the Python module:
// the presets, the limits of a target, and the trials that find the one
// static gain which, after the true-peak limiter, brings a measured stream
// to the target with at most max_limiting_db of limiting. Nothing here
// reads files or runs the limiter: the caller runs each trial and hands
// back what it measured.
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
constexpr double kDefaultMaxLimitingDb = 6.0;
// A trial that lands within this of the target is kept; the verdict holds
// the output to kToleranceLu.
constexpr double kAimLu = 0.05;
// Trials at most (each one pass over the stream): the first lands unless
// the limiter takes loudness off; a second and third close the gap it
// leaves; a fourth is kept whatever it measures.
constexpr int kMaxTrials = 4;

// A stream's loudest peak in dB: its true peak where measured, else its
// sample peak.
double peak_db(const LoudnessFigures &f);

// "-16.2 LUFS"; a target as it was given ("-16", "-16.5").
std::string lufs_text(double value);
std::string as_given(double value);

// "reached -9.3 LUFS of -3 LUFS[: the ceiling allows no more]".
std::string reached_note(double lufs_out, double target_lufs, bool capped);

// "no integrated loudness (CAUSE): written unchanged apart from the ceiling"
// for a stream whose figures are `f` (nullptr: not measured).
std::string unmeasured_note(const LoudnessFigures *f);

// The trials toward a target through the limiter. The first gain is the
// target over the dynamics' loudness `dyn` (which must be measured), held
// back where the loudest peak would need more than max_limiting_db of
// limiting; each trial is then run at gain_db() (gain, then the limiter
// at the ceiling) and judged by what its output measured: kept, or the
// next gain (the secant through the last two trials, or less gain where
// the limiter reduced by more than max_limiting_db).
class Trials {
  public:
    Trials(double target_lufs, double ceiling_dbtp, double max_limiting_db,
           const LoudnessFigures &dyn);
    // The gain of the trial to run next (after judge() returned true: the
    // kept trial's).
    double gain_db() const { return next_gain_; }
    // The limiting allowed held the gain under the target's.
    bool capped() const { return capped_; }
    int count() const { return count_; }
    // The trial just run at gain_db(): whether its output has an integrated
    // loudness, that loudness, and the limiter's largest reduction. True:
    // keep it; false: run another at the new gain_db().
    bool judge(bool measured, double lufs, double reduction_db);

  private:
    double target_, max_limiting_;
    double next_gain_ = 0.0;
    bool capped_ = false;
    int count_ = 0;
    double last_gain_ = 0.0, last_lufs_ = 0.0;  // the trial before the one judged
};

}  // namespace target

#endif  // SOUNDKIT_TARGET_H
