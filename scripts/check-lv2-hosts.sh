#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# The plugin in real hosts, against levelride on the same settings:
#  1. lv2apply: uncompensated, its output is levelride's with the tail cut
#     (the latency's frames are lost); with the input padded by the latency
#     and the head dropped (docs/plugin.md) it is levelride's aligned with
#     the input, every frame;
#  2. ffmpeg's lv2 filter, compensated the same way in one filter graph
#     (apad=pad_len=N,lv2=...,atrim=start_sample=N);
#  3. jalv (console) on a JACK server of its own with the dummy driver:
#     JACK gets the plugin's latency; with every ratio at 1 the output is the
#     input delayed by exactly that latency; controls set at jalv's prompt
#     (a compressor ratio, the make-up gain, a preset, the look-ahead) reach
#     the output and the latency JACK reports;
#  4. Ardour, headless: a session with the plugin on a track, a preset and
#     a side chain, exported (tests/lv2_ardour_check.sh).
# Each host's run is bounded in time; the JACK server and its clients are
# started here and stopped on exit. Run after the build (scripts/setup.sh),
# from anywhere; needs lilv-utils, ffmpeg, jalv, jackd2 and ardour (scripts/
# packages.txt, groups check and ardour).
set -euo pipefail
cd "$(dirname "$0")/.."
NAME=check-lv2-hosts
. tests/support/lv2_hosts.sh
need_tools lv2apply ffmpeg jalv jackd jack_lsp jack_connect jack_rec jack_simple_client jack_wait

work=$(mktemp -d)
pids=()        # the JACK clients (their timeout wrappers, which pass a signal on)
server=""      # the JACK server's
# The clients first (jalv also sees the end of its commands), then the
# server; every wrapper sends KILL 3 s after the TERM it passes on.
stop_all() {
  local pid
  exec 7>&- 2>/dev/null || true
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [ -n "$server" ]; then
    kill "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap stop_all EXIT
trap 'exit 1' INT TERM

# Only the bundle from the build, nothing installed.
mkdir -p "$work/lv2"
ln -s "$root/$build/lv2/soundkit.lv2" "$work/lv2/soundkit.lv2"
export LV2_PATH="$work/lv2"
stereo=urn:soundkit:lv2:dynamics-stereo

# The example programme (44.1 kHz stereo, 16 bits), 3 ms of look-ahead:
# a latency of round(3 * 44.1) = 132 frames.
in=examples/programme.wav
latency=132
printf 'compressor_db = -24\ncompressor_ratio = 3\nmakeup_db = 3\nlookahead_ms = 3\n' >"$work/s.keyed"
"$levelride" "$in" "$work/levelride.wav" "$work/s.keyed"
frames=$("$probe" diff "$in" "$in" | sed 's/^frames=\([0-9]*\).*/\1/')

echo "-- lv2apply"
controls=(-c compressor_db -24 -c compressor_ratio 3 -c makeup_db 3 -c lookahead_ms 3)
timeout 120 lv2apply -i "$in" -o "$work/lv2apply-plain.wav" "${controls[@]}" "$stereo"
# Uncompensated: levelride's first frames (its output holds the latency at
# the head too), the processed tail of the last 132 frames missing.
expect_match "lv2apply, uncompensated" "$("$probe" diff "$work/lv2apply-plain.wav" "$work/levelride.wav")"
timeout 120 ffmpeg -nostdin -hide_banner -loglevel error -y -i "$in" -af "apad=pad_len=$latency" \
  -c:a pcm_f32le "$work/padded.wav"
timeout 120 lv2apply -i "$work/padded.wav" -o "$work/lv2apply.wav" "${controls[@]}" "$stereo"
expect_match "lv2apply, compensated" \
  "$("$probe" diff "$work/lv2apply.wav" "$work/levelride.wav" "$latency" "$latency")"

echo "-- ffmpeg lv2 filter"
graph="apad=pad_len=$latency,lv2=p=urn\\\\:soundkit\\\\:lv2\\\\:dynamics-stereo"
graph+=":c=compressor_db=-24|compressor_ratio=3|makeup_db=3|lookahead_ms=3,atrim=start_sample=$latency"
timeout 120 ffmpeg -nostdin -hide_banner -loglevel error -y -i "$in" -af "$graph" -c:a pcm_f32le \
  "$work/ffmpeg.wav"
expect_match "ffmpeg, compensated" "$("$probe" diff "$work/ffmpeg.wav" "$work/levelride.wav" 0 "$latency")"

echo "-- jalv on JACK (dummy driver)"
# A server of our own, never one that is running, never started by a client.
export JACK_DEFAULT_SERVER="soundkit-check-$$"
export JACK_NO_START_SERVER=1
export JACK_NO_AUDIO_RESERVATION=1
# Periods of 2048 frames (43 ms): room for every client in a cycle on a
# loaded machine.
timeout -k 3 300 jackd --no-realtime -d dummy -r 48000 -p 2048 >"$work/jackd.log" 2>&1 &
server=$!
timeout 20 jack_wait -w -t 15 >/dev/null 2>&1 || { cat "$work/jackd.log" >&2; fail "jackd did not start"; }

# jalv reads its commands from a pipe that this script holds open (read and
# write, so that opening it does not wait for jalv).
mkfifo "$work/jalv.in"
exec 7<>"$work/jalv.in"
# (Line-buffered, so that what it prints reaches the log at once.)
timeout -k 3 280 stdbuf -oL jalv -n dyn -x -c gate_ratio=1 -c expander_ratio=1 -c compressor_ratio=1 \
  -c limiter_ratio=1 -c compressor_db=-30 "$stereo" <"$work/jalv.in" >"$work/jalv.log" 2>&1 &
pids+=($!)
# jack_simple_client: a steady sine on two outputs, from the start.
timeout -k 3 280 jack_simple_client >"$work/simple.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
  jack_lsp 2>/dev/null | grep -qx 'dyn:out_r' && jack_lsp 2>/dev/null | grep -qx 'jack_simple_client:output2' && break
  sleep 0.1
done
jack_lsp | grep -qx 'dyn:out_r' || { cat "$work/jalv.log" >&2; fail "jalv did not come up"; }
jack_connect jack_simple_client:output1 dyn:in_l
jack_connect jack_simple_client:output2 dyn:in_r

# The latency JACK has for the plugin's output ports.
port_latency() {
  jack_lsp -l "$1" | sed -n 's/.*port playback latency = \[ \([0-9]*\) [0-9]* \] frames.*/\1/p'
}
# Records the input and the output, one second, 32-bit.
record() {
  timeout 30 jack_rec -f "$1" -d 1 -b 32 jack_simple_client:output1 dyn:out_l >/dev/null 2>&1 ||
    fail "jack_rec failed"
}
sleep 0.5
[ "$(port_latency dyn:out_l)" = 240 ] || fail "JACK has $(port_latency dyn:out_l) frames for dyn:out_l, not 240 (5 ms)"
echo "jalv: latency in JACK 240 frames (5 ms at 48 kHz)"
record "$work/unity.wav"
# Frames recorded across an xrun (a client late on a loaded machine: the
# recorder then gets a stale buffer) may differ; at most 2 % of them.
line=$("$probe" lag "$work/unity.wav" 0 1 240 1000 47000)
echo "jalv, every ratio 1: $line"
awk -v n="$(echo "$line" | field frames_differing)" -v p="$(echo "$line" | field output_peak)" \
  'BEGIN { exit !(n <= 920 && p > 0.1) }' || fail "jalv: the output is not the input delayed by 240 frames"

# At the prompt: 2:1 above -30 dBFS and +6 dB of make-up. The sine (RMS
# level L, measured on the recorded input) lies above the threshold, so the
# output's RMS is L - (L + 30) / 2 + 6 (within 0.2 dB: the detector ripples
# with the sine).
echo "set compressor_ratio 2" >&7
echo "set makeup_db 6" >&7
sleep 1.5
record "$work/compressed.wav"
in_db=$("$probe" rms "$work/compressed.wav" 0 4800 47000 | field rms_db)
out_db=$("$probe" rms "$work/compressed.wav" 1 4800 47000 | field rms_db)
echo "jalv, compressor_ratio 2, makeup_db 6 set at the prompt: input $in_db dBFS, output $out_db dBFS"
awk -v i="$in_db" -v o="$out_db" 'BEGIN { w = i - (i + 30) / 2 + 6; exit !(i > -30 && o > w - 0.2 && o < w + 0.2) }' ||
  fail "jalv: the output is not at the compressor's level worked out from the input"

# A preset from jalv's list: musical.keyed's 2.5 ms of look-ahead, 120 frames.
echo "presets" >&7
sleep 0.3
grep -q 'urn:soundkit:lv2:dynamics#preset-musical' "$work/jalv.log" || fail "jalv does not list the presets"
echo "preset urn:soundkit:lv2:dynamics#preset-musical" >&7
for _ in $(seq 50); do [ "$(port_latency dyn:out_l)" = 120 ] && break; sleep 0.1; done
[ "$(port_latency dyn:out_l)" = 120 ] || fail "JACK has $(port_latency dyn:out_l) frames after the musical preset, not 120"
echo "jalv: presets listed; the musical preset loaded at the prompt, latency in JACK 120 frames"

# A new look-ahead: JACK gets the new latency.
echo "set lookahead_ms 10" >&7
for _ in $(seq 50); do [ "$(port_latency dyn:out_l)" = 480 ] && break; sleep 0.1; done
[ "$(port_latency dyn:out_l)" = 480 ] || fail "JACK has $(port_latency dyn:out_l) frames after lookahead_ms 10, not 480"
echo "jalv: lookahead_ms 10 set at the prompt, latency in JACK 480 frames"
# What a user of jalv's console sees: its controls, as it lists them.
seen=$(wc -l <"$work/jalv.log")
echo "controls" >&7
sleep 0.5
echo "jalv's controls at the prompt:"
tail -n +"$((seen + 1))" "$work/jalv.log" | grep -E '^[a-z_]+ = ' | sed 's/^/  /'

echo "-- Ardour (headless)"
BUILD="$build" bash tests/lv2_ardour_check.sh
echo "check-lv2-hosts: ok"
