/* The dynamics processor's settings in an engineer's units: milliseconds,
 * dBFS and ratios, the same on every sample rate and channel count. The keys
 * are the names of the keyed parameters file and the plugin's port symbols.
 *
 * Conversion to the fifteen parameters for a stream of `rate` frames per
 * second and `channels` interleaved channels:
 *   lookahead_ms  -> D    round(lookahead_ms * rate / 1000) * channels
 *   gain_interval -> SRR  as it is (a whole number >= 1)
 *   attack_ms, release_ms, rms_ms -> AT, RT, TAV
 *                         1 - exp(-1000 / (t * rate * channels)); t = 0 gives 1
 *   gate_db, expander_db, compressor_db, limiter_db -> NT, ET, CT, LT  dBFS / 2
 *   gate_ratio ... limiter_ratio -> NR, ER, CR, LR  as they are
 *   makeup_db     -> GF   dB / 2
 *   hysteresis    -> hyst as it is
 * The times apply per sample of the interleaved stream, where the detectors
 * run; the smoother steps once per gain_interval samples.
 */
#ifndef SOUNDKIT_KEYED_H
#define SOUNDKIT_KEYED_H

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

typedef struct {
    double value[KEY_COUNT]; /* indexed by KeyedKey */
} KeyedParams;

/* Every key at its default. */
void keyed_defaults(KeyedParams *keyed);

/* The fifteen parameters that `keyed` means for a stream of `rate` frames
 * per second and `channels` channels (both >= 1). Converts only; checking
 * the result is the caller's. */
void keyed_convert(const KeyedParams *keyed, int rate, int channels, LevelrideParams *params);

/* One time constant in milliseconds as the weight per sample of a stream of
 * rate * channels samples per second: 1 - exp(-1000 / (ms * rate * channels)),
 * 1 for ms = 0. */
double keyed_time_weight(double ms, int rate, int channels);

#ifdef __cplusplus
}
#endif

#endif /* SOUNDKIT_KEYED_H */
