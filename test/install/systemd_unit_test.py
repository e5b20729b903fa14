#!/usr/bin/env python3
"""The systemd unit that a fresh install uses starts the agent as written.

The unit shipped as scripts/zvk-agent.service is the one the README shows; the data directory it
hands the agent is created by systemd for the service's user, private (0700), and systemd itself
accepts every key of the unit.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "..")
UNIT = os.path.join(ROOT, "scripts", "zvk-agent.service")
README = os.path.join(ROOT, "README.md")


def service_settings(text):
    """Key/value pairs of the [Service] section; Environment= entries are split into a dict."""
    settings, env, section = {}, {}, None
    for line in text.splitlines():
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        if line.startswith("["):
            section = line
            continue
        if section != "[Service]":
            continue
        key, _, value = line.partition("=")
        if key == "Environment":
            name, _, v = value.partition("=")
            env[name] = v
        else:
            settings[key] = value
    return settings, env


class SystemdUnit(unittest.TestCase):
    def setUp(self):
        with open(UNIT) as f:
            self.unit = f.read()

    def test_readme_shows_the_shipped_unit(self):
        with open(README) as f:
            readme = f.read()
        self.assertIn("```ini\n" + self.unit + "```\n", readme)

    def test_data_directory_is_created_private_for_the_service_user(self):
        settings, env = service_settings(self.unit)
        self.assertTrue(settings.get("User"), "the agent runs as a user of its own")
        state = settings.get("StateDirectory", "")
        self.assertTrue(state, "nothing creates the data directory before the start")
        self.assertEqual(env.get("ZVK_AGENT_DATA_DIR"), "/var/lib/" + state)
        self.assertEqual(settings.get("StateDirectoryMode"), "0700")

    @unittest.skipUnless(shutil.which("systemd-analyze"), "systemd-analyze not installed")
    def test_systemd_accepts_every_key(self):
        # verify checks that ExecStart names an executable: point it at one that exists here.
        lines = ["ExecStart=/bin/true" if l.startswith("ExecStart=") else l
                 for l in self.unit.splitlines()]
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "zvk-agent.service")
            with open(path, "w") as f:
                f.write("\n".join(lines) + "\n")
            out = subprocess.run(["systemd-analyze", "verify", path], capture_output=True,
                                 text=True, timeout=120)
        self.assertEqual(out.returncode, 0, out.stderr)
        complaints = [l for l in out.stderr.splitlines() if "zvk-agent.service" in l]
        self.assertEqual(complaints, [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
