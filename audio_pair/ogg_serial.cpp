// SPDX-License-Identifier: ISC
// An Ogg stream's serial number derived from its pages: rewritten in a
// finished file, or in the pages of a stream as they go out.
#include "audio_pair.h"
#include "ogg_stream.h"
#include "write_all.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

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

// The serial number is the hash of the pages that start in the stream's
// first kSerialSpan bytes, their serial and checksum fields zeroed: the
// headers and the first second or so of the sound, so that a stream can be
// given it when those have passed, holding no more than that.
constexpr unsigned long long kSerialSpan = 1 << 16;
constexpr unsigned long long kFnvOffset = 0xcbf29ce484222325ULL;  // 64-bit FNV-1a

// Adds the page (its serial and checksum fields zeroed, in place) to `hash`.
void hash_page(unsigned long long *hash, unsigned char *page, std::size_t length) {
    std::memset(page + kOggSerialAt, 0, 4);
    std::memset(page + kOggCrcAt, 0, 4);
    unsigned long long h = *hash;
    for (std::size_t i = 0; i < length; ++i) {
        h ^= page[i];
        h *= 0x100000001b3ULL;
    }
    *hash = h;
}

unsigned serial_of(unsigned long long hash) { return static_cast<unsigned>(hash ^ (hash >> 32)); }

void put_le32(unsigned char *p, unsigned v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// Gives the page the serial number and its checksum again.
void settle_page(unsigned char *page, std::size_t length, unsigned serial) {
    put_le32(page + kOggSerialAt, serial);
    std::memset(page + kOggCrcAt, 0, 4);
    put_le32(page + kOggCrcAt, ogg_crc(page, length));
}

// The length of the page at the start of `data` (n bytes there): 0 while
// it is not all there, -1 where no page starts.
long page_length(const unsigned char *data, std::size_t n) {
    if (n < 4) return 0;
    if (std::memcmp(data, "OggS", 4) != 0) return -1;
    if (n < static_cast<std::size_t>(kOggHeader)) return 0;
    const int segments = data[26];
    if (n < static_cast<std::size_t>(kOggHeader + segments)) return 0;
    long length = kOggHeader + segments;
    for (int i = 0; i < segments; ++i) length += data[kOggHeader + i];
    return n < static_cast<std::size_t>(length) ? 0 : length;
}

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

}  // namespace

int audio_settle_ogg_serial(int fd, int format) {
    if ((format & SF_FORMAT_TYPEMASK) != SF_FORMAT_OGG) return 0;
    auto *page = static_cast<unsigned char *>(std::malloc(kOggMaxPage));
    if (page == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    // First pass: the hash of the pages that start in the first span, and
    // where the pages end.
    unsigned long long hash = kFnvOffset;
    off_t end = 0;
    int result = 0;
    for (;;) {
        const long length = ogg_page(fd, end, page);
        if (length < 0) result = -1;
        if (length <= 0) break;
        if (static_cast<unsigned long long>(end) < kSerialSpan) {
            hash_page(&hash, page, static_cast<std::size_t>(length));
        }
        end += length;
    }
    // Second pass, over the pages found: the new serial and checksums.
    const unsigned serial = serial_of(hash);
    for (off_t at = 0; result == 0 && at < end;) {
        const long length = ogg_page(fd, at, page);
        if (length <= 0) {
            result = -1;
            if (length == 0) errno = EIO;
            break;
        }
        settle_page(page, static_cast<std::size_t>(length), serial);
        if (pwrite(fd, page + kOggSerialAt, kOggCrcAt + 4 - kOggSerialAt, at + kOggSerialAt) !=
            kOggCrcAt + 4 - kOggSerialAt) {
            result = -1;
        }
        at += length;
    }
    std::free(page);
    return result;
}

// The pages of a stream on their way out. Bytes come in as libsndfile
// writes them; whole pages are held until the first span has passed (or the
// stream ends), then the serial number is known and they go out settled,
// and every later page as soon as it is whole.
struct OggStream {
    int fd = -1;
    unsigned char *pending = nullptr;  // bytes of a page not yet whole
    std::size_t pending_size = 0;
    unsigned char *held = nullptr;     // whole pages waiting for the serial
    std::size_t held_size = 0;
    unsigned long long hash = kFnvOffset;
    unsigned long long offset = 0;     // where the next whole page starts in the stream
    unsigned long long fed = 0;        // bytes given by libsndfile
    bool decided = false;              // the serial is known and the held pages went out
    bool not_ogg = false;              // bytes that are no page: passed on as they are
    unsigned serial = 0;
    int write_errno = 0;               // the reason for the first failed write (0: none)
};

namespace {

// Room: a page in the making, plus what one write of libsndfile brings (at
// most a page); the pages of the span, plus the page that starts in it last.
constexpr std::size_t kPendingRoom = 2 * kOggMaxPage;
constexpr std::size_t kHeldRoom = kSerialSpan + kOggMaxPage;

bool send(OggStream *s, const unsigned char *data, std::size_t n) {
    return s->write_errno == 0 && write_all(s->fd, data, n, &s->write_errno);
}

// The serial is known: the held pages go out.
bool decide(OggStream *s) {
    s->serial = serial_of(s->hash);
    s->decided = true;
    for (std::size_t at = 0; at < s->held_size;) {
        const long length = page_length(s->held + at, s->held_size - at);
        settle_page(s->held + at, static_cast<std::size_t>(length), s->serial);
        at += static_cast<std::size_t>(length);
    }
    const bool ok = send(s, s->held, s->held_size);
    s->held_size = 0;
    return ok;
}

// Takes the whole pages at the head of the pending bytes.
bool take_pages(OggStream *s) {
    std::size_t at = 0;
    bool ok = true;
    while (ok && !s->not_ogg) {
        const long length = page_length(s->pending + at, s->pending_size - at);
        if (length < 0) {
            // Not a page where one should start: what is held and what
            // comes goes out as it is.
            s->not_ogg = true;
            ok = (s->decided || decide(s)) && send(s, s->pending + at, s->pending_size - at);
            at = s->pending_size;
            break;
        }
        if (length == 0) break;
        unsigned char *page = s->pending + at;
        const auto n = static_cast<std::size_t>(length);
        if (!s->decided && s->offset >= kSerialSpan) ok = decide(s);
        if (!ok) break;
        if (s->decided) {
            settle_page(page, n, s->serial);
            ok = send(s, page, n);
        } else {
            std::memcpy(s->held + s->held_size, page, n);
            hash_page(&s->hash, s->held + s->held_size, n);
            s->held_size += n;
        }
        s->offset += n;
        at += n;
    }
    std::memmove(s->pending, s->pending + at, s->pending_size - at);
    s->pending_size -= at;
    return ok;
}

}  // namespace

OggStream *ogg_stream_open(int fd) {
    auto *s = new (std::nothrow) OggStream;
    if (s == nullptr) return nullptr;
    s->fd = fd;
    s->pending = static_cast<unsigned char *>(std::malloc(kPendingRoom));
    s->held = static_cast<unsigned char *>(std::malloc(kHeldRoom));
    if (s->pending == nullptr || s->held == nullptr) {
        ogg_stream_free(s);
        return nullptr;
    }
    return s;
}

long ogg_stream_write(OggStream *s, const void *data, long n) {
    auto *bytes = static_cast<const unsigned char *>(data);
    for (long done = 0; done < n && s->write_errno == 0;) {
        if (s->not_ogg) {
            send(s, bytes + done, static_cast<std::size_t>(n - done));
            break;
        }
        // Never more than a page at a time into the pending bytes.
        std::size_t piece = static_cast<std::size_t>(n - done);
        if (piece > kOggMaxPage) piece = kOggMaxPage;
        std::memcpy(s->pending + s->pending_size, bytes + done, piece);
        s->pending_size += piece;
        done += static_cast<long>(piece);
        take_pages(s);
    }
    if (s->write_errno != 0) {
        errno = s->write_errno;
        return 0;
    }
    s->fed += static_cast<unsigned long long>(n);
    return n;
}

int ogg_stream_failure(const OggStream *s) { return s->write_errno; }

unsigned long long ogg_stream_position(const OggStream *s) { return s->fed; }

int ogg_stream_finish(OggStream *s) {
    if (s->write_errno == 0 && !s->decided) decide(s);
    // Bytes after the last whole page (a stream cut off inside a page).
    if (s->write_errno == 0 && s->pending_size > 0) send(s, s->pending, s->pending_size);
    const int failure = s->write_errno;
    ogg_stream_free(s);
    errno = failure;
    return failure == 0 ? 0 : -1;
}

void ogg_stream_free(OggStream *s) {
    std::free(s->pending);
    std::free(s->held);
    delete s;
}
