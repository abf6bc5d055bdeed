#!/usr/bin/env bash
# Writes the engine tests' speech, 16 kHz mono 16-bit, from espeak-ng (which speaks deterministically):
#   phrase.wav      one sentence, about 3 s
#   two_phrases.wav a sentence, 2 s of digital silence, another sentence
#   silence.wav     3 s of digital silence
# usage: make_test_speech.sh OUT_DIR
set -euo pipefail
out=$1
mkdir -p "$out"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

say() {  # say VOICE TEXT FILE
  espeak-ng -v "$1" -s 150 --stdout "$2" | sox -t wav - -r 16000 -c 1 -b 16 "$3"
}
say en-us "Hello, this is a test of the live engine." "$tmp/a.wav"
say en-gb "Thank you, see you on Monday then." "$tmp/b.wav"
sox -n -r 16000 -c 1 -b 16 "$tmp/gap.wav" trim 0 2.0
sox -n -r 16000 -c 1 -b 16 "$out/silence.wav" trim 0 3.0
cp "$tmp/a.wav" "$out/phrase.wav"
sox "$tmp/a.wav" "$tmp/gap.wav" "$tmp/b.wav" "$out/two_phrases.wav"
