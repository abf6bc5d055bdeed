#!/bin/sh
# Stands in for ffmpeg where a test checks exact command lines and error texts.
#   FAKE_FFMPEG_ARGS    file that receives the arguments, each followed by a NUL byte
#   FAKE_FFMPEG_STDERR  file whose bytes are written to standard error
#   FAKE_FFMPEG_EXIT    exit code (0 when unset)
if [ -n "$FAKE_FFMPEG_ARGS" ]; then
  : > "$FAKE_FFMPEG_ARGS"
  for a in "$@"; do printf '%s\0' "$a" >> "$FAKE_FFMPEG_ARGS"; done
fi
if [ -n "$FAKE_FFMPEG_STDERR" ]; then cat "$FAKE_FFMPEG_STDERR" >&2; fi
echo "standard output is never looked at"
exit "${FAKE_FFMPEG_EXIT:-0}"
