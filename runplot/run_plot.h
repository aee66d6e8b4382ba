// SPDX-License-Identifier: ISC
// What the dynamics processor did to a stream, decimated to a bounded number
// of columns as the stream passes (one pass, nothing kept per sample), and
// drawn as an SVG picture or written as CSV.
//
// Per column: the input's and the output's peak (largest |x| of the finite
// samples), the smallest smoothed gain factor applied (from the processor's
// statistics, reset per column), and the gain computations by region. Time
// is counted in samples of the interleaved stream, as the processor counts
// it; the output lags the input by the look-ahead.
#ifndef SOUNDKIT_RUN_PLOT_H
#define SOUNDKIT_RUN_PLOT_H

#include <cmath>
#include <string>
#include <vector>

#include <soundkit/dynamics.h>

#include "stream_loudness.h"

namespace runplot {

// At most this many columns: a ten-hour file draws as light as a short one.
constexpr int kMaxColumns = 1000;
// The gain at each block's end is counted per column in bins of this many
// dB of reduction, up to kGainBins of them (deeper ones in the last): the
// column's median and its least reduction, so that a long file's panel
// shows what the gain mostly was and not only its deepest moment.
constexpr double kGainBinDb = 0.25;
constexpr int kGainBins = 200;

// Columns are whole multiples of the file pair's block (256 samples), so
// that reading the statistics after each block splits the gain exactly at
// column boundaries.
constexpr long long kColumnQuantum = 256;

struct Column {
    long long start;     // first stream sample
    long long end;       // one past the last
    double peak_in;      // largest |x| of the finite input samples; 0 if none
    double peak_out;     // the same for the output
    double min_gain;     // smallest smoothed gain factor applied in it
    long long computations[6];  // gain computations by DRCRegion
    // The short-term (3 s) loudness of the input and the output at the
    // column's end (to within a block), LUFS; -inf for silence, NaN when
    // not measured.
    double shortterm_in = NAN;
    double shortterm_out = NAN;
    // The smoothed gain at the end of each block whose detectors ended in
    // the column: the largest (least reduction) and their count by bin of
    // reduction (kGainBinDb wide; a gain above 1 in the first bin).
    double max_gain = NAN;
    unsigned gain_bins[kGainBins] = {};
};

// A column's median reduction (dB) from its block-end gains, to within a
// bin; NaN when no block ended in it.
double median_reduction_db(const Column &c);

// Collects the columns of one stream from the blocks the processor handled.
class Recorder {
public:
    // `dy`: the processor of the run. Its statistics are read and reset per
    // column while the stream passes, and hold the whole stream's again once
    // finish() has run: call it before anything else reads them.
    // `expected_samples`: the input's length in samples, or <= 0 if unknown
    // (the columns then widen as the stream grows).
    Recorder(DRCvar *dy, long long expected_samples);

    // Measures the short-term loudness of both streams too (a stream of
    // `rate` frames per second and `channels` channels); false when the
    // meters cannot be set up.
    bool measure_loudness(int rate, int channels);

    // One processed block (in: nullptr during the drain, whose detectors
    // see out_length samples of silence).
    void observe(const double *in, int in_length, const double *out, int out_length);
    // Ends the stream: closes the last column and restores the statistics.
    void finish();

    const std::vector<Column> &columns() const { return columns_; }

private:
    Column &column(long long index);
    void peaks(const double *x, int n, long long *position, bool output);
    void close_gain_columns(long long through, bool all);
    void widen_for(long long samples);
    void loudness(const double *x, int n, long long before, long long after, bool output);

    DRCvar *dy_;
    long long width_;  // samples per column
    std::vector<Column> columns_;
    long long in_pos_ = 0;
    long long out_pos_ = 0;
    long long gain_pos_ = 0;          // stream index of the detectors
    long long gain_column_ = 0;       // the column whose gain is being gathered
    double carried_gain_ = 1.0;       // the gain in force at its start
    long long counts_at_start_[6] = {};
    double overall_min_ = 1.0;        // the stream's statistics, restored at the end
    long long overall_min_at_ = 0;
    bool finished_ = false;
    bool loudness_ = false;
    loudness::StreamLoudness loudness_in_, loudness_out_;
};

// How the picture is labelled.
struct Labels {
    std::string input;   // the input file, shown in the title
    std::string params;  // the parameters file
    int rate = 0;        // frames per second
    int channels = 0;
    double ceiling_dbtp = NAN;  // the true-peak ceiling, drawn as a line (NaN: none)
};

// The picture: input and output peak (dBFS) over time with the thresholds as
// labelled lines, the short-term loudness of both (LUFS) where measured, the
// ceiling, the gain reduction (dB) on its own axis, and the regions
// the curve passed through, time in seconds.
std::string render_svg(const std::vector<Column> &columns, const DRCvar &dy, const Labels &labels);

// The same data, one row per column, after a header row.
std::string render_csv(const std::vector<Column> &columns, const Labels &labels);

// 20*log10 of an amplitude (-inf for 0); -20*log10 of a gain factor.
double dbfs(double amplitude);
double reduction_db(double gain);

}  // namespace runplot

#endif  // SOUNDKIT_RUN_PLOT_H
