#!/usr/bin/python3
"""Writes a tiny Parakeet-shaped (NeMo TDT transducer) model for tests.

    make_parakeet_fixture.py DIR

DIR receives the four files of the Parakeet model folder (encoder.int8.onnx,
decoder.int8.onnx, joiner.int8.onnx, tokens.txt), about 2 KB in all. The speech library loads them as a NeMo transducer and decodes
any audio deterministically:

- the encoder keeps every 8th log-mel frame (subsampling factor 8, so one
  encoder frame is 80 ms) and reduces it to its mean over the 80 mel bins;
- the decoder embeds the last token as a one-hot of the token that follows
  it in the walk "\u2581hel lo \u2581world ." (blank starts the walk, "."
  leads back to "\u2581hel");
- the joiner picks that next token, or blank where the frame's mean log-mel
  is below SILENCE (silence), and always a duration of 4 frames.

So a tone decodes to "hello world." repeated, one token every 320 ms from its
first frame, and silence decodes to nothing.
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

TOKENS = ["\u2581hel", "lo", "\u2581world", "."]
BLANK = len(TOKENS)  # the library puts blank after the vocabulary
NUM_DURATIONS = 5  # durations 0..4 frames
SUBSAMPLING = 8
FEAT_DIM = 80
PRED_HIDDEN = len(TOKENS) + 1
# Mean log-mel of a frame below which it counts as silence. The library
# floors every bin at log(FLT_EPSILON) = -15.94, which is where digital
# silence sits; a tone fills only the few bins around its frequency, so a
# 440 Hz tone at half scale lifts the mean to about -14.3.
SILENCE = -15.0
OPSET = 13


def save(graph, path, metadata=None):
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)], producer_name="fixture")
    model.ir_version = 8
    for key, value in (metadata or {}).items():
        entry = model.metadata_props.add()
        entry.key = key
        entry.value = value
    onnx.checker.check_model(model)
    onnx.save(model, path)


def const(name, array):
    return numpy_helper.from_array(np.asarray(array), name)


def encoder(path):
    nodes = [
        # (N, 80, T) -> every 8th frame
        helper.make_node("Slice", ["audio_signal", "start", "end", "axis", "step"], ["kept"]),
        helper.make_node("ReduceMean", ["kept"], ["outputs"], axes=[1], keepdims=1),
        helper.make_node("Add", ["length", "round_up"], ["padded"]),
        helper.make_node("Div", ["padded", "factor"], ["encoded_lengths"]),
    ]
    graph = helper.make_graph(
        nodes,
        "encoder",
        [
            helper.make_tensor_value_info("audio_signal", TensorProto.FLOAT, ["N", FEAT_DIM, "T"]),
            helper.make_tensor_value_info("length", TensorProto.INT64, ["N"]),
        ],
        [
            helper.make_tensor_value_info("outputs", TensorProto.FLOAT, ["N", 1, "T8"]),
            helper.make_tensor_value_info("encoded_lengths", TensorProto.INT64, ["N"]),
        ],
        [
            const("start", np.array([0], dtype=np.int64)),
            const("end", np.array([2**62], dtype=np.int64)),
            const("axis", np.array([2], dtype=np.int64)),
            const("step", np.array([SUBSAMPLING], dtype=np.int64)),
            const("round_up", np.array(SUBSAMPLING - 1, dtype=np.int64)),
            const("factor", np.array(SUBSAMPLING, dtype=np.int64)),
        ],
    )
    save(
        graph,
        path,
        {
            "vocab_size": str(len(TOKENS)),
            "subsampling_factor": str(SUBSAMPLING),
            "normalize_type": "",
            "pred_rnn_layers": "1",
            "pred_hidden": str(PRED_HIDDEN),
            "url": "https://example.invalid/fixture-tdt",
            "feat_dim": str(FEAT_DIM),
        },
    )


def decoder(path):
    table = np.zeros((len(TOKENS) + 1, PRED_HIDDEN), dtype=np.float32)
    for token in range(len(TOKENS) + 1):
        follower = 0 if token == BLANK else (token + 1) % len(TOKENS)
        table[token, follower] = 1.0
    nodes = [
        helper.make_node("Gather", ["embedding", "targets"], ["embedded"], axis=0),  # (N, 1, H)
        helper.make_node("Transpose", ["embedded"], ["decoder_output"], perm=[0, 2, 1]),  # (N, H, 1)
        helper.make_node("Identity", ["target_length"], ["decoder_output_length"]),
        helper.make_node("Identity", ["states_h"], ["next_h"]),
        helper.make_node("Identity", ["states_c"], ["next_c"]),
    ]
    graph = helper.make_graph(
        nodes,
        "decoder",
        [
            helper.make_tensor_value_info("targets", TensorProto.INT32, ["N", 1]),
            helper.make_tensor_value_info("target_length", TensorProto.INT32, ["N"]),
            helper.make_tensor_value_info("states_h", TensorProto.FLOAT, [1, "N", PRED_HIDDEN]),
            helper.make_tensor_value_info("states_c", TensorProto.FLOAT, [1, "N", PRED_HIDDEN]),
        ],
        [
            helper.make_tensor_value_info("decoder_output", TensorProto.FLOAT, ["N", PRED_HIDDEN, 1]),
            helper.make_tensor_value_info("decoder_output_length", TensorProto.INT32, ["N"]),
            helper.make_tensor_value_info("next_h", TensorProto.FLOAT, [1, "N", PRED_HIDDEN]),
            helper.make_tensor_value_info("next_c", TensorProto.FLOAT, [1, "N", PRED_HIDDEN]),
        ],
        [const("embedding", table)],
    )
    save(graph, path)


def joiner(path):
    blank_only = np.zeros(len(TOKENS) + 1, dtype=np.float32)
    blank_only[BLANK] = 1.0
    durations = np.zeros(NUM_DURATIONS, dtype=np.float32)
    durations[4] = 1.0
    nodes = [
        helper.make_node("Reshape", ["decoder_output", "flat"], ["next"]),  # (H,)
        helper.make_node("Mul", ["next", "token_scale"], ["token_logits"]),
        helper.make_node("Reshape", ["encoder_output", "flat"], ["energy"]),  # (1,)
        helper.make_node("Less", ["energy", "silence"], ["quiet"]),
        helper.make_node("Where", ["quiet", "blank_high", "blank_low"], ["blank_logit"]),
        helper.make_node("Mul", ["blank_logit", "blank_only"], ["blank_logits"]),
        helper.make_node("Add", ["token_logits", "blank_logits"], ["vocab_logits"]),
        helper.make_node("Concat", ["vocab_logits", "durations"], ["all_logits"], axis=0),
        helper.make_node("Reshape", ["all_logits", "out_shape"], ["logits"]),
    ]
    graph = helper.make_graph(
        nodes,
        "joiner",
        [
            helper.make_tensor_value_info("encoder_output", TensorProto.FLOAT, ["N", "C", "U"]),
            helper.make_tensor_value_info("decoder_output", TensorProto.FLOAT, ["N", PRED_HIDDEN, "U"]),
        ],
        [helper.make_tensor_value_info("logits", TensorProto.FLOAT, [1, 1, 1, PRED_HIDDEN + NUM_DURATIONS])],
        [
            const("flat", np.array([-1], dtype=np.int64)),
            const("token_scale", np.array(10.0, dtype=np.float32)),
            const("silence", np.array(SILENCE, dtype=np.float32)),
            const("blank_high", np.array(20.0, dtype=np.float32)),
            const("blank_low", np.array(-20.0, dtype=np.float32)),
            const("blank_only", blank_only),
            const("durations", durations),
            const("out_shape", np.array([1, 1, 1, PRED_HIDDEN + NUM_DURATIONS], dtype=np.int64)),
        ],
    )
    save(graph, path)


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make_parakeet_fixture.py DIR")
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    encoder(os.path.join(out, "encoder.int8.onnx"))
    decoder(os.path.join(out, "decoder.int8.onnx"))
    joiner(os.path.join(out, "joiner.int8.onnx"))
    with open(os.path.join(out, "tokens.txt"), "w", encoding="utf-8") as f:
        for i, token in enumerate(TOKENS + ["<blk>"]):
            f.write(f"{token} {i}\n")


if __name__ == "__main__":
    main()
