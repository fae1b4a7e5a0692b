"""Independent checks of the Rigwise control tree, written from the record tables.

  controls_check.py schema SCHEMA CORPUS  -- one JSON text per line; prints 1 (valid) or 0 per line
  controls_check.py order TREES OUT       -- one written tree per line: checks the key order of every
                                             object, then writes each tree back (json.dumps) to OUT
"""
import json
import sys

from jsonschema import Draft202012Validator

ORDER = {
    "controls": ["enabled", "sourceScale", "effectors", "cm", "human", "kneeFloor", "meshContact", "goldilocks",
                 "footOutwardCm", "autoSize", "characterScale"],
    "effectors": ["leftHand", "rightHand", "leftFoot", "rightFoot", "head"],
    "effector": ["positionWeight", "rotationWeight", "pull", "offset"],
    "channel": ["positionWeight", "rotationWeight", "pull"],
    "cm": ["matchSource", "bindMatchSource", "lockAxis", "joints", "stableHipThreshold", "toeBaseWeights",
           "hipLevelCm", "rotationOffsetsDeg", "compensateChildRotation", "spineOrigWeights"],
    "joints": ["hips", "spineEnd", "leftElbow", "rightElbow", "leftKnee", "rightKnee"],
    "sides": ["left", "right"],
    "human": ["enabled", "confidenceLow", "confidenceHigh", "limbs", "armReach"],
    "limbs": ["leftArm", "rightArm", "leftLeg", "rightLeg"],
    "limb": ["weight", "preferred"],
    "armReach": ["enabled", "weight", "maxShoulderDeg"],
    "kneeFloor": ["enabled", "weight", "low", "high", "offsetCm"],
    "goldilocks": ["enabled", "acquireSeconds", "releaseSeconds", "maxGapSeconds", "maxSampleGapSeconds",
                   "maxRatePerSecond", "reversalDeadband", "relations", "props", "propNearCm", "propFarCm"],
    "relation": ["id", "enabled", "nearCm", "farCm", "hysteresisCm"],
}


def keys(obj, kind, where, optional=()):
    want = [k for k in ORDER[kind] if k in obj or k not in optional]
    got = list(obj.keys())
    if got != want:
        raise SystemExit(f"{where}: keys {got}, expected {want}")


def check_tree(t):
    keys(t, "controls", "controls")
    keys(t["effectors"], "effectors", "effectors")
    for k, e in t["effectors"].items():
        keys(e, "effector", k)
        if len(e["offset"]) != 3:
            raise SystemExit(f"{k}: offset length")
    cm = t["cm"]
    keys(cm, "cm", "cm")
    keys(cm["joints"], "joints", "joints")
    for k, c in cm["joints"].items():
        keys(c, "channel", k)
    keys(cm["toeBaseWeights"], "sides", "toeBaseWeights")
    for k, c in cm["toeBaseWeights"].items():
        keys(c, "channel", k)
    keys(cm["spineOrigWeights"], "channel", "spineOrigWeights")
    names = list(cm["rotationOffsetsDeg"].keys())
    if names != sorted(names, key=lambda s: s.encode("utf-8")):
        raise SystemExit(f"rotationOffsetsDeg not in byte order: {names}")
    human = t["human"]
    keys(human, "human", "human", optional=("armReach",))
    keys(human["limbs"], "limbs", "limbs")
    for k, limb in human["limbs"].items():
        keys(limb, "limb", k)
    if "armReach" in human:
        keys(human["armReach"], "armReach", "armReach")
    keys(t["kneeFloor"], "kneeFloor", "kneeFloor")
    g = t["goldilocks"]
    if g is not None:
        keys(g, "goldilocks", "goldilocks")
        for r in g["relations"]:
            keys(r, "relation", "relation")
            if not isinstance(r["id"], int):
                raise SystemExit(f"relation id {r['id']!r} is not an integer")


def main():
    if sys.argv[1] == "schema":
        with open(sys.argv[2], encoding="utf-8") as f:
            schema = json.load(f)
        Draft202012Validator.check_schema(schema)
        validator = Draft202012Validator(schema)
        with open(sys.argv[3], encoding="utf-8") as f:
            for line in f:
                print(1 if validator.is_valid(json.loads(line)) else 0)
    elif sys.argv[1] == "order":
        with open(sys.argv[2], encoding="utf-8") as f, open(sys.argv[3], "w", encoding="utf-8") as out:
            for line in f:
                tree = json.loads(line)
                check_tree(tree)
                out.write(json.dumps(tree, ensure_ascii=False) + "\n")
        print("ok")
    else:
        raise SystemExit("unknown mode")


main()
