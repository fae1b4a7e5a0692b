#!/usr/bin/env python3
"""Writes the four tiny face models the tracker tests run through ONNX Runtime, each a known
function of its input (face_oracle.py computes the same with numpy):

yunet.onnx (input [1, 3, 640, 640], B, G, R 0..255): brightness = largest channel / 255;
  cls_32 = obj_32 = the mean brightness of a 96 x 96 window centred on each 32-pixel cell, so a
  bright 96-pixel square scores 1; bbox_32 = (0.5, 0.5, ln 3, ln 3) (a 96-pixel box on the cell
  centre), kps_32 = fixed eye, nose and mouth points; strides 8 and 16 score nothing.
face_landmarks_detector.onnx (input [N, 256, 256, 3], 0..1): the canonical face, scaled so that
  the region around it is 1.5 times its size, shifted by the brightness centroid of the crop
  from the crop's centre; presence logit = 20 (mean brightness - 0.2).
face_blendshapes.onnx (input [1, 146, 2]): a fixed linear map of the 292 coordinates.
sface.onnx (input [1, 3, 112, 112]): the crop's mean colour times a 3 x 128 matrix with
  orthonormal rows, so the cosine of two embeddings is the cosine of their colours.

Broken variants beside them: short/ (obj_32 one anchor short, 1000 mesh values, 40 blendshape
scores) and nan/ (every box NaN wide, every mesh point NaN).
"""
import math
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from face_tables import CANONICAL  # noqa: E402


def save(nodes, name, inputs, outputs, inits, path):
    graph = helper.make_graph(nodes, name, inputs, outputs,
                              initializer=[numpy_helper.from_array(v, k) for k, v in inits.items()])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 7
    onnx.checker.check_model(model)
    onnx.save(model, path)


def canonical_crop():
    """The 478 crop points of the mesh model around (128, 128): known canonical vertices scaled
    so that 1.5 times their larger extent is 256; the eyes' irises around the eye corners; every
    other vertex at the nose tip."""
    pts = np.zeros((478, 3), np.float64)
    for k in range(478):
        pts[k] = CANONICAL.get(k, CANONICAL[1])
    left = (np.array(CANONICAL[33]) + np.array(CANONICAL[133])) / 2
    right = (np.array(CANONICAL[362]) + np.array(CANONICAL[263])) / 2
    offsets = [(0, 0), (0.4, 0), (0, 0.4), (-0.4, 0), (0, -0.4)]
    for i, (dx, dy) in enumerate(offsets):
        pts[468 + i] = left + (dx, dy, 0)
        pts[473 + i] = right + (dx, dy, 0)
    first = pts[:468]
    ext = max(first[:, 0].max() - first[:, 0].min(), first[:, 1].max() - first[:, 1].min())
    k = (256.0 / 1.5) / ext
    mid = np.array([(first[:, 0].max() + first[:, 0].min()) / 2, (first[:, 1].max() + first[:, 1].min()) / 2])
    crop = np.zeros((478, 3), np.float32)
    crop[:, 0] = 128 + k * (pts[:, 0] - mid[0])
    crop[:, 1] = 128 - k * (pts[:, 1] - mid[1])
    crop[:, 2] = -k * pts[:, 2]
    return crop


def detector(path, variant=""):
    s = 640
    inits = {}
    nodes = [
        helper.make_node("ReduceMax", ["input"], ["bmax"], axes=[1], keepdims=1),
        helper.make_node("Mul", ["bmax", "inv255"], ["bright"]),
        helper.make_node("AveragePool", ["bright"], ["pooled"], kernel_shape=[96, 96], strides=[32, 32],
                         pads=[32, 32, 32, 32], count_include_pad=1),
        helper.make_node("Reshape", ["pooled", "shape32"], ["cls_32"]),
        helper.make_node("Identity", ["cls_32"], ["obj_32"]) if variant != "short" else
        helper.make_node("Slice", ["cls_32", "s0", "s399", "s1"], ["obj_32"]),
        helper.make_node("Identity", ["bbox32c"], ["bbox_32"]),
        helper.make_node("Identity", ["kps32c"], ["kps_32"]),
    ]
    inits["inv255"] = np.array(1.0 / 255.0, np.float32)
    n32 = (s // 32) ** 2
    inits["shape32"] = np.array([1, n32, 1], np.int64)
    inits["bbox32c"] = np.tile(np.array([0.5, 0.5, math.log(3), math.log(3)], np.float32), (1, n32, 1))
    kps = np.array([0.2, 0.3, 0.8, 0.3, 0.5, 0.5, 0.3, 0.75, 0.7, 0.75], np.float32)
    inits["kps32c"] = np.tile(kps, (1, n32, 1))
    if variant == "short":
        inits.update({"s0": np.array([0], np.int64), "s399": np.array([n32 - 1], np.int64),
                      "s1": np.array([1], np.int64)})
    if variant == "nan":
        inits["bbox32c"][..., 2] = np.nan
    outputs = []
    for stride in (8, 16):
        n = (s // stride) ** 2
        for part, width in (("cls", 1), ("obj", 1), ("bbox", 4), ("kps", 10)):
            c = f"{part}{stride}c"
            inits[c] = np.zeros((1, n, width), np.float32)
            nodes.append(helper.make_node("Identity", [c], [f"{part}_{stride}"]))
    for stride in (8, 16, 32):
        n = (s // stride) ** 2
        for part, width in (("cls", 1), ("obj", 1), ("bbox", 4), ("kps", 10)):
            dims = [1, n - 1, width] if (variant == "short" and stride == 32 and part == "obj") else [1, n, width]
            outputs.append(helper.make_tensor_value_info(f"{part}_{stride}", TensorProto.FLOAT, dims))
    save(nodes, "yunet", [helper.make_tensor_value_info("input", TensorProto.FLOAT, [1, 3, s, s])], outputs, inits,
         path)


def mesh(path, variant=""):
    xs = (np.arange(256, dtype=np.float32) + 0.5)
    inits = {
        "X": xs.reshape(1, 1, 256), "Y": xs.reshape(1, 256, 1),
        "eps": np.array(1e-6, np.float32), "c128": np.array(128.0, np.float32),
        "zero": np.array(0.0, np.float32), "area": np.array(65536.0, np.float32),
        "c02": np.array(0.2, np.float32), "c20": np.array(20.0, np.float32),
        "reps": np.array([1, 478], np.int64), "ax1": np.array([1], np.int64),
        "canon": canonical_crop().reshape(1, 1434),
    }
    if variant == "nan":
        inits["canon"] = inits["canon"] * np.float32(np.nan)
    values = 1000 if variant == "short" else 1434
    nodes = [
        helper.make_node("ReduceMax", ["input_12"], ["b"], axes=[3], keepdims=0),
        helper.make_node("ReduceSum", ["b", "axes12"], ["mass"], keepdims=0),
        helper.make_node("Mul", ["b", "X"], ["bx"]),
        helper.make_node("Mul", ["b", "Y"], ["by"]),
        helper.make_node("ReduceSum", ["bx", "axes12"], ["sx"], keepdims=0),
        helper.make_node("ReduceSum", ["by", "axes12"], ["sy"], keepdims=0),
        helper.make_node("Add", ["mass", "eps"], ["den"]),
        helper.make_node("Div", ["sx", "den"], ["mx"]),
        helper.make_node("Div", ["sy", "den"], ["my"]),
        helper.make_node("Sub", ["mx", "c128"], ["ox"]),
        helper.make_node("Sub", ["my", "c128"], ["oy"]),
        helper.make_node("Mul", ["ox", "zero"], ["oz"]),
        helper.make_node("Unsqueeze", ["ox", "ax1"], ["ox1"]),
        helper.make_node("Unsqueeze", ["oy", "ax1"], ["oy1"]),
        helper.make_node("Unsqueeze", ["oz", "ax1"], ["oz1"]),
        helper.make_node("Concat", ["ox1", "oy1", "oz1"], ["offs"], axis=1),
        helper.make_node("Tile", ["offs", "reps"], ["tiled"]),
        helper.make_node("Add", ["tiled", "canon"], ["Identity" if values == 1434 else "full"]),
        helper.make_node("Div", ["mass", "area"], ["mean"]),
        helper.make_node("Sub", ["mean", "c02"], ["m02"]),
        helper.make_node("Mul", ["m02", "c20"], ["logit"]),
        helper.make_node("Unsqueeze", ["logit", "ax1"], ["Identity_1"]),
    ]
    inits["axes12"] = np.array([1, 2], np.int64)
    if values != 1434:
        inits.update({"v0": np.array([0], np.int64), "vn": np.array([values], np.int64), "v1": np.array([1], np.int64)})
        nodes.append(helper.make_node("Slice", ["full", "v0", "vn", "v1"], ["Identity"]))
    save(nodes, "mesh", [helper.make_tensor_value_info("input_12", TensorProto.FLOAT, ["N", 256, 256, 3])],
         [helper.make_tensor_value_info("Identity", TensorProto.FLOAT, ["N", values]),
          helper.make_tensor_value_info("Identity_1", TensorProto.FLOAT, ["N", 1])], inits, path)


def blendshapes(path, rng, count=52):
    a = (rng.standard_normal((292, count)) * 2e-4).astype(np.float32)
    b = rng.uniform(0.2, 0.8, (count,)).astype(np.float32)
    inits = {"A": a, "B": b, "flat": np.array([1, 292], np.int64)}
    nodes = [
        helper.make_node("Reshape", ["input_points", "flat"], ["x"]),
        helper.make_node("MatMul", ["x", "A"], ["ax"]),
        helper.make_node("Add", ["ax", "B"], ["Identity"]),
    ]
    save(nodes, "blendshapes", [helper.make_tensor_value_info("input_points", TensorProto.FLOAT, [1, 146, 2])],
         [helper.make_tensor_value_info("Identity", TensorProto.FLOAT, [1, count])], inits, path)


def embedder(path, rng):
    q, _ = np.linalg.qr(rng.standard_normal((128, 3)))
    inits = {"W": q.T.astype(np.float32)}
    nodes = [
        helper.make_node("ReduceMean", ["data"], ["mean"], axes=[2, 3], keepdims=0),
        helper.make_node("MatMul", ["mean", "W"], ["fc1"]),
    ]
    save(nodes, "sface", [helper.make_tensor_value_info("data", TensorProto.FLOAT, [1, 3, 112, 112])],
         [helper.make_tensor_value_info("fc1", TensorProto.FLOAT, [1, 128])], inits, path)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    rng = np.random.default_rng(58)
    detector(os.path.join(out, "yunet.onnx"))
    mesh(os.path.join(out, "face_landmarks_detector.onnx"))
    blendshapes(os.path.join(out, "face_blendshapes.onnx"), rng)
    embedder(os.path.join(out, "sface.onnx"), rng)
    for variant in ("short", "nan"):
        d = os.path.join(out, variant)
        os.makedirs(d, exist_ok=True)
        detector(os.path.join(d, "yunet.onnx"), variant)
        mesh(os.path.join(d, "face_landmarks_detector.onnx"), variant)
    blendshapes(os.path.join(out, "short", "face_blendshapes.onnx"), np.random.default_rng(1), 40)


if __name__ == "__main__":
    main()
