# SPDX-License-Identifier: ISC
# Shared by the batch-engine checks (sourced, not run).
#
# Sets: root (the source tree), build (the build directory, $1 of the
# script or build/), levelride, lagstream, corpus_tool, params (the
# fifteen-number parameters the checks use) and lookahead (its D), work
# (a fresh temporary folder, mode 755 so that daemons running as other
# users or checking their paths can use it). Callers register their own
# stop steps with on_exit; the folder goes last (SOUNDKIT_KEEP_WORK=1 keeps
# it, to look into a failure).

set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
levelride=$build/levelride
lagstream=$build/lagstream
corpus_tool=$build/tests/batch/corpus_tool
params=$root/examples/musical.params
lookahead=$(awk 'NR == 1 { print $1; exit }' "$params")  # D, the first value

for tool in "$levelride" "$lagstream" "$corpus_tool"; do
  [ -x "$tool" ] || { echo "missing $tool: build the kit first" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/soundkit-engines.XXXXXX")
chmod 755 "$work"
exit_steps=()
on_exit() { exit_steps+=("$*"); }
run_exit_steps() {
  local i
  for ((i = ${#exit_steps[@]} - 1; i >= 0; i--)); do eval "${exit_steps[i]}" || true; done
  if [ -n "${SOUNDKIT_KEEP_WORK:-}" ]; then echo "kept $work"; else rm -rf "$work"; fi
}
trap run_exit_steps EXIT

say() { echo "== $*"; }
fail() { echo "FAILED: $*" >&2; exit 1; }

# make_corpus DIR COUNT MAX_SECONDS [LONG_SECONDS]: the files and DIR/names
# (one file name a line).
make_corpus() {
  mkdir -p "$1"
  "$corpus_tool" make "$@"
  cut -f1 "$1/corpus.tsv" >"$1/names"
}

# corpus_and_reference: the checks' corpus in $work/in (240 files of up to
# 1 s, every 60th of them as long as 60 s of 96 kHz stereo) and, in $work/seq, its outputs made one
# file after another: the bytes every other run is compared with.
corpus_and_reference() {
  say "corpus"
  make_corpus "$work/in" 240 1.0 60
  say "sequential reference"
  mkdir "$work/seq"
  while read -r name; do
    "$levelride" "$work/in/$name" "$work/seq/$name" "$params" >/dev/null
  done <"$work/in/names"
  check_outputs "$work/in" "$work/seq"
}

# manifest IN_DIR OUT_DIR: the batch's pairs, one "input<TAB>output" a line.
manifest() {
  awk -v in_dir="$1" -v out_dir="$2" '{ print in_dir "/" $0 "\t" out_dir "/" $0 }' "$1/names"
}

# check_outputs CORPUS_DIR OUT_DIR [--partial]: every output complete, in
# its input's format, nothing else in the folder.
check_outputs() {
  "$corpus_tool" check "$1/corpus.tsv" "$2" levelride "$lookahead" ${3:-} >"$work/check.log" \
    || { cat "$work/check.log" >&2; fail "outputs in $2"; }
  tail -n 1 "$work/check.log"
}

# sums DIR: the checksum of every file in DIR, by name.
sums() { (cd "$1" && find . -type f -printf '%P\n' | LC_ALL=C sort | xargs -r sha256sum); }

# same_sums DIR REFERENCE_DIR: byte for byte the outputs of the sequential run.
same_sums() {
  diff <(sums "$2") <(sums "$1") >"$work/sums.diff" \
    || { head -n 20 "$work/sums.diff" >&2; fail "$1 differs from $2"; }
}

# free_port: a TCP port on 127.0.0.1 that nothing listens on.
free_port() {
  local port
  for _ in $(seq 1 100); do
    port=$((20000 + RANDOM % 20000))
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || { echo "$port"; return; }
  done
  fail "no free port"
}

# wait_for SECONDS COMMAND...: polls COMMAND every 0.2 s until it succeeds.
wait_for() {
  local limit=$1
  shift
  local deadline=$((SECONDS + limit))
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.2
  done
}
