#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# Benchmarks of the kit, one command:
#
#   bash bench/run.sh                  times the programs and their peers (sox,
#                                      ffmpeg) on four generated inputs against
#                                      the file-I/O floor and the core in memory
#                                      on its hardest inputs, in one round-robin
#                                      run; measures peak memory; prints the
#                                      goal table, the core's exactness check
#                                      and the plugin against its peers
#                                      (bench/lv2.sh; BENCH_LV2=0 skips it)
#                                      and the Python module against the
#                                      core (bench/python.sh; BENCH_PYTHON=0
#                                      skips it)
#   bash bench/run.sh micro [ARGS...]  runs the modules' micro benchmarks
#                                      (ARGS go to module_bench, e.g.
#                                      --benchmark_filter=dynamics)
#
# Environment: BENCH_RUNS, timed runs per command (default 5, after one
# warm-up run; the figure is the fastest); BENCH_CPUS, the processors the
# commands are pinned to with taskset (default 2-5 where there are more than
# six, else all of them; the micro benchmarks use the first); BENCH_BIN, the
# build directory whose programs are timed (default build-bench/, e.g. an
# older build to compare with); BENCH_OUT, where the outputs go (default
# build-bench/out/; two runs at once need two). Installs what
# is missing with apt-get (as root or through sudo) and builds everything in
# build-bench/ (Release, tests off).
# Inputs go to build-bench/data/ (kept and reused), outputs to build-bench/out/.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=$root/build-bench
data=$build/data
out=${BENCH_OUT:-$build/out}
runs=${BENCH_RUNS:-5}

mode=programs
if [ "${1:-}" = micro ]; then
  mode=micro
  shift
fi
case "$runs" in
  '' | *[!0-9]* | 0) echo "BENCH_RUNS must be a whole number of at least 1" >&2; exit 1 ;;
esac

# ---- packages ---------------------------------------------------------------
# The kit's own packages (scripts/packages.txt, as scripts/setup.sh installs
# them; setup.sh itself is not run because it also builds in build/), plus
# the peers and tools the comparison needs.
install_missing() {
  bash "$root/scripts/install-packages.sh" @demo @build @test @bench time >&2
}

build_bench() {
  echo "Building build-bench/ (Release)" >&2
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DSOUNDKIT_BUILD_BENCH=ON \
    -DSOUNDKIT_BUILD_TESTS=OFF >/dev/null
  local jobs
  jobs=$(nproc 2>/dev/null || echo 2)
  [ "$jobs" -le 4 ] || jobs=4
  cmake --build "$build" -j "$jobs" >/dev/null
}

machine_line() {
  local cpu
  cpu=$(awk -F': *' '/^model name/ { print $2; exit }' /proc/cpuinfo 2>/dev/null || true)
  [ -n "$cpu" ] || cpu=$(uname -m)
  echo "machine: $cpu, $(nproc) cores, Linux $(uname -r)"
}

install_missing
build_bench

if [ -z "${BENCH_CPUS:-}" ]; then
  if [ "$(nproc)" -gt 6 ]; then BENCH_CPUS=2-5; else BENCH_CPUS=0-$(($(nproc) - 1)); fi
fi
pin=(taskset -c "$BENCH_CPUS")

if [ "$mode" = micro ]; then
  if [ ! -x "$build/bench/module_bench" ]; then
    echo "module_bench was not built: Google Benchmark (libbenchmark-dev) not found" >&2
    exit 1
  fi
  machine_line
  exec taskset -c "${BENCH_CPUS%%[-,]*}" "$build/bench/module_bench" \
    --benchmark_repetitions="$runs" "$@"
fi

# ---- inputs -----------------------------------------------------------------
mkdir -p "$data" "$out"
make_input() {  # NAME SECONDS RATE CHANNELS [INPUT]
  local file=$data/$1
  if [ ! -s "$file" ]; then
    echo "Generating $1" >&2
    "$build/bench/bench_make_input" "$file.part" "$2" "$3" "$4" "${5:-programme}"
    mv "$file.part" "$file"
  fi
}
# The four inputs: programme material, digital silence, the programme's
# first 30 s followed by silence, and white noise at -6 dBFS.
inputs=(programme silence after-signal noise)
make_input stereo-10min.wav 600 44100 2
make_input silence-10min.wav 600 44100 2 silence
make_input after-signal-10min.wav 600 44100 2 after-signal
make_input noise-10min.wav 600 44100 2 noise
make_input mono-10min.wav 600 44100 1
make_input stereo-60min.wav 3600 44100 2
declare -A input_file=([programme]=$data/stereo-10min.wav [silence]=$data/silence-10min.wav
  [after-signal]=$data/after-signal-10min.wav [noise]=$data/noise-10min.wav)
stereo=$data/stereo-10min.wav
mono=$data/mono-10min.wav
long=$data/stereo-60min.wav

# The musical parameters with SRR (the second value) set to 1 and to 16.
for srr in 1 16; do
  awk -v srr="$srr" '{ for (i = 1; i <= NF; ++i) if (++n == 2) $i = srr; print }' \
    examples/musical.params >"$data/musical-srr$srr.params"
done

# lagstream reads in.wav and writes out.wav in its working directory.
lag_dir() {  # NAME INPUT: prints the directory
  local dir=$out/$1
  mkdir -p "$dir"
  ln -sf "$2" "$dir/in.wav"
  echo "$dir"
}

# ---- the peers' settings ----------------------------------------------------
# Translation of examples/musical.params (stereo 44.1 kHz: 88 200 samples a
# second in the interleaved stream). Levels: the kit's unit is half a dB, so
# a threshold T is 2T dBFS and a gain G is 2G dB. Coefficients are per sample
# of the interleaved stream: a time constant of about 1/coef samples, i.e.
# 1/(coef * channels) frames (exactly -1/ln(1 - coef) samples):
#   D    220 samples = 110 frames  -> 2.5 ms look-ahead
#   AT   0.1                       -> ~0.11 ms attack
#   RT   0.0001                    -> ~113 ms release
#   TAV  0.0002                    -> ~57 ms RMS window
#   NT -33 -> -66 dBFS, ET -27 -> -54, CT -9 -> -18, LT -1.5 -> -3 dBFS
#   NR 0.2, ER 0.5, CR 2, LR 10 -> slopes 1 - 1/R: -4, -1, 0.5, 0.9
#   GF 1 -> +2 dB make-up
# The kit's static curve as output level over input level (dBFS), before the
# make-up gain: gate below -66 (out = 5 in + 252), expander -66 ... -54
# (out = 2 in + 54), linear -54 ... -18, compressor above -18
# (out = -18 + (in + 18) / 2), limiter above -3 (out = -10.5 + (in + 3) / 10).
# sox compand takes that curve point by point with the times above (one
# attack,decay pair: the channels share one detector, as in the kit's
# interleaved stream), +2 dB gain, an initial level of -90 dB and the 2.5 ms
# look-ahead. ffmpeg's acompressor is a plain compressor: the -18 dBFS
# threshold (0.1259 linear), ratio 2, the attack and release times, +2 dB
# make-up (x1.259), its hardest knee (1), RMS detection and the channels'
# levels averaged; it has no look-ahead, limiter, expander or gate. ffmpeg's
# alimiter is the limiter part alone: -3 dBFS (0.7079), an attack of the
# look-ahead's 2.5 ms, the release above, no automatic level.
sox_delay="delay 0.05 0.05"
sox_compand="compand 0.0001,0.113 -90,-198,-66,-78,-54,-54,-18,-18,-3,-10.5,0,-10.2 2 -90 0.0025"
ffmpeg_alimiter="alimiter=limit=0.707946:attack=2.5:release=113:level=disabled"
ffmpeg_acompressor="acompressor=threshold=0.125893:ratio=2:attack=0.11:release=113"
ffmpeg_acompressor+=":makeup=1.258925:knee=1:detection=rms:link=average"

# ---- timing -----------------------------------------------------------------
# One round-robin run: every command once per round (after a warm-up
# round), $runs rounds, so that a change in the machine's load touches every
# command alike; a command's figure is its fastest round, with the context
# switches (voluntary + involuntary, from the kernel's rusage through GNU
# time) of that round.
declare -A best spread switches
q() { printf '%q' "$1"; }
names=()
declare -A command_of
add_cmd() { names+=("$1"); command_of[$1]=$2; }

bin=${BENCH_BIN:-$build}
srr1=$data/musical-srr1.params
srr16=$data/musical-srr16.params
commands=(floor lagstream levelride-srr1 levelride-srr16 sox-delay sox-compand
  ffmpeg-alimiter ffmpeg-acompressor)
for input in "${inputs[@]}"; do
  in=${input_file[$input]}
  o=$out/$input
  add_cmd "floor@$input" "$(q "$bin/bench/bench_floor") $(q "$in") $(q "$o-floor.wav")"
  add_cmd "lagstream@$input" "cd $(q "$(lag_dir "lagstream-$input" "$in")") && exec $(q "$bin/lagstream")"
  add_cmd "levelride-srr1@$input" \
    "exec $(q "$bin/levelride") $(q "$in") $(q "$o-levelride-srr1.wav") $(q "$srr1")"
  add_cmd "levelride-srr16@$input" \
    "exec $(q "$bin/levelride") $(q "$in") $(q "$o-levelride-srr16.wav") $(q "$srr16")"
  add_cmd "sox-delay@$input" "exec sox $(q "$in") $(q "$o-sox-delay.wav") $sox_delay"
  add_cmd "sox-compand@$input" "exec sox $(q "$in") $(q "$o-sox-compand.wav") $sox_compand"
  add_cmd "ffmpeg-alimiter@$input" "exec ffmpeg -y -v error -i $(q "$in") -af $ffmpeg_alimiter \
-c:a pcm_s16le $(q "$o-ffmpeg-alimiter.wav")"
  add_cmd "ffmpeg-acompressor@$input" "exec ffmpeg -y -v error -i $(q "$in") -af $ffmpeg_acompressor \
-c:a pcm_s16le $(q "$o-ffmpeg-acompressor.wav")"
done
add_cmd floor-mono "exec $(q "$bin/bench/bench_floor") $(q "$mono") $(q "$out/floor-mono.wav")"
add_cmd lagstream-mono "cd $(q "$(lag_dir lagstream-mono "$mono")") && exec $(q "$bin/lagstream")"
add_cmd levelride-srr1-mono \
  "exec $(q "$bin/levelride") $(q "$mono") $(q "$out/levelride-srr1-mono.wav") $(q "$srr1")"
# The core in memory (SRR 1, blocks of 256, 20 s of stereo), one processor.
core_inputs=(programme noise dither on-threshold)
core_pin=(taskset -c "${BENCH_CPUS%%[-,]*}")
for input in "${core_inputs[@]}"; do
  add_cmd "core@$input" "exec $(q "$bin/bench/bench_core_check") run $input 20"
done

usage=$out/rusage.txt
run_once() {  # NAME: times one run, prints "seconds switches"
  local name=$1 start end
  local -a pinning=("${pin[@]}")
  case "$name" in core@*) pinning=("${core_pin[@]}") ;; esac
  if [ "${name%%@*}" = core ]; then  # the figure it prints: ns per sample
    "${pinning[@]}" sh -c "${command_of[$name]}" | sed -n 's/.*: \([0-9.]*\) ns per sample.*/\1 0/p'
    return
  fi
  start=$EPOCHREALTIME
  /usr/bin/time -f '%w %c' -o "$usage" "${pinning[@]}" sh -c "${command_of[$name]}" >/dev/null
  end=$EPOCHREALTIME
  awk -v a="$start" -v b="$end" -v u="$(tail -n 1 "$usage")" \
    'BEGIN { split(u, w, " "); printf "%.4f %d\n", b - a, w[1] + w[2] }'
}
declare -A sum sumsq
echo "Timing ${#names[@]} commands, $runs rounds after a warm-up round" >&2
for ((round = 0; round <= runs; ++round)); do
  echo "  round $round of $runs" >&2
  for name in "${names[@]}"; do
    read -r seconds count < <(run_once "$name")
    [ "$round" -gt 0 ] || continue
    if [ -z "${best[$name]:-}" ] || awk -v a="$seconds" -v b="${best[$name]}" 'BEGIN { exit !(a < b) }'; then
      best[$name]=$seconds
      switches[$name]=$count
    fi
    sum[$name]=$(awk -v a="${sum[$name]:-0}" -v b="$seconds" 'BEGIN { print a + b }')
    sumsq[$name]=$(awk -v a="${sumsq[$name]:-0}" -v b="$seconds" 'BEGIN { print a + b * b }')
  done
done
for name in "${names[@]}"; do
  spread[$name]=$(awk -v s="${sum[$name]}" -v q="${sumsq[$name]}" -v n="$runs" \
    'BEGIN { m = s / n; v = n > 1 ? (q - n * m * m) / (n - 1) : 0; printf "%.4f", (v > 0 ? sqrt(v) : 0) }')
done

# ---- peak memory ------------------------------------------------------------
peak_kib() {  # DIR COMMAND...: max RSS in KiB of COMMAND run in DIR
  local file=$out/rss.txt
  (cd "$1" && shift && /usr/bin/time -f %M -o "$file" "$@" >/dev/null)
  tail -n 1 "$file"
}
echo "Measuring peak memory" >&2
rss_lag_10=$(peak_kib "$(lag_dir lagstream "$stereo")" "$bin/lagstream")
rss_lag_60=$(peak_kib "$(lag_dir lagstream-60min "$long")" "$bin/lagstream")
rss_lr_10=$(peak_kib "$out" "$bin/levelride" "$stereo" "$out/levelride-srr1.wav" "$srr1")
rss_lr_60=$(peak_kib "$out" "$bin/levelride" "$long" "$out/levelride-srr1-60min.wav" "$srr1")

# ---- report -----------------------------------------------------------------
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }

echo
machine_line
echo "dynamics kernel: $("$bin/bench/bench_core_check" kernel)"
echo "date: $(date -u '+%Y-%m-%d %H:%M UTC'); load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "inputs: 10 min of 16-bit 44.1 kHz stereo; fastest of $runs round-robin rounds," \
  "pinned to processors $BENCH_CPUS"
echo "x floor: to the floor on the programme; x prog: to the same command on the programme;"
echo "cs: context switches of the fastest programme run"
echo
printf '%-20s %9s %7s %7s %7s' command "prog s" "+- s" "x floor" cs
for input in "${inputs[@]:1}"; do printf ' %13s %6s' "$input s" "x prog"; done
echo
for c in "${commands[@]}"; do
  p=${best[$c@programme]}
  printf '%-20s %9.3f %7.3f %7s %7s' "$c" "$p" "${spread[$c@programme]}" \
    "$(ratio "$p" "${best[floor@programme]}")" "${switches[$c@programme]}"
  for input in "${inputs[@]:1}"; do
    printf ' %13.3f %6s' "${best[$c@$input]}" "$(ratio "${best[$c@$input]}" "$p")"
  done
  echo
done
echo
printf '%-20s %9s %7s %7s\n' "mono programme" "s" "+- s" "x floor"
for c in floor-mono lagstream-mono levelride-srr1-mono; do
  printf '%-20s %9.3f %7.3f %7s\n' "$c" "${best[$c]}" "${spread[$c]}" \
    "$(ratio "${best[$c]}" "${best[floor-mono]}")"
done
echo
printf '%-22s %12s %12s %12s\n' "peak memory (RSS)" "10 min" "60 min" "difference"
printf '%-22s %8s MiB %8s MiB %+8.1f MiB\n' lagstream "$(mib "$rss_lag_10")" \
  "$(mib "$rss_lag_60")" "$(awk -v a="$rss_lag_60" -v b="$rss_lag_10" 'BEGIN { print (a - b) / 1024 }')"
printf '%-22s %8s MiB %8s MiB %+8.1f MiB\n' levelride-srr1 "$(mib "$rss_lr_10")" \
  "$(mib "$rss_lr_60")" "$(awk -v a="$rss_lr_60" -v b="$rss_lr_10" 'BEGIN { print (a - b) / 1024 }')"

# ---- the goals ----------------------------------------------------------------
goal() {  # MEASURE FIGURE GOAL(<= value)
  local met=no
  awk -v a="$2" -v b="$3" 'BEGIN { exit !(a <= b) }' && met=yes
  printf '| %-44s | %8s | %8s | %-3s |\n' "$1" "$2" "<= $3" "$met"
}
fl=${best[floor@programme]}
echo
echo "goals (programme; the core in memory: SRR 1, blocks of 256, ns per sample, fastest of $runs)"
printf '| %-44s | %8s | %8s | %-3s |\n' measure figure goal met
printf '|%s|%s|%s|%s|\n' "$(printf -- '-%.0s' {1..46})" "$(printf -- '-%.0s' {1..10})" \
  "$(printf -- '-%.0s' {1..10})" "-----"
goal "lagstream / floor" "$(ratio "${best[lagstream@programme]}" "$fl")" 1.05
goal "levelride SRR 16 / floor" "$(ratio "${best[levelride-srr16@programme]}" "$fl")" 1.1
goal "levelride SRR 1 / floor" "$(ratio "${best[levelride-srr1@programme]}" "$fl")" 1.3
goal "levelride SRR 1 / sox compand" \
  "$(ratio "${best[levelride-srr1@programme]}" "${best[sox-compand@programme]}")" 0.2
goal "levelride SRR 1 / ffmpeg acompressor" \
  "$(ratio "${best[levelride-srr1@programme]}" "${best[ffmpeg-acompressor@programme]}")" 0.4
declare -A core_goal=([programme]=4 [noise]=6 [dither]=6 [on-threshold]=6)
for input in "${core_inputs[@]}"; do
  goal "core ns/sample, $input" "$(printf '%.2f' "${best[core@$input]}")" "${core_goal[$input]}"
done
printf '| %-44s | %8s | %8s | %-3s |\n' "context switches: floor, lagstream, levelride SRR 1" \
  "${switches[floor@programme]}" "" ""
printf '| %-44s | %8s | %8s | %-3s |\n' "" "${switches[lagstream@programme]}" "" ""
printf '| %-44s | %8s | %8s | %-3s |\n' "" "${switches[levelride-srr1@programme]}" "" ""
echo
echo "The core's exactness on the same inputs, every kernel against the reference:"
"$bin/bench/bench_core_check" check || echo "EXACTNESS CHECK FAILED"

# The plugin against its peers (bench/lv2.sh), pinned like the programs;
# BENCH_LV2=0 leaves it out.
if [ "${BENCH_LV2:-1}" != 0 ]; then
  echo
  BENCH_RUNS=$runs "${pin[@]}" bash "$root/bench/lv2.sh"
fi

# The Python module against the C core on 1-second blocks (bench/python.sh);
# BENCH_PYTHON=0 leaves it out.
if [ "${BENCH_PYTHON:-1}" != 0 ]; then
  echo
  BENCH_RUNS=$runs BENCH_CPUS=$BENCH_CPUS bash "$root/bench/python.sh"
fi
