#!/usr/bin/env python3
"""Writes tiny ONNX models and what numpy says they give for a fixed input.

dense.onnx: input "x" float [2, 4]; outputs "cls_8" = sigmoid(x @ W + b), "bbox_8" = x @ W and
"idx" = argmax(cls_8, axis 1) as int64. expected.json holds the input and numpy's outputs.
"""
import json
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper


def main():
    out = sys.argv[1]
    rng = np.random.default_rng(7)
    w = rng.standard_normal((4, 3)).astype(np.float32)
    b = rng.standard_normal((3,)).astype(np.float32)
    x = rng.standard_normal((2, 4)).astype(np.float32)

    nodes = [
        helper.make_node("MatMul", ["x", "W"], ["bbox_8"]),
        helper.make_node("Add", ["bbox_8", "B"], ["z"]),
        helper.make_node("Sigmoid", ["z"], ["cls_8"]),
        helper.make_node("ArgMax", ["cls_8"], ["idx"], axis=1, keepdims=0),
    ]
    graph = helper.make_graph(
        nodes, "dense",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [2, 4])],
        [helper.make_tensor_value_info("cls_8", TensorProto.FLOAT, [2, 3]),
         helper.make_tensor_value_info("bbox_8", TensorProto.FLOAT, [2, 3]),
         helper.make_tensor_value_info("idx", TensorProto.INT64, [2])],
        initializer=[numpy_helper.from_array(w, "W"), numpy_helper.from_array(b, "B")])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 7
    onnx.checker.check_model(model)
    onnx.save(model, os.path.join(out, "dense.onnx"))

    bbox = x @ w
    cls = 1.0 / (1.0 + np.exp(-(bbox + b)))
    with open(os.path.join(out, "expected.json"), "w") as f:
        json.dump({"x": x.flatten().tolist(), "cls_8": cls.flatten().tolist(),
                   "bbox_8": bbox.flatten().tolist(), "idx": np.argmax(cls, axis=1).tolist()}, f)


if __name__ == "__main__":
    main()
