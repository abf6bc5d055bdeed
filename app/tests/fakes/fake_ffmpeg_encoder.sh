#!/bin/sh
# Stands in for ffmpeg's encodes where a test follows what becomes of a recording's files:
# writes a few bytes to the output (the last argument) and exits 0, unless told otherwise.
#   FAKE_FFMPEG_FAIL_ON   exit 1 with "boom" on standard error when an input path contains this
#   FAKE_FFMPEG_EMPTY_ON  exit 0 but leave the output empty when an input path contains this
#   FAKE_FFMPEG_SLEEP     seconds to wait before anything else
#   FAKE_FFMPEG_LOG       file that receives one line per run: the output path
if [ -n "$FAKE_FFMPEG_SLEEP" ]; then sleep "$FAKE_FFMPEG_SLEEP"; fi
out=""
inputs=""
prev=""
for a in "$@"; do
  if [ "$prev" = "-i" ]; then inputs="$inputs|$a"; fi
  prev="$a"
  out="$a"
done
if [ -n "$FAKE_FFMPEG_LOG" ]; then echo "$out" >> "$FAKE_FFMPEG_LOG"; fi
if [ -n "$FAKE_FFMPEG_FAIL_ON" ]; then
  case "$inputs" in *"$FAKE_FFMPEG_FAIL_ON"*) echo "boom" >&2; exit 1 ;; esac
fi
if [ -n "$FAKE_FFMPEG_EMPTY_ON" ]; then
  case "$inputs" in *"$FAKE_FFMPEG_EMPTY_ON"*) : > "$out"; exit 0 ;; esac
fi
printf 'm4a' > "$out"
exit 0
