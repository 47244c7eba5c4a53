/*
 * Checks the rules that values in a diagnostics record must meet: error type names, routes,
 * provider names, tokens, event names, numbers, counts, artifact lists and key order. The tests
 * feed accepted and refused values to the rule functions, often on both sides of a limit. Refusal
 * takes different forms: the predicates return false, several converters return an empty optional,
 * and the route converter returns a fixed word. The tests share no state, so their order does not
 * matter.
 */
#include "diagnostics/diagnostics_rules.hpp"

#include <limits>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tessary::diagnostics {
namespace {

using core::Json;

TEST(DiagnosticsRules, ErrorTypesReduceToElevenClasses) {
  const struct {
    const char* given;
    const char* expected;  // nullptr: no error type
  } cases[] = {
      {"GraphValidationError", "ValueError"},
      {"SSLError", "ConnectionError"},
      {"HTTPException", "ConnectionError"},
      {"ReadTimeout", "TimeoutError"},
      {"GraphNotFoundError", "FileNotFoundError"},
      {"CancelledError", "JobCancelledError"},
      {"ProviderDiagnosticError", "ProviderError"},
      {"KeyError", "ExecutionError"},
      {"PermissionError", "PermissionError"},
      {"requests.exceptions.ConnectTimeout", "TimeoutError"},
      {"builtins.ValueError", "ValueError"},
      {"my.module.RuntimeError", "RuntimeError"},
      {"ModelRuntimeFailure", "RuntimeError"},
      {"MissingFileProblem", "FileNotFoundError"},
      // The "timeout" test comes before "http": both match, the first wins.
      {"HttpTimeout", "TimeoutError"},
      {"bad name", nullptr},
      {"", nullptr},
      {"1Error", nullptr},
      {"Error-Kind", nullptr},
      {"Ünicode", nullptr},
  };
  for (const auto& c : cases) {
    // A dotted name is judged by its last part, so builtins.ValueError gives ValueError. A
    // well-formed name outside the known ones still gets a class: ModelRuntimeFailure becomes
    // RuntimeError, and KeyError ends as ExecutionError.
    const auto reduced = reduce_error_type_text(c.given);
    if (c.expected == nullptr) {
      EXPECT_FALSE(reduced.has_value()) << c.given;
    } else {
      // ASSERT is needed because the next line dereferences the optional. A failure leaves the
      // test function at once, so later rows and the length checks below do not run.
      ASSERT_TRUE(reduced.has_value()) << c.given;
      EXPECT_EQ(*reduced, c.expected) << c.given;
    }
  }
  // 80 characters pass, 81 do not.
  EXPECT_TRUE(reduce_error_type_text(std::string(80, 'a')).has_value());
  EXPECT_FALSE(reduce_error_type_text(std::string(81, 'a')).has_value());
  EXPECT_FALSE(reduce_error_type(Json(5)).has_value());
}

TEST(DiagnosticsRules, Routes) {
  const struct {
    const char* route;
    bool valid;
  } cases[] = {
      {"/", true},
      {"/static", true},
      {"/api", true},
      {"/api/jobs/{job_id}/events", true},
      {"/api/diagnostics/workflow-save", true},
      {"/api/image/specs_batch", true},
      {"/session/bootstrap", false},
      {"/api/Jobs", false},
      {"/api/jobs/{JobId}", false},
      {"/api/jobs/{job-id}", false},
      {"/api/", false},
      {"/api//jobs", false},
      {"/api/1jobs", false},
      {"/api/jobs/{}", false},
      {"/api/jobs/{job_id", false},
      {"/apix", false},
      {"/static/app.js", false},
      {"unmatched", false},
  };
  // In the table /static stands alone, while /api takes further segments, each a lowercase name or
  // a {name} placeholder. /apix fails because the prefix has to end at a slash or at the end of
  // the text.
  for (const auto& c : cases) EXPECT_EQ(is_route(c.route), c.valid) << c.route;

  std::string long_route = "/api";
  while (long_route.size() < 160) long_route += "/a";
  // The text starts with 4 characters and grows by 2, so the loop stops at exactly 160 and substr
  // cuts nothing off. Adding /b gives 162, which is over the limit.
  EXPECT_TRUE(is_route(long_route.substr(0, 160)));
  EXPECT_FALSE(is_route(long_route + "/b"));
  EXPECT_EQ(route_value(Json(5)), "unmatched");
  EXPECT_EQ(route_value(Json("/api/x")), "/api/x");
}

TEST(DiagnosticsRules, ProvidersAndTokens) {
  EXPECT_EQ(provider_value(Json("FAL")).value(), "FAL");
  // A well-formed but unknown provider name is replaced by External, so the given name is not
  // passed on. Malformed text and values that are not text give no value at all.
  EXPECT_EQ(provider_value(Json("BytePlus")).value(), "External");
  EXPECT_EQ(provider_value(Json("some-new.provider")).value(), "External");
  EXPECT_FALSE(provider_value(Json("two words")).has_value());
  EXPECT_FALSE(provider_value(Json(3)).has_value());

  EXPECT_TRUE(is_token(Json(std::string(128, 'x'))));
  EXPECT_FALSE(is_token(Json(std::string(129, 'x'))));
  EXPECT_FALSE(is_token(Json("")));
  EXPECT_FALSE(is_token(Json("a b")));
  EXPECT_TRUE(is_event_name(Json("provider_submitted")));
  EXPECT_FALSE(is_event_name(Json("Queued")));
  EXPECT_FALSE(is_event_name(Json(std::string(65, 'a'))));
}

TEST(DiagnosticsRules, NumbersAndCounts) {
  EXPECT_TRUE(is_time(Json(0)));
  EXPECT_TRUE(is_time(Json(1.5)));
  EXPECT_TRUE(is_time(Json(100'000'000'000.0)));
  // A double still holds this half exactly at such a size, so the value really lies above the
  // limit.
  EXPECT_FALSE(is_time(Json(100'000'000'000.5)));
  EXPECT_FALSE(is_time(Json(-1)));
  EXPECT_FALSE(is_time(Json(true)));
  EXPECT_FALSE(is_time(Json("5")));
  EXPECT_FALSE(is_time(Json(std::numeric_limits<double>::infinity())));
  EXPECT_TRUE(is_duration(Json(2'592'000'000.0)));
  EXPECT_FALSE(is_duration(Json(2'592'000'001.0)));
  EXPECT_TRUE(is_spend(Json(1'000'000)));
  EXPECT_FALSE(is_spend(Json(1'000'000.01)));

  EXPECT_TRUE(is_count(Json(0)));
  EXPECT_TRUE(is_count(Json(1'000'000)));
  EXPECT_FALSE(is_count(Json(1'000'001)));
  EXPECT_FALSE(is_count(Json(-1)));
  // nlohmann::json stores 2.0 as a float, and a count must have an integer type, even when the
  // value is whole.
  EXPECT_FALSE(is_count(Json(2.0)));
  EXPECT_FALSE(is_count(Json(false)));
  EXPECT_FALSE(is_count(Json(std::numeric_limits<std::uint64_t>::max())));
}

TEST(DiagnosticsRules, ArtifactListsKeepDistinctReferencesUpTo32) {
  Json ids = Json::array();
  for (int i = 0; i < 40; ++i) {
    std::string id(64, 'a');
    // Overwriting two characters keeps the length at 64 and makes the ids distinct: 10 for i = 0
    // up to 49 for i = 39.
    id.replace(0, 2, std::to_string(10 + i));
    ids.push_back(id);
    if (i == 3) ids.push_back(id);        // duplicate
    if (i == 5) ids.push_back("ABCDEF");  // not a reference
    if (i == 6) ids.push_back(7);         // not text
  }
  const auto kept = artifact_list(ids);
  ASSERT_TRUE(kept.has_value());
  ASSERT_EQ(kept->size(), 32u);
  EXPECT_EQ((*kept)[0], ids[0]);
  // The last place holds the id of i = 31, with prefix 10 + 31 = 41. The duplicate and the two
  // unusable items therefore took up no places.
  EXPECT_EQ((*kept)[31].get<std::string>().substr(0, 2), "41");
  EXPECT_FALSE(artifact_list(Json("x")).has_value());
  // An array without usable references gives a list that is present but empty, unlike the value
  // above, which is no array.
  EXPECT_TRUE(artifact_list(Json::array({"no"}))->empty());
}

TEST(DiagnosticsRules, SortedKeysAtEveryLevel) {
  Json record = core::parse_json(R"({"b":1,"a":{"z":1,"y":[{"d":1,"c":2}]}})");
  // Comparing text makes the key order visible, including that of the object inside the array.
  EXPECT_EQ(core::to_compact_json(sorted_keys(record)), R"({"a":{"y":[{"c":2,"d":1}],"z":1},"b":1})");
}

}  // namespace
}  // namespace tessary::diagnostics
