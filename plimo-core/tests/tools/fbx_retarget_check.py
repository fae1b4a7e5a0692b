# The reference for the take export onto a character FBX, run with Debian's python3:
#   fbx_retarget_check.py TAKE.json INPUT.json OUTPUT.json
# TAKE.json: the recorded bones (name, parent index or -1), every frame's 7 values per bone
# (position in metres, rotation x, y, z, w, in the take's left-handed frame), the scale of the
# child offsets, the take's expression names with their values per frame and, per shape key name,
# the expression it shows. INPUT.json and OUTPUT.json: what Blender read from the character and
# from the export (fbx_retarget_blender.py read).
# Works out every joint's world position with numpy/scipy forward kinematics (the take's frame to
# FBX's right-handed frame, then Y up to Blender's Z up) and prints one JSON line with the largest
# differences to Blender's pose, shape keys, meshes and rest pose.
import json
import sys

import numpy as np
from scipy.spatial.transform import Rotation


def main():
    take = json.load(open(sys.argv[1]))
    before = json.load(open(sys.argv[2]))
    after = json.load(open(sys.argv[3]))
    bones = take["bones"]
    out = {"joint": 0.0, "shape": 0.0, "vertices": 0.0, "rest": 0.0, "weights_equal": True, "materials_equal": True,
           "frames": len(after["frames"]), "joints_checked": 0, "shapes_checked": 0}
    for k, values in enumerate(take["frames"]):
        frame = after["frames"][k]
        world_p, world_r = [], []
        for i, b in enumerate(bones):
            v = values[7 * i:7 * i + 7]
            p = np.array([v[0], v[1], -v[2]])
            q = Rotation.from_quat([-v[3], -v[4], v[5], v[6]])
            if b["parent"] < 0:
                world_p.append(p)
                world_r.append(q)
            else:
                pp, pr = world_p[b["parent"]], world_r[b["parent"]]
                world_p.append(pp + pr.apply(p * take["child_scale"]))
                world_r.append(pr * q)
        for i, b in enumerate(bones):
            x, y, z = world_p[i]
            blender = np.array([x, -z, y])
            got = np.array(frame["heads"][b["name"]])
            out["joint"] = max(out["joint"], float(np.max(np.abs(blender - got))))
            out["joints_checked"] += 1
        for key, value in frame["shapes"].items():
            shape = key.split("/", 1)[1]
            want = take["shape_values"][k][take["shape_of"][shape]]
            out["shape"] = max(out["shape"], abs(value - want))
            out["shapes_checked"] += 1
    for name, mesh in before["meshes"].items():
        other = after["meshes"][name]
        d = np.abs(np.array(mesh["vertices"]) - np.array(other["vertices"]))
        out["vertices"] = max(out["vertices"], float(d.max()))
        out["weights_equal"] &= mesh["weights"] == other["weights"]
        out["materials_equal"] &= mesh["materials"] == other["materials"]
    for name, m in before["rest"].items():
        out["rest"] = max(out["rest"], float(np.max(np.abs(np.array(m) - np.array(after["rest"][name])))))
    out["actions"] = after["actions"]
    print(json.dumps(out))


main()
