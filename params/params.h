/* The parameters file of levelride: fifteen numbers separated by white space,
 * in the order D SRR AT RT TAV NT ET CT LT NR ER CR LR GF hyst. Each value is
 * one token that must read whole as a finite number; anything after the
 * fifteenth is ignored. SRR is a whole number written as an integer or not
 * ("4" and "4.0" are both 4). */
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

typedef enum {
    PARAMS_OK = 0,
    PARAMS_UNOPENED,   /* "Error: Could not open parameters file" */
    PARAMS_UNREADABLE, /* "Error: Could not read parameters file" */
    PARAMS_INVALID     /* "Error: Invalid parameters: " + the reason */
} ParamsStatus;

/* Reads and checks the fifteen values from an open stream. On
 * PARAMS_INVALID, `why` (of why_size bytes) says which value and why. */
ParamsStatus levelride_read_params(FILE *file, LevelrideParams *params, char *why,
                                   size_t why_size);

/* Opens `path`, reads it as above and closes it. */
ParamsStatus levelride_load_params(const char *path, LevelrideParams *params, char *why,
                                   size_t why_size);

/* What params_load found, for the programs' messages. */
typedef struct {
    int keyed;        /* 1: the file is in the keyed form */
    char why[256];    /* PARAMS_INVALID: the reason, after "Error: Invalid parameters: " */
    char detail[512]; /* any failure: a line for standard error after "program: ",
                         naming the file and the cause */
} ParamsReport;

/* Reads a parameters file of either form (a file that contains '=' is keyed)
 * and checks the result; a keyed file is converted for a stream of `rate`
 * frames per second and `channels` channels. */
ParamsStatus params_load(const char *path, int rate, int channels, LevelrideParams *params,
                         ParamsReport *report);

#ifdef __cplusplus
}
#endif

#endif /* SOUNDKIT_LEVELRIDE_PARAMS_H */
