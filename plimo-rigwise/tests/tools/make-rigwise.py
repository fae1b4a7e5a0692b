# The Rigwise test characters: the humanoid of plimo-fbx's make_character.py, exported as binary
# FBX with its JSON of Blender's own truth, with one option of ours:
#   blender -b --factory-startup --python make-rigwise.py -- OUT_DIR NAME[:OPTIONS] ...
# OPTIONS are make_character.py's (verts=N, bones=N, ...) and `nohands`: no vertex is weighted
# to either hand bone (the bones are still there).
import importlib.util
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
spec = importlib.util.spec_from_file_location(
    "make_character", os.path.join(HERE, "..", "..", "..", "plimo-fbx", "tests", "tools", "make_character.py"))
mc = importlib.util.module_from_spec(spec)
spec.loader.exec_module(mc)

import bpy  # noqa: E402


# make_character.py exports with the armature's unit scale on its objects; the rig builder takes
# only unscaled characters, so the exporter applies the scale to the data instead.
class _Export:
    def __getattr__(self, name):
        return getattr(bpy.ops.export_scene, name)

    def fbx(self, **kw):
        kw["apply_scale_options"] = "FBX_SCALE_UNITS"
        return bpy.ops.export_scene.fbx(**kw)


class _Ops:
    export_scene = _Export()

    def __getattr__(self, name):
        return getattr(bpy.ops, name)


class _Bpy:
    ops = _Ops()

    def __getattr__(self, name):
        return getattr(bpy, name)


mc.bpy = _Bpy()
body_geometry = mc.body_geometry
HANDS = ("LeftHand", "RightHand")


def without_hands(bones, verts_wanted):
    keep = [i for i, b in enumerate(bones) if b[0] not in HANDS]
    verts, faces, owner = body_geometry([bones[i] for i in keep], verts_wanted)
    return verts, faces, [(keep[bi], along) for bi, along in owner]


def main():
    argv = sys.argv[sys.argv.index("--") + 1:]
    for text in argv[1:]:
        name, _, rest = text.partition(":")
        items = [i for i in rest.split(",") if i]
        mc.body_geometry = without_hands if "nohands" in items else body_geometry
        name, opts = mc.options_of(name + ":" + ",".join(i for i in items if i != "nohands"))
        mc.build(argv[0], name, opts)


try:
    main()
except Exception:
    import traceback

    traceback.print_exc()
    sys.exit(1)
