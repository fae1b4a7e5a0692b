# Blender as the outside peer of the take export onto a character FBX, run as
#   blender -b --factory-startup --python fbx_retarget_blender.py -- OUT_DIR make [verts=N]
#   blender -b --factory-startup --python fbx_retarget_blender.py -- OUT_DIR humanoid SKELETON.json NAME:OPTIONS ...
#   blender -b --factory-startup --python fbx_retarget_blender.py -- OUT_DIR read NAME=FILE.fbx:KEYS ...
# make: a humanoid-named armature at the origin with a face mesh and a teeth mesh skinned to it,
# both with ARKit-named shape keys; OUT_DIR/apply.fbx is exported with FBX_SCALE_ALL (unit scale
# 100, the Armature turned -90 degrees about x), OUT_DIR/default.fbx with the default options
# (the Armature scaled 100). verts=N gives the body about N vertices (default a few hundred).
# humanoid: characters whose every bone keeps the armature's axes, built from SKELETON.json (bones
# in parent-first order, each with its humanoid name, parent and offset from it in metres, in the
# capture's left-handed axes: y up, facing +z), so the capture's own takes fit them; each with a
# skinned body of two materials and a skinned face with the ARKit shape keys SHAPES. OPTIONS, comma separated:
# zup (else Y up), scale=0.01 (the exporter's global scale, else 1 with the unit written into the
# file), default (Blender's default scaling, "All Local": the unit written onto the Armature as a
# scale of 100), mixamo (mixamorig: names, else the humanoid names), noupper (no upper chest bone),
# turn=AXISDEG (the Armature turned about Blender's x, y or z, e.g. turn=z45, and every transform
# applied before the export, as a user turns a character at rest), legs=F (the lower legs' and feet's
# offsets times F: a character of other proportions).
# read: imports each file into an empty scene and writes OUT_DIR/NAME.json: for frames 1 to KEYS
# every bone's head in world space (metres), every shape key's value, and once the meshes (world
# vertices, weights, materials), the bones' rest matrices and the actions.
import json
import math
import os
import sys

import bpy

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "plimo-fbx", "tests",
                                "tools"))
import make_character  # noqa: E402

SHAPES = ["jawOpen", "eyeBlinkLeft", "mouthSmileRight"]


def add_shapes(obj, names, verts):
    obj.shape_key_add(name="Basis", from_mix=False)
    for s, name in enumerate(names):
        key = obj.shape_key_add(name=name, from_mix=False)
        for vi in range(s, len(verts), len(names) + 1):
            co = key.data[vi].co
            key.data[vi].co = (co[0] + 0.01 * (s + 1), co[1] - 0.004, co[2] + 0.002 * s)


def make(out_dir, verts):
    for name, opts in (("apply", {"apply_scale_options": "FBX_SCALE_ALL"}), ("default", {})):
        bpy.ops.wm.read_factory_settings(use_empty=True)
        bones = make_character.HUMANOID
        arm_data = bpy.data.armatures.new("Armature")
        arm = bpy.data.objects.new("Armature", arm_data)
        bpy.context.scene.collection.objects.link(arm)
        bpy.context.view_layer.objects.active = arm
        bpy.ops.object.mode_set(mode="EDIT")
        for i, (bname, parent, head, tail) in enumerate(bones):
            eb = arm_data.edit_bones.new(bname)
            eb.head = head
            eb.tail = tail
            eb.roll = math.radians((i * 17) % 60 - 30)
            if parent:
                eb.parent = arm_data.edit_bones[parent]
        bpy.ops.object.mode_set(mode="OBJECT")
        skin = bpy.data.materials.new("Skin")
        enamel = bpy.data.materials.new("Enamel")
        head_bones = [b for b in bones if b[0] in ("Neck", "Head")]
        hv, hf, ho = make_character.body_geometry(head_bones, 0)
        ho = [(bones.index(head_bones[bi]), a) for bi, a in ho]
        face = make_character.make_mesh("Face", arm, bones, hv, hf, ho, [skin], 0)
        add_shapes(face, SHAPES, hv)
        teeth_bones = [b for b in bones if b[0] == "Head"]
        tv, tf, to = make_character.body_geometry(teeth_bones, 0)
        to = [(bones.index(teeth_bones[bi]), a) for bi, a in to]
        teeth = make_character.make_mesh("Teeth", arm, bones, tv, tf, to, [enamel], 0)
        add_shapes(teeth, SHAPES[:1], tv)
        body_v, body_f, body_o = make_character.body_geometry(bones, verts)
        make_character.make_mesh("Body", arm, bones, body_v, body_f, body_o, [skin], 0)
        bpy.context.view_layer.update()
        bpy.ops.export_scene.fbx(filepath=os.path.join(out_dir, name + ".fbx"), object_types={"ARMATURE", "MESH"},
                                 add_leaf_bones=False, bake_anim=False, mesh_smooth_type="OFF", **opts)


MIXAMO = {"Chest": "Spine1", "UpperChest": "Spine2", "LeftUpperArm": "LeftArm", "RightUpperArm": "RightArm",
          "LeftLowerArm": "LeftForeArm", "RightLowerArm": "RightForeArm", "LeftUpperLeg": "LeftUpLeg",
          "RightUpperLeg": "RightUpLeg", "LeftLowerLeg": "LeftLeg", "RightLowerLeg": "RightLeg",
          "LeftToes": "LeftToeBase", "RightToes": "RightToeBase"}


def humanoid(out_dir, skeleton_path, spec):
    name, _, rest = spec.partition(":")
    opts = set(filter(None, rest.split(",")))
    skeleton = json.load(open(skeleton_path))
    if "noupper" in opts:
        # The upper chest's children hang from the chest, its offset added to theirs.
        upper = next(b for b in skeleton if b["name"] == "UpperChest")
        kept = []
        for b in skeleton:
            if b is upper:
                continue
            b = dict(b)
            if b["parent"] == "UpperChest":
                b["parent"] = upper["parent"]
                b["offset"] = [x + y for x, y in zip(b["offset"], upper["offset"])]
            kept.append(b)
        skeleton = kept
    own = {b["name"]: ("mixamorig:" + MIXAMO.get(b["name"], b["name"])) if "mixamo" in opts else b["name"]
           for b in skeleton}
    bpy.ops.wm.read_factory_settings(use_empty=True)
    # Capture axes (left-handed, y up, facing +z) to Blender's (z up, facing -y, the left at +x).
    heads = {}
    bones = []
    legs = next((float(o.split("=", 1)[1]) for o in opts if o.startswith("legs=")), 1.0)
    for b in skeleton:
        o = b["offset"]
        if b["name"] in ("LeftLowerLeg", "RightLowerLeg", "LeftFoot", "RightFoot"):
            o = [x * legs for x in o]
        d = (-o[0], -o[2], o[1])
        base = heads[b["parent"]] if b["parent"] else (0.0, 0.0, 0.0)
        head = tuple(base[i] + d[i] for i in range(3))
        heads[b["name"]] = head
        # Along +y with no roll: the bone keeps the armature's axes.
        bones.append((own[b["name"]], own[b["parent"]] if b["parent"] else None, head,
                      (head[0], head[1] + 0.04, head[2])))
    arm_data = bpy.data.armatures.new("Armature")
    arm = bpy.data.objects.new("Armature", arm_data)
    bpy.context.scene.collection.objects.link(arm)
    bpy.context.view_layer.objects.active = arm
    bpy.ops.object.mode_set(mode="EDIT")
    for bname, parent, head, tail in bones:
        eb = arm_data.edit_bones.new(bname)
        eb.head = head
        eb.tail = tail
        eb.roll = 0
    for bname, parent, head, tail in bones:
        if parent:
            arm_data.edit_bones[bname].parent = arm_data.edit_bones[parent]
    bpy.ops.object.mode_set(mode="OBJECT")
    skin = bpy.data.materials.new("Skin")
    cloth = bpy.data.materials.new("Cloth")
    body_v, body_f, body_o = make_character.body_geometry(bones, 0)
    make_character.make_mesh("Body", arm, bones, body_v, body_f, body_o, [skin, cloth], 0)
    head_bones = [b for b in bones if b[0] in (own["Neck"], own["Head"])]
    hv, hf, ho = make_character.body_geometry(head_bones, 0)
    ho = [(bones.index(head_bones[bi]), a) for bi, a in ho]
    face = make_character.make_mesh("Face", arm, bones, hv, hf, ho, [skin], 0)
    add_shapes(face, SHAPES, hv)
    bpy.context.view_layer.update()
    turn = next((o.split("=", 1)[1] for o in opts if o.startswith("turn=")), None)
    if turn:
        arm.rotation_euler["xyz".index(turn[0])] = math.radians(float(turn[1:]))
        bpy.context.view_layer.update()
        # Ctrl+A "All Transforms" on the armature and its meshes: the turn goes into the bones' rest
        # and the meshes' vertices.
        for o in bpy.context.scene.objects:
            o.select_set(True)
        bpy.context.view_layer.objects.active = arm
        bpy.ops.object.transform_apply(location=True, rotation=True, scale=True)
        bpy.context.view_layer.update()
    options = {"apply_scale_options": "FBX_SCALE_UNITS"}
    if "scale=0.01" in opts:
        options = {"global_scale": 0.01}
    if "default" in opts:
        options = {}
    if "zup" in opts:
        options.update(axis_forward="Y", axis_up="Z")
    bpy.ops.export_scene.fbx(filepath=os.path.join(out_dir, name + ".fbx"), object_types={"ARMATURE", "MESH"},
                             add_leaf_bones=False, bake_anim=False, mesh_smooth_type="OFF", **options)


def read(out_dir, spec):
    name, _, rest = spec.partition("=")
    path, _, keys = rest.rpartition(":")
    bpy.ops.wm.read_factory_settings(use_empty=True)
    bpy.ops.import_scene.fbx(filepath=path)
    scene = bpy.context.scene
    arm = [o for o in scene.objects if o.type == "ARMATURE"][0]
    meshes = sorted((o for o in scene.objects if o.type == "MESH"), key=lambda o: o.name)
    out = {
        "actions": sorted(a.name for a in bpy.data.actions),
        "rest": {b.name: [list(r) for r in (arm.matrix_world @ b.matrix_local)] for b in arm.data.bones},
        "meshes": {},
        "frames": [],
    }
    for o in meshes:
        groups = {g.index: g.name for g in o.vertex_groups}
        out["meshes"][o.name] = {
            "vertices": [list(o.matrix_world @ v.co) for v in o.data.vertices],
            "weights": sorted([groups[g.group], v.index, round(g.weight, 5)] for v in o.data.vertices for g in v.groups),
            "materials": [m.name for m in o.data.materials],
        }
    for frame in range(1, int(keys) + 1):
        scene.frame_set(frame)
        heads = {pb.name: list(arm.matrix_world @ pb.head) for pb in arm.pose.bones}
        shapes = {}
        for o in meshes:
            if o.data.shape_keys:
                for kb in o.data.shape_keys.key_blocks[1:]:
                    shapes[o.name + "/" + kb.name] = kb.value
        out["frames"].append({"heads": heads, "shapes": shapes})
    with open(os.path.join(out_dir, name + ".json"), "w") as f:
        json.dump(out, f)


def main():
    argv = sys.argv[sys.argv.index("--") + 1:]
    out_dir, mode = argv[0], argv[1]
    if mode == "make":
        verts = [int(a.split("=", 1)[1]) for a in argv[2:] if a.startswith("verts=")]
        make(out_dir, verts[0] if verts else 0)
    elif mode == "humanoid":
        for spec in argv[3:]:
            humanoid(out_dir, argv[2], spec)
    else:
        for spec in argv[2:]:
            read(out_dir, spec)


try:
    main()
except Exception:
    import traceback

    traceback.print_exc()
    sys.exit(1)
