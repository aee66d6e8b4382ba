// Reading and checking the fifteen values of a levelride parameters file.
#include "params.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr int kValueCount = 15;
// Longer than any sensible way of writing a double; a longer token is not
// taken as a number.
constexpr size_t kMaxToken = 1024;

// The next white-space separated token; false at the end of the stream or
// for a token too long to be a number.
bool next_token(FILE *file, std::string *token) {
    token->clear();
    int c = std::getc(file);
    while (c != EOF && std::isspace(c)) c = std::getc(file);
    while (c != EOF && !std::isspace(c)) {
        if (token->size() == kMaxToken) return false;
        token->push_back(static_cast<char>(c));
        c = std::getc(file);
    }
    return !token->empty();
}

bool parse_finite(const std::string &token, double *value) {
    char *end = nullptr;
    *value = std::strtod(token.c_str(), &end);
    return end == token.c_str() + token.size() && std::isfinite(*value);
}

ParamsStatus invalid(char *why, size_t why_size, const char *reason) {
    std::snprintf(why, why_size, "%s", reason);
    return PARAMS_INVALID;
}

}  // namespace

extern "C" {

ParamsStatus levelride_read_params(FILE *file, LevelrideParams *p, char *why, size_t why_size) {
    double v[kValueCount];
    std::string token;
    for (double &value : v) {
        if (!next_token(file, &token) || !parse_finite(token, &value)) return PARAMS_UNREADABLE;
    }

    const double srr = v[1];
    if (srr < 1.0 || srr != std::floor(srr)) {
        return invalid(why, why_size, "SRR must be a whole number of at least 1");
    }
    if (srr > INT_MAX) return invalid(why, why_size, "SRR must be at most 2147483647");
    const double d = v[0];
    if (d != 0.0 && d < 1.0) return invalid(why, why_size, "D must be 0 or at least 1");
    // The look-ahead line is counted in int samples.
    if (d >= INT_MAX) return invalid(why, why_size, "D must be below 2147483647");
    const char *const ratio_names[] = {"NR", "ER", "CR", "LR"};
    for (int i = 0; i < 4; ++i) {
        if (v[9 + i] == 0.0) {
            std::snprintf(why, why_size, "%s must not be 0", ratio_names[i]);
            return PARAMS_INVALID;
        }
    }

    p->d = d;
    p->srr = static_cast<int>(srr);
    p->at = v[2];
    p->rt = v[3];
    p->tav = v[4];
    p->nt = v[5];
    p->et = v[6];
    p->ct = v[7];
    p->lt = v[8];
    p->nr = v[9];
    p->er = v[10];
    p->cr = v[11];
    p->lr = v[12];
    p->gf = v[13];
    p->h = v[14];
    return PARAMS_OK;
}

ParamsStatus levelride_load_params(const char *path, LevelrideParams *params, char *why,
                                   size_t why_size) {
    FILE *file = std::fopen(path, "r");
    if (file == nullptr) return PARAMS_UNOPENED;
    const ParamsStatus status = levelride_read_params(file, params, why, why_size);
    std::fclose(file);
    return status;
}

ParamsStatus params_load(const char *path, int rate, int channels, LevelrideParams *params,
                         ParamsReport *report) {
    (void)rate;
    (void)channels;
    std::memset(report, 0, sizeof *report);
    errno = 0;
    const ParamsStatus status =
        levelride_load_params(path, params, report->why, sizeof report->why);
    switch (status) {
        case PARAMS_OK:
            break;
        case PARAMS_UNOPENED:
            std::snprintf(report->detail, sizeof report->detail, "%s: %s", path,
                          std::strerror(errno != 0 ? errno : ENOENT));
            break;
        case PARAMS_UNREADABLE:
            std::snprintf(report->detail, sizeof report->detail, "%s: not fifteen numbers", path);
            break;
        case PARAMS_INVALID:
            std::snprintf(report->detail, sizeof report->detail, "%s: %s", path, report->why);
            break;
    }
    return status;
}

}  // extern "C"
