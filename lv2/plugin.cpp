// SPDX-License-Identifier: ISC
// The kit's dynamics processor as an LV2 plugin, mono and stereo, each also
// with a side chain (a key input that the detectors hear instead).
//
// The stereo plugin is one linked processor over the interleaved pair, as
// levelride runs a stereo file: the same settings on the ports and in a keyed
// file give the same output, delayed by the look-ahead that the latency port
// reports. With its stereo link on dual it is two processors, one per
// channel (each a lane of one channel), as levelride's stereo_link = dual;
// the buffers then hold the lanes one after the other. A switch of the link
// fades out, starts both lanes afresh and fades in, as a change of
// look-ahead does; the latency in frames is the same in both modes.
//
// Real time: run() allocates nothing, takes no lock and makes no system call.
// The look-ahead line is allocated in instantiate() for the largest
// look-ahead at the host's rate. The delay stage's line is as long as its
// delay, so a shorter look-ahead cannot run in a line made for a longer one;
// instead the record's ring is pointed at the first D slots of the
// preallocated storage, in the fresh state that delay_prepare gives a line
// (silence, read position at the start). The same line gives the bypass
// path its delayed input: it holds the last D input samples, oldest at the
// read position.
//
// The true-peak ceiling comes last, after the make-up gain and the bypass
// crossfade: the limiter and its meter are made in instantiate(); switching
// it on or off fades the output out, changes the latency and fades back in,
// as a change of look-ahead does.
//
// The true-peak meter is a display meter, one reading per run(): the 4x
// look of BS.1770-4 Annex 2 (TPDisplayMeter), a tenth of the cost of the
// limiter's 16x look or less. Its filter reads a tone near a quarter of the
// rate up to 0.22 dB high, more than the limiter's margin under its
// ceiling; while the ceiling is on, the meter shows at most the ceiling
// that the limiter holds its 16x look under (after a lower ceiling is set,
// the higher one until the limiter's line has passed the frames limited to
// it).
#include <lv2/core/lv2.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#if defined(__SSE__)
#include <xmmintrin.h>
#endif
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <soundkit/delay.h>
#include <soundkit/dynamics.h>

#include "keyed.h"
#include "ports.h"
#include "sidechain.h"
#include "truepeak.h"

namespace {

// Frames per call of the core: a host's block of up to 512 frames (the
// usual size) is one call, so the core's setup per call is paid once per
// block; the chunk's buffers, and the core's, still fit in the first-level
// cache. The buffers live in the instance.
constexpr int kChunkFrames = 512;
// While a switch waits for its fade-out (or the meter's hold of a higher
// ceiling runs out), the chunks are this long: a pending look-ahead, link or
// ceiling switches at most this long after its fade-out ends.
constexpr int kStepFrames = 256;
static_assert(kChunkFrames % kStepFrames == 0, "a chunk ends on a step");
constexpr int kMaxChannels = 2;
constexpr int kChunkSamples = kChunkFrames * kMaxChannels;

// The make-up gain glides to a new value with this time constant, and lands
// on it exactly once within this relative distance.
constexpr double kMakeupGlideMs = 5.0;
constexpr double kMakeupLanding = 1e-7;

struct Loops;

struct Instance {
    const Loops *loops = nullptr;  // the build of the buffer loops for this processor
    int channels = 1;
    double rate = 48000.0;

    const float *in[kMaxChannels] = {};
    float *out[kMaxChannels] = {};
    const float *control[KEY_COUNT] = {};
    const float *enable = nullptr;
    float *latency = nullptr;
    float *gain_reduction = nullptr;
    float *input_level = nullptr;
    float *output_level = nullptr;
    const float *sidechain = nullptr;     // the switch
    const float *key_highpass = nullptr;  // Hz
    const float *key[kMaxChannels] = {};  // the key's audio, per channel (may be unconnected)
    bool has_sidechain = false;
    const float *ceiling = nullptr;       // dBTP; above 0: off
    float *true_peak = nullptr;           // the output's true peak, dBTP
    const float *stereo_link = nullptr;   // stereo plugins: 0 linked, 1 dual

    // The processors: one lane of all channels (linked, and mono), or one
    // lane per channel (dual). Lane l's ring points into its share of `line`.
    int lanes = 1;
    int lane_channels = 1;  // channels / lanes
    bool dual = false;
    int pending_link = -1;  // a link (0 linked, 1 dual) waiting for the fade-out to end
    DRCvar dy[kMaxChannels] = {};
    double *line = nullptr;
    int line_capacity = 0;  // samples: the largest look-ahead at this rate, linked

    KeyedParams applied = {};  // the settings the processor runs with (clamped)
    bool fresh = true;         // activated, not run yet: take the ports as they are

    double mix = 1.0;          // share of the processed signal: 1 enabled, 0 bypassed
    double mix_target = 1.0;
    double makeup = 1.0;       // make-up factor, gliding to makeup_target
    double makeup_target = 1.0;
    double makeup_keep = 0.0;  // per-frame weight of the old make-up factor
    double fade_step = 1.0;    // per frame, for the bypass crossfade and the level fade
    double level = 1.0;        // the look-ahead change's fade: 1 open, 0 muted
    int pending_D = -1;        // a look-ahead waiting for the fade-out to end
    int hold_frames = 0;       // frames kept muted while a new line fills

    // The side chain: whether this block's detectors hear the key, and its
    // high-pass (set up again when the frequency changes; its memory is
    // cleared when the side chain is switched on).
    bool keyed = false;
    double highpass_hz = 0.0;
    SidechainHighpass highpass = {};
    SidechainHighpassState highpass_state = {};

    // The ceiling: on, off, or a switch waiting for the fade-out to end (and,
    // switching off, for the limiter's line to empty of the faded signal).
    TPLimiter limiter = {};
    TPDisplayMeter meter = {};
    bool ceiling_ready = false;  // the limiter and the meter were made (rates of 8 kHz and up)
    bool ceiling_on = false;
    double ceiling_dbtp = SOUNDKIT_LV2_CEILING_OFF_DBTP;
    double held_ceiling = 1.0;   // linear: the most the meter shows while the ceiling is on
    double lower_ceiling = 1.0;  // a lower ceiling, held to once held_frames have gone through
    int held_frames = 0;
    int pending_ceiling = -1;    // 1 on, 0 off, -1 nothing waiting
    int flush_frames = -1;       // switching off: muted frames still to go through the limiter

    double in_buf[kChunkSamples];
    double final_buf[kChunkSamples];
    double limited[kChunkSamples];
    double key_buf[kChunkSamples];
    double wet[kChunkSamples];
    double dry_buf[kChunkSamples];
    double key_lanes[kChunkSamples];
};

// Where frame f of channel c of an m-frame chunk sits in the processor's
// buffers: interleaved within its lane, the lanes one after the other.
inline int lane_index(const Instance *p, int m, int f, int c) {
    const int lane = c / p->lane_channels;
    return (lane * m + f) * p->lane_channels + c % p->lane_channels;
}

// Lane l's look-ahead storage: in dual, each lane's look-ahead is half the
// linked one's in samples, so the linked line's halves hold them.
inline double *lane_line(const Instance *p, int l) {
    return p->line + static_cast<std::ptrdiff_t>(l) * (p->line_capacity / p->lanes);
}

void set_link(Instance *p, bool dual) {
    p->dual = dual && p->channels == 2;
    p->lanes = p->dual ? 2 : 1;
    p->lane_channels = p->channels / p->lanes;
}

// The stereo link port as a link: dual from 0.5 up, else (and when missing
// or NaN) linked.
bool link_value(const Instance *p) {
    return p->channels == 2 && p->stereo_link != nullptr && *p->stereo_link > 0.5f;
}

// Flush-to-zero and denormals-are-zero for the duration of run(): the
// detectors decay towards zero on silence, and denormal arithmetic is many
// times slower. The host's setting is put back on return.
class FlushDenormals {
public:
#if defined(__SSE__)
    FlushDenormals() : saved_(_mm_getcsr()) { _mm_setcsr(saved_ | kFlushBits); }
    ~FlushDenormals() { _mm_setcsr(saved_); }

private:
    static constexpr unsigned kFlushBits = 0x8040;  // FTZ (bit 15) | DAZ (bit 6)
    unsigned saved_;
#endif
};

// A control's value as the processor takes it: a missing or NaN value is
// the default, anything outside the advertised range its nearest bound.
// (Hosts keep to the range; this only guards the processor from values
// such as a gain interval of 0 that it cannot run with.)
double control_value(const Instance *p, int key) {
    const KeyedKeyInfo &info = keyed_keys[key];
    if (p->control[key] == nullptr) return info.default_value;
    const double v = *p->control[key];
    if (std::isnan(v)) return info.default_value;
    return v < info.minimum ? info.minimum : v > info.maximum ? info.maximum : v;
}

int lookahead_samples(const Instance *p, double lookahead_ms) {
    KeyedParams keyed = p->applied;
    keyed.value[KEY_LOOKAHEAD_MS] = lookahead_ms;
    LevelrideParams lp;
    keyed_convert(&keyed, static_cast<int>(p->rate), p->lane_channels, &lp);
    return static_cast<int>(lp.d);
}

// A ring of `length` samples of silence at the start of `storage`.
void point_ring(DelayBuffer *d, double *storage, int length) {
    for (int i = 0; i < length; ++i) storage[i] = 0.0;  // silence of the range (1, -1)
    d->delayLineStart = storage;
    d->delayLineEnd = storage + length;
    d->delayReadPtr = storage;
    d->delaySkip = 0;
}

void set_lookahead(Instance *p, int D) {
    for (int l = 0; l < p->lanes; ++l) {
        p->dy[l].D = D;
        point_ring(&p->dy[l].delayBuf, lane_line(p, l), D);
    }
}

// Sets the processor up for p->applied. With `keep_state` the detectors, the
// gain, the gain-interval position and the look-ahead line carry over, so a
// change of a setting glides through the smoother instead of restarting it.
void configure(Instance *p, bool keep_state) {
    LevelrideParams lp;
    keyed_convert(&p->applied, static_cast<int>(p->rate), p->lane_channels, &lp);
    for (int l = 0; l < p->lanes; ++l) {
        DRCvar next;
        int err = 0;
        // The make-up gain is applied here, after the core, so that a change
        // of it glides instead of stepping; the core runs with a factor of
        // exactly 1.
        dynamics_init(keep_state ? p->dy[l].D : lp.d, lp.srr, lp.at, lp.rt, lp.tav, lp.nt, lp.et,
                      lp.ct, lp.lt, lp.nr, lp.er, lp.cr, lp.lr, 0.0, lp.h, &err, &next);
        if (keep_state) {
            const DRCvar &now = p->dy[l];
            for (int i = 0; i < 2; ++i) {
                next.Xpeak[i] = now.Xpeak[i];
                next.Xrms[i] = now.Xrms[i];
                next.f[i] = now.f[i];
                next.g[i] = now.g[i];
            }
            next.at_or_rt = now.at_or_rt;
            next.c_srr = now.c_srr % next.SRR;
            next.delayBuf = now.delayBuf;
            next.stats = now.stats;
            p->dy[l] = next;
        } else {
            p->dy[l] = next;
        }
    }
    if (!keep_state) set_lookahead(p, static_cast<int>(lp.d));
    p->makeup_target = std::pow(10.0, lp.gf / 10.0);
}

// Puts a non-finite value in the running state back to where a fresh
// processor starts (detectors at rest, gain factors 1), so that no setting
// or input can leave the plugin stuck on NaN or infinity: it recovers within
// the block that follows.
void recover_state(Instance *p) {
    for (int l = 0; l < p->lanes; ++l) {
        DRCvar &d = p->dy[l];
        bool finite = true;
        for (int i = 0; i < 2; ++i) {
            finite = finite && std::isfinite(d.Xpeak[i]) && std::isfinite(d.Xrms[i]) &&
                     std::isfinite(d.f[i]) && std::isfinite(d.g[i]);
        }
        if (!finite) {
            for (int i = 0; i < 2; ++i) {
                d.Xpeak[i] = d.Xrms[i] = 0.0;
                d.f[i] = d.g[i] = 1.0;
            }
        }
    }
    if (!std::isfinite(p->makeup)) p->makeup = p->makeup_target;
    if (!std::isfinite(p->mix)) p->mix = p->mix_target;
    if (!std::isfinite(p->level)) p->level = 1.0;
}

// The ceiling port as the limiter takes it: off above 0 dBTP (and when it
// is missing or NaN, or the limiter could not be made), else held to the
// lowest ceiling.
double ceiling_value(const Instance *p) {
    if (!p->ceiling_ready || p->ceiling == nullptr) return SOUNDKIT_LV2_CEILING_OFF_DBTP;
    const double v = *p->ceiling;
    if (std::isnan(v) || v > 0.0) return SOUNDKIT_LV2_CEILING_OFF_DBTP;
    return v < SOUNDKIT_LV2_CEILING_MIN_DBTP ? SOUNDKIT_LV2_CEILING_MIN_DBTP : v;
}

// The most the true-peak meter shows from now on while the ceiling is on,
// for a new ceiling: a higher one at once, a lower one once the frames in
// the limiter's line (limited to the higher one) have gone out. A limiter
// that is not running starts afresh when switched on: at once too.
void hold_meter_ceiling(Instance *p, double dbtp, bool at_once) {
    const double ceiling = std::pow(10.0, dbtp / 20.0);
    if (at_once || !p->ceiling_on || ceiling >= p->held_ceiling) {
        p->held_ceiling = p->lower_ceiling = ceiling;
        p->held_frames = 0;
        return;
    }
    p->lower_ceiling = ceiling;
    p->held_frames = truepeak_latency(&p->limiter);
}

// Follows the ceiling port: a new ceiling while on glides in through the
// limiter's averages; on or off waits for a fade-out.
void follow_ceiling(Instance *p, bool at_start) {
    const double dbtp = ceiling_value(p);
    const bool on = dbtp <= 0.0;
    if (on && dbtp != p->ceiling_dbtp) {
        truepeak_set_ceiling(&p->limiter, dbtp);
        hold_meter_ceiling(p, dbtp, at_start);
    }
    p->ceiling_dbtp = dbtp;
    if (at_start) {
        if (p->ceiling_ready) {
            truepeak_reset(&p->limiter);
            truepeak_display_reset(&p->meter);
        }
        p->ceiling_on = on;
        p->pending_ceiling = -1;
        p->flush_frames = -1;
    } else if (on != p->ceiling_on) {
        p->pending_ceiling = on ? 1 : 0;
    } else if (p->pending_ceiling >= 0 && p->flush_frames < 0) {
        p->pending_ceiling = -1;  // back before the fade-out ended: no switch after all
    }
}

// Takes every port as it is, without fades: the first block after activate().
void start(Instance *p) {
    for (int k = 0; k < KEY_COUNT; ++k) p->applied.value[k] = control_value(p, k);
    set_link(p, link_value(p));
    p->pending_link = -1;
    configure(p, false);
    p->mix_target = p->enable == nullptr || *p->enable > 0.5f ? 1.0 : 0.0;
    p->mix = p->mix_target;
    p->makeup = p->makeup_target;
    p->level = 1.0;
    p->pending_D = -1;
    p->hold_frames = 0;
    p->fresh = false;
    follow_ceiling(p, true);
}

// Follows the ports: a setting reconfigures the processor (only when one has
// changed), the look-ahead fades out, switches and fades in, the enable
// switch starts a crossfade.
void follow_ports(Instance *p) {
    bool changed = false;
    for (int k = 0; k < KEY_COUNT; ++k) {
        if (k == KEY_LOOKAHEAD_MS) continue;
        const double v = control_value(p, k);
        if (v != p->applied.value[k]) {
            p->applied.value[k] = v;
            changed = true;
        }
    }
    if (changed) configure(p, true);

    const double lookahead_ms = control_value(p, KEY_LOOKAHEAD_MS);
    if (lookahead_ms != p->applied.value[KEY_LOOKAHEAD_MS]) {
        const int D = lookahead_samples(p, lookahead_ms);
        p->applied.value[KEY_LOOKAHEAD_MS] = lookahead_ms;
        // Back to the look-ahead running now: no switch after all.
        p->pending_D = D == static_cast<int>(p->dy[0].D) ? -1 : D;
    }
    // A new link waits for the fade-out; back to the link running now, no
    // switch after all.
    const bool dual = link_value(p);
    p->pending_link = dual == p->dual ? -1 : dual ? 1 : 0;
    p->mix_target = p->enable == nullptr || *p->enable > 0.5f ? 1.0 : 0.0;
    follow_ceiling(p, false);
}

// The bypass path for the next n samples of each lane of in_buf: the input
// delayed by D, read from the lane's look-ahead line before the processor
// moves it on (the first D from the line, oldest first, the rest from the
// block itself).
void delayed_input(Instance *p, int n) {
    for (int l = 0; l < p->lanes; ++l) {
        const DelayBuffer &d = p->dy[l].delayBuf;
        const int D = static_cast<int>(p->dy[l].D);
        const int from_line = n < D ? n : D;
        const double *read = d.delayReadPtr;
        double *dry = p->dry_buf + l * n;
        const double *in = p->in_buf + l * n;
        for (int i = 0; i < from_line; ++i) {
            dry[i] = *read;
            if (++read == d.delayLineEnd) read = d.delayLineStart;
        }
        for (int i = from_line; i < n; ++i) dry[i] = in[i - D];
    }
}

// The loops over the host's buffers (below) are inlined into two builds
// each: the baseline's and one for AVX2 (its wider and three-operand
// vectors; the same results, as the conversions and maxima are exact and
// neither build fuses a multiply with an add), chosen in instantiate().
#define LOOP_BODY inline __attribute__((always_inline))

// One chunk of m frames at frame `at` of the host's buffers.
// The host's planar channels into the processor's interleaved stream, and
// the steady output back (the channel count fixed at compile time, so that
// the compiler vectorises both loops).
template <int kChannels>
LOOP_BODY void interleave(Instance *p, int at, int m) {
    for (int f = 0; f < m; ++f)
        for (int c = 0; c < kChannels; ++c) p->in_buf[f * kChannels + c] = p->in[c][at + f];
}

// dual: each channel into its own lane.
void split_lanes(Instance *p, int at, int m) {
    for (int c = 0; c < p->channels; ++c) {
        const float *in = p->in[c] + at;
        double *lane = p->in_buf + c * m;
        for (int f = 0; f < m; ++f) lane[f] = in[f];
    }
}

#if defined(__SSE__)
// The largest of four lanes (none of them NaN).
LOOP_BODY float largest_lane(__m128 v) {
    v = _mm_max_ps(v, _mm_movehl_ps(v, v));
    return _mm_cvtss_f32(_mm_max_ss(v, _mm_shuffle_ps(v, v, 1)));
}
#endif

// The largest magnitude of n floats, for the level meters (a NaN does not
// count: it compares false). Four lanes at a time where SSE is there: maxps
// is this very select (its first operand where that compares greater, else
// the second), and the largest of the lanes is the same whatever their
// order, so the reading is the scalar loop's, bit for bit.
LOOP_BODY float peak_of_body(const float *x, int n, float peak) {
    int i = 0;
#if defined(__SSE__)
    const __m128 sign = _mm_set1_ps(-0.0f);
    __m128 most = _mm_set1_ps(peak), more = most;
    for (; i + 8 <= n; i += 8) {
        most = _mm_max_ps(_mm_andnot_ps(sign, _mm_loadu_ps(x + i)), most);
        more = _mm_max_ps(_mm_andnot_ps(sign, _mm_loadu_ps(x + i + 4)), more);
    }
    for (; i + 4 <= n; i += 4) most = _mm_max_ps(_mm_andnot_ps(sign, _mm_loadu_ps(x + i)), most);
    most = _mm_max_ps(most, more);
    peak = largest_lane(most);
#endif
    for (; i < n; ++i) {
        const float v = std::fabs(x[i]);
        peak = v > peak ? v : peak;
    }
    return peak;
}

// kChannels: the lane's channels (the stride of the wet buffer); kLanes
// lanes of m frames follow each other.
template <int kChannels, int kLanes = 1>
void write_steady(Instance *p, int at, int m) {
    const double makeup = p->makeup;
    for (int c = 0; c < kChannels * kLanes; ++c) {
        float *out = p->out[c] + at;
        const double *wet = p->wet + (c / kChannels) * m * kChannels + c % kChannels;
        for (int f = 0; f < m; ++f) out[f] = static_cast<float>(wet[f * kChannels] * makeup);
    }
}

// The linked stereo plugin's steady output: the interleaved wet pairs
// times the make-up factor into the host's two channels, and the largest
// magnitude written (as peak_of_body finds it: maxps is its select), in one
// pass.
// Returns the peak so far.
LOOP_BODY float write_steady_stereo_body(Instance *p, int at, int m, float peak) {
    float *left = p->out[0] + at;
    float *right = p->out[1] + at;
    const double *wet = p->wet;
    int f = 0;
#if defined(__SSE2__)
    const __m128d makeup = _mm_set1_pd(p->makeup);
    const __m128 sign = _mm_set1_ps(-0.0f);
    __m128 most = _mm_set1_ps(peak);
    for (; f + 4 <= m; f += 4) {
        const double *w = wet + 2 * f;
        // (L R) of frames f and f + 1, then of f + 2 and f + 3
        const __m128 lr01 = _mm_movelh_ps(_mm_cvtpd_ps(_mm_mul_pd(_mm_loadu_pd(w), makeup)),
                                          _mm_cvtpd_ps(_mm_mul_pd(_mm_loadu_pd(w + 2), makeup)));
        const __m128 lr23 = _mm_movelh_ps(_mm_cvtpd_ps(_mm_mul_pd(_mm_loadu_pd(w + 4), makeup)),
                                          _mm_cvtpd_ps(_mm_mul_pd(_mm_loadu_pd(w + 6), makeup)));
        _mm_storeu_ps(left + f, _mm_shuffle_ps(lr01, lr23, _MM_SHUFFLE(2, 0, 2, 0)));
        _mm_storeu_ps(right + f, _mm_shuffle_ps(lr01, lr23, _MM_SHUFFLE(3, 1, 3, 1)));
        most = _mm_max_ps(_mm_andnot_ps(sign, lr01), most);
        most = _mm_max_ps(_mm_andnot_ps(sign, lr23), most);
    }
    peak = largest_lane(most);
#endif
    for (; f < m; ++f) {
        left[f] = static_cast<float>(wet[2 * f] * p->makeup);
        right[f] = static_cast<float>(wet[2 * f + 1] * p->makeup);
        peak = peak_of_body(left + f, 1, peak_of_body(right + f, 1, peak));
    }
    return peak;
}

// The two builds of each loop, and the table run() calls them through.
struct Loops {
    float (*peak_of)(const float *x, int n, float peak);
    void (*interleave_stereo)(Instance *p, int at, int m);
    float (*write_steady_stereo)(Instance *p, int at, int m, float peak);
};

float peak_of_base(const float *x, int n, float peak) { return peak_of_body(x, n, peak); }
void interleave_stereo_base(Instance *p, int at, int m) { interleave<2>(p, at, m); }
float write_steady_stereo_base(Instance *p, int at, int m, float peak) {
    return write_steady_stereo_body(p, at, m, peak);
}
constexpr Loops kBaseLoops = {peak_of_base, interleave_stereo_base, write_steady_stereo_base};

#if defined(__x86_64__) || defined(__i386__)
#define PLUGIN_AVX2 1
__attribute__((target("avx2"))) float peak_of_avx2(const float *x, int n, float peak) {
    return peak_of_body(x, n, peak);
}
__attribute__((target("avx2"))) void interleave_stereo_avx2(Instance *p, int at, int m) {
    interleave<2>(p, at, m);
}
__attribute__((target("avx2"))) float write_steady_stereo_avx2(Instance *p, int at, int m,
                                                               float peak) {
    return write_steady_stereo_body(p, at, m, peak);
}
constexpr Loops kAvx2Loops = {peak_of_avx2, interleave_stereo_avx2, write_steady_stereo_avx2};
#endif

// The build of the loops for this processor.
const Loops *choose_loops() {
#ifdef PLUGIN_AVX2
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) return &kAvx2Loops;
#endif
    return &kBaseLoops;
}

// A peak as the meter shows it: dBFS, held to the meter's range.
float level_db(float peak) {
    const double db = 20.0 * std::log10(static_cast<double>(peak));
    return static_cast<float>(db > SOUNDKIT_LV2_LEVEL_FLOOR_DB ? db : SOUNDKIT_LV2_LEVEL_FLOOR_DB);
}

// The key for the chunk, interleaved as the input: its channels as they
// are, or, for a stereo plugin with one key channel connected, that one on
// both (sidechain.h maps one channel onto all); then the high-pass.
void key_chunk(Instance *p, int at, int m) {
    const int ch = p->channels;
    if (ch == 2 && (p->key[0] == nullptr || p->key[1] == nullptr)) {
        const float *one = p->key[0] != nullptr ? p->key[0] : p->key[1];
        double mono[kChunkFrames];
        for (int f = 0; f < m; ++f) mono[f] = one[at + f];
        sidechain_map(mono, 1, m, ch, p->key_buf);
    } else {
        for (int f = 0; f < m; ++f)
            for (int c = 0; c < ch; ++c) p->key_buf[f * ch + c] = p->key[c][at + f];
    }
    sidechain_highpass_run(&p->highpass, &p->highpass_state, p->key_buf, m, ch);
    if (p->dual) {
        // Into the lanes, as the input.
        for (int f = 0; f < m; ++f)
            for (int c = 0; c < ch; ++c) p->key_lanes[c * m + f] = p->key_buf[f * ch + c];
        std::memcpy(p->key_buf, p->key_lanes, sizeof(double) * static_cast<std::size_t>(m * ch));
    }
}

// Follows the side chain's switch and high-pass: keyed only with the
// switch on and a key connected (a host without side chains leaves the key
// unconnected or silent and the switch off: the plugin then runs as without
// them).
void follow_key(Instance *p) {
    const bool connected = p->key[0] != nullptr || (p->channels == 2 && p->key[1] != nullptr);
    const bool keyed = connected && p->sidechain != nullptr && *p->sidechain > 0.5f;
    if (keyed && !p->keyed) sidechain_highpass_reset(&p->highpass_state);
    p->keyed = keyed;
    double hz = p->key_highpass == nullptr ? 0.0 : *p->key_highpass;
    if (!(hz > 0.0)) hz = 0.0;  // NaN and negative: off
    if (hz > SOUNDKIT_LV2_KEY_HIGHPASS_MAX_HZ) hz = SOUNDKIT_LV2_KEY_HIGHPASS_MAX_HZ;
    if (hz != p->highpass_hz) {
        p->highpass_hz = hz;
        sidechain_highpass_init(&p->highpass, hz, p->rate);
    }
}

// Returns true when it measured the peak of what it wrote (into *peak,
// the largest magnitude so far): the steady linked stereo path does so as
// it writes.
bool process_chunk(Instance *p, int at, int m, float *peak) {
    const int ch = p->channels;
    const int n = m * p->lane_channels;  // samples per lane
    if (p->dual) {
        split_lanes(p, at, m);
    } else if (ch == 2) {
        p->loops->interleave_stereo(p, at, m);
    } else {
        interleave<1>(p, at, m);
    }

    const bool steady = p->mix == 1.0 && p->mix_target == 1.0 && p->makeup == p->makeup_target &&
                        p->level == 1.0 && p->pending_D < 0 && p->pending_ceiling < 0 &&
                        p->pending_link < 0;
    if (p->mix != 1.0 || p->mix_target != 1.0) delayed_input(p, n);
    if (p->keyed) key_chunk(p, at, m);
    for (int l = 0; l < p->lanes; ++l) {
        const double *in = p->in_buf + l * n;
        double *wet = p->wet + l * n;
        if (p->keyed) {
            dynamics_process_keyed(in, p->key_buf + l * n, n, &p->dy[l], wet);
        } else {
            dynamics_process(in, n, &p->dy[l], wet);
        }
    }

    if (steady) {
        if (p->dual) {
            write_steady<1, 2>(p, at, m);
        } else if (ch == 2) {
            *peak = p->loops->write_steady_stereo(p, at, m, *peak);
            return true;
        } else {
            write_steady<1>(p, at, m);
        }
        return false;
    }
    for (int f = 0; f < m; ++f) {
        // The crossfade and the level fade are linear ramps; the make-up
        // factor glides exponentially and lands exactly on its target.
        if (p->mix < p->mix_target) p->mix = std::fmin(p->mix + p->fade_step, p->mix_target);
        if (p->mix > p->mix_target) p->mix = std::fmax(p->mix - p->fade_step, p->mix_target);
        if (p->makeup != p->makeup_target) {
            p->makeup = p->makeup_keep * p->makeup + (1.0 - p->makeup_keep) * p->makeup_target;
            if (std::fabs(p->makeup - p->makeup_target) <= kMakeupLanding * p->makeup_target)
                p->makeup = p->makeup_target;
        }
        if (p->pending_D >= 0 || p->pending_ceiling >= 0 || p->pending_link >= 0) {
            p->level = std::fmax(p->level - p->fade_step, 0.0);
        } else if (p->hold_frames > 0) {
            --p->hold_frames;
        } else if (p->level < 1.0) {
            p->level = std::fmin(p->level + p->fade_step, 1.0);
        }
        for (int c = 0; c < ch; ++c) {
            const int i = lane_index(p, m, f, c);
            const double wet = p->wet[i] * p->makeup;
            // The pure ends take one path only, so that a NaN on the other
            // path never reaches the output.
            const double y = p->mix == 1.0   ? wet
                             : p->mix == 0.0 ? p->dry_buf[i]
                                             : p->mix * wet + (1.0 - p->mix) * p->dry_buf[i];
            p->out[c][at + f] = static_cast<float>(p->level == 1.0 ? y : p->level * y);
        }
    }
    return false;
}

// The chunk's output through the ceiling (when on), in place in the host's
// buffers, and its true-peak meter (when connected) on what the host gets.
void ceiling_chunk(Instance *p, int at, int m) {
    if (!p->ceiling_ready || (!p->ceiling_on && p->true_peak == nullptr)) return;
    const int ch = p->channels;
    if (p->ceiling_on) {
        for (int f = 0; f < m; ++f)
            for (int c = 0; c < ch; ++c) p->final_buf[f * ch + c] = p->out[c][at + f];
        truepeak_process(&p->limiter, p->final_buf, m, p->limited);
        for (int f = 0; f < m; ++f)
            for (int c = 0; c < ch; ++c) p->out[c][at + f] = static_cast<float>(p->limited[f * ch + c]);
    }
    if (p->true_peak != nullptr) {
        const float *out[kMaxChannels] = {p->out[0] + at, ch > 1 ? p->out[1] + at : nullptr};
        const double before = p->meter.peak;
        truepeak_display_add(&p->meter, out, m);
        if (p->ceiling_on && p->meter.peak > p->held_ceiling) {
            p->meter.peak = std::fmax(before, p->held_ceiling);
        }
    }
    if (p->ceiling_on && p->held_frames > 0) {
        p->held_frames -= m;
        if (p->held_frames <= 0) {
            p->held_ceiling = p->lower_ceiling;
            p->held_frames = 0;
        }
    }
}

// A switch of the ceiling, once the output has faded out: on at once (the
// limiter's line starts as silence), off once the limiter's line holds
// nothing but the silence after the fade.
void switch_ceiling(Instance *p, int frames_done) {
    if (p->pending_ceiling < 0 || p->level != 0.0) return;
    if (p->pending_ceiling == 1) {
        truepeak_reset(&p->limiter);
        p->ceiling_on = true;
        p->pending_ceiling = -1;
        return;
    }
    if (p->flush_frames < 0) {
        p->flush_frames = truepeak_latency(&p->limiter);
        return;
    }
    p->flush_frames -= frames_done;
    if (p->flush_frames <= 0) {
        p->ceiling_on = false;
        p->pending_ceiling = -1;
        p->flush_frames = -1;
    }
}

LV2_Handle instantiate(const LV2_Descriptor *descriptor, double rate, const char *,
                       const LV2_Feature *const *) {
    // Outside these rates the latency could exceed the latency port's range.
    if (!(rate >= SOUNDKIT_LV2_MIN_RATE && rate <= SOUNDKIT_LV2_MAX_RATE)) return nullptr;
    auto *p = new (std::nothrow) Instance;
    if (p == nullptr) return nullptr;
    p->channels = std::strcmp(descriptor->URI, SOUNDKIT_LV2_STEREO_URI) == 0 ||
                          std::strcmp(descriptor->URI, SOUNDKIT_LV2_STEREO_SC_URI) == 0
                      ? 2
                      : 1;
    p->rate = rate;
    p->loops = choose_loops();
    p->fade_step = 1.0 / (SOUNDKIT_LV2_FADE_MS / 1000.0 * rate);
    p->makeup_keep = std::exp(-1000.0 / (kMakeupGlideMs * rate));
    sidechain_highpass_init(&p->highpass, 0.0, rate);
    keyed_defaults(&p->applied);
    set_link(p, false);
    p->line_capacity = lookahead_samples(p, keyed_keys[KEY_LOOKAHEAD_MS].maximum);
    const std::size_t bytes = sizeof(double) * (p->line_capacity > 0 ? p->line_capacity : 1);
    p->line = static_cast<double *>(std::malloc(bytes));
    if (p->line == nullptr) {
        delete p;
        return nullptr;
    }
    configure(p, false);
    // The ceiling, at rates it takes (8 kHz and up): its memory now, never in run().
    p->has_sidechain = std::strcmp(descriptor->URI, SOUNDKIT_LV2_MONO_SC_URI) == 0 ||
                       std::strcmp(descriptor->URI, SOUNDKIT_LV2_STEREO_SC_URI) == 0;
    if (truepeak_init(&p->limiter, rate, p->channels, -1.0, TRUEPEAK_DEFAULT_RELEASE_MS) ==
            TRUEPEAK_OK &&
        truepeak_prepare(&p->limiter) == TRUEPEAK_OK &&
        truepeak_display_init(&p->meter, p->channels) == TRUEPEAK_OK) {
        p->ceiling_ready = true;
    }
    p->ceiling_dbtp = -1.0;  // as the limiter was made
    p->held_ceiling = p->lower_ceiling = std::pow(10.0, -1.0 / 20.0);
    return p;
}

void connect_port(LV2_Handle handle, uint32_t port, void *data) {
    auto *p = static_cast<Instance *>(handle);
    if (port < KEY_COUNT) {
        p->control[port] = static_cast<const float *>(data);
        return;
    }
    switch (port) {
        case PORT_ENABLE:
            p->enable = static_cast<const float *>(data);
            return;
        case PORT_LATENCY:
            p->latency = static_cast<float *>(data);
            return;
        case PORT_GAIN_REDUCTION:
            p->gain_reduction = static_cast<float *>(data);
            return;
        default:
            break;
    }
    if (static_cast<int>(port) == port_extra(p->channels, EXTRA_INPUT_LEVEL)) {
        p->input_level = static_cast<float *>(data);
        return;
    }
    if (static_cast<int>(port) == port_extra(p->channels, EXTRA_OUTPUT_LEVEL)) {
        p->output_level = static_cast<float *>(data);
        return;
    }
    if (static_cast<int>(port) == port_ceiling(p->channels, p->has_sidechain, CEILING_DBTP)) {
        p->ceiling = static_cast<const float *>(data);
        return;
    }
    if (static_cast<int>(port) == port_ceiling(p->channels, p->has_sidechain, CEILING_TRUE_PEAK)) {
        p->true_peak = static_cast<float *>(data);
        return;
    }
    if (p->channels == 2 && static_cast<int>(port) == port_stereo_link(p->has_sidechain)) {
        p->stereo_link = static_cast<const float *>(data);
        return;
    }
    if (p->has_sidechain && static_cast<int>(port) == port_extra(p->channels, EXTRA_SIDECHAIN)) {
        p->sidechain = static_cast<const float *>(data);
        return;
    }
    if (p->has_sidechain && static_cast<int>(port) == port_extra(p->channels, EXTRA_KEY_HIGHPASS)) {
        p->key_highpass = static_cast<const float *>(data);
        return;
    }
    const int key = static_cast<int>(port) - port_extra(p->channels, EXTRA_KEY_AUDIO);
    if (p->has_sidechain && key >= 0 && key < p->channels) {
        p->key[key] = static_cast<const float *>(data);
        return;
    }
    const int audio = static_cast<int>(port) - PORT_AUDIO;
    if (audio < p->channels) {
        p->in[audio] = static_cast<const float *>(data);
    } else if (audio < 2 * p->channels) {
        p->out[audio - p->channels] = static_cast<float *>(data);
    }
}

void activate(LV2_Handle handle) { static_cast<Instance *>(handle)->fresh = true; }

void run(LV2_Handle handle, uint32_t frames) {
    auto *p = static_cast<Instance *>(handle);
    FlushDenormals flush;
    if (p->fresh) {
        start(p);
    } else {
        follow_ports(p);
    }
    recover_state(p);
    follow_key(p);
    // The input's meter before any output is written: a host may hand the
    // same buffer for both.
    if (p->input_level != nullptr) {
        float peak = 0.0f;
        for (int c = 0; c < p->channels; ++c)
            peak = p->loops->peak_of(p->in[c], static_cast<int>(frames), peak);
        *p->input_level = level_db(peak);
    }
    // The meters' extremes start afresh with every block.
    for (int l = 0; l < p->lanes; ++l) p->dy[l].stats.min_gain = 1.0;
    p->meter.peak = 0.0;
    float output_peak = 0.0f;  // the output level meter's, chunk by chunk
    for (uint32_t at = 0; at < frames;) {
        if (p->pending_link >= 0 && p->level == 0.0) {
            // Faded out: fresh processors for the new link (with any new
            // look-ahead), muted while their lines of silence come through.
            set_link(p, p->pending_link == 1);
            configure(p, false);
            for (int l = 0; l < p->lanes; ++l) p->dy[l].stats.min_gain = 1.0;
            p->hold_frames = static_cast<int>(p->dy[0].D) / p->lane_channels;
            p->pending_link = -1;
            p->pending_D = -1;
        } else if (p->pending_D >= 0 && p->level == 0.0) {
            // Faded out: switch to the new look-ahead, and stay muted while
            // its line of silence comes through.
            set_lookahead(p, p->pending_D);
            p->hold_frames = p->pending_D / p->lane_channels;
            p->pending_D = -1;
        }
        const bool waiting = p->pending_D >= 0 || p->pending_link >= 0 || p->pending_ceiling >= 0 ||
                             p->held_frames > 0;
        const uint32_t most = static_cast<uint32_t>(waiting ? kStepFrames : kChunkFrames);
        const uint32_t left = frames - at;
        const int m = static_cast<int>(left < most ? left : most);
        float chunk_peak = output_peak;
        const bool measured = process_chunk(p, static_cast<int>(at), m, &chunk_peak);
        ceiling_chunk(p, static_cast<int>(at), m);
        if (measured && !p->ceiling_on) {
            output_peak = chunk_peak;  // what the host gets: no limiter after it
        } else if (p->output_level != nullptr) {
            for (int c = 0; c < p->channels; ++c)
                output_peak = p->loops->peak_of(p->out[c] + at, m, output_peak);
        }
        switch_ceiling(p, m);
        at += static_cast<uint32_t>(m);
    }
    if (p->output_level != nullptr) *p->output_level = level_db(output_peak);
    if (p->latency != nullptr) {
        const int ceiling = p->ceiling_on ? truepeak_latency(&p->limiter) : 0;
        *p->latency = static_cast<float>(p->dy[0].D / p->lane_channels + ceiling);
    }
    if (p->true_peak != nullptr) *p->true_peak = level_db(static_cast<float>(p->meter.peak));
    if (p->gain_reduction != nullptr) {
        // The smoothed gain multiplies the amplitude: 20*log10 of it in dB,
        // held to the meter's full scale (a gate closing on silence drives
        // the gain to 0, an infinite reduction: it reads as full scale).
        double min_gain = p->dy[0].stats.min_gain;
        for (int l = 1; l < p->lanes; ++l) min_gain = std::fmin(min_gain, p->dy[l].stats.min_gain);
        const double reduction = -20.0 * std::log10(min_gain);
        *p->gain_reduction = static_cast<float>(
            reduction < SOUNDKIT_LV2_METER_MAX_DB ? reduction : SOUNDKIT_LV2_METER_MAX_DB);
    }
}

void cleanup(LV2_Handle handle) {
    auto *p = static_cast<Instance *>(handle);
    // The ring points into the plugin's own storage: freed here, never
    // through the record.
    std::free(p->line);
    truepeak_release(&p->limiter);
    truepeak_display_release(&p->meter);
    delete p;
}

const void *extension_data(const char *) { return nullptr; }

const LV2_Descriptor kDescriptors[] = {
    {SOUNDKIT_LV2_MONO_URI, instantiate, connect_port, activate, run, nullptr, cleanup,
     extension_data},
    {SOUNDKIT_LV2_STEREO_URI, instantiate, connect_port, activate, run, nullptr, cleanup,
     extension_data},
    {SOUNDKIT_LV2_MONO_SC_URI, instantiate, connect_port, activate, run, nullptr, cleanup,
     extension_data},
    {SOUNDKIT_LV2_STEREO_SC_URI, instantiate, connect_port, activate, run, nullptr, cleanup,
     extension_data},
};

}  // namespace

LV2_SYMBOL_EXPORT const LV2_Descriptor *lv2_descriptor(uint32_t index) {
    return index < sizeof kDescriptors / sizeof kDescriptors[0] ? &kDescriptors[index] : nullptr;
}
