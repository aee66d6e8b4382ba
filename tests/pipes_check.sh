#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# Object-storage style streaming: `producer | levelride - - settings |
# consumer` with sox and ffmpeg on either side and no file in between.
# WAV: the producers write WAV to a pipe (sox with its placeholder lengths,
# ffmpeg with its own); levelride writes WAV with the lengths of a stream of
# unknown length; sox and ffmpeg read it back, in 16-bit, 24-bit and float.
# FLAC: sox and ffmpeg write FLAC to the pipe; levelride writes a FLAC
# stream whose stream info has no length nor MD5; sox, ffmpeg and libsndfile
# (through python3-soundfile) decode it, in 16-bit and 24-bit, and two runs
# give the same bytes. Every round trip must give the samples of the same run
# on files.
#
#   bash tests/pipes_check.sh [BUILD_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
bash "$root/scripts/install-packages.sh" sox ffmpeg python3-soundfile
levelride=$build/levelride
params=$root/examples/musical.params
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }
# raw FILE: the samples of a WAV or FLAC file as 32-bit floats, for comparing.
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

# libsndfile as the consumer (Debian's python3-soundfile, so the system's
# Python): the stream read whole from standard input,
# decoded, and its samples written as 32-bit floats.
sndfile_raw() {
  /usr/bin/python3 -c 'import io, sys, numpy, soundfile
with soundfile.SoundFile(io.BytesIO(sys.stdin.buffer.read())) as f:
    # A stream of unknown length: libsndfile read in blocks to its end (the
    # module itself would ask for its position, which the decoder cannot give).
    block = numpy.empty((4096, f.channels), dtype=numpy.float32)
    while True:
        n = soundfile._snd.sf_readf_float(f._file, soundfile._ffi.cast("float *", block.ctypes.data), 4096)
        if n <= 0:
            break
        sys.stdout.buffer.write(block[:n].tobytes())'
}
# bits | ffmpeg's codec for the decoded WAV
for encoding in "16|pcm_s16le" "24|pcm_s24le"; do
  IFS='|' read -r bits codec <<<"$encoding"
  name=flac$bits
  sox -n -r 44100 -c 2 -b "$bits" "$work/$name.flac" synth 3 sine 220 sine 330 vol 0.9 fade 0 3 1
  "$levelride" -q "$work/$name.flac" "$work/$name-file.flac" "$params"
  want=$(raw "$work/$name-file.flac" | sha256sum)
  for producer in "sox" "ffmpeg"; do
    case $producer in
      sox) produce() { sox "$work/$name.flac" -t flac - 2>/dev/null; } ;;
      ffmpeg) produce() { ffmpeg -v error -i "$work/$name.flac" -c:a flac -f flac -; } ;;
    esac
    produce | "$levelride" -q - - "$params" | cat > "$work/$name-$producer.stream" \
      || fail "$name: $producer | levelride"
    produce | "$levelride" -q - - "$params" | cmp -s - "$work/$name-$producer.stream" \
      || fail "$name: $producer | levelride gave other bytes on a second run"
    for consumer in "sox" "ffmpeg" "libsndfile"; do
      out=$work/$name-$producer-$consumer.wav
      case $consumer in
        sox) got=$(produce | "$levelride" -q - - "$params" | sox -V1 -t flac - "$out" && raw "$out" | sha256sum) ;;
        ffmpeg) got=$(produce | "$levelride" -q - - "$params" \
                  | ffmpeg -v error -y -f flac -i - -c:a "$codec" "$out" && raw "$out" | sha256sum) ;;
        libsndfile) got=$(produce | "$levelride" -q - - "$params" | sndfile_raw | sha256sum) ;;
      esac
      [ "$got" = "$want" ] \
        || fail "$name: $producer | levelride | $consumer gave other samples than a run on files"
      checked=$((checked + 1))
    done
  done
done
echo "pipes: $checked round trips through sox, ffmpeg and libsndfile, each the samples of a run on files"
