#!/usr/bin/python3
"""Stands in for kivo-live: its protocol, and on demand the slow or broken ways of an engine.

usage: fake_live_engine.py MODE [ARG] [--pid FILE]
  echo          one final per frame: stream, seg = frame number of that stream, start/end = the
                frame's engine seconds, text = the sample count; exits at the end of input
  late-read S   loads for S seconds (reads nothing), writes the ready line, then echoes
  stall N S     echoes, but after the N-th frame reads nothing for S seconds, once
  script FILE   writes FILE's bytes to standard output as they are (invalid UTF-8 included) and a
                few lines to standard error, then reads its input to the end and exits
  early-exit    writes the ready line and exits at once
  ignore-eof    reads its input to the end, then keeps running
  no-read       never reads its input and keeps running
"""
import json
import os
import struct
import sys
import time

args = sys.argv[1:]
if "--pid" in args:
    i = args.index("--pid")
    with open(args[i + 1], "w") as f:
        f.write(str(os.getpid()))
    del args[i:i + 2]
mode = args[0]
out = sys.stdout.buffer
inp = sys.stdin.buffer


def read_exact(n):
    data = b""
    while len(data) < n:
        more = inp.read(n - len(data))
        if not more:
            return None
        data += more
    return data


def drain():
    while inp.read(65536):
        pass


def echo(stall_after=None, stall_secs=0.0):
    sent = [0, 0]
    seg = [0, 0]
    frames = 0
    while True:
        header = read_exact(5)
        if header is None:
            break
        stream = header[0]
        (n,) = struct.unpack("<I", header[1:])
        if read_exact(4 * n) is None:
            break
        start = sent[stream] / 16000
        sent[stream] += n
        line = {"kind": "final", "stream": stream, "seg": seg[stream], "start": start,
                "end": sent[stream] / 16000, "text": str(n)}
        seg[stream] += 1
        out.write(json.dumps(line).encode() + b"\n")
        out.flush()
        frames += 1
        if frames == stall_after:
            time.sleep(stall_secs)


if mode == "echo":
    echo()
elif mode == "late-read":
    time.sleep(float(args[1]))
    out.write(b'{"kind":"ready","engine":"fake","model":"none"}\n')
    out.flush()
    echo()
elif mode == "stall":
    echo(int(args[1]), float(args[2]))
elif mode == "script":
    with open(args[1], "rb") as f:
        out.write(f.read())
    out.flush()
    sys.stderr.buffer.write(b"loading model\n\xff\xfe broken diagnostics\r\nlast words")
    sys.stderr.buffer.flush()
    drain()
elif mode == "early-exit":
    out.write(b'{"kind":"ready","engine":"fake","model":"none"}\n')
    out.flush()
elif mode == "ignore-eof":
    drain()
    time.sleep(600)
elif mode == "no-read":
    time.sleep(600)
else:
    sys.exit("unknown mode " + mode)
