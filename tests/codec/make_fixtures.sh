#!/usr/bin/env bash
# Run through tests/fixtures/make-fixtures, the entry point that makes every test recording.
# Makes, into $1, what the codec tests need beyond the shared recordings in tests/fixtures:
#   avc_odd.mp4        170x100 H.264 Baseline, 30 fps, 1 s (stride and plane height differ from the picture)
#   avc_odd.framemd5   per-frame MD5 of its decoded pictures
#   av_baseline.f10.rgba  frame 10 of tests/fixtures/av_baseline.mp4 as RGBA (BT.601 limited range)
set -euo pipefail
out=$1
shared=$2
mkdir -p "$out"
ff=(ffmpeg -hide_banner -loglevel error -nostdin -y)
"${ff[@]}" -f lavfi -i testsrc2=size=170x100:rate=30:duration=1 -c:v libx264 -profile:v baseline -preset medium \
  -crf 23 -g 15 -keyint_min 15 -sc_threshold 0 -pix_fmt yuv420p "$out/avc_odd.mp4"
"${ff[@]}" -i "$out/avc_odd.mp4" -map 0:v -fps_mode passthrough -f framemd5 "$out/avc_odd.framemd5"
"${ff[@]}" -i "$shared/av_baseline.mp4" -map 0:v -vf 'select=eq(n\,10)' -frames:v 1 -pix_fmt rgba -f rawvideo \
  "$out/av_baseline.f10.rgba"
