#!/usr/bin/python3
"""Checks answers of GET /v1/rigwise against the status schema (python3-jsonschema), and that every
object's keys come in the order of its schema's `properties`.

status_check.py SCHEMA FILE...: each FILE holds one answer (bare, or in the local API's envelope);
prints "ok" or the first problem.
"""
import json
import sys

from jsonschema import Draft202012Validator


def order_problems(value, schema, defs, where):
    if "$ref" in schema:
        schema = defs[schema["$ref"].split("/")[-1]]
    for alt in schema.get("oneOf", []):
        if Draft202012Validator(dict(alt, **{"$defs": defs})).is_valid(value):
            yield from order_problems(value, alt, defs, where)
            return
    if isinstance(value, dict) and "properties" in schema:
        order = [k for k in schema["properties"] if k in value]
        if list(value) != order:
            yield "%s: keys %s" % (where, list(value))
        for key, sub in schema.get("properties", {}).items():
            if key in value:
                yield from order_problems(value[key], sub, defs, where + "." + key)
    if isinstance(value, list) and "items" in schema and isinstance(schema["items"], dict):
        for i, item in enumerate(value):
            yield from order_problems(item, schema["items"], defs, "%s[%d]" % (where, i))


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        schema = json.load(f)
    Draft202012Validator.check_schema(schema)
    validator = Draft202012Validator(schema)
    for path in sys.argv[2:]:
        with open(path, encoding="utf-8") as f:
            answer = json.load(f)
        if isinstance(answer, dict) and answer.get("ok") is True and "data" in answer:
            answer = answer["data"]  # the local API's envelope
        errors = sorted(validator.iter_errors(answer), key=lambda e: list(e.path))
        if errors:
            print("%s: %s at %s" % (path, errors[0].message, list(errors[0].path)))
            return 1
        for problem in order_problems(answer, schema, schema["$defs"], "$"):
            print("%s: %s" % (path, problem))
            return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
