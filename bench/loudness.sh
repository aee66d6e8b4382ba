#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# The loudness target against ffmpeg's loudnorm, one command, one run:
#
#   bash bench/loudness.sh
#
# On a 10-minute stereo 48 kHz programme and on the shipped example (as it
# is, 20 dB quieter, and driven 12 dB into full scale as a clipped loud
# master), each brought to -16 LUFS under a -1 dBTP ceiling by
#   levelride --target-lufs -16 --ceiling-dbtp -1   with the kit's default
#             settings (examples/defaults.keyed: the gentle processor every
#             key's default gives)
#   loudnorm two-pass linear: a measuring pass, then I=-16:TP=-1 with the
#             measured values and linear=true (LRA=20, its largest, so that
#             the range does not push it out of linear mode)
#   loudnorm one-pass (its dynamic mode)
# and prints per file and tool: the wall time, the output's integrated
# loudness and true peak as libebur128 measures them (the kit's
# loudness_measure) and as ffmpeg's ebur128=peak=true measures them, the
# loudness error (LU) and the true peak over the ceiling (dB).
# Goals: within 0.1 LU of -16 on every file of 3 s or more, never above
# -1 dBTP by either meter, the levelride run at most 0.2x the time of the
# two loudnorm passes.
#
# Environment: LOUDNESS_BENCH_DIR, where the build, the inputs and the
# outputs go (default build-bench-loudness/). Installs what is missing
# (the kit's build packages and the bench group: ffmpeg, sox) with apt-get.
# Times are of one run each: run it on a quiet machine.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
work=${LOUDNESS_BENCH_DIR:-$root/build-bench-loudness}
build=$work/build
data=$work/data
out=$work/out
target=-16
ceiling=-1

bash scripts/install-packages.sh @demo @bench >&2
echo "Building $build (Release)" >&2
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DSOUNDKIT_BUILD_TESTS=OFF \
  -DSOUNDKIT_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j "$(nproc)" --target levelride loudness_measure bench_make_input >/dev/null
levelride=$build/levelride
measure=$build/loudness/loudness_measure

mkdir -p "$data" "$out"
inputs=()
add_input() {  # NAME: the file $data/NAME.wav exists
  inputs+=("$1")
}
if [ ! -s "$data/programme-10min.wav" ]; then
  "$build/bench/bench_make_input" "$data/programme-10min.wav" 600 48000 2 programme
fi
add_input programme-10min
cp examples/programme.wav "$data/example.wav"
add_input example
sox -q examples/programme.wav "$data/example-quiet.wav" vol -20dB
add_input example-quiet
sox -q -D examples/programme.wav "$data/example-loud.wav" gain 12 2>/dev/null
add_input example-loud
params=$root/examples/defaults.keyed

levelride_args=(--target-lufs "$target")
if "$levelride" --help | grep -q -- '--ceiling-dbtp'; then
  levelride_args+=(--ceiling-dbtp "$ceiling")
fi

now() { date +%s.%N; }
calc() { awk "BEGIN { x = $1; printf \"%.3f\", x }"; }
# ffmpeg's ebur128 summary: "I: ... LUFS" and the true "Peak: ... dBFS".
ffmpeg_meter() {  # FILE: prints "I TP"
  ffmpeg -hide_banner -nostats -i "$1" -af ebur128=peak=true -f null - 2>&1 |
    awk '/Integrated loudness:/ { s = 1 } s && /I:/ { i = $2 } /True peak:/ { t = 1 }
         t && /Peak:/ { p = $2 } END { print (i == "" ? "none" : i), (p == "" ? "none" : p) }'
}
kit_meter() {  # FILE: prints "I TP"
  "$measure" "$1" | awk '{ print $2, $4 }'
}
json_field() {  # NAME: from loudnorm's JSON on stdin
  sed -n "s/.*\"$1\" : \"\\([^\"]*\\)\".*/\\1/p"
}

rows=()
for name in "${inputs[@]}"; do
  in=$data/$name.wav
  rate=$(soxi -r "$in")
  seconds=$(soxi -D "$in")
  echo "Running on $name" >&2

  t0=$(now)
  "$levelride" -q "${levelride_args[@]}" "$in" "$out/$name-levelride.wav" "$params" \
    2>"$out/$name-levelride.err" || true
  t1=$(now)
  levelride_s=$(calc "$t1 - $t0")

  t0=$(now)
  ffmpeg -hide_banner -nostats -i "$in" -af "loudnorm=I=$target:TP=$ceiling:LRA=20:print_format=json" \
    -f null - 2>"$out/$name-pass1.log"
  mi=$(json_field input_i <"$out/$name-pass1.log")
  mtp=$(json_field input_tp <"$out/$name-pass1.log")
  mlra=$(json_field input_lra <"$out/$name-pass1.log")
  mth=$(json_field input_thresh <"$out/$name-pass1.log")
  off=$(json_field target_offset <"$out/$name-pass1.log")
  ffmpeg -hide_banner -nostats -y -i "$in" -af \
    "loudnorm=I=$target:TP=$ceiling:LRA=20:measured_I=$mi:measured_TP=$mtp:measured_LRA=$mlra:measured_thresh=$mth:offset=$off:linear=true:print_format=json" \
    -ar "$rate" -c:a pcm_s16le "$out/$name-loudnorm2.wav" 2>"$out/$name-pass2.log" || true
  t1=$(now)
  two_s=$(calc "$t1 - $t0")
  mode2=$(json_field normalization_type <"$out/$name-pass2.log")

  t0=$(now)
  ffmpeg -hide_banner -nostats -y -i "$in" -af "loudnorm=I=$target:TP=$ceiling" \
    -ar "$rate" -c:a pcm_s16le "$out/$name-loudnorm1.wav" 2>/dev/null || true
  t1=$(now)
  one_s=$(calc "$t1 - $t0")

  for tool in levelride loudnorm2 loudnorm1; do
    file=$out/$name-$tool.wav
    case $tool in
      levelride) s=$levelride_s; label="levelride"; ;;
      loudnorm2) s=$two_s; label="loudnorm 2-pass (${mode2:-?})"; ;;
      loudnorm1) s=$one_s; label="loudnorm 1-pass"; ;;
    esac
    if [ -s "$file" ]; then
      read -r ki ktp < <(kit_meter "$file")
      read -r fi_ ftp < <(ffmpeg_meter "$file")
    else
      ki=none ktp=none fi_=none ftp=none
    fi
    rows+=("$(printf '%s|%s|%s|%s|%s|%s|%s|%s' "$name" "$seconds" "$label" "$s" "$ki" "$ktp" \
      "$fi_" "$ftp")")
  done
done

machine=$(awk -F': *' '/^model name/ { print $2; exit }' /proc/cpuinfo 2>/dev/null || uname -m)
echo "machine: $machine, $(nproc) cores; load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "target $target LUFS, ceiling $ceiling dBTP; levelride ${levelride_args[*]} IN OUT examples/defaults.keyed"
printf '%-18s %-28s %8s %7s | %9s %7s %8s | %9s %7s %8s\n' file tool "time s" "x 2pass" \
  "I (kit)" "err LU" "TP over" "I (ffm)" "err LU" "TP over"
declare -A two_pass_time
for row in "${rows[@]}"; do
  IFS='|' read -r name _ label s _ _ _ _ <<<"$row"
  [[ $label == "loudnorm 2-pass"* ]] && two_pass_time[$name]=$s
done
for row in "${rows[@]}"; do
  IFS='|' read -r name seconds label s ki ktp fi_ ftp <<<"$row"
  ratio=$(calc "$s / ${two_pass_time[$name]}")
  err() { [ "$1" = none ] && echo none || awk "BEGIN { x = $1 - ($target); printf \"%.2f\", x < 0 ? -x : x }"; }
  over() { [ "$1" = none ] && echo none || awk "BEGIN { printf \"%+.2f\", $1 - ($ceiling) }"; }
  printf '%-18s %-28s %8.2f %7s | %9s %7s %8s | %9s %7s %8s\n' "$name" "$label" "$s" "$ratio" \
    "$ki" "$(err "$ki")" "$(over "$ktp")" "$fi_" "$(err "$fi_")" "$(over "$ftp")"
done
echo "(TP over: the output's true peak less the ceiling, dB; above 0 is over the ceiling)"
for name in "${inputs[@]}"; do
  if [ -s "$out/$name-levelride.err" ]; then
    echo "levelride on $name said: $(tr '\n' ' ' <"$out/$name-levelride.err")"
  fi
done
