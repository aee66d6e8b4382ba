// The keyed settings and their conversion to the fifteen parameters.
#include "keyed.h"

#include <climits>
#include <cmath>

extern "C" {

// The defaults make a gentle, musical processor for any material: 5 ms of
// look-ahead, a fast attack and a slow release, 2:1 above -18 dBFS, a
// limiter 2 dB under full scale, a soft 2:1 downward expander below
// -55 dBFS and a gate below -70 dBFS, no make-up gain.
const KeyedKeyInfo keyed_keys[KEY_COUNT] = {
    {"lookahead_ms", 5.0, 0.0, 100.0},
    {"gain_interval", 1.0, 1.0, 64.0},
    {"attack_ms", 1.0, 0.0, 500.0},
    {"release_ms", 120.0, 0.0, 5000.0},
    {"rms_ms", 50.0, 0.0, 1000.0},
    {"gate_db", -70.0, -140.0, 0.0},
    {"expander_db", -55.0, -140.0, 0.0},
    {"compressor_db", -18.0, -80.0, 0.0},
    {"limiter_db", -2.0, -60.0, 0.0},
    {"gate_ratio", 0.25, 0.05, 20.0},
    {"expander_ratio", 0.5, 0.05, 20.0},
    {"compressor_ratio", 2.0, 0.05, 20.0},
    {"limiter_ratio", 10.0, 0.05, 100.0},
    {"makeup_db", 0.0, -40.0, 40.0},
    {"hysteresis", 0.0, 0.0, 1.0},
};

void keyed_defaults(KeyedParams *keyed) {
    for (int i = 0; i < KEY_COUNT; ++i) keyed->value[i] = keyed_keys[i].default_value;
}

double keyed_time_weight(double ms, int rate, int channels) {
    if (ms == 0.0) return 1.0;
    const double samples_per_second = static_cast<double>(rate) * channels;
    return 1.0 - std::exp(-1000.0 / (ms * samples_per_second));
}

void keyed_convert(const KeyedParams *keyed, int rate, int channels, LevelrideParams *p) {
    const double *v = keyed->value;
    p->d = std::round(v[KEY_LOOKAHEAD_MS] * rate / 1000.0) * channels;
    // A whole number as it is; anything else is rounded and kept inside int
    // (the parameters check refuses what is not a whole number >= 1).
    const double srr = v[KEY_GAIN_INTERVAL];
    p->srr = std::isnan(srr) ? 0
             : srr >= INT_MAX ? INT_MAX
             : srr <= INT_MIN ? INT_MIN
                              : static_cast<int>(std::lround(srr));
    p->at = keyed_time_weight(v[KEY_ATTACK_MS], rate, channels);
    p->rt = keyed_time_weight(v[KEY_RELEASE_MS], rate, channels);
    p->tav = keyed_time_weight(v[KEY_RMS_MS], rate, channels);
    // Level units are 10*log10 of an amplitude: half a dB figure.
    p->nt = v[KEY_GATE_DB] / 2.0;
    p->et = v[KEY_EXPANDER_DB] / 2.0;
    p->ct = v[KEY_COMPRESSOR_DB] / 2.0;
    p->lt = v[KEY_LIMITER_DB] / 2.0;
    p->nr = v[KEY_GATE_RATIO];
    p->er = v[KEY_EXPANDER_RATIO];
    p->cr = v[KEY_COMPRESSOR_RATIO];
    p->lr = v[KEY_LIMITER_RATIO];
    p->gf = v[KEY_MAKEUP_DB] / 2.0;
    p->h = v[KEY_HYSTERESIS];
}

}  // extern "C"
