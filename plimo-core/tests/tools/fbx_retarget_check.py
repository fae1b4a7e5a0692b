# The reference for the take export onto a character FBX, run with Debian's python3:
#   fbx_retarget_check.py TAKE.json INPUT.json OUTPUT.json [ASSIMP.assxml]
# TAKE.json: the recorded bones (name in the character, parent index or -1), every frame's 7
# values per bone (position in metres, rotation x, y, z, w, in the take's left-handed frame), the
# scale of the child offsets, the character's unit (centimetres per file unit), and, when the take
# has a face, per frame the values of the expressions that the character's shape keys show
# (shape_of: key name to index).
# INPUT.json and OUTPUT.json: what Blender read from the character and from the export
# (fbx_retarget_blender.py read). ASSIMP.assxml: assimp's dump of the export, for the hips' raw
# keys.
# Works out every joint's world position with numpy/scipy forward kinematics: the take's frame to
# a right-handed one with x mirrored (as Unity and the self-retargeting solver take a character
# file's axes, y up and z to the front), then y up to Blender's z up. Prints one JSON line with
# the largest differences to Blender's pose, to the hips' raw keys, the shape keys, meshes and rest.
import json
import sys
import xml.etree.ElementTree as ElementTree

import numpy as np
from scipy.spatial.transform import Rotation


def to_blender(v):
    x, y, z = v
    return np.array([x, -z, y])


def main():
    take = json.load(open(sys.argv[1]))
    before = json.load(open(sys.argv[2]))
    after = json.load(open(sys.argv[3]))
    bones = take["bones"]
    out = {"joint": 0.0, "shape": 0.0, "vertices": 0.0, "rest": 0.0, "weights_equal": True, "materials_equal": True,
           "frames": len(after["frames"]), "joints_checked": 0, "shapes_checked": 0}
    hips_path = []
    for k, values in enumerate(take["frames"]):
        frame = after["frames"][k]
        world_p, world_r = [], []
        for i, b in enumerate(bones):
            v = values[7 * i:7 * i + 7]
            p = np.array([-v[0], v[1], v[2]])
            q = Rotation.from_quat([v[3], -v[4], -v[5], v[6]])
            if b["parent"] < 0:
                world_p.append(p)
                world_r.append(q)
            else:
                pp, pr = world_p[int(b["parent"])], world_r[int(b["parent"])]
                world_p.append(pp + pr.apply(p * take["child_scale"]))
                world_r.append(pr * q)
        hips_path.append(to_blender(world_p[0]))
        for i, b in enumerate(bones):
            got = np.array(frame["heads"][b["name"]])
            out["joint"] = max(out["joint"], float(np.max(np.abs(to_blender(world_p[i]) - got))))
            out["joints_checked"] += 1
        for key, value in frame["shapes"].items() if "shape_values" in take else ():
            shape = key.split("/", 1)[1]
            want = take["shape_values"][k][int(take["shape_of"][shape])]
            out["shape"] = max(out["shape"], abs(value - want))
            out["shapes_checked"] += 1
    if len(sys.argv) > 4:
        # Blender's frame of the armature is the file's own for a Blender character: the keys are
        # the hips' place in it, in the file's unit.
        root = ElementTree.parse(sys.argv[4]).getroot()
        keys = []
        for anim in root.iter("NodeAnim"):
            if anim.get("node") == bones[0]["name"]:
                for key in anim.iter("PositionKey"):
                    keys.append([float(x) for x in key.text.split()])
        out["raw_keys"] = len(keys)
        out["raw"] = max((float(np.max(np.abs(np.array(key) * take["unit"] / 100 - want))) for key, want in
                          zip(keys, hips_path)), default=float("inf"))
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
