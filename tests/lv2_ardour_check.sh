#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# The plugin in Ardour 7, headless: Ardour's Lua session tool (ardour7-lua,
# on its dummy audio backend, no display, no sound card) builds a session,
# Ardour's exporter (ardour7-export) renders it, and the export is compared
# with levelride on the same file and settings:
#  1. Ardour finds the bundle (LV2_PATH), shows the maker and lists the
#     presets;
#  2. a stereo track of a float copy of the example programme through the
#     stereo plugin with the *musical* preset: the export is levelride's
#     output with the latency's frames dropped from its head (Ardour
#     compensates the latency), every frame, within a few steps of 24 bits;
#  3. the stereo plugin with controls set by name (two processors, 10 ms of
#     look-ahead): the export is levelride's with the same keyed settings,
#     aligned likewise;
#  4. the stereo side-chain plugin keyed by a second track (a tone, on and
#     off every half second) wired to the plugin's side-chain input, the
#     track itself kept off the master bus: the export is levelride --key's,
#     with the key arriving late by the plugin's latency (Ardour plays the
#     keyed track early by its latency, the key track not), within the same
#     tolerance.
# levelride gets each programme (and key) after the second of silence that
# Ardour's export pre-roll runs the plugin on.
# Ardour's Lua API can make tracks, plugins and side chains but cannot import
# a file without its editor, so the script writes each track's region (a
# source per channel of the file, in place, not copied) into the saved
# session file before the export.
# Every Ardour run is bounded in time, with its settings and caches in the
# work directory, never the user's. Run after the build (scripts/setup.sh),
# from anywhere; needs ardour (scripts/packages.txt, group ardour), ffmpeg
# and python3.
set -euo pipefail
cd "$(dirname "$0")/.."
NAME=lv2_ardour_check
. tests/support/lv2_hosts.sh
need_tools ardour7-lua ardour7-export ffmpeg python3
started=$SECONDS

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/lv2" "$work/config" "$work/cache"
ln -s "$root/$build/lv2/soundkit.lv2" "$work/lv2/soundkit.lv2"
export LV2_PATH="$work/lv2" XDG_CONFIG_HOME="$work/config" XDG_CACHE_HOME="$work/cache"

# The example programme (44.1 kHz stereo) as 32-bit float, so that the
# comparison is not bounded by 16 bits; a key of the same length: a 220 Hz
# tone at -6 dBFS, on in the first half of every second.
ffmpeg -nostdin -hide_banner -loglevel error -y -i examples/programme.wav -c:a pcm_f32le "$work/programme.wav"
tone='0.5*sin(2*PI*220*t)*lt(mod(t\,1)\,0.5)'
ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i "aevalsrc=$tone|$tone:s=44100:d=6" \
  -c:a pcm_f32le "$work/key.wav"
frames=264600
# Ardour runs the plugin before the session's start (the export's pre-roll),
# on silence, so at the region's first frame the gain is where the gate
# and the expander took it on that silence, not a fresh processor's unity
# (and rises from there): levelride gets the programme
# after a second of silence, which its output then has at the head beside
# the latency. (Without it the export and levelride's differ over the
# first few hundred frames, by up to 3.5 steps of 16 bits with the dual
# case's settings; the same plugin given that silence first by the test
# host is the export to the last bit.)
ffmpeg -nostdin -hide_banner -loglevel error -y -i "$work/programme.wav" -af 'adelay=44100S|44100S' \
  -c:a pcm_f32le "$work/programme-after-silence.wav"
# Every one of the input's frames within 4 steps of 24 bits (in the
# probe's steps of 16 bits, 4/256).
tolerance=0.015625

# Writes, into session file $1, a region over the whole of file $3 (stereo,
# $frames frames, 44.1 kHz) on the playlist of track $2, one source per
# channel reading the file where it is, and the session's range.
add_region() {
  python3 - "$@" "$frames" <<'EOF'
import sys
import xml.etree.ElementTree as ET

session, track, wav, frames = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
at = 282240000 // 44100 * frames  # Ardour's time unit: 282 240 000 a second
tree = ET.parse(session)
root = tree.getroot()
new_id = max(int(e.get('id')) for e in root.iter() if (e.get('id') or '').isdigit()) + 1
sources = []
for channel in (0, 1):
    sources.append(str(new_id))
    ET.SubElement(root.find('Sources'), 'Source', {
        'name': wav, 'origin': wav, 'type': 'audio', 'flags': '', 'id': sources[-1],
        'captured-for': '', 'take-id': '', 'channel': str(channel), 'gain': '1'})
    new_id += 1
playlist = next(p for p in root.iter('Playlist') if p.get('name') == track)
region = {'name': track, 'id': str(new_id), 'type': 'audio', 'channels': '2',
          'position': 'a0', 'start': 'a0', 'length': 'a%d@a0' % at, 'sync-position': 'a0',
          'ancestral-start': 'a0', 'ancestral-length': 'a%d@a0' % at,
          'stretch': '1', 'shift': '1', 'layering-index': '0', 'scale-amplitude': '1',
          'opaque': '1', 'first-edit': 'nothing', 'tags': '', 'reg-group': '1', 'contents': '0'}
for flag in ('muted', 'locked', 'video-locked', 'automatic', 'whole-file', 'import', 'external',
             'sync-marked', 'left-of-split', 'right-of-split', 'hidden', 'position-locked',
             'valid-transients', 'envelope-active', 'default-fade-in', 'default-fade-out',
             'fade-in-active', 'fade-out-active'):
    region[flag] = '0'  # no fades: they would change the first and last frames
for i, source in enumerate(sources):
    region['source-%d' % i] = region['master-source-%d' % i] = source
ET.SubElement(playlist, 'Region', region)
locations = root.find('Locations')
if not any(l.get('flags') == 'IsSessionRange' for l in locations):
    ET.SubElement(locations, 'Location', {
        'id': str(new_id + 1), 'name': 'session', 'start': 'a0', 'end': 'a%d' % at,
        'flags': 'IsSessionRange', 'locked': '0', 'timestamp': '0', 'cue': '0'})
tree.write(session, xml_declaration=True, encoding='UTF-8')
EOF
}

# The Lua part common to both sessions: the dummy backend, a session of
# 44.1 kHz in $work/NAME, a stereo track, a plugin on it, and a function
# that sets its controls by name (Ardour numbers the controls apart from
# the ports).
lua_head() {
  cat <<EOF
AudioEngine:set_backend("None (Dummy)", "", "")
local s = create_session("$work/$1", "$1", 44100)
assert(s, "no session")
local function track(name)
  return s:new_audio_track(2, 2, nil, 1, name, ARDOUR.PresentationInfo.max_order,
    ARDOUR.TrackMode.Normal, true, false):front()
end
local prog = track("programme")
local p = ARDOUR.LuaAPI.new_plugin(s, "$2", ARDOUR.PluginType.LV2, "")
assert(not p:isnil(), "Ardour does not find $2")
assert(prog:add_processor_by_index(p, 0, nil, true), "the plugin was not added")
local plugin = p:to_insert():plugin(0)
local function set(values)
  for c = 0, plugin:parameter_count() - 1 do
    local port, ok = plugin:nth_parameter(c, false)
    if ok[2] and plugin:parameter_is_input(port) and plugin:parameter_is_control(port) then
      local _, d = plugin:get_parameter_descriptor(port, ARDOUR.ParameterDescriptor())
      local v = values[d[2].label]
      if v then assert(ARDOUR.LuaAPI.set_processor_param(p, c, v)); values[d[2].label] = nil end
    end
  end
  assert(next(values) == nil, "no control named " .. tostring(next(values)))
end
EOF
}
lua_tail='s:save_state("", false, false, false, false, false)
close_session()'

# Runs a Lua script, then exports session $1 as 32-bit float to $2.
ardour_run() {
  timeout -k 5 120 ardour7-lua "$work/$1.lua" </dev/null >"$work/$1.log" 2>&1 ||
    { cat "$work/$1.log" >&2; fail "ardour7-lua failed on $1"; }
}
# ardour7-export 7.3 now and then aborts in its own heap checks ("double
# free or corruption", "munmap_chunk(): invalid pointer") on a session it
# exports cleanly on the next try, while the plugin stays clean under
# valgrind in the test host at every block size (scripts/check-lv2.sh). An
# export that dies by SIGABRT is said and tried once more; any other failure,
# or a second abort, fails the check.
ardour_export() {
  local status=0 try
  for try in 1 2; do
    status=0
    timeout -k 5 120 ardour7-export -b float -o "$2" "$work/$1" "$1" </dev/null \
      >"$work/$1-export.log" 2>&1 || status=$?
    [ "$status" -eq 134 ] && [ "$try" -eq 1 ] || break
    echo "$NAME: ardour7-export aborted on $1 ($(grep -m 1 -E 'corruption|invalid pointer|free' \
      "$work/$1-export.log" || echo 'SIGABRT')); once more" >&2
  done
  [ "$status" -eq 0 ] || { cat "$work/$1-export.log" >&2; fail "ardour7-export failed on $1"; }
  [ -s "$2" ] || fail "ardour7-export wrote no $2"
}

echo "-- Ardour: the musical preset"
stereo=urn:soundkit:lv2:dynamics-stereo
{
  lua_head preset "$stereo"
  cat <<'EOF'
print("maker: " .. plugin:maker())
for pr in plugin:get_info():get_presets(false):iter() do print("preset: " .. pr.label .. " " .. pr.uri) end
assert(plugin:load_preset(plugin:preset_by_label("musical")), "the musical preset did not load")
EOF
  echo "$lua_tail"
} >"$work/preset.lua"
ardour_run preset
grep -q '^maker: soundkit$' "$work/preset.log" || fail "Ardour does not show the maker soundkit"
for name in defaults mastering musical speech; do
  grep -qx "preset: $name urn:soundkit:lv2:dynamics#preset-$name" "$work/preset.log" ||
    fail "Ardour does not list the preset $name"
done
echo "Ardour: maker soundkit; presets $(sed -n 's/^preset: \([a-z]*\) .*/\1/p' "$work/preset.log" | paste -sd' ')"
add_region "$work/preset/preset.ardour" programme "$work/programme.wav"
ardour_export preset "$work/preset-export.wav"
# levelride keeps the latency at the head: 2.5 ms at 44.1 kHz, 110 frames.
"$levelride" -q "$work/programme-after-silence.wav" "$work/levelride.wav" examples/musical.keyed
expect_match "Ardour, musical preset" \
  "$("$probe" diff "$work/preset-export.wav" "$work/levelride.wav" 0 $((44100 + 110)))" "$tolerance"

echo "-- Ardour: controls set by name, two processors (dual)"
# Ardour stores the controls in the session and restores them when the
# exporter loads it. 10 ms of look-ahead: 441 frames.
{
  lua_head dual "$stereo"
  cat <<'EOF'
set({ ["Stereo link"] = 1, ["Look-ahead"] = 10, ["Compressor threshold"] = -28,
      ["Compressor ratio"] = 3, ["Make-up gain"] = 4 })
EOF
  echo "$lua_tail"
} >"$work/dual.lua"
ardour_run dual
add_region "$work/dual/dual.ardour" programme "$work/programme.wav"
ardour_export dual "$work/dual-export.wav"
printf 'stereo_link = dual\nlookahead_ms = 10\ncompressor_db = -28\ncompressor_ratio = 3\nmakeup_db = 4\n' \
  >"$work/dual.keyed"
"$levelride" -q "$work/programme-after-silence.wav" "$work/levelride-dual.wav" "$work/dual.keyed"
expect_match "Ardour, dual, 10 ms" \
  "$("$probe" diff "$work/dual-export.wav" "$work/levelride-dual.wav" 0 $((44100 + 441)))" "$tolerance"

echo "-- Ardour: the side chain"
# Ducking: the programme 4:1 above -30 dBFS while the key sounds, left
# alone (gate and expander at 1:1) while it does not; 5 ms, 221 frames.
{
  lua_head sidechain "$stereo-sidechain"
  cat <<'EOF'
set({ ["Side chain"] = 1, ["Gate ratio"] = 1, ["Expander ratio"] = 1,
      ["Compressor threshold"] = -30, ["Compressor ratio"] = 4 })
local key = track("key")
assert(prog:add_sidechain(p), "no side-chain input")
local sc = p:to_insert():sidechain_input()
assert(sc:n_ports():n_audio() == 2, "the side-chain input has not two ports")
key:output():disconnect_all(nil)
for i = 0, 1 do assert(key:output():audio(i):connect(sc:audio(i):name()) == 0) end
EOF
  echo "$lua_tail"
} >"$work/sidechain.lua"
ardour_run sidechain
add_region "$work/sidechain/sidechain.ardour" programme "$work/programme.wav"
add_region "$work/sidechain/sidechain.ardour" key "$work/key.wav"
ardour_export sidechain "$work/sidechain-export.wav"
printf 'gate_ratio = 1\nexpander_ratio = 1\ncompressor_db = -30\ncompressor_ratio = 4\n' >"$work/duck.keyed"
# The key after the programme's second of silence and 221 frames more; and,
# for the record, in time with it.
ffmpeg -nostdin -hide_banner -loglevel error -y -i "$work/key.wav" -af 'adelay=44321S|44321S' \
  -c:a pcm_f32le "$work/key-late.wav"
ffmpeg -nostdin -hide_banner -loglevel error -y -i "$work/key.wav" -af 'adelay=44100S|44100S' \
  -c:a pcm_f32le "$work/key-in-time.wav"
"$levelride" -q --key "$work/key-late.wav" "$work/programme-after-silence.wav" "$work/ducked.wav" \
  "$work/duck.keyed"
expect_match "Ardour, side chain (key 221 frames late)" \
  "$("$probe" diff "$work/sidechain-export.wav" "$work/ducked.wav" 0 $((44100 + 221)))" "$tolerance"
"$levelride" -q --key "$work/key-in-time.wav" "$work/programme-after-silence.wav" \
  "$work/ducked-in-time.wav" "$work/duck.keyed"
echo "Ardour, side chain, against the key in time (not expected to match): $("$probe" diff \
  "$work/sidechain-export.wav" "$work/ducked-in-time.wav" 0 $((44100 + 221)))"
echo "lv2_ardour_check: ok ($((SECONDS - started)) s)"
