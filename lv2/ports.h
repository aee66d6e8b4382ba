// SPDX-License-Identifier: ISC
/* The ports of the kit's dynamics plugins, shared by the plugin and by the
 * program that writes the bundle's Turtle description, so that the two can
 * never disagree on an index.
 *
 * Index 0 ... KEY_COUNT-1: the settings, in the order of keyed_keys[] (their
 * symbols are the keys of the keyed parameters file). Then the bypass
 * switch, the latency and the gain-reduction meter, and the audio: the
 * inputs first, then the outputs, one per channel. The ports added since
 * come after the audio, so that the earlier ones keep their indices in
 * saved sessions: the input and output level meters, and in the side-chain
 * plugins the side chain's switch and key high-pass, and the key's audio
 * inputs (one per channel, lv2:isSideChain); then, in every plugin, the
 * true-peak ceiling and the output's true-peak meter (port_ceiling); last,
 * in the stereo plugins only, the stereo link (port_stereo_link). */
#ifndef SOUNDKIT_LV2_PORTS_H
#define SOUNDKIT_LV2_PORTS_H

#include "keyed.h"

enum {
    PORT_ENABLE = KEY_COUNT,  /* lv2:enabled: 1 processes, 0 passes the input delayed */
    PORT_LATENCY,             /* output: the look-ahead in frames */
    PORT_GAIN_REDUCTION,      /* output: largest reduction of the last block, dB */
    PORT_AUDIO                /* first audio input; outputs follow the inputs */
};

/* The ports after the audio, from PORT_AUDIO + 2 * channels on. */
enum {
    EXTRA_INPUT_LEVEL = 0,    /* output: the input's peak over the last block, dBFS */
    EXTRA_OUTPUT_LEVEL,       /* output: the output's peak over the last block, dBFS */
    EXTRA_SIDECHAIN,          /* 1: the detectors hear the key input instead of the input */
    EXTRA_KEY_HIGHPASS,       /* Hz: high-pass on the key (0: off) */
    EXTRA_KEY_AUDIO           /* the key's first audio input; one per channel */
};

static inline int port_extra(int channels, int extra) { return PORT_AUDIO + 2 * channels + extra; }

/* The ceiling's ports, after everything else a plugin has. */
enum {
    CEILING_DBTP = 0,  /* dBTP: the true-peak ceiling after the processor (its top value: off) */
    CEILING_TRUE_PEAK  /* output: the output's true peak over the last block, dBTP */
};
static inline int port_ceiling(int channels, int sidechain, int which) {
    return port_extra(channels, sidechain ? EXTRA_KEY_AUDIO + channels : EXTRA_SIDECHAIN) + which;
}

/* The stereo plugins' stereo link, after the ceiling's ports: 0 linked (one
 * detector over the interleaved pair, as levelride's default), 1 dual (each
 * channel its own processor, as stereo_link = dual in a keyed file). */
static inline int port_stereo_link(int sidechain) {
    return port_ceiling(2, sidechain, CEILING_TRUE_PEAK) + 1;
}

/* The ceiling control's range: -30 ... 0 dBTP are ceilings, anything above
 * 0 (the top value, the default) is off. Off, nothing of the limiter runs
 * and the latency is the processor's alone; on, the limiter adds its own. */
#define SOUNDKIT_LV2_CEILING_MIN_DBTP -30.0
#define SOUNDKIT_LV2_CEILING_OFF_DBTP 0.5

/* The bundle's plugins; URIs are their identity to every host and session. */
#define SOUNDKIT_LV2_URI "urn:soundkit:lv2:dynamics"
#define SOUNDKIT_LV2_MONO_URI SOUNDKIT_LV2_URI "-mono"
#define SOUNDKIT_LV2_STEREO_URI SOUNDKIT_LV2_URI "-stereo"
/* The same with a side chain (the key's ports after the meters). Separate
 * plugins, so that hosts which connect every audio input to the file's
 * channels (lv2apply) keep the plain ones as they were. */
#define SOUNDKIT_LV2_MONO_SC_URI SOUNDKIT_LV2_URI "-mono-sidechain"
#define SOUNDKIT_LV2_STEREO_SC_URI SOUNDKIT_LV2_URI "-stereo-sidechain"

/* The key high-pass's range in Hz. */
#define SOUNDKIT_LV2_KEY_HIGHPASS_MAX_HZ 1000.0

/* The bypass crossfade and the fade around a change of look-ahead. */
#define SOUNDKIT_LV2_FADE_MS 5.0

/* The gain-reduction meter's full scale in dB. A deeper reduction (a gate
 * closing on silence drives the gain to 0, an infinite reduction) reads as
 * full scale. */
#define SOUNDKIT_LV2_METER_MAX_DB 40.0

/* The level meters' range in dBFS; a peak below the floor (silence) reads
 * as the floor. */
#define SOUNDKIT_LV2_LEVEL_FLOOR_DB -80.0
#define SOUNDKIT_LV2_LEVEL_MAX_DB 6.0

/* The sample rates the plugin runs at; instantiate() refuses others, so that
 * the latency port's declared range holds (the largest look-ahead at the
 * highest rate). */
#define SOUNDKIT_LV2_MIN_RATE 1000.0
#define SOUNDKIT_LV2_MAX_RATE 384000.0

/* Where a logarithmic slider of a time starts, in ms: a log scale cannot
 * reach 0. The plugin still takes 0 (the keyed minimum) from a preset, a
 * saved session or a host that sends it. */
#define SOUNDKIT_LV2_LOOKAHEAD_SLIDER_MIN_MS 0.1
#define SOUNDKIT_LV2_ATTACK_SLIDER_MIN_MS 0.01
#define SOUNDKIT_LV2_RELEASE_SLIDER_MIN_MS 1.0
#define SOUNDKIT_LV2_RMS_SLIDER_MIN_MS 0.1

#endif /* SOUNDKIT_LV2_PORTS_H */
