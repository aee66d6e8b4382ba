#!/usr/bin/env bash
# Checks the installed kit as another project sees it: configures and builds
# the kit in a build directory of its own, installs it into a fresh prefix,
# removes the build directory, then builds the two example consumers
# (examples/consumer_c, examples/consumer_cpp) against the installed tree
# only, every way they support: the CMake package with the static and with
# the shared libraries, pkg-config through CMake, and pkg-config on a plain
# compiler command line. Runs every consumer, and checks that every manual
# page renders without a warning. Exits non-zero on the first failure.
#
# Work happens in $SOUNDKIT_CHECK_DIR (default: a new temporary directory,
# removed at the end). Installs missing Debian packages (root or sudo).
set -euo pipefail
cd "$(dirname "$0")/.."
src=$(pwd)

packages=(cmake make gcc g++ pkg-config libsndfile1-dev libsleef-dev groff-base man-db)
bash scripts/install-packages.sh "${packages[@]}"

if [ -n "${SOUNDKIT_CHECK_DIR:-}" ]; then
  work=$SOUNDKIT_CHECK_DIR
  rm -rf "$work"
  mkdir -p "$work"
else
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
fi
jobs=$(nproc 2>/dev/null || echo 2)
fail() { echo "check-install: FAIL: $*" >&2; exit 1; }

echo "== build and install into $work/prefix"
# Configured for the default prefix and installed elsewhere: the installed
# package files must not depend on the configure-time prefix.
cmake -S "$src" -B "$work/build" -DCMAKE_BUILD_TYPE=Release -DSOUNDKIT_BUILD_TESTS=OFF >/dev/null
cmake --build "$work/build" -j "$jobs" >/dev/null
cmake --install "$work/build" --prefix "$work/prefix" >/dev/null
rm -rf "$work/build"
prefix=$work/prefix
(cd "$prefix" && find . \( -type f -o -type l \) | sort) > "$work/manifest"
sed 's/^/  /' "$work/manifest"

pc=$(find "$prefix" -name soundkit.pc -path '*/pkgconfig/*' | head -n 1)
[ -n "$pc" ] || fail "soundkit.pc is not installed"
libdir=$(dirname "$(dirname "$pc")")
for f in bin/levelride bin/lagstream bin/lagpeek bin/levelcurve \
         include/soundkit/delay.h include/soundkit/dynamics.h \
         share/man/man1/levelride.1 share/man/man1/lagstream.1 \
         share/man/man1/lagpeek.1 share/man/man1/levelcurve.1 share/man/man5/soundkit-params.5; do
  [ -e "$prefix/$f" ] || fail "$f is not installed"
done
# The file's version and the SONAME's: a 0.x minor version may change the
# records' layout, so the SONAME carries it.
version=0.2.0
abi=0.2
for lib in soundkit_delay soundkit_dynamics; do
  [ -f "$libdir/lib$lib.a" ] || fail "lib$lib.a is not installed"
  [ -f "$libdir/lib$lib.so.$version" ] || fail "lib$lib.so.$version is not installed"
  [ "$(readlink "$libdir/lib$lib.so.$abi")" = "lib$lib.so.$version" ] || fail "lib$lib.so.$abi link"
  [ "$(readlink "$libdir/lib$lib.so")" = "lib$lib.so.$abi" ] || fail "lib$lib.so link"
  soname=$(readelf -d "$libdir/lib$lib.so.$version" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
  [ "$soname" = "lib$lib.so.$abi" ] || fail "lib$lib.so: SONAME is '$soname'"
done
[ -f "$libdir/cmake/soundkit/soundkitConfig.cmake" ] || fail "the CMake package is not installed"

export PKG_CONFIG_PATH=$libdir/pkgconfig
[ "$(pkg-config --variable=includedir soundkit)" -ef "$prefix/include/soundkit" ] ||
  fail "soundkit.pc points elsewhere: $(pkg-config --variable=includedir soundkit)"

# Runs a built consumer, and checks which kit libraries it loads: shared
# ones from the prefix, or none at all.
run_consumer() {
  local exe=$1 linkage=$2
  "$exe" || fail "$exe failed"
  if [ "$linkage" = shared ]; then
    ldd "$exe" | grep -q "libsoundkit_dynamics.so.$abi => $libdir/" ||
      fail "$exe does not load libsoundkit_dynamics.so.$abi from $libdir"
  elif readelf -d "$exe" | grep -q 'libsoundkit'; then
    fail "$exe needs a shared kit library although it links the static ones"
  fi
}

for consumer in consumer_c consumer_cpp; do
  for way in static shared pkg-config; do
    echo "== $consumer: CMake, $way"
    dir=$work/$consumer-$way
    options=(-DCMAKE_BUILD_TYPE=Release -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF
             "-DCMAKE_PREFIX_PATH=$prefix")
    case $way in
      shared) options+=(-DCONSUMER_SHARED=ON) ;;
      pkg-config) options+=(-DCONSUMER_PKG_CONFIG=ON) ;;
    esac
    cmake -S "$src/examples/$consumer" -B "$dir" "${options[@]}" >/dev/null
    if [ "$way" != pkg-config ]; then
      found=$(sed -n 's/^soundkit_DIR:PATH=//p' "$dir/CMakeCache.txt")
      [ "$found" -ef "$libdir/cmake/soundkit" ] || fail "$consumer found the package in '$found'"
    fi
    cmake --build "$dir" >/dev/null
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
    $(pkg-config --cflags --libs soundkit) -Wl,-rpath,"$(pkg-config --variable=libdir soundkit)"
  run_consumer "$work/$consumer-plain" shared
done

echo "== manual pages"
for page in "$prefix"/share/man/man1/*.1 "$prefix"/share/man/man5/*.5; do
  warnings=$(groff -ww -man -Tutf8 "$page" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "$page: $warnings"
  if command -v man >/dev/null; then
    warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
    [ -z "$warnings" ] || fail "$page (man -l): $warnings"
  fi
  echo "  $(basename "$page") renders cleanly"
done

echo "check-install: the installed kit builds, links and runs in every way"
