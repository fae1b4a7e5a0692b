# proxy_distance_check.py FILE: FILE holds {"meshes": [{"points": [[x, y, z], ...], "limits":
# [cm per point], "proxies": [{"positions": [[x, y, z], ...], "triangles": [[a, b, c], ...]}, ...]}]}.
# For every mesh and proxy prints the share of points farther than their limit + 1e-7 from the
# proxy's surface and the largest excess over the limit (1e30 when some point has no triangle
# within reach): {"shares": [[share per proxy], ...], "worst": [[cm per proxy], ...]}. Every
# triangle that can be within the largest limit of a point (bounding spheres on a k-d tree) is
# measured exactly, point against triangle.
import json
import sys

import numpy as np
from scipy.spatial import cKDTree


def pair_distances(p, a, b, c):
    """Distance of every point p[i] to the triangle (a[i], b[i], c[i]) (Ericson's regions)."""
    ab, ac, ap = b - a, c - a, p - a
    d1 = np.einsum("ij,ij->i", ap, ab)
    d2 = np.einsum("ij,ij->i", ap, ac)
    bp = p - b
    d3 = np.einsum("ij,ij->i", bp, ab)
    d4 = np.einsum("ij,ij->i", bp, ac)
    cp = p - c
    d5 = np.einsum("ij,ij->i", cp, ab)
    d6 = np.einsum("ij,ij->i", cp, ac)
    va = d3 * d6 - d5 * d4
    vb = d5 * d2 - d1 * d6
    vc = d1 * d4 - d3 * d2
    with np.errstate(divide="ignore", invalid="ignore"):
        denom = va + vb + vc
        q = a + (vb / denom)[:, None] * ab + (vc / denom)[:, None] * ac
        e_ab = (vc <= 0) & (d1 >= 0) & (d3 <= 0)
        q = np.where(e_ab[:, None], a + (d1 / (d1 - d3))[:, None] * ab, q)
        e_ac = (vb <= 0) & (d2 >= 0) & (d6 <= 0)
        q = np.where(e_ac[:, None], a + (d2 / (d2 - d6))[:, None] * ac, q)
        e_bc = (va <= 0) & ((d4 - d3) >= 0) & ((d5 - d6) >= 0)
        q = np.where(e_bc[:, None], b + ((d4 - d3) / ((d4 - d3) + (d5 - d6)))[:, None] * (c - b), q)
    q = np.where(((d1 <= 0) & (d2 <= 0))[:, None], a, q)
    q = np.where(((d3 >= 0) & (d4 <= d3))[:, None], b, q)
    q = np.where(((d6 >= 0) & (d5 <= d6))[:, None], c, q)
    d = np.linalg.norm(p - q, axis=1)
    return np.where(np.isfinite(d), d, np.inf)


def closest_distances(points, tri, reach):
    """Distance of every point to the nearest triangle, exact wherever it is below reach (inf
    beyond): only triangles whose bounding sphere comes within reach of a point can be nearer
    than reach, and those are all measured exactly."""
    centres = tri.mean(axis=1)
    radius = np.linalg.norm(tri - centres[:, None, :], axis=2).max()
    tree = cKDTree(centres)
    out = np.full(len(points), np.inf)
    for start in range(0, len(points), 4096):
        chunk = points[start:start + 4096]
        near = tree.query_ball_point(chunk, radius + reach)
        counts = np.fromiter((len(n) for n in near), dtype=np.int64, count=len(near))
        if counts.sum() == 0:
            continue
        owner = np.repeat(np.arange(len(chunk)), counts)
        cand = np.concatenate([np.asarray(n, dtype=np.int64) for n in near if n])
        d = pair_distances(chunk[owner], tri[cand, 0], tri[cand, 1], tri[cand, 2])
        best = np.full(len(chunk), np.inf)
        np.minimum.at(best, owner, d)
        out[start:start + len(chunk)] = best
    return out


def main():
    doc = json.load(open(sys.argv[1]))
    shares, worst = [], []
    for mesh in doc["meshes"]:
        points = np.asarray(mesh["points"], dtype=np.float64).reshape(-1, 3)
        limits = np.asarray(mesh["limits"], dtype=np.float64)
        row_s, row_w = [], []
        for proxy in mesh["proxies"]:
            pos = np.asarray(proxy["positions"], dtype=np.float64).reshape(-1, 3)
            tris = np.asarray(proxy["triangles"], dtype=np.int64).reshape(-1, 3)
            if len(points) == 0:
                row_s.append(0.0)
                row_w.append(0.0)
                continue
            if len(tris) == 0:
                row_s.append(1.0)
                row_w.append(1e30)
                continue
            d = closest_distances(points, pos[tris], float(limits.max()) + 1e-6)
            far = d > limits + 1e-7
            row_s.append(float(far.mean()))
            row_w.append(min(float((d - limits).max()), 1e30))
        shares.append(row_s)
        worst.append(row_w)
    json.dump({"shares": shares, "worst": worst}, sys.stdout)


main()
