#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# Object-storage style streaming: `producer | levelride - - settings |
# consumer` with sox and ffmpeg on either side and no file in between. The
# producers write WAV to a pipe (sox with its placeholder lengths, ffmpeg
# with its own); levelride writes WAV with the lengths of a stream of
# unknown length; sox and ffmpeg read it back. Every round trip must give
# the samples of the same run on files, in 16-bit, 24-bit and float.
#
#   bash tests/pipes_check.sh [BUILD_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
bash "$root/scripts/install-packages.sh" sox ffmpeg
levelride=$build/levelride
params=$root/examples/musical.params
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }
# raw FILE: the samples of a WAV file as 32-bit floats, for comparing.
raw() { sox "$1" -t raw -e floating-point -b 32 - 2>/dev/null; }

checked=0
# encoding | sox's options | ffmpeg's codec
for encoding in "pcm16|-b 16|pcm_s16le" "pcm24|-b 24|pcm_s24le" "float|-e floating-point -b 32|pcm_f32le"; do
  IFS='|' read -r name sox_options codec <<<"$encoding"
  # shellcheck disable=SC2086  # the options are words
  sox -n -r 48000 -c 2 $sox_options "$work/$name.wav" synth 3 sine 220 sine 330 vol 0.7 fade 0 3 1
  "$levelride" -q "$work/$name.wav" "$work/$name-file.wav" "$params"
  want=$(raw "$work/$name-file.wav" | sha256sum)
  # shellcheck disable=SC2086
  for producer in "sox" "ffmpeg"; do
    for consumer in "sox" "ffmpeg"; do
      out=$work/$name-$producer-$consumer.wav
      case $producer in
        sox) produce() { sox "$work/$name.wav" -t wav - 2>/dev/null; } ;;
        ffmpeg) produce() { ffmpeg -v error -i "$work/$name.wav" -c:a "$codec" -f wav -; } ;;
      esac
      case $consumer in
        sox) consume() { sox -V1 -t wav - "$out"; } ;;
        ffmpeg) consume() { ffmpeg -v error -y -f wav -i - -c:a "$codec" "$out"; } ;;
      esac
      produce | "$levelride" -q - - "$params" | consume \
        || fail "$name: $producer | levelride | $consumer"
      [ "$(raw "$out" | sha256sum)" = "$want" ] \
        || fail "$name: $producer | levelride | $consumer gave other samples than a run on files"
      checked=$((checked + 1))
    done
  done
done
echo "pipes: $checked round trips through sox and ffmpeg, each the samples of a run on files"
