// SPDX-License-Identifier: ISC
// Recording and drawing a run; see run_plot.h.
#include "run_plot.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "regions.h"
#include "svg.h"

namespace runplot {

// Full scale is 1.0, which gives 0; 0.5 gives about -6.02 and digital silence gives minus
// infinity, which callers have to expect.
double dbfs(double amplitude) { return 20.0 * std::log10(amplitude); }
double reduction_db(double gain) { return -20.0 * std::log10(gain); }

// ---------------------------------------------------------------- Recorder

Recorder::Recorder(DRCvar *dy, long long expected_samples) : dy_(dy) {
    // Rounded up, so that the expected samples fit into kMaxColumns columns: one sample more than
    // 2 * kMaxColumns already asks for 3 per column. Without a known length it starts at 1 and
    // widen_for() makes the columns wider as the stream grows.
    const long long per_column =
        expected_samples > 0 ? (expected_samples + kMaxColumns - 1) / kMaxColumns : 1;
    // Rounded up again to a whole multiple of kColumnQuantum, so an unknown length starts with
    // columns of exactly one quantum.
    width_ = (per_column + kColumnQuantum - 1) / kColumnQuantum * kColumnQuantum;
    // What the statistics held before recording is kept aside, because min_gain is about to be
    // used as a per-column register. finish() puts the overall minimum back.
    overall_min_ = dy->stats.min_gain;
    overall_min_at_ = dy->stats.min_gain_at;
    std::copy(std::begin(dy->stats.gain_computations), std::end(dy->stats.gain_computations),
              counts_at_start_);
    // The gain already in force, which applies to the first samples until the next gain
    // computation.
    carried_gain_ = dy->g[1];
    // Gathered afresh per column; any gain lies below "infinitely large".
    dy->stats.min_gain = HUGE_VAL;
    columns_.reserve(kMaxColumns + 2);
}

// Makes the missing columns up to index, without gaps, so that a column's place in the vector
// always gives its start: with a width of 1000, index 2 covers samples 2000 up to but not
// including 3000. The reference is good only until the next call that adds columns, as the vector
// may move.
Column &Recorder::column(long long index) {
    while (static_cast<long long>(columns_.size()) <= index) {
        const long long k = static_cast<long long>(columns_.size());
        columns_.push_back({k * width_, (k + 1) * width_, 0.0, 0.0, NAN, {}});
    }
    return columns_[static_cast<size_t>(index)];
}

// Pairs of columns become one, until a stream of `samples` fits.
void Recorder::widen_for(long long samples) {
    // (samples - 1) / width_ is the index of the column holding the last sample, so this keeps the
    // vector at no more than 2 * kMaxColumns entries. It must run before a block is recorded,
    // since the column indices computed afterwards depend on the width.
    while ((samples - 1) / width_ >= 2LL * kMaxColumns) {
        std::vector<Column> wider;
        wider.reserve(columns_.size() / 2 + 1);
        for (size_t i = 0; i < columns_.size(); i += 2) {
            Column c = columns_[i];
            if (i + 1 < columns_.size()) {
                const Column &d = columns_[i + 1];
                c.end = d.end;
                c.peak_in = std::max(c.peak_in, d.peak_in);
                c.peak_out = std::max(c.peak_out, d.peak_out);
                // fmin and fmax ignore a NaN when the other side is a number, so a half without a
                // gain takes over the value of its neighbour; min and max would not do that
                // reliably.
                c.min_gain = std::fmin(c.min_gain, d.min_gain);
                c.max_gain = std::fmax(c.max_gain, d.max_gain);
                for (int b = 0; b < kGainBins; ++b) c.gain_bins[b] += d.gain_bins[b];
                c.shortterm_in = d.shortterm_in;  // at the later column's end
                c.shortterm_out = d.shortterm_out;
                for (int r = 0; r < 6; ++r) c.computations[r] += d.computations[r];
            } else {
                // An odd last column has no partner, but its end still moves to the wider grid.
                // width_ holds the old width until the loop is done, hence the factor of 2.
                c.end = c.start + 2 * width_;
            }
            wider.push_back(c);
        }
        columns_ = std::move(wider);
        width_ *= 2;
        // The next column to close moves with its pair. If it was 5, columns 4 and 5 are now
        // column 2, which is half closed; it is closed again later, and the fmin and the sums
        // there add to what column 4 left in it.
        gain_column_ /= 2;
    }
}

// Cuts the block at column borders and raises each column's peak. With a width of 1000 and a
// position of 900, a block of 300 samples gives 100 to column 0 and 200 to column 1. The position
// counts samples of all channels together and is moved on for the next block.
void Recorder::peaks(const double *x, int n, long long *position, bool output) {
    long long p = *position;
    for (int i = 0; i < n;) {
        const long long c = p / width_;
        const long long room = (c + 1) * width_ - p;
        // room is at least 1 because p lies inside column c, so the loop always advances; the
        // minimum is taken in 64 bits before narrowing, and cannot exceed n.
        const int take = static_cast<int>(std::min<long long>(room, n - i));
        Column &col = column(c);
        double peak = output ? col.peak_out : col.peak_in;
        for (int k = i; k < i + take; ++k) {
            const double v = std::fabs(x[k]);
            // A NaN fails the comparison and an infinity fails isfinite, so one broken sample
            // cannot spoil the column's peak.
            if (v > peak && std::isfinite(v)) peak = v;
        }
        (output ? col.peak_out : col.peak_in) = peak;
        i += take;
        p += take;
    }
    *position = p;
}

// Gives the columns that end at or before `through` (a stream index of the
// detectors) the gain applied since the last close: the smallest the gain
// computations reached, and the gain carried in from the column before where
// the column does not start on a computation. A block that spans several
// columns (a long drain) gives each of them its minimum.
void Recorder::close_gain_columns(long long through, bool all) {
    // Read once before the loop, since every column closed in this call gets the same minimum; the
    // register is reset only after the loop.
    const double computed = dy_->stats.min_gain;
    bool first = true;
    // During the stream a column is closed once the detectors have passed its end; at the end of
    // the stream the rest are closed too, including a partly filled last one.
    while (all ? gain_column_ < static_cast<long long>(columns_.size())
               : (gain_column_ + 1) * width_ <= through) {
        Column &col = column(gain_column_);
        double gain = computed;
        // The gain is computed at multiples of SRR samples. A column that starts between two of
        // them begins with the gain left over from before, which may be lower than anything
        // computed inside it.
        if (col.start % dy_->SRR != 0) gain = std::fmin(gain, carried_gain_);
        // HUGE_VAL means that nothing was computed and nothing carried in; the column then keeps
        // what it has. fmin also keeps a value brought along by a merge in widen_for().
        if (gain != HUGE_VAL) col.min_gain = std::fmin(col.min_gain, gain);
        // The count of computations goes to the first column closed in this call and the baseline
        // moves up at once, so each computation is counted in one column and the columns add up to
        // the total.
        if (first) {
            for (int r = 0; r < 6; ++r) {
                col.computations[r] += dy_->stats.gain_computations[r] - counts_at_start_[r];
                counts_at_start_[r] = dy_->stats.gain_computations[r];
            }
            first = false;
        }
        ++gain_column_;
    }
    if (first) return;  // nothing closed: keep gathering
    // Saved before the reset below, which would otherwise lose the minimum and its position for
    // the final report.
    if (computed < overall_min_) {
        overall_min_ = computed;
        overall_min_at_ = dy_->stats.min_gain_at;
    }
    // Starts the next gathering: the processor lowers this register as it computes, and any gain
    // it reaches will be below HUGE_VAL.
    dy_->stats.min_gain = HUGE_VAL;
    carried_gain_ = dy_->g[1];
}

bool Recorder::measure_loudness(int rate, int channels) {
    // Both meters have to start; if either fails, loudness() does nothing and the caller learns of
    // it from the result.
    loudness_ = loudness_in_.start(rate, channels, LOUDNESS_SHORTTERM) &&
                loudness_out_.start(rate, channels, LOUDNESS_SHORTTERM);
    return loudness_;
}

// Feeds a stream's meter and, for each column the block ended, takes the
// short-term loudness (once a column: it sums the whole 3 s window).
void Recorder::loudness(const double *x, int n, long long before, long long after, bool output) {
    if (!loudness_) return;
    loudness::StreamLoudness &meter = output ? loudness_out_ : loudness_in_;
    meter.add(x, n);
    // Only a block that reaches a new column or exactly fills one needs a reading. With a width of
    // 1000, going from 200 to 700 returns here, while 700 to 1000 and 900 to 1200 go on. The very
    // first block also goes on, so column 0 has a value early.
    if (after <= 0 || (before > 0 && (before - 1) / width_ == (after - 1) / width_ &&
                       after % width_ != 0)) {
        return;
    }
    const double st = meter.shortterm();
    // The column the block has just entered gets this reading as well; it is replaced when that
    // column ends, or by finish() if it is the last.
    for (long long c = before > 0 ? (before - 1) / width_ : 0; c <= (after - 1) / width_; ++c) {
        Column &col = column(c);
        (output ? col.shortterm_out : col.shortterm_in) = st;
    }
}

void Recorder::observe(const double *in, int in_length, const double *out, int out_length) {
    if (finished_) return;
    // Without input, while the processor drains its delay, the detectors are taken to advance by
    // the output's length instead.
    const long long detector_end = gain_pos_ + (in != nullptr ? in_length : out_length);
    // Widened once for the furthest of the three positions, before any of them is turned into a
    // column index. The 1 keeps the sample count positive for an empty first block.
    widen_for(std::max({in_pos_ + in_length, out_pos_ + out_length, detector_end, 1LL}));
    if (in != nullptr) {
        const long long before = in_pos_;
        peaks(in, in_length, &in_pos_, false);
        loudness(in, in_length, before, in_pos_, false);
    }
    const long long before = out_pos_;
    peaks(out, out_length, &out_pos_, true);
    loudness(out, out_length, before, out_pos_, true);
    gain_pos_ = detector_end;
    // Comes after the position has moved, so that columns this block completed receive the minimum
    // the processor reached in it.
    close_gain_columns(gain_pos_, false);
    // The gain in force at the block's end, in the column of its last sample.
    if (gain_pos_ > 0) {
        Column &col = column((gain_pos_ - 1) / width_);
        const double g = dy_->g[1];
        // Zero, negative and non-finite gains have no usable logarithm and are left out of both
        // the largest gain and the histogram.
        if (std::isfinite(g) && g > 0.0) {
            col.max_gain = std::fmax(col.max_gain, g);
            const double bin = std::floor(reduction_db(g) / kGainBinDb);
            // Gains above 1 have a negative bin and go to bin 0; the last bin takes everything
            // beyond the range. The limits are tested on the double, so a huge value is never
            // converted to int.
            const int b = bin < 0 ? 0 : bin >= kGainBins - 1 ? kGainBins - 1 : static_cast<int>(bin);
            ++col.gain_bins[b];
        }
    }
}

// Finds the first bin at which half of the counted block ends is reached and returns its middle.
// Counts of 1, 2, 1 total 4: after bin 0, 2 * 1 is below 4, after bin 1, 2 * 3 is not, so the
// result is 1.5 * kGainBinDb. NaN tells the caller that no block ended in the column.
double median_reduction_db(const Column &c) {
    unsigned long long total = 0;
    for (const unsigned n : c.gain_bins) total += n;
    if (total == 0) return NAN;
    unsigned long long seen = 0;
    for (int b = 0; b < kGainBins; ++b) {
        seen += c.gain_bins[b];
        if (2 * seen >= total) return (b + 0.5) * kGainBinDb;
    }
    return (kGainBins - 0.5) * kGainBinDb;
}

// Has to run after the last block and before the columns are drawn or the statistics reported. A
// second call does nothing, and observe() ignores blocks from then on.
void Recorder::finish() {
    if (finished_) return;
    finished_ = true;
    // Input, output and detectors may stop at different positions; the columns have to cover the
    // longest of them.
    const long long end = std::max({in_pos_, out_pos_, gain_pos_});
    if (end > 0) column((end - 1) / width_);
    close_gain_columns(end, true);
    // Columns are made at full width, so the last one is cut back to where the stream really
    // ended. This also sets the end of the time axis.
    if (!columns_.empty()) columns_.back().end = end;
    if (loudness_ && !columns_.empty()) {
        // The last column is usually only partly filled and may hold a reading from when it was
        // entered; here it gets the one at the end of the stream.
        columns_.back().shortterm_in = loudness_in_.shortterm();
        columns_.back().shortterm_out = loudness_out_.shortterm();
    }
    // The processor's statistics cover the whole stream again, for the report.
    const double computed = dy_->stats.min_gain;
    // After columns were closed the register is back at HUGE_VAL and this test fails; it matters
    // when the call above had nothing left to close.
    if (computed < overall_min_) {
        overall_min_ = computed;
        overall_min_at_ = dy_->stats.min_gain_at;
    }
    dy_->stats.min_gain = overall_min_;
    dy_->stats.min_gain_at = overall_min_at_;
}

// ----------------------------------------------------------------- picture

namespace {

constexpr double kWidth = 1000.0;
constexpr double kHeight = 720.0;
// With the plot 820 wide the frame ends at 900, which leaves 100 units on the right for the names
// of the thresholds.
constexpr double kLeft = 80.0;
constexpr double kPlotWidth = 820.0;
// The panels are stacked by hand: levels from 80 to 380, gain from 410 to 560, the region strip
// from 566 to 578. Moving one means moving those below it; the legend follows the strip.
constexpr double kLevelsTop = 80.0;
constexpr double kLevelsHeight = 300.0;
constexpr double kGainTop = 410.0;
constexpr double kGainHeight = 150.0;
constexpr double kStripTop = 566.0;
constexpr double kStripHeight = 12.0;
// The level axis reaches at least down to kFloorDbfs, further for a lower
// threshold, and for quieter peaks down to kQuietDbfs (16-bit silence):
// a fade from digital silence would otherwise squash everything else.
constexpr double kFloorDbfs = -60.0;
constexpr double kQuietDbfs = -96.0;
// The outer limit of the level axis whatever the thresholds say; its negative limits the upper
// end.
constexpr double kLowestDbfs = -160.0;
// The gain axis reaches at least kGainDepthDb, at most kGainLimitDb: a gate
// closing on silence reduces by 100 dB and more, which the trace gives in
// full; the picture holds it at the axis' end.
constexpr double kGainDepthDb = 6.0;
constexpr double kGainLimitDb = 48.0;

const char *const kInputFill = "#90caf9";
const char *const kOutputStroke = "#0d47a1";
const char *const kGainFill = "#e53935";
const char *const kGainMedianStroke = "#b71c1c";
// The legend's swatches are drawn as the areas they stand for.
constexpr double kInputOpacity = 0.7;
constexpr double kGainOpacity = 0.35;
const char *const kInputLoudness = "#2e7d32";
const char *const kOutputLoudness = "#f57c00";
const char *const kCeilingStroke = "#b71c1c";

struct Threshold {
    const char *name;    // the processor's
    const char *region;  // what a reader knows it by
    double dbfs;
};

// Positions count the samples of all channels, so the rate is multiplied by the channels: sample
// 96000 at 48000 Hz in stereo is at 1 s. A rate or channel count of zero gives 0 instead of a
// division by zero.
double seconds(long long sample, const Labels &l) {
    const double per_second = static_cast<double>(l.rate) * l.channels;
    return per_second > 0 ? static_cast<double>(sample) / per_second : 0.0;
}

// The region with the most gain computations in a column; NONE if none.
DRCRegion dominant(const Column &c) {
    DRCRegion best = DRC_REGION_NONE;
    long long most = 0;
    for (const svg::RegionStyle &st : svg::kRegionStyles) {
        // Strictly more, so a tie goes to the region that comes first in kRegionStyles, and a
        // column without computations stays at NONE.
        if (c.computations[st.region] > most) {
            most = c.computations[st.region];
            best = st.region;
        }
    }
    return best;
}

// A step line through the columns: (start, v), (end, v) per column, v
// clamped into the frame's value range.
std::vector<std::pair<double, double>> steps(const std::vector<Column> &columns,
                                             const svg::Frame &f, const Labels &l,
                                             double (*value)(const Column &)) {
    // The gain frame runs from the larger value to the smaller one, so the ends have to be sorted
    // before clamping.
    const double lo = std::min(f.y.v0, f.y.v1);
    const double hi = std::max(f.y.v0, f.y.v1);
    std::vector<std::pair<double, double>> xy;
    xy.reserve(columns.size() * 2);
    for (const Column &c : columns) {
        double v = value(c);
        // A NaN would end up in the coordinates or be clamped to an arbitrary end. For the gain
        // curves 0 means no reduction; the minus infinity of a silent peak is not caught here but
        // clamped to the lower end below.
        if (std::isnan(v)) v = 0.0;
        v = std::min(hi, std::max(lo, v));
        xy.emplace_back(f.x(seconds(c.start, l)), f.y(v));
        xy.emplace_back(f.x(seconds(c.end, l)), f.y(v));
    }
    return xy;
}

double input_shortterm(const Column &c) { return c.shortterm_in; }
double output_shortterm(const Column &c) { return c.shortterm_out; }
// One measured column is enough for a curve to be drawn, named on the axis and listed in the
// legend.
bool measured(const std::vector<Column> &columns, double (*value)(const Column &)) {
    for (const Column &c : columns) {
        if (!std::isnan(value(c))) return true;
    }
    return false;
}

double input_dbfs(const Column &c) { return dbfs(c.peak_in); }
double output_dbfs(const Column &c) { return dbfs(c.peak_out); }
double column_reduction(const Column &c) { return reduction_db(c.min_gain); }
// The least reduction of the column: its largest block-end gain, never more
// reduction than the deepest (a column without a block end: the deepest).
double column_least_reduction(const Column &c) {
    const double deepest = column_reduction(c);
    if (std::isnan(c.max_gain)) return deepest;
    return std::fmin(reduction_db(c.max_gain), deepest);
}
double column_median_reduction(const Column &c) {
    const double m = median_reduction_db(c);
    if (std::isnan(m)) return column_reduction(c);
    // The median is the middle of a histogram bin and can lie outside the exact range. If every
    // gain is 1, bin 0 gives 0.5 * kGainBinDb although the deepest reduction is 0; the clamp
    // brings it back to 0 so that the line stays inside the shaded range.
    return std::fmax(std::fmin(m, column_reduction(c)), column_least_reduction(c));
}

// The value-to-pixel map of a polyline's y, for a reader checking the numbers.
svg::Attr map_attr(const char *name, const svg::Scale &s) {
    return {name, svg::exact(s.v0) + " " + svg::exact(s.p0) + " " + svg::exact(s.v1) + " " +
                      svg::exact(s.p1)};
}

struct RunPicture {
    // Columns and labels are held by reference, so the picture must not outlive the arguments it
    // was made from.
    const std::vector<Column> &columns;
    const Labels &labels;
    std::vector<Threshold> thresholds;
    svg::Frame levels;
    svg::Frame gain;
    std::vector<double> time_ticks;
};

RunPicture make_picture(const std::vector<Column> &columns, const DRCvar &dy,
                        const Labels &labels) {
    RunPicture p{columns, labels, {}, {}, {}, {}};
    // The processor keeps its thresholds at half their value in dB: a stored -3 is drawn at -6
    // dBFS.
    const Threshold all[] = {{"LT", "limiter", 2 * dy.LT},
                             {"CT", "compressor", 2 * dy.CT},
                             {"ET", "expander", 2 * dy.ET},
                             {"NT", "noise gate", 2 * dy.NT}};
    double lo = kFloorDbfs;
    double hi = 0.0;
    for (const Column &c : columns) {
        for (double v : {dbfs(c.peak_in), dbfs(c.peak_out), c.shortterm_in, c.shortterm_out}) {
            // Skips the minus infinity of silent columns and the NaN of loudness that was not
            // measured; either would ruin the axis.
            if (!std::isfinite(v)) continue;
            lo = std::min(lo, std::max(v, kQuietDbfs));
            hi = std::max(hi, v);
        }
    }
    for (const Threshold &t : all) {
        // Leaves 6 dB below a threshold, so that its line does not lie on the frame's lower edge.
        if (std::isfinite(t.dbfs)) lo = std::min(lo, t.dbfs - 6);
    }
    if (std::isfinite(labels.ceiling_dbtp)) lo = std::min(lo, labels.ceiling_dbtp - 6);
    // Rounded down to a multiple of 10: a threshold at -60 asks for -66 and the axis ends at -70.
    lo = std::max(kLowestDbfs, 10.0 * std::floor(lo / 10.0));
    // Rounded up to a multiple of 6: peaks at or below 0 dBFS leave the top at 0, while one at 1.2
    // raises it to 6.
    hi = std::min(-kLowestDbfs, 6.0 * std::ceil(hi / 6.0));
    for (const Threshold &t : all) {
        // The upper end follows the measured levels, not the thresholds, so one above the top is
        // left out; a threshold that is NaN fails the comparisons too.
        if (t.dbfs >= lo && t.dbfs <= hi) p.thresholds.push_back(t);
    }

    double most = kGainDepthDb;
    double least = 0.0;  // a gain above 1 (thresholds out of order) shows above 0
    for (const Column &c : columns) {
        const double r = reduction_db(c.min_gain);
        // A gain of 0 makes this infinite, which is harmless: the limit below brings it to
        // kGainLimitDb. NaN columns have no say in the axis.
        if (!std::isnan(r)) most = std::max(most, r), least = std::min(least, r);
    }
    // Whole steps of 6 dB: a deepest reduction of 13.2 gives an axis to 18, one of 100 stops at
    // 48.
    most = std::min(kGainLimitDb, 6.0 * std::ceil(most / 6.0));
    least = std::max(-kGainLimitDb, 6.0 * std::floor(least / 6.0));

    const double end = columns.empty() ? 0.0 : seconds(columns.back().end, labels);
    // An empty run still gets an axis of one second, so that the time scale does not have zero
    // length.
    const double span = end > 0 ? end : 1.0;
    p.levels = svg::make_frame(kLeft, kLevelsTop, kPlotWidth, kLevelsHeight, 0, span, lo, hi);
    // Reduction grows downwards from 0 at the top.
    p.gain = svg::make_frame(kLeft, kGainTop, kPlotWidth, kGainHeight, 0, span, most, least);
    p.time_ticks = svg::ticks(0, span);
    return p;
}

void heading(svg::Writer &w, const RunPicture &p) {
    const Labels &l = p.labels;
    w.text_element("title", {}, "levelride run: " + l.input);
    w.text_element("desc", {},
                   "Input and output peak level per column (dBFS), the gain reduction per column "
                   "(dB: -20 log10 of the smallest smoothed gain factor applied in it) and the "
                   "region of the static curve that most gain computations of the column fell "
                   "in, over time in seconds. Polylines of class input-peak, output-peak and "
                   "gain-reduction carry their value axis in lc:y (its two ends: value, pixel, value, "
                   "pixel).");
    // Drawn before everything else, since later elements are painted over earlier ones.
    w.element("rect", {{"width", "100%"}, {"height", "100%"}, {"fill", "#ffffff"}});
    w.text(kWidth / 2, 28, "What levelride did: " + l.input,
           {{"text-anchor", "middle"}, {"font-size", 18.0}, {"font-weight", "bold"}});
    char facts[160];
    // Only numbers go into the fixed buffer; the parameters' name, which can have any length, is
    // joined to it as a string below.
    std::snprintf(facts, sizeof facts, "%d Hz, %d channel%s, %s s; %zu columns", l.rate,
                  l.channels, l.channels == 1 ? "" : "s",
                  svg::label(p.columns.empty() ? 0.0 : seconds(p.columns.back().end, l)).c_str(),
                  p.columns.size());
    w.text(kWidth / 2, 48, "parameters: " + l.params + "; " + facts,
           {{"text-anchor", "middle"}, {"font-size", 13.0}});
}

// Input peak as a filled area, output peak as a line, thresholds across.
void level_panel(svg::Writer &w, const RunPicture &p) {
    const svg::Frame &f = p.levels;
    svg::grid(w, f, p.time_ticks, svg::ticks(f.y.v0, f.y.v1, 8));
    std::vector<std::pair<double, double>> area = steps(p.columns, f, p.labels, input_dbfs);
    // front() and back() need at least one point. The two corners added on the frame's bottom,
    // right then left, close the curve into an area.
    if (!area.empty()) {
        std::vector<std::pair<double, double>> closed = area;
        closed.emplace_back(area.back().first, f.bottom());
        closed.emplace_back(area.front().first, f.bottom());
        w.element("polygon", {{"fill", kInputFill}, {"fill-opacity", kInputOpacity},
                              {"points", svg::points(closed)}});
    }
    w.element("polyline", {{"class", "input-peak"}, map_attr("lc:y", f.y), {"fill", "none"},
                           {"stroke", "#42a5f5"}, {"stroke-width", 0.8},
                           {"points", svg::points(area)}});
    w.element("polyline", {{"class", "output-peak"}, map_attr("lc:y", f.y), {"fill", "none"},
                           {"stroke", kOutputStroke}, {"stroke-width", 1.4},
                           {"stroke-linejoin", "round"},
                           {"points", svg::points(steps(p.columns, f, p.labels, output_dbfs))}});
    // The short-term loudness where it was measured (LUFS on the same dB axis).
    const struct {
        const char *cls;
        double (*value)(const Column &);
        const char *stroke;
    } loudness_lines[] = {{"input-shortterm", input_shortterm, kInputLoudness},
                          {"output-shortterm", output_shortterm, kOutputLoudness}};
    for (const auto &l : loudness_lines) {
        if (!measured(p.columns, l.value)) continue;
        w.element("polyline", {{"class", l.cls}, map_attr("lc:y", f.y), {"fill", "none"},
                               {"stroke", l.stroke}, {"stroke-width", 1.4},
                               {"points", svg::points(steps(p.columns, f, p.labels, l.value))}});
    }
    // The axis makes room below the ceiling but not above it, so with peaks up to 0 dBFS a ceiling
    // of 1 dBTP has no line here, though the legend still lists it.
    if (std::isfinite(p.labels.ceiling_dbtp) && p.labels.ceiling_dbtp >= f.y.v0 &&
        p.labels.ceiling_dbtp <= f.y.v1) {
        const double y = f.y(p.labels.ceiling_dbtp);
        w.element("line", {{"class", "ceiling"}, {"lc:dbtp", svg::exact(p.labels.ceiling_dbtp)},
                           {"x1", f.left}, {"y1", y}, {"x2", f.right()}, {"y2", y},
                           {"stroke", kCeilingStroke}, {"stroke-width", 1.2}});
        w.text(f.right() + 5, y - 1, "ceiling", {{"font-size", 11.0}, {"fill", kCeilingStroke}});
        w.text(f.right() + 5, y + 11, svg::label(p.labels.ceiling_dbtp) + " dBTP",
               {{"font-size", 10.0}, {"fill", kCeilingStroke}});
    }
    // Named in the right margin, clear of the curves.
    for (const Threshold &t : p.thresholds) {
        const double y = f.y(t.dbfs);
        w.element("line", {{"class", "threshold"}, {"lc:name", t.name},
                           {"lc:dbfs", svg::exact(t.dbfs)}, {"x1", f.left}, {"y1", y},
                           {"x2", f.right()}, {"y2", y}, {"stroke", "#424242"},
                           {"stroke-width", 1.0}, {"stroke-dasharray", "5 3"}});
        w.text(f.right() + 5, y - 1, t.region, {{"font-size", 11.0}, {"fill", "#212121"}});
        w.text(f.right() + 5, y + 11, svg::label(t.dbfs) + " dBFS",
               {{"font-size", 10.0}, {"fill", "#616161"}});
    }
    // The border is drawn after the curves, so that they do not cover its edge.
    svg::border(w, f);
    svg::tick_labels(w, f, "left", svg::ticks(f.y.v0, f.y.v1, 8));
    svg::axis_title(w, f, "left",
                    measured(p.columns, input_shortterm) ? "peak (dBFS), short-term loudness (LUFS)"
                                                         : "peak level (dBFS)",
                    50);
}

// Gain reduction as a filled area hanging from 0 dB.
void gain_panel(svg::Writer &w, const RunPicture &p) {
    const svg::Frame &f = p.gain;
    // The frame's v0 is the deepest reduction and v1 the least, so they are swapped to give the
    // ticks an ascending range.
    const std::vector<double> y_ticks = svg::ticks(f.y.v1, f.y.v0, 5);
    svg::grid(w, f, p.time_ticks, y_ticks);
    // Per column the range of the reduction, light: from the least (the
    // largest gain at a block's end) to the deepest (the smallest gain the
    // computations reached, the line on its edge); and the median of the
    // block ends, dark. A long file's columns hold minutes each: the range
    // keeps a short deep event visible, the median shows what the gain
    // mostly was.
    const std::vector<std::pair<double, double>> line =
        steps(p.columns, f, p.labels, column_reduction);
    if (!line.empty()) {
        std::vector<std::pair<double, double>> closed = line;
        const std::vector<std::pair<double, double>> least =
            steps(p.columns, f, p.labels, column_least_reduction);
        // The second edge is added backwards, from right to left, so the outline goes round the
        // range; in the same order as the first it would cross itself.
        closed.insert(closed.end(), least.rbegin(), least.rend());
        w.element("polygon", {{"class", "gain-range"}, {"fill", kGainFill},
                              {"fill-opacity", kGainOpacity}, {"points", svg::points(closed)}});
    }
    w.element("polyline", {{"class", "gain-reduction"}, map_attr("lc:y", f.y), {"fill", "none"},
                           {"stroke", kGainFill}, {"stroke-width", 0.8},
                           {"points", svg::points(line)}});
    w.element("polyline", {{"class", "gain-median"}, map_attr("lc:y", f.y), {"fill", "none"},
                           {"stroke", kGainMedianStroke}, {"stroke-width", 1.5},
                           {"points", svg::points(steps(p.columns, f, p.labels,
                                                         column_median_reduction))}});
    svg::border(w, f);
    svg::tick_labels(w, f, "left", y_ticks);
    svg::axis_title(w, f, "left", "gain reduction (dB)", 50);
}

// One band per run of columns with the same dominant region.
void region_strip(svg::Writer &w, const RunPicture &p) {
    const svg::Frame &f = p.gain;
    size_t i = 0;
    while (i < p.columns.size()) {
        const DRCRegion r = dominant(p.columns[i]);
        // j runs to the first column with another region, so columns i to j - 1 form one band.
        // Limiter, limiter, linear gives two rectangles, and a long run with few changes stays
        // small.
        size_t j = i + 1;
        while (j < p.columns.size() && dominant(p.columns[j]) == r) ++j;
        const double x0 = f.x(seconds(p.columns[i].start, p.labels));
        const double x1 = f.x(seconds(p.columns[j - 1].end, p.labels));
        // NONE has no style of its own, so the pointer is null and the band becomes white with the
        // id "none".
        const svg::RegionStyle *st = r == DRC_REGION_NONE ? nullptr : &svg::region_style(r);
        w.element("rect", {{"class", "region"}, {"lc:region", st != nullptr ? st->id : "none"},
                           {"lc:from", svg::exact(seconds(p.columns[i].start, p.labels))},
                           {"lc:to", svg::exact(seconds(p.columns[j - 1].end, p.labels))},
                           {"x", x0}, {"y", kStripTop}, {"width", x1 - x0},
                           {"height", kStripHeight},
                           {"fill", st != nullptr ? st->fill : "#ffffff"}});
        i = j;
    }
    w.text(kLeft - 6, kStripTop + 10, "region", {{"text-anchor", "end"}, {"font-size", 11.0}});
    // A copy of the gain frame with its own top and height: the time scale stays the same, so the
    // ticks below the strip also line up with both panels.
    svg::Frame strip = f;
    strip.top = kStripTop;
    strip.height = kStripHeight;
    svg::tick_labels(w, strip, "bottom", p.time_ticks);
    svg::axis_title(w, strip, "bottom", "time (s)", 36);
}

void legend(svg::Writer &w, const RunPicture &p) {
    // This is 648, and the rows at y + 22 and y + 44 are at 670 and 692, which fits the picture's
    // height of 720. Another row would need a taller picture.
    const double y = kStripTop + kStripHeight + 70;
    w.open("g", {{"font-size", 12.0}, {"fill", "#212121"}});
    svg::Swatch input;
    input.fill = kInputFill;
    input.fill_opacity = kInputOpacity;
    // Each call returns where the next entry starts, so a row is built by handing x along; a new
    // row starts again at kLeft.
    double x = svg::legend_entry(w, kLeft, y, input, "input peak");
    svg::Swatch output;
    output.stroke = kOutputStroke;
    x = svg::legend_entry(w, x, y, output, "output peak");
    svg::Swatch gain;
    gain.fill = kGainFill;
    gain.fill_opacity = kGainOpacity;
    x = svg::legend_entry(w, x, y, gain, "gain reduction: range");
    svg::Swatch median;
    median.stroke = kGainMedianStroke;
    x = svg::legend_entry(w, x, y, median, "median");
    svg::Swatch threshold;
    threshold.stroke = "#424242";
    threshold.stroke_width = 1.0;
    threshold.dash = "5 3";
    x = svg::legend_entry(w, x, y, threshold, "thresholds (limiter on the peak, the others on RMS)");
    if (measured(p.columns, input_shortterm)) {
        svg::Swatch in_loudness;
        in_loudness.stroke = kInputLoudness;
        x = svg::legend_entry(w, kLeft, y + 44, in_loudness, "input short-term loudness");
        svg::Swatch out_loudness;
        out_loudness.stroke = kOutputLoudness;
        x = svg::legend_entry(w, x, y + 44, out_loudness, "output short-term loudness");
    }
    if (std::isfinite(p.labels.ceiling_dbtp)) {
        svg::Swatch ceiling;
        ceiling.stroke = kCeilingStroke;
        // Continues the third row after the loudness entries, or starts it if there are none.
        svg::legend_entry(w, measured(p.columns, input_shortterm) ? x : kLeft, y + 44, ceiling,
                          "true-peak ceiling");
    }
    x = kLeft;
    for (const svg::RegionStyle &st : svg::kRegionStyles) {
        svg::Swatch band;
        band.fill = st.fill;
        band.fill_opacity = 1.0;  // the region strip's bands are opaque
        x = svg::legend_entry(w, x, y + 22, band, st.label);
    }
    w.close();
}

std::string number(double v) {
    // Spelled out here because printf may write a NaN with a sign or otherwise, depending on the
    // library; readers of the trace can rely on these three forms.
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.10g", v);
    return buf;
}

}  // namespace

// The parts are drawn in order from the background to the legend, and all of them take their
// scales from the one RunPicture, so the panels agree on time and range.
std::string render_svg(const std::vector<Column> &columns, const DRCvar &dy, const Labels &labels) {
    const RunPicture p = make_picture(columns, dy, labels);
    svg::Writer w(kWidth, kHeight,
                  {{"xmlns:lc", "urn:x-soundkit:levelride-plot"},
                   {"lc:columns", std::to_string(columns.size())}});
    heading(w, p);
    level_panel(w, p);
    gain_panel(w, p);
    region_strip(w, p);
    legend(w, p);
    return w.finish();
}

std::string render_csv(const std::vector<Column> &columns, const Labels &labels) {
    std::string s =
        "start_s,end_s,input_peak_dbfs,output_peak_dbfs,gain_reduction_db,"
        "limiter,compressor,linear,expander,noise_gate,no_region,input_shortterm_lufs,"
        "output_shortterm_lufs\n";
    // 96 characters a row is only an estimate to avoid repeated growth; longer rows still fit, as
    // the string grows as needed.
    s.reserve(s.size() + columns.size() * 96);
    for (const Column &c : columns) {
        // Values go out unclamped, unlike in the picture: a silent column has a peak of -inf and a
        // column without a gain has nan. The order must match the header line above.
        s += number(seconds(c.start, labels)) + ',' + number(seconds(c.end, labels)) + ',' +
             number(dbfs(c.peak_in)) + ',' + number(dbfs(c.peak_out)) + ',' +
             number(reduction_db(c.min_gain));
        // The regions are listed by name to follow the header's column order, so the trace does
        // not depend on how the enumeration is numbered.
        for (DRCRegion r : {DRC_REGION_LIMITER, DRC_REGION_COMPRESSOR, DRC_REGION_LINEAR,
                            DRC_REGION_EXPANDER, DRC_REGION_NOISE_GATE, DRC_REGION_NONE}) {
            s += ',' + std::to_string(c.computations[r]);
        }
        s += ',' + number(c.shortterm_in) + ',' + number(c.shortterm_out) + '\n';
    }
    return s;
}

}  // namespace runplot
