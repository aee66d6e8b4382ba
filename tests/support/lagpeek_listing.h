// SPDX-License-Identifier: ISC
// lagpeek's listing of samples as it prints them: one "i === value" line per
// sample, the value with printf's %f.
#ifndef SOUNDKIT_TEST_LAGPEEK_LISTING_H
#define SOUNDKIT_TEST_LAGPEEK_LISTING_H

#include <cstdio>
#include <string>
#include <vector>

namespace soundkit_test {

inline std::string lagpeek_listing(const std::vector<double> &samples) {
    std::string text;
    char line[64];
    for (std::size_t i = 0; i < samples.size(); ++i) {
        std::snprintf(line, sizeof line, "%d === %f\n", static_cast<int>(i), samples[i]);
        text += line;
    }
    return text;
}

}  // namespace soundkit_test

#endif
