#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# Checks the LV2 bundle soundkit.lv2 from the release build in build/:
#  1. its Turtle is valid against the LV2 schemas that lv2-dev ships
#     (sord_validate: no error, and both files read);
#  2. `cmake --install` puts it in <prefix>/lib/lv2/soundkit.lv2/, where
#     lv2ls lists the four plugins and lv2info describes the latency port and
#     the enable port (lv2:enabled) and lists a preset per keyed example;
#  3. the plugin tests (lv2host against levelride) pass;
#  4. host runs over a stereo file (plain, and keyed with a preset) are
#     clean under valgrind;
#  5. the plugin in real hosts: lv2apply, ffmpeg's lv2 filter, jalv on a
#     JACK server of its own and Ardour headless (scripts/check-lv2-hosts.sh).
# Installs the Debian packages it is missing (root or sudo). Run after the
# build (scripts/setup.sh), from anywhere.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-packages.sh @build @ardour liblilv-dev lilv-utils sordi valgrind jalv jackd2 ffmpeg

build=build
bundle="$build/lv2/soundkit.lv2"
mono=urn:soundkit:lv2:dynamics-mono
stereo=urn:soundkit:lv2:dynamics-stereo
plugins=("$mono" "$stereo" "$mono-sidechain" "$stereo-sidechain")
for f in manifest.ttl dynamics.ttl presets.ttl soundkit.so; do
  [ -f "$bundle/$f" ] || { echo "check-lv2: $bundle/$f is missing (build first)" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "-- sord_validate"
mapfile -t schemas < <(dpkg -L lv2-dev | grep '\.ttl$')
# sord_validate reports syntax errors on stderr and still exits 0: both the
# count and the absence of any error line are checked.
sord_validate "${schemas[@]}" "$bundle"/*.ttl >"$work/validate.log" 2>&1 || true
tail -n 1 "$work/validate.log"
if ! grep -q '^Found 0 errors' "$work/validate.log" || grep -qi 'error[^s]' "$work/validate.log"; then
  grep -i -m 40 'error' "$work/validate.log" >&2
  echo "check-lv2: the bundle's Turtle is not valid" >&2
  exit 1
fi

echo "-- install, lv2ls, lv2info"
cmake --install "$build" --prefix "$work/prefix" >/dev/null
installed="$work/prefix/lib/lv2/soundkit.lv2"
for f in manifest.ttl dynamics.ttl presets.ttl soundkit.so; do
  [ -f "$installed/$f" ] || { echo "check-lv2: not installed: $installed/$f" >&2; exit 1; }
done
export LV2_PATH="$work/prefix/lib/lv2"
lv2ls >"$work/lv2ls.txt"
for uri in "${plugins[@]}"; do
  grep -qx "$uri" "$work/lv2ls.txt" || { echo "check-lv2: lv2ls does not list $uri" >&2; exit 1; }
  lv2info "$uri" >"$work/lv2info.txt"
  grep -q 'Symbol: *latency' "$work/lv2info.txt" &&
    grep -q 'reportsLatency' "$work/lv2info.txt" &&
    grep -q 'Designation: *http://lv2plug.in/ns/lv2core#enabled' "$work/lv2info.txt" &&
    grep -q 'Symbol: *lookahead_ms' "$work/lv2info.txt" ||
    { echo "check-lv2: lv2info $uri does not show the latency and enable ports" >&2; exit 1; }
  for example in examples/*.keyed; do
    name=$(basename "$example" .keyed)
    sed -n '/Presets:/,/^$/p' "$work/lv2info.txt" | grep -qE "^[[:space:]]+$name\$" ||
      { echo "check-lv2: lv2info $uri does not list the preset $name" >&2; exit 1; }
  done
  echo "$uri: listed, $(grep -c 'Symbol:' "$work/lv2info.txt") ports"
done
unset LV2_PATH

echo "-- plugin tests"
ctest --test-dir "$build" -L lv2 -j "${JOBS:-$(nproc 2>/dev/null || echo 2)}" --output-on-failure

echo "-- valgrind (lv2host on the example programme)"
valgrind -q --error-exitcode=99 --leak-check=full \
  --errors-for-leak-kinds=definite,indirect,possible --show-leak-kinds=definite,indirect,possible \
  "$build/lv2host/lv2host" --bundle "$bundle" --block 511 --set makeup_db=3 --at 40000:enable=0 \
  --at 80000:lookahead_ms=10 "$stereo" examples/programme.wav "$work/out.wav"
# The side chain, a preset and the key's high-pass, the side chain switched
# off and the look-ahead changed in mid-stream.
valgrind -q --error-exitcode=99 --leak-check=full \
  --errors-for-leak-kinds=definite,indirect,possible --show-leak-kinds=definite,indirect,possible \
  "$build/lv2host/lv2host" --bundle "$bundle" --block 511 --key examples/programme.wav \
  --preset urn:soundkit:lv2:dynamics#preset-speech --set sidechain=1 --set key_highpass_hz=100 \
  --at 40000:sidechain=0 --at 80000:lookahead_ms=10 "$stereo-sidechain" examples/programme.wav \
  "$work/keyed.wav"
echo "-- real hosts"
bash scripts/check-lv2-hosts.sh
echo "check-lv2: ok"
