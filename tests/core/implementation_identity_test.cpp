/*
 * Checks the identity digest of named implementation components in two ways. The library call is
 * tested for length, errors and indifference to order; then the build's CMake table writer is run
 * afresh and its table hashed here independently, to compare with the compiled-in digests and to
 * see which source edits change them. The writer tests work in temporary directories and leave the
 * source tree unwritten.
 */
#include "core/implementation_identity.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/digest.hpp"
#include "core/error.hpp"
#include "support/posix_regex.hpp"
#include "support/test_locations.hpp"
#include "support/test_support.hpp"

namespace tessary::core {
namespace {

namespace fs = std::filesystem;

// Runs the build's table writer over `manifest` and returns the table text.
std::string run_table_writer(const fs::path& source_root, const fs::path& manifest, const fs::path& output) {
  // The -D definitions must come before -P, since CMake runs the script with only those already
  // given. The single quotes let paths hold spaces, but a path must not itself hold a single
  // quote. All output is discarded, so the exit status is the only sign of failure.
  const std::string command = std::string("'") + TESSARY_CMAKE_COMMAND + "' -DSOURCE_ROOT='" + source_root.string() +
                              "' -DMANIFEST='" + manifest.string() + "' -DOUTPUT='" + output.string() + "' -P '" +
                              TESSARY_IDENTITY_SCRIPT + "' >/dev/null 2>&1";
  // An EXPECT, because an ASSERT cannot be used in a function that returns a value.
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  return test::slurp(output);
}

// The identity a group gets from a table text, computed the way the library
// documents it.
std::string identity_from_table(const std::string& table, const std::vector<std::string>& names, std::size_t length) {
  // Each chosen component adds a line of name, tab, digest and newline, in the order of the
  // table's rows and not of the names, so callers may list names in any order. A name the table
  // lacks adds nothing.
  std::string text;
  for (const auto& entry : test::regex_all_matches(table, R"re(\{"([a-z0-9_]+)", "([0-9a-f]{64})"\},)re")) {
    for (const std::string& name : names) {
      if (entry[1] == name) text += name + "\t" + entry[2] + "\n";
    }
  }
  return sha256_hex(text).substr(0, length);
}

TEST(ImplementationIdentity, IsLowercaseHexOfTheClampedLength) {
  struct Case {
    std::int64_t requested;
    std::size_t length;
  };
  // Requests below 8 are raised to 8 and those above 64 lowered to 64, so -3 gives 8 digits and
  // 100 gives the whole digest.
  const Case cases[] = {{4, 8}, {-3, 8}, {8, 8}, {12, 12}, {16, 16}, {64, 64}, {100, 64}};
  const std::string full = module_implementation_digest({"storyboard_model"}, 64);
  EXPECT_THAT(full, ::testing::MatchesRegex("[0-9a-f]{64}"));
  for (const Case& c : cases) {
    const std::string identity = module_implementation_digest({"storyboard_model"}, c.requested);
    // A shorter identity is a prefix of the full one, so the length never enters the hash.
    EXPECT_EQ(identity, full.substr(0, c.length)) << c.requested;
  }
  EXPECT_EQ(module_implementation_digest({"storyboard_model"}).size(), 12u);
}

TEST(ImplementationIdentity, RefusesNoComponentsAndUnknownOnes) {
  try {
    (void)module_implementation_digest(std::span<const std::string_view>{});
    ADD_FAILURE();
  } catch (const ValueError& error) {
    EXPECT_STREQ(error.what(), "At least one module is required");
  }
  // The unknown name follows a known one, so checking only the first would not pass, and the
  // message must name the offender.
  try {
    (void)module_implementation_digest({"storyboard_model", "no_such_component"});
    ADD_FAILURE();
  } catch (const ValueError& error) {
    EXPECT_STREQ(error.what(), "Unknown implementation component: no_such_component");
  }
}

TEST(ImplementationIdentity, IgnoresOrderAndRepetition) {
  const std::vector<std::string> names = implementation_components();
  ASSERT_FALSE(names.empty());
  // The views point into the strings of names, which must outlive both lists.
  std::vector<std::string_view> forward(names.begin(), names.end());
  std::vector<std::string_view> backward(names.rbegin(), names.rend());
  // The backward list now has one entry more than the forward one, so the digests agree only if
  // repeats are dropped as well as order ignored.
  backward.push_back(names.front());
  EXPECT_EQ(module_implementation_digest(forward, 64), module_implementation_digest(backward, 64));
}

// The table compiled into this build is the table of the sources as they are
// now: regenerating it from the build's own manifest gives the same identity.
TEST(ImplementationIdentity, CompiledTableMatchesTheCurrentSources) {
  std::string pattern = (fs::temp_directory_path() / "tessary-identity-XXXXXX").string();
  // mkdtemp replaces the X's in place, so the path is built from the string only after the call.
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path dir(pattern);
  const std::string table =
      run_table_writer(tessary::test::source_root(), TESSARY_IDENTITY_MANIFEST, dir / "table.inc");
  // Components are compared one at a time, so a stale table entry is reported by its name.
  for (const std::string& name : implementation_components()) {
    EXPECT_EQ(module_implementation_digest({name}, 64), identity_from_table(table, {name}, 64)) << name;
  }
  fs::remove_all(dir);
}

// The writer's digest follows the bytes of every listed file and nothing else.
TEST(ImplementationIdentity, WriterDigestChangesExactlyWithTheListedCode) {
  std::string pattern = (fs::temp_directory_path() / "tessary-identity-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path root(pattern);
  test::spit_with_parents(root / "src" / "paint.hpp", "constexpr int LIMIT = 4;\n");
  test::spit_with_parents(root / "src" / "paint.cpp", "int paint() { return LIMIT; }\n");
  test::spit_with_parents(root / "src" / "model.cpp", "int model() { return 1; }\n");
  test::spit_with_parents(root / "src" / "unrelated.cpp", "int other() { return 2; }\n");
  // Each row ties a component to one file relative to the source root: paint owns two files, model
  // one, and unrelated.cpp is left out on purpose.
  test::spit_with_parents(root / "manifest.txt", "model\tsrc/model.cpp\npaint\tsrc/paint.cpp\npaint\tsrc/paint.hpp\n");
  const fs::path output = root / "out" / "table.inc";
  fs::create_directories(output.parent_path());

  // Every call writes the table anew from the files as they stand. The results are paint alone,
  // model alone, then both, the order the indexes below rely on.
  auto identities = [&] {
    const std::string table = run_table_writer(root, root / "manifest.txt", output);
    return std::vector<std::string>{identity_from_table(table, {"paint"}, 64),
                                    identity_from_table(table, {"model"}, 64),
                                    identity_from_table(table, {"model", "paint"}, 64)};
  };
  const std::vector<std::string> first = identities();
  EXPECT_EQ(identities(), first);  // stable across runs

  test::spit_with_parents(root / "src" / "unrelated.cpp", "int other() { return 3; }\n");
  EXPECT_EQ(identities(), first);

  test::spit_with_parents(root / "src" / "paint.hpp", "constexpr int LIMIT = 5;\n");  // a constant
  const std::vector<std::string> second = identities();
  // Only the header changed, so paint and the combined identity must move while model stays put.
  EXPECT_NE(second[0], first[0]);
  EXPECT_EQ(second[1], first[1]);
  EXPECT_NE(second[2], first[2]);

  test::spit_with_parents(root / "src" / "paint.hpp", "constexpr int LIMIT = 4;\n");  // back again
  // The restored header has a later write time but the same bytes, so the first identities return
  // only if the digest rests on content.
  EXPECT_EQ(identities(), first);
  fs::remove_all(root);
}

}  // namespace
}  // namespace tessary::core
