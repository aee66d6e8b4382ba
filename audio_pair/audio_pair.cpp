// SPDX-License-Identifier: ISC
// Opening, batched block I/O, the stream loop and the finish shared by the programs.
#include "audio_pair.h"
#include "pcm.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// A batch is 64 of the programs' blocks of 256 samples (whole frames):
// about 128 KiB of doubles, large enough that the file moves in libsndfile's
// own large chunks, small enough to stay in cache; and the blocks of a
// stream come out of it whole, in place.
constexpr int kBlockSamples = AUDIO_BLOCK_SAMPLES;
constexpr int kBatchBlocks = 64;
// libsndfile's largest channel count: a partial frame is shorter.
constexpr int kMaxPartialFrame = 1024;

}  // namespace

// The background reader and writer: while the program works on one input
// batch and fills one output batch, one thread reads the next input batch
// into its spare buffer and another writes the last full output batch, so
// that reading, processing and writing all go on at once. Only these threads
// touch the files while they run, each its own.
struct AudioIo {
    pthread_t reader;
    pthread_t writer;
    pthread_mutex_t lock;
    pthread_cond_t changed;
    SNDFILE *infile;
    SNDFILE *outfile;
    int batch_samples;
    double *in_spare;   // free for the next read (NULL while in use)
    double *in_ready;   // read and waiting for the program (NULL: none yet)
    int in_ready_count;
    bool in_end;        // a read came back empty: read no more
    bool program_end;   // the program has taken that empty batch
    double *out_job;    // full and waiting to be written (NULL: none)
    int out_job_count;
    double *out_spare;  // written, free for the program (NULL while in use)
    bool write_failed;
    int write_errno;    // the system's reason for the first failed write (0: none known)
    bool stop;
};

namespace {

void *reader_thread(void *arg) {
    auto *io = static_cast<AudioIo *>(arg);
    pthread_mutex_lock(&io->lock);
    while (!io->stop) {
        if (io->in_end || io->in_ready != nullptr || io->in_spare == nullptr) {
            pthread_cond_wait(&io->changed, &io->lock);
            continue;
        }
        double *buffer = io->in_spare;
        io->in_spare = nullptr;
        pthread_mutex_unlock(&io->lock);
        const int count = static_cast<int>(pcm_read_double(io->infile, buffer, io->batch_samples));
        pthread_mutex_lock(&io->lock);
        io->in_ready = buffer;
        io->in_ready_count = count > 0 ? count : 0;
        if (count <= 0) io->in_end = true;
        pthread_cond_broadcast(&io->changed);
    }
    pthread_mutex_unlock(&io->lock);
    return nullptr;
}

// Writes every batch handed over, also one handed over just before the stop.
void *writer_thread(void *arg) {
    auto *io = static_cast<AudioIo *>(arg);
    pthread_mutex_lock(&io->lock);
    for (;;) {
        if (io->out_job != nullptr) {
            double *job = io->out_job;
            const int count = io->out_job_count;
            pthread_mutex_unlock(&io->lock);
            errno = 0;
            const bool ok = pcm_write_double(io->outfile, job, count) == count;
            const int failure = errno;
            pthread_mutex_lock(&io->lock);
            if (!ok && !io->write_failed) {
                io->write_failed = true;
                io->write_errno = failure;
            }
            io->out_job = nullptr;
            io->out_spare = job;
            pthread_cond_broadcast(&io->changed);
        } else if (io->stop) {
            break;
        } else {
            pthread_cond_wait(&io->changed, &io->lock);
        }
    }
    pthread_mutex_unlock(&io->lock);
    return nullptr;
}

// Starts the background threads; false (and nothing running) where they
// cannot be.
bool io_start(AudioPair *pair) {
    auto *io = static_cast<AudioIo *>(std::calloc(1, sizeof(AudioIo)));
    if (io == nullptr) return false;
    io->infile = pair->infile;
    io->outfile = pair->outfile;
    io->batch_samples = pair->batch_samples;
    io->in_spare = static_cast<double *>(std::malloc(sizeof(double) * pair->batch_samples));
    io->out_spare = static_cast<double *>(std::malloc(sizeof(double) * pair->batch_samples));
    bool started = io->in_spare != nullptr && io->out_spare != nullptr;
    if (started) {
        pthread_mutex_init(&io->lock, nullptr);
        pthread_cond_init(&io->changed, nullptr);
        // The writer first: it touches nothing before a batch is handed to
        // it, so it can be stopped again if the reader cannot start, and the
        // caller's thread then reads and writes everything itself.
        started = pthread_create(&io->writer, nullptr, writer_thread, io) == 0;
        if (started && pthread_create(&io->reader, nullptr, reader_thread, io) != 0) {
            pthread_mutex_lock(&io->lock);
            io->stop = true;
            pthread_cond_broadcast(&io->changed);
            pthread_mutex_unlock(&io->lock);
            pthread_join(io->writer, nullptr);
            started = false;
        }
        if (!started) {
            pthread_cond_destroy(&io->changed);
            pthread_mutex_destroy(&io->lock);
        }
    }
    if (!started) {
        std::free(io->in_spare);
        std::free(io->out_spare);
        std::free(io);
        return false;
    }
    pair->io = io;
    return true;
}

// Waits until every batch handed over is written; false if any write failed
// (its reason in *failure).
bool io_drain(AudioIo *io, int *failure) {
    pthread_mutex_lock(&io->lock);
    while (io->out_job != nullptr) pthread_cond_wait(&io->changed, &io->lock);
    const bool ok = !io->write_failed;
    if (!ok) *failure = io->write_errno;
    pthread_mutex_unlock(&io->lock);
    return ok;
}

// Stops the thread after what it is doing now (and any pending write) and
// frees its buffers.
void io_stop(AudioPair *pair) {
    AudioIo *io = pair->io;
    if (io == nullptr) return;
    pthread_mutex_lock(&io->lock);
    io->stop = true;
    pthread_cond_broadcast(&io->changed);
    pthread_mutex_unlock(&io->lock);
    pthread_join(io->reader, nullptr);
    pthread_join(io->writer, nullptr);
    pthread_cond_destroy(&io->changed);
    pthread_mutex_destroy(&io->lock);
    std::free(io->in_spare);
    std::free(io->in_ready);
    std::free(io->out_spare);
    std::free(io->out_job);
    std::free(io);
    pair->io = nullptr;
}

// The next input batch from the thread, in exchange for the exhausted one.
// Returns its sample count (0 at the end).
int io_next_input(AudioPair *pair) {
    AudioIo *io = pair->io;
    pthread_mutex_lock(&io->lock);
    int count = 0;
    if (!io->program_end) {
        while (io->in_ready == nullptr) pthread_cond_wait(&io->changed, &io->lock);
        io->in_spare = pair->in_batch;
        pair->in_batch = io->in_ready;
        count = io->in_ready_count;
        io->in_ready = nullptr;
        if (count == 0) io->program_end = true;
        pthread_cond_broadcast(&io->changed);
    }
    pthread_mutex_unlock(&io->lock);
    return count;
}

// Hands the full output batch (count samples, whole frames) to the thread
// and takes the written one back.
AudioStatus io_submit_output(AudioPair *pair, int count) {
    AudioIo *io = pair->io;
    pthread_mutex_lock(&io->lock);
    while (io->out_spare == nullptr) pthread_cond_wait(&io->changed, &io->lock);
    const bool failed = io->write_failed;
    if (failed) pair->write_errno = io->write_errno;
    if (!failed) {
        io->out_job = pair->out_batch;
        io->out_job_count = count;
        pair->out_batch = io->out_spare;
        io->out_spare = nullptr;
        pthread_cond_broadcast(&io->changed);
    }
    pthread_mutex_unlock(&io->lock);
    return failed ? AUDIO_WRITE_FAILED : AUDIO_OK;
}

// Writes the whole frames at the head of the output batch and keeps a
// partial frame that follows them.
AudioStatus flush_whole_frames(AudioPair *pair) {
    const int whole = audio_whole_frames(pair->sfinfo.channels, pair->out_fill);
    if (whole == 0) return AUDIO_OK;
    if (pair->io != nullptr && whole == pair->out_fill) {
        pair->out_fill = 0;
        return io_submit_output(pair, whole);
    }
    errno = 0;
    const sf_count_t written = pcm_write_double(pair->outfile, pair->out_batch, whole);
    if (written != whole && pair->write_errno == 0) pair->write_errno = errno;
    // What follows is a partial frame: fewer samples than one frame.
    const int rest = pair->out_fill - whole;
    std::memmove(pair->out_batch, pair->out_batch + whole, sizeof(double) * rest);
    pair->out_fill = rest;
    return written == whole ? AUDIO_OK : AUDIO_WRITE_FAILED;
}

// Hands the whole frames of the output batch over for writing, keeping a
// partial frame that follows them at the head of the next batch.
AudioStatus flush_output(AudioPair *pair) {
    const int whole = audio_whole_frames(pair->sfinfo.channels, pair->out_fill);
    if (pair->io == nullptr || whole == 0) return flush_whole_frames(pair);
    const int rest = pair->out_fill - whole;
    double partial[kMaxPartialFrame];
    std::memcpy(partial, pair->out_batch + whole, sizeof(double) * rest);
    pair->out_fill = 0;
    const AudioStatus status = io_submit_output(pair, whole);
    std::memcpy(pair->out_batch, partial, sizeof(double) * rest);
    pair->out_fill = rest;
    return status;
}

}  // namespace

extern "C" {

AudioStatus audio_pair_open_input(AudioPair *pair, const char *in_name) {
    std::memset(&pair->sfinfo, 0, sizeof pair->sfinfo);
    pair->infile = sf_open(in_name, SFM_READ, &pair->sfinfo);
    if (pair->infile == nullptr) return AUDIO_INPUT_UNOPENED;
    if (!sf_format_check(&pair->sfinfo)) {
        sf_close(pair->infile);
        pair->infile = nullptr;
        return AUDIO_INVALID_ENCODING;
    }
    // The batches are made with the input, so that running out of memory
    // shows before an output exists.
    const int channels = pair->sfinfo.channels;
    const int block = audio_whole_frames(channels, kBlockSamples);
    pair->batch_samples = kBatchBlocks * (block > 0 ? block : channels);
    pair->in_pos = pair->in_fill = pair->out_fill = 0;
    pair->write_errno = 0;
    pair->in_batch = static_cast<double *>(std::malloc(sizeof(double) * pair->batch_samples));
    pair->out_batch = static_cast<double *>(std::malloc(sizeof(double) * pair->batch_samples));
    if (pair->in_batch == nullptr || pair->out_batch == nullptr) {
        audio_pair_close(pair);
        return AUDIO_NO_MEMORY;
    }
    return AUDIO_OK;
}

AudioStatus audio_pair_create_output(AudioPair *pair, int fd) {
    // libsndfile closes the descriptor it is given when the open fails, even
    // when told not to: it gets a duplicate of its own, so that the caller's
    // stays the caller's.
    const int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) return AUDIO_OUTPUT_UNOPENED;
    pair->outfile = sf_open_fd(own, SFM_WRITE, &pair->sfinfo, SF_TRUE);
    if (pair->outfile == nullptr) return AUDIO_OUTPUT_UNOPENED;
    // Without clipping, libsndfile wraps out-of-range values around in integer
    // encodings (1.5 would come out as -0.5); saturating is what a user expects.
    sf_command(pair->outfile, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    // A PEAK chunk carries the time of writing: without it the same input
    // gives the same bytes on every run.
    sf_command(pair->outfile, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
    // Without a thread (none wanted, none can be started, or no memory for
    // its buffers) the same batches are read and written here.
    if (!pair->caller_thread_only) io_start(pair);
    return AUDIO_OK;
}

int audio_whole_frames(int channels, int limit) { return limit / channels * channels; }

// Reads the next input batch; returns its sample count (0 at the end).
static int refill(AudioPair *pair) {
    pair->in_pos = 0;
    pair->in_fill = pair->io != nullptr ? io_next_input(pair)
                                        : static_cast<int>(pcm_read_double(
                                              pair->infile, pair->in_batch, pair->batch_samples));
    if (pair->in_fill < 0) pair->in_fill = 0;
    return pair->in_fill;
}

int audio_read_view(AudioPair *pair, int samples, const double **view) {
    *view = pair->in_batch;
    if (pair->in_pos == pair->in_fill && refill(pair) == 0) return 0;
    const int n = pair->in_fill - pair->in_pos < samples ? pair->in_fill - pair->in_pos : samples;
    *view = pair->in_batch + pair->in_pos;
    pair->in_pos += n;
    return n;
}

int audio_read(AudioPair *pair, double *block, int samples) {
    int delivered = 0;
    while (delivered < samples) {
        const double *view = nullptr;
        const int n = audio_read_view(pair, samples - delivered, &view);
        if (n == 0) break;
        std::memcpy(block + delivered, view, sizeof(double) * n);
        delivered += n;
    }
    return delivered;
}

AudioStatus audio_write_view(AudioPair *pair, int samples, double **view) {
    if (pair->batch_samples - pair->out_fill < samples) {
        const AudioStatus status = flush_output(pair);
        if (status != AUDIO_OK) return status;
    }
    *view = pair->out_batch + pair->out_fill;
    return AUDIO_OK;
}

void audio_write_commit(AudioPair *pair, int samples) { pair->out_fill += samples; }

AudioStatus audio_write(AudioPair *pair, const double *samples, int n) {
    // The batch holds whole frames, so a full batch writes out completely.
    while (n > 0) {
        int room = pair->batch_samples - pair->out_fill;
        if (room > n) room = n;
        std::memcpy(pair->out_batch + pair->out_fill, samples, sizeof(double) * room);
        pair->out_fill += room;
        samples += room;
        n -= room;
        if (pair->out_fill == pair->batch_samples) {
            const AudioStatus status = flush_output(pair);
            if (status != AUDIO_OK) return status;
        }
    }
    return AUDIO_OK;
}

AudioStatus audio_pair_stream(AudioPair *pair, const AudioStream *stream, int *module_error) {
    const int channels = pair->sfinfo.channels;
    int block_samples = audio_whole_frames(channels, stream->max_block_samples);
    if (block_samples == 0) block_samples = channels;

    // Blocks while the input lasts, each processed from where it lies in the
    // input batch straight into the output batch.
    for (;;) {
        const double *in = nullptr;
        const int length = audio_read_view(pair, block_samples, &in);
        if (length == 0) break;
        double *out = nullptr;
        const AudioStatus status = audio_write_view(pair, length, &out);
        if (status != AUDIO_OK) return status;
        const int produced = stream->process(stream->state, in, length, out, module_error);
        if (produced < 0) return AUDIO_MODULE_FAILED;
        audio_write_commit(pair, produced);
        if (stream->observe != nullptr) stream->observe(stream->observer, in, length, out, produced);
    }

    // The drain: the samples still in the line come out as silence is fed
    // in, block by block, so that no block is larger than the others
    // whatever the line's length. The input batch is free by now.
    double *silence = pair->in_batch;
    for (int i = 0; i < block_samples; ++i) silence[i] = stream->silence;
    for (long long left = stream->drain_samples; left > 0;) {
        const int length = left < block_samples ? static_cast<int>(left) : block_samples;
        double *out = nullptr;
        const AudioStatus status = audio_write_view(pair, length, &out);
        if (status != AUDIO_OK) return status;
        const int produced = stream->process(stream->state, silence, length, out, module_error);
        if (produced < 0) return AUDIO_MODULE_FAILED;
        audio_write_commit(pair, produced);
        if (stream->observe != nullptr) stream->observe(stream->observer, nullptr, 0, out, produced);
        left -= length;
    }
    return AUDIO_OK;
}

AudioStatus audio_pair_finish(AudioPair *pair, double silence) {
    AudioStatus status = AUDIO_OK;
    if (pair->outfile != nullptr) {
        const int channels = pair->sfinfo.channels;
        while (pair->out_fill % channels != 0) pair->out_batch[pair->out_fill++] = silence;
        status = flush_whole_frames(pair);
        int failure = 0;
        if (pair->io != nullptr && !io_drain(pair->io, &failure)) {
            status = AUDIO_WRITE_FAILED;
            if (pair->write_errno == 0) pair->write_errno = failure;
        }
    }
    io_stop(pair);
    // The input first, then the output, whose close writes the final header
    // and so is checked like any write.
    if (pair->infile != nullptr) sf_close(pair->infile);
    pair->infile = nullptr;
    if (pair->outfile != nullptr) {
        errno = 0;
        if (sf_close(pair->outfile) != 0) {
            status = AUDIO_WRITE_FAILED;
            if (pair->write_errno == 0) pair->write_errno = errno;
        }
    }
    pair->outfile = nullptr;
    audio_pair_close(pair);
    return status;
}

void audio_pair_close(AudioPair *pair) {
    io_stop(pair);
    if (pair->infile != nullptr) sf_close(pair->infile);
    if (pair->outfile != nullptr) sf_close(pair->outfile);
    pair->infile = nullptr;
    pair->outfile = nullptr;
    std::free(pair->in_batch);
    std::free(pair->out_batch);
    pair->in_batch = pair->out_batch = nullptr;
    pair->in_pos = pair->in_fill = pair->out_fill = 0;
}

}  // extern "C"

int audio_clear_peak_time(int fd, int format) {
    const int codec = format & SF_FORMAT_SUBMASK;
    if ((format & SF_FORMAT_TYPEMASK) != SF_FORMAT_RF64 ||
        (codec != SF_FORMAT_FLOAT && codec != SF_FORMAT_DOUBLE)) {
        return 0;
    }
    // "RF64", size, "WAVE", then chunks of id, 32-bit little-endian size and
    // data (padded to an even length); the PEAK chunk comes before the data
    // and holds a version, then the time stamp.
    constexpr off_t kFirstChunk = 12;
    constexpr off_t kHeaderLimit = 1 << 16;  // the header chunks are small
    for (off_t at = kFirstChunk; at < kHeaderLimit;) {
        unsigned char chunk[8];
        const ssize_t n = pread(fd, chunk, sizeof chunk, at);
        if (n < 0) return -1;
        if (n < static_cast<ssize_t>(sizeof chunk)) return 0;
        const unsigned long size = chunk[4] | chunk[5] << 8 | chunk[6] << 16 |
                                   static_cast<unsigned long>(chunk[7]) << 24;
        if (std::memcmp(chunk, "data", 4) == 0) return 0;
        if (std::memcmp(chunk, "PEAK", 4) == 0) {
            static const unsigned char kZero[4] = {0, 0, 0, 0};
            if (size < 8) return 0;
            return pwrite(fd, kZero, sizeof kZero, at + 8 + 4) == 4 ? 0 : -1;
        }
        at += 8 + static_cast<off_t>(size) + (size & 1);
    }
    return 0;
}

namespace {

// The Ogg page checksum: CRC-32 with the polynomial 0x04c11db7, not
// reflected, starting at 0, over the page with its checksum field zeroed.
struct OggCrcTable {
    unsigned table[256];
    OggCrcTable() {
        for (unsigned i = 0; i < 256; ++i) {
            unsigned r = i << 24;
            for (int k = 0; k < 8; ++k) r = r & 0x80000000u ? (r << 1) ^ 0x04c11db7u : r << 1;
            table[i] = r;
        }
    }
};

unsigned ogg_crc(const unsigned char *data, std::size_t n) {
    static const OggCrcTable crc;
    unsigned r = 0;
    for (std::size_t i = 0; i < n; ++i) r = (r << 8) ^ crc.table[((r >> 24) & 0xff) ^ data[i]];
    return r;
}

// An Ogg page header: "OggS", version, flags, granule position (8 bytes),
// serial number (4, little-endian), page number (4), checksum (4), the
// segment count and that many lacing values, which add up to the body.
constexpr int kOggHeader = 27;
constexpr int kOggSerialAt = 14;
constexpr int kOggCrcAt = 22;
constexpr std::size_t kOggMaxPage = kOggHeader + 255 + 255 * 255;

// Reads the page at `at` into `page`; its length, 0 at the end of the file
// or where no page starts, -1 on a read error.
long ogg_page(int fd, off_t at, unsigned char *page) {
    ssize_t n = pread(fd, page, kOggHeader, at);
    if (n < 0) return -1;
    if (n < kOggHeader || std::memcmp(page, "OggS", 4) != 0) return 0;
    const int segments = page[26];
    n = pread(fd, page + kOggHeader, segments, at + kOggHeader);
    if (n < 0) return -1;
    if (n < segments) return 0;
    long length = kOggHeader + segments;
    for (int i = 0; i < segments; ++i) length += page[kOggHeader + i];
    const long body = length - kOggHeader - segments;
    n = pread(fd, page + kOggHeader + segments, body, at + kOggHeader + segments);
    if (n < 0) return -1;
    return n < body ? 0 : length;
}

void put_le32(unsigned char *p, unsigned v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

}  // namespace

int audio_settle_ogg_serial(int fd, int format) {
    if ((format & SF_FORMAT_TYPEMASK) != SF_FORMAT_OGG) return 0;
    auto *page = static_cast<unsigned char *>(std::malloc(kOggMaxPage));
    if (page == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    // First pass: the hash of the pages without the fields that change.
    unsigned long long hash = 0xcbf29ce484222325ULL;  // 64-bit FNV-1a
    off_t end = 0;
    int result = 0;
    for (;;) {
        const long length = ogg_page(fd, end, page);
        if (length < 0) result = -1;
        if (length <= 0) break;
        std::memset(page + kOggSerialAt, 0, 4);
        std::memset(page + kOggCrcAt, 0, 4);
        for (long i = 0; i < length; ++i) {
            hash ^= page[i];
            hash *= 0x100000001b3ULL;
        }
        end += length;
    }
    // Second pass, over the pages found: the new serial and checksums.
    const unsigned serial = static_cast<unsigned>(hash ^ (hash >> 32));
    for (off_t at = 0; result == 0 && at < end;) {
        const long length = ogg_page(fd, at, page);
        if (length <= 0) {
            result = -1;
            if (length == 0) errno = EIO;
            break;
        }
        put_le32(page + kOggSerialAt, serial);
        std::memset(page + kOggCrcAt, 0, 4);
        put_le32(page + kOggCrcAt, ogg_crc(page, static_cast<std::size_t>(length)));
        if (pwrite(fd, page + kOggSerialAt, kOggCrcAt + 4 - kOggSerialAt, at + kOggSerialAt) !=
            kOggCrcAt + 4 - kOggSerialAt) {
            result = -1;
        }
        at += length;
    }
    std::free(page);
    return result;
}
