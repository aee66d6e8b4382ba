// SPDX-License-Identifier: ISC
// Audio files for program tests: written and read back through libsndfile,
// the same library the programs use, so a test compares the programs' output
// with exactly what libsndfile makes of its input.
//
// Every function throws std::runtime_error (with libsndfile's reason) when a
// file cannot be made or read; inside a test that is reported as a failure.
#ifndef SOUNDKIT_TEST_AUDIO_FILES_H
#define SOUNDKIT_TEST_AUDIO_FILES_H

#include <sndfile.h>

#include <string>
#include <vector>

namespace soundkit_test {

// The contents of an audio file as libsndfile reads them.
struct AudioFile {
    SF_INFO info{};               // as filled by sf_open(SFM_READ)
    std::vector<double> samples;  // interleaved, normalised to -1.0 ... +1.0
};

// Writes `samples` (interleaved, a whole number of frames) as a new file in
// `format` (e.g. SF_FORMAT_WAV | SF_FORMAT_PCM_16). Clipping is on, so values
// beyond +-1.0 saturate in integer encodings (float encodings keep them), and
// libsndfile quantises with the same scale it reads with: a value read from an
// integer file is written back unchanged. `compression` (0 ... 1, libsndfile's
// SFC_SET_COMPRESSION_LEVEL) sets a FLAC, Vorbis or Opus file's level; < 0:
// libsndfile's default.
void write_audio_file(const std::string &path, int format, int samplerate, int channels,
                      const std::vector<double> &samples, double compression = -1.0);

// Reads the whole file (a stream of unknown length to its end, its frames then
// the count read).
AudioFile read_audio_file(const std::string &path);

// libsndfile's description of the error of an sf_open(path, mode) that is
// expected to fail (the text sf_perror(NULL) prints, without its line break).
// For SFM_WRITE, `info` gives the format to create. Throws if the open works.
std::string sndfile_open_error(const std::string &path, int mode, SF_INFO info = {});

// A file libsndfile reads but cannot write in its own format: a mono 16-bit
// SVX file with a CHAN chunk (value 6, "both channels") before its BODY, which
// libsndfile reads as two channels, while SVX is writable only as mono.
// `samples` are the mono samples written before the chunk is added.
void write_readable_unwritable_file(const std::string &path, int samplerate,
                                    const std::vector<double> &samples);

// Raw bytes of any file, e.g. to check that a file was left untouched.
std::string read_file_bytes(const std::string &path);
void write_file_bytes(const std::string &path, const std::string &bytes);

}  // namespace soundkit_test

#endif  // SOUNDKIT_TEST_AUDIO_FILES_H
