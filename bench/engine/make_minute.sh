#!/usr/bin/env bash
# Joins the engine's test speech and silences into about a minute of 16 kHz mono audio.
# usage: make_minute.sh SPEECH_DIR OUT.wav
set -euo pipefail
dir=$1
parts=()
for _ in 1 2 3 4 5 6; do parts+=("$dir/two_phrases.wav" "$dir/silence.wav"); done
sox "${parts[@]}" "$2"
