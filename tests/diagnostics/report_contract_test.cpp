/*
 * Checks how a JSON document becomes a diagnostic contract: parsed in memory, loaded from a file
 * with a digest of its bytes, or loaded and installed as the contract shared by the whole process.
 * The parsing tests start from the fixture's contract_document() and change a copy of it, while
 * the loading tests write their files into a TempFolder. The installed contract outlives a single
 * test, so the test that installs one clears it again. The last test reads the real data file and
 * compares its source paths with the source tree.
 */
#include "diagnostics/report_contract.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/digest.hpp"
#include "core/error.hpp"
#include "core/json_text.hpp"
#include "storage/interface_contracts.hpp"
#include "support/report_contract_fixture.hpp"
#include "support/test_locations.hpp"

namespace tessary::diagnostics {
namespace {

using core::Json;
using testing::contract_document;

class TempFolder {
 public:
  TempFolder() {
    // The process id keeps test programs that run side by side apart. Two instances alive in one
    // process would share the same folder, and the first one destroyed would empty it for both.
    path_ = std::filesystem::temp_directory_path() / ("report-contract-" + std::to_string(::getpid()));
    std::filesystem::create_directories(path_);
  }
  ~TempFolder() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

TEST(DiagnosticContract, ReadsListsTablesAndEstimateContext) {
  const auto contract = parse_diagnostic_contract(contract_document());
  EXPECT_TRUE(contract.phases.contains("browser"));
  EXPECT_TRUE(contract.models.contains("flux_2_pro"));
  ASSERT_EQ(contract.diagnostic_enums.size(), 3u);
  EXPECT_EQ(contract.diagnostic_enums[0].first, "validation_category");
  ASSERT_NE(contract.diagnostic_enum("validation_reason"), nullptr);
  EXPECT_EQ(contract.diagnostic_enum("nothing"), nullptr);
  ASSERT_EQ(contract.setting_numbers.size(), 1u);
  EXPECT_EQ(contract.setting_numbers[0].second.upper, 8);
  EXPECT_EQ(contract.estimate_context.max_nodes, 3);
  // There are no file bytes behind a document parsed from memory, so the digest stays empty;
  // loading from a file fills it.
  EXPECT_TRUE(contract.file_sha256.empty());
}

TEST(DiagnosticContract, OptionalMembersMayBeAbsent) {
  Json document = contract_document();
  document.erase("models");
  document.erase("browser_numbers");
  const auto contract = parse_diagnostic_contract(document);
  EXPECT_TRUE(contract.models.empty());
  EXPECT_TRUE(contract.browser_numbers.empty());
}

TEST(DiagnosticContract, RefusesMalformedOrIncompleteDocuments) {
  const std::vector<std::function<void(Json&)>> breakages = {
      [](Json& d) { d.erase("phases"); },
      [](Json& d) { d["codes"] = "unexpected_error"; },
      [](Json& d) { d["providers"] = Json::array({1}); },
      [](Json& d) {
        // The bounds are in the wrong order here, lower 8 above upper 1.
        d["setting_numbers"]["provider_item_concurrency"] = Json::array({8, 1});
      },
      [](Json& d) {
        d["setting_numbers"]["provider_item_concurrency"] = Json::array({1.5, 2});
      },
      [](Json& d) { d["estimate_context"].erase("max_nodes"); },
      [](Json& d) {
        // This list is well formed, so its refusal shows that certain phases are required;
        // "recovery", which the sanitizer treats specially, is not in it.
        d["phases"] = Json::array({"execution", "local_api", "browser"});
      },
      [](Json& d) { d["error_types"] = Json::array({"ValueError"}); },
      [](Json& d) { d = Json::array(); },
  };
  for (std::size_t i = 0; i < breakages.size(); ++i) {
    // A fresh copy for each case keeps one breakage from hiding behind an earlier one.
    Json document = contract_document();
    breakages[i](document);
    try {
      parse_diagnostic_contract(document);
      ADD_FAILURE() << "case " << i;
    } catch (const ValueError& error) {
      EXPECT_STREQ(error.what(), "Diagnostic report contract is invalid") << "case " << i;
    }
  }
}

TEST(DiagnosticContract, FileLoadDigestsExactBytesAndInstallsPackagedContract) {
  TempFolder folder;
  const std::string bytes = core::to_indented_json(contract_document(), {.trailing_newline = true});
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is loaded below.
  std::ofstream(folder.path() / "automatic_diagnostics_contract.json") << bytes;

  // Installing null does not make the accessor return null: it still yields a contract, one with
  // no phases.
  install_packaged_diagnostic_contract(nullptr);
  EXPECT_TRUE(packaged_diagnostic_contract()->phases.empty());

  const auto loaded = load_packaged_diagnostic_contract(folder.path());
  EXPECT_EQ(loaded->file_sha256, core::sha256_hex(bytes));
  // This compares pointers, so the installed contract must be the very object that was returned,
  // not an equal copy.
  EXPECT_EQ(packaged_diagnostic_contract(), loaded);
  install_packaged_diagnostic_contract(nullptr);
}

TEST(DiagnosticContract, MissingOrBrokenFilesStopLoading) {
  TempFolder folder;
  EXPECT_THROW(load_diagnostic_contract(folder.path() / "absent.json"), FileNotFoundError);
  std::ofstream(folder.path() / "broken.json") << "{not json";
  EXPECT_THROW(load_diagnostic_contract(folder.path() / "broken.json"), ValueError);
}

TEST(DiagnosticContract, PackagedFileIsAValidContract) {
  const auto contract =
      load_diagnostic_contract(storage::interface_data_folder() / std::string(DIAGNOSTIC_CONTRACT_FILE));
  EXPECT_EQ(contract.file_sha256.size(), 64u);
  EXPECT_TRUE(contract.error_types.contains("JobCancelledError"));
  // Frames are reported by source path relative to src/, without extension:
  // every listed path must name a source file, or moving that file would
  // silently stop its frames from being reported.
  ASSERT_FALSE(contract.source_paths.empty());
  for (const auto& path : contract.source_paths) {
    EXPECT_TRUE(
        std::filesystem::is_regular_file(std::filesystem::path(tessary::test::source_root()) / "src" / (path + ".cpp")))
        << path;
  }
}

}  // namespace
}  // namespace tessary::diagnostics
