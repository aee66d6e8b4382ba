// SPDX-License-Identifier: ISC
// levelride's --plot FILE and --trace FILE: the run recorded from the blocks
// as they pass (no second read of the input) and written, each through the
// front end's atomic outputs, once the stream has ended, and committed
// together with the audio output.
#ifndef SOUNDKIT_RUN_PLOT_OUTPUTS_H
#define SOUNDKIT_RUN_PLOT_OUTPUTS_H

#include <cmath>
#include <memory>
#include <string>

#include <soundkit/dynamics.h>

#include "frontend.h"
#include "run_plot.h"

namespace runplot {

// The names given to --plot and --trace, checked once the command line is
// read: an empty one is a usage error (1, reported), a picture named .png or
// .pdf is warned about (it holds SVG whatever its name). -1: go on.
int check_names(bool plot_given, const std::string &plot, bool trace_given,
                const std::string &trace);

class Outputs {
public:
    // The picture's and the trace's names ("": not wanted), and the run's
    // files, which neither may name.
    void want(const std::string &plot, const std::string &trace, const std::string &input,
              const std::string &output, const std::string &params);
    // A picture or a trace is wanted.
    bool wanted() const { return !plot_.empty() || !trace_.empty(); }
    // The true-peak ceiling of the run, drawn as a line (NaN: none).
    void ceiling(double dbtp) { ceiling_dbtp_ = dbtp; }
    // The observer to put in the run's request (none when nothing is wanted).
    frontend::BlockObserver observer();
    // Once the processor is set up for the input: refuses a picture or trace
    // that names one of the run's files or cannot be created (the failure in
    // *result, false), and starts recording.
    bool start(DRCvar *dy, const SF_INFO &info, frontend::RunResult *result);
    // At the end of the stream, before the processor's statistics are read.
    void finish();
    // The picture and the trace as the run's side outputs (to put in its
    // request): written whole once the stream has ended, put in place with
    // the audio output, removed after any failure; a failure to write them
    // is the run's own ("Error: Could not write output file" naming the
    // picture or the trace), and no file of the run is replaced.
    frontend::SideOutputs side_outputs();

private:
    bool write(frontend::RunResult *result);
    bool commit(frontend::RunResult *result);
    void discard();

    std::string plot_, trace_, input_, output_, params_;
    frontend::Output plot_out_, trace_out_;
    std::unique_ptr<Recorder> recorder_;
    DRCvar settings_ = {};  // the thresholds drawn
    Labels labels_;
    double ceiling_dbtp_ = NAN;
};

}  // namespace runplot

#endif  // SOUNDKIT_RUN_PLOT_OUTPUTS_H
