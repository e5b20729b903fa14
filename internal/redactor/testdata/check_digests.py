#!/usr/bin/env python3
"""Recomputes the SHA-256 digests of the redacted plan fixture from the plan fixture:
sha256(salt + path text + "|" (when the path is not empty) + compact JSON + "\n")."""
import hashlib
import json
import os
import sys

here = os.path.dirname(os.path.abspath(__file__))
root = os.path.join(here, "..", "..", "..")
SALT = b"saltsalt"

with open(os.path.join(root, "lib/zvjson/testdata/plan.json"), "rb") as f:
    plan = json.load(f)
with open(os.path.join(here, "redacted.json"), "rb") as f:
    out = json.load(f)


def at(doc, path):
    for p in path:
        doc = doc[p]
    return doc


def digest(path_text, value):
    text = json.dumps(value, separators=(",", ":"), sort_keys=True, ensure_ascii=False)
    prefix = (path_text + "|").encode() if path_text else b""
    return hashlib.sha256(SALT + prefix + text.encode() + b"\n").hexdigest()


# (location in both documents, path text in the digest)
CHECKS = [
    (["output_changes", "password", "before"], ""),
    (["output_changes", "password", "after"], ""),
    (["resource_changes", 0, "change", "after", "tags", 1], "tags.1"),
    (["resource_drift", 0, "change", "before", "pw"], "pw"),
    (["resource_drift", 0, "change", "after", "pw"], "pw"),
    (["action_invocations", 0, "config_values", "key"], "key"),
]

failed = False
for path, path_text in CHECKS:
    want = digest(path_text, at(plan, path))
    got = at(out, path)
    if got != want:
        print(f"{'.'.join(map(str, path))}: got {got}, want {want}", file=sys.stderr)
        failed = True
sys.exit(1 if failed else 0)
