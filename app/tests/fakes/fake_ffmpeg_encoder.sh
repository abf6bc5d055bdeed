#!/bin/sh
# Stands in for ffmpeg's encodes where a test follows what becomes of a recording's files:
# writes a few bytes to the output (the last argument) and exits 0, unless told otherwise.
# An output remembers the length of its longest input (a WAV is measured from its header), and
# a probe ("-hide_banner -i FILE" without an output) reports a file's length as ffmpeg does.
#   FAKE_FFMPEG_FAIL_ON   exit 1 with "boom" on standard error when an input path contains this
#   FAKE_FFMPEG_FAIL_WITH what a failing encode says on standard error instead of "boom"
#   FAKE_FFMPEG_CRASH_ON  end by SIGSEGV, as a crash does, when an input path contains this
#   FAKE_FFMPEG_EMPTY_ON  exit 0 but leave the output empty when an input path contains this
#   FAKE_FFMPEG_SHORT_ON  the output lasts 2 s less than its input when an input path contains this
#   FAKE_FFMPEG_SLEEP     seconds an encode waits before anything else
#   FAKE_FFMPEG_LOG       file that receives one line per encode: the output path
#   FAKE_FFMPEG_TOGETHER  "DIR N": an encode marks its start in DIR, waits (at most 10 s) until N
#                         encodes have started, and appends "together" or "alone" to DIR/result

# The first kilobyte of a file as decimal bytes, and readers of it (results in $r): one od per
# file, since starting programs is what costs here.
load_header() { header=$(od -An -v -tu1 -N1024 "$1" 2>/dev/null); }
byte() {
  k=$(($1 + 1))
  set -- $header
  eval "r=\${$k:-0}"
}
u32() {
  byte $(($1 + 3)); v=$r; byte $(($1 + 2)); v=$((v * 256 + r)); byte $(($1 + 1)); v=$((v * 256 + r))
  byte "$1"; r=$((v * 256 + r))
}
tag() {
  byte "$1"; t=$r; byte $(($1 + 1)); t="$t.$r"; byte $(($1 + 2)); t="$t.$r"; byte $(($1 + 3)); r="$t.$r"
}

# The length of a file in hundredths of a second: what an output of ours remembers, or what the
# header of a WAV or RF64 file says; empty for anything else.
length_cs() {
  load_header "$1"
  tag 0
  case "$r" in
    109.52.97.32) read -r _ cs < "$1"; echo "$cs"; return ;;  # "m4a "
    82.73.70.70 | 82.70.54.52) ;;                              # "RIFF", "RF64"
    *) return ;;
  esac
  off=12; rate=0; size=0; big=0
  while [ "$off" -lt 1016 ]; do
    tag "$off"; id=$r
    u32 $((off + 4)); len=$r
    case "$id" in
      102.109.116.32) u32 $((off + 16)); rate=$r ;;  # "fmt ": bytes per second
      100.115.54.52)                                  # "ds64": the 64-bit data length
        u32 $((off + 20)); big=$((r * 4294967296)); u32 $((off + 16)); big=$((big + r)) ;;
      100.97.116.97)                                  # "data"
        size=$len
        if [ "$len" = 4294967295 ]; then size=$big; fi
        break
        ;;
      0.0.0.0) break ;;
    esac
    off=$((off + 8 + len + len % 2))
  done
  if [ "$rate" -gt 0 ]; then echo $((size * 100 / rate)); else echo 0; fi
}

out=""
inputs=""
prev=""
probe=0
for a in "$@"; do
  probe=0
  if [ "$prev" = "-i" ]; then
    inputs="$inputs|$a"
    probe=1
  fi
  prev="$a"
  out="$a"
done

if [ "$probe" = 1 ]; then
  cs=$(length_cs "$out")
  if [ -z "$cs" ]; then
    echo "$out: Invalid data found when processing input" >&2
    exit 1
  fi
  printf 'Input #0, from '\''%s'\'':\n  Duration: %02d:%02d:%02d.%02d, start: 0.000000, bitrate: 192 kb/s\n' "$out" \
    $((cs / 360000)) $((cs / 6000 % 60)) $((cs / 100 % 60)) $((cs % 100)) >&2
  echo "At least one output file must be specified" >&2
  exit 1
fi

if [ -n "$FAKE_FFMPEG_SLEEP" ]; then sleep "$FAKE_FFMPEG_SLEEP"; fi
if [ -n "$FAKE_FFMPEG_TOGETHER" ]; then
  set -- $FAKE_FFMPEG_TOGETHER
  : > "$1/started.$$"
  seen=alone
  tries=0
  while [ "$tries" -lt 200 ]; do
    if [ "$(ls "$1" | grep -c '^started\.')" -ge "$2" ]; then seen=together; break; fi
    sleep 0.05
    tries=$((tries + 1))
  done
  echo "$seen" >> "$1/result"
fi
if [ -n "$FAKE_FFMPEG_LOG" ]; then echo "$out" >> "$FAKE_FFMPEG_LOG"; fi
if [ -n "$FAKE_FFMPEG_FAIL_ON" ]; then
  case "$inputs" in *"$FAKE_FFMPEG_FAIL_ON"*) echo "${FAKE_FFMPEG_FAIL_WITH:-boom}" >&2; exit 1 ;; esac
fi
if [ -n "$FAKE_FFMPEG_CRASH_ON" ]; then
  case "$inputs" in *"$FAKE_FFMPEG_CRASH_ON"*) kill -SEGV $$ ;; esac
fi
if [ -n "$FAKE_FFMPEG_EMPTY_ON" ]; then
  case "$inputs" in *"$FAKE_FFMPEG_EMPTY_ON"*) : > "$out"; exit 0 ;; esac
fi
longest=0
rest=${inputs#|}
while [ -n "$rest" ]; do
  input=${rest%%|*}
  cs=$(length_cs "$input")
  if [ "${cs:-0}" -gt "$longest" ]; then longest=$cs; fi
  case "$rest" in *"|"*) rest=${rest#*|} ;; *) rest="" ;; esac
done
if [ -n "$FAKE_FFMPEG_SHORT_ON" ]; then
  case "$inputs" in *"$FAKE_FFMPEG_SHORT_ON"*) longest=$((longest > 200 ? longest - 200 : 0)) ;; esac
fi
printf 'm4a %s\n' "$longest" > "$out"
exit 0
