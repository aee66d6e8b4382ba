// SPDX-License-Identifier: ISC
#include "audio_files.h"

#include <cstdint>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace soundkit_test {

namespace {

// Writes and reads audio files through libsndfile and raw files through iostreams, turning
// failures into std::runtime_error. Samples travel as interleaved doubles, and each function
// closes the handle it opened before it returns or throws. The last builder joins both sides: it
// writes an ordinary audio file, loads its bytes, patches a chunk in and stores them again. A
// failed sf_open leaves no handle, so its reason is fetched with a null one.
[[noreturn]] void fail(const std::string &what, const std::string &path, SNDFILE *file) {
    throw std::runtime_error(what + " " + path + ": " + sf_strerror(file));
}

std::uint32_t get_be32(const std::string &bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        // Through unsigned char, because a signed char of 0xFF would sign-extend and set all the
        // higher bits. at() throws if the four bytes run past the end.
        value = (value << 8) | static_cast<unsigned char>(bytes.at(at + i));
    }
    return value;
}

std::string be32(std::uint32_t value) {
    std::string out(4, '\0');
    // Filled from the last byte backwards, lowest bits first: 6 becomes 00 00 00 06.
    for (int i = 3; i >= 0; --i) {
        out[static_cast<std::size_t>(i)] = static_cast<char>(value & 0xFF);
        value >>= 8;
    }
    return out;
}

}  // namespace

void write_audio_file(const std::string &path, int format, int samplerate, int channels,
                      const std::vector<double> &samples, double compression) {
    // The channel test comes first, so the remainder is never taken by zero. Five samples in two
    // channels are refused; an empty vector passes and gives a file without audio.
    if (channels <= 0 || samples.size() % static_cast<std::size_t>(channels) != 0) {
        throw std::runtime_error("write_audio_file " + path + ": not a whole number of frames");
    }
    SF_INFO info{};
    info.format = format;
    info.samplerate = samplerate;
    info.channels = channels;
    SNDFILE *file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (file == nullptr) fail("cannot create", path, nullptr);
    sf_command(file, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    // The default of -1.0 skips the command altogether. A format that refuses the level is an
    // error, not a silent fallback.
    if (compression >= 0.0 &&
        !sf_command(file, SFC_SET_COMPRESSION_LEVEL, &compression, sizeof compression)) {
        sf_close(file);
        throw std::runtime_error("cannot set the compression level of " + path);
    }
    const auto count = static_cast<sf_count_t>(samples.size());
    if (count > 0 && sf_write_double(file, samples.data(), count) != count) {
        // Copied before sf_close, which frees the handle the message is asked from.
        const std::string reason = sf_strerror(file);
        sf_close(file);
        throw std::runtime_error("cannot write " + path + ": " + reason);
    }
    // Closing can still write buffered data and the final header, so its result counts as part of
    // the write.
    if (sf_close(file) != 0) throw std::runtime_error("cannot close " + path);
}

AudioFile read_audio_file(const std::string &path) {
    AudioFile audio;
    SNDFILE *file = sf_open(path.c_str(), SFM_READ, &audio.info);
    if (file == nullptr) fail("cannot open", path, nullptr);
    if (audio.info.frames == SF_COUNT_MAX) {
        // A stream of unknown length (a FLAC stream's info says 0): read to its end.
        std::vector<double> chunk(static_cast<std::size_t>(4096 * audio.info.channels));
        sf_count_t got = 0;
        while ((got = sf_read_double(file, chunk.data(), static_cast<sf_count_t>(chunk.size()))) > 0) {
            audio.samples.insert(audio.samples.end(), chunk.begin(), chunk.begin() + got);
        }
        // A return of 0 ends the loop both at the end of the stream and on a decoding error; only
        // the handle's error code tells them apart, so it is read before the close.
        const int error = sf_error(file);
        sf_close(file);
        if (error != SF_ERR_NO_ERROR) throw std::runtime_error("cannot read all samples of " + path);
        audio.info.frames = static_cast<sf_count_t>(audio.samples.size()) / audio.info.channels;
        return audio;
    }
    audio.samples.resize(static_cast<std::size_t>(audio.info.frames) *
                         static_cast<std::size_t>(audio.info.channels));
    const auto count = static_cast<sf_count_t>(audio.samples.size());
    // A short read is caught below, after the handle is closed on either outcome.
    const sf_count_t got = count > 0 ? sf_read_double(file, audio.samples.data(), count) : 0;
    sf_close(file);
    if (got != count) throw std::runtime_error("cannot read all samples of " + path);
    return audio;
}

std::string sndfile_open_error(const std::string &path, int mode, SF_INFO info) {
    // info is this function's own copy, so what sf_open writes into it never reaches the caller.
    SNDFILE *file = sf_open(path.c_str(), mode, &info);
    if (file != nullptr) {
        sf_close(file);
        throw std::runtime_error("sndfile_open_error: " + path + " opened");
    }
    // With no handle from a failed open, the null one gives the library's last open error.
    return sf_error_number(sf_error(nullptr));
}

void write_readable_unwritable_file(const std::string &path, int samplerate,
                                    const std::vector<double> &samples) {
    write_audio_file(path, SF_FORMAT_SVX | SF_FORMAT_PCM_16, samplerate, 1, samples);
    std::string bytes = read_file_bytes(path);

    // IFF: "FORM", size, form type, then chunks of id, big-endian size, data
    // padded to an even length.
    if (bytes.size() < 12 || bytes.compare(0, 4, "FORM") != 0) {
        throw std::runtime_error(path + ": not an IFF file");
    }
    // The first chunk follows the 12 bytes of "FORM", size and form type.
    std::size_t at = 12;
    while (at + 8 <= bytes.size() && bytes.compare(at, 4, "BODY") != 0) {
        // Steps over the 8-byte chunk header and the data rounded up to even: a size of 5 advances
        // 8 + 6 = 14 bytes, a size of 4 advances 12.
        at += 8 + ((get_be32(bytes, at + 4) + 1) & ~1u);
    }
    if (at + 8 > bytes.size()) throw std::runtime_error(path + ": no BODY chunk");

    const std::string chan = std::string("CHAN") + be32(4) + be32(6);
    bytes.insert(at, chan);
    // The FORM size counts everything after its own field, so it grows by the 12 inserted bytes.
    // Four bytes replace four, so nothing else moves.
    bytes.replace(4, 4, be32(get_be32(bytes, 4) + static_cast<std::uint32_t>(chan.size())));
    write_file_bytes(path, bytes);
}

std::string read_file_bytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file_bytes(const std::string &path, const std::string &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    // Tested after close, so a failed open, write or final flush all end up here.
    if (!out) throw std::runtime_error("cannot write " + path);
}

}  // namespace soundkit_test
