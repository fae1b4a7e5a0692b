# Blender as the outside reader of the BVH export, run as
#   blender -b --factory-startup --python bvh_blender.py -- FILE.bvh OUT.json FRAME...
# Imports the file as Blender's importer does by default (Y up becomes Z up, one unit per BVH
# unit) and writes OUT.json: for each chosen BVH frame (0 first), every bone's head in world
# space, {"<frame>": {"<bone>": [x, y, z], ...}, ...}.
import builtins
import json
import sys

import bpy
from io_anim_bvh import import_bvh


def open_text(path, mode="r", *args, **kwargs):
    # The importer still asks for Python 2's "rU", which Python 3.11 refuses.
    return builtins.open(path, mode.replace("U", ""), *args, **kwargs)


def main():
    args = sys.argv[sys.argv.index("--") + 1 :]
    path, out_path, frames = args[0], args[1], [int(f) for f in args[2:]]
    bpy.ops.wm.read_factory_settings(use_empty=True)
    import_bvh.open = open_text
    bpy.ops.import_anim.bvh(filepath=path, frame_start=1, use_fps_scale=False, update_scene_duration=True)
    scene = bpy.context.scene
    arm = [o for o in scene.objects if o.type == "ARMATURE"][0]
    out = {}
    for f in frames:
        scene.frame_set(f + 1)
        heads = {}
        for pb in arm.pose.bones:
            h = arm.matrix_world @ pb.head
            heads[pb.name] = [h.x, h.y, h.z]
        out[str(f)] = heads
    with open(out_path, "w") as fh:
        json.dump(out, fh)


main()
