#!/usr/bin/env bash
# smoke.sh BASELINE BENCH WORKDIR: the benchmark's programs on a 2 s 320x240 recording. The frame
# numbers painted into the pictures must read back as every frame's index, and exact seeks must reach
# the frame asked for.
set -euo pipefail
baseline=$1 bench=$2 work=$3
here=$(cd "$(dirname "$0")/../.." && pwd)
rec=$work/smoke-240p-g15-2s.mp4
"$here/bench/make-recording" "$rec" 320 240 15 2

field() {  # field NAME JSON: the first number after "NAME":
  [[ $2 =~ \"$1\":\ (-?[0-9.]+) ]] || { echo "no $1 in: $2" >&2; exit 1; }
  echo "${BASH_REMATCH[1]}"
}
expect() {  # expect WHAT GOT WANTED
  [ "$2" = "$3" ] || { echo "$1: $2, expected $3" >&2; exit 1; }
}

out=$("$baseline" decode "$rec")
expect "decoded frames" "$(field video_frames "$out")" 60
expect "numbered frames" "$(field numbered "$out")" 60
[ "$(field audio_frames "$out")" -gt 80 ] || { echo "too few audio frames: $out" >&2; exit 1; }

out=$("$baseline" seek "$rec" 22 37)
[[ $out =~ \"frame\":\ 22,\ \"shown\":\ 22, ]] || { echo "seek to 22: $out" >&2; exit 1; }
[[ $out =~ \"frame\":\ 37,\ \"shown\":\ 37, ]] || { echo "seek to 37: $out" >&2; exit 1; }
if "$baseline" seek "$rec" 60 2>/dev/null; then echo "a seek past the last frame succeeded" >&2; exit 1; fi
# The measuring embedder over the player (without sound: how many frames make it in time is the
# benchmark's business, not this test's), forward and backward: every presented picture reads back and
# none comes out of order; an exact seek shows the frame asked for.
for direction in "" --backward; do
  out=$("$bench" play "$rec" --no-audio $direction)
  [ "$(field presented "$out")" -gt 0 ] || { echo "nothing presented ($direction): $out" >&2; exit 1; }
  expect "readable frames $direction" "$(field numbered "$out")" "$(field presented "$out")"
  expect "frames out of order $direction" "$(field out_of_order "$out")" 0
done
out=$("$bench" seek "$rec" --no-audio 22)
[[ $out =~ \"frame\":\ 22,.*\"shown\":\ 22\} ]] || { echo "exact seek to 22: $out" >&2; exit 1; }
echo "smoke: ok"
