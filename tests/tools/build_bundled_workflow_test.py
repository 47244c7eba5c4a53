#!/usr/bin/env python3
"""The bundled-workflow build tool's command line: its help, its required
options, the one sorted JSON line it prints, and its refusals.

Usage: build_bundled_workflow_test.py <path of build_bundled_workflow>
"""
import json
import os
import subprocess
import sys
import tempfile
import unittest

TOOL = sys.argv.pop(1) if len(sys.argv) > 1 else None


def run(*arguments):
    return subprocess.run([TOOL, *arguments], capture_output=True, text=True, timeout=120)


class BuildTool(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.root = self.folder.name
        self.picture = os.path.join(self.root, "pic.PNG")
        with open(self.picture, "wb") as handle:
            handle.write(b"picture bytes")
        self.source = os.path.join(self.root, "source.json")
        graph = {"name": "Starter", "nodes": [{"id": "a", "params": {"path": self.picture}},
                                              {"id": "b", "params": {"path": self.picture}}],
                 "edges": [{"source": "a", "target": "b"}]}
        with open(self.source, "w", encoding="utf-8") as handle:
            json.dump(graph, handle)
        self.destination = os.path.join(self.root, "out")

    def tearDown(self):
        self.folder.cleanup()

    def test_help_and_required_options(self):
        shown = run("--help")
        self.assertEqual(shown.returncode, 0)
        self.assertIn("Author one deterministic Kiv bundled workflow resource", shown.stdout)
        for arguments in ([], ["--source", self.source, "--destination", self.destination], ["--id"], ["--what"]):
            refused = run(*arguments)
            self.assertEqual(refused.returncode, 2, arguments)
            self.assertIn("usage: build_bundled_workflow", refused.stderr)
        self.assertFalse(os.path.exists(self.destination))

    def test_prints_one_sorted_line_and_refuses_an_existing_destination(self):
        options = ["--source", self.source, "--destination", self.destination, "--id", "starter", "--no-first-run"]
        built = run(*options)
        self.assertEqual(built.returncode, 0, built.stderr)
        self.assertEqual(built.stdout,
                         '{"asset_bytes": 13, "assets": 1, "edges": 1, "id": "starter", "name": "Starter", "nodes": 2}\n')
        with open(os.path.join(self.destination, "manifest.json"), encoding="utf-8") as handle:
            self.assertFalse(json.load(handle)["workflows"][0]["first_run"])
        again = run(*options)
        self.assertEqual(again.returncode, 1)
        self.assertIn("Bundled workflow destination already exists", again.stderr)
        missing = run("--source", os.path.join(self.root, "none.json"), "--destination",
                      os.path.join(self.root, "other"), "--id", "x")
        self.assertEqual(missing.returncode, 1)
        self.assertIn("Source workflow is invalid", missing.stderr)


if __name__ == "__main__":
    unittest.main()
