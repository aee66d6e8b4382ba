// SPDX-License-Identifier: ISC
// One processor per channel; see channel_processors.h.
#include "channel_processors.h"

#include <algorithm>

#include "dynamics_internal.h"

namespace frontend {

// Runs an interleaved stream through one independent DRCvar per channel. The start call sizes the
// buffers and prepares each record, and it must succeed before any processing, which takes its
// channel count and piece size from it. Each process call copies a piece into per-channel runs,
// processes them one by one and weaves the results back together, while a GainWatch beside each
// record follows the gain. The figures and computations are merged over the channels on request,
// and the computations must be read before the release, which empties the records they are summed
// from.
bool channel_processors_start(ChannelProcessors *cp, const LevelrideParams &p, int channels,
                              int most_samples) {
    cp->channels = channels;
    // At least one frame, since a piece of zero frames would never advance the loop in
    // channel_processors_process. 4096 samples in 2 channels give 2048 frames.
    cp->most_frames = std::max(1, most_samples / channels);
    cp->dy.assign(static_cast<size_t>(channels), DRCvar{});
    cp->gain.assign(static_cast<size_t>(channels), GainWatch{});
    const size_t buffer = static_cast<size_t>(cp->most_frames) * static_cast<size_t>(channels);
    cp->split_in.assign(buffer, 0.0);
    cp->split_out.assign(buffer, 0.0);
    for (int c = 0; c < channels; ++c) {
        int err = 0;
        DRCvar &dy = cp->dy[static_cast<size_t>(c)];
        dynamics_init(p.d, p.srr, p.at, p.rt, p.tav, p.nt, p.et, p.ct, p.lt, p.nr, p.er, p.cr,
                      p.lr, p.gf, p.h, &err, &dy);
        if (dynamics_prepare(&dy) != 0) {
            // Records 0 to c have been through dynamics_init, the later ones have not, so the
            // release stops at c. Clearing the vector makes a later channel_processors_release do
            // nothing.
            for (int k = 0; k <= c; ++k) dynamics_release(&cp->dy[static_cast<size_t>(k)]);
            cp->dy.clear();
            return false;
        }
    }
    return true;
}

int channel_processors_process(ChannelProcessors *cp, const double *in, int length, double *out) {
    const int channels = cp->channels;
    int written = 0;
    // In pieces of at most most_frames frames (a block is never longer than
    // the buffers were made for, but a piece more costs nothing).
    for (int done = 0; done < length || (length == 0 && done == 0);) {
        // With room for 4 frames, 2 channels and a length of 20, the pieces are 4, 4 and 2 frames.
        // The length must be whole frames: a lone leftover sample would give 0 frames and the loop
        // would not end.
        const int frames = std::min(cp->most_frames, (length - done) / channels);
        int produced = -1;
        for (int c = 0; c < channels; ++c) {
            double *chan_in = cp->split_in.data() + static_cast<size_t>(c) * cp->most_frames;
            double *chan_out = cp->split_out.data() + static_cast<size_t>(c) * cp->most_frames;
            const double *from = in + done + c;
            for (int i = 0; i < frames; ++i) chan_in[i] = from[static_cast<size_t>(i) * channels];
            DRCvar &dy = cp->dy[static_cast<size_t>(c)];
            GainWatch &gain = cp->gain[static_cast<size_t>(c)];
            // Begun on the first piece and ended on the last, so that a block cut into pieces
            // still counts as one.
            if (done == 0) gain_watch_begin(&dy, &gain);
            const int n = soundkit::process_keeping_curve(chan_in, nullptr, frames, &dy, chan_out);
            if (done + frames * channels >= length) gain_watch_end(&dy, n, &gain);
            // All channels must yield the same count, or their samples could not be interleaved
            // into frames.
            if (n < 0 || (produced >= 0 && n != produced)) return -1;
            produced = n;
        }
        for (int c = 0; c < channels; ++c) {
            const double *chan_out = cp->split_out.data() + static_cast<size_t>(c) * cp->most_frames;
            double *to = out + written + c;
            for (int i = 0; i < produced; ++i) to[static_cast<size_t>(i) * channels] = chan_out[i];
        }
        written += produced * channels;
        done += frames * channels;
        // An empty block still gets its one pass through every processor, then leaves here because
        // done cannot advance.
        if (length == 0) break;
    }
    return written;
}

void channel_processors_observed(ChannelProcessors *cp, bool drain) {
    for (GainWatch &gain : cp->gain) gain_watch_observed(&gain, drain);
}

GainFigures channel_processors_figures(const ChannelProcessors &cp) {
    GainFigures all;
    for (int c = 0; c < cp.channels; ++c) {
        const GainFigures &f = cp.gain[static_cast<size_t>(c)].figures;
        const auto merge = [&](bool seen, double gain, long long at, bool *all_seen,
                               double *all_gain, long long *all_at) {
            if (!seen) return;
            const long long index = at * cp.channels + c;
            // On equal gains the earlier stream position wins, whatever the channel order. Frame
            // 100 of channel 1 in a stereo stream has index 201.
            if (!*all_seen || gain < *all_gain || (gain == *all_gain && index < *all_at)) {
                *all_gain = gain;
                *all_at = index;
            }
            *all_seen = true;
        };
        merge(f.open_seen, f.open_min_gain, f.open_min_at, &all.open_seen, &all.open_min_gain,
              &all.open_min_at);
        merge(f.gate_seen, f.gate_min_gain, f.gate_min_at, &all.gate_seen, &all.gate_min_gain,
              &all.gate_min_at);
    }
    return all;
}

void channel_processors_computations(const ChannelProcessors &cp, long long computations[6]) {
    for (int r = 0; r < 6; ++r) computations[r] = 0;
    for (const DRCvar &dy : cp.dy) {
        for (int r = 0; r < 6; ++r) computations[r] += dy.stats.gain_computations[r];
    }
}

void channel_processors_release(ChannelProcessors *cp) {
    for (DRCvar &dy : cp->dy) dynamics_release(&dy);
    cp->dy.clear();
}

}  // namespace frontend
