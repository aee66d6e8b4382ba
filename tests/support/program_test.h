// SPDX-License-Identifier: ISC
// What the tests that run the programs on real files share: the support
// helpers by their short names, and the paths of the programs the build
// names for the test (LAGSTREAM_PATH and the others) as kLagstream, ....
#ifndef SOUNDKIT_TESTS_PROGRAM_TEST_H
#define SOUNDKIT_TESTS_PROGRAM_TEST_H

#include <string>

#include "audio_files.h"
#include "run_program.h"

using soundkit_test::AudioFile;
using soundkit_test::directory_entries;
using soundkit_test::path_exists;
using soundkit_test::read_audio_file;
using soundkit_test::read_file_bytes;
using soundkit_test::run_program;
using soundkit_test::RunOptions;
using soundkit_test::RunResult;
using soundkit_test::TempDir;
using soundkit_test::unity_gain_params;
using soundkit_test::write_audio_file;
using soundkit_test::write_file_bytes;

#ifdef LAGSTREAM_PATH
inline const std::string kLagstream = LAGSTREAM_PATH;
#endif
#ifdef LAGPEEK_PATH
inline const std::string kLagpeek = LAGPEEK_PATH;
#endif
#ifdef LEVELRIDE_PATH
inline const std::string kLevelride = LEVELRIDE_PATH;
#endif
#ifdef LEVELCURVE_PATH
inline const std::string kLevelcurve = LEVELCURVE_PATH;
#endif

#endif
