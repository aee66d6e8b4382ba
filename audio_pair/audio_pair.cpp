// SPDX-License-Identifier: ISC
// Opening, batched block I/O, the stream loop and the finish shared by the programs.
#include "audio_pair.h"
#include "flac_stream.h"
#include "ogg_stream.h"
#include "pcm.h"
#include "write_all.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>
#include <string>

namespace {

// A batch is 128 of the programs' blocks of 256 samples (whole frames):
// 256 KiB of doubles, large enough that the file moves in libsndfile's own
// large chunks and that handing a batch between threads costs next to
// nothing beside its work; and the blocks of a stream come out of it whole,
// in place.
constexpr int kBlockSamples = AUDIO_BLOCK_SAMPLES;
constexpr int kBatchBlocks = 128;
// libsndfile's largest channel count: a partial frame is shorter.
constexpr int kMaxPartialFrame = 1024;
// Batches in flight each way: the reader reads up to this many ahead of the
// program, the writer writes up to this many behind it.
constexpr int kRingBatches = 8;
// A sleeping reader or writer is woken once half the ring is there for it,
// so that it moves half a ring per wake-up instead of one batch.
constexpr int kWakeBatches = kRingBatches / 2;
// How long the program spins on an empty input ring or a full output ring
// before it sleeps: a batch is usually that close.
constexpr int kSpinRounds = 4000;
// The writer starts the kernel's writeback of a regular output file every
// ring of batches (SYNC_FILE_RANGE_WRITE, which does not wait for the disk).
// Left to the end, the pages a run dirtied are written back on the
// program's own thread: ext4 flushes a file renamed over another at the
// rename, which replacing an output does. Started here, that work is done
// on the writer's thread while the program still processes.
constexpr int kWritebackBatches = kRingBatches;
// libsndfile does not survive every failed allocation inside an open: under
// an address-space limit sf_open has been seen to crash instead of failing.
// So an open starts only once this much memory could be had, taken and given
// back just before (the programs open one file at a time under one lock, so
// the room is there for the open that follows).
// Both a large block (which the allocator maps on its own) and a small one
// (from the thread's heap, which may have to grow) are tried.
constexpr std::size_t kOpenHeadroom = 1 << 20;
constexpr std::size_t kOpenSmallRoom = 64 << 10;

bool room_to_open() {
    void *room = std::malloc(kOpenHeadroom);
    void *small = std::malloc(kOpenSmallRoom);
    std::free(small);
    std::free(room);
    return room != nullptr && small != nullptr;
}

// One direction's ring of batches between the program and a thread. Slot i
// holds a buffer; `produced` and `consumed` count the batches put in and
// taken out (slot = count % kRingBatches), written by one side each. A side
// that finds nothing to do says so in its `sleeping` flag and sleeps on the
// ring's condition; the other side, having moved its count, wakes it. The
// count and the flag are sequentially consistent, so that either the
// sleeper sees the new count or the waker sees the flag.
struct Ring {
    double *buffer[kRingBatches];
    int count[kRingBatches];
    int error[kRingBatches];  // the input ring's: libsndfile's error where the batch's read
                              // came back short (0: none), as that batch is handed over
    std::atomic<long long> produced{0};
    std::atomic<long long> consumed{0};
    std::atomic<bool> producer_sleeping{false};
    std::atomic<bool> consumer_sleeping{false};
    pthread_cond_t producer_wake;
    pthread_cond_t consumer_wake;
};

}  // namespace

// The background reader and writer: while the program works on one input
// batch and fills one output batch, one thread reads the next input batches
// into the input ring and another writes the full output batches of the
// output ring, so that reading, processing and writing all go on at once.
// Only these threads touch the files while they run, each its own.
//
// Buffers move, they are never copied: the program takes a read batch out
// of the input ring by leaving its exhausted buffer in the slot (for the
// reader to fill next), and hands a full output batch over by taking the
// slot's written buffer in exchange.
struct AudioIo {
    pthread_t reader;
    pthread_t writer;
    pthread_mutex_t lock;  // only for sleeping and waking
    SNDFILE *infile;
    SNDFILE *outfile;
    FlacStream *flac_out;
    OggStream *ogg_out;
    int file_fd;              // the output where it is a regular file (its writeback), else -1
    int batch_samples;
    Ring in;                  // produced by the reader, consumed by the program
    Ring out;                 // produced by the program, consumed by the writer
    bool in_end;              // the reader's: a read came back empty, read no more
    int read_error;           // the reader's: libsndfile's error where a read came back
                              // short (0: none), handed over with each batch after it
    bool program_end;         // the program's: it has taken that empty batch
    std::atomic<bool> write_failed{false};
    int write_errno;          // the reason for the first failed write (0: none known)
    std::atomic<bool> flush{false};  // the program waits for every batch to be written
    std::atomic<bool> stop{false};
};

namespace {

// Writes `count` samples to the output: the FLAC stream where there is one,
// else libsndfile's file (whose bytes may go through an Ogg stream's pages,
// whose failure libsndfile does not see). Returns the count written (errno
// as the write left it).
sf_count_t write_out(SNDFILE *outfile, FlacStream *flac, OggStream *ogg, const double *samples,
                     sf_count_t count) {
    if (flac != nullptr) return flac_stream_write(flac, samples, count);
    const sf_count_t written = pcm_write_double(outfile, samples, count);
    if (ogg != nullptr && ogg_stream_failure(ogg) != 0) {
        errno = ogg_stream_failure(ogg);
        return 0;
    }
    return written;
}

// Starts the writeback of the output file's pages written so far, up to
// its last whole page (the one still being filled is left to the next).
void start_writeback(int fd) {
    const off_t end = lseek(fd, 0, SEEK_CUR);  // the file's offset, shared with libsndfile's copy
    const off_t page = 4096;
    if (end >= page) sync_file_range(fd, 0, end - end % page, SYNC_FILE_RANGE_WRITE);
}

// Sleeps on `wake` until ready() or the stop, the flag raised meanwhile.
template <class Ready>
void sleep_until(AudioIo *io, std::atomic<bool> *sleeping, pthread_cond_t *wake, Ready ready) {
    pthread_mutex_lock(&io->lock);
    sleeping->store(true);
    while (!ready() && !io->stop.load()) pthread_cond_wait(wake, &io->lock);
    sleeping->store(false);
    pthread_mutex_unlock(&io->lock);
}

// Wakes the other side if it sleeps and `worth` says it has enough to do.
void wake(AudioIo *io, std::atomic<bool> *sleeping, pthread_cond_t *wake, bool worth) {
    if (!worth || !sleeping->load()) return;
    pthread_mutex_lock(&io->lock);
    pthread_cond_signal(wake);
    pthread_mutex_unlock(&io->lock);
}

// Spins a while for ready(), then sleeps for it.
template <class Ready>
void wait_for(AudioIo *io, std::atomic<bool> *sleeping, pthread_cond_t *wake, Ready ready) {
    for (int i = 0; i < kSpinRounds; ++i) {
        if (ready()) return;
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
    sleep_until(io, sleeping, wake, ready);
}

void *reader_thread(void *arg) {
    auto *io = static_cast<AudioIo *>(arg);
    Ring &ring = io->in;
    while (!io->stop.load() && !io->in_end) {
        const long long n = ring.produced.load(std::memory_order_relaxed);
        // Sleeps while the ring is full, until half of it is free again.
        if (n - ring.consumed.load() == kRingBatches) {
            sleep_until(io, &ring.producer_sleeping, &ring.producer_wake, [&] {
                return n - ring.consumed.load() <= kRingBatches - kWakeBatches;
            });
            continue;
        }
        const int slot = static_cast<int>(n % kRingBatches);
        const int count =
            static_cast<int>(pcm_read_double(io->infile, ring.buffer[slot], io->batch_samples));
        ring.count[slot] = count > 0 ? count : 0;
        // libsndfile clears its error state at the next call: taken now.
        if (count < io->batch_samples && io->read_error == 0) io->read_error = sf_error(io->infile);
        // The program reads it from the slot, after the count says the
        // batch is there: never the reader's own field, which a later
        // batch's read may be setting meanwhile.
        ring.error[slot] = io->read_error;
        if (count <= 0) io->in_end = true;
        ring.produced.store(n + 1);
        wake(io, &ring.consumer_sleeping, &ring.consumer_wake, true);
    }
    return nullptr;
}

// Writes every batch handed over, also one handed over just before the stop.
void *writer_thread(void *arg) {
    auto *io = static_cast<AudioIo *>(arg);
    Ring &ring = io->out;
    for (;;) {
        const long long n = ring.consumed.load(std::memory_order_relaxed);
        const long long pending = ring.produced.load() - n;
        if (pending == 0) {
            if (io->stop.load()) break;
            // Sleeps until half a ring waits, or the program waits for all.
            sleep_until(io, &ring.consumer_sleeping, &ring.consumer_wake, [&] {
                const long long waiting = ring.produced.load() - n;
                return waiting >= kWakeBatches || (waiting > 0 && io->flush.load());
            });
            continue;
        }
        const int slot = static_cast<int>(n % kRingBatches);
        const int count = ring.count[slot];
        errno = 0;
        const bool ok = write_out(io->outfile, io->flac_out, io->ogg_out, ring.buffer[slot], count) == count;
        if (!ok && !io->write_failed.load()) {
            io->write_errno = errno;
            io->write_failed.store(true);
        }
        ring.consumed.store(n + 1);
        wake(io, &ring.producer_sleeping, &ring.producer_wake, true);
        if (ok && io->file_fd >= 0 && (n + 1) % kWritebackBatches == 0) start_writeback(io->file_fd);
    }
    return nullptr;
}

void ring_free(Ring *ring) {
    for (double *&buffer : ring->buffer) {
        std::free(buffer);
        buffer = nullptr;
    }
}

// Starts the background threads; false (and nothing running) where they
// cannot be. `fd`: the output's descriptor where libsndfile writes a file
// through a copy of it (-1: a stream the kit writes).
bool io_start(AudioPair *pair, int fd) {
    void *memory = std::calloc(1, sizeof(AudioIo));
    if (memory == nullptr) return false;
    auto *io = new (memory) AudioIo;
    io->infile = pair->infile;
    io->outfile = pair->outfile;
    io->flac_out = static_cast<FlacStream *>(pair->output_stream);
    io->ogg_out = static_cast<OggStream *>(pair->ogg_pages);
    io->batch_samples = pair->batch_samples;
    struct stat st;
    io->file_fd = fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? fd : -1;
    bool started = true;
    for (Ring *ring : {&io->in, &io->out}) {
        for (double *&buffer : ring->buffer) {
            buffer = static_cast<double *>(std::malloc(sizeof(double) * pair->batch_samples));
            started = started && buffer != nullptr;
        }
    }
    if (started) {
        pthread_mutex_init(&io->lock, nullptr);
        for (Ring *ring : {&io->in, &io->out}) {
            pthread_cond_init(&ring->producer_wake, nullptr);
            pthread_cond_init(&ring->consumer_wake, nullptr);
        }
        // The writer first: it touches nothing before a batch is handed to
        // it, so it can be stopped again if the reader cannot start, and the
        // caller's thread then reads and writes everything itself.
        started = pthread_create(&io->writer, nullptr, writer_thread, io) == 0;
        if (started && pthread_create(&io->reader, nullptr, reader_thread, io) != 0) {
            io->stop.store(true);
            wake(io, &io->out.consumer_sleeping, &io->out.consumer_wake, true);
            pthread_join(io->writer, nullptr);
            started = false;
        }
        if (!started) {
            for (Ring *ring : {&io->in, &io->out}) {
                pthread_cond_destroy(&ring->producer_wake);
                pthread_cond_destroy(&ring->consumer_wake);
            }
            pthread_mutex_destroy(&io->lock);
        }
    }
    if (!started) {
        ring_free(&io->in);
        ring_free(&io->out);
        io->~AudioIo();
        std::free(memory);
        return false;
    }
    pair->io = io;
    return true;
}

// Waits until every batch handed over is written; false if any write failed
// (its reason in *failure).
bool io_drain(AudioIo *io, int *failure) {
    Ring &ring = io->out;
    io->flush.store(true);
    wake(io, &ring.consumer_sleeping, &ring.consumer_wake, true);
    wait_for(io, &ring.producer_sleeping, &ring.producer_wake,
             [&] { return ring.consumed.load() == ring.produced.load(); });
    io->flush.store(false);
    const bool ok = !io->write_failed.load();
    if (!ok) *failure = io->write_errno;
    return ok;
}

// Stops the threads after what they are doing now (and any pending write)
// and frees their buffers.
void io_stop(AudioPair *pair) {
    AudioIo *io = pair->io;
    if (io == nullptr) return;
    io->stop.store(true);
    for (Ring *ring : {&io->in, &io->out}) {
        pthread_mutex_lock(&io->lock);
        pthread_cond_signal(&ring->producer_wake);
        pthread_cond_signal(&ring->consumer_wake);
        pthread_mutex_unlock(&io->lock);
    }
    pthread_join(io->reader, nullptr);
    pthread_join(io->writer, nullptr);
    for (Ring *ring : {&io->in, &io->out}) {
        pthread_cond_destroy(&ring->producer_wake);
        pthread_cond_destroy(&ring->consumer_wake);
    }
    pthread_mutex_destroy(&io->lock);
    ring_free(&io->in);
    ring_free(&io->out);
    io->~AudioIo();
    std::free(io);
    pair->io = nullptr;
}

// The next input batch from the thread, in exchange for the exhausted one.
// Returns its sample count (0 at the end).
int io_next_input(AudioPair *pair) {
    AudioIo *io = pair->io;
    if (io->program_end) return 0;
    Ring &ring = io->in;
    const long long n = ring.consumed.load(std::memory_order_relaxed);
    wait_for(io, &ring.consumer_sleeping, &ring.consumer_wake,
             [&] { return ring.produced.load() > n; });
    const int slot = static_cast<int>(n % kRingBatches);
    double *ready = ring.buffer[slot];
    ring.buffer[slot] = pair->in_batch;
    pair->in_batch = ready;
    const int count = ring.count[slot];
    if (pair->read_error == 0) pair->read_error = ring.error[slot];
    if (count == 0) io->program_end = true;
    ring.consumed.store(n + 1);
    wake(io, &ring.producer_sleeping, &ring.producer_wake,
         ring.produced.load() - (n + 1) <= kRingBatches - kWakeBatches);
    return count;
}

// Hands the full output batch (count samples, whole frames) to the thread
// and takes a written one back.
AudioStatus io_submit_output(AudioPair *pair, int count) {
    AudioIo *io = pair->io;
    Ring &ring = io->out;
    const long long n = ring.produced.load(std::memory_order_relaxed);
    wait_for(io, &ring.producer_sleeping, &ring.producer_wake,
             [&] { return n - ring.consumed.load() < kRingBatches; });
    if (io->write_failed.load()) {
        pair->write_errno = io->write_errno;
        return AUDIO_WRITE_FAILED;
    }
    const int slot = static_cast<int>(n % kRingBatches);
    double *written = ring.buffer[slot];
    ring.buffer[slot] = pair->out_batch;
    ring.count[slot] = count;
    pair->out_batch = written;
    ring.produced.store(n + 1);
    wake(io, &ring.consumer_sleeping, &ring.consumer_wake,
         n + 1 - ring.consumed.load() >= kWakeBatches);
    return AUDIO_OK;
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
    const sf_count_t written =
        write_out(pair->outfile, static_cast<FlacStream *>(pair->output_stream),
                  static_cast<OggStream *>(pair->ogg_pages), pair->out_batch, whole);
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

// Standard input as libsndfile's decoders want a file: a pipe read once,
// whose first kReplayBytes stay in memory so that a seek back into them
// works (libsndfile's FLAC decoder goes back to the start after it looks at
// the header); its length is given as unknown and large.
constexpr std::size_t kReplayBytes = 1 << 20;

struct InputStream {
    int fd;
    std::string kept;  // the stream's first bytes
    sf_count_t at;     // the position libsndfile is at
};

sf_count_t stream_length(void *) { return static_cast<sf_count_t>(1) << 50; }

sf_count_t stream_seek(sf_count_t offset, int whence, void *state) {
    auto *s = static_cast<InputStream *>(state);
    const sf_count_t to = whence == SEEK_SET ? offset : whence == SEEK_CUR ? s->at + offset : -1;
    if (to < 0 || to > static_cast<sf_count_t>(s->kept.size())) return -1;
    s->at = to;
    return to;
}

sf_count_t stream_read(void *buffer, sf_count_t count, void *state) {
    auto *s = static_cast<InputStream *>(state);
    char *out = static_cast<char *>(buffer);
    sf_count_t done = 0;
    while (done < count) {
        const auto kept = static_cast<sf_count_t>(s->kept.size());
        if (s->at < kept) {
            const sf_count_t n = std::min(count - done, kept - s->at);
            std::memcpy(out + done, s->kept.data() + s->at, static_cast<std::size_t>(n));
            s->at += n;
            done += n;
            continue;
        }
        // Past what is kept: straight from the pipe (into the kept bytes
        // while they are fewer than kReplayBytes).
        const bool keep = s->kept.size() < kReplayBytes;
        char chunk[1 << 16];
        const std::size_t want = keep ? sizeof chunk : static_cast<std::size_t>(count - done);
        const ssize_t n = read(s->fd, keep ? chunk : out + done, want < sizeof chunk ? want : sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (keep) {
            s->kept.append(chunk, static_cast<std::size_t>(n));
        } else {
            s->at += n;
            done += n;
        }
    }
    return done;
}

sf_count_t stream_tell(void *state) { return static_cast<InputStream *>(state)->at; }

// Whether standard input is a pipe whose stream starts with FLAC's "fLaC",
// looked at without taking the bytes: tee copies them into a pipe of our
// own. While fewer than four bytes have come, it looks again a little later
// (at most for a second).
bool stdin_is_flac_pipe() {
    struct stat st;
    if (fstat(STDIN_FILENO, &st) != 0 || !S_ISFIFO(st.st_mode)) return false;
    int scratch[2];
    if (pipe2(scratch, O_CLOEXEC) != 0) return false;
    char magic[4] = {};
    ssize_t got = 0;
    for (int tries = 0; tries < 1000 && got < 4; ++tries) {
        const ssize_t n = tee(STDIN_FILENO, scratch[1], sizeof magic, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // the end of the stream, or a pipe tee cannot read
        got = read(scratch[0], magic, static_cast<std::size_t>(n));
        if (got < 4) usleep(1000);
    }
    close(scratch[0]);
    close(scratch[1]);
    return got == 4 && std::memcmp(magic, "fLaC", 4) == 0;
}

}  // namespace

extern "C" {

AudioStatus audio_pair_open_input(AudioPair *pair, const char *in_name) {
    std::memset(&pair->sfinfo, 0, sizeof pair->sfinfo);
    if (!room_to_open()) return AUDIO_NO_MEMORY;
    if (std::strcmp(in_name, "-") == 0 && stdin_is_flac_pipe()) {
        static SF_VIRTUAL_IO stream_io = {stream_length, stream_seek, stream_read, nullptr,
                                          stream_tell};
        auto *stream = new (std::nothrow) InputStream{STDIN_FILENO, std::string(), 0};
        if (stream == nullptr) return AUDIO_NO_MEMORY;
        pair->input_stream = stream;
        pair->infile = sf_open_virtual(&stream_io, SFM_READ, &pair->sfinfo, stream);
        if (pair->infile == nullptr) {
            delete stream;
            pair->input_stream = nullptr;
            return AUDIO_INPUT_UNOPENED;
        }
    } else {
        pair->infile = sf_open(in_name, SFM_READ, &pair->sfinfo);
        if (pair->infile == nullptr) return AUDIO_INPUT_UNOPENED;
    }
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
    pair->read_error = 0;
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
    if (!room_to_open()) return AUDIO_NO_MEMORY;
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
    if (!pair->caller_thread_only) io_start(pair, fd);
    return AUDIO_OK;
}

AudioStatus audio_pair_create_wav_stream(AudioPair *pair, int fd) {
    // The format tag and the bits of a sample of each encoding a plain
    // header can name.
    int tag = 0, bits = 0;
    switch (pair->sfinfo.format & SF_FORMAT_SUBMASK) {
        case SF_FORMAT_PCM_U8: tag = 1; bits = 8; break;
        case SF_FORMAT_PCM_16: tag = 1; bits = 16; break;
        case SF_FORMAT_PCM_24: tag = 1; bits = 24; break;
        case SF_FORMAT_PCM_32: tag = 1; bits = 32; break;
        case SF_FORMAT_FLOAT: tag = 3; bits = 32; break;
        case SF_FORMAT_DOUBLE: tag = 3; bits = 64; break;
        case SF_FORMAT_ULAW: tag = 7; bits = 8; break;
        case SF_FORMAT_ALAW: tag = 6; bits = 8; break;
        default: return AUDIO_OUTPUT_UNOPENED;
    }
    const int container = pair->sfinfo.format & SF_FORMAT_TYPEMASK;
    if (container != SF_FORMAT_WAV && container != SF_FORMAT_WAVEX) return AUDIO_OUTPUT_UNOPENED;
    const unsigned channels = static_cast<unsigned>(pair->sfinfo.channels);
    const unsigned rate = static_cast<unsigned>(pair->sfinfo.samplerate);
    const unsigned block = channels * static_cast<unsigned>(bits / 8);
    // A format other than PCM has its fmt chunk's extension size (0).
    const unsigned fmt_size = tag == 1 ? 16 : 18;
    unsigned char header[46] = {};
    auto put = [&](unsigned at, unsigned value, int bytes) {
        for (int i = 0; i < bytes; ++i) header[at + i] = static_cast<unsigned char>(value >> (8 * i));
    };
    std::memcpy(header, "RIFF", 4);
    put(4, 0xffffffffu, 4);
    std::memcpy(header + 8, "WAVEfmt ", 8);
    put(16, fmt_size, 4);
    put(20, static_cast<unsigned>(tag), 2);
    put(22, channels, 2);
    put(24, rate, 4);
    put(28, rate * block, 4);
    put(32, block, 2);
    put(34, static_cast<unsigned>(bits), 2);
    std::memcpy(header + 20 + fmt_size, "data", 4);
    put(24 + fmt_size, 0xffffffffu, 4);
    const std::size_t header_size = 28 + fmt_size;
    if (!write_all(fd, header, header_size, &pair->write_errno)) return AUDIO_WRITE_FAILED;
    SF_INFO raw = pair->sfinfo;
    raw.format = SF_FORMAT_RAW | (pair->sfinfo.format & SF_FORMAT_SUBMASK) | SF_ENDIAN_LITTLE;
    const int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) return AUDIO_OUTPUT_UNOPENED;
    pair->outfile = sf_open_fd(own, SFM_WRITE, &raw, SF_TRUE);
    if (pair->outfile == nullptr) return AUDIO_OUTPUT_UNOPENED;
    sf_command(pair->outfile, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    if (!pair->caller_thread_only) io_start(pair, -1);
    return AUDIO_OK;
}

AudioStatus audio_pair_create_flac_stream(AudioPair *pair, int fd) {
    int write_errno = 0, no_memory = 0;
    FlacStream *flac = flac_stream_open(fd, &pair->sfinfo, &write_errno, &no_memory);
    if (flac == nullptr) {
        if (no_memory) return AUDIO_NO_MEMORY;
        if (write_errno == 0) return AUDIO_OUTPUT_UNOPENED;
        pair->write_errno = write_errno;
        return AUDIO_WRITE_FAILED;
    }
    pair->output_stream = flac;
    if (!pair->caller_thread_only) io_start(pair, -1);
    return AUDIO_OK;
}

namespace {

// libsndfile's view of an Ogg stream's pages: a file written once from its
// start, whose position is always its end.
sf_count_t pages_length(void *state) {
    return static_cast<sf_count_t>(ogg_stream_position(static_cast<OggStream *>(state)));
}

sf_count_t pages_seek(sf_count_t offset, int whence, void *state) {
    const sf_count_t end = pages_length(state);
    const sf_count_t to = whence == SEEK_SET ? offset : end + offset;  // SEEK_CUR is the end
    return to == end ? end : -1;
}

sf_count_t pages_read(void *, sf_count_t, void *) { return 0; }

sf_count_t pages_write(const void *data, sf_count_t count, void *state) {
    return ogg_stream_write(static_cast<OggStream *>(state), data, static_cast<long>(count));
}

}  // namespace

AudioStatus audio_pair_create_ogg_stream(AudioPair *pair, int fd) {
    if ((pair->sfinfo.format & SF_FORMAT_TYPEMASK) != SF_FORMAT_OGG) return AUDIO_OUTPUT_UNOPENED;
    if (!room_to_open()) return AUDIO_NO_MEMORY;
    OggStream *ogg = ogg_stream_open(fd);
    if (ogg == nullptr) return AUDIO_NO_MEMORY;
    static SF_VIRTUAL_IO pages_io = {pages_length, pages_seek, pages_read, pages_write,
                                     pages_length};
    pair->outfile = sf_open_virtual(&pages_io, SFM_WRITE, &pair->sfinfo, ogg);
    if (pair->outfile == nullptr) {
        ogg_stream_free(ogg);
        return AUDIO_OUTPUT_UNOPENED;
    }
    pair->ogg_pages = ogg;
    // Vorbis and Opus keep any value; clipping as for a file all the same.
    sf_command(pair->outfile, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    if (ogg_stream_failure(ogg) != 0) {
        pair->write_errno = ogg_stream_failure(ogg);
        return AUDIO_WRITE_FAILED;
    }
    if (!pair->caller_thread_only) io_start(pair, -1);
    return AUDIO_OK;
}

int audio_whole_frames(int channels, int limit) { return limit / channels * channels; }

int audio_block_samples(int channels, int max_block_samples) {
    const int block = audio_whole_frames(channels, max_block_samples);
    return block > 0 ? block : channels;
}

void audio_observe_blocks(void (*observe)(void *observer, const double *in, int in_length,
                                          const double *out, int out_length),
                          void *observer, const double *in, int length, const double *out,
                          int produced, int block_samples) {
    if (length <= block_samples) {
        observe(observer, in, length, out, produced);
        return;
    }
    for (int at = 0; at < length; at += block_samples) {
        const int n = length - at < block_samples ? length - at : block_samples;
        const int left = produced > at ? produced - at : 0;  // a span gives back all it takes
        observe(observer, in + at, n, out + at, left < n ? left : n);
    }
}

// Reads the next input batch; returns its sample count (0 at the end).
static int refill(AudioPair *pair) {
    pair->in_pos = 0;
    if (pair->io != nullptr) {
        pair->in_fill = io_next_input(pair);
    } else {
        pair->in_fill =
            static_cast<int>(pcm_read_double(pair->infile, pair->in_batch, pair->batch_samples));
        // libsndfile clears its error state at the next call: taken now.
        if (pair->in_fill < pair->batch_samples && pair->read_error == 0) {
            pair->read_error = sf_error(pair->infile);
        }
    }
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
    const int block_samples = audio_block_samples(pair->sfinfo.channels, stream->max_block_samples);
    const int span_samples = stream->max_span_samples / block_samples * block_samples;

    // Blocks while the input lasts, each processed from where it lies in the
    // input batch straight into the output batch. With spans, as many whole
    // blocks at once as the output batch has room for (the batches then
    // fill and go out where they would block by block).
    for (;;) {
        int want = block_samples;
        const int room = pair->batch_samples - pair->out_fill;
        if (span_samples > block_samples && room >= 2 * block_samples) {
            want = room - room % block_samples;
            if (want > span_samples) want = span_samples;
        }
        const double *in = nullptr;
        const int length = audio_read_view(pair, want, &in);
        if (length == 0) break;
        double *out = nullptr;
        const AudioStatus status = audio_write_view(pair, length, &out);
        if (status != AUDIO_OK) return status;
        const int produced = stream->process(stream->state, in, length, out, module_error);
        if (produced < 0) return AUDIO_MODULE_FAILED;
        audio_write_commit(pair, produced);
        if (stream->observe != nullptr) {
            audio_observe_blocks(stream->observe, stream->observer, in, length, out, produced,
                                 block_samples);
        }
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
    auto *flac = static_cast<FlacStream *>(pair->output_stream);
    if (pair->outfile != nullptr || flac != nullptr) {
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
    if (pair->ogg_pages != nullptr) {
        auto *ogg = static_cast<OggStream *>(pair->ogg_pages);
        pair->ogg_pages = nullptr;
        if (ogg_stream_finish(ogg) != 0) {
            status = AUDIO_WRITE_FAILED;
            if (pair->write_errno == 0) pair->write_errno = errno;
        }
    }
    if (flac != nullptr) {
        pair->output_stream = nullptr;
        if (flac_stream_finish(flac) != 0) {
            status = AUDIO_WRITE_FAILED;
            if (pair->write_errno == 0) pair->write_errno = errno;
        }
    }
    audio_pair_close(pair);
    return status;
}

void audio_pair_close(AudioPair *pair) {
    io_stop(pair);
    if (pair->infile != nullptr) sf_close(pair->infile);
    if (pair->outfile != nullptr) sf_close(pair->outfile);
    if (pair->output_stream != nullptr) flac_stream_discard(static_cast<FlacStream *>(pair->output_stream));
    if (pair->ogg_pages != nullptr) ogg_stream_free(static_cast<OggStream *>(pair->ogg_pages));
    pair->infile = nullptr;
    pair->outfile = nullptr;
    pair->output_stream = nullptr;
    pair->ogg_pages = nullptr;
    std::free(pair->in_batch);
    std::free(pair->out_batch);
    pair->in_batch = pair->out_batch = nullptr;
    pair->in_pos = pair->in_fill = pair->out_fill = 0;
    delete static_cast<InputStream *>(pair->input_stream);
    pair->input_stream = nullptr;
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
