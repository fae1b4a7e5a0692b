# Builds one humanoid armature in Blender, named in the naming schemes of common character
# sources, and exports each as binary FBX with a JSON file of every bone's world head (Blender's
# frame, metres):
#   blender -b --factory-startup --python make-characters.py -- OUT_DIR NAME:OPTIONS ...
# Each NAME gives OUT_DIR/NAME.fbx and OUT_DIR/NAME.json. OPTIONS, comma separated:
#   scheme=S   mixamo, rigify, vrm, biped, unreal or knee (bone names)
#   ends       Blender's leaf bones: a "<bone>_end" child under every bone without children
#   default    Blender's default scaling: armature and meshes scaled by 100, unit scale 1 (without
#              it the unit scale carries the centimetres and no Model is scaled)
#   zup        export Z up, Y forward (default: Y up, -Z forward)
#   verts=N    about N vertices on the body mesh (default a few hundred)
#   nomesh     the armature alone (small files, such as fuzz seeds)
# The armature and mesh builders come from plimo-fbx's character script.
import importlib.util
import json
import os
import sys

import bpy

HERE = os.path.dirname(os.path.abspath(__file__))
spec = importlib.util.spec_from_file_location(
    "make_character", os.path.join(HERE, "..", "..", "..", "plimo-fbx", "tests", "tools", "make_character.py"))
mc = importlib.util.module_from_spec(spec)
spec.loader.exec_module(mc)

# Canonical keys of plimo-fbx's humanoid, plus an upper chest between chest and neck.
KEYS = {
    "Hips": "Hips", "Spine": "Spine", "Chest": "Chest", "Neck": "Neck", "Head": "Head",
    "LeftShoulder": "ShoulderL", "LeftUpperArm": "UpperArmL", "LeftLowerArm": "LowerArmL", "LeftHand": "HandL",
    "RightShoulder": "ShoulderR", "RightUpperArm": "UpperArmR", "RightLowerArm": "LowerArmR", "RightHand": "HandR",
    "LeftUpperLeg": "UpperLegL", "LeftLowerLeg": "LowerLegL", "LeftFoot": "FootL", "LeftToes": "ToeL",
    "RightUpperLeg": "UpperLegR", "RightLowerLeg": "LowerLegR", "RightFoot": "FootR", "RightToes": "ToeR",
}


def skeleton():
    bones = []
    for name, parent, head, tail in mc.HUMANOID:
        key, pkey = KEYS[name], KEYS[parent] if parent else None
        if key == "Chest":
            bones.append((key, pkey, head, (0, 0, 1.33)))
            bones.append(("UpperChest", "Chest", (0, 0, 1.33), (0, 0.005, 1.45)))
            continue
        if pkey == "Chest":
            pkey = "UpperChest"
        bones.append((key, pkey, head, tail))
    return bones


# Left and centre names; the right ones replace the first LEFT by RIGHT.
SCHEMES = {
    "mixamo": ("Left", "Right", {
        "Hips": "mixamorig:Hips", "Spine": "mixamorig:Spine", "Chest": "mixamorig:Spine1",
        "UpperChest": "mixamorig:Spine2", "Neck": "mixamorig:Neck", "Head": "mixamorig:Head",
        "ShoulderL": "mixamorig:LeftShoulder", "UpperArmL": "mixamorig:LeftArm",
        "LowerArmL": "mixamorig:LeftForeArm", "HandL": "mixamorig:LeftHand", "UpperLegL": "mixamorig:LeftUpLeg",
        "LowerLegL": "mixamorig:LeftLeg", "FootL": "mixamorig:LeftFoot", "ToeL": "mixamorig:LeftToeBase"}),
    "rigify": (".L", ".R", {
        "Hips": "hips", "Spine": "spine", "Chest": "chest", "UpperChest": "chest.001", "Neck": "neck",
        "Head": "head", "ShoulderL": "shoulder.L", "UpperArmL": "upper_arm.L", "LowerArmL": "forearm.L",
        "HandL": "hand.L", "UpperLegL": "thigh.L", "LowerLegL": "shin.L", "FootL": "foot.L", "ToeL": "toe.L"}),
    "vrm": ("_L_", "_R_", {
        "Hips": "J_Bip_C_Hips", "Spine": "J_Bip_C_Spine", "Chest": "J_Bip_C_Chest",
        "UpperChest": "J_Bip_C_UpperChest", "Neck": "J_Bip_C_Neck", "Head": "J_Bip_C_Head",
        "ShoulderL": "J_Bip_L_Shoulder", "UpperArmL": "J_Bip_L_UpperArm", "LowerArmL": "J_Bip_L_LowerArm",
        "HandL": "J_Bip_L_Hand", "UpperLegL": "J_Bip_L_UpperLeg", "LowerLegL": "J_Bip_L_LowerLeg",
        "FootL": "J_Bip_L_Foot", "ToeL": "J_Bip_L_ToeBase"}),
    "biped": (" L ", " R ", {
        "Hips": "Bip01 Pelvis", "Spine": "Bip01 Spine", "Chest": "Bip01 Spine1", "UpperChest": "Bip01 Spine2",
        "Neck": "Bip01 Neck", "Head": "Bip01 Head", "ShoulderL": "Bip01 L Clavicle",
        "UpperArmL": "Bip01 L UpperArm", "LowerArmL": "Bip01 L Forearm", "HandL": "Bip01 L Hand",
        "UpperLegL": "Bip01 L Thigh", "LowerLegL": "Bip01 L Calf", "FootL": "Bip01 L Foot", "ToeL": "Bip01 L Toe0"}),
    "unreal": ("_l", "_r", {
        "Hips": "pelvis", "Spine": "spine_01", "Chest": "spine_02", "UpperChest": "spine_03", "Neck": "neck_01",
        "Head": "head", "ShoulderL": "clavicle_l", "UpperArmL": "upperarm_l", "LowerArmL": "lowerarm_l",
        "HandL": "hand_l", "UpperLegL": "thigh_l", "LowerLegL": "calf_l", "FootL": "foot_l", "ToeL": "ball_l"}),
    "knee": ("Left", "Right", {
        "Hips": "Hips", "Spine": "Spine", "Chest": "Chest", "UpperChest": "UpperChest", "Neck": "Neck",
        "Head": "Head", "ShoulderL": "LeftShoulder", "UpperArmL": "LeftArm", "LowerArmL": "LeftElbow",
        "HandL": "LeftHand", "UpperLegL": "LeftLeg", "LowerLegL": "LeftKnee", "FootL": "LeftFoot",
        "ToeL": "LeftToe"}),
}


def names_of(scheme):
    left, right, names = SCHEMES[scheme]
    out = dict(names)
    for key, name in names.items():
        if key.endswith("L"):
            out[key[:-1] + "R"] = name.replace(left, right, 1)
    return out


def options_of(spec_text):
    name, _, rest = spec_text.partition(":")
    opts = {"scheme": "mixamo", "ends": False, "default": False, "zup": False, "verts": 0, "nomesh": False}
    for item in filter(None, rest.split(",")):
        key, _, value = item.partition("=")
        if key in ("ends", "default", "zup", "nomesh"):
            opts[key] = True
        elif key == "verts":
            opts[key] = int(value)
        else:
            opts[key] = value
    return name, opts


def build(out_dir, name, opts):
    bpy.ops.wm.read_factory_settings(use_empty=True)
    names = names_of(opts["scheme"])
    bones = [(names[k], names[p] if p else None, h, t) for k, p, h, t in skeleton()]
    arm = mc.make_armature(name, bones)
    if not opts["nomesh"]:
        skin = bpy.data.materials.new(name + "Skin")
        verts, faces, owner = mc.body_geometry(bones, opts["verts"])
        mc.make_mesh(name + "Body", arm, bones, verts, faces, owner, [skin], 2)
    bpy.context.view_layer.update()
    bpy.ops.export_scene.fbx(
        filepath=os.path.join(out_dir, name + ".fbx"),
        object_types={"ARMATURE", "MESH"},
        axis_forward="Y" if opts["zup"] else "-Z",
        axis_up="Z" if opts["zup"] else "Y",
        apply_scale_options="FBX_SCALE_NONE" if opts["default"] else "FBX_SCALE_UNITS",
        add_leaf_bones=opts["ends"],
        bake_anim=False,
        mesh_smooth_type="OFF",
    )
    desc = {
        "file": name + ".fbx",
        "scheme": opts["scheme"],
        "armature": arm.name,
        "bones": [
            {"name": b.name, "parent": b.parent.name if b.parent else None, "head": list(arm.matrix_world @ b.head_local)}
            for b in arm.data.bones
        ],
    }
    with open(os.path.join(out_dir, name + ".json"), "w") as f:
        json.dump(desc, f)


def main():
    argv = sys.argv[sys.argv.index("--") + 1:]
    for spec_text in argv[1:]:
        name, opts = options_of(spec_text)
        build(argv[0], name, opts)


# make-hands.py imports this script for its naming schemes.
if __name__ == "__main__":
    try:
        main()
    except Exception:
        import traceback

        traceback.print_exc()
        sys.exit(1)
