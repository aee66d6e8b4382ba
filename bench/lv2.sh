#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# The LV2 plugin against the dynamics plugins a Debian user would pick
# instead, all in the same host (lv2host), stereo, blocks of 512 frames at
# 48 kHz, on programme material and on digital silence: ns per frame of
# run() alone (the input is held in memory).
#
#   bash bench/lv2.sh                    prints the table
#   BENCH_SECONDS=5 BENCH_RUNS=5 bash bench/lv2.sh
#
# BENCH_SECONDS: timed seconds per run (default 3); BENCH_RUNS: runs per cell,
# the median is shown (default 3). Installs what is missing (root or sudo):
# the kit's build packages and the peers' Debian packages where Debian has
# them; a peer whose package does not exist is shown as missing. Builds in
# build-bench-lv2/ (Release, tests off); the programme (30 s, stereo, 48 kHz,
# from bench_make_input) is kept in build-bench-lv2/data/.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=$root/build-bench-lv2
data=$build/data
seconds=${BENCH_SECONDS:-3}
runs=${BENCH_RUNS:-3}
jobs=$(nproc 2>/dev/null || echo 2)

bash scripts/install-packages.sh @demo @build liblilv-dev

# name | URI | host arguments | Debian package (empty: the kit's own)
rows=(
  "soundkit stereo, gain_interval 1|urn:soundkit:lv2:dynamics-stereo|--set gain_interval=1|"
  "soundkit stereo, gain_interval 16|urn:soundkit:lv2:dynamics-stereo|--set gain_interval=16|"
  "LSP compressor stereo|http://lsp-plug.in/plugins/lv2/compressor_stereo||lsp-plugins-lv2"
  "LSP limiter stereo|http://lsp-plug.in/plugins/lv2/limiter_stereo||lsp-plugins-lv2"
  "x42 dpl stereo|http://gareus.org/oss/lv2/dpl#stereo||x42-plugins"
  "Calf compressor|http://calf.sourceforge.net/plugins/Compressor||calf-plugins"
  "a-comp stereo|urn:ardour:a-comp#stereo||ardour-lv2-plugins"
  "swh fast look-ahead limiter|http://plugin.org.uk/swh-plugins/fastLookaheadLimiter||swh-lv2"
)

# The peers' packages: installed if Debian has them.
declare -A available=()
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
updated=0
for row in "${rows[@]}"; do
  package=${row##*|}
  [ -n "$package" ] || continue
  [ -n "${available[$package]:-}" ] && continue
  if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    available[$package]=yes
    continue
  fi
  [ "$updated" -eq 1 ] || { $sudo apt-get update -qq; updated=1; }
  if apt-cache show "$package" >/dev/null 2>&1; then
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "$package" >/dev/null
    available[$package]=yes
  else
    available[$package]=no
  fi
done

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DSOUNDKIT_BUILD_TESTS=OFF \
  -DSOUNDKIT_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j "$jobs" --target lv2host soundkit_lv2_bundle bench_make_input >/dev/null
mkdir -p "$data"
[ -f "$data/programme.wav" ] || "$build/bench/bench_make_input" "$data/programme.wav" 30 48000 2

host=("$build/lv2host/lv2host" --bundle "$build/lv2/soundkit.lv2" --block 512)

# The median of $runs runs of one cell, in ns per frame.
cell() {
  local uri=$1 args=$2 input=$3 values=()
  for ((r = 0; r < runs; ++r)); do
    # shellcheck disable=SC2086
    # (lilv warns when an installed copy of the bundle is shadowed by the
    # build tree's, which is the one run)
    values+=("$("${host[@]}" $args --bench "$seconds" "$uri" "$input" 2> >(grep -v -e 'Duplicate plugin' \
      -e '^lilv_world_add_plugin(): warning: \.\.\. ' >&2) | sed -n 's/^ns_per_frame=//p')")
  done
  printf '%s\n' "${values[@]}" | sort -g | awk '{ v[NR] = $1 } END { printf "%.1f", v[int((NR + 1) / 2)] }'
}

echo "LV2 dynamics plugins: stereo, 48 kHz, blocks of 512 frames, ns per frame of run()"
echo "(median of $runs runs of $seconds s; $(nproc) cores, load $(cut -d' ' -f1 /proc/loadavg))"
echo
printf '| %-34s | %-18s | %9s | %9s |\n' plugin package programme silence
printf '|%s|%s|%s|%s|\n' "$(printf -- '-%.0s' {1..36})" "$(printf -- '-%.0s' {1..20})" \
  "$(printf -- '-%.0s' {1..11})" "$(printf -- '-%.0s' {1..11})"
for row in "${rows[@]}"; do
  IFS='|' read -r name uri args package <<<"$row"
  shown=${package:-soundkit.lv2}
  if [ -n "$package" ] && [ "${available[$package]}" != yes ]; then
    printf '| %-34s | %-18s | %9s | %9s |\n' "$name" "$shown" "missing" "missing"
    continue
  fi
  printf '| %-34s | %-18s | %9s | %9s |\n' "$name" "$shown" \
    "$(cell "$uri" "$args" "$data/programme.wav")" "$(cell "$uri" "$args" silence)"
done
