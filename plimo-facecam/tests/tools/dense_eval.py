#!/usr/bin/env python3
"""What numpy says make_models.py's dense.onnx gives for an input: reads the model's weights with
onnx, the input as little-endian float32 [2, 4] from a file, prints {"cls_8": [...], "bbox_8": [...]}."""
import json
import sys

import numpy as np
import onnx
from onnx import numpy_helper


def main():
    model = onnx.load(sys.argv[1])
    weights = {t.name: numpy_helper.to_array(t) for t in model.graph.initializer}
    x = np.fromfile(sys.argv[2], dtype="<f4").reshape(2, 4)
    bbox = x @ weights["W"]
    cls = 1.0 / (1.0 + np.exp(-(bbox + weights["B"])))
    print(json.dumps({"cls_8": cls.flatten().tolist(), "bbox_8": bbox.flatten().tolist()}))


if __name__ == "__main__":
    main()
