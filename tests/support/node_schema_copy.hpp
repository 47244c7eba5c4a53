// node_schema_copy.hpp — the built-in node declarations as they stand,
// kept as files beside the tests.
//
// `PUBLIC_NODE_SCHEMA_COPY` holds the public schema of the built-in registry
// exactly as GET /api/nodes writes it (compact text, before the plug-in
// fields), followed by one newline; `UNPUBLISHED_DECLARATIONS_COPY` holds
// what the schema leaves out (catalogue_test.cpp writes it). A change that
// alters either shows up as a failed comparison naming where the texts part.
// Started with TESSARY_WRITE_KEPT_COPIES=1, a test writes the copies it
// compares against instead, for a change that means to alter them.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "support/posix_regex.hpp"
#include "support/test_locations.hpp"
#include "support/test_support.hpp"

namespace tessary::test {

inline constexpr std::string_view PUBLIC_NODE_SCHEMA_COPY = "tests/nodes/data/public_node_schema.json";
inline constexpr std::string_view UNPUBLISHED_DECLARATIONS_COPY = "tests/nodes/data/unpublished_declarations.jsonl";

inline std::filesystem::path kept_copy_path(std::string_view copy) {
  return std::filesystem::path(source_root()) / std::string(copy);
}

inline std::string kept_copy(std::string_view copy) { return slurp(kept_copy_path(copy)); }

// Compares `text` with `expected` byte for byte; on a difference, shows both
// texts around the first byte where they part.
inline void expect_same_text(const std::string& text, const std::string& expected, std::string_view what) {
  if (text == expected) return;
  const auto parted = std::mismatch(text.begin(), text.end(), expected.begin(), expected.end());
  const std::size_t at = static_cast<std::size_t>(parted.first - text.begin());
  const std::size_t from = at < 200 ? 0 : at - 200;
  ADD_FAILURE() << what << " differs at byte " << at << " (sizes " << text.size() << " and " << expected.size()
                << ")\n  now:  ..." << text.substr(from, 400) << "\n  kept: ..." << expected.substr(from, 400);
}

// The text with the code digests inside node versions ("plugin-<64 hex>",
// "-paint-<16 hex>", "-storyboard-<16 hex>") replaced by their names: they
// change with every edit of the code they name, which the copies should not.
inline std::string without_code_digests(std::string text) {
  return regex_replaced(text, "(plugin|paint|storyboard)-[0-9a-f]{16,64}", "$1-<digest>");
}

// Compares `text` with the kept copy (or writes the copy, see above), code
// digests aside.
inline void expect_same_as_kept_copy(const std::string& text, std::string_view copy) {
  if (const char* write = std::getenv("TESSARY_WRITE_KEPT_COPIES"); write != nullptr && std::string(write) == "1") {
    spit_with_parents(kept_copy_path(copy), without_code_digests(text));
    return;
  }
  expect_same_text(without_code_digests(text), kept_copy(copy), copy);
}

}  // namespace tessary::test
