/*
 * Exercises the reading, checking and keeping of the packaged contract files against small files
 * written into a fresh temporary folder. Each fixture test writes the files it needs, points a
 * `PackagedContracts` at the folder, and asks for values through its accessors or the two prompt
 * functions. Files are read at first use, a failed read is tried again at the next call, and a
 * prompt wording that was read stays with the object. Tests that need another file content to
 * count therefore build a new object.
 */
#include "storage/packaged_contracts.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/digest.hpp"
#include "core/error.hpp"

namespace tessary::storage {
namespace {

namespace fs = std::filesystem;

// The stream is a temporary, destroyed at the end of the statement, so the bytes are flushed
// before the caller reads the file. Binary mode keeps them equal to the string that a digest was
// taken from.
void write_text(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

constexpr const char* CROP = "Keep the tile's framing.";
constexpr const char* ROLE = "References guide style only.";

// Gives each test an empty folder of its own and helpers that write good or broken contract files
// into it. No file exists until a test writes it, which the missing-file tests depend on.
class ContractsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // `mkdtemp` overwrites the six X characters in place, so the pattern has to be a mutable
    // string and holds the real name afterwards.
    std::string pattern = (fs::temp_directory_path() / "tessary-contracts-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    // `canonical` needs an existing path, so it comes after `mkdtemp`. It resolves links in the
    // temporary folder's path.
    dir_ = fs::canonical(pattern);
  }
  void TearDown() override { fs::remove_all(dir_); }

  void write_prompt_contract(const core::Json& contract) {
    write_text(dir_ / IMAGE_EDIT_PROMPT_CONTRACT_FILE, core::to_indented_json(contract, {.trailing_newline = true}));
  }
  void write_good_prompt_contract() {
    write_prompt_contract(
        {{"schema_version", 1}, {"tile_crop_constraint", CROP}, {"tile_reference_role_constraint", ROLE}});
  }
  // Writes the registry and a side file holding `side_text`, or the true
  // digest when it is empty.
  void write_registry(const std::string& bytes, std::string side_text = {}) {
    write_text(dir_ / IMAGE_MODEL_REGISTRY_FILE, bytes);
    // Because empty text means the true digest, this helper cannot produce an empty side file.
    if (side_text.empty()) side_text = core::sha256_hex(bytes);
    write_text(dir_ / IMAGE_MODEL_REGISTRY_DIGEST_FILE, side_text);
  }

  fs::path dir_;
};

TEST(TileNames, FollowTheTileRule) {
  struct Case {
    const char* name;
    bool tile;
  };
  // A tile mark is a T of either case with at least three digits, standing at the start or after
  // an underscore, and followed by an underscore or the end. In `photo_T001x_T002` the first mark
  // fails on the x, but the search goes on and finds `T002`. In `xT001_T9` the first T has no
  // underscore before it and the second has one digit, so nothing matches.
  const Case cases[] = {
      {"photo_T001", true}, {"T0042_a", true},     {"x_t123", true},     {"T001", true},
      {"a_T0001_b", true},  {"photo_T01", false},  {"photoT001", false}, {"photo_T001x", false},
      {"", false},          {"T", false},          {"_T12", false},      {"photo_T001x_T002", true},
      {"xT001_T9", false},  {"photo-T001", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_tile_name(c.name), c.tile) << c.name;
}

TEST_F(ContractsTest, TilePreservingPromptPutsTheConstraintFirst) {
  write_good_prompt_contract();
  PackagedContracts contracts(dir_);
  struct Case {
    const char* prompt;
    const char* name;
    std::string expected;
  };
  // For a tile the prompt is trimmed and follows the constraint after a blank line; a prompt of
  // white space leaves the bare constraint with no trailing blank line. For other names the prompt
  // is returned byte for byte, outer spaces included.
  const Case cases[] = {
      {"  make it blue \n", "photo_T004", std::string(CROP) + "\n\nmake it blue"},
      {" \t\n", "photo_T004", CROP},
      {"", "T001", CROP},
      {" \t\n", "photo", " \t\n"},
      {"  make it blue ", "photoT004", "  make it blue "},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tile_preserving_prompt(contracts, c.prompt, c.name), c.expected) << c.prompt << "|" << c.name;
  }
}

TEST_F(ContractsTest, TileRolePromptNeedsATileAndAReference) {
  write_good_prompt_contract();
  PackagedContracts contracts(dir_);
  struct Case {
    const char* prompt;
    const char* name;
    std::int64_t references;
    std::string expected;
  };
  // Here the wording goes after the prompt, the reverse of the crop constraint. Both a tile name
  // and a reference count above zero are needed; with 0 or -1 references the prompt is returned
  // untrimmed.
  const Case cases[] = {
      {" warm light ", "photo_T004", 1, std::string("warm light\n\n") + ROLE},
      {"\u3000", "T001", 3, ROLE},  // ideographic space is white space
      {" warm light ", "photo_T004", 0, " warm light "},
      {" warm light ", "photo_T004", -1, " warm light "},
      {" warm light ", "photo", 2, " warm light "},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tile_editor_role_prompt(contracts, c.prompt, c.name, c.references), c.expected) << c.prompt;
  }
}

TEST_F(ContractsTest, NonTilesNeverReadTheContract) {
  PackagedContracts contracts(dir_);  // no contract file at all
  // Reading the absent file would raise `FileNotFoundError`, so a plain return shows that the name
  // and the reference count are tested before the contract is opened.
  EXPECT_EQ(tile_preserving_prompt(contracts, "p", "photo"), "p");
  EXPECT_EQ(tile_editor_role_prompt(contracts, "p", "T001", 0), "p");
}

TEST_F(ContractsTest, BrokenPromptContractsNameTheirConstraint) {
  // The cases are a wrong version number, a version held as text, constraints that are not
  // strings, absent constraints, and a document that is no object.
  const core::Json broken[] = {
      {{"schema_version", 2}, {"tile_crop_constraint", CROP}, {"tile_reference_role_constraint", ROLE}},
      {{"schema_version", "1"}, {"tile_crop_constraint", CROP}, {"tile_reference_role_constraint", ROLE}},
      {{"schema_version", 1}, {"tile_crop_constraint", 5}, {"tile_reference_role_constraint", nullptr}},
      {{"schema_version", 1}},
      core::Json::array(),
  };
  for (const core::Json& contract : broken) {
    write_prompt_contract(contract);
    PackagedContracts contracts(dir_);
    // Both wordings come from one file, yet each accessor reports the failure in its own words, so
    // both are called for every broken document.
    try {
      (void)contracts.tile_crop_constraint();
      ADD_FAILURE() << core::to_compact_json(contract);
    } catch (const RuntimeError& error) {
      EXPECT_STREQ(error.what(), "Image edit prompt contract is unavailable");
    }
    try {
      (void)contracts.tile_reference_role_constraint();
      ADD_FAILURE() << core::to_compact_json(contract);
    } catch (const RuntimeError& error) {
      EXPECT_STREQ(error.what(), "Image edit reference role contract is unavailable");
    }
  }
}

TEST_F(ContractsTest, MissingOrUnparsableFilesRaiseTheirOwnErrorAndAreRetried) {
  // One object goes through a missing file, an unparsable file and a good file. It must succeed at
  // the end without being rebuilt, so neither failure may be remembered.
  PackagedContracts contracts(dir_);
  try {
    (void)contracts.tile_crop_constraint();
    ADD_FAILURE();
  } catch (const FileNotFoundError& error) {
    // The message names the full path, so a misplaced install is found at once.
    EXPECT_NE(std::string(error.what()).find((dir_ / IMAGE_EDIT_PROMPT_CONTRACT_FILE).string()), std::string::npos)
        << error.what();
  }
  write_text(dir_ / IMAGE_EDIT_PROMPT_CONTRACT_FILE, "{not json");
  try {
    (void)contracts.tile_crop_constraint();
    ADD_FAILURE();
  } catch (const ValueError& error) {
    EXPECT_STREQ(error.what(), "Invalid JSON document");
  }
  write_good_prompt_contract();
  EXPECT_EQ(contracts.tile_crop_constraint(), CROP);
  // Once read, the wording stays for the life of the object.
  write_prompt_contract({{"schema_version", 1}, {"tile_crop_constraint", "changed"}});
  EXPECT_EQ(contracts.tile_crop_constraint(), CROP);
}

TEST_F(ContractsTest, ImageExtensionsAreCheckedAndKept) {
  write_text(dir_ / IMAGE_IMPORT_FORMATS_FILE, R"({"extensions": [".png", ".jpg", ".png"]})");
  PackagedContracts contracts(dir_);
  // Three listed entries become two, since the repeated `.png` collapses in the set.
  EXPECT_EQ(contracts.image_extensions(), (ExtensionSet{".jpg", ".png"}));

  // An extension must be a lower-case string with a dot and something after it, inside an array
  // under `extensions`. One bad entry rejects the whole file.
  const char* malformed[] = {
      R"({"extensions": [".PNG"]})",
      R"({"extensions": ["png"]})",
      R"({"extensions": ["."]})",
      R"({"extensions": [1]})",
      R"({"extensions": ".png"})",
      R"({"formats": [".png"]})",
      R"([".png"])",
  };
  for (const char* text : malformed) {
    write_text(dir_ / IMAGE_IMPORT_FORMATS_FILE, text);
    // A new object per text keeps a value held from an earlier read from hiding the new file
    // content.
    PackagedContracts fresh(dir_);
    try {
      (void)fresh.image_extensions();
      ADD_FAILURE() << text;
    } catch (const ValueError& error) {
      EXPECT_STREQ(error.what(), "Image import formats contract is malformed") << text;
    }
  }
}

TEST_F(ContractsTest, RegistryDigestSideFileIsComparedExactly) {
  const std::string registry =
      R"({"version": 3, "models": {}, "provider_compatibility": {"openai_image": {"output_format": ["png"]}}})";
  const std::string digest = core::sha256_hex(registry);
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string side;
    bool accepted;
  };
  // White space around the digest is ignored, but the digits must match exactly: upper case, a
  // missing first digit and the digest of a registry one space longer are all refused.
  const Case cases[] = {
      {digest, true}, {digest + "\n", true},     {"  " + digest + " \r\n", true},
      {upper, false}, {digest.substr(1), false}, {core::sha256_hex(registry + " "), false},
  };
  for (const Case& c : cases) {
    write_registry(registry, c.side);
    PackagedContracts contracts(dir_);
    if (c.accepted) {
      EXPECT_EQ(contracts.image_model_registry().at("version"), 3) << c.side;
      EXPECT_EQ(contracts.openai_image_personal_key_compatibility(),
                core::Json::parse(R"({"output_format": ["png"]})"));
    } else {
      try {
        (void)contracts.image_model_registry();
        ADD_FAILURE() << c.side;
      } catch (const RuntimeError& error) {
        EXPECT_STREQ(error.what(), "Image model registry projection digest mismatch");
      }
    }
  }
}

TEST_F(ContractsTest, RegistryMismatchIsRaisedOnEveryUseUntilTheFilesAgree) {
  const std::string registry = R"({"version": 1, "provider_compatibility": {}})";
  // The side text has the length of a SHA-256 digest in hex but does not match the registry.
  write_registry(registry, std::string(64, '0'));
  PackagedContracts contracts(dir_);
  EXPECT_THROW((void)contracts.image_model_registry(), RuntimeError);
  EXPECT_THROW((void)contracts.image_model_registry(), RuntimeError);
  // With no side text given, the helper writes the true digest, and the same object then accepts
  // the registry: the mismatch was not kept.
  write_registry(registry);
  EXPECT_EQ(contracts.image_model_registry().at("version"), 1);
  // The registry itself loads without an `openai_image` entry; the lack shows when that entry is
  // asked for, and the error text is the bare key.
  try {
    (void)contracts.openai_image_personal_key_compatibility();
    ADD_FAILURE();
  } catch (const KeyError& error) {
    EXPECT_STREQ(error.what(), "openai_image");
  }
}

TEST_F(ContractsTest, RegistryMustBeAnObject) {
  // The side file holds the true digest of this array, so the shape of the document is the one
  // thing wrong.
  write_registry("[1, 2]");
  PackagedContracts contracts(dir_);
  EXPECT_THROW((void)contracts.image_model_registry(), ValueError);
}

TEST_F(ContractsTest, ConcurrentFirstUseAgreesOnOneValue) {
  write_good_prompt_contract();
  write_registry(R"({"version": 7})");
  PackagedContracts contracts(dir_);
  // Sized before the threads start and not resized later, so each thread writes its own element
  // without a lock.
  std::vector<const core::Json*> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    // `i` is captured by value because the loop changes it while earlier threads are still
    // running.
    threads.emplace_back([&, i] {
      seen[i] = &contracts.image_model_registry();
      EXPECT_EQ(contracts.tile_crop_constraint(), CROP);
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Equal addresses, not just equal contents, show that all eight callers got the same stored
  // registry. The joins above make reading `seen` free of races.
  for (const core::Json* value : seen) EXPECT_EQ(value, seen.front());
}

}  // namespace
}  // namespace tessary::storage
