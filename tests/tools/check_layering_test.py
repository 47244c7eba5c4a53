#!/usr/bin/env python3
"""The layering check refuses what it must and passes a clean tree.

Usage: check_layering_test.py <path of check_layering.py>
"""
import importlib.util
import os
import sys
import tempfile
import unittest

CHECKER = sys.argv.pop(1) if len(sys.argv) > 1 else None


def load_checker():
    spec = importlib.util.spec_from_file_location("check_layering", CHECKER)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def write(root, relative, text):
    path = os.path.join(root, relative)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as handle:
        handle.write(text)


class LayeringCheck(unittest.TestCase):
    def setUp(self):
        self.checker = load_checker()
        self.tmp = tempfile.TemporaryDirectory()
        self.root = self.tmp.name
        # core <- storage <- image_io (through exports), graph beside storage.
        write(self.root, "layers.txt", "core=\nstorage=core\ngraph=core\nexports=core,storage\nimage_io=core,exports\n")
        write(self.root, "src/core/value.hpp", "#pragma once\n")
        write(self.root, "src/storage/cache.hpp", '#include "core/value.hpp"\n')
        write(self.root, "src/graph/node.hpp", '#include "core/value.hpp"\n')
        write(self.root, "src/exports/names.cpp", '#include "storage/cache.hpp"\n')
        write(self.root, "src/image_io/internal/codec.hpp", '#include "exports/names.hpp"\n')
        write(self.root, "src/image_io/store.cpp",
              '#include "image_io/internal/codec.hpp"\n#include "storage/cache.hpp"\n#include <vector>\n')
        write(self.root, "tests/image_io/codec_test.cpp",
              '#include "image_io/internal/codec.hpp"\n#include "support/test_support.hpp"\n')
        write(self.root, "tests/support/helpers.hpp", '#include "image_io/store.hpp"\n')

    def tearDown(self):
        self.tmp.cleanup()

    def problems(self):
        return self.checker.check(os.path.join(self.root, "layers.txt"), self.root)

    def test_a_clean_tree_passes(self):
        self.assertEqual(self.problems(), [])

    def test_refusals(self):
        cases = [
            ("src/core/text.cpp", '#include "storage/cache.hpp"\n', "core may not use storage"),
            ("src/storage/keys.cpp", '#include "graph/node.hpp"\n', "storage may not use graph"),
            ("src/graph/node.cpp", '#include "image_io/internal/codec.hpp"\n', "internal to image_io"),
            ("tests/exports/names_test.cpp", '#include "image_io/store.hpp"\n', "exports may not use image_io"),
            ("tests/storage/cache_test.cpp", '#include "../support/x.hpp"\n', "climbs out"),
            ("bench/store_bench.cpp", '#include "image_io/internal/codec.hpp"\n', "internal to image_io"),
            ("src/storage/odd.cpp", '#include "support/test_support.hpp"\n', "not a header of a library"),
            ("src/nodes/catalogue.cpp", "\n", "folder is not a library"),
        ]
        for relative, text, reason in cases:
            with self.subTest(relative=relative):
                write(self.root, relative, text)
                found = self.problems()
                self.assertEqual(len(found), 1, found)
                self.assertIn(reason, found[0])
                os.remove(os.path.join(self.root, relative))

    def test_a_named_library_that_nothing_includes_is_refused(self):
        # The tests of a library do not count: its sources must use it.
        write(self.root, "layers.txt", "core=\nstorage=core\ngraph=core,storage\nexports=core,storage\nimage_io=core,exports\n")
        write(self.root, "tests/graph/node_test.cpp", '#include "storage/cache.hpp"\n')
        self.assertEqual(self.problems(), ["src/graph: names storage but includes none of it"])
        write(self.root, "src/graph/node.cpp", '#include "storage/cache.hpp"\n')
        self.assertEqual(self.problems(), [])

    def test_a_circle_of_libraries_is_refused(self):
        write(self.root, "layers.txt", "core=\na=core,b\nb=core,a\n")
        with self.assertRaises(SystemExit) as raised:
            self.problems()
        self.assertIn("circle", str(raised.exception))


if __name__ == "__main__":
    unittest.main()
