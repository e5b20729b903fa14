#!/usr/bin/env python3
"""Recomputes the salted digests of a reviewed output fixture from the plan fixture beside this
script.

  check_digests.py sanitized   sha512(salt + path text + compact JSON + "\n")
                               over lib/zvsanitization/testdata/plan.salted.json
  check_digests.py redacted    sha256(salt + path text + "|" (non-empty path) + compact JSON + "\n")
                               over internal/redactor/testdata/redacted.json
"""
import hashlib
import json
import os
import sys

here = os.path.dirname(os.path.abspath(__file__))
root = os.path.join(here, "..", "..", "..")

# (location in both documents, path text in the digest)
SANITIZED = [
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
REDACTED = [
    (["output_changes", "password", "before"], ""),
    (["output_changes", "password", "after"], ""),
    (["resource_changes", 0, "change", "after", "tags", 1], "tags.1"),
    (["resource_drift", 0, "change", "before", "pw"], "pw"),
    (["resource_drift", 0, "change", "after", "pw"], "pw"),
    (["action_invocations", 0, "config_values", "key"], "key"),
]
MODES = {
    "sanitized": (hashlib.sha512, b"test-salt", "", "lib/zvsanitization/testdata/plan.salted.json",
                  SANITIZED),
    "redacted": (hashlib.sha256, b"saltsalt", "|", "internal/redactor/testdata/redacted.json",
                 REDACTED),
}


def load(rel):
    with open(os.path.join(root, rel), "rb") as f:
        return json.load(f)


def at(doc, path):
    for p in path:
        doc = doc[p]
    return doc


algorithm, salt, separator, output, checks = MODES[sys.argv[1]]
plan = load("lib/zvjson/testdata/plan.json")
out = load(output)
failed = False
for path, path_text in checks:
    text = json.dumps(at(plan, path), separators=(",", ":"), sort_keys=True, ensure_ascii=False)
    prefix = (path_text + separator).encode() if path_text else b""
    want = algorithm(salt + prefix + text.encode() + b"\n").hexdigest()
    got = at(out, path)
    if got != want:
        print(f"{'.'.join(map(str, path))}: got {got}, want {want}", file=sys.stderr)
        failed = True
sys.exit(1 if failed else 0)
