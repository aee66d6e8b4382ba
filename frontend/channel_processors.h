// SPDX-License-Identifier: ISC
// One dynamics processor per channel of an interleaved stream (the keyed
// file's stereo_link = dual): each block is split into its channels, each
// channel goes through its own processor as a mono stream would, and the
// results are interleaved again into the caller's buffer. Each channel thus
// has its own detectors, gain and look-ahead line; with the settings
// converted for one channel, every channel's output is what the processor
// gives on that channel alone, sample for sample.
//
// Allocation-free per block: the split buffers and the look-ahead lines are
// made by channel_processors_start. The gain figures are gathered per
// channel and merged (the smallest gain of any channel, at its frame).
#ifndef SOUNDKIT_FRONTEND_CHANNEL_PROCESSORS_H
#define SOUNDKIT_FRONTEND_CHANNEL_PROCESSORS_H

#include <vector>

#include <soundkit/dynamics.h>

#include "gain_watch.h"
#include "params.h"

namespace frontend {

struct ChannelProcessors {
    int channels = 0;
    int most_frames = 0;             // frames per channel the split buffers hold
    std::vector<DRCvar> dy;          // one per channel
    std::vector<GainWatch> gain;     // one per channel
    std::vector<double> split_in;    // most_frames per channel, channel after channel
    std::vector<double> split_out;
};

// Sets up `channels` processors with the same one-channel parameters and
// makes their look-ahead lines and the split buffers for blocks of up to
// `most_samples` interleaved samples. false: no memory (nothing is left to
// release).
bool channel_processors_start(ChannelProcessors *cp, const LevelrideParams &mono, int channels,
                              int most_samples);

// Processes `length` interleaved samples (whole frames; 0: the drain, one
// block of silence per channel of the same length is what the caller
// passes instead) into `out`, which must hold as many samples as the
// linked processor would give. Returns the samples written, -1 on an
// invalid record.
int channel_processors_process(ChannelProcessors *cp, const double *in, int length, double *out);

// The block just processed was (not) the drain (as gain_watch_observed).
void channel_processors_observed(ChannelProcessors *cp, bool drain);

// The gain figures of all channels as one, their positions as indices of
// the interleaved stream (frame * channels + channel); and the gain
// computations summed over the channels.
GainFigures channel_processors_figures(const ChannelProcessors &cp);
void channel_processors_computations(const ChannelProcessors &cp, long long computations[6]);

// Frees the look-ahead lines.
void channel_processors_release(ChannelProcessors *cp);

}  // namespace frontend

#endif
