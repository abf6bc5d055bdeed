#!/usr/bin/env python3
"""Writes a tiny multilingual whisper ggml model whose output is scripted.

Usage: make_whisper_model.py OUT LANG SEGMENT...
  LANG     the language the model "detects" (en, zh, de, es, ru, ko, fr)
  SEGMENT  "start:end:words", times in seconds (multiples of 0.02), words separated by blanks

Every weight is zero except the token and position embeddings. Each decoder position p is
wired to one direction of the embedding space, and the token the script wants at p is the
only token with weight in that direction, so greedy decoding emits exactly the script (and
language detection, which reads position 0, emits the language). The output does not depend
on the audio, and every 30 s window repeats the script. Needs numpy only.
"""
import struct
import sys

import numpy as np

WIDTH, HEADS, AUDIO_CTX, TEXT_CTX, MELS, VOCAB = 32, 4, 1500, 448, 80, 51865
END_OF_TEXT, START_OF_TRANSCRIPT, FIRST_TIMESTAMP = 50257, 50258, 50364
LANGUAGE_ORDER = ["en", "zh", "de", "es", "ru", "ko", "fr"]  # whisper's first language tokens
SPACE_TOKEN = 220  # whisper-cli looks up " " and fails when the vocabulary lacks it


def language_token(code):
    return START_OF_TRANSCRIPT + 1 + LANGUAGE_ORDER.index(code)


def timestamp_token(seconds):
    return FIRST_TIMESTAMP + int(round(seconds / 0.02))


def parse_segments(texts):
    segments = []
    for text in texts:
        start, end, words = text.split(":", 2)
        segments.append((float(start), float(end), words))
    return segments


def build_script(segments):
    vocabulary, script = {}, []
    for start, end, words in segments:
        script.append(timestamp_token(start))
        for word in words.split(" "):
            if word:
                script.append(vocabulary.setdefault(" " + word, 100 + len(vocabulary)))
        script.append(timestamp_token(end))
    script.append(END_OF_TEXT)
    return vocabulary, script


class Writer:
    def __init__(self, out):
        self.out = out

    def raw(self, data):
        self.out.write(data)

    def ints(self, *values):
        self.out.write(struct.pack(f"<{len(values)}i", *values))

    def tensor(self, name, array):
        # Matrices go as f16 (ggml's convolution needs f16 kernels); biases, norms and tables as f32.
        half = name.endswith(".weight") and array.ndim >= 2
        array = np.ascontiguousarray(array, np.float16 if half else np.float32)
        dims = list(reversed(array.shape))  # ggml lists the fastest-moving dimension first
        encoded = name.encode()
        self.ints(len(dims), len(encoded), 1 if half else 0)
        self.ints(*dims)
        self.raw(encoded)
        self.raw(array.tobytes())


def zeros(*shape):
    return np.zeros(shape, np.float32)


def write_block(w, prefix, with_cross_attention):
    norms = ["mlp_ln", "attn_ln"] + (["cross_attn_ln"] if with_cross_attention else [])
    for norm in norms:
        w.tensor(f"{prefix}.{norm}.weight", zeros(WIDTH))
        w.tensor(f"{prefix}.{norm}.bias", zeros(WIDTH))
    w.tensor(f"{prefix}.mlp.0.weight", zeros(4 * WIDTH, WIDTH))
    w.tensor(f"{prefix}.mlp.0.bias", zeros(4 * WIDTH))
    w.tensor(f"{prefix}.mlp.2.weight", zeros(WIDTH, 4 * WIDTH))
    w.tensor(f"{prefix}.mlp.2.bias", zeros(WIDTH))
    for attention in ["attn"] + (["cross_attn"] if with_cross_attention else []):
        p = f"{prefix}.{attention}"
        w.tensor(f"{p}.query.weight", zeros(WIDTH, WIDTH))
        w.tensor(f"{p}.query.bias", zeros(WIDTH))
        w.tensor(f"{p}.key.weight", zeros(WIDTH, WIDTH))
        w.tensor(f"{p}.value.weight", zeros(WIDTH, WIDTH))
        w.tensor(f"{p}.value.bias", zeros(WIDTH))
        w.tensor(f"{p}.out.weight", zeros(WIDTH, WIDTH))
        w.tensor(f"{p}.out.bias", zeros(WIDTH))


def main():
    out, language = sys.argv[1], sys.argv[2]
    vocabulary, script = build_script(parse_segments(sys.argv[3:]))

    directions = {}

    def direction(token):
        return directions.setdefault(token, len(directions))

    token_embedding = zeros(VOCAB, WIDTH)
    position_embedding = zeros(TEXT_CTX, WIDTH)

    def wire(position, token):
        token_embedding[token, direction(token)] = 8.0
        position_embedding[position, direction(token)] = 40.0

    wire(0, language_token(language))
    # The prompt holds start-of-transcript, language and task at positions 0-2; the script follows.
    for i, token in enumerate(script):
        wire(2 + i, token)
    if len(directions) > WIDTH:
        sys.exit(f"script too long: {len(directions)} distinct tokens, at most {WIDTH}")

    words_by_token = {token: word for word, token in vocabulary.items()}
    with open(out, "wb") as f:
        w = Writer(f)
        w.raw(struct.pack("<I", 0x67676D6C))
        # vocab, audio ctx/state/heads/layers, text ctx/state/heads/layers, mels, ftype (1 = f16)
        w.ints(VOCAB, AUDIO_CTX, WIDTH, HEADS, 1, TEXT_CTX, WIDTH, HEADS, 1, MELS, 1)
        w.ints(MELS, 201)
        w.raw(zeros(MELS * 201).tobytes())
        w.ints(END_OF_TEXT)  # text tokens only; the loader adds the special tokens itself
        for token in range(END_OF_TEXT):
            text = words_by_token.get(token) or (" " if token == SPACE_TOKEN else f"<t{token}>")
            data = text.encode()
            w.raw(struct.pack("<I", len(data)) + data)
        w.tensor("encoder.positional_embedding", zeros(AUDIO_CTX, WIDTH))
        w.tensor("encoder.conv1.weight", zeros(WIDTH, MELS, 3))
        w.tensor("encoder.conv1.bias", zeros(WIDTH, 1))
        w.tensor("encoder.conv2.weight", zeros(WIDTH, WIDTH, 3))
        w.tensor("encoder.conv2.bias", zeros(WIDTH, 1))
        w.tensor("encoder.ln_post.weight", zeros(WIDTH))
        w.tensor("encoder.ln_post.bias", zeros(WIDTH))
        write_block(w, "encoder.blocks.0", False)
        w.tensor("decoder.positional_embedding", position_embedding)
        w.tensor("decoder.token_embedding.weight", token_embedding)
        w.tensor("decoder.ln.weight", np.ones(WIDTH, np.float32))
        w.tensor("decoder.ln.bias", zeros(WIDTH))
        write_block(w, "decoder.blocks.0", True)


if __name__ == "__main__":
    main()
