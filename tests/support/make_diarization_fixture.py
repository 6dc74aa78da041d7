#!/usr/bin/python3
"""Writes a tiny speaker-segmentation model and a tiny speaker-embedding model
for tests, both loadable by the speech library's offline diarization.

    make_diarization_fixture.py DIR [--header FILE]

DIR receives segmentation.onnx (about 1.5 KB) and embedding.onnx (about
0.5 KB). With --header, FILE receives a C++ header with each file's SHA-256
and size, so a build can pin exactly the files it made.

The weights are chosen, not trained, so the outcome is known for the test
voices: a "voice" is a tone whose loudness wobbles slowly, and the pitch of
the tone tells the voices apart.

- Segmentation: input x [N, 1, T] samples of a 10 s window; output y
  [N, frames, 7] log-probabilities over the powerset classes (none, speaker 0,
  1, 2, then the pairs). Each frame (991 samples, every 270 samples) measures
  its mean energy e and the mean energy d of the sample-to-sample difference.
  For a tone of frequency f, d / e = 2 (1 - cos(2 pi f / rate)), which grows
  with f. A frame with e below QUIET is "none"; otherwise it is speaker 0
  when its pitch lies below PITCH_SPLIT_HZ and speaker 1 above.
- Embedding: input the library's 80-bin log-mel features [N, T, 80]; output
  the softmax over the bins of their mean over time, sharpened by SHARPNESS.
  A tone puts its peak in the bins around its pitch, so two voices a few
  bands apart give nearly orthogonal vectors and one voice gives the same
  vector wherever it speaks.
"""
import hashlib
import math
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

RATE = 16000
WINDOW = 160000  # 10 s, the window the library cuts for the segmenter
RECEPTIVE_FIELD = 991
RECEPTIVE_SHIFT = 270
FRAMES = (WINDOW - RECEPTIVE_FIELD) // RECEPTIVE_SHIFT + 1  # 589
NUM_CLASSES = 7
QUIET = 1e-4  # mean square of a frame below which it is silence
PITCH_SPLIT_HZ = 360.0  # the test voices sit at 220 Hz and 660 Hz
SHARPNESS = 2.0
EMBEDDING_DIM = 80
OPSET = 13


def save(graph, path, metadata):
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)], producer_name="fixture")
    model.ir_version = 8
    for key, value in metadata.items():
        entry = model.metadata_props.add()
        entry.key = key
        entry.value = str(value)
    onnx.checker.check_model(model)
    onnx.save(model, path)


def const(name, array):
    return numpy_helper.from_array(np.asarray(array), name)


def segmentation(path):
    pitch_ratio = 2.0 * (1.0 - math.cos(2.0 * math.pi * PITCH_SPLIT_HZ / RATE))
    nodes = [
        helper.make_node("Mul", ["x", "x"], ["power"]),
        helper.make_node("Slice", ["x", "one", "end", "time_axis"], ["later"]),
        helper.make_node("Slice", ["x", "zero", "minus_one", "time_axis"], ["earlier"]),
        helper.make_node("Sub", ["later", "earlier"], ["step"]),
        helper.make_node("Mul", ["step", "step"], ["step_power"]),
        helper.make_node("AveragePool", ["power"], ["energy"], kernel_shape=[RECEPTIVE_FIELD], strides=[RECEPTIVE_SHIFT]),
        helper.make_node("AveragePool", ["step_power"], ["step_energy_all"], kernel_shape=[RECEPTIVE_FIELD],
                         strides=[RECEPTIVE_SHIFT]),
        # The difference is one sample shorter, which can drop its last frame
        # on other window lengths; both are cut to the energy's frames.
        helper.make_node("Shape", ["energy"], ["energy_shape"]),
        helper.make_node("Slice", ["energy_shape", "two", "three"], ["frames"]),
        helper.make_node("Slice", ["step_energy_all", "zero", "frames", "time_axis"], ["step_energy"]),
        helper.make_node("Add", ["energy", "tiny"], ["energy_floor"]),
        helper.make_node("Div", ["step_energy", "energy_floor"], ["pitch"]),
        helper.make_node("Greater", ["energy", "quiet"], ["loud"]),
        helper.make_node("Greater", ["pitch", "pitch_split"], ["high"]),
        helper.make_node("Cast", ["loud"], ["speech"], to=TensorProto.FLOAT),
        helper.make_node("Cast", ["high"], ["high_f"], to=TensorProto.FLOAT),
        helper.make_node("Sub", ["one_f", "high_f"], ["low_f"]),
        helper.make_node("Mul", ["speech", "low_f"], ["first"]),
        helper.make_node("Mul", ["speech", "high_f"], ["second"]),
        helper.make_node("Sub", ["one_f", "speech"], ["none"]),
        helper.make_node("Mul", ["none", "zero_f"], ["never"]),
        # [N, 7, frames]: none, speakers 0, 1, 2, pairs (0,1), (0,2), (1,2)
        helper.make_node("Concat", ["none", "first", "second", "never", "never", "never", "never"], ["choice"], axis=1),
        helper.make_node("Mul", ["choice", "confidence"], ["logits"]),
        helper.make_node("Transpose", ["logits"], ["by_frame"], perm=[0, 2, 1]),
        helper.make_node("LogSoftmax", ["by_frame"], ["y"], axis=2),
    ]
    graph = helper.make_graph(
        nodes,
        "segmentation",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, ["N", 1, "T"])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, ["N", "frames", NUM_CLASSES])],
        [
            const("zero", np.array([0], dtype=np.int64)),
            const("one", np.array([1], dtype=np.int64)),
            const("two", np.array([2], dtype=np.int64)),
            const("three", np.array([3], dtype=np.int64)),
            const("minus_one", np.array([-1], dtype=np.int64)),
            const("end", np.array([2**62], dtype=np.int64)),
            const("time_axis", np.array([2], dtype=np.int64)),
            const("tiny", np.array(1e-12, dtype=np.float32)),
            const("quiet", np.array(QUIET, dtype=np.float32)),
            const("pitch_split", np.array(pitch_ratio, dtype=np.float32)),
            const("one_f", np.array(1.0, dtype=np.float32)),
            const("zero_f", np.array(0.0, dtype=np.float32)),
            const("confidence", np.array(10.0, dtype=np.float32)),
        ],
    )
    save(
        graph,
        path,
        {
            "model_type": "pyannote-segmentation-3.0",
            "version": "1",
            "model_author": "fixture",
            "maintainer": "fixture",
            "sample_rate": RATE,
            "window_size": WINDOW,
            "receptive_field_size": RECEPTIVE_FIELD,
            "receptive_field_shift": RECEPTIVE_SHIFT,
            "num_speakers": 3,
            "powerset_max_classes": 2,
            "num_classes": NUM_CLASSES,
        },
    )


def embedding(path):
    nodes = [
        helper.make_node("ReduceMean", ["x"], ["profile"], axes=[1], keepdims=0),
        helper.make_node("Mul", ["profile", "sharpness"], ["sharpened"]),
        helper.make_node("Softmax", ["sharpened"], ["embedding"], axis=1),
    ]
    graph = helper.make_graph(
        nodes,
        "embedding",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, ["N", "T", 80])],
        [helper.make_tensor_value_info("embedding", TensorProto.FLOAT, ["N", EMBEDDING_DIM])],
        [const("sharpness", np.array(SHARPNESS, dtype=np.float32))],
    )
    # The "wespeaker" kind: the library hands it the log-mel features as they
    # are (the "3d-speaker" kind subtracts their mean over time, which would
    # flatten a steady tone).
    save(
        graph,
        path,
        {
            "framework": "wespeaker",
            "sample_rate": RATE,
            "output_dim": EMBEDDING_DIM,
            "normalize_samples": 1,
            "language": "English",
            "comment": "test fixture",
            "url": "https://example.invalid/fixture-embedding",
        },
    )


def write_header(path, files):
    lines = ["// Written by make_diarization_fixture.py: the files the build made.", "#pragma once", ""]
    for name, file in files:
        with open(file, "rb") as f:
            data = f.read()
        lines.append(f'inline constexpr const char* k{name}Sha256 = "{hashlib.sha256(data).hexdigest()}";')
        lines.append(f"inline constexpr unsigned long long k{name}Size = {len(data)};")
    with open(path + ".tmp", "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")
    os.replace(path + ".tmp", path)


def main():
    args = sys.argv[1:]
    header = None
    if len(args) == 3 and args[1] == "--header":
        header = args[2]
        args = args[:1]
    if len(args) != 1:
        sys.exit("usage: make_diarization_fixture.py DIR [--header FILE]")
    out = args[0]
    os.makedirs(out, exist_ok=True)
    seg = os.path.join(out, "segmentation.onnx")
    emb = os.path.join(out, "embedding.onnx")
    segmentation(seg)
    embedding(emb)
    if header:
        write_header(header, [("Segmentation", seg), ("Embedding", emb)])


if __name__ == "__main__":
    main()
