// SPDX-License-Identifier: ISC
// Writing bytes the kit puts out itself (a WAV stream's header, a FLAC
// stream, an Ogg stream's pages) to a descriptor, whole.
#ifndef SOUNDKIT_WRITE_ALL_H
#define SOUNDKIT_WRITE_ALL_H

#include <unistd.h>

#include <cerrno>
#include <cstddef>

// Writes the n bytes, again after an interruption or a short write; false
// with *failure the system's reason (EIO where a write took nothing).
inline bool write_all(int fd, const void *data, std::size_t n, int *failure) {
    const auto *bytes = static_cast<const unsigned char *>(data);
    for (std::size_t done = 0; done < n;) {
        const ssize_t w = write(fd, bytes + done, n - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            *failure = w < 0 ? errno : EIO;
            return false;
        }
        done += static_cast<std::size_t>(w);
    }
    return true;
}

#endif  // SOUNDKIT_WRITE_ALL_H
