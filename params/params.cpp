// SPDX-License-Identifier: ISC
// Reading, checking and showing a parameters file of either form.
#include "params.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "keyed.h"
#include "shown.h"

using params_text::shown;

namespace {

// Turns a parameters file of either form into checked LevelrideParams and writes settings back as
// text. The path loader opens the file, and load reads its head, tells the form from it, and
// parses and checks the contents. Keyed settings are converted for the stream and then pass the
// same checks as fifteen numbers. Failures travel as a Problem inside a Loaded until report_on
// turns them into a status and a report with the source's name in front. The checks work on an
// array of fifteen doubles, and to_params may follow only once they have passed. The two
// levelride_ readers take a shorter path that knows the fifteen-number form alone.
constexpr int kValueCount = 15;
// Longer than any sensible way of writing a double; a longer token is not
// taken as a number.
constexpr size_t kMaxToken = 1024;
// The form is told from this much of the file, and a keyed file is at most
// this long: far more than fifteen settings with comments ever take.
constexpr size_t kFormBytes = size_t{1} << 20;

// The order is that of the values in the file. The keyed keys share it, so params_show can use a
// KeyedKey as an index here.
const char *const kNames[kValueCount] = {"D",  "SRR", "AT", "RT", "TAV", "NT", "ET", "CT",
                                         "LT", "NR",  "ER", "CR", "LR",  "GF", "hyst"};
// Indices into the arrays of fifteen doubles. check_fifteen loops from kAT to kTAV and from kNR to
// kLR, so the members of those two groups must stay next to each other.
enum { kD, kSRR, kAT, kRT, kTAV, kNT, kET, kCT, kLT, kNR, kER, kCR, kLR, kGF, kHyst };

// The attribute lets the compiler check the arguments against the format string, as it does for
// printf itself.
std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Cuts the result at 1023 bytes. read_fifteen therefore joins a token's text, which may be longer,
// by string concatenation instead of passing it through here.
std::string format(const char *fmt, ...) {
    char text[1024];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    return text;
}

// The fewest significant digits that read back as exactly `v`, in plain
// notation for whole numbers below 10^17 ("1600000", not "1.6e+06").
std::string number(double v) {
    // Room enough: 17 significant digits with sign, point and a three-digit exponent take 24
    // characters.
    char text[40];
    int digits = 1;
    // Tries one digit, then two, and so on: 0.1 stops at one digit, 0.25 at two. 17 needs no
    // trial, because that many digits bring back any finite double.
    while (digits < 17) {
        std::snprintf(text, sizeof text, "%.*g", digits, v);
        if (std::strtod(text, nullptr) == v) break;
        ++digits;
    }
    // Zero and non-finite values stay out, since their log10 has no finite value to convert to an
    // int.
    if (v != 0.0 && std::isfinite(v)) {
        const int exponent = static_cast<int>(std::floor(std::log10(std::fabs(v))));
        // %g switches to an exponent when the number has more whole digits than the precision.
        // 1600000 reads back from two digits, but its exponent is 6, so the precision is raised to
        // 7 and it prints in full.
        if (exponent >= 0 && exponent < 17) digits = std::max(digits, exponent + 1);
    }
    std::snprintf(text, sizeof text, "%.*g", digits, v);
    return text;
}

// What went wrong, before the file's name is put in front of `detail`.
struct Problem {
    // A default-made Problem means success, which is why the checks end with `return {}`.
    ParamsStatus status = PARAMS_OK;
    std::string why;    // PARAMS_INVALID: after "Error: Invalid parameters: "
    std::string detail; // for standard error, after "file: "
};

// `why` stays empty here; it is filled for PARAMS_INVALID alone.
Problem unreadable(const std::string &detail) { return {PARAMS_UNREADABLE, "", detail}; }

// Without a detail of its own, the short reason serves for both texts.
Problem invalid(const std::string &why, const std::string &detail = "") {
    return {PARAMS_INVALID, why, detail.empty() ? why : detail};
}

// The bytes of a file: first those already read ahead, then the rest of the
// stream.
class Bytes {
  public:
    // Keeps a reference to `head`, not a copy, so the string must outlive this object; a temporary
    // would leave it dangling. `rest` stays the caller's to close.
    Bytes(const std::string &head, FILE *rest) : head_(head), rest_(rest) {}
    int get() {
        // The cast keeps bytes from 128 up positive, so that none is mistaken for EOF and each is
        // a valid argument for isspace.
        if (pos_ < head_.size()) return static_cast<unsigned char>(head_[pos_++]);
        return rest_ != nullptr ? std::getc(rest_) : EOF;
    }

  private:
    const std::string &head_;
    size_t pos_ = 0;
    FILE *rest_;
};

// The fifteen values of the fifteen-number form, each token read whole.
Problem read_fifteen(Bytes &in, double v[kValueCount]) {
    // Counted for the messages only; line breaks separate values just as other white space does.
    int line = 1;
    int c = in.get();
    std::string token;
    // `c` is always one character ahead of what has been used. Reading ends with the character
    // after the fifteenth token, and nothing beyond it is examined.
    for (int k = 0; k < kValueCount; ++k) {
        while (c != EOF && std::isspace(c)) {
            if (c == '\n') ++line;
            c = in.get();
        }
        // `k` is the number of values already read, so a file that ends after fourteen says "14
        // values, 15 needed".
        if (c == EOF) return unreadable(format("%d values, %d needed", k, kValueCount));
        const std::string where = format("line %d, value %d (%s): ", line, k + 1, kNames[k]);
        token.clear();
        while (c != EOF && !std::isspace(c)) {
            // Tested before the character is added, so a token of exactly kMaxToken characters
            // still passes, and a long file without white space is not gathered into memory.
            if (token.size() == kMaxToken) {
                return unreadable(
                    where +
                    format("a token of more than %zu characters is not a number", kMaxToken));
            }
            token.push_back(static_cast<char>(c));
            c = in.get();
        }
        char *end = nullptr;
        v[k] = std::strtod(token.c_str(), &end);
        // strtod must have used the whole token: for "5ms" it stops at the m. A NUL inside the
        // token ends the conversion early too and is refused in the same way.
        if (end != token.c_str() + token.size()) {
            return unreadable(where + "'" + shown(token) + "' is not a number");
        }
        // strtod itself accepts "inf" and "nan" and returns infinity for "1e400"; this refuses all
        // three.
        if (!std::isfinite(v[k])) {
            return unreadable(where + "'" + shown(token) + "' is not a finite number");
        }
    }
    return {};
}

// "at 44100 Hz with 2 channels", or nothing when the stream is not known.
std::string stream_text(int rate, int channels) {
    // The text starts with its own space, so callers append it directly and an unknown stream
    // leaves no gap.
    return rate > 0 && channels > 0 ? format(" at %d Hz with %d channel%s", rate, channels,
                                             channels == 1 ? "" : "s")
                                    : "";
}

// Why a weight is refused, with the conversion from a time constant; `ms`
// is the example time it converts.
Problem weight_problem(const char *name, double value, const char *key, int rate, int channels) {
    const std::string why = format("%s = %s is a weight per sample between 0 and 1%s", name,
                                   number(value).c_str(), value > 1.0 ? ", not a time" : "");
    std::string detail =
        format("%s = %s: for a time constant of t ms, %s = 1 - exp(-1000 / (t * rate * channels))",
               name, number(value).c_str(), name);
    if (rate > 0 && channels > 0) {
        // A value above 1 was probably meant as a time, so it becomes the example: AT = 5 at 44100
        // Hz with 2 channels shows 5 ms as about 0.002265. A negative value cannot serve as a
        // time, and 10 ms stands in for it.
        const double ms = value > 1.0 ? value : 10.0;
        detail += format("; %s ms%s is %s = %.6g", number(ms).c_str(),
                         stream_text(rate, channels).c_str(), name,
                         keyed_time_weight(ms, rate, channels));
    }
    detail += format(" (a keyed file takes the time itself: %s = ...)", key);
    return invalid(why, detail);
}

// 10^(GF/10), the make-up factor, is finite.
bool makeup_finite(double gf) { return std::isfinite(std::pow(10.0, gf / 10.0)); }

// The gate's slope below its threshold is 1 - 1/NR: with NR in (0, 1] the
// gain falls as the level does. Any other ratio gives a positive slope, so
// that the quieter the input the larger the gain, and silence (a level of
// -inf) an infinite one. The processor takes any value; the programs refuse
// these.
bool gate_ratio_bounded(double nr) { return nr > 0.0 && nr <= 1.0; }
const char kUnboundedGate[] =
    "a gate ratio there would raise quiet input and silence without bound";

// The largest GF whose factor is finite (10 * log10 of the largest double).
constexpr double kMaxMakeup = 3082.5;

// The checks of the fifteen values in their raw form (SRR still a double).
// rate and channels (0 if not known) only make the details concrete.
Problem check_fifteen(const double v[kValueCount], int rate, int channels) {
    const double srr = v[kSRR];
    // A NaN fails here as well, because it is unequal to its own floor.
    if (srr < 1.0 || srr != std::floor(srr)) {
        return invalid("SRR must be a whole number of at least 1");
    }
    // Has to be refused before to_params, where converting a larger double to int would be
    // undefined. Infinity equals its own floor and so gets as far as this line.
    if (srr > INT_MAX) return invalid("SRR must be at most 2147483647");
    const double d = v[kD];
    // Negative values are caught here too, being below 1. From 1 up a fraction is allowed.
    if (d != 0.0 && d < 1.0) return invalid("D must be 0 or at least 1");
    if (d > PARAMS_MAX_LOOKAHEAD_SAMPLES) {
        std::string detail = format(
            "D = %s: the look-ahead line holds D doubles and is limited to %d samples "
            "(2^27, 1 GiB)",
            number(d).c_str(), PARAMS_MAX_LOOKAHEAD_SAMPLES);
        if (rate > 0 && channels > 0) {
            // The limit as a duration: 2^27 samples at 44100 Hz with 2 channels are 1521.7 s. The
            // cast makes the product a double, as rate * channels could overflow an int.
            detail += format(", %.1f s%s",
                             PARAMS_MAX_LOOKAHEAD_SAMPLES / (static_cast<double>(rate) * channels),
                             stream_text(rate, channels).c_str());
        }
        return invalid(format("D = %s is above the limit of %d samples", number(d).c_str(),
                              PARAMS_MAX_LOOKAHEAD_SAMPLES),
                       detail);
    }
    // In the order of kAT, kRT, kTAV, since the loop picks the key with k - kAT.
    const char *const weight_keys[3] = {"attack_ms", "release_ms", "rms_ms"};
    for (int k = kAT; k <= kTAV; ++k) {
        // Written as a negated range so that a NaN, for which both comparisons are false, is
        // refused.
        if (!(v[k] >= 0.0 && v[k] <= 1.0)) {
            return weight_problem(kNames[k], v[k], weight_keys[k - kAT], rate, channels);
        }
    }
    // Comes before the gate's range check, so that NR = 0 gets this plain message. For ER, CR and
    // LR zero is the one value refused; negative ratios pass.
    for (int k = kNR; k <= kLR; ++k) {
        if (v[k] == 0.0) return invalid(format("%s must not be 0", kNames[k]));
    }
    if (!gate_ratio_bounded(v[kNR])) {
        return invalid(format("NR = %s is outside 0 < NR <= 1: %s", number(v[kNR]).c_str(),
                              kUnboundedGate));
    }
    // Bounds GF from above only. A very negative GF gives a factor near or equal to 0, which is
    // finite and passes.
    if (!makeup_finite(v[kGF])) {
        return invalid(
            format("GF = %s makes a gain factor 10^(GF/10) beyond any double",
                   number(v[kGF]).c_str()),
            format("GF = %s: GF is in level units (10*log10 of an amplitude, half a dB figure); "
                   "its factor 10^(GF/10) is finite up to GF = %g (+6 dB is GF = 3)",
                   number(v[kGF]).c_str(), kMaxMakeup));
    }
    return {};
}

// Needs values that check_fifteen has passed: the cast of SRR relies on its being a whole number
// within int's range.
void to_params(const double v[kValueCount], LevelrideParams *p) {
    p->d = v[kD];
    p->srr = static_cast<int>(v[kSRR]);
    p->at = v[kAT];
    p->rt = v[kRT];
    p->tav = v[kTAV];
    p->nt = v[kNT];
    p->et = v[kET];
    p->ct = v[kCT];
    p->lt = v[kLT];
    p->nr = v[kNR];
    p->er = v[kER];
    p->cr = v[kCR];
    p->lr = v[kLR];
    p->gf = v[kGF];
    p->h = v[kHyst];
}

// The inverse of to_params; the initialiser must follow the order of the index enum.
void from_params(const LevelrideParams *p, double v[kValueCount]) {
    const double srr = p->srr;
    const double values[kValueCount] = {p->d,  srr,   p->at, p->rt, p->tav, p->nt, p->et, p->ct,
                                        p->lt, p->nr, p->er, p->cr, p->lr,  p->gf, p->h};
    // The size is taken from `values` because `v` is a pointer here, in spite of its array
    // notation.
    std::memcpy(v, values, sizeof values);
}

// The checks of keyed settings in their own terms, the same for every stream:
// a time that is negative, an interval that is not a whole number, a ratio
// of 0, a make-up gain beyond any double, a ceiling key out of its range.
Problem check_keyed_terms(const KeyedParams &keyed) {
    const double *k = keyed.value;
    auto name = [](int key) { return keyed_keys[key].name; };
    // These four keys are not neighbours in KeyedKey, the gain interval lying between them, hence
    // the list instead of a range.
    for (int key : {KEY_LOOKAHEAD_MS, KEY_ATTACK_MS, KEY_RELEASE_MS, KEY_RMS_MS}) {
        if (k[key] < 0.0) {
            return invalid(format("%s = %s is negative: a time is 0 or more", name(key),
                                  number(k[key]).c_str()),
                           format("%s = %s: times are in milliseconds, 0 or more", name(key),
                                  number(k[key]).c_str()));
        }
    }
    // Judged on the double the file gave, before keyed_convert runs, because the later checks see
    // only the converted value.
    const double interval = k[KEY_GAIN_INTERVAL];
    if (interval < 1.0 || interval != std::floor(interval)) {
        return invalid(format("%s = %s must be a whole number of at least 1",
                              name(KEY_GAIN_INTERVAL), number(interval).c_str()));
    }
    if (interval > INT_MAX) {
        return invalid(format("%s = %s must be at most 2147483647", name(KEY_GAIN_INTERVAL),
                              number(interval).c_str()));
    }
    // Relies on the four ratio keys being consecutive in KeyedKey, from gate to limiter.
    for (int key = KEY_GATE_RATIO; key <= KEY_LIMITER_RATIO; ++key) {
        if (k[key] == 0.0) return invalid(format("%s must not be 0", name(key)));
    }
    if (!gate_ratio_bounded(k[KEY_GATE_RATIO])) {
        return invalid(format("%s = %s is outside 0 < %s <= 1: %s", name(KEY_GATE_RATIO),
                              number(k[KEY_GATE_RATIO]).c_str(), name(KEY_GATE_RATIO),
                              kUnboundedGate));
    }
    // Halved because makeup_db converts to GF = dB / 2: 6 dB is GF = 3. The greatest GF of 3082.5
    // is accordingly shown as 6165 dB.
    if (!makeup_finite(k[KEY_MAKEUP_DB] / 2.0)) {
        return invalid(
            format("%s = %s makes a gain factor beyond any double", name(KEY_MAKEUP_DB),
                   number(k[KEY_MAKEUP_DB]).c_str()),
            format("%s = %s: the make-up gain's factor is finite up to %g dB", name(KEY_MAKEUP_DB),
                   number(k[KEY_MAKEUP_DB]).c_str(), 2.0 * kMaxMakeup));
    }
    const double ceiling = keyed.stage[STAGE_KEY_CEILING_DBTP];
    const KeyedKeyInfo &ceiling_key = keyed_stage_keys[STAGE_KEY_CEILING_DBTP];
    // The given bit is tested first, so a stage value that was not set is not judged, whatever it
    // holds. Both ends of the range are allowed, and a NaN is refused.
    if ((keyed.stage_given & (1u << STAGE_KEY_CEILING_DBTP)) &&
        !(ceiling >= ceiling_key.minimum && ceiling <= ceiling_key.maximum)) {
        return invalid(format("%s = %s is outside %s ... %s dBTP", ceiling_key.name,
                              number(ceiling).c_str(), number(ceiling_key.minimum).c_str(),
                              number(ceiling_key.maximum).c_str()));
    }
    const double release = keyed.stage[STAGE_KEY_CEILING_RELEASE_MS];
    const KeyedKeyInfo &release_key = keyed_stage_keys[STAGE_KEY_CEILING_RELEASE_MS];
    if ((keyed.stage_given & (1u << STAGE_KEY_CEILING_RELEASE_MS)) &&
        !(release >= release_key.minimum && release <= release_key.maximum)) {
        return invalid(format("%s = %s is outside %s ... %s ms (a faster release lets peaks "
                              "between the samples through)",
                              release_key.name, number(release).c_str(),
                              number(release_key.minimum).c_str(),
                              number(release_key.maximum).c_str()));
    }
    for (const KeyedStageKey key : {STAGE_KEY_TARGET_LUFS, STAGE_KEY_MAX_LIMITING_DB}) {
        const double value = keyed.stage[key];
        const KeyedKeyInfo &info = keyed_stage_keys[key];
        if ((keyed.stage_given & (1u << key)) && !(value >= info.minimum && value <= info.maximum)) {
            return invalid(format("%s = %s is outside %s ... %s %s", info.name, number(value).c_str(),
                                  number(info.minimum).c_str(), number(info.maximum).c_str(),
                                  key == STAGE_KEY_TARGET_LUFS ? "LUFS" : "dB"));
        }
    }
    return {};
}

// The checks of a keyed file: those in its own terms, then the look-ahead
// for this stream, then those of the fifteen values it converts to.
Problem check_keyed(const KeyedParams &keyed, int rate, int channels, LevelrideParams *p) {
    // The conversion divides by rate * channels, so a stream with either below 1 has no meaningful
    // result.
    if (rate < 1 || channels < 1) {
        return invalid(
            format("a stream of %d Hz with %d channels has no keyed conversion", rate, channels));
    }
    const Problem terms = check_keyed_terms(keyed);
    // Goes first so that a bad setting is reported under its own key and in its own unit, not as
    // the converted value under one of the fifteen names.
    if (terms.status != PARAMS_OK) return terms;
    const double *k = keyed.value;
    auto name = [](int key) { return keyed_keys[key].name; };
    keyed_convert(&keyed, rate, channels, p);
    // check_fifteen has the same limit, but testing it here lets the message speak of
    // lookahead_ms. The negated comparison also refuses a NaN.
    if (!(p->d <= PARAMS_MAX_LOOKAHEAD_SAMPLES)) {
        // The longest look-ahead for this stream: 1521742 ms at 44100 Hz with 2 channels. It is
        // rounded down when printed so that the figure shown does not exceed the limit.
        const double limit_ms =
            1000.0 * PARAMS_MAX_LOOKAHEAD_SAMPLES / (static_cast<double>(rate) * channels);
        return invalid(
            format("%s = %s is above the look-ahead limit of %d samples", name(KEY_LOOKAHEAD_MS),
                   number(k[KEY_LOOKAHEAD_MS]).c_str(), PARAMS_MAX_LOOKAHEAD_SAMPLES),
            format("%s = %s is D = %s samples%s; the look-ahead line holds at most %d samples "
                   "(2^27, 1 GiB), %.0f ms here",
                   name(KEY_LOOKAHEAD_MS), number(k[KEY_LOOKAHEAD_MS]).c_str(),
                   number(p->d).c_str(), stream_text(rate, channels).c_str(),
                   PARAMS_MAX_LOOKAHEAD_SAMPLES, std::floor(limit_ms)));
    }
    double v[kValueCount];
    from_params(p, v);
    return check_fifteen(v, rate, channels);
}

// What a file holds, read and checked.
struct Loaded {
    // `params` and `settings` count only while this is PARAMS_OK: a check that fails after the
    // conversion leaves converted values in `params`.
    Problem problem;
    int keyed = 0;
    LevelrideParams params = {};
    KeyedParams settings = {};  // keyed: the file's settings, defaults filled in
    unsigned given = 0;         // keyed: the keys the file sets
};

// Reads from the stream's current position and leaves closing it to the caller.
Loaded load(FILE *file, int rate, int channels) {
    Loaded r;
    std::string head;
    char chunk[4096];
    // Gathers at most kFormBytes, in chunks. A read of 0 bytes means the end or an error, which
    // the ferror test after the loop tells apart.
    while (head.size() < kFormBytes) {
        const size_t n =
            std::fread(chunk, 1, std::min(sizeof chunk, kFormBytes - head.size()), file);
        head.append(chunk, n);
        if (n == 0) break;
    }
    if (std::ferror(file)) {
        r.problem = unreadable(std::strerror(errno != 0 ? errno : EIO));
        return r;
    }
    // One '=' anywhere in the head, even inside a comment, makes the file keyed; no plain number
    // contains one. memchr is given the length, so a NUL does not end the search.
    r.keyed = std::memchr(head.data(), '=', head.size()) != nullptr;
    if (!r.keyed) {
        // Carries on from the stream once the head is used up, so the size limit of keyed files
        // does not apply to this form.
        Bytes bytes(head, file);
        double v[kValueCount];
        r.problem = read_fifteen(bytes, v);
        // A read error looks like the end of the file to read_fifteen. Were it to strike within
        // the last token, a shortened number could pass as complete, so the stream is asked again.
        if (r.problem.status == PARAMS_OK && std::ferror(file)) {
            r.problem = unreadable(std::strerror(errno != 0 ? errno : EIO));
        }
        if (r.problem.status == PARAMS_OK) r.problem = check_fifteen(v, rate, channels);
        if (r.problem.status == PARAMS_OK) to_params(v, &r.params);
        return r;
    }
    // A full head alone does not mean the file is too long: one of exactly kFormBytes is accepted,
    // and one more byte is what refuses it.
    if (head.size() == kFormBytes && std::getc(file) != EOF) {
        r.problem = unreadable(format("a keyed parameters file is at most %zu bytes", kFormBytes));
        return r;
    }
    // Must come before the parser, which leaves the keys missing from the text untouched.
    keyed_defaults(&r.settings);
    char error[512];
    if (keyed_parse(head.data(), head.size(), &r.settings, &r.given, error, sizeof error) != 0) {
        r.problem = unreadable(error);
        return r;
    }
    // Without a stream (rate and channels 0) the settings are checked only in
    // their own terms, as they stand before any conversion.
    r.problem = rate == 0 && channels == 0 ? check_keyed_terms(r.settings)
                                           : check_keyed(r.settings, rate, channels, &r.params);
    return r;
}

// load, for a path: a file that cannot be opened, or a directory, is
// PARAMS_UNOPENED.
Loaded load_path(const char *path, int rate, int channels) {
    Loaded r;
    // Cleared so that a failure which sets no errno falls back to ENOENT instead of reporting an
    // error left by some earlier call.
    errno = 0;
    FILE *file = std::fopen(path, "r");
    if (file == nullptr) {
        r.problem = {PARAMS_UNOPENED, "", std::strerror(errno != 0 ? errno : ENOENT)};
        return r;
    }
    struct stat st;
    // On Linux fopen opens a directory for reading and only the read fails, so it is caught here
    // to count as unopened, not unreadable. If fstat itself fails, reading goes ahead.
    if (fstat(fileno(file), &st) == 0 && S_ISDIR(st.st_mode)) {
        std::fclose(file);
        r.problem = {PARAMS_UNOPENED, "", std::strerror(EISDIR)};
        return r;
    }
    // load has returned on every path without closing the file, so the single fclose below covers
    // success and failure.
    r = load(file, rate, channels);
    std::fclose(file);
    return r;
}

// The common end of the reporting functions. `params` is written on PARAMS_OK only, while `report`
// is overwritten in either case.
ParamsStatus report_on(const Loaded &r, const char *name, LevelrideParams *params,
                       ParamsReport *report) {
    // Leaves both texts empty on success, and the stage fields zero for a file of fifteen numbers.
    std::memset(report, 0, sizeof *report);
    report->keyed = r.keyed;
    const Problem &p = r.problem;
    if (p.status == PARAMS_OK) {
        *params = r.params;
        if (r.keyed) {
            // The report's array has its own declared size, so adding a stage key without widening
            // it stops the build instead of overrunning it.
            static_assert(sizeof report->stage / sizeof report->stage[0] == STAGE_KEY_COUNT,
                          "one value per stage key");
            report->stage_given = r.settings.stage_given;
            for (int k = 0; k < STAGE_KEY_COUNT; ++k) report->stage[k] = r.settings.stage[k];
            report->stereo_link = r.settings.stereo_link;
        }
        return PARAMS_OK;
    }
    // Empty unless the status is PARAMS_INVALID. snprintf cuts either text to its field and ends
    // it with a NUL.
    std::snprintf(report->why, sizeof report->why, "%s", p.why.c_str());
    std::snprintf(report->detail, sizeof report->detail, "%s: %s", name, p.detail.c_str());
    return p.status;
}

}  // namespace

extern "C" {

// Takes the fifteen-number form only; a keyed file fails at its first word as not a number. `p` is
// written on PARAMS_OK only, and `why` only on PARAMS_INVALID.
ParamsStatus levelride_read_params(FILE *file, LevelrideParams *p, char *why, size_t why_size) {
    const std::string none;
    // Nothing has been read ahead, so the head is empty. It needs a named string because Bytes
    // refers to it.
    Bytes bytes(none, file);
    double v[kValueCount];
    Problem problem = read_fifteen(bytes, v);
    if (problem.status == PARAMS_OK) problem = check_fifteen(v, 0, 0);
    if (problem.status == PARAMS_OK) to_params(v, p);
    if (problem.status == PARAMS_INVALID && why_size > 0) {
        std::snprintf(why, why_size, "%s", problem.why.c_str());
    }
    return problem.status;
}

// Makes no test for a directory, unlike load_path: if one opens, its failed read counts as "0
// values" and gives PARAMS_UNREADABLE.
ParamsStatus levelride_load_params(const char *path, LevelrideParams *params, char *why,
                                   size_t why_size) {
    FILE *file = std::fopen(path, "r");
    if (file == nullptr) return PARAMS_UNOPENED;
    const ParamsStatus status = levelride_read_params(file, params, why, why_size);
    std::fclose(file);
    return status;
}

// `name` is used for the messages alone, and the file stays open for the caller to close.
ParamsStatus params_read(FILE *file, const char *name, int rate, int channels,
                         LevelrideParams *params, ParamsReport *report) {
    return report_on(load(file, rate, channels), name, params, report);
}

ParamsStatus params_load(const char *path, int rate, int channels, LevelrideParams *params,
                         ParamsReport *report) {
    return report_on(load_path(path, rate, channels), path, params, report);
}

// Returns the full length as snprintf does, so a result of `size` or more means that the text was
// cut.
int params_format_fifteen(const LevelrideParams *p, char *out, size_t size) {
    double v[kValueCount];
    from_params(p, v);
    std::string line;
    for (int k = 0; k < kValueCount; ++k) line += (k ? " " : "") + number(v[k]);
    return std::snprintf(out, size, "%s\n", line.c_str());
}

// Needs a real stream, rate and channels both at least 1, for the conversions and for the
// remainder by `channels`. When loading fails nothing is written to `out`.
ParamsStatus params_show(const char *path, int rate, int channels, FILE *out,
                         ParamsReport *report) {
    const Loaded r = load_path(path, rate, channels);
    LevelrideParams params;
    const ParamsStatus status = report_on(r, path, &params, report);
    if (status != PARAMS_OK) return status;

    char line[1024];
    params_format_fifteen(&params, line, sizeof line);
    std::fputs(line, out);

    KeyedParams keyed = r.settings;
    // Stays 0 for a keyed file, whose settings are printed as they stand, so no line about a
    // nearest setting appears.
    unsigned inexact = 0;
    if (r.keyed) {
        std::fprintf(out,
                     "# %s%s in the keyed form (keys the file leaves out at their defaults):\n",
                     shown(path).c_str(), stream_text(rate, channels).c_str());
    } else {
        inexact = keyed_from_params(&params, rate, channels, &keyed);
        std::fprintf(out, "# %s%s in the keyed form:\n", shown(path).c_str(),
                     stream_text(rate, channels).c_str());
    }
    LevelrideParams nearest;
    // Converts the settings back, so that the notes can show what the nearest one really gives
    // beside the value wanted.
    keyed_convert(&keyed, rate, channels, &nearest);
    double wanted[kValueCount];
    double got[kValueCount];
    from_params(&params, wanted);
    from_params(&nearest, got);
    for (int key = 0; key < KEY_COUNT; ++key) {
        // For example, D = 1001 with 2 channels leaves a remainder of 1, which adds the remark
        // about whole frames.
        if (inexact & (1u << key)) {
            // The keys are in the order of the fifteen values.
            std::fprintf(out,
                         "# no keyed setting gives %s = %s exactly%s; the nearest gives %s = %s\n",
                         kNames[key], number(wanted[key]).c_str(),
                         key == KEY_LOOKAHEAD_MS && std::fmod(wanted[key], channels) != 0.0
                             ? " (not a whole number of frames)"
                             : "",
                         kNames[key], number(got[key]).c_str());
        }
        // Marked by the mask, not by the value: a key which the file sets to exactly its default
        // carries no mark.
        std::fprintf(out, "%-16s = %s%s\n", keyed_keys[key].name, number(keyed.value[key]).c_str(),
                     r.keyed && !(r.given & (1u << key)) ? "  # default" : "");
    }
    // The stages after the processor, as far as the file sets them.
    for (int key = 0; key < STAGE_KEY_COUNT; ++key) {
        if (r.keyed && (r.settings.stage_given & (1u << key))) {
            std::fprintf(out, "%-16s = %s\n", keyed_stage_keys[key].name,
                         number(r.settings.stage[key]).c_str());
        }
    }
    if (r.keyed && r.settings.stereo_link_given) {
        std::fprintf(out, "%-16s = %s\n", "stereo_link",
                     keyed_stereo_link_name(static_cast<KeyedStereoLink>(r.settings.stereo_link)));
    }
    return PARAMS_OK;
}

ParamsStatus params_load_settings(const char *path, ParamsSettings *settings,
                                  ParamsReport *report) {
    // Rate and channels of 0 make load check keyed settings without converting them, so r.params
    // stays all zero for that form.
    const Loaded r = load_path(path, 0, 0);
    LevelrideParams unused;
    const ParamsStatus status = report_on(r, path, &unused, report);
    if (status != PARAMS_OK) return status;
    // Reached only after success, so a failed load leaves the caller's settings as they were.
    std::memset(settings, 0, sizeof *settings);
    settings->keyed = r.keyed;
    settings->settings = r.settings;
    settings->given = r.given;
    settings->fifteen = r.params;
    return PARAMS_OK;
}

ParamsStatus params_check_keyed(const KeyedParams *keyed, int rate, int channels,
                                LevelrideParams *params, ParamsReport *report) {
    Loaded r;
    r.keyed = 1;
    // The same choice as in load: both 0 means no stream, while a single 0 goes to check_keyed and
    // is refused there.
    r.problem = rate == 0 && channels == 0 ? check_keyed_terms(*keyed)
                                           : check_keyed(*keyed, rate, channels, &r.params);
    LevelrideParams converted;
    const ParamsStatus status = report_on(r, "settings", &converted, report);
    // Without a stream nothing has been converted, so `params` is left alone even though the
    // status is PARAMS_OK.
    if (status == PARAMS_OK && params != nullptr && !(rate == 0 && channels == 0)) {
        *params = converted;
    }
    return status;
}

// Gives a verdict only, the values themselves not being changed. SRR comes from the struct already
// converted, so a fraction in it can no longer be noticed here.
ParamsStatus params_check_fifteen(const LevelrideParams *params, int rate, int channels,
                                  ParamsReport *report) {
    double v[kValueCount];
    from_params(params, v);
    Loaded r;
    r.problem = check_fifteen(v, rate, channels);
    LevelrideParams unused;
    return report_on(r, "parameters", &unused, report);
}

// The text is built whole before it is copied, so the returned length is right even if `out` is
// too small. Every processor key is written, defaults included, but stage keys only where their
// bit is set.
int params_format_keyed(const KeyedParams *keyed, char *out, size_t size) {
    std::string text;
    for (int key = 0; key < KEY_COUNT; ++key) {
        text += format("%-16s = %s\n", keyed_keys[key].name, number(keyed->value[key]).c_str());
    }
    for (int key = 0; key < STAGE_KEY_COUNT; ++key) {
        if (keyed->stage_given & (1u << key)) {
            text += format("%-16s = %s\n", keyed_stage_keys[key].name,
                           number(keyed->stage[key]).c_str());
        }
    }
    if (keyed->stereo_link_given) {
        text += format("%-16s = %s\n", "stereo_link",
                       keyed_stereo_link_name(static_cast<KeyedStereoLink>(keyed->stereo_link)));
    }
    return std::snprintf(out, size, "%s", text.c_str());
}

}  // extern "C"
