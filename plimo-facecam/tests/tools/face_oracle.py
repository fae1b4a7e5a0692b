#!/usr/bin/env python3
"""numpy's answers for the face tracker's stages, to compare the C++ stages with.

Usage: face_oracle.py MODELS_DIR REQUESTS.json ANSWERS.json. REQUESTS is a list of objects, each
with "op" and its arguments; frames are raw rgb24 files ("frame", "w", "h"). The model weights are
read from the .onnx files with onnx; every formula is written here from the stages' description,
not taken from the C++ code. Ops:

  warp     {m, ow, oh, planar, scale, swap}: the bilinear sampler (pixel centres, zeros outside)
  warp_cv  the same through OpenCV's warpAffine (its corner-based matrix converted)
  detect   the detector's boxes after score threshold 0.6 and suppression at 0.3
  nms      {boxes: [[x, y, w, h, score], ...], threshold}: the kept indices
  mesh     {rois: [[cx, cy, size, angle], ...]}: points and presence per region
  blend    {points}: the 52 model outputs
  embed    {five}: the unit-length embedding
  pose     {points}: Umeyama's similarity of the canonical points (numpy's SVD): quaternion x, y,
           z, w (scipy), scale, centre
  features {points, quat, scale, blend}: the refinement's 490 features
  refine   {model (path), x}: the network's refined 52 values
  euro     {min_cutoff, beta, d_cutoff, steps: [[x, dt, scale], ...]}: One Euro outputs
"""
import json
import math
import os
import sys

import numpy as np
import onnx
from onnx import numpy_helper

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from face_tables import BLEND_SUBSET, CANONICAL, POSE_RIGID  # noqa: E402

TEMPLATE_MEAN = np.array([56.02616, 71.90078])
TEMPLATE = np.array([(-17.73156, -20.20448), (17.505638, -20.39938), (-0.0009613037, -0.16417694),
                     (-14.47686, 20.464722), (14.703735, 20.303322)])


def weights(models, name):
    m = onnx.load(os.path.join(models, name))
    return {t.name: numpy_helper.to_array(t) for t in m.graph.initializer}


def frame_of(req):
    data = np.fromfile(req["frame"], dtype=np.uint8)
    return data.reshape(req["h"], req["w"], 3).astype(np.float64)


def warp(img, m, ow, oh):
    """[oh, ow, 3]: bilinear samples at the matrix's images of the output pixel centres."""
    h, w = img.shape[:2]
    # Positions are 32-bit floats, as the stages compute them; the blend is done in 64 bits.
    f = np.float32
    m = [f(v) for v in m]
    jj, ii = np.meshgrid(np.arange(ow, dtype=f) + f(0.5), np.arange(oh, dtype=f) + f(0.5))
    # Each row's part first, then the column's: m00 (j + 0.5) + (m01 (i + 0.5) + m02 - 0.5).
    sx = m[0] * jj + (m[1] * ii + m[2] - f(0.5))
    sy = m[3] * jj + (m[4] * ii + m[5] - f(0.5))
    x0 = np.floor(sx).astype(np.int64)
    y0 = np.floor(sy).astype(np.int64)
    fx = (sx - x0.astype(f)).astype(np.float64)[..., None]
    fy = (sy - y0.astype(f)).astype(np.float64)[..., None]

    def at(x, y):
        inside = (x >= 0) & (y >= 0) & (x < w) & (y < h)
        v = img[np.clip(y, 0, h - 1), np.clip(x, 0, w - 1)]
        return v * inside[..., None]

    a, b, c, e = at(x0, y0), at(x0 + 1, y0), at(x0, y0 + 1), at(x0 + 1, y0 + 1)
    return ((1 - fx) * a + fx * b) * (1 - fy) + ((1 - fx) * c + fx * e) * fy


def lay_out(v, planar, scale, swap):
    if swap:
        v = v[..., ::-1]
    v = v * scale
    return np.transpose(v, (2, 0, 1)) if planar else v


def warp_cv(img, m, ow, oh):
    import cv2
    # OpenCV samples dst(x, y) at M (x, y, 1) with pixel centres on integers.
    mm = np.array([[m[0], m[1], 0.5 * m[0] + 0.5 * m[1] + m[2] - 0.5],
                   [m[3], m[4], 0.5 * m[3] + 0.5 * m[4] + m[5] - 0.5]])
    return cv2.warpAffine(img.astype(np.float32), mm, (ow, oh), flags=cv2.INTER_LINEAR | cv2.WARP_INVERSE_MAP,
                          borderMode=cv2.BORDER_CONSTANT, borderValue=0).astype(np.float64)


def iou(a, b):
    iw = max(0.0, min(a[0] + a[2], b[0] + b[2]) - max(a[0], b[0]))
    ih = max(0.0, min(a[1] + a[3], b[1] + b[3]) - max(a[1], b[1]))
    inter = iw * ih
    den = a[2] * a[3] + b[2] * b[3] - inter
    return inter / den if den > 0 else 0.0


def nms(boxes, threshold):
    order = sorted(range(len(boxes)), key=lambda i: -boxes[i][4])  # sorted() is stable
    kept = []
    for i in order:
        if all(iou(boxes[i], boxes[k]) < threshold for k in kept):
            kept.append(i)
    return kept


def detect(models, req):
    img = frame_of(req)
    h, w = img.shape[:2]
    s = 640
    scale = min(s / w, s / h)
    inp = warp(img, [1 / scale, 0, 0, 0, 1 / scale, 0], s, s)  # R, G, B; the model's max ignores order
    bright = inp.max(axis=2) / 255.0
    pad = np.pad(bright, 32)
    n = s // 32
    wts = weights(models, "yunet.onnx")
    bbox = wts["bbox32c"].reshape(-1, 4)[0]
    kps = wts["kps32c"].reshape(-1, 10)[0]
    boxes = []
    for row in range(n):
        for col in range(n):
            cls = pad[row * 32:row * 32 + 96, col * 32:col * 32 + 96].mean()
            score = math.sqrt(min(max(cls, 0), 1) ** 2)
            if score < 0.6:
                continue
            bw = math.exp(bbox[2]) * 32
            bh = math.exp(bbox[3]) * 32
            x = ((col + bbox[0]) * 32 - bw / 2) / scale
            y = ((row + bbox[1]) * 32 - bh / 2) / scale
            pts = []
            for k in range(5):
                pts += [(col + kps[2 * k]) * 32 / scale, (row + kps[2 * k + 1]) * 32 / scale]
            boxes.append([x, y, bw / scale, bh / scale] + pts + [score])
    kept = nms([b[:4] + [b[14]] for b in boxes], 0.3)
    return [boxes[i] for i in kept]


def mesh(models, req):
    img = frame_of(req)
    canon = weights(models, "face_landmarks_detector.onnx")["canon"].reshape(478, 3).astype(np.float64)
    out = []
    for cx, cy, size, angle in req["rois"]:
        t = size / 256
        c, s = math.cos(angle), math.sin(angle)
        m = [c * t, -s * t, cx - (128 * c * t - 128 * s * t), s * t, c * t, cy - (128 * s * t + 128 * c * t)]
        crop = warp(img, m, 256, 256) / 255.0
        b = crop.max(axis=2)
        mass = b.sum()
        xs = np.arange(256) + 0.5
        mx = (b * xs[None, :]).sum() / (mass + 1e-6)
        my = (b * xs[:, None]).sum() / (mass + 1e-6)
        pts = canon + np.array([mx - 128, my - 128, 0])
        x, y = pts[:, 0] - 128, pts[:, 1] - 128
        fr = np.stack([cx + t * (c * x - s * y), cy + t * (s * x + c * y), pts[:, 2] * t], axis=1)
        logit = 20 * (mass / 65536 - 0.2)
        out.append({"points": fr.flatten().tolist(), "presence": 1 / (1 + math.exp(-logit))})
    return out


def blend(models, req):
    p = np.array(req["points"]).reshape(-1, 3)
    x = np.array([[p[k, 0], p[k, 1]] for k in BLEND_SUBSET]).reshape(1, 292)
    wts = weights(models, "face_blendshapes.onnx")
    return (x @ wts["A"].astype(np.float64) + wts["B"]).flatten().tolist()


def embed(models, req):
    img = frame_of(req)
    p = np.array(req["five"]).reshape(5, 2)
    mean = p.mean(axis=0)
    d = p - mean
    # Least-squares rotation and scale (no reflection) from the template offsets to the points.
    norm = (TEMPLATE ** 2).sum()
    c = (TEMPLATE[:, 0] * d[:, 0] + TEMPLATE[:, 1] * d[:, 1]).sum() / norm
    s = (TEMPLATE[:, 0] * d[:, 1] - TEMPLATE[:, 1] * d[:, 0]).sum() / norm
    m = [c, -s, mean[0] - (TEMPLATE_MEAN[0] * c - TEMPLATE_MEAN[1] * s),
         s, c, mean[1] - (TEMPLATE_MEAN[0] * s + TEMPLATE_MEAN[1] * c)]
    crop = warp(img, m, 112, 112)
    v = crop.mean(axis=(0, 1)) @ weights(models, "sface.onnx")["W"].astype(np.float64)
    return (v / max(np.linalg.norm(v), 1e-9)).tolist()


def pose(req):
    p = np.array(req["points"]).reshape(-1, 3)
    obs = np.array([[p[k, 0], -p[k, 1], -p[k, 2]] for k in POSE_RIGID])
    can = np.array([CANONICAL[k] for k in POSE_RIGID])
    om, cm = obs.mean(axis=0), can.mean(axis=0)
    cov = (obs - om).T @ (can - cm) / len(POSE_RIGID)
    sigma2 = ((can - cm) ** 2).sum() / len(POSE_RIGID)
    u, d, vt = np.linalg.svd(cov)
    sgn = np.diag([1.0, 1.0, np.sign(np.linalg.det(u) * np.linalg.det(vt))])
    r = u @ sgn @ vt
    from scipy.spatial.transform import Rotation
    q = Rotation.from_matrix(r).as_quat()
    return {"quat": q.tolist(), "scale": float(np.trace(np.diag(d) @ sgn) / sigma2),
            "center": [float(om[0]), float(-om[1])], "det": float(np.linalg.det(r))}


def features(req):
    p = np.array(req["points"]).reshape(-1, 3)
    P = p * np.array([1, -1, -1])
    c_obs = P[POSE_RIGID].mean(axis=0)
    c_can = np.array([CANONICAL[k] for k in POSE_RIGID]).mean(axis=0)
    from scipy.spatial.transform import Rotation
    inv = Rotation.from_quat(req["quat"]).inv()
    s = max(req["scale"], 1e-6)
    out = []
    for k in BLEND_SUBSET[:136]:
        out += list(inv.apply(P[k] - c_obs) / s + c_can - np.array(CANONICAL[k]))
    for k in range(468, 478):
        if k >= len(p):
            out += [0.0, 0.0, 0.0]
            continue
        ref = np.array([-3.1511455, 2.6246181, 3.4656630]) if k < 473 else np.array([3.1511455, 2.6246181, 3.4656630])
        out += list(inv.apply(P[k] - c_obs) / s + c_can - ref)
    out += [min(1.0, max(0.0, b)) for b in req["blend"]]
    return out


def refine(req):
    with open(req["model"]) as f:
        model = json.load(f)
    x = np.array(req["x"], np.float64)
    z = (x - np.array(model["in_mean"])) / np.maximum(np.array(model["in_std"]), 1e-6)
    for layer in model["layers"]:
        z = np.array(layer["w"]) @ z + np.array(layer["b"])
        if layer["act"] == "relu":
            z = np.maximum(z, 0)
    return np.clip(x[438:490] + z, 0, 1).tolist()


def euro(req):
    prev, dx_prev, primed, out = 0.0, 0.0, False, []
    for x, dt, scale in req["steps"]:
        dt = max(dt, 1e-4)
        y = x
        if primed:
            a_d = 1 / (1 + (1 / (2 * math.pi * req["d_cutoff"])) / dt)
            dx = a_d * (x - prev) / dt + (1 - a_d) * dx_prev
            dx_prev = dx
            cutoff = (req["min_cutoff"] + req["beta"] * abs(dx)) * scale
            a = 1 / (1 + (1 / (2 * math.pi * cutoff)) / dt)
            y = a * x + (1 - a) * prev
        primed, prev = True, y
        out.append(y)
    return out


def answer(models, req):
    op = req["op"]
    if op in ("warp", "warp_cv"):
        fn = warp if op == "warp" else warp_cv
        v = fn(frame_of(req), req["m"], req["ow"], req["oh"])
        return lay_out(v, req["planar"], req["scale"], req["swap"]).flatten().tolist()
    if op == "detect":
        return detect(models, req)
    if op == "nms":
        return nms(req["boxes"], req["threshold"])
    if op == "mesh":
        return mesh(models, req)
    if op == "blend":
        return blend(models, req)
    if op == "embed":
        return embed(models, req)
    if op == "pose":
        return pose(req)
    if op == "features":
        return features(req)
    if op == "refine":
        return refine(req)
    if op == "euro":
        return euro(req)
    raise SystemExit("unknown op " + op)


def main():
    models, requests, answers = sys.argv[1:4]
    with open(requests) as f:
        reqs = json.load(f)
    with open(answers, "w") as f:
        json.dump([answer(models, r) for r in reqs], f)


if __name__ == "__main__":
    main()
