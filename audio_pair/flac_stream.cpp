// SPDX-License-Identifier: ISC
// FLAC to an output that cannot seek, through libFLAC's stream encoder.
#include "flac_stream.h"
#include "pcm.h"
#include "write_all.h"

#include <FLAC/stream_encoder.h>

#include <cerrno>
#include <cstdlib>
#include <new>

namespace {

// libsndfile's FLAC writer uses the encoder's level 5 unless told otherwise.
constexpr unsigned kCompressionLevel = 5;
// Samples converted and handed to the encoder at a time (cut to whole frames).
constexpr int kChunkSamples = 8192;

}  // namespace

struct FlacStream {
    FLAC__StreamEncoder *encoder = nullptr;
    int fd = -1;
    int channels = 0;
    int bits = 0;
    int chunk = 0;         // whole frames' samples in `converted`
    int *converted = nullptr;
    int write_errno = 0;   // the reason for the first failed write (0: none)
    bool failed = false;   // a write failed: the stream is broken
};

namespace {

FLAC__StreamEncoderWriteStatus write_bytes(const FLAC__StreamEncoder *, const FLAC__byte buffer[],
                                           size_t bytes, uint32_t, uint32_t, void *client) {
    auto *s = static_cast<FlacStream *>(client);
    if (s->failed) return FLAC__STREAM_ENCODER_WRITE_STATUS_FATAL_ERROR;
    if (write_all(s->fd, buffer, bytes, &s->write_errno)) return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
    s->failed = true;
    return FLAC__STREAM_ENCODER_WRITE_STATUS_FATAL_ERROR;
}

int bits_of(int format) {
    switch (format & SF_FORMAT_SUBMASK) {
        case SF_FORMAT_PCM_S8: return 8;
        case SF_FORMAT_PCM_16: return 16;
        case SF_FORMAT_PCM_24: return 24;
        default: return 0;
    }
}

void release(FlacStream *s) {
    if (s->encoder != nullptr) FLAC__stream_encoder_delete(s->encoder);
    std::free(s->converted);
    delete s;
}

}  // namespace

FlacStream *flac_stream_open(int fd, const SF_INFO *info, int *write_errno, int *no_memory) {
    *write_errno = 0;
    *no_memory = 0;
    const int bits = bits_of(info->format);
    if ((info->format & SF_FORMAT_TYPEMASK) != SF_FORMAT_FLAC || bits == 0 || info->channels < 1) {
        return nullptr;
    }
    auto *s = new (std::nothrow) FlacStream;
    if (s == nullptr) {
        *no_memory = 1;
        return nullptr;
    }
    s->fd = fd;
    s->channels = info->channels;
    s->bits = bits;
    s->chunk = kChunkSamples / info->channels * info->channels;
    if (s->chunk == 0) s->chunk = info->channels;
    s->converted = static_cast<int *>(std::malloc(sizeof(int) * s->chunk));
    s->encoder = FLAC__stream_encoder_new();
    if (s->converted == nullptr || s->encoder == nullptr) {
        *no_memory = 1;
        release(s);
        return nullptr;
    }
    FLAC__StreamEncoder *e = s->encoder;
    const bool set = FLAC__stream_encoder_set_channels(e, static_cast<uint32_t>(info->channels)) &&
                     FLAC__stream_encoder_set_sample_rate(e, static_cast<uint32_t>(info->samplerate)) &&
                     FLAC__stream_encoder_set_bits_per_sample(e, static_cast<uint32_t>(bits)) &&
                     FLAC__stream_encoder_set_compression_level(e, kCompressionLevel);
    // No seek, tell or metadata callback: nothing is written but in order.
    // The header goes out here.
    if (!set || FLAC__stream_encoder_init_stream(e, write_bytes, nullptr, nullptr, nullptr, s) !=
                    FLAC__STREAM_ENCODER_INIT_STATUS_OK) {
        *write_errno = s->write_errno;
        if (!s->failed && FLAC__stream_encoder_get_state(e) == FLAC__STREAM_ENCODER_MEMORY_ALLOCATION_ERROR) {
            *no_memory = 1;
        }
        release(s);
        return nullptr;
    }
    return s;
}

sf_count_t flac_stream_write(FlacStream *s, const double *samples, sf_count_t items) {
    sf_count_t done = 0;
    while (done < items && !s->failed) {
        const int piece = items - done < s->chunk ? static_cast<int>(items - done) : s->chunk;
        double_to_flac(samples + done, s->converted, piece, s->bits);
        if (!FLAC__stream_encoder_process_interleaved(s->encoder, s->converted,
                                                      static_cast<uint32_t>(piece / s->channels))) {
            break;
        }
        done += piece;
    }
    errno = s->failed ? s->write_errno : 0;
    return done;
}

int flac_stream_finish(FlacStream *s) {
    const bool finished = FLAC__stream_encoder_finish(s->encoder) && !s->failed;
    const int reason = s->failed ? s->write_errno : 0;
    release(s);
    errno = reason;
    return finished ? 0 : -1;
}

void flac_stream_discard(FlacStream *s) {
    // The encoder's deletion finishes the stream: nothing more is written.
    s->failed = true;
    release(s);
}
