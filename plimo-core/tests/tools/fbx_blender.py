# Blender as the outside peer of the FBX document tests, run as
#   blender -b --factory-startup --python fbx_blender.py -- make OUTDIR
#   blender -b --factory-startup --python fbx_blender.py -- counts FILE...
# "make" writes props.fbx (plain meshes, an empty, a camera, a light and an animated cube) and
# empty.fbx (a scene with nothing in it); the characters come from plimo-fbx's make_character.py.
# "counts" imports each file into an empty scene and prints one JSON line per file with what
# Blender made of it, prefixed by "COUNTS ".
import json
import sys

import bpy


def empty_scene():
    bpy.ops.wm.read_factory_settings(use_empty=True)


def make_props(path):
    empty_scene()
    bpy.ops.mesh.primitive_cube_add(size=1.0, location=(0.0, 0.0, 0.0))
    bpy.ops.mesh.primitive_cylinder_add(vertices=12, location=(2.0, 0.0, 0.0))
    bpy.ops.object.empty_add(location=(0.0, 2.0, 0.0))
    bpy.ops.object.camera_add(location=(0.0, -5.0, 1.0))
    bpy.ops.object.light_add(type="POINT", location=(1.0, 1.0, 3.0))
    cube = bpy.data.objects["Cube"]
    for frame, z in ((1, 0.0), (12, 1.5), (24, 0.5)):
        cube.location.z = z
        cube.keyframe_insert("location", frame=frame)
    bpy.context.scene.frame_start = 1
    bpy.context.scene.frame_end = 24
    bpy.ops.export_scene.fbx(filepath=path, bake_anim=True)


def make_empty(path):
    empty_scene()
    bpy.ops.export_scene.fbx(filepath=path, bake_anim=False)


def counts(path):
    empty_scene()
    bpy.ops.import_scene.fbx(filepath=path)
    out = {"objects": {}, "vertices": 0, "polygons": 0, "bones": 0, "shape_keys": 0, "vertex_groups": 0,
           "materials": len(bpy.data.materials), "actions": len(bpy.data.actions),
           "keyframes": sum(len(c.keyframe_points) for a in bpy.data.actions for c in a.fcurves)}
    # Sums of positions and weights, rounded, so changed values show as well as changed counts.
    co_sum = 0.0
    weight_sum = 0.0
    for obj in bpy.data.objects:
        out["objects"][obj.type] = out["objects"].get(obj.type, 0) + 1
        if obj.type == "MESH":
            out["vertices"] += len(obj.data.vertices)
            out["polygons"] += len(obj.data.polygons)
            out["vertex_groups"] += len(obj.vertex_groups)
            for v in obj.data.vertices:
                co_sum += v.co.x + 2.0 * v.co.y + 3.0 * v.co.z
                weight_sum += sum(g.weight for g in v.groups)
            if obj.data.shape_keys:
                out["shape_keys"] += len(obj.data.shape_keys.key_blocks)
        elif obj.type == "ARMATURE":
            out["bones"] += len(obj.data.bones)
    out["co_sum"] = round(co_sum, 3)
    out["weight_sum"] = round(weight_sum, 3)
    return out


def main():
    args = sys.argv[sys.argv.index("--") + 1:] if "--" in sys.argv else []
    if args and args[0] == "make":
        make_props(args[1] + "/props.fbx")
        make_empty(args[1] + "/empty.fbx")
    elif args and args[0] == "counts":
        for path in args[1:]:
            print("COUNTS " + json.dumps({"file": path, "counts": counts(path)}, sort_keys=True), flush=True)
    else:
        print("usage: make OUTDIR | counts FILE...", file=sys.stderr)
        sys.exit(2)


try:
    main()
except Exception:  # Blender keeps running after a failed script; the exit status must say it.
    import traceback

    traceback.print_exc()
    sys.exit(1)
