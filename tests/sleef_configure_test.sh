#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# On x86-64 a configure run that does not find SLEEF stops with the package
# to install and the option that asks for the scalar build, instead of
# building a slower kit; with -DSOUNDKIT_USE_SLEEF=OFF it goes on, and the
# programs of that build say that they run the scalar reference. Real
# configure runs of the tree in scratch directories, with SLEEF hidden from
# pkg-config (a search path holding every .pc file of the machine but
# sleef.pc).
#
#   bash tests/sleef_configure_test.sh SOURCE_DIR
set -euo pipefail
src=${1:?usage: sleef_configure_test.sh SOURCE_DIR}
case "$(uname -m)" in
  x86_64 | amd64) ;;
  *) echo "SLEEF is used on x86-64 only"; exit 77 ;;
esac
pkg-config --exists sleef || { echo "SLEEF is not installed here"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir "$work/pc"
for dir in $(pkg-config --variable pc_path pkg-config | tr ':' ' '); do
  for pc in "$dir"/*.pc; do
    [ -e "$pc" ] && [ "$(basename "$pc")" != sleef.pc ] && ln -sf "$pc" "$work/pc/"
  done
done
PKG_CONFIG_LIBDIR=$work/pc PKG_CONFIG_PATH='' pkg-config --exists sleef &&
  { echo "FAIL: SLEEF is still visible through $work/pc"; exit 1; }

failed=0
# name | SLEEF visible | configure options | status | text the output must hold
cases=(
  "hidden, default|no||fail|libsleef-dev"
  "hidden, default names the way out|no||fail|-DSOUNDKIT_USE_SLEEF=OFF"
  "hidden, scalar asked for|no|-DSOUNDKIT_USE_SLEEF=OFF|ok|the scalar reference only"
  "visible, default|yes||ok|SLEEF vector kernels"
)
n=0
for row in "${cases[@]}"; do
  IFS='|' read -r name visible options want text <<<"$row"
  n=$((n + 1))
  dir=$work/build-$n
  env=()
  [ "$visible" = yes ] || env=(PKG_CONFIG_LIBDIR="$work/pc" PKG_CONFIG_PATH=)
  # shellcheck disable=SC2086
  if env "${env[@]}" cmake -S "$src" -B "$dir" -DCMAKE_BUILD_TYPE=Release \
      -DSOUNDKIT_BUILD_TESTS=OFF -DSOUNDKIT_BUILD_PYTHON=OFF $options >"$work/out-$n" 2>&1; then
    got=ok
  else
    got=fail
  fi
  if [ "$got" != "$want" ]; then
    echo "FAIL: $name: configure ${got}ed, expected $want"; sed 's/^/  /' "$work/out-$n"; failed=1
  elif ! tr -s ' \n' ' ' <"$work/out-$n" | grep -qF -- "$text"; then
    echo "FAIL: $name: the output does not say '$text'"; sed 's/^/  /' "$work/out-$n"; failed=1
  else
    echo "ok: $name"
  fi
done

# The scalar build's program says so (case 3's build directory).
if [ "$failed" -eq 0 ]; then
  env PKG_CONFIG_LIBDIR="$work/pc" PKG_CONFIG_PATH= \
    cmake --build "$work/build-3" -j 2 --target levelcurve >"$work/build.log" 2>&1 ||
    { tail -n 30 "$work/build.log"; echo "FAIL: the scalar build does not build"; exit 1; }
  version=$("$work/build-3/levelcurve" --version | sed -n 2p)
  want="vector math: none, the scalar reference (built without SLEEF)"
  if [ "$version" = "$want" ]; then
    echo "ok: the scalar build's levelcurve --version says '$version'"
  else
    echo "FAIL: the scalar build's levelcurve --version says '$version', not '$want'"; failed=1
  fi
fi
exit $failed
