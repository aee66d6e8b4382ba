#!/usr/bin/env bash
# Benchmarks of the kit, one command:
#
#   bash bench/run.sh                  times the programs on generated programme
#                                      material against the file-I/O floor and
#                                      sox / ffmpeg, then measures peak memory
#   bash bench/run.sh micro [ARGS...]  runs the modules' micro benchmarks
#                                      (ARGS go to module_bench, e.g.
#                                      --benchmark_filter=dynamics)
#
# Environment: BENCH_RUNS, timed runs per command (default 5, after one
# warm-up run). Installs what is missing with apt-get (as root or through
# sudo) and builds everything in build-bench/ (Release, tests off).
# Inputs go to build-bench/data/ (kept and reused), outputs to build-bench/out/.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=$root/build-bench
data=$build/data
out=$build/out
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
# The kit's own packages are those that scripts/setup.sh installs (read from
# its list, so the two stay in step; setup.sh itself is not run because it
# also builds in build/), plus the tools the comparison needs.
kit_packages() {
  awk '/^packages=\(/ { on = 1 } on { print } on && /\)/ { exit }' scripts/setup.sh |
    sed 's/^packages=(//; s/).*//' | tr -s ' \t' '\n' | grep -v '^$' || true
}
install_missing() {
  local packages=(cmake make g++ pkg-config libsndfile1-dev sox ffmpeg hyperfine
    libbenchmark-dev time)
  local p
  while read -r p; do packages+=("$p"); done < <(kit_packages)
  bash "$root/scripts/install-packages.sh" "${packages[@]}" >&2
}

build_bench() {
  echo "Building build-bench/ (Release)" >&2
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DSOUNDKIT_BUILD_BENCH=ON \
    -DSOUNDKIT_BUILD_TESTS=OFF >/dev/null
  cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" >/dev/null
}

machine_line() {
  local cpu
  cpu=$(awk -F': *' '/^model name/ { print $2; exit }' /proc/cpuinfo 2>/dev/null || true)
  [ -n "$cpu" ] || cpu=$(uname -m)
  echo "machine: $cpu, $(nproc) cores, Linux $(uname -r)"
}

install_missing
build_bench

if [ "$mode" = micro ]; then
  if [ ! -x "$build/bench/module_bench" ]; then
    echo "module_bench was not built: Google Benchmark (libbenchmark-dev) not found" >&2
    exit 1
  fi
  machine_line
  exec "$build/bench/module_bench" "$@"
fi

# ---- inputs -----------------------------------------------------------------
mkdir -p "$data" "$out"
make_input() {  # NAME SECONDS RATE CHANNELS
  local file=$data/$1
  if [ ! -s "$file" ]; then
    echo "Generating $1" >&2
    "$build/bench/bench_make_input" "$file.part" "$2" "$3" "$4"
    mv "$file.part" "$file"
  fi
}
make_input stereo-10min.wav 600 44100 2
make_input mono-10min.wav 600 44100 1
make_input stereo-60min.wav 3600 44100 2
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
# levels averaged; it has no look-ahead, limiter, expander or gate.
sox_delay="delay 0.05 0.05"
sox_compand="compand 0.0001,0.113 -90,-198,-66,-78,-54,-54,-18,-18,-3,-10.5,0,-10.2 2 -90 0.0025"
ffmpeg_acompressor="acompressor=threshold=0.125893:ratio=2:attack=0.11:release=113"
ffmpeg_acompressor+=":makeup=1.258925:knee=1:detection=rms:link=average"

# ---- timing -----------------------------------------------------------------
declare -A median stddev
q() { printf '%q' "$1"; }
csv_field() {  # FILE COLUMN: the column's value in the first data row
  awk -F, -v name="$2" 'NR == 1 { for (i = 1; i <= NF; ++i) if ($i == name) c = i }
                        NR == 2 { print $c }' "$1"
}
time_cmd() {  # NAME COMMAND
  local name=$1 csv=$out/$1.csv
  echo "Timing $name" >&2
  hyperfine --style none --warmup 1 --runs "$runs" --export-csv "$csv" \
    --command-name "$name" "$2" >/dev/null
  median[$name]=$(csv_field "$csv" median)
  stddev[$name]=$(csv_field "$csv" stddev)
}

bin=$build
srr1=$data/musical-srr1.params
srr16=$data/musical-srr16.params
time_cmd floor "$(q "$bin/bench/bench_floor") $(q "$stereo") $(q "$out/floor.wav")"
time_cmd lagstream "cd $(q "$(lag_dir lagstream "$stereo")") && $(q "$bin/lagstream")"
time_cmd levelride-srr1 \
  "$(q "$bin/levelride") $(q "$stereo") $(q "$out/levelride-srr1.wav") $(q "$srr1")"
time_cmd levelride-srr16 \
  "$(q "$bin/levelride") $(q "$stereo") $(q "$out/levelride-srr16.wav") $(q "$srr16")"
time_cmd sox-delay "sox $(q "$stereo") $(q "$out/sox-delay.wav") $sox_delay"
time_cmd sox-compand "sox $(q "$stereo") $(q "$out/sox-compand.wav") $sox_compand"
time_cmd ffmpeg-acompressor "ffmpeg -y -v error -i $(q "$stereo") -af $ffmpeg_acompressor \
-c:a pcm_s16le $(q "$out/ffmpeg-acompressor.wav")"
time_cmd floor-mono "$(q "$bin/bench/bench_floor") $(q "$mono") $(q "$out/floor-mono.wav")"
time_cmd lagstream-mono "cd $(q "$(lag_dir lagstream-mono "$mono")") && $(q "$bin/lagstream")"
time_cmd levelride-srr1-mono \
  "$(q "$bin/levelride") $(q "$mono") $(q "$out/levelride-srr1-mono.wav") $(q "$srr1")"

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
row() {  # NAME FLOOR-NAME [PEER...]
  local name=$1 floor=$2 peers="" p
  shift 2
  for p in "$@"; do
    peers+="${peers:+, }$(ratio "${median[$name]}" "${median[$p]}") x $p"
  done
  printf '%-22s %9.3f %7.3f %9s   %s\n' "$name" "${median[$name]}" "${stddev[$name]}" \
    "$(ratio "${median[$name]}" "${median[$floor]}")" "${peers:--}"
}
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }

echo
machine_line
echo "input: 10 min of 16-bit 44.1 kHz programme material, stereo (-mono rows: mono);" \
  "median of $runs runs (hyperfine)"
echo
printf '%-22s %9s %7s %9s   %s\n' name "median s" "+- s" "x floor" "x peer"
row floor floor
row lagstream floor sox-delay
row levelride-srr1 floor sox-compand ffmpeg-acompressor
row levelride-srr16 floor floor
row sox-delay floor
row sox-compand floor
row ffmpeg-acompressor floor
row floor-mono floor-mono
row lagstream-mono floor-mono
row levelride-srr1-mono floor-mono
echo
printf '%-22s %12s %12s %12s\n' "peak memory (RSS)" "10 min" "60 min" "difference"
printf '%-22s %8s MiB %8s MiB %+8.1f MiB\n' lagstream "$(mib "$rss_lag_10")" \
  "$(mib "$rss_lag_60")" "$(awk -v a="$rss_lag_60" -v b="$rss_lag_10" 'BEGIN { print (a - b) / 1024 }')"
printf '%-22s %8s MiB %8s MiB %+8.1f MiB\n' levelride-srr1 "$(mib "$rss_lr_10")" \
  "$(mib "$rss_lr_60")" "$(awk -v a="$rss_lr_60" -v b="$rss_lr_10" 'BEGIN { print (a - b) / 1024 }')"
