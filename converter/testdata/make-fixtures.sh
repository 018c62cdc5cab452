#!/usr/bin/env bash
# Remakes the small media fixtures with Debian's ffmpeg:
#   testsrc.h264, testsrc.h265  25 frames of 160x120 test pattern at 25 fps,
#                               Annex B elementary streams, one key frame
#                               first, no B-frames (as CCTV recorders send)
#   sine.alaw, sine.ulaw        1 s of a quiet 440 Hz tone (-30 dB, as a
#                               recorder's microphone hears a room), G.711
#                               A-law and mu-law, 8000 Hz mono, raw bytes
set -euo pipefail
cd "$(dirname "$0")"
ff=(ffmpeg -hide_banner -loglevel error -y -nostdin)
video=(-f lavfi -i testsrc=size=160x120:rate=25 -frames:v 25 -pix_fmt yuv420p -g 25 -bf 0)
"${ff[@]}" "${video[@]}" -c:v libx264 -preset veryfast -x264-params slices=1:scenecut=0 \
  -bsf:v h264_mp4toannexb -f h264 testsrc.h264
"${ff[@]}" "${video[@]}" -c:v libx265 -preset veryfast \
  -x265-params log-level=error:bframes=0:keyint=25:scenecut=0 -f hevc testsrc.h265
tone=(-f lavfi -i sine=frequency=440:sample_rate=8000:duration=1 -af volume=-30dB -ac 1)
"${ff[@]}" "${tone[@]}" -c:a pcm_alaw -f alaw sine.alaw
"${ff[@]}" "${tone[@]}" -c:a pcm_mulaw -f mulaw sine.ulaw
