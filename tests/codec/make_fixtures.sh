#!/usr/bin/env bash
# Makes the small recordings the codec tests decode, with their reference hashes, into $1.
#   avc_base.mp4  320x240 H.264 Baseline, 30 fps, sync sample every 15 frames, 2 s; AAC-LC stereo 44100 Hz
#   avc_main.mp4  320x240 H.264 Main with B-frames, 2 s
#   avc_odd.mp4   170x100 H.264 Baseline, 1 s (stride and plane height differ from the picture)
#   *.v.framemd5  per-frame MD5 of the decoded pictures; avc_base.a.framemd5 of the decoded audio frames
#   avc_base.f10.rgba  frame 10 of avc_base as RGBA (BT.601 limited range)
set -euo pipefail
out=$1
mkdir -p "$out"
cd "$out"
ff=(ffmpeg -hide_banner -loglevel error -nostdin -y)
x264=(-c:v libx264 -preset medium -crf 23 -g 15 -keyint_min 15 -sc_threshold 0 -pix_fmt yuv420p)

"${ff[@]}" -f lavfi -i testsrc2=size=320x240:rate=30:duration=2 \
  -f lavfi -i "aevalsrc=0.4*sin(2*PI*440*t)|0.3*sin(2*PI*660*t):s=44100:d=2" \
  "${x264[@]}" -profile:v baseline -c:a aac -b:a 96k -ar 44100 -ac 2 avc_base.mp4
"${ff[@]}" -f lavfi -i testsrc2=size=320x240:rate=30:duration=2 "${x264[@]}" -profile:v main -bf 2 avc_main.mp4
"${ff[@]}" -f lavfi -i testsrc2=size=170x100:rate=30:duration=1 "${x264[@]}" -profile:v baseline avc_odd.mp4

for f in avc_base avc_main avc_odd; do
  "${ff[@]}" -i $f.mp4 -map 0:v -fps_mode passthrough -f framemd5 $f.v.framemd5
done
"${ff[@]}" -i avc_base.mp4 -map 0:a -f framemd5 avc_base.a.framemd5
"${ff[@]}" -i avc_base.mp4 -vf 'select=eq(n\,10)' -frames:v 1 -pix_fmt rgba -f rawvideo avc_base.f10.rgba
