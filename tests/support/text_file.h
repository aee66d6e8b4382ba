// SPDX-License-Identifier: ISC
// A text as an open file, for tests of readers that take a FILE *.
#ifndef SOUNDKIT_TEST_TEXT_FILE_H
#define SOUNDKIT_TEST_TEXT_FILE_H

#include <cstdio>
#include <stdexcept>
#include <string>

namespace soundkit_test {

// A temporary file holding `text`, open for reading at its start; removed
// when the caller closes it. Throws std::runtime_error if it cannot be made.
inline std::FILE *text_file(const std::string &text) {
    std::FILE *f = std::tmpfile();
    if (f == nullptr) throw std::runtime_error("tmpfile failed");
    if (std::fwrite(text.data(), 1, text.size(), f) != text.size()) {
        std::fclose(f);
        throw std::runtime_error("could not write a temporary file");
    }
    std::rewind(f);
    return f;
}

}  // namespace soundkit_test

#endif  // SOUNDKIT_TEST_TEXT_FILE_H
