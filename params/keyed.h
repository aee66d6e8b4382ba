// SPDX-License-Identifier: ISC
/* The dynamics processor's settings in milliseconds, dBFS and ratios, the
 * same on every sample rate and channel count. The keys are the names of the
 * keyed parameters file and the plugin's port symbols.
 *
 * Conversion to the fifteen parameters for a stream of `rate` frames per
 * second and `channels` interleaved channels:
 *   lookahead_ms  -> D    round(lookahead_ms * rate / 1000) * channels
 *   gain_interval -> SRR  as it is (a whole number >= 1)
 *   attack_ms, release_ms, rms_ms -> AT, RT, TAV
 *                         1 - exp(-1000 / (t * rate * channels)); t = 0 gives 1
 *                         (a time constant of t ms in samples of the stream)
 *   gate_db, expander_db, compressor_db, limiter_db -> NT, ET, CT, LT  dBFS / 2
 *   gate_ratio ... limiter_ratio -> NR, ER, CR, LR  as they are
 *   makeup_db     -> GF   dB / 2
 *   hysteresis    -> hyst as it is
 * The times apply per sample of the interleaved stream, where the detectors
 * run; the smoother steps once per gain_interval samples.
 */
#ifndef SOUNDKIT_KEYED_H
#define SOUNDKIT_KEYED_H

#include <stddef.h>

#include "params.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    KEY_LOOKAHEAD_MS = 0,
    KEY_GAIN_INTERVAL,
    KEY_ATTACK_MS,
    KEY_RELEASE_MS,
    KEY_RMS_MS,
    KEY_GATE_DB,
    KEY_EXPANDER_DB,
    KEY_COMPRESSOR_DB,
    KEY_LIMITER_DB,
    KEY_GATE_RATIO,
    KEY_EXPANDER_RATIO,
    KEY_COMPRESSOR_RATIO,
    KEY_LIMITER_RATIO,
    KEY_MAKEUP_DB,
    KEY_HYSTERESIS,
    KEY_COUNT
} KeyedKey;

/* One key: its name, its default, and the range a control (the plugin's
 * port) offers. The file form accepts values outside that range where the
 * processor can take them. */
typedef struct {
    const char *name;
    double default_value;
    double minimum;
    double maximum;
} KeyedKeyInfo;

/* The keys in the order of KeyedKey (the order of the fifteen parameters). */
extern const KeyedKeyInfo keyed_keys[KEY_COUNT];

/* The settings of the stages after the processor, which a keyed file may
 * hold beside the processor's keys (the fifteen-number form has none):
 *   ceiling_dbtp        the true-peak ceiling, dBTP (-30 ... 0); given, it
 *                       turns the ceiling on
 *   ceiling_release_ms  its release, ms (25 ... 10000)
 *   target_lufs         a loudness target, LUFS (-70 ... 0): given, levelride
 *                       brings the output's integrated loudness to it
 *   max_limiting_db     with a target, the most the ceiling may reduce the
 *                       peaks by to reach it, dB (0 ... 30) */
typedef enum {
    STAGE_KEY_CEILING_DBTP = 0,
    STAGE_KEY_CEILING_RELEASE_MS,
    STAGE_KEY_TARGET_LUFS,
    STAGE_KEY_MAX_LIMITING_DB,
    STAGE_KEY_COUNT
} KeyedStageKey;

/* The stage keys in the order of KeyedStageKey (minimum and maximum: the
 * range a file may give). */
extern const KeyedKeyInfo keyed_stage_keys[STAGE_KEY_COUNT];

/* How a stream of several channels is processed, the keyed file's
 * `stereo_link = linked | dual` (the fifteen-number form is always linked):
 *   linked  one processor over the interleaved stream of all channels: one
 *           detector, one gain for every channel
 *   dual    one processor per channel, each as if its channel were a mono
 *           stream of its own (the settings converted for one channel): its
 *           own detectors, gain and look-ahead line; the latency in frames
 *           is the same as linked's */
typedef enum {
    STEREO_LINKED = 0,
    STEREO_DUAL = 1
} KeyedStereoLink;

/* The word of a stereo link ("linked", "dual"). */
const char *keyed_stereo_link_name(KeyedStereoLink link);

typedef struct {
    double value[KEY_COUNT];       /* indexed by KeyedKey */
    double stage[STAGE_KEY_COUNT]; /* indexed by KeyedStageKey */
    unsigned stage_given;          /* the stage keys the text sets (bit 1 << KeyedStageKey) */
    int stereo_link;               /* a KeyedStereoLink (keyed_defaults: STEREO_LINKED) */
    int stereo_link_given;         /* 1: the text sets stereo_link */
} KeyedParams;

/* Every key at its default, no stage key given, linked. */
void keyed_defaults(KeyedParams *keyed);

/* The fifteen parameters that `keyed` means for a stream of `rate` frames
 * per second and `channels` channels (both >= 1). Converts only; checking
 * the result is the caller's. */
void keyed_convert(const KeyedParams *keyed, int rate, int channels, LevelrideParams *params);

/* One time constant in milliseconds as the weight per sample of a stream of
 * rate * channels samples per second: 1 - exp(-1000 / (ms * rate * channels)),
 * 1 for ms = 0. (Evaluated as -expm1(-x), which keeps every digit of the
 * small weights of long times.) */
double keyed_time_weight(double ms, int rate, int channels);

/* The inverse of keyed_convert: keyed settings that convert back to exactly
 * `params` for this stream where such settings exist, each written with as
 * few digits as that takes. Returns a mask of the keys
 * (bit 1 << KeyedKey) that have no exact equivalent; those hold the nearest
 * setting: a D that is not a whole number of frames, a time weight or a
 * level that no finite keyed value gives. */
unsigned keyed_from_params(const LevelrideParams *params, int rate, int channels,
                           KeyedParams *keyed);

/* Parses the text of a keyed file (`length` bytes, NULs allowed): one
 * `key = value` a line, blank lines and `#` comments (whole-line or after a
 * value); values are plain decimal numbers, but for stereo_link's word
 * (linked or dual). Keys left out keep the value
 * `keyed` holds on entry (call keyed_defaults first). `given`, if not NULL,
 * gets the mask of the processor's keys the text sets; the stage keys it
 * sets are added to keyed->stage_given. The values' ranges are not checked
 * here. Returns 0, or -1 with `error`
 * saying where and what, e.g. "line 3, attack_ms: '5ms' is not a number"
 * (`keyed` may then hold some of the text's values). */
int keyed_parse(const char *text, size_t length, KeyedParams *keyed, unsigned *given,
                char *error, size_t error_size);

/* The unit of a key's value as the man page and the messages name it:
 * "ms", "samples", "dBFS", "dB", "ratio" or "gain factor". */
const char *keyed_unit(KeyedKey key);

/* How a number written as text reads: the keyed form's values and the
 * programs' numeric options alike. */
typedef enum {
    DECIMAL_OK = 0,
    DECIMAL_NOT_PLAIN,  /* not a plain decimal number: an optional sign, digits with at
                           most one point (at least one digit), an optional exponent,
                           nothing else (no hexadecimal, inf, nan, white space or unit) */
    DECIMAL_NOT_FINITE  /* plain, but too large for a double ("1e400") */
} DecimalStatus;

/* Reads `text` whole as a plain decimal number into *value (written only on
 * DECIMAL_OK). */
DecimalStatus read_decimal(const char *text, double *value);

/* A parameters file as it stands, before it meets a stream. */
typedef struct {
    int keyed;              /* 1: the keyed form, in `settings`; 0: fifteen numbers */
    KeyedParams settings;   /* keyed: the file's settings, the keys it leaves out at
                               their defaults */
    unsigned given;         /* keyed: the mask of the keys the file sets */
    LevelrideParams fifteen; /* fifteen numbers: the values, checked */
} ParamsSettings;

/* Reads a parameters file of either form as params_load does, without a
 * stream: keyed settings are checked in their own terms only (every check
 * but the look-ahead limit, which depends on the stream), fifteen numbers
 * as they are. The report is params_load's. `settings` is written only on
 * PARAMS_OK. */
ParamsStatus params_load_settings(const char *path, ParamsSettings *settings,
                                  ParamsReport *report);

/* Checks keyed settings as params_load checks a keyed file's and converts
 * them for a stream of `rate` frames per second and `channels` channels into
 * `params` (written only on PARAMS_OK, and not at all when `params` is NULL).
 * With rate and channels both 0, only the checks that hold for every stream.
 * The report's detail names the file "settings". */
ParamsStatus params_check_keyed(const KeyedParams *keyed, int rate, int channels,
                                LevelrideParams *params, ParamsReport *report);

/* Checks fifteen values as params_load checks a fifteen-number file's; rate
 * and channels (0 if not known) only make the details concrete. The
 * report's detail names the file "parameters". */
ParamsStatus params_check_fifteen(const LevelrideParams *params, int rate, int channels,
                                  ParamsReport *report);

/* Keyed settings as the text of a keyed file: one `key = value` line per key
 * in the order of KeyedKey, then one per stage key the settings give and a
 * stereo_link line where they set it, each
 * value written with the fewest digits that read back as exactly the same
 * double. Returns what snprintf returns. */
int params_format_keyed(const KeyedParams *keyed, char *out, size_t size);

#ifdef __cplusplus
}
#endif

#endif /* SOUNDKIT_KEYED_H */
