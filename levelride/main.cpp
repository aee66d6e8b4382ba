// levelride InFile OutFile ParametersFile: runs a whole audio file through the
// dynamics processor and writes the result in the input's format.
#include <cstdio>

#include "audio_pair.h"
#include "dynamics.h"
#include "params.h"

namespace {

constexpr int kBlockSamples = 256;

double *dynamics_step(void *state, double *block, int length, int *output_length,
                      int *error_code) {
    return dynamics_run(block, length, output_length, error_code, static_cast<DRCvar *>(state));
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s InFile.wav OutFile.wav ParametersFile\n", argv[0]);
        return 1;
    }
    AudioPair pair = {};
    AudioStatus status = audio_pair_open_input(&pair, argv[1]);
    if (status != AUDIO_OK) audio_exit(&pair, status, 0);

    // The parameters are checked before the output is created, so a bad
    // parameters file never truncates an existing output file.
    LevelrideParams p = {};
    char why[128] = "";
    switch (levelride_load_params(argv[3], &p, why, sizeof why)) {
        case PARAMS_OK:
            break;
        case PARAMS_UNOPENED:
            std::printf("Error: Could not open parameters file\n");
            audio_pair_close(&pair);
            return 1;
        case PARAMS_UNREADABLE:
            std::printf("Error: Could not read parameters file\n");
            audio_pair_close(&pair);
            return 1;
        case PARAMS_INVALID:
            std::printf("Error: Invalid parameters: %s\n", why);
            audio_pair_close(&pair);
            return 1;
    }

    // Neither input, the audio nor the parameters, may be written over.
    const char *const inputs[] = {argv[1], argv[3]};
    status = audio_pair_create_output(&pair, argv[2], inputs, 2);
    if (status != AUDIO_OK) audio_exit(&pair, status, 0);

    DRCvar dy;
    int err = 0;
    dynamics_init(p.d, p.srr, p.at, p.rt, p.tav, p.nt, p.et, p.ct, p.lt, p.nr, p.er, p.cr, p.lr,
                  p.gf, p.h, &err, &dy);

    int module_error = 0;
    status = audio_pair_stream(&pair, kBlockSamples, dynamics_step, &dy, &module_error);
    dynamics_release(&dy);
    if (status == AUDIO_OK) status = audio_pair_finish(&pair, (dy.extr.max + dy.extr.min) / 2.0);
    audio_exit(&pair, status, module_error);
}
