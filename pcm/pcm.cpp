// SPDX-License-Identifier: ISC
// 16-bit PCM to and from doubles, and doubles to FLAC's integers; see pcm.h
// for the rules.
#include "pcm.h"

#include <climits>
#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// libsndfile's normalisation of 16-bit samples: full scale is 0x8000 when
// reading. It writes a double through 32 bits: x * 2^31, clipped, rounded
// to an integer and its upper 16 bits kept (so the last step rounds down).
constexpr double kToDouble = 1.0 / 32768.0;
constexpr double kToInt32 = 2147483648.0;
constexpr double kHighest = 2147483647.0;   // x * 2^31 at or above: 0x7FFF
constexpr double kLowest = -2147483648.0;   // at or below: -0x8000

// Samples per round trip through the stack buffer.
constexpr int kStepSamples = 4096;

// One sample as libsndfile writes it with clipping on. A NaN passes both
// clipping tests and converts to the "integer indefinite" 0x80000000, whose
// upper half is -0x8000.
inline short to_pcm16(double x) {
    const double scaled = x * kToInt32;
    if (scaled >= kHighest) return 0x7FFF;
    if (scaled <= kLowest) return -0x8000;
    if (std::isnan(scaled)) return -0x8000;
    const long value = std::lrint(scaled);
    // An arithmetic shift: the upper half, rounded down.
    return static_cast<short>(value >> 16);
}

// Whether libsndfile converts the file's samples in its plain 16-bit PCM
// code, with normalisation on (and for writing clipping on).
bool converts_here(const SF_INFO &info, SNDFILE *file, bool writing) {
    if ((info.format & SF_FORMAT_SUBMASK) != SF_FORMAT_PCM_16) return false;
    switch (info.format & SF_FORMAT_TYPEMASK) {
        case SF_FORMAT_WAV:
        case SF_FORMAT_WAVEX:
        case SF_FORMAT_RF64:
        case SF_FORMAT_W64:
        case SF_FORMAT_AIFF:
            break;
        default:
            return false;
    }
    if (sf_command(file, SFC_GET_NORM_DOUBLE, nullptr, 0) != SF_TRUE) return false;
    return !writing || sf_command(file, SFC_GET_CLIPPING, nullptr, 0) == SF_TRUE;
}

// How many samples of whole frames go through the stack buffer at a time
// (libsndfile reads and writes shorts in whole frames only) for a file the
// kit converts; 0 for one left to libsndfile.
int step_samples(SNDFILE *file, bool writing) {
    SF_INFO info;
    if (sf_command(file, SFC_GET_CURRENT_SF_INFO, &info, sizeof info) != 0) return 0;
    const int step = info.channels > 0 ? kStepSamples / info.channels * info.channels : 0;
    return step > 0 && converts_here(info, file, writing) ? step : 0;
}

}  // namespace

extern "C" {

void pcm16_to_double(const short *in, double *out, int n) {
    // Exact: a 16-bit integer times a power of two.
    for (int i = 0; i < n; ++i) out[i] = static_cast<double>(in[i]) * kToDouble;
}

void double_to_pcm16(const double *in, short *out, int n) {
    int i = 0;
#if defined(__SSE2__)
    // Clipping as a clamp: max(lowest, s) and min(highest, .) return their
    // second operand for a NaN, so a NaN stays NaN and converts to the
    // integer indefinite value, as libsndfile's conversion does. The
    // conversion rounds to nearest, as lrint does in the default mode; the
    // arithmetic shift keeps the upper halves, which then pack without
    // saturating.
    const __m128d scale = _mm_set1_pd(kToInt32);
    const __m128d lowest = _mm_set1_pd(kLowest);
    const __m128d highest = _mm_set1_pd(kHighest);
    auto convert4 = [&](const double *p) {
        const __m128d a =
            _mm_min_pd(highest, _mm_max_pd(lowest, _mm_mul_pd(_mm_loadu_pd(p), scale)));
        const __m128d b =
            _mm_min_pd(highest, _mm_max_pd(lowest, _mm_mul_pd(_mm_loadu_pd(p + 2), scale)));
        const __m128i four = _mm_unpacklo_epi64(_mm_cvtpd_epi32(a), _mm_cvtpd_epi32(b));
        return _mm_srai_epi32(four, 16);
    };
    for (; i + 8 <= n; i += 8) {
        const __m128i low = convert4(in + i);
        const __m128i high = convert4(in + i + 4);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + i), _mm_packs_epi32(low, high));
    }
#endif
    for (; i < n; ++i) out[i] = to_pcm16(in[i]);
}

void double_to_flac(const double *in, int *out, int n, int bits) {
    const double full = std::ldexp(1.0, bits - 1);
    const double highest = full - 1.0;
    const double lowest = -full;
    int i = 0;
#if defined(__SSE2__)
    // The clipping as a clamp (a NaN stays NaN through it: max and min
    // return their second operand for one), then the conversion, which
    // rounds to nearest as lrint does and gives a NaN the integer
    // indefinite value, INT32_MIN.
    const __m128d scale = _mm_set1_pd(full);
    const __m128d low = _mm_set1_pd(lowest);
    const __m128d high = _mm_set1_pd(highest);
    for (; i + 4 <= n; i += 4) {
        const __m128d a = _mm_min_pd(high, _mm_max_pd(low, _mm_mul_pd(_mm_loadu_pd(in + i), scale)));
        const __m128d b =
            _mm_min_pd(high, _mm_max_pd(low, _mm_mul_pd(_mm_loadu_pd(in + i + 2), scale)));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + i),
                         _mm_unpacklo_epi64(_mm_cvtpd_epi32(a), _mm_cvtpd_epi32(b)));
    }
#endif
    for (; i < n; ++i) {
        const double scaled = in[i] * full;
        if (scaled >= highest) {
            out[i] = static_cast<int>(highest);
        } else if (scaled <= lowest) {
            out[i] = static_cast<int>(lowest);
        } else if (std::isnan(scaled)) {
            out[i] = INT_MIN;
        } else {
            out[i] = static_cast<int>(std::lrint(scaled));
        }
    }
}

sf_count_t pcm_read_double(SNDFILE *file, double *samples, sf_count_t items) {
    const int step = step_samples(file, false);
    if (step == 0) return sf_read_double(file, samples, items);
    short buffer[kStepSamples];
    sf_count_t done = 0;
    while (done < items) {
        const sf_count_t want = items - done < step ? items - done : step;
        const sf_count_t got = sf_read_short(file, buffer, want);
        if (got <= 0) break;
        pcm16_to_double(buffer, samples + done, static_cast<int>(got));
        done += got;
        if (got < want) break;
    }
    return done;
}

sf_count_t pcm_write_double(SNDFILE *file, const double *samples, sf_count_t items) {
    const int step = step_samples(file, true);
    if (step == 0) return sf_write_double(file, samples, items);
    short buffer[kStepSamples];
    sf_count_t done = 0;
    while (done < items) {
        const sf_count_t piece = items - done < step ? items - done : step;
        double_to_pcm16(samples + done, buffer, static_cast<int>(piece));
        const sf_count_t put = sf_write_short(file, buffer, piece);
        if (put > 0) done += put;
        if (put < piece) break;
    }
    return done;
}

}  // extern "C"
