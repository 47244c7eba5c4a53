// Modules beside the program: found only there, opened with the reason of a
// refusal, and opened once for the process.
#include "core/program_module.hpp"

#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace tessary::core {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Every test program has the build's modules linked beside it.
constexpr const char* CODEC_MODULE = "libtessary_image_codecs.so";
constexpr const char* CODEC_ENTRY = "tessary_image_codec_module";

TEST(ProgramModule, BesideTheRunningProgram) {
  EXPECT_EQ(beside_program("x.so"), fs::read_symlink("/proc/self/exe").parent_path() / "x.so");
}

TEST(ProgramModule, OpensAnEntryOrSaysWhyNot) {
  test::TempDir temp("program-module");
  test::spit(temp / "text.so", "not a library");
  struct Case {
    fs::path file;
    const char* entry;
    const char* failure;  // empty: the entry is found
  };
  const Case cases[] = {
      {"relative.so", CODEC_ENTRY, "not an absolute path"},
      {temp / "missing.so", CODEC_ENTRY, "no such file"},
      {temp / "text.so", CODEC_ENTRY, "not a 64-bit ELF file"},
      {beside_program(CODEC_MODULE), "no_such_entry", "it has no no_such_entry"},
      {beside_program(CODEC_MODULE), CODEC_ENTRY, ""},
  };
  for (const Case& c : cases) {
    const ModuleEntry opened = open_module_entry(c.file, c.entry);
    EXPECT_EQ(opened.failure, c.failure) << c.file;
    EXPECT_EQ(opened.address == nullptr, *c.failure != '\0') << c.file;
  }
}

TEST(ProgramModule, OpenedOnceAndRemembered) {
  ProgramModule found(CODEC_MODULE, CODEC_ENTRY);
  EXPECT_EQ(found.path(), beside_program(CODEC_MODULE));
  const ModuleEntry& first = found.entry();
  EXPECT_NE(first.address, nullptr);
  EXPECT_EQ(&found.entry(), &first);

  ProgramModule missing("libtessary_no_such_module.so", CODEC_ENTRY);
  EXPECT_EQ(missing.entry().failure, "no such file");
  EXPECT_EQ(missing.entry().address, nullptr);
}

}  // namespace
}  // namespace tessary::core
