// What a report needs from the service, and the dictionary terms the packaged
// operation-binding document adds.

#include "diagnostics/report_compatibility.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "support/diagnostics_test_support.hpp"
#include "support/test_locations.hpp"

namespace tessary::diagnostics {
namespace {

using core::Json;

// Three operations with different input shapes. The first two are expected to add dictionary terms
// and the third is a control that must add none. The second batch binding has no model, so parsing
// has to tolerate that member being absent.
const Json BINDINGS = core::parse_json(R"({
  "schema_version": 1,
  "operations": {
    "fal_batch_edit_v1": {"input_shape": "prompt_and_fal_batch_one_settings",
                          "bindings": [{"definition": "a", "model": "batch-model"}, {"definition": "b"}]},
    "byteplus_video_v1": {"input_shape": "byteplus_video_text_settings_v1", "bindings": [{"model": "seed-model"}]},
    "fal_plain_v1": {"input_shape": "prompt_and_image_settings", "bindings": [{"model": "plain-model"}]}
  }
})");

// The two plug-in names are expected although BINDINGS does not contain them, so they are present
// regardless of the document. Of the three models listed, batch-model alone is taken; seed-model
// is left out even though its operation is included.
TEST(ReportCompatibility, TheBindingDocumentAddsItsBatchAndBytePlusTerms) {
  const ReportVocabulary vocabulary = parse_operation_binding_vocabulary(BINDINGS);
  EXPECT_EQ(vocabulary.dictionary_operations,
            (NameSet{"byteplus_video_v1", "fal_batch_edit_v1", "plugin.frame_capture.frame_capture",
                     "plugin.gen_angle.gen_angle"}));
  // Only the models of the batch operations.
  EXPECT_EQ(vocabulary.dictionary_models, (NameSet{"batch-model"}));

  // Covers a wrong root type, an unsupported version, a boolean version, a wrong type for
  // operations and a missing operations member. The boolean row matters because a loose comparison
  // could treat `true` as 1.
  const std::vector<Json> invalid = {
      Json::array(),
      Json{{"schema_version", 2}, {"operations", Json::object()}},
      Json{{"schema_version", true}, {"operations", Json::object()}},
      Json{{"schema_version", 1}, {"operations", Json::array()}},
      Json{{"schema_version", 1}},
  };
  for (const auto& document : invalid) {
    // The try block lets the message be checked as well as the type. If nothing is thrown,
    // ADD_FAILURE records it without stopping, so the remaining documents are still tried.
    try {
      parse_operation_binding_vocabulary(document);
      ADD_FAILURE() << document.dump();
    } catch (const ValueError& error) {
      EXPECT_EQ(error.message(), "The packaged operation bindings are invalid");
    }
  }
}

// Takes one folder through three states, and the order matters: the missing-file check has to run
// before the first write. A missing file and an unreadable one raise different error types, so
// callers can tell them apart.
TEST(ReportCompatibility, TheDocumentIsReadFromTheInterfaceFolder) {
  testing::TempFolder dir;
  try {
    load_operation_binding_vocabulary(dir.path());
    ADD_FAILURE() << "a missing document was accepted";
  } catch (const FileNotFoundError& error) {
    // The message names the document but not the folder it was looked for in.
    EXPECT_EQ(error.message(), "The packaged operation bindings execution_operation_bindings.json are missing");
  }
  testing::write_text(dir.path() / "execution_operation_bindings.json", "{not json");
  EXPECT_THROW(load_operation_binding_vocabulary(dir.path()), ValueError);
  testing::write_text(dir.path() / "execution_operation_bindings.json", BINDINGS.dump());
  EXPECT_TRUE(load_operation_binding_vocabulary(dir.path()).dictionary_operations.contains("fal_batch_edit_v1"));
  // The packaged document itself.
  EXPECT_NO_THROW(load_operation_binding_vocabulary(std::filesystem::path(tessary::test::source_root()) / "web"));
}

// Each row sets a single member, or none that matters, and states which of the three needs must
// follow. A null model or a report that is not an object leads to no need rather than an error.
TEST(ReportCompatibility, EachFeatureIsNeededByItsMembers) {
  // The batch and BytePlus rows depend on this vocabulary. The model plain-model is in the
  // bindings but not in the dictionary, so its row expects no need.
  const ReportVocabulary vocabulary = parse_operation_binding_vocabulary(BINDINGS);
  struct Case {
    std::string name;
    Json report;
    bool validation, origin, identity;
  };
  // Wraps a path in a one-frame stack, to show that a module name found in a frame counts just as
  // it does in source_module.
  const auto frame = [](const std::string& path) {
    return Json{{"frames", Json::array({{{"path", path}, {"line", 1}}})}};
  };
  // Similar values can differ in outcome: the "/api/run" endpoint needs validation_reason support,
  // while "/api/graph/estimate" needs nothing.
  const std::vector<Case> cases = {
      {"plain", Json{{"operation", "unknown"}, {"model", nullptr}}, false, false, false},
      {"validation reason", Json{{"validation_reason", "stale_quote"}}, true, false, false},
      {"run endpoint", Json{{"endpoint", "/api/run"}}, true, false, false},
      {"estimate endpoint", Json{{"endpoint", "/api/graph/estimate"}}, false, false, false},
      {"first frame origin", Json{{"first_frame_origin", "upload"}}, false, true, false},
      {"origin operation", Json{{"operation", "fal_seedance_2_text_to_video_v4"}}, false, true, false},
      {"origin model", Json{{"model", "veo-3.1"}}, false, true, false},
      {"origin source module", Json{{"source_module", "web/video_playback_progress.mjs"}}, false, true, false},
      {"origin frame", frame("kiv_price_projection"), false, true, false},
      {"estimate trigger", Json{{"estimate_trigger", "open"}}, false, false, true},
      {"resize observer", Json{{"resize_observer_activity", 3}}, false, false, true},
      {"plug-in node type", Json{{"operation", "plugin.gen_angle.gen_angle"}}, false, false, true},
      {"batch operation", Json{{"operation", "fal_batch_edit_v1"}}, false, false, true},
      {"BytePlus operation", Json{{"operation", "byteplus_video_v1"}}, false, false, true},
      {"batch model", Json{{"model", "batch-model"}}, false, false, true},
      {"plain operation's model", Json{{"model", "plain-model"}}, false, false, false},
      {"dictionary frame", frame("web/gen_angle_ui.mjs"), false, false, true},
      {"dictionary back-end module", Json{{"source_module", "external_plugins/frame_capture"}}, false, false, true},
      {"not an object", Json::array(), false, false, false},
  };
  for (const auto& c : cases) {
    const ReportNeeds needs = report_needs(c.report, vocabulary);
    EXPECT_EQ(needs.validation_reason, c.validation) << c.name;
    EXPECT_EQ(needs.first_frame_origin, c.origin) << c.name;
    EXPECT_EQ(needs.contract_identity, c.identity) << c.name;
    // any() must be the plain OR of the three flags. A new flag left out of it would let a report
    // with that need pass as having none.
    EXPECT_EQ(needs.any(), c.validation || c.origin || c.identity) << c.name;
  }
}

}  // namespace
}  // namespace tessary::diagnostics
