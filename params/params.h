// SPDX-License-Identifier: ISC
/* The parameters file of levelride and levelcurve, in either of two forms.
 *
 * The fifteen-number form: fifteen numbers separated by white space, in the
 * order D SRR AT RT TAV NT ET CT LT NR ER CR LR GF hyst, in the processor's
 * own units (samples of the interleaved stream, weights per sample, level
 * units). Each value is one token that must read whole as a finite number;
 * anything after the fifteenth is ignored. SRR is a whole number written as
 * an integer or not ("4" and "4.0" are both 4).
 *
 * The keyed form (a file whose first MiB contains '='): `key = value` lines
 * in milliseconds, dBFS and ratios (keyed.h), converted for the stream it is
 * used on.
 *
 * Both are checked the same way before use: SRR a whole number >= 1, D 0 or
 * at least 1 and at most PARAMS_MAX_LOOKAHEAD_SAMPLES, AT, RT and TAV weights
 * in 0 ... 1, no ratio 0, a gate ratio NR in (0, 1] (any other raises quiet
 * input and silence without bound), and a finite make-up factor 10^(GF/10). The
 * processor itself takes any value; these are the programs' limits. */
#ifndef SOUNDKIT_LEVELRIDE_PARAMS_H
#define SOUNDKIT_LEVELRIDE_PARAMS_H

#include <stddef.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    double d;   /* look-ahead delay, samples of the interleaved stream */
    int srr;    /* gain computed on one sample in srr */
    double at, rt, tav;     /* attack, release, averaging coefficients */
    double nt, et, ct, lt;  /* thresholds, level units */
    double nr, er, cr, lr;  /* ratios */
    double gf;  /* make-up gain, level units */
    double h;   /* hysteresis */
} LevelrideParams;

/* The longest look-ahead D, in samples: 2^27, a line of 1 GiB of doubles. */
#define PARAMS_MAX_LOOKAHEAD_SAMPLES 134217728

typedef enum {
    PARAMS_OK = 0,
    PARAMS_UNOPENED,   /* "Error: Could not open parameters file" */
    PARAMS_UNREADABLE, /* "Error: Could not read parameters file" */
    PARAMS_INVALID     /* "Error: Invalid parameters: " + the reason */
} ParamsStatus;

/* Reads and checks the fifteen values from an open stream (the
 * fifteen-number form only). On PARAMS_INVALID, `why` (of why_size bytes)
 * says which value and why. */
ParamsStatus levelride_read_params(FILE *file, LevelrideParams *params, char *why,
                                   size_t why_size);

/* Opens `path`, reads it as above and closes it. */
ParamsStatus levelride_load_params(const char *path, LevelrideParams *params, char *why,
                                   size_t why_size);

/* What params_load found, for the programs' messages. */
typedef struct {
    int keyed;        /* 1: the file is in the keyed form */
    unsigned stage_given;  /* keyed, PARAMS_OK: the stage keys the file sets (keyed.h) */
    double stage[4];       /* and their values, indexed by KeyedStageKey (checked) */
    int stereo_link;       /* PARAMS_OK: a KeyedStereoLink (keyed.h); 0, linked, for
                              the fifteen-number form */
    char why[256];    /* PARAMS_INVALID: the reason, after "Error: Invalid parameters: " */
    char detail[512]; /* any failure: a line for standard error after "program: ",
                         naming the file and the cause */
} ParamsReport;

/* Reads a parameters file of either form (a file that contains '=' is keyed)
 * and checks the result; a keyed file is converted for a stream of `rate`
 * frames per second and `channels` channels (both >= 1). The report says
 * which form it was and, on failure, why (PARAMS_INVALID) and a line for
 * standard error naming the file and the cause, e.g.
 *   params.txt: line 2, value 5 (TAV): 'abc' is not a number
 *   params.txt: 14 values, 15 needed
 *   params.keyed: line 3, attack_ms: '5ms' is not a number (a plain decimal number, ms)
 * A keyed file may also set the stages after the processor (keyed.h's
 * stage keys): their values are checked here (a ceiling in -30 ... 0 dBTP,
 * a release in 25 ... 10000 ms) and given in the report.
 * `params` is written only on PARAMS_OK. */
ParamsStatus params_load(const char *path, int rate, int channels, LevelrideParams *params,
                         ParamsReport *report);

/* params_load on an open stream; `name` stands for the file in the report. */
ParamsStatus params_read(FILE *file, const char *name, int rate, int channels,
                         LevelrideParams *params, ParamsReport *report);

/* The fifteen numbers as one line of the fifteen-number form (with its line
 * break), each written with the fewest digits that read back as exactly the
 * same double (never more than 17). Returns what snprintf returns. */
int params_format_fifteen(const LevelrideParams *params, char *out, size_t size);

/* Loads `path` as params_load does and, on PARAMS_OK, writes to `out` what it
 * means for this stream: the fifteen-number line first (ready to save as a
 * file of its own), then comment lines and the same settings in the keyed
 * form (for a fifteen-number file the inverse conversion, with a comment for
 * each value that no keyed setting gives exactly). The caller checks `out`
 * for write errors. */
ParamsStatus params_show(const char *path, int rate, int channels, FILE *out,
                         ParamsReport *report);

#ifdef __cplusplus
}
#endif

#endif /* SOUNDKIT_LEVELRIDE_PARAMS_H */
