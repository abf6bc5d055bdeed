#!/usr/bin/env python3
"""Writes a ggml Silero voice-activity model with every weight zero.

Usage: make_vad_model.py OUT BIAS
  BIAS  the final bias: a positive value (5) finds speech everywhere, a negative one (-5) nowhere.

whisper-cli looks for the file by name; save it as ggml-silero-v5.1.2.bin. Needs numpy only.
"""
import struct
import sys

import numpy as np

ENCODER_LAYERS = [(129, 128, 3), (128, 64, 3), (64, 64, 3), (64, 128, 3)]  # in, out, kernel
HIDDEN = 128


def main():
    out, bias = sys.argv[1], float(sys.argv[2])
    with open(out, "wb") as f:

        def ints(*values):
            f.write(struct.pack(f"<{len(values)}i", *values))

        def tensor(name, array, half):
            array = np.ascontiguousarray(array, np.float16 if half else np.float32)
            dims = list(reversed(array.shape))
            encoded = name.encode()
            ints(len(dims), len(encoded), 1 if half else 0)
            ints(*dims)
            f.write(encoded)
            f.write(array.tobytes())

        f.write(struct.pack("<I", 0x67676D6C))
        kind = b"silero-16k"
        ints(len(kind))
        f.write(kind)
        ints(5, 1, 2)  # version 5.1.2
        ints(512, 64)  # window and context samples
        ints(len(ENCODER_LAYERS))
        for layer in ENCODER_LAYERS:
            ints(*layer)
        ints(128, HIDDEN, HIDDEN, 1)
        tensor("_model.stft.forward_basis_buffer", np.zeros((258, 1, 256)), True)
        for i, (inputs, outputs, kernel) in enumerate(ENCODER_LAYERS):
            tensor(f"_model.encoder.{i}.reparam_conv.weight", np.zeros((outputs, inputs, kernel)), True)
            tensor(f"_model.encoder.{i}.reparam_conv.bias", np.zeros(outputs), False)
        for name in ["weight_ih", "weight_hh"]:
            tensor(f"_model.decoder.rnn.{name}", np.zeros((4 * HIDDEN, HIDDEN)), False)
        for name in ["bias_ih", "bias_hh"]:
            tensor(f"_model.decoder.rnn.{name}", np.zeros(4 * HIDDEN), False)
        tensor("_model.decoder.decoder.2.weight", np.zeros((1, HIDDEN)), True)
        tensor("_model.decoder.decoder.2.bias", np.array([bias]), False)


if __name__ == "__main__":
    main()
