#!/usr/bin/python3
# numpy reference for the Rigwise mesh code, written from the rules, run by the tests on files
# they write into a folder:
#   rigwise_check.py skin DIR       test poses and linear-blend skinning against mesh_pose_read
#   rigwise_check.py distances DIR  brute-force point-triangle distances against the proxy check
#   rigwise_check.py hands DIR      dominant bones, arm triangles and farthest-point hand lists
#   rigwise_check.py pvdm DIR       the preview block decoded with struct against the surfaces
# Prints "ok" or the first difference and exits 1.
import json
import math
import struct
import sys

import numpy as np

TURNS = [
    (1, "LowerArm.L", (1, 0, 0), 90), (1, "LowerArm.R", (1, 0, 0), 90),
    (2, "UpperArm.L", (0, 1, 0), -60), (2, "UpperArm.R", (0, 1, 0), 60),
    (3, "UpperLeg.L", (1, 0, 0), -70), (3, "UpperLeg.R", (1, 0, 0), -70),
    (3, "LowerLeg.L", (1, 0, 0), 100), (3, "LowerLeg.R", (1, 0, 0), 100),
    (4, "Spine", (0, 1, 0), 35), (4, "Chest", (0, 1, 0), 20),
]


def fail(msg):
    print(msg)
    sys.exit(1)


def load(path):
    with open(path) as f:
        return json.load(f)


def quat_matrix(q):
    x, y, z, w = np.asarray(q, dtype=float) / np.linalg.norm(q)
    return np.array([[1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)],
                     [2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)],
                     [2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)]])


def rodrigues(axis, angle):
    a = np.asarray(axis, dtype=float)
    a = a / np.linalg.norm(a)
    k = np.array([[0, -a[2], a[1]], [a[2], 0, -a[0]], [-a[1], a[0], 0]])
    return np.eye(3) + math.sin(angle) * k + (1 - math.cos(angle)) * k @ k


def test_pose(surface, parents, pose):
    roles = surface["roles"]
    rest = [quat_matrix(b["rotation"]) for b in surface["restBones"]]
    pos = [np.array(b["positionCm"], dtype=float) for b in surface["restBones"]]
    rot_out, pos_out = [], []
    for i, role in enumerate(roles):
        p = parents.get(role)
        pi = roles.index(p) if p in roles else -1
        if pi >= i:
            pi = -1
        if pi < 0:
            local, off = rest[i], pos[i]
        else:
            local, off = rest[pi].T @ rest[i], rest[pi].T @ (pos[i] - pos[pi])
        for n, r, axis, deg in TURNS:
            if n == pose and r == role:
                local = local @ rodrigues(rest[i].T @ np.array(axis, dtype=float), math.radians(deg))
                break
        if pi < 0:
            g, t = local, off
        else:
            g, t = rot_out[pi] @ local, rot_out[pi] @ off + pos_out[pi]
        rot_out.append(g)
        pos_out.append(t)
    return rot_out, pos_out


def skin(surface, rots, poss):
    out = []
    root = surface["root"]
    rest_root = np.array(surface["restBones"][root]["positionCm"], dtype=float)
    for mesh in surface["meshes"]:
        m = np.array(mesh["postMatrix"], dtype=float).reshape(3, 4)
        for v in mesh["vertices"]:
            p = np.zeros(3)
            for inf in v["influences"]:
                local = np.array(inf["localCm"], dtype=float)
                b = inf["bone"]
                if b < 0:
                    p += inf["weight"] * (local + poss[root] - rest_root)
                else:
                    p += inf["weight"] * (rots[b] @ local + poss[b])
            bone = mesh["postBone"]
            if bone != -2:
                p = m[:, :3] @ p + m[:, 3]
                if bone == -1:
                    p = p + poss[root] - rest_root
                else:
                    p = rots[bone] @ p + poss[bone]
            out.append(p)
    return np.array(out)


def check_skin(d):
    surface = load(d + "/surface.json")
    poses = load(d + "/poses.json")
    parents = poses["parents"]
    for pose in poses["poses"]:
        rots, poss = test_pose(surface, parents, pose["pose"])
        got_r = np.array(pose["rotations"]).reshape(-1, 4)
        got_p = np.array(pose["positions"]).reshape(-1, 3)
        for i in range(len(rots)):
            if np.abs(quat_matrix(got_r[i]) - rots[i]).max() > 1e-9 or np.abs(got_p[i] - poss[i]).max() > 1e-7:
                fail("pose %d bone %s differs" % (pose["pose"], surface["roles"][i]))
        want = skin(surface, [quat_matrix(q) for q in got_r], list(got_p))
        got = np.array(pose["vertices"])
        if got.shape != want.shape:
            fail("pose %d: %s vertices, want %s" % (pose["pose"], got.shape, want.shape))
        err = np.abs(got - want).max()
        if err > 1e-7:
            fail("pose %d: skinned vertices differ by %g" % (pose["pose"], err))


def point_triangle(p, a, b, c):
    # Squared distances and closest points of points p (n,3) to triangles (m,3 each), by regions
    # (Ericson, Real-Time Collision Detection 5.1.5), all pairs.
    p = p[:, None, :]
    ab, ac, ap = b - a, c - a, p - a
    d1, d2 = (ab * ap).sum(-1), (ac * ap).sum(-1)
    bp = p - b
    d3, d4 = (ab * bp).sum(-1), (ac * bp).sum(-1)
    cp = p - c
    d5, d6 = (ab * cp).sum(-1), (ac * cp).sum(-1)
    vc = d1 * d4 - d3 * d2
    vb = d5 * d2 - d1 * d6
    va = d3 * d6 - d5 * d4
    with np.errstate(divide="ignore", invalid="ignore"):
        denom = va + vb + vc
        v = vb / denom
        w = vc / denom
        q = a + ab * v[..., None] + ac * w[..., None]
        t_ab = d1 / (d1 - d3)
        q = np.where(((vc <= 0) & (d1 >= 0) & (d3 <= 0))[..., None], a + ab * t_ab[..., None], q)
        t_ac = d2 / (d2 - d6)
        q = np.where(((vb <= 0) & (d2 >= 0) & (d6 <= 0))[..., None], a + ac * t_ac[..., None], q)
        t_bc = (d4 - d3) / ((d4 - d3) + (d5 - d6))
        q = np.where(((va <= 0) & ((d4 - d3) >= 0) & ((d5 - d6) >= 0))[..., None], b + (c - b) * t_bc[..., None], q)
    q = np.where(((d1 <= 0) & (d2 <= 0))[..., None], a, q)
    q = np.where(((d3 >= 0) & (d4 <= d3))[..., None], b, q)
    q = np.where(((d6 >= 0) & (d5 <= d6))[..., None], c, q)
    return np.sqrt(((p - q) ** 2).sum(-1))


def samples(pos, tris, base):
    t = np.array(tris, dtype=np.int64).reshape(-1, 3) + base
    a, b, c = pos[t[:, 0]], pos[t[:, 1]], pos[t[:, 2]]
    return np.concatenate([a, b, c, (a + b) / 2, (b + c) / 2, (a + c) / 2, (a + b + c) / 3]), t.shape[0]


def check_distances(d):
    data = load(d + "/distances.json")
    tol = data["tolerances"]
    violations, max_distance, flagged = 0, 0.0, {}
    starts = lambda meshes: np.cumsum([0] + [len(m["vertices"]) for m in meshes])[:-1]
    char, proxy = load(d + "/surface.json"), load(d + "/proxy.json")
    cb, pb = starts(char["meshes"]), starts(proxy["meshes"])
    for pose in data["poses"]:
        cpos, ppos = np.array(pose["character"]), np.array(pose["proxy"])
        for o, (cm, pm) in enumerate(zip(char["meshes"], proxy["meshes"])):
            mark = flagged.setdefault(cm["nodeId"], set())
            for pts_mesh, pts_pos, base, tgt_mesh, tgt_pos, tbase, regions, hit_back in (
                    (cm, cpos, cb[o], pm, ppos, pb[o], data["regions"][o][0], False),
                    (pm, ppos, pb[o], cm, cpos, cb[o], data["regions"][o][1], True)):
                pts, _ = samples(pts_pos, pts_mesh["triangles"], base)
                tt = np.array(tgt_mesh["triangles"], dtype=np.int64).reshape(-1, 3) + tbase
                dist = point_triangle(pts, tgt_pos[tt[:, 0]], tgt_pos[tt[:, 1]], tgt_pos[tt[:, 2]])
                best = dist.min(1)
                hit = dist.argmin(1)
                for k in range(len(pts)):
                    t = k % len(regions)
                    limit = tol[regions[t]]
                    found = best[k] <= 1e6
                    if found:
                        max_distance = max(max_distance, best[k])
                    if found and best[k] <= limit + 1e-7:
                        continue
                    violations += 1
                    tri = pts_mesh["triangles"][3 * t:3 * t + 3]
                    mark.update(pts_mesh["vertices"][i]["sourceVertex"] for i in tri)
                    if hit_back and found:
                        tri = tgt_mesh["triangles"][3 * hit[k]:3 * hit[k] + 3]
                        mark.update(tgt_mesh["vertices"][i]["sourceVertex"] for i in tri)
    report = data["report"]
    if violations != report["violations"]:
        fail("violations %d, the check says %d" % (violations, report["violations"]))
    if abs(max_distance - report["maxDistance"]) > 1e-9:
        fail("max distance %r, the check says %r" % (max_distance, report["maxDistance"]))
    if report["passed"] != (violations == 0):
        fail("passed differs")
    got = {k: set(v) for k, v in report["flagged"].items()}
    if got != flagged:
        fail("flagged vertices differ: %r" % ({k: sorted(flagged[k] ^ got.get(k, set())) for k in flagged}))


def check_hands(d):
    surface = load(d + "/surface.json")
    got = load(d + "/hands.json")
    roles = surface["roles"]
    left, right, lrest, rrest, body_tris = [], [], [], [], 0
    base = 0
    for mesh in surface["meshes"]:
        arm = []
        for i, v in enumerate(mesh["vertices"]):
            w = np.array([inf["weight"] for inf in v["influences"]])
            bone = v["influences"][int(np.argmax(w))]["bone"]
            role = roles[bone] if 0 <= bone < len(roles) else ""
            if role == "Hand.L":
                left.append(base + i)
                lrest.append(v["restCm"])
            elif role == "Hand.R":
                right.append(base + i)
                rrest.append(v["restCm"])
            arm.append(role.startswith(("Shoulder.", "UpperArm.", "LowerArm.", "Hand.")))
        t = np.array(mesh["triangles"]).reshape(-1, 3)
        body_tris += int((~np.array(arm)[t].any(1)).sum()) if len(t) else 0
        base += len(mesh["vertices"])

    def fps(idx, rest):
        p = np.array(rest)
        first = int(np.argmin(((p - p.mean(0)) ** 2).sum(1)))
        chosen = [first]
        dist = np.full(len(p), np.inf)
        while len(chosen) < min(len(p), 32):
            dist = np.minimum(dist, ((p - p[chosen[-1]]) ** 2).sum(1))
            dist[chosen] = -1
            chosen.append(int(np.argmax(dist)))
        return [idx[c] for c in chosen]

    if fps(left, lrest) != got["left"]:
        fail("left hand list differs: %r vs %r" % (fps(left, lrest), got["left"]))
    if fps(right, rrest) != got["right"]:
        fail("right hand list differs")
    if body_tris != got["bodyTriangles"]:
        fail("body triangles %d, contact mesh %d" % (body_tris, got["bodyTriangles"]))


def check_pvdm(d):
    surface = load(d + "/display_surface.json")
    with open(d + "/display.bin", "rb") as f:
        blob = f.read()
    roles = surface["roles"]
    f32 = lambda x: struct.unpack("<f", struct.pack("<f", x))[0]
    verts, tris, morph_entries, ranges, materials = [], [], [], [], []
    for mesh in surface["meshes"]:
        keys, kept, remap = {}, [], []
        for v in mesh["vertices"]:
            key = json.dumps([v["restCm"], [(i["bone"], i["weight"]) for i in v["influences"]],
                              v.get("morphs", []), v.get("material")])
            if key not in keys:
                keys[key] = len(kept)
                kept.append(v)
            remap.append(keys[key])
        counts = {}
        for v in kept:
            if v.get("material") is not None:
                counts[v["material"]] = counts.get(v["material"], 0) + 1
        dominant = min(counts, key=lambda m: (-counts[m], m)) if counts else None
        base = len(verts)
        for v in kept:
            ranges.append((len(morph_entries), len(v.get("morphs", []))))
            m = v.get("material")
            materials.append(-1.0 if m is None else -2.0 if m == dominant else float(m))
            for shape, off in v.get("morphs", []):
                morph_entries.append((*off, float(shape)))
            verts.append(v)
        tris.extend(base + remap[i] for i in mesh["triangles"])
    V, I, R, M = len(verts), len(tris), len(surface["restBones"]), len(morph_entries)
    text = "\n".join(roles).encode()
    if len(blob) != 32 + 92 * V + 4 * I + 16 * R + 16 * M + len(text):
        fail("length %d for V=%d I=%d R=%d M=%d" % (len(blob), V, I, R, M))
    magic, version, bones, root, v_count, i_count = struct.unpack_from("<4sIIIII", blob, 0)
    if (magic, version, bones, root, v_count, i_count) != (b"PVDM", 2, len(roles), surface["root"], V, I):
        fail("header differs")
    at = 24
    pos = struct.unpack_from("<%df" % (12 * V), blob, at)
    at += 48 * V
    wts = struct.unpack_from("<%df" % (4 * V), blob, at)
    at += 16 * V
    bns = struct.unpack_from("<%df" % (4 * V), blob, at)
    at += 16 * V
    for n, v in enumerate(verts):
        infl = v["influences"]
        for j in range(4):
            if j < len(infl):
                want_p = [f32(c) for c in infl[j]["localCm"]]
                want_w, want_b = f32(infl[j]["weight"]), float(infl[j]["bone"] if infl[j]["bone"] >= 0 else root)
            else:
                want_p, want_w, want_b = [0.0] * 3, 0.0, 0.0
            if list(pos[12 * n + 3 * j:12 * n + 3 * j + 3]) != want_p or wts[4 * n + j] != want_w or bns[4 * n + j] != want_b:
                fail("vertex %d slot %d differs" % (n, j))
    if list(struct.unpack_from("<%dI" % I, blob, at)) != tris:
        fail("triangles differ")
    at += 4 * I
    rot = struct.unpack_from("<%df" % (4 * R), blob, at)
    if list(rot) != [f32(c) for b in surface["restBones"] for c in b["rotation"]]:
        fail("rest rotations differ")
    at += 16 * R
    if struct.unpack_from("<I", blob, at)[0] != M:
        fail("morph count differs")
    at += 4
    if list(struct.unpack_from("<%df" % (2 * V), blob, at)) != [float(x) for r in ranges for x in r]:
        fail("morph ranges differ")
    at += 8 * V
    if list(struct.unpack_from("<%df" % (4 * M), blob, at)) != [f32(x) for e in morph_entries for x in e]:
        fail("morph entries differ")
    at += 16 * M
    (length,) = struct.unpack_from("<I", blob, at)
    at += 4
    if blob[at:at + length] != text:
        fail("role text differs")
    at += length
    if list(struct.unpack_from("<%df" % V, blob, at)) != materials:
        fail("materials differ")


def main():
    what, d = sys.argv[1], sys.argv[2]
    {"skin": check_skin, "distances": check_distances, "hands": check_hands, "pvdm": check_pvdm}[what](d)
    print("ok")


main()
