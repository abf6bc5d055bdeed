"""Writes the tiny models the engine tests run in the real sherpa-onnx library.

usage: make_test_models.py [--no-metadata] OUT_DIR [THRESHOLD] [SPEAKER_DIM]

OUT_DIR gets a streaming transducer (encoder.onnx, decoder.onnx, joiner.onnx, tokens.txt) and a
speaker-embedding model (speaker.onnx). The transducer "hears" loudness only: its encoder averages
the log-mel energy of each group of four feature frames, and its joiner emits the token "A" wherever
that average is above THRESHOLD (log-mel of digital silence is about -15.9, espeak speech about -6.5).
The speaker model maps the centred mean log-mel of an utterance to SPEAKER_DIM numbers. Both are
plumbing for tests, not recognisers; the output is the same bytes on every run.

With --no-metadata the models are the same valid ONNX files without the metadata entries that
sherpa-onnx reads, as a model exported without them would be.
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

FEATURES = 80       # log-mel bins the recogniser computes
CHUNK = 32          # feature frames the encoder consumes per call (decode_chunk_len)
WINDOW = 36         # feature frames it is given per call (T)
SUBSAMPLING = 4     # feature frames per encoder output frame
STATE = 4           # size of the pass-through LSTM state
WITH_METADATA = True


def tensor(name, values, dtype):
    return numpy_helper.from_array(np.asarray(values, dtype=dtype), name)


def io(name, elem, shape):
    return helper.make_tensor_value_info(name, elem, shape)


def write(graph, path, metadata):
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)], producer_name="kivo-test-models")
    model.ir_version = 8
    for key, value in (metadata.items() if WITH_METADATA else ()):
        entry = model.metadata_props.add()
        entry.key, entry.value = key, str(value)
    onnx.checker.check_model(model)
    onnx.save(model, path)


def encoder(path):
    frames = CHUNK // SUBSAMPLING
    graph = helper.make_graph(
        [
            helper.make_node("Slice", ["x", "begin", "end", "time_axis"], ["chunk"]),
            helper.make_node("Reshape", ["chunk", "grouped_shape"], ["grouped"]),
            helper.make_node("ReduceMean", ["grouped"], ["encoder_out"], axes=[2], keepdims=1),
            helper.make_node("Identity", ["h"], ["next_h"]),
            helper.make_node("Identity", ["c"], ["next_c"]),
        ],
        "encoder",
        [io("x", TensorProto.FLOAT, ["N", WINDOW, FEATURES]),
         io("h", TensorProto.FLOAT, [1, "N", STATE]),
         io("c", TensorProto.FLOAT, [1, "N", STATE])],
        [io("encoder_out", TensorProto.FLOAT, ["N", frames, 1]),
         io("next_h", TensorProto.FLOAT, [1, "N", STATE]),
         io("next_c", TensorProto.FLOAT, [1, "N", STATE])],
        [tensor("begin", [0], np.int64), tensor("end", [CHUNK], np.int64), tensor("time_axis", [1], np.int64),
         tensor("grouped_shape", [0, frames, SUBSAMPLING * FEATURES], np.int64)],
    )
    write(graph, path, {"model_type": "lstm", "num_encoder_layers": 1, "T": WINDOW, "decode_chunk_len": CHUNK,
                        "rnn_hidden_size": STATE, "d_model": STATE})


def decoder(path):
    # The output must depend on the input for the runtime to keep the graph; it is always zero.
    graph = helper.make_graph(
        [
            helper.make_node("Cast", ["y"], ["y_float"], to=TensorProto.FLOAT),
            helper.make_node("ReduceSum", ["y_float", "context_axis"], ["y_sum"], keepdims=1),
            helper.make_node("Mul", ["y_sum", "zero"], ["decoder_out"]),
        ],
        "decoder",
        [io("y", TensorProto.INT64, ["N", 2])],
        [io("decoder_out", TensorProto.FLOAT, ["N", 1])],
        [tensor("zero", [0.0], np.float32), tensor("context_axis", [1], np.int64)],
    )
    write(graph, path, {"vocab_size": 3, "context_size": 2})


def joiner(path, threshold):
    # Logits: blank 0, <unk> -100, "A" 4 x (energy - threshold).
    graph = helper.make_graph(
        [
            helper.make_node("Mul", ["encoder_out", "zero"], ["zeros"]),
            helper.make_node("Add", ["zeros", "decoder_out"], ["blank"]),
            helper.make_node("Add", ["blank", "minus_hundred"], ["unknown"]),
            helper.make_node("Sub", ["encoder_out", "threshold"], ["above"]),
            helper.make_node("Mul", ["above", "gain"], ["letter"]),
            helper.make_node("Concat", ["blank", "unknown", "letter"], ["logit"], axis=1),
        ],
        "joiner",
        [io("encoder_out", TensorProto.FLOAT, ["N", 1]), io("decoder_out", TensorProto.FLOAT, ["N", 1])],
        [io("logit", TensorProto.FLOAT, ["N", 3])],
        [tensor("zero", [0.0], np.float32), tensor("minus_hundred", [-100.0], np.float32),
         tensor("threshold", [threshold], np.float32), tensor("gain", [4.0], np.float32)],
    )
    write(graph, path, {})


def speaker(path, dim):
    # A fixed cosine projection: deterministic without depending on a random generator's version.
    rows = np.arange(FEATURES, dtype=np.float64)[:, None]
    cols = np.arange(dim, dtype=np.float64)[None, :]
    projection = np.cos(np.pi * (rows + 0.5) * (cols + 1) / FEATURES).astype(np.float32)
    graph = helper.make_graph(
        [
            helper.make_node("ReduceMean", ["feats"], ["mean"], axes=[1], keepdims=0),
            helper.make_node("ReduceMean", ["mean"], ["level"], axes=[1], keepdims=1),
            helper.make_node("Sub", ["mean", "level"], ["centred"]),
            helper.make_node("MatMul", ["centred", "projection"], ["embs"]),
        ],
        "speaker",
        [io("feats", TensorProto.FLOAT, ["N", "T", FEATURES])],
        [io("embs", TensorProto.FLOAT, ["N", dim])],
        [numpy_helper.from_array(projection, "projection")],
    )
    write(graph, path, {"framework": "wespeaker", "output_dim": dim, "sample_rate": 16000, "normalize_samples": 1,
                        "language": "English"})


def main():
    global WITH_METADATA
    args = sys.argv[1:]
    if args and args[0] == "--no-metadata":
        WITH_METADATA = False
        args = args[1:]
    out = args[0]
    threshold = float(args[1]) if len(args) > 1 else -12.0
    dim = int(args[2]) if len(args) > 2 else 64
    os.makedirs(out, exist_ok=True)
    encoder(os.path.join(out, "encoder.onnx"))
    decoder(os.path.join(out, "decoder.onnx"))
    joiner(os.path.join(out, "joiner.onnx"), threshold)
    with open(os.path.join(out, "tokens.txt"), "w") as tokens:
        tokens.write("<blk> 0\n<unk> 1\nA 2\n")
    speaker(os.path.join(out, "speaker.onnx"), dim)


if __name__ == "__main__":
    main()
