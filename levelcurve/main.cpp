// levelcurve ParametersFile OutFile.svg: draws the static curve of the
// dynamics processor set up from a levelride parameters file, as an SVG image.
//
// The parameters are read and checked exactly as levelride reads them, with
// the same messages and statuses; the curve is the processor's own
// dynamics_static_curve evaluated at a steady signal's levels. A keyed file's
// picture reads in dBFS, a fifteen-number file's in level units.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include <soundkit/dynamics.h>

#include "params.h"
#include "plot.h"

namespace {

// Both paths name one existing file: the same device and inode (so also
// through a link).
bool same_file(const char *a, const char *b) {
    struct stat sa;
    struct stat sb;
    return stat(a, &sa) == 0 && stat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

int fail(const char *message) {
    std::printf("%s\n", message);
    return 1;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s ParametersFile OutFile.svg\n", argv[0]);
        return 1;
    }
    const char *params_name = argv[1];
    const char *out_name = argv[2];

    // A steady signal's curve does not depend on the stream: a keyed file's
    // times are converted for 48 kHz mono, its levels are the same anywhere.
    LevelrideParams p = {};
    ParamsReport report;
    const ParamsStatus status = params_load(params_name, 48000, 1, &p, &report);
    if (status != PARAMS_OK) {
        if (status == PARAMS_INVALID) {
            std::printf("Error: Invalid parameters: %s\n", report.why);
        } else {
            std::printf("%s\n", status == PARAMS_UNOPENED ? "Error: Could not open parameters file"
                                                         : "Error: Could not read parameters file");
        }
        std::fflush(stdout);
        std::fprintf(stderr, "levelcurve: %s\n", report.detail);
        return 1;
    }
    if (same_file(out_name, params_name)) return fail("Error: Input and output are the same file");

    DRCvar var;
    int err = 0;
    dynamics_init(p.d, p.srr, p.at, p.rt, p.tav, p.nt, p.et, p.ct, p.lt, p.nr, p.er, p.cr, p.lr,
                  p.gf, p.h, &err, &var);

    // The whole image is made before the output is created, so a failure
    // here leaves an existing output file as it was.
    std::string svg;
    try {
        svg = levelcurve::render_svg(var, params_name,
                                     report.keyed ? levelcurve::Units::dbfs
                                                  : levelcurve::Units::level);
    } catch (const std::bad_alloc &) {
        return fail("Error: Not enough memory");
    }

    FILE *out = std::fopen(out_name, "w");
    if (out == nullptr) {
        const int open_errno = errno;
        std::printf("Error: Could not open output file\n");
        std::fflush(stdout);
        std::fprintf(stderr, "%s: %s\n", out_name, std::strerror(open_errno));
        return 1;
    }
    const bool written = std::fwrite(svg.data(), 1, svg.size(), out) == svg.size();
    const bool closed = std::fclose(out) == 0;
    if (!written || !closed) return fail("Error: Could not write output file");
    return 0;
}
