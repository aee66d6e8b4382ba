#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# The batch line of the bench: one corpus of mixed files through levelride
# four ways, each timed once, in files per second and as a ratio to the
# plain loop:
#   loop       one levelride process per file, one after another
#   manifest   levelride --manifest LIST --jobs $(nproc): one process, threads
#   parallel   GNU parallel -j $(nproc), one process per file
#   xargs      xargs -P $(nproc), one process per file
# and two ideals: the loop's time divided by the cores, and the loop's
# processor time (user + system, all its threads: a run reads and writes in
# two threads beside the processing) divided by the cores.
#
# then the manifest run again with --json, and with --json and --journal
# (each record flushed to the disk, each output hashed), and a manifest of BATCH_LINES (ten million)
# missing inputs, each failing at once: its resident memory (goal: under
# 100 MB) and time.
#
#   bash bench/batch.sh                 # 200 files, about 2.3 GB
#   BATCH_FILES=50 BATCH_SECONDS=20 bash bench/batch.sh   # a smaller corpus
#
# Builds build-bench-batch/ (Release), writes the corpus once into
# build-bench-batch/corpus/ (reused while its size settings stay) and each
# run's outputs into build-bench-batch/out/, removed after each run.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
files=${BATCH_FILES:-200}
max_seconds=${BATCH_SECONDS:-72}  # 200 files of 0.05 to 72 s: about 2.3 GB
cores=$(nproc)

bash scripts/install-packages.sh @demo parallel time
dir=$root/build-bench-batch
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$dir" -j "$cores" --target levelride corpus_tool >/dev/null
levelride=$dir/levelride
params=$root/examples/musical.params
export PARAMS=$params

corpus=$dir/corpus
if [ "$(cat "$corpus/settings" 2>/dev/null)" != "$files $max_seconds" ]; then
  echo "writing the corpus ($files files) ..."
  rm -rf "$corpus"
  mkdir -p "$corpus"
  "$dir/tests/batch/corpus_tool" make "$corpus" "$files" "$max_seconds"
  echo "$files $max_seconds" >"$corpus/settings"
fi
out=$dir/out
cut -f1 "$corpus/corpus.tsv" | awk -v c="$corpus" -v o="$out" '{ print c "/" $0 "\t" o "/" $0 }' \
  >"$dir/manifest"
bytes=$(du -cb "$corpus"/*.wav "$corpus"/*.flac "$corpus"/*.aiff | tail -n 1 | cut -f1)

calc() { awk "BEGIN { print $1 }"; }
declare -A seconds cpu
timed() {
  local name=$1
  shift
  rm -rf "$out"
  mkdir -p "$out"
  sync
  export -f "$1"
  /usr/bin/time -f '%e %U %S' -o "$dir/time" bash -c "$1"
  [ "$(ls "$out" | wc -l)" -eq "$files" ] || { echo "$name: not every output written" >&2; exit 1; }
  read -r wall user sys <"$dir/time"
  seconds[$name]=$wall
  cpu[$name]=$(calc "$user + $sys")
}

export dir levelride params cores
loop() {
  while IFS=$'\t' read -r in o; do "$levelride" -q "$in" "$o" "$params"; done <"$dir/manifest"
}
manifest() { "$levelride" -q --manifest "$dir/manifest" --jobs "$cores" "$params"; }
gnu_parallel() {
  PARALLEL_HOME=$dir/parallel-home parallel --will-cite -j "$cores" --colsep '\t' \
    "$levelride" -q {1} {2} "$params" :::: "$dir/manifest"
}
# xargs puts the pair after the fixed words; a small shell puts the
# parameters file last.
xargs_p() {
  tr '\t' '\n' <"$dir/manifest" |
    xargs -d '\n' -n 2 -P "$cores" sh -c 'exec "$0" -q "$1" "$2" "$PARAMS"' "$levelride"
}

timed loop loop
timed manifest manifest
timed parallel gnu_parallel
timed xargs xargs_p
# The journal's records carry the figures --json has (peaks, gain,
# loudness), so it is weighed against a run with --json.
with_json() {
  "$levelride" --manifest "$dir/manifest" --jobs "$cores" --json "$params" >/dev/null
}
journalled() {
  rm -f "$dir/journal"
  "$levelride" --manifest "$dir/manifest" --jobs "$cores" --json --journal "$dir/journal" \
    "$params" >/dev/null
}
timed json with_json
timed journal journalled
rm -rf "$out" "$dir/journal"

# A long list of missing inputs: memory and time per line.
lines=${BATCH_LINES:-10000000}
awk -v n="$lines" -v d="$dir" 'BEGIN { for (i = 0; i < n; i++) printf "%s/missing/%09d.wav\t%s/out/%09d.wav\n", d, i, d, i }' \
  >"$dir/long.tsv"
mkdir -p "$out"
/usr/bin/time -f '%e %M' -o "$dir/time" "$levelride" --manifest "$dir/long.tsv" --jobs "$cores" \
  --json "$params" >/dev/null 2>&1 || true
# (time's first line says that the command failed: every pair fails.)
read -r long_wall long_kb < <(tail -n 1 "$dir/time")
rm -rf "$dir/long.tsv" "$out"

echo
printf 'batch: %d files (%.1f GB; 8 to 96 kHz, 1/2/6 channels, 16/24-bit and float; WAV, FLAC, AIFF), %d cores\n' \
  "$files" "$(calc "$bytes / 1000000000")" "$cores"
printf '%-26s %9s %11s %9s %9s\n' name seconds files/s "x loop" "cpu s"
loop_s=${seconds[loop]}
for name in loop manifest parallel xargs json journal; do
  s=${seconds[$name]}
  printf '%-26s %9.2f %11.1f %9.2f %9.2f\n' "$name" "$s" "$(calc "$files / $s")" \
    "$(calc "$loop_s / $s")" "${cpu[$name]}"
done
ideal=$(calc "$loop_s / $cores")
cpu_ideal=$(calc "${cpu[loop]} / $cores")
for row in "ideal (loop / cores):$ideal" "ideal (loop cpu / cores):$cpu_ideal"; do
  s=${row##*:}
  printf '%-26s %9.2f %11.1f %9.2f\n' "${row%:*}" "$s" "$(calc "$files / $s")" "$(calc "$loop_s / $s")"
done
printf 'manifest / parallel %.2f (goal: at most 1); manifest / ideal %.2f, / cpu ideal %.2f (goal: at most 1.2)\n' \
  "$(calc "${seconds[manifest]} / ${seconds[parallel]}")" "$(calc "${seconds[manifest]} / $ideal")" \
  "$(calc "${seconds[manifest]} / $cpu_ideal")"
printf 'manifest --json --journal / --json alone %.2f\n' "$(calc "${seconds[journal]} / ${seconds[json]}")"
printf 'manifest of %d missing inputs: %.1f s (%.1f us a line), %.1f MB resident (goal: under 100)\n' \
  "$lines" "$long_wall" "$(calc "$long_wall * 1000000 / $lines")" "$(calc "$long_kb / 1000")"
