// SPDX-License-Identifier: ISC
// The keyed settings: their defaults, their conversion to the fifteen
// parameters and back, and the parser of the keyed file.
#include "keyed.h"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "shown.h"

using params_text::shown;

std::string params_text::shown(const std::string &token) {
    // At most this many characters shown: a binary file's bytes take four
    // each (\xNN), so only a few of them are.
    constexpr size_t kShown = 40;
    std::string out;
    size_t i = 0;
    for (; i < token.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(token[i]);
        char text[8] = {static_cast<char>(c), 0};
        if (c < 0x20 || c >= 0x7f) std::snprintf(text, sizeof text, "\\x%02x", c);
        if (out.size() + std::strlen(text) > kShown) break;
        out += text;
    }
    if (i < token.size()) out += "...";
    return out;
}

namespace {

// Whole frames of look-ahead, so that every channel is delayed alike. Written
// once: the inverse conversion must round exactly as the conversion does.
double lookahead_samples(double ms, int rate, int channels) {
    return std::round(ms * rate / 1000.0) * channels;
}

// How many doubles on each side of the first guess the inverse conversion
// tries before it says there is no exact equivalent.
constexpr int kNeighbours = 4096;

// The shortest decimal (at most 17 significant digits) near `start` that
// `exact` accepts, else a double next to `start` that it accepts; false
// (with *out = start) when none of them is.
template <typename Exact>
bool shortest_exact(double start, Exact exact, double *out) {
    char text[40];
    for (int digits = 1; digits <= 17; ++digits) {
        std::snprintf(text, sizeof text, "%.*g", digits, start);
        const double v = std::strtod(text, nullptr);
        if (std::isfinite(v) && exact(v)) {
            *out = v;
            return true;
        }
    }
    // 17 digits name `start` itself; the value wanted may be a few steps off
    // it, where the conversion's rounding lands exactly.
    double up = start;
    double down = start;
    for (int step = 0; step < kNeighbours; ++step) {
        up = std::nextafter(up, HUGE_VAL);
        down = std::nextafter(down, -HUGE_VAL);
        if (std::isfinite(up) && exact(up)) {
            *out = up;
            return true;
        }
        if (std::isfinite(down) && exact(down)) {
            *out = down;
            return true;
        }
    }
    *out = start;
    return false;
}

// The units of the keys, in the order of KeyedKey.
const char *const kUnits[KEY_COUNT + STAGE_KEY_COUNT] = {
    "ms",   "samples", "ms",    "ms",    "ms",    "dBFS",  "dBFS",        "dBFS",
    "dBFS", "ratio",   "ratio", "ratio", "ratio", "dB",    "gain factor",
    "dBTP", "ms", "LUFS", "dB",  // the stage keys
};

// White space inside a line (a CR of a CRLF line end included).
bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

std::string trimmed(const std::string &s) {
    size_t begin = 0;
    size_t end = s.size();
    while (begin < end && blank(s[begin])) ++begin;
    while (end > begin && blank(s[end - 1])) --end;
    return s.substr(begin, end - begin);
}

// A plain decimal number: an optional sign, digits with at most one point
// (at least one digit), an optional exponent. No hexadecimal, no inf or nan.
bool plain_decimal(const std::string &s) {
    size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
    }
    if (digits == 0) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        size_t exponent_digits = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exponent_digits;
        if (exponent_digits == 0) return false;
    }
    return i == s.size();
}

// The one key whose value is a word, numbered after the stage keys.
constexpr int kStereoLinkKey = KEY_COUNT + STAGE_KEY_COUNT;
constexpr const char *kStereoLinkName = "stereo_link";
constexpr int kAllKeys = kStereoLinkKey + 1;

// The processor's keys are 0 ... KEY_COUNT - 1, the stage keys follow, then
// stereo_link.
int find_key(const std::string &name) {
    if (name == kStereoLinkName) return kStereoLinkKey;
    for (int k = 0; k < KEY_COUNT; ++k) {
        if (name == keyed_keys[k].name) return k;
    }
    for (int k = 0; k < STAGE_KEY_COUNT; ++k) {
        if (name == keyed_stage_keys[k].name) return KEY_COUNT + k;
    }
    return -1;
}

const char *key_name(int key) {
    if (key == kStereoLinkKey) return kStereoLinkName;
    return key < KEY_COUNT ? keyed_keys[key].name : keyed_stage_keys[key - KEY_COUNT].name;
}

size_t edit_distance(const std::string &a, const std::string &b) {
    std::string::size_type n = b.size();
    std::basic_string<size_t> row(n + 1, 0);
    for (size_t j = 0; j <= n; ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= n; ++j) {
            const size_t above = row[j];
            const size_t substitution = diagonal + (a[i - 1] == b[j - 1] ? 0 : 1);
            row[j] = std::min(std::min(row[j - 1] + 1, above + 1), substitution);
            diagonal = above;
        }
    }
    return row[n];
}

// The key a mistyped name most likely meant, or nullptr: one within three
// edits, the closest.
const char *nearest_key(const std::string &name) {
    const char *best = nullptr;
    size_t best_distance = 4;
    for (int key = 0; key < kAllKeys; ++key) {
        const size_t distance = edit_distance(name, key_name(key));
        if (distance < best_distance) {
            best = key_name(key);
            best_distance = distance;
        }
    }
    return best;
}

int fail(char *error, size_t error_size, const std::string &message) {
    if (error_size > 0) std::snprintf(error, error_size, "%s", message.c_str());
    return -1;
}

}  // namespace

extern "C" {

// The defaults make a gentle, musical processor for any material: 5 ms of
// look-ahead, a fast attack and a slow release, 2:1 above -18 dBFS, a
// limiter 2 dB under full scale, a soft 1:2 downward expander below
// -55 dBFS and a 1:4 gate below -70 dBFS, no make-up gain.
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
    // The ranges never give a gain without bound: the gate and the expander
    // (below their thresholds) only lower the level, the compressor and the
    // limiter (above theirs) never raise it.
    {"gate_ratio", 0.25, 0.05, 1.0},
    {"expander_ratio", 0.5, 0.05, 1.0},
    {"compressor_ratio", 2.0, 1.0, 20.0},
    {"limiter_ratio", 10.0, 1.0, 100.0},
    {"makeup_db", 0.0, -40.0, 40.0},
    {"hysteresis", 0.0, 0.0, 1.0},
};

const char *keyed_unit(KeyedKey key) { return key >= 0 && key < KEY_COUNT ? kUnits[key] : ""; }

// The whole of `text` is read, so that a byte after a NUL in a file's line
// makes the value no number, as any other stray byte does.
static DecimalStatus read_decimal_text(const std::string &text, double *value) {
    if (!plain_decimal(text)) return DECIMAL_NOT_PLAIN;
    const double v = std::strtod(text.c_str(), nullptr);
    if (!std::isfinite(v)) return DECIMAL_NOT_FINITE;
    *value = v;
    return DECIMAL_OK;
}

DecimalStatus read_decimal(const char *text, double *value) { return read_decimal_text(text, value); }

// A ceiling 1 dB under full scale (the usual delivery's), released over
// 60 ms: clean on held bass notes (the hold keeps one gain from crest to
// crest down to 100 Hz) and still quick to let go.
const KeyedKeyInfo keyed_stage_keys[STAGE_KEY_COUNT] = {
    {"ceiling_dbtp", -1.0, -30.0, 0.0},
    {"ceiling_release_ms", 60.0, 25.0, 10000.0},
    // A target of its own has no default: -16 LUFS (the podcast norm) is
    // what a control starts at. 6 dB of limiting is about what a master
    // can take before its transients flatten audibly.
    {"target_lufs", -16.0, -70.0, 0.0},
    {"max_limiting_db", 6.0, 0.0, 30.0},
};

void keyed_defaults(KeyedParams *keyed) {
    for (int i = 0; i < KEY_COUNT; ++i) keyed->value[i] = keyed_keys[i].default_value;
    for (int i = 0; i < STAGE_KEY_COUNT; ++i) keyed->stage[i] = keyed_stage_keys[i].default_value;
    keyed->stage_given = 0;
    keyed->stereo_link = STEREO_LINKED;
    keyed->stereo_link_given = 0;
}

const char *keyed_stereo_link_name(KeyedStereoLink link) {
    return link == STEREO_DUAL ? "dual" : "linked";
}

double keyed_time_weight(double ms, int rate, int channels) {
    if (ms == 0.0) return 1.0;
    const double samples_per_second = static_cast<double>(rate) * channels;
    return -std::expm1(-1000.0 / (ms * samples_per_second));
}

void keyed_convert(const KeyedParams *keyed, int rate, int channels, LevelrideParams *p) {
    const double *v = keyed->value;
    p->d = lookahead_samples(v[KEY_LOOKAHEAD_MS], rate, channels);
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

unsigned keyed_from_params(const LevelrideParams *p, int rate, int channels, KeyedParams *keyed) {
    double *v = keyed->value;
    unsigned inexact = 0;
    auto mark = [&inexact](bool exact, KeyedKey key) {
        if (!exact) inexact |= 1u << key;
    };

    // Whole frames only: a D that is not a multiple of the channel count
    // takes the nearest whole number of frames.
    const double frames = std::round(p->d / channels);
    const bool whole_frames = frames * channels == p->d;
    const double target_d = frames * channels;
    mark(shortest_exact(
             frames * 1000.0 / rate,
             [&](double ms) {
                 return ms >= 0.0 && lookahead_samples(ms, rate, channels) == target_d;
             },
             &v[KEY_LOOKAHEAD_MS]) &&
             whole_frames,
         KEY_LOOKAHEAD_MS);

    v[KEY_GAIN_INTERVAL] = p->srr;

    const double samples_per_second = static_cast<double>(rate) * channels;
    const double weights[3] = {p->at, p->rt, p->tav};
    for (int i = 0; i < 3; ++i) {
        const KeyedKey key = static_cast<KeyedKey>(KEY_ATTACK_MS + i);
        const double w = weights[i];
        // w = 1 - exp(-1000 / (t * sps)) solved for t; a weight of 0 is the
        // longest time there is (the largest double converts to 0).
        double t = w >= 1.0 ? 0.0 : -1000.0 / (samples_per_second * std::log1p(-w));
        if (!(t <= DBL_MAX)) t = DBL_MAX;
        if (!(t >= 0.0)) t = 0.0;
        mark(shortest_exact(
                 t,
                 [&](double ms) { return ms >= 0.0 && keyed_time_weight(ms, rate, channels) == w; },
                 &v[key]),
             key);
    }

    // Halves and doubles are exact unless the doubling overflows.
    const double levels[5] = {p->nt, p->et, p->ct, p->lt, p->gf};
    const KeyedKey level_keys[5] = {KEY_GATE_DB, KEY_EXPANDER_DB, KEY_COMPRESSOR_DB, KEY_LIMITER_DB,
                                    KEY_MAKEUP_DB};
    for (int i = 0; i < 5; ++i) {
        const double level = levels[i];
        mark(shortest_exact(std::fmax(-DBL_MAX, std::fmin(DBL_MAX, 2.0 * level)),
                            [&](double db) { return db / 2.0 == level; }, &v[level_keys[i]]),
             level_keys[i]);
    }

    v[KEY_GATE_RATIO] = p->nr;
    v[KEY_EXPANDER_RATIO] = p->er;
    v[KEY_COMPRESSOR_RATIO] = p->cr;
    v[KEY_LIMITER_RATIO] = p->lr;
    v[KEY_HYSTERESIS] = p->h;
    return inexact;
}

int keyed_parse(const char *text, size_t length, KeyedParams *keyed, unsigned *given,
                char *error, size_t error_size) {
    if (error_size > 0) error[0] = '\0';
    int first_line[kAllKeys] = {};
    unsigned set = 0;  // bit 1 << key, stage keys above the processor's
    size_t pos = 0;
    // A byte-order mark, as some editors write at the head of a UTF-8 file.
    if (length >= 3 && std::memcmp(text, "\xEF\xBB\xBF", 3) == 0) pos = 3;
    for (int line = 1; pos < length; ++line) {
        const char *newline =
            static_cast<const char *>(std::memchr(text + pos, '\n', length - pos));
        const size_t end = newline != nullptr ? static_cast<size_t>(newline - text) : length;
        std::string content(text + pos, end - pos);
        pos = end + 1;

        const size_t hash = content.find('#');
        if (hash != std::string::npos) content.erase(hash);
        content = trimmed(content);
        if (content.empty()) continue;

        const std::string where = "line " + std::to_string(line);
        const size_t equals = content.find('=');
        if (equals == std::string::npos) {
            size_t word_end = 0;
            while (word_end < content.size() && !blank(content[word_end])) ++word_end;
            const std::string word = content.substr(0, word_end);
            if (find_key(word) >= 0) {
                return fail(error, error_size, where + ", " + word + ": no '=' before the value");
            }
            return fail(error, error_size,
                        where + ": '" + shown(content) + "' is not a setting (key = value)");
        }
        const std::string name = trimmed(content.substr(0, equals));
        const std::string value = trimmed(content.substr(equals + 1));
        if (name.empty()) return fail(error, error_size, where + ": no key before '='");
        const int key = find_key(name);
        if (key < 0) {
            std::string message = where + ": unknown key '" + shown(name) + "'";
            const char *meant = nearest_key(name);
            if (meant != nullptr) message += std::string(" (did you mean ") + meant + "?)";
            return fail(error, error_size, message);
        }
        const std::string at = where + ", " + name + ": ";
        if (set & (1u << key)) {
            return fail(
                error, error_size,
                at + "set again (first set on line " + std::to_string(first_line[key]) + ")");
        }
        if (value.empty()) return fail(error, error_size, at + "no value after '='");
        if (key == kStereoLinkKey) {
            if (value != "linked" && value != "dual") {
                return fail(error, error_size,
                            at + "'" + shown(value) + "' is not a stereo link (linked or dual)");
            }
            keyed->stereo_link = value == "dual" ? STEREO_DUAL : STEREO_LINKED;
            keyed->stereo_link_given = 1;
            first_line[key] = line;
            set |= 1u << key;
            continue;
        }
        double number = 0.0;
        switch (read_decimal_text(value, &number)) {
            case DECIMAL_OK:
                break;
            case DECIMAL_NOT_PLAIN:
                return fail(error, error_size,
                            at + "'" + shown(value) + "' is not a number (a plain decimal number, " +
                                kUnits[key] + ")");
            case DECIMAL_NOT_FINITE:
                return fail(error, error_size, at + "'" + shown(value) + "' is not a finite number");
        }
        if (key < KEY_COUNT) {
            keyed->value[key] = number;
        } else {
            keyed->stage[key - KEY_COUNT] = number;
            keyed->stage_given |= 1u << (key - KEY_COUNT);
        }
        first_line[key] = line;
        set |= 1u << key;
    }
    if (given != nullptr) *given = set & ((1u << KEY_COUNT) - 1);
    return 0;
}

}  // extern "C"
