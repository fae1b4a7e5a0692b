#!/usr/bin/env python3
"""Reads a Unity animation clip (.anim, Unity's YAML) with PyYAML and prints what it holds.

Usage: anim_load.py FILE.anim  -> one JSON object:
  {"name", "sample_rate", "stop_time", "float_curves": [curve...], "editor_curves": [curve...]}
  curve: {"attribute", "path", "class_id", "keys": [[time, value, in_slope, out_slope,
          tangent_mode, weighted_mode, in_weight, out_weight], ...]}
Numbers are those the YAML reader found (int or float), given as floats; a text where a number
belongs ends the script with an error.
"""
import json
import numbers
import sys

import yaml


class UnityLoader(yaml.SafeLoader):
    pass


def unity_object(loader, suffix, node):
    # "!u!74 &7400000": a class id tag; the mapping under it is the object.
    return {"class": suffix, "body": loader.construct_mapping(node, deep=True)}


UnityLoader.add_multi_constructor("tag:unity3d.com,2011:", unity_object)


def number(v, what):
    if isinstance(v, bool) or not isinstance(v, numbers.Number):
        raise SystemExit("%s is not a number: %r" % (what, v))
    return float(v)


def curves(section):
    out = []
    for c in section:
        keys = []
        for k in c["curve"]["m_Curve"]:
            keys.append([number(k[f], f) for f in ("time", "value", "inSlope", "outSlope", "tangentMode",
                                                    "weightedMode", "inWeight", "outWeight")])
        out.append({"attribute": c["attribute"], "path": c["path"], "class_id": c["classID"], "keys": keys})
    return out


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        docs = list(yaml.load_all(f, Loader=UnityLoader))
    if len(docs) != 1 or docs[0]["class"] != "74":
        raise SystemExit("expected one AnimationClip document")
    clip = docs[0]["body"]["AnimationClip"]
    print(json.dumps({
        "name": clip["m_Name"],
        "sample_rate": number(clip["m_SampleRate"], "m_SampleRate"),
        "stop_time": number(clip["m_AnimationClipSettings"]["m_StopTime"], "m_StopTime"),
        "float_curves": curves(clip["m_FloatCurves"]),
        "editor_curves": curves(clip["m_EditorCurves"]),
    }))


main()
