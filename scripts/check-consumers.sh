#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# Builds and runs the example consumers (examples/consumer_c,
# examples/consumer_cpp) and the include-spellings check
# (tests/include_spellings) against an installed kit, every way they
# support: the CMake package with the static and with the shared libraries,
# pkg-config through CMake, and pkg-config on a plain compiler command line.
# Checks that each build found the kit under PREFIX and that each program
# loads the shared kit libraries from there, or none when linked statically.
#
#   bash scripts/check-consumers.sh PREFIX WORKDIR
#
# PREFIX /usr is the system's own: nothing is added to the search paths, so
# the kit must be found where Debian puts it. Any other prefix is searched
# first (CMAKE_PREFIX_PATH, PKG_CONFIG_PATH). Builds go into WORKDIR.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$(pwd)
prefix=$1
work=$2
mkdir -p "$work"
fail() { echo "check-consumers: FAIL: $*" >&2; exit 1; }

search=()
if [ "$prefix" != /usr ]; then
  pc=$(find "$prefix" -name soundkit.pc -path '*/pkgconfig/*' | head -n 1)
  [ -n "$pc" ] || fail "soundkit.pc is not installed under $prefix"
  export PKG_CONFIG_PATH=$(dirname "$pc")
  search=("-DCMAKE_PREFIX_PATH=$prefix")
fi
libdir=$(realpath "$(pkg-config --variable=libdir soundkit)") || fail "pkg-config finds no soundkit"
case $libdir in
  "$(realpath "$prefix")"/*) ;;
  *) fail "pkg-config found the kit in $libdir, not under $prefix" ;;
esac
rpath=()
[ "$prefix" = /usr ] || rpath=("-Wl,-rpath,$libdir")

# Runs a built program, and checks which kit libraries it loads: shared ones
# from the prefix, or none at all.
run_consumer() {
  local exe=$1 linkage=$2
  "$exe" || fail "$exe failed"
  if [ "$linkage" = shared ]; then
    # (Through the loader's path, which may name /usr/lib as /lib.)
    loaded=$(ldd "$exe" | sed -n 's/^[[:space:]]*libsoundkit_dynamics\.so\.[0-9.]* => \([^ ]*\).*/\1/p')
    [ -n "$loaded" ] && [ "$(dirname "$(realpath "$loaded")")" = "$libdir" ] ||
      fail "$exe does not load libsoundkit_dynamics from $libdir (ldd: '$loaded')"
  elif readelf -d "$exe" | grep -q 'libsoundkit'; then
    fail "$exe needs a shared kit library although it links the static ones"
  fi
}

# Configures a consumer project; the CMake package must come from the prefix.
configure() {
  local project=$1 dir=$2 way=$3
  shift 3
  cmake -S "$project" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF \
    ${search[@]+"${search[@]}"} "$@" >/dev/null
  if [ "$way" != pkg-config ]; then
    found=$(sed -n 's/^soundkit_DIR:PATH=//p' "$dir/CMakeCache.txt")
    [ "$found" -ef "$libdir/cmake/soundkit" ] || fail "$project found the package in '$found'"
  fi
  cmake --build "$dir" >/dev/null
}

for consumer in consumer_c consumer_cpp; do
  for way in static shared pkg-config; do
    echo "== $consumer: CMake, $way"
    options=()
    case $way in
      shared) options+=(-DCONSUMER_SHARED=ON) ;;
      pkg-config) options+=(-DCONSUMER_PKG_CONFIG=ON) ;;
    esac
    dir=$work/$consumer-$way
    configure "$src/examples/$consumer" "$dir" "$way" ${options[@]+"${options[@]}"}
    linkage=shared
    [ "$way" = static ] && linkage=static
    run_consumer "$dir/$consumer" "$linkage"
  done
  echo "== $consumer: pkg-config on the compiler's command line"
  if [ "$consumer" = consumer_c ]; then
    compiler=(cc -std=c11) source=$src/examples/consumer_c/main.c
  else
    compiler=(c++ -std=c++17) source=$src/examples/consumer_cpp/main.cpp
  fi
  # shellcheck disable=SC2046
  "${compiler[@]}" -Wall -Wextra -Wpedantic -Werror -o "$work/$consumer-plain" "$source" \
    $(pkg-config --cflags --libs soundkit) ${rpath[@]+"${rpath[@]}"}
  run_consumer "$work/$consumer-plain" shared
done

# The static libraries with gcc alone, as a C program links them: no C++
# runtime, only what `pkg-config --static` names (the static archives picked
# by full path, so that the shared ones beside them are not taken instead).
echo "== consumer_c: pkg-config --static, linked by gcc"
static_libs=()
for word in $(pkg-config --static --libs-only-l soundkit); do
  case $word in
    -lsoundkit_*) static_libs+=("$libdir/lib${word#-l}.a") ;;
    *) static_libs+=("$word") ;;
  esac
done
case " $(pkg-config --static --libs soundkit) " in
  *" -lstdc++ "*) fail "soundkit.pc names -lstdc++: the static libraries need no C++ runtime" ;;
esac
# shellcheck disable=SC2046
gcc -std=c11 -Wall -Wextra -Wpedantic -Werror -o "$work/consumer_c-static-gcc" \
  "$src/examples/consumer_c/main.c" $(pkg-config --static --cflags soundkit) \
  $(pkg-config --static --libs-only-L soundkit) "${static_libs[@]}" ||
  fail "gcc does not link the static libraries with pkg-config --static's flags alone"
run_consumer "$work/consumer_c-static-gcc" static

for way in cmake pkg-config; do
  echo "== both include spellings (<soundkit/dynamics.h>, <dynamics.h>), C and C++: $way"
  dir=$work/spellings-$way
  on=OFF
  [ "$way" = pkg-config ] && on=ON
  configure "$src/tests/include_spellings" "$dir" "$way" "-DSPELLINGS_PKG_CONFIG=$on"
  linkage=static
  [ "$way" = pkg-config ] && linkage=shared
  for language in c cpp; do
    LD_LIBRARY_PATH=$libdir run_consumer "$dir/spellings_$language" "$linkage"
  done
done
