#!/usr/bin/env bash
# Run through tests/fixtures/make-fixtures, the entry point that makes every test recording.
# Makes, into $1, the recording the software-decoder suites need beyond the shared ones:
#   avc_200x120.mp4        H.264 Baseline 200x120 (stride and plane height differ from the picture),
#                          30 fps, 1 s, a sync sample every 15 frames
#   avc_200x120.framemd5   per-frame MD5 of its decoded pictures
set -euo pipefail
out=$1
mkdir -p "$out"
ff=(ffmpeg -hide_banner -loglevel error -nostdin -y)
"${ff[@]}" -f lavfi -i testsrc=size=200x120:rate=30:duration=1 -c:v libx264 -profile:v baseline -preset medium \
  -crf 23 -g 15 -keyint_min 15 -sc_threshold 0 -bf 0 -pix_fmt yuv420p "$out/avc_200x120.mp4"
"${ff[@]}" -i "$out/avc_200x120.mp4" -map 0:v -fps_mode passthrough -f framemd5 "$out/avc_200x120.framemd5"
