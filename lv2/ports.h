// SPDX-License-Identifier: ISC
/* The ports of the kit's dynamics plugins, shared by the plugin and by the
 * program that writes the bundle's Turtle description, so that the two can
 * never disagree on an index.
 *
 * Index 0 ... KEY_COUNT-1: the fifteen settings, in the order of keyed_keys[]
 * (their symbols are the keys of the keyed parameters file). Then the
 * bypass switch, the two outputs for the host, and the audio: the inputs
 * first, then the outputs, one per channel. */
#ifndef SOUNDKIT_LV2_PORTS_H
#define SOUNDKIT_LV2_PORTS_H

#include "keyed.h"

enum {
    PORT_ENABLE = KEY_COUNT,  /* lv2:enabled: 1 processes, 0 passes the input delayed */
    PORT_LATENCY,             /* output: the look-ahead in frames */
    PORT_GAIN_REDUCTION,      /* output: largest reduction of the last block, dB */
    PORT_AUDIO                /* first audio input; outputs follow the inputs */
};

/* The bundle's plugins; URIs are their identity to every host and session. */
#define SOUNDKIT_LV2_URI "urn:soundkit:lv2:dynamics"
#define SOUNDKIT_LV2_MONO_URI SOUNDKIT_LV2_URI "-mono"
#define SOUNDKIT_LV2_STEREO_URI SOUNDKIT_LV2_URI "-stereo"

/* The bypass crossfade and the fade around a change of look-ahead. */
#define SOUNDKIT_LV2_FADE_MS 5.0

/* The meter's range in dB (a reduction; the gate can reach far below). */
#define SOUNDKIT_LV2_METER_MAX_DB 100.0

#endif /* SOUNDKIT_LV2_PORTS_H */
