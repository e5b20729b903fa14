#!/usr/bin/env python3
"""Recomputes the salted SHA-512 digests of the sanitized plan fixture from the plan fixture:
sha512(salt + path text + compact JSON of the value + "\n")."""
import hashlib
import json
import os
import sys

here = os.path.dirname(os.path.abspath(__file__))
root = os.path.join(here, "..", "..", "..")
SALT = b"test-salt"

with open(os.path.join(root, "lib/zvjson/testdata/plan.json"), "rb") as f:
    plan = json.load(f)
with open(os.path.join(here, "plan.salted.json"), "rb") as f:
    out = json.load(f)


def at(doc, path):
    for p in path:
        doc = doc[p]
    return doc


def digest(path_text, value):
    text = json.dumps(value, separators=(",", ":"), sort_keys=True, ensure_ascii=False)
    return hashlib.sha512(SALT + path_text.encode() + text.encode() + b"\n").hexdigest()


# (location in the document, path text in the digest)
CHECKS = [
    (["variables", "token", "value"], "variables.token"),
    (["planned_values", "outputs", "password", "value"], "output.password"),
    (["planned_values", "root_module", "resources", 0, "values", "alpha", "pw"], "db.main.alpha.pw"),
    (["resource_drift", 0, "change", "before", "pw"], "db.main.pw"),
    (["resource_drift", 0, "change", "after", "pw"], "db.main.pw"),
    (["resource_changes", 0, "change", "after", "tags", 1], "db.main.tags.1"),
    (["deferred_changes", 0, "resource_change", "change", "after", "s"], "x.y.s"),
    (["output_changes", "password", "before"], "output.password"),
    (["output_changes", "password", "after"], "output.password"),
    (["prior_state", "values", "outputs", "password", "value"], "output.password"),
    (["prior_state", "values", "root_module", "resources", 0, "values", "pw"], "db.main.pw"),
    (["action_invocations", 0, "config_values", "key"], "action.notify.n.key"),
    (["configuration", "root_module", "variables", "token", "default"],
     "configuration.root_module.variables.token"),
    (["configuration", "root_module", "module_calls", "child", "module", "variables", "secret",
      "default"], "configuration.root_module.module_calls.child.module.variables.secret"),
    (["configuration", "root_module", "module_calls", "child", "module", "module_calls", "grand",
      "module", "variables", "deep", "default"],
     "configuration.root_module.module_calls.child.module.module_calls.grand.module.variables.deep"),
]

failed = False
for path, path_text in CHECKS:
    want = digest(path_text, at(plan, path))
    got = at(out, path)
    if got != want:
        print(f"{'.'.join(map(str, path))}: got {got}, want {want}", file=sys.stderr)
        failed = True
sys.exit(1 if failed else 0)
