#!/usr/bin/env python3
"""Checks input schemas with the jsonschema package (JSON Schema draft 2020-12).

Reads a JSON document {"schemas": {name: schema}, "cases": [[name, instance], ...]} from the
file named by the first argument and prints {"bad_schemas": {name: error}, "valid": [bool, ...]}.
Exits with 77 when the jsonschema package is missing.
"""
import json
import sys

try:
    import jsonschema
    from jsonschema import Draft202012Validator
except ImportError:
    sys.exit(77)


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        doc = json.load(f)
    bad = {}
    validators = {}
    for name, schema in doc["schemas"].items():
        try:
            Draft202012Validator.check_schema(schema)
            validators[name] = Draft202012Validator(schema)
        except jsonschema.exceptions.SchemaError as e:
            bad[name] = e.message
    valid = []
    for name, instance in doc["cases"]:
        v = validators.get(name)
        valid.append(bool(v is not None and v.is_valid(instance)))
    json.dump({"bad_schemas": bad, "valid": valid}, sys.stdout, ensure_ascii=False)


main()
