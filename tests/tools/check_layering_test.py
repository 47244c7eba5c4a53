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
        write(self.root, "layers.txt", "core=\nstorage=core\ngraph=core\nexports=core,storage\nimage_io=core,exports\nmodels=core\nnet=core\n")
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
        write(self.root, "src/models/net.cpp", '#include <ATen/ATen.h>\n#include <torch/nn/module.h>\n')
        write(self.root, "src/models/internal/layers.hpp", '#include <torch/nn/module.h>\n')
        write(self.root, "bench/image_io_codec_bench.cpp", '#include "image_io/internal/codec.hpp"\n')
        write(self.root, "src/net/http_client.cpp", '#include <curl/curl.h>\n')
        write(self.root, "tests/support/fakes.hpp", '#include <curl/curl.h>\n')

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
            ("bench/models_codec_bench.cpp", '#include "image_io/internal/codec.hpp"\n', "internal to image_io"),
            ("src/storage/odd.cpp", '#include "support/test_support.hpp"\n', "not a header of a library"),
            ("src/storage/net.cpp", "#include <torch/nn/module.h>\n", "libtorch headers stay in models/"),
            ("src/models/net.hpp", "#include <ATen/ATen.h>\n", "libtorch headers stay in models/"),
            ("src/storage/fetch.cpp", "#include <curl/curl.h>\n", "libcurl headers stay in net/"),
            ("src/models/internal/fetch.hpp", "#include <curl/easy.h>\n", "libcurl headers stay in net/"),
            ("src/nodes/catalogue.cpp", "\n", "folder is not a library"),
        ]
        for relative, text, reason in cases:
            with self.subTest(relative=relative):
                write(self.root, relative, text)
                found = self.problems()
                self.assertEqual(len(found), 1, found)
                self.assertIn(reason, found[0])
                os.remove(os.path.join(self.root, relative))

    def test_only_the_application_factory_includes_the_routes(self):
        # Only the server's refusals count here.
        write(self.root, "layers.txt", "core=\nserver=core\n")
        write(self.root, "src/server/router.hpp", '#include "core/value.hpp"\n')
        write(self.root, "src/server/routes/job_routes.cpp",
              '#include "server/routes/job_routes.hpp"\n#include "server/router.hpp"\n')
        write(self.root, "src/server/application_factory.cpp", '#include "server/routes/job_routes.hpp"\n')
        write(self.root, "tests/server/job_routes_test.cpp", '#include "server/routes/job_routes.hpp"\n')
        found = [p for p in self.problems() if "server" in p]
        self.assertEqual(found, [])
        write(self.root, "src/server/app_state.cpp", '#include "server/routes/job_routes.hpp"\n')
        found = [p for p in self.problems() if "server" in p]
        self.assertEqual(len(found), 1, found)
        self.assertIn("src/server/app_state.cpp:1", found[0])
        self.assertIn("sits above the rest of server", found[0])

    def test_a_named_library_that_nothing_includes_is_refused(self):
        # The tests of a library do not count: its sources must use it.
        write(self.root, "layers.txt", "core=\nstorage=core\ngraph=core,storage\nexports=core,storage\nimage_io=core,exports\nmodels=core\nnet=core\n")
        write(self.root, "tests/graph/node_test.cpp", '#include "storage/cache.hpp"\n')
        self.assertEqual(self.problems(), ["src/graph: names storage but includes none of it"])
        write(self.root, "src/graph/node.cpp", '#include "storage/cache.hpp"\n')
        self.assertEqual(self.problems(), [])

    def test_a_circle_of_libraries_is_refused(self):
        write(self.root, "layers.txt", "core=\na=core,b\nb=core,a\n")
        with self.assertRaises(SystemExit) as raised:
            self.problems()
        self.assertIn("circle", str(raised.exception))


class TypeIdComparisons(unittest.TestCase):
    """Above graph, node types are told apart by roles, never by their ids."""

    def setUp(self):
        self.checker = load_checker()
        self.tmp = tempfile.TemporaryDirectory()
        self.root = self.tmp.name
        write(self.root, "layers.txt",
              "core=\ngraph=core\nexports=core\nexecutor=core,graph\nplugin_host=core,graph\n"
              "nodes=core,graph,executor\nserver=core,graph,executor,nodes\n")
        write(self.root, "src/nodes/catalogue.cpp",
              '#include "graph/node.hpp"\n#include "executor/run.hpp"\n'
              'const std::array<CatalogueEntry, 3> REGISTRATION_ORDER{{\n'
              '    // 1. Sources.\n    {"image_source", 1},\n    {"upscale", 2},\n    {"export", 3, true},\n}};\n')
        # What every library may write: roles asked, ids only where types are
        # declared, migrated or not known at all.
        clean = {
            "src/executor/invoke.cpp": '#include "graph/node.hpp"\n'
                                       'if (definition.fields().exports_files) return;\n'
                                       'if (name == "upscale" || kind == "export") return;\n'
                                       'if (type == "string") return;  // a JSON schema type\n'
                                       '// type_id() == "upscale" in a comment\n'
                                       'const char* text = "type_id() == \\"upscale\\"";\n',
            "src/nodes/upscale.cpp": 'f.type_id = "upscale";\nif (type_id == "upscale") f.slow = true;\n',
            "src/server/routes.cpp": '#include "graph/node.hpp"\n#include "executor/run.hpp"\n'
                                     '#include "nodes/catalogue.hpp"\n',
            "src/plugin_host/loader.cpp": '#include "graph/node.hpp"\n'
                                          'constexpr std::string_view CAPTURE_TYPE = "plugin.capture.capture";\n',
            "src/graph/migrations.cpp": 'if (type == "upscale_old") type = "upscale";\n',
            "src/exports/names.cpp": 'if (node_type == "upscale") return "Up";\n',
        }
        for relative, text in clean.items():
            write(self.root, relative, text)

    def tearDown(self):
        self.tmp.cleanup()

    def problems(self):
        return self.checker.check(os.path.join(self.root, "layers.txt"), self.root)

    def test_a_tree_asking_roles_passes(self):
        self.assertEqual(self.problems(), [])

    def test_refusals(self):
        cases = [
            ('if (node.type_id() == "upscale") return;', "compares", "upscale"),
            ('if (definition->type_id() != "anything") return;', "compares", "anything"),
            ('if ("export" == node->second.type_id()) return;', "compares", "export"),
            ('return node_type == "custom";', "compares", "custom"),
            ('const std::string& type = node.type_id();\nif (type == "image_source") return;', "compares",
             "image_source"),
            ('if (plan_type == "plugin.capture.capture") return;', "compares", "plugin.capture.capture"),
            ('if (type_id.ends_with(".compositor")) return;', "matches part of", ".compositor"),
            ('if (ends_with(type, "palette")) return;', "matches part of", "palette"),
            ('constexpr std::string_view UPSCALE_TYPE = "upscale";', "lists", "upscale"),
            ('constexpr std::array<std::string_view, 2> SOURCE_TYPES = {"image_source",\n    "export"};', "lists",
             "image_source"),
            ('const auto* upscale = registry->find("upscale");', "looks up", "upscale"),
        ]
        for text, verb, literal in cases:
            for relative in ("src/executor/refused.cpp", "src/server/refused.hpp"):
                with self.subTest(text=text, file=relative):
                    write(self.root, relative, text + "\n")
                    found = self.problems()
                    os.remove(os.path.join(self.root, relative))
                    self.assertEqual(len(found), 1, found)
                    self.assertIn(relative + ":", found[0])
                    self.assertIn(f'{verb} a node type id ("{literal}")', found[0])

    def test_the_line_is_reported(self):
        write(self.root, "src/server/late.cpp", '// one\n/* two\n   three */\nif (node.type_id() == "upscale") {}\n')
        self.assertEqual(len(self.problems()), 1)
        self.assertTrue(self.problems()[0].startswith("src/server/late.cpp:4: "), self.problems())


class IdiomHomes(unittest.TestCase):
    """An idiom with a home is refused anywhere else in src/, never in its home,
    in comments or in an allowed file."""

    def setUp(self):
        self.checker = load_checker()
        self.tmp = tempfile.TemporaryDirectory()
        self.root = self.tmp.name
        write(self.root, "layers.txt", "core=\nnet=core\nserver=core,net\n")
        write(self.root, "src/core/files.cpp", "int f = O_RDONLY | O_NONBLOCK; auto i = info.st_ino;\n"
              "char c = std::tolower(x);\n")
        write(self.root, "src/net/client.cpp", "bool is_redirect(int s) { return s == 301 || s == 302; }\n")
        write(self.root, "src/server/front.cpp", '#include "net/client.hpp"\n// O_NONBLOCK in a comment\n'
              "// no std::recursive_mutex here\n")
        # A folder outside the service and the stores may still lock re-entrantly.
        write(self.root, "src/net/pool.cpp", "std::recursive_mutex held;\n")

    def tearDown(self):
        self.tmp.cleanup()

    def problems(self):
        return self.checker.check(os.path.join(self.root, "layers.txt"), self.root)

    def test_homes_and_comments_pass(self):
        self.assertEqual(self.problems(), [])

    def test_copies_are_refused(self):
        cases = [
            ("int fd = ::open(p, O_RDONLY | O_NONBLOCK);", "core::open_outside_file"),
            ("return a.st_ino == b.st_ino;", "core::FileVersion"),
            ("if (is_redirect(status)) {}", "is_redirect_status"),
            ("return s == 301 || s == 302 || s == 307;", "is_redirect_status"),
            ("c = std::tolower(c);", "ascii_lower"),
            ("c = ::toupper(c);", "ascii_lower"),
            ("const Json* member(const Json& object, std::string_view key) {\n"
             "  const auto found = object.find(key);\n  return found == object.end() ? nullptr : &*found;\n}",
             "json_members"),
            ("std::int64_t whole(const core::Json& o, const char* name) {\n"
             "  auto it = o.find(std::string(name));\n  return 0;\n}", "json_members"),
            # Blocks before and around the lookup hide nothing.
            ("std::string text(const core::Json& object, std::string_view name) {\n"
             "  if (!object.is_object()) return {};\n  const auto found = object.find(name);\n"
             "  if (found == object.end()) return {};\n  return {};\n}", "json_members"),
            ("std::string text(const Json& object, const char* name) {\n  if (ok) { log(\"{\"); }\n"
             "  for (auto& x : xs) {\n    if (x) {\n      auto f = object.find(name);\n    }\n  }\n"
             "  return {};\n}", "json_members"),
            ('bool digits = text.find_first_not_of("0123456789") == std::string::npos;', "is_ascii_digits"),
            ("if (std::isdigit(c)) {}", "is_ascii_digits"),
            ("std::recursive_mutex lock_;", "plain std::mutex"),
            ("constexpr int kLimit = 4;", "UPPER_CASE"),
            ("static const char* const kName[] = {};", "UPPER_CASE"),
            ("const auto* definition = registry.find(node.type_id());", "AdmittedDefinitions"),
            ("auto* definition = s.registry.find(type);", "AdmittedDefinitions"),
            ("return services.registry->find(type) != nullptr;", "AdmittedDefinitions"),
            ("auto d = registry_ -> find (type);", "AdmittedDefinitions"),
            ("auto d = state.node_registry().find(type);", "AdmittedDefinitions"),
        ]
        for text, advice in cases:
            with self.subTest(text=text):
                write(self.root, "src/server/copy.cpp", '#include "net/client.hpp"\n' + text + "\n")
                found = self.problems()
                os.remove(os.path.join(self.root, "src/server/copy.cpp"))
                self.assertEqual(len(found), 1, found)
                self.assertTrue(found[0].startswith("src/server/copy.cpp:2: "), found)
                self.assertIn(advice, found[0])

    def test_readers_of_fixed_members_and_allowed_files_pass(self):
        write(self.root, "src/server/plan.cpp", '#include "net/client.hpp"\n'
              'Json bind(const Json& plan, std::string_view node) {\n  auto it = plan.find("node_id");\n'
              '  return plan;\n}\n'
              # A lookup of the key in another value, after the reader's body.
              'int size(const Json& plan, std::string_view key) {\n  if (plan.empty()) { return 0; }\n'
              '  return 1;\n}\nauto it = plan.find(key);\n')
        write(self.root, "src/server/internal/connection_front.cpp",
              "::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);\n")
        self.assertEqual(self.problems(), [])

    def test_the_admission_pass_and_other_lookups_pass(self):
        # The admission pass asks the registry; the service's other files read
        # what it looked up, and other maps' `find` is no registry lookup.
        write(self.root, "src/server/run_admission.cpp", '#include "net/client.hpp"\n'
              "auto d = registry.find(type);\n")
        write(self.root, "src/server/previews.cpp", '#include "net/client.hpp"\n'
              "auto d = definitions.of(node);\nauto f = found->find(key);\nauto r = registry.get(type);\n"
              "// registry.find(type) in a comment\n")
        # Below the service, libraries keep their own lookups.
        write(self.root, "src/net/catalogue.cpp", "auto d = registry.find(type);\n")
        self.assertEqual(self.problems(), [])


if __name__ == "__main__":
    unittest.main()
