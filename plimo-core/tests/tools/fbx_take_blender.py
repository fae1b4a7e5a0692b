# Blender as the outside peer of the take export to FBX, run as
#   blender -b --factory-startup --python fbx_take_blender.py -- FILE.fbx:KEYS ...
# Imports each file into an empty scene and writes FILE.fbx.json: the scene's frame rate, the
# armature's bones with their parents, and for frames 1 to KEYS every bone's world position (in
# metres) and world rotation matrix, rows first.
import json
import sys

import bpy


def pose_of(path, keys):
    bpy.ops.wm.read_factory_settings(use_empty=True)
    bpy.ops.import_scene.fbx(filepath=path)
    scene = bpy.context.scene
    armatures = [o for o in scene.objects if o.type == "ARMATURE"]
    out = {
        "fps": scene.render.fps / scene.render.fps_base,
        "armatures": len(armatures),
        "bones": {},
        "frames": [],
        "actions": [a.name for a in bpy.data.actions],
    }
    if not armatures:
        return out
    arm = armatures[0]
    out["bones"] = {b.name: (b.parent.name if b.parent else None) for b in arm.data.bones}
    for frame in range(1, keys + 1):
        scene.frame_set(frame)
        pose = {}
        for pb in arm.pose.bones:
            m = arm.matrix_world @ pb.matrix
            r = m.to_3x3().normalized()
            pose[pb.name] = [m.translation.x, m.translation.y, m.translation.z] + [r[i][j] for i in range(3) for j in range(3)]
        out["frames"].append(pose)
    return out


def main():
    args = sys.argv[sys.argv.index("--") + 1 :]
    for arg in args:
        path, keys = arg.rsplit(":", 1)
        with open(path + ".json", "w") as f:
            json.dump(pose_of(path, int(keys)), f)


main()
