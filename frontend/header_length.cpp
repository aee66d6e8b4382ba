// SPDX-License-Identifier: ISC
// What a WAV (plain or extensible) or AIFF header says of the length of its sample data, against
// the bytes the file really holds.
//
// libsndfile takes a data chunk that claims more than the file holds for as
// long as the file, so a file cut short, or one still being written, opens
// with the frames that are there and reads to its end without a word. The
// header itself tells: a data chunk longer than the rest of the file (a file
// cut short), or one of the sizes a writer puts in before it knows the
// length (0, or a value near 2^31 or 2^32: the file was never finalised).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "frontend.h"
#include "frontend_internal.h"

namespace frontend {

namespace {

std::uint32_t le32(const unsigned char *p) {
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

std::uint32_t be32(const unsigned char *p) {
    return static_cast<std::uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
}

// A size a writer puts in before it knows the length: libsndfile's own
// writer starts with 0 (said apart), others with the largest value they
// allow (sox: 0x7ffff000), or all ones.
bool placeholder_size(std::uint32_t size) { return size >= 0x7f000000u; }

// Bytes per frame of an encoding whose frames all have one size (0: none).
int frame_bytes(const SF_INFO &info) {
    int bytes = 0;
    switch (info.format & SF_FORMAT_SUBMASK) {
        case SF_FORMAT_PCM_S8:
        case SF_FORMAT_PCM_U8:
        case SF_FORMAT_ULAW:
        case SF_FORMAT_ALAW:
            bytes = 1;
            break;
        case SF_FORMAT_PCM_16:
            bytes = 2;
            break;
        case SF_FORMAT_PCM_24:
            bytes = 3;
            break;
        case SF_FORMAT_PCM_32:
        case SF_FORMAT_FLOAT:
            bytes = 4;
            break;
        case SF_FORMAT_DOUBLE:
            bytes = 8;
            break;
        default:
            return 0;
    }
    return bytes * info.channels;
}

}  // namespace

HeaderLength header_length(const std::string &path, const SF_INFO &info) {
    HeaderLength h;
    const int container = info.format & SF_FORMAT_TYPEMASK;
    // WAVEX is a WAV whose fmt chunk is the extensible one (sox writes it for
    // 24-bit or multichannel files): the same chunks.
    const bool wav = container == SF_FORMAT_WAV || container == SF_FORMAT_WAVEX;
    if (path == "-" || (!wav && container != SF_FORMAT_AIFF)) return h;
    const int per_frame = frame_bytes(info);
    if (per_frame == 0) return h;
    // Only a regular file: opening a FIFO again would wait for a writer.
    struct stat named;
    if (!info.seekable || stat(path.c_str(), &named) != 0 || !S_ISREG(named.st_mode)) return h;
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return h;
    struct stat st;
    const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    // RIFF (little-endian sizes) or FORM (big-endian), then the chunks, each
    // an id, a 32-bit size and the data padded to an even length; the data
    // chunk is "data" (WAV) or "SSND" (AIFF, 8 bytes of offset and block
    // size before the samples).
    constexpr off_t kFirstChunk = 12;
    constexpr off_t kHeaderLimit = 1 << 20;
    for (off_t at = kFirstChunk; regular && at < kHeaderLimit;) {
        unsigned char chunk[8];
        if (pread(fd, chunk, sizeof chunk, at) != static_cast<ssize_t>(sizeof chunk)) break;
        const std::uint32_t size = wav ? le32(chunk + 4) : be32(chunk + 4);
        if (std::memcmp(chunk, wav ? "data" : "SSND", 4) == 0) {
            const off_t skip = wav ? 0 : 8;
            const long long held = static_cast<long long>(st.st_size) - (at + 8 + skip);
            const long long declared = static_cast<long long>(size) - skip;
            if (held <= 0) break;
            h.checked = true;
            if (size == 0 || (placeholder_size(size) && declared > held)) {
                h.placeholder = true;
            } else if (declared > held) {
                h.declared_frames = declared / per_frame;
            }
            break;
        }
        at += 8 + static_cast<off_t>(size) + (size & 1);
    }
    close(fd);
    return h;
}

}  // namespace frontend
