# Builds humanoid characters in Blender and exports each as binary FBX, with a JSON file of what
# it put in (in Blender's world frame, metres):
#   blender -b --factory-startup --python make_character.py -- OUT_DIR NAME[:OPTIONS] ...
# Each NAME gives OUT_DIR/NAME.fbx and OUT_DIR/NAME.json. OPTIONS, comma separated:
#   zup          export Z up, Y forward (default: Y up, -Z forward)
#   scale=S      the exporter's global scale (default 1)
#   verts=N      about N vertices on the body mesh (default a few hundred)
#   bones=N      N bones: the first N of the humanoid set, or all of it plus finger chains
#                (default the humanoid set)
#   shapes=N     N shape keys on the body (default 2)
#   face=DEG     turned DEG degrees about Z (90 faces +X) with every transform applied, so the
#                bones themselves face that way at rest
import json
import math
import os
import sys

import bpy
from mathutils import Matrix, Vector

HUMANOID = [
    # name, parent, head, tail (metres, Blender frame: Z up, -Y forward)
    ("Hips", None, (0, 0, 0.95), (0, 0, 1.05)),
    ("Spine", "Hips", (0, 0, 1.05), (0, 0.01, 1.20)),
    ("Chest", "Spine", (0, 0.01, 1.20), (0, 0, 1.35)),
    ("Neck", "Chest", (0, 0, 1.45), (0, -0.01, 1.55)),
    ("Head", "Neck", (0, -0.01, 1.55), (0, 0, 1.75)),
    ("LeftShoulder", "Chest", (0.03, 0, 1.40), (0.15, 0.01, 1.42)),
    ("LeftUpperArm", "LeftShoulder", (0.15, 0.01, 1.42), (0.42, 0.03, 1.40)),
    ("LeftLowerArm", "LeftUpperArm", (0.42, 0.03, 1.40), (0.66, 0, 1.39)),
    ("LeftHand", "LeftLowerArm", (0.66, 0, 1.39), (0.74, -0.01, 1.38)),
    ("RightShoulder", "Chest", (-0.03, 0, 1.40), (-0.15, 0.01, 1.42)),
    ("RightUpperArm", "RightShoulder", (-0.15, 0.01, 1.42), (-0.42, 0.03, 1.40)),
    ("RightLowerArm", "RightUpperArm", (-0.42, 0.03, 1.40), (-0.66, 0, 1.39)),
    ("RightHand", "RightLowerArm", (-0.66, 0, 1.39), (-0.74, -0.01, 1.38)),
    ("LeftUpperLeg", "Hips", (0.10, 0, 0.93), (0.11, 0.01, 0.50)),
    ("LeftLowerLeg", "LeftUpperLeg", (0.11, 0.01, 0.50), (0.11, 0.03, 0.08)),
    ("LeftFoot", "LeftLowerLeg", (0.11, 0.03, 0.08), (0.11, -0.10, 0.02)),
    ("LeftToes", "LeftFoot", (0.11, -0.10, 0.02), (0.11, -0.16, 0.01)),
    ("RightUpperLeg", "Hips", (-0.10, 0, 0.93), (-0.11, 0.01, 0.50)),
    ("RightLowerLeg", "RightUpperLeg", (-0.11, 0.01, 0.50), (-0.11, 0.03, 0.08)),
    ("RightFoot", "RightLowerLeg", (-0.11, 0.03, 0.08), (-0.11, -0.10, 0.02)),
    ("RightToes", "RightFoot", (-0.11, -0.10, 0.02), (-0.11, -0.16, 0.01)),
]


def flat(m):
    return [m[r][c] for r in range(4) for c in range(4)]


def options_of(spec):
    name, _, rest = spec.partition(":")
    opts = {"zup": False, "scale": 1.0, "verts": 0, "bones": 0, "shapes": 2, "face": 0}
    for item in filter(None, rest.split(",")):
        key, _, value = item.partition("=")
        if key == "zup":
            opts["zup"] = True
        elif key == "scale":
            opts["scale"] = float(value)
        else:
            opts[key] = int(value)
    return name, opts


def bone_list(want):
    if want < len(HUMANOID):
        return HUMANOID[:max(want, 1)]
    bones = list(HUMANOID)
    # Finger-like chains off the hands until there are enough bones.
    side = 0
    n = 0
    while len(bones) < want:
        hand = "LeftHand" if side == 0 else "RightHand"
        sx = 1 if side == 0 else -1
        finger = n // 2
        base = (sx * 0.74, -0.04 + 0.02 * (finger % 5), 1.38)
        parent = hand
        for j in range(3):
            if len(bones) >= want:
                break
            head = (base[0] + sx * 0.03 * j, base[1], base[2])
            tail = (base[0] + sx * 0.03 * (j + 1), base[1], base[2] - 0.002)
            name = "%sFinger%d_%d" % ("Left" if side == 0 else "Right", finger, j + 1)
            bones.append((name, parent, head, tail))
            parent = name
        side = 1 - side
        n += 1
    return bones


def make_armature(name, bones):
    arm_data = bpy.data.armatures.new(name + "Armature")
    arm = bpy.data.objects.new(name + "Armature", arm_data)
    bpy.context.scene.collection.objects.link(arm)
    # Not at the origin, so the root transform takes part in every global transform.
    arm.location = (0.2, -0.1, 0.05)
    arm.rotation_euler = (0.0, 0.0, math.radians(12))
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
    return arm


def body_geometry(bones, verts_wanted):
    # A ring of quads around every bone; the ring count per bone grows with verts_wanted.
    per_ring = 8
    rings = max(2, verts_wanted // (per_ring * len(bones))) if verts_wanted else 2
    verts, faces, owner = [], [], []
    for bi, (bname, parent, head, tail) in enumerate(bones):
        h, t = Vector(head), Vector(tail)
        axis = t - h
        radius = 0.02 + 0.01 * (bi % 3)
        up = Vector((0, 0, 1)) if abs(axis.normalized().z) < 0.9 else Vector((1, 0, 0))
        u = axis.cross(up).normalized()
        v = axis.cross(u).normalized()
        start = len(verts)
        for r in range(rings):
            c = h + axis * (r / (rings - 1))
            for k in range(per_ring):
                a = 2 * math.pi * k / per_ring
                verts.append(tuple(c + radius * (math.cos(a) * u + math.sin(a) * v)))
                owner.append((bi, r / (rings - 1)))
        for r in range(rings - 1):
            for k in range(per_ring):
                a = start + r * per_ring + k
                b = start + r * per_ring + (k + 1) % per_ring
                faces.append((a, b, b + per_ring, a + per_ring))
        # A triangle cap at the start of every other bone, so polygons of three occur too.
        if bi % 2 == 0:
            faces.append((start, start + 2, start + 4))
    return verts, faces, owner


def make_mesh(name, arm, bones, verts, faces, owner, materials, shapes):
    me = bpy.data.meshes.new(name)
    me.from_pydata(verts, [], faces)
    me.update()
    obj = bpy.data.objects.new(name, me)
    bpy.context.scene.collection.objects.link(obj)
    obj.parent = arm
    mod = obj.modifiers.new("Armature", "ARMATURE")
    mod.object = arm
    for mat in materials:
        me.materials.append(mat)
    if len(materials) > 1:
        for i, poly in enumerate(me.polygons):
            poly.material_index = 1 if (i % 3 == 0) else 0
    groups = {}
    for vi, (bi, along) in enumerate(owner):
        bname = bones[bi][0]
        parent = bones[bi][1]
        if bname not in groups:
            groups[bname] = obj.vertex_groups.new(name=bname)
        # Near a bone's head part of the weight goes to its parent.
        w = round(0.5 + 0.5 * along, 3)
        groups[bname].add([vi], w, "REPLACE")
        if parent and w < 1.0:
            if parent not in groups:
                groups[parent] = obj.vertex_groups.new(name=parent)
            groups[parent].add([vi], round(1.0 - w, 3), "REPLACE")
    if shapes:
        obj.shape_key_add(name="Basis", from_mix=False)
        for s in range(shapes):
            key = obj.shape_key_add(name="Shape%02d" % s if shapes > 2 else ("Smile", "Blink")[s], from_mix=False)
            # Each shape moves a band of the vertices.
            n = len(verts)
            lo = (s * n) // max(shapes, 1)
            hi = min(n, lo + max(3, n // max(shapes, 2)))
            for vi in range(lo, hi):
                co = Vector(verts[vi])
                key.data[vi].co = co + Vector((0.01 * (s + 1), -0.005 * ((vi % 5) + 1), 0.002 * (vi % 3 + 1)))
    return obj


def describe_mesh(obj):
    me = obj.data
    mw = obj.matrix_world
    out = {
        "name": obj.name,
        "matrix_world": flat(mw),
        "vertices": [list(mw @ v.co) for v in me.vertices],
        "polygons": [list(p.vertices) for p in me.polygons],
        "material_indices": [p.material_index for p in me.polygons],
        "materials": [m.name for m in me.materials],
        "weights": {},
        "shape_keys": [],
    }
    names = {g.index: g.name for g in obj.vertex_groups}
    for v in me.vertices:
        for g in v.groups:
            if g.weight > 0:
                out["weights"].setdefault(names[g.group], []).append([v.index, g.weight])
    if me.shape_keys:
        basis = me.shape_keys.key_blocks[0]
        lin = mw.to_3x3()
        for kb in me.shape_keys.key_blocks[1:]:
            idx, deltas = [], []
            for i, (a, b) in enumerate(zip(kb.data, basis.data)):
                d = a.co - b.co
                if d.length > 1e-6:
                    idx.append(i)
                    deltas.append(list(lin @ d))
            out["shape_keys"].append({"name": kb.name, "indexes": idx, "deltas": deltas})
    return out


def build(out_dir, name, opts):
    bpy.ops.wm.read_factory_settings(use_empty=True)
    bones = bone_list(opts["bones"] or len(HUMANOID))
    arm = make_armature(name, bones)
    skin = bpy.data.materials.new(name + "Skin")
    skin.diffuse_color = (0.8, 0.6, 0.5, 1.0)
    cloth = bpy.data.materials.new(name + "Cloth")
    cloth.diffuse_color = (0.1, 0.2, 0.7, 1.0)
    verts, faces, owner = body_geometry(bones, opts["verts"])
    body = make_mesh(name + "Body", arm, bones, verts, faces, owner, [skin, cloth], opts["shapes"])
    # A second skinned mesh: the head bones only, one material, one shape key.
    head_bones = [b for b in bones if b[0] in ("Neck", "Head")] or bones[:1]
    hv, hf, ho = body_geometry(head_bones, 0)
    ho = [(bones.index(head_bones[bi]), a) for bi, a in ho]
    head = make_mesh(name + "Face", arm, bones, hv, hf, ho, [skin], 1)
    bpy.context.view_layer.update()
    if opts["face"]:
        arm.rotation_euler[2] += math.radians(opts["face"])
        bpy.context.view_layer.update()
        bpy.ops.object.select_all(action="DESELECT")
        for o in (arm, body, head):
            o.select_set(True)
        bpy.context.view_layer.objects.active = arm
        bpy.ops.object.transform_apply(location=True, rotation=True, scale=True)
        bpy.context.view_layer.update()

    path = os.path.join(out_dir, name + ".fbx")
    bpy.ops.export_scene.fbx(
        filepath=path,
        object_types={"ARMATURE", "MESH"},
        axis_forward="Y" if opts["zup"] else "-Z",
        axis_up="Z" if opts["zup"] else "Y",
        global_scale=opts["scale"],
        add_leaf_bones=False,
        bake_anim=False,
        use_armature_deform_only=False,
        mesh_smooth_type="OFF",
    )
    desc = {
        "file": name + ".fbx",
        "global_scale": opts["scale"],
        "armature": {"name": arm.name, "matrix_world": flat(arm.matrix_world)},
        "bones": [
            {
                "name": b.name,
                "parent": b.parent.name if b.parent else None,
                "matrix": flat(arm.matrix_world @ b.matrix_local),
            }
            for b in arm.data.bones
        ],
        "meshes": [describe_mesh(body), describe_mesh(head)],
        "materials": [{"name": m.name, "diffuse": list(m.diffuse_color[:3])} for m in (skin, cloth)],
    }
    with open(os.path.join(out_dir, name + ".json"), "w") as f:
        json.dump(desc, f)


def main():
    argv = sys.argv[sys.argv.index("--") + 1:]
    out_dir = argv[0]
    for spec in argv[1:]:
        name, opts = options_of(spec)
        build(out_dir, name, opts)


# Other character scripts import this one for its armature and mesh builders.
if __name__ == "__main__":
    try:
        main()
    except Exception:
        import traceback

        traceback.print_exc()
        sys.exit(1)
