#!/usr/bin/env python3
"""Checks that each reviewed output fixture holds the same JSON as its input, apart from the
members the records drop (unknown keys, empty members left out, a constant next to references),
and that exact number texts survive."""
import json
import os
import sys

here = os.path.dirname(os.path.abspath(__file__))


def load(name):
    with open(os.path.join(here, name), "rb") as f:
        raw = f.read()
    return raw, json.loads(raw)


def drop(doc, path):
    *parents, last = path
    for p in parents:
        doc = doc[p]
    del doc[last]


DROPPED = {
    "plan.json": [
        ["future_top_level"],
        ["variables", "token", "extra"],
        ["planned_values", "root_module", "resources", 0, "unknown_resource_key"],
        ["planned_values", "root_module", "child_modules", 0, "resources", 0, "values"],
        ["configuration", "provider_config", "db", "expressions", "region", "constant_value"],
        ["configuration", "root_module", "variables", "big"],  # {} reads as nothing
        ["action_invocations", 0, "config_unknown"],  # {} is kept as a free value
        ["action_invocations", 1, "invoke_action_trigger", "ignored"],
        ["configuration", "root_module", "resources", 0, "schema_version"],
    ],
    "schemas.json": [
        ["provider_schemas", "registry.example/acme/db", "resource_schemas", "db", "block",
         "deprecated"],
        ["provider_schemas", "registry.example/acme/db", "resource_identity_schemas", "db",
         "attributes", "id", "optional_for_import"],
        ["provider_schemas", "registry.example/acme/db", "resource_schemas", "db", "block",
         "block_types", "timeouts", "min_items"],
    ],
    "version.json": [["extra"]],
    "state.json": [],
}
# Members that come back although the input left them out or wrote them otherwise.
ADDED = {
    "plan.json": [
        (["action_invocations", 0, "config_unknown"], {}),
        (["configuration", "root_module", "variables", "big"], {}),
        (["configuration", "root_module", "resources", 0, "schema_version"], 0),
        (["deferred_changes", 0, "resource_change", "change", "before"], None),
    ],
}

failed = False
for name, dropped in DROPPED.items():
    raw_in, doc_in = load(name)
    raw_out, doc_out = load(name.replace(".json", ".out.json"))
    for path in dropped:
        try:
            drop(doc_in, path)
        except (KeyError, IndexError):
            pass
    for path, value in ADDED.get(name, []):
        d = doc_in
        for p in path[:-1]:
            d = d[p]
        d[path[-1]] = value
    if doc_in != doc_out:
        print(f"{name}: output differs from input beyond the dropped members", file=sys.stderr)
        print(json.dumps(doc_in, sort_keys=True), file=sys.stderr)
        print(json.dumps(doc_out, sort_keys=True), file=sys.stderr)
        failed = True
    for exact in (b"1234567890123456789012345", b"1.50"):
        if raw_out.count(exact) != raw_in.count(exact):
            print(f"{name}: {exact!r} changed", file=sys.stderr)
            failed = True
sys.exit(1 if failed else 0)
