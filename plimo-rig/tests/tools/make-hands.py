# Builds the humanoid of make-characters.py with five three-bone fingers on each hand, named in
# the finger scheme that goes with its body scheme, and skinned meshes that hold what the
# surface builder must get right: quads, triangles, n-gons (octagon caps and one concave
# 100-corner polygon), two materials, vertices in six vertex groups and ARKit-named shape keys.
# Exports binary FBX and a JSON file of Blender's own truth:
#   blender -b --factory-startup --python make-hands.py -- OUT_DIR NAME:scheme=S[,ends][,small] ...
# `small` skins only the left hand and its fingers, with one 12-corner polygon and no face mesh
# (small files, such as fuzz seeds).
# NAME.json holds the bones (name, parent, world head), the finger roles each finger bone must
# get, and per mesh the world vertex positions, polygons, polygon materials, group weights and
# shape-key deltas (world frame, metres).
import importlib.util
import json
import math
import os
import sys

import bpy
from mathutils import Vector

HERE = os.path.dirname(os.path.abspath(__file__))


def load(name, path):
    spec = importlib.util.spec_from_file_location(name, path)
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod


mc = load("make_character", os.path.join(HERE, "..", "..", "..", "plimo-fbx", "tests", "tools", "make_character.py"))
chars = load("make_characters", os.path.join(HERE, "make-characters.py"))

FINGERS = ["Thumb", "Index", "Middle", "Ring", "Little"]
SEGMENTS = ["Proximal", "Intermediate", "Distal"]


def finger_name(scheme, side, f, s):
    left = side == "L"
    if scheme == "mixamo":
        word = ["Thumb", "Index", "Middle", "Ring", "Pinky"][f]
        return "mixamorig:%sHand%s%d" % ("Left" if left else "Right", word, s)
    if scheme == "rigify":
        word = ["thumb", "f_index", "f_middle", "f_ring", "f_pinky"][f]
        return "%s.%02d.%s" % (word, s, side)
    if scheme == "vrm":
        return "J_Bip_%s_%s%d" % (side, FINGERS[f], s)
    if scheme == "biped":
        return "Bip01 %s Finger%d%s" % (side, f, "" if s == 1 else str(s - 1))
    if scheme == "unreal":
        word = ["thumb", "index", "middle", "ring", "pinky"][f]
        return "%s_%02d_%s" % (word, s, side.lower())
    raise ValueError(scheme)


def finger_bones(scheme, names):
    bones, roles = [], {}
    for side in ("L", "R"):
        sx = 1 if side == "L" else -1
        hand = names["Hand" + side]
        for f in range(5):
            # The thumb sits forward and lower; the others fan out along -Y (Blender's front).
            head = Vector((sx * (0.745 if f else 0.70), -0.045 + 0.02 * f if f else -0.05, 1.38 if f else 1.37))
            parent = hand
            for s in range(1, 4):
                step = Vector((sx * 0.024, -0.006 if f == 0 else 0.001 * (f - 2), -0.004 * s))
                tail = head + step
                name = finger_name(scheme, side, f, s)
                bones.append((name, parent, tuple(head), tuple(tail)))
                roles[name] = "%s %s.%s" % (FINGERS[f], SEGMENTS[s - 1], side)
                parent = name
                head = tail
    return bones, roles


def concave_polygon(centre, n, r_out, r_in):
    # A flower in the plane through centre, tilted so that no axis plane holds it.
    verts = []
    for k in range(n):
        a = 2 * math.pi * k / n
        r = r_out if k % 2 == 0 else r_in
        p = Vector((r * math.cos(a), r * math.sin(a), 0.0))
        p.rotate(Vector((0.3, 0.5, 0.2)).to_track_quat("Z", "Y"))
        verts.append(tuple(Vector(centre) + p))
    return verts


def mesh_parts(bones, verts_wanted, flower, corners=100):
    verts, faces, owner = mc.body_geometry(bones, verts_wanted)
    # Octagon caps at the far end of every third bone's tube (rings of eight vertices).
    per_ring = 8
    rings = len(verts) // per_ring
    for ring in range(0, rings, 3):
        start = ring * per_ring
        faces.append(tuple(range(start + per_ring - 1, start - 1, -1)))
    if flower:
        start = len(verts)
        hips = bones[0]
        for v in concave_polygon((0.0, -0.3, 1.0), corners, 0.12, 0.07):
            verts.append(v)
            owner.append((0, 1.0))
        faces.append(tuple(range(start, start + corners)))
        del hips
    return verts, faces, owner


def six_groups(obj, bones, owner):
    # Every 7th vertex: six groups with distinct weights, its own bone's and its parent's among them.
    names = [b[0] for b in bones]
    weights = (0.31, 0.23, 0.17, 0.13, 0.09, 0.07)
    for vi in range(0, len(owner), 7):
        bi = owner[vi][0]
        picked = [names[bi]]
        if bones[bi][1]:
            picked.append(bones[bi][1])
        k = 1
        while len(picked) < 6:
            cand = names[(bi + 5 * k) % len(names)]
            if cand not in picked:
                picked.append(cand)
            k += 1
        for g in obj.vertex_groups:
            g.remove([vi])
        for name, w in zip(picked, weights):
            group = obj.vertex_groups.get(name) or obj.vertex_groups.new(name=name)
            group.add([vi], w, "REPLACE")


def shape_keys(obj, names):
    obj.shape_key_add(name="Basis", from_mix=False)
    me = obj.data
    n = len(me.vertices)
    for s, name in enumerate(names):
        key = obj.shape_key_add(name=name, from_mix=False)
        lo = (s * n) // len(names)
        for vi in range(lo, min(n, lo + max(4, n // 3))):
            co = Vector(me.vertices[vi].co)
            key.data[vi].co = co + Vector((0.003 * (s + 1), -0.002 * (vi % 4 + 1), 0.001 * (vi % 3 + 1)))


def build(out_dir, name, opts):
    bpy.ops.wm.read_factory_settings(use_empty=True)
    scheme = opts["scheme"]
    names = chars.names_of(scheme)
    body = [(names[k], names[p] if p else None, h, t) for k, p, h, t in chars.skeleton()]
    fingers, roles = finger_bones(scheme, names)
    bones = body + fingers
    arm = mc.make_armature(name, bones)
    skin = bpy.data.materials.new(name + "Skin")
    cloth = bpy.data.materials.new(name + "Cloth")
    meshes = []
    if opts["small"]:
        hand = [b for b in bones if b[0] == names["HandL"] or b[1] == names["HandL"] or b[0] in roles and
                roles[b[0]].endswith(".L") and roles[b[0]].startswith("Index")]
        verts, faces, owner = mesh_parts(hand, 0, True, 12)
        owner = [(bones.index(hand[bi]), a) for bi, a in owner]
        small = mc.make_mesh(name + "Hand", arm, bones, verts, faces, owner, [skin, cloth], 0)
        shape_keys(small, ["jawOpen"])
        meshes.append(small)
    else:
        verts, faces, owner = mesh_parts(bones, 0, True)
        body_obj = mc.make_mesh(name + "Body", arm, bones, verts, faces, owner, [skin, cloth], 0)
        six_groups(body_obj, bones, owner)
        shape_keys(body_obj, ["jawOpen", "eyeBlinkLeft", "mouthSmileLeft", "Wobble"])
        head_bones = [b for b in body if b[0] in (names["Neck"], names["Head"])]
        hv, hf, ho = mesh_parts(head_bones, 0, False)
        ho = [(bones.index(head_bones[bi]), a) for bi, a in ho]
        face_obj = mc.make_mesh(name + "Face", arm, bones, hv, hf, ho, [cloth], 0)
        shape_keys(face_obj, ["jawOpen"])
        meshes = [body_obj, face_obj]
    bpy.context.view_layer.update()
    bpy.ops.export_scene.fbx(
        filepath=os.path.join(out_dir, name + ".fbx"),
        object_types={"ARMATURE", "MESH"},
        axis_forward="-Z",
        axis_up="Y",
        apply_scale_options="FBX_SCALE_UNITS",
        add_leaf_bones=opts["ends"],
        bake_anim=False,
        mesh_smooth_type="OFF",
    )
    desc = {
        "file": name + ".fbx",
        "scheme": scheme,
        "bones": [
            {"name": b.name, "parent": b.parent.name if b.parent else None, "head": list(arm.matrix_world @ b.head_local)}
            for b in arm.data.bones
        ],
        "fingers": roles,
        "meshes": [mc.describe_mesh(m) for m in meshes],
    }
    with open(os.path.join(out_dir, name + ".json"), "w") as f:
        json.dump(desc, f)


def main():
    argv = sys.argv[sys.argv.index("--") + 1:]
    for spec_text in argv[1:]:
        name, _, rest = spec_text.partition(":")
        opts = {"scheme": "mixamo", "ends": False, "small": False}
        for item in filter(None, rest.split(",")):
            key, _, value = item.partition("=")
            opts[key] = True if key in ("ends", "small") else value
        build(argv[0], name, opts)


try:
    main()
except Exception:
    import traceback

    traceback.print_exc()
    sys.exit(1)
