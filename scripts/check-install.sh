#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# Checks the installed kit as another project sees it: configures and builds
# the kit in a build directory of its own, installs it into a fresh prefix,
# removes the build directory, checks what was installed, then builds and
# runs the example consumers against the installed tree only, every way they
# support (scripts/check-consumers.sh), imports the Python module from the
# prefix with Debian's Python and runs it on an array, and checks that every
# manual page renders without a warning. Exits non-zero on the first failure.
#
# Work happens in $SOUNDKIT_CHECK_DIR (default: a new temporary directory,
# removed at the end). Installs missing Debian packages (root or sudo).
set -euo pipefail
cd "$(dirname "$0")/.."
src=$(pwd)

bash scripts/install-packages.sh @demo gcc groff-base man-db pybind11-dev python3-dev python3-numpy

if [ -n "${SOUNDKIT_CHECK_DIR:-}" ]; then
  work=$SOUNDKIT_CHECK_DIR
  rm -rf "$work"
  mkdir -p "$work"
else
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
fi
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}  # build and test jobs: JOBS, or the core count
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
         share/man/man1/lagpeek.1 share/man/man1/levelcurve.1 share/man/man5/soundkit-params.5 \
         share/bash-completion/completions/levelride \
         share/bash-completion/completions/levelcurve \
         share/doc/soundkit/examples/README share/doc/soundkit/examples/programme.wav \
         share/doc/soundkit/examples/musical.keyed share/doc/soundkit/examples/speech.keyed \
         share/doc/soundkit/examples/mastering.keyed; do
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
[ "$(pkg-config --variable=includedir soundkit)" -ef "$prefix/include" ] ||
  fail "soundkit.pc points elsewhere: $(pkg-config --variable=includedir soundkit)"

bash scripts/check-consumers.sh "$prefix" "$work/consumers"

echo "== the Python module"
# Debian's Python looks in <prefix>/lib/python3.X/dist-packages for a prefix
# other than /usr: the module must be there, and import from there alone.
python=/usr/bin/python3
site=$prefix/lib/python$("$python" -c 'import sys; print("%d.%d" % sys.version_info[:2])')/dist-packages
ls "$site"/soundkit.*.so >/dev/null 2>&1 || fail "the Python module is not in $site"
(cd "$work" && PYTHONPATH=$site "$python" -c '
import numpy as np, soundkit
y = soundkit.lagstream(np.ones((100, 2)), 1000)
assert y.shape == (150, 2) and (y[:50] == 0).all() and (y[50:] == 1).all()
assert soundkit.__file__.startswith("'"$site"'")
print("  import soundkit:", soundkit.__file__)') || fail "the installed Python module does not run"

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
