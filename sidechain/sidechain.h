// SPDX-License-Identifier: ISC
/* The key stream of a side chain, as levelride --key and the plugin's key
 * input build it for dynamics_process_keyed: the key's channels mapped onto
 * the programme's interleaved stream, and an optional high-pass filter on
 * the key (so that a kick's low end does not pump a whole mix).
 *
 * Channel mapping, key of K channels onto a programme of C channels, per
 * frame:
 *   K == C          channel c keys channel c;
 *   K == 1          the key's one channel keys every channel;
 *   otherwise       the mean of the key's K channels keys every channel.
 * (The processor's detectors are linked over the interleaved stream, so the
 * mapping only decides what the one detector hears.)
 *
 * Allocation-free: the caller owns every buffer and the filter's state. */
#ifndef SOUNDKIT_SIDECHAIN_H
#define SOUNDKIT_SIDECHAIN_H

#ifdef __cplusplus
extern "C" {
#endif

/* `frames` frames of a K-channel key (interleaved) onto `frames` frames of
 * C channels in out (interleaved), by the rule above. */
void sidechain_map(const double *key, int key_channels, int frames, int channels, double *out);

/* A second-order Butterworth high-pass (Q = 1/sqrt 2) per channel of an
 * interleaved stream, in direct form I. hz <= 0 (or at or above half the
 * rate) leaves the key as it is. */
typedef struct {
    int active;            /* 0: the filter passes the key unchanged */
    double b0, b1, b2;     /* feed-forward coefficients */
    double a1, a2;         /* feedback coefficients (a0 = 1) */
} SidechainHighpass;

#define SIDECHAIN_MAX_CHANNELS 64
/* The filter's memory: the last two inputs and outputs of each channel. */
typedef struct {
    double x1[SIDECHAIN_MAX_CHANNELS], x2[SIDECHAIN_MAX_CHANNELS];
    double y1[SIDECHAIN_MAX_CHANNELS], y2[SIDECHAIN_MAX_CHANNELS];
} SidechainHighpassState;

void sidechain_highpass_init(SidechainHighpass *filter, double hz, double rate);
void sidechain_highpass_reset(SidechainHighpassState *state);

/* Filters `frames` frames of `channels` (at most SIDECHAIN_MAX_CHANNELS)
 * interleaved samples in place. A non-finite sample is passed through and
 * not fed to the filter's memory, so that it cannot stay in it. */
void sidechain_highpass_run(const SidechainHighpass *filter, SidechainHighpassState *state,
                            double *x, int frames, int channels);

#ifdef __cplusplus
}
#endif

#endif /* SOUNDKIT_SIDECHAIN_H */
