/*
 * Checks the sanitizer that turns a raw automatic report into one holding only what the contract
 * permits, along with the text forms and the digest it relies on. Most tests take base_report(),
 * change a few members and pass the result to sanitize(), which applies one shared contract. Two
 * outcomes matter throughout: a report with unacceptable identity, time, phase, category or
 * recovery data comes back as null, while a bad value elsewhere is replaced by a fallback or left
 * out. The digest tests at the end fix the exact text that is hashed.
 */
#include "diagnostics/report_sanitizer.hpp"

#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/report_contract_fixture.hpp"

namespace tessary::diagnostics {
namespace {

using core::Json;

// The contract is built on first use and then shared by reference; it is const, so no test can
// change it for another.
const DiagnosticContract& sanitizer_contract() {
  static const DiagnosticContract value = testing::test_contract();
  return value;
}

// Holds just the members a report needs to be accepted. It is returned by value, so each test may
// alter its own copy freely.
Json base_report() {
  return Json{{"occurrence_id", "0f8fad5b-d9cb-469f-a165-70867728950e"},
              {"occurred_at", "2026-10-20T12:00:00.000Z"},
              {"phase", "execution"},
              {"category", "unexpected"},
              {"code", "unexpected_error"}};
}

Json sanitize(const Json& raw) { return sanitize_automatic_diagnostic(raw, sanitizer_contract()); }

// Every row runs one check on one text, and most refused rows differ from a valid form in a single
// detail. 2024-02-29 passes because 2024 is a leap year, whereas 30 February never exists; hour 24
// and second 60 are refused too.
TEST(ReportForms, IdentitiesTimesAndVersions) {
  struct Case {
    bool (*check)(std::string_view);
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {is_occurrence_id, "0f8fad5b-d9cb-469f-a165-70867728950e", true},
      {is_occurrence_id, "0F8FAD5B-D9CB-169F-B165-70867728950E", true},
      {is_occurrence_id, "0f8fad5b-d9cb-669f-a165-70867728950e", false},  // version 6
      {is_occurrence_id, "0f8fad5b-d9cb-469f-c165-70867728950e", false},  // variant c
      {is_occurrence_id, "0f8fad5bd9cb469fa16570867728950e", false},
      {is_request_id, "0123456789abcdefABCDEF0123456789", true},
      {is_request_id, "req_0123456789abcdef", true},
      {is_request_id, "req_0123456789abcde", false},
      {is_request_id, "kiv-incident-0f8fad5b-d9cb-469f-a165-70867728950e", true},
      {is_request_id, "kiv-other-0f8fad5b-d9cb-469f-a165-70867728950e", false},
      {is_report_timestamp, "2024-02-29T23:59:59.999Z", true},
      {is_report_timestamp, "2026-02-30T12:00:00.000Z", false},
      {is_report_timestamp, "2026-10-20T12:00:00.00Z", false},
      {is_report_timestamp, "2026-10-20T24:00:00.000Z", false},
      {is_report_timestamp, "2026-10-20T12:00:60.000Z", false},
      {is_report_timestamp, "2026-10-20 12:00:00.000Z", false},
      {is_version_text, "1.2.3", true},
      {is_version_text, "1.2.3.4", true},
      {is_version_text, "1.2", false},
      {is_version_text, "1.2.3000", false},
      {is_build_id, "abcdef0", true},
      {is_build_id, "ABCDEF0", false},
      {is_build_id, "abcdef", false},
      {is_browser_version, "120", true},
      {is_browser_version, "120.0.1.2.3", false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.check(c.text), c.ok) << c.text;
  // One second and 250 milliseconds after the Unix epoch gives 1 * 1000 + 250 = 1250, so the
  // fraction is kept.
  EXPECT_EQ(report_timestamp_millis("1970-01-01T00:00:01.250Z"), 1250);
}

TEST(ReportForms, NewOccurrenceIdsAreVersion4AndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const std::string id = new_occurrence_id();
    EXPECT_TRUE(is_occurrence_id(id)) << id;
    // Position 14 opens the third group: eight digits, a hyphen, four digits and another hyphen
    // come before it. That character is the UUID version.
    EXPECT_EQ(id[14], '4');
    // insert reports false for an id that is already in the set, so a repeat among the 64 fails
    // here.
    EXPECT_TRUE(seen.insert(id).second);
  }
}

TEST(Sanitizer, BuildsEveryAlwaysPresentMember) {
  Json raw = base_report();
  // Occurrence ids are published in lower case, whereas the request id below keeps its mixed case.
  raw["occurrence_id"] = "0F8FAD5B-D9CB-469F-A165-70867728950E";
  // Both ids have a valid form, but "other" is not an accepted name and disappears from the
  // result. The name is therefore checked as well as the value.
  raw["request_ids"] = {{"local", "0123456789ABCDEF0123456789abcdef"}, {"other", "0123456789abcdef0123456789abcdef"}};
  const Json report = sanitize(raw);
  ASSERT_TRUE(report.is_object());
  // The comparison covers the whole object, so it also proves which members stay out. Optional
  // ones such as http_status must be absent here, not null, while provider, model, build_id and
  // recovered_from must be present as null.
  const Json expected = {
      {"schema_version", 1},
      {"occurrence_id", "0f8fad5b-d9cb-469f-a165-70867728950e"},
      {"occurred_at", "2026-10-20T12:00:00.000Z"},
      {"app_version", "0.0.0"},
      {"build_id", nullptr},
      {"platform", "unknown"},
      {"architecture", "unknown"},
      {"phase", "execution"},
      {"category", "unexpected"},
      {"code", "unexpected_error"},
      {"provider", nullptr},
      {"operation", "unknown"},
      {"model", nullptr},
      {"recovered_from", nullptr},
      {"request_ids", {{"local", "0123456789ABCDEF0123456789abcdef"}}},
      {"settings", Json::object()},
      {"timings", Json::array()},
      {"causes", Json::array()},
      {"frames", Json::array()},
  };
  EXPECT_EQ(report, expected);
}

TEST(Sanitizer, RefusesUnacceptableIdentityTimePhaseOrRecovery) {
  // Each change alone must make the whole report null. The recovery cases show that phase,
  // category, code and origin only count together: a recovery code outside the recovery phase is
  // refused, and so is an origin given for an ordinary execution failure.
  const std::vector<std::pair<const char*, std::function<void(Json&)>>> cases = {
      {"not an object", [](Json& r) { r = Json::array(); }},
      {"no occurrence", [](Json& r) { r.erase("occurrence_id"); }},
      {"bad occurrence", [](Json& r) { r["occurrence_id"] = "x"; }},
      {"30 February", [](Json& r) { r["occurred_at"] = "2026-02-30T12:00:00.000Z"; }},
      {"two fraction digits", [](Json& r) { r["occurred_at"] = "2026-10-20T12:00:00.00Z"; }},
      {"unlisted phase", [](Json& r) { r["phase"] = "other"; }},
      {"phase of wrong type", [](Json& r) { r["phase"] = 1; }},
      {"unlisted category", [](Json& r) { r["category"] = "other"; }},
      {"recovered_from elsewhere", [](Json& r) { r["recovered_from"] = "0f8fad5b-d9cb-469f-a165-70867728950e"; }},
      {"recovery with wrong code",
       [](Json& r) {
         // Phase, category and origin are right, but the code is still unexpected_error from the
         // base report, and that is enough for refusal.
         r["phase"] = "recovery";
         r["category"] = "recovered";
         r["recovered_from"] = "0f8fad5b-d9cb-469f-a165-70867728950e";
       }},
      {"recovery code alone", [](Json& r) { r["code"] = "recovery_completed"; }},
      {"recovery with malformed origin",
       [](Json& r) {
         r["phase"] = "recovery";
         r["category"] = "recovered";
         r["code"] = "recovery_completed";
         // Everything else fits a recovery here, so the refusal rests on the origin, which is no
         // occurrence id.
         r["recovered_from"] = "nope";
       }},
  };
  for (const auto& [name, mutate] : cases) {
    Json raw = base_report();
    mutate(raw);
    EXPECT_TRUE(sanitize(raw).is_null()) << name;
  }
}

TEST(Sanitizer, AcceptsCompleteRecoveryReport) {
  Json raw = base_report();
  raw["phase"] = "recovery";
  raw["category"] = "recovered";
  raw["code"] = "recovery_completed";
  // Given in upper case to show that the origin is lowered like the report's own occurrence id, so
  // that the two can be matched as text.
  raw["recovered_from"] = "0F8FAD5B-D9CB-469F-A165-70867728950E";
  const Json report = sanitize(raw);
  ASSERT_TRUE(report.is_object());
  EXPECT_EQ(report["recovered_from"], "0f8fad5b-d9cb-469f-a165-70867728950e");
  EXPECT_EQ(report["code"], "recovery_completed");
}

// An unlisted phase or category costs the whole report, but these members only lose their value.
// The code becomes unexpected_error, operation and platform become "unknown", provider, model and
// build id become null, and a bad status is removed altogether.
TEST(Sanitizer, UnlistedValuesFallBackAndBadStatusesDrop) {
  Json raw = base_report();
  raw["code"] = "weird_code";
  raw["operation"] = "secret_operation";
  raw["provider"] = "acme";
  raw["model"] = "acme-1";
  raw["platform"] = "beos";
  raw["architecture"] = "arm64";
  raw["app_version"] = "1.2.3";
  // Build ids accept lower-case hexadecimal letters only, so this one is published as null instead
  // of being lowered.
  raw["build_id"] = "ABCDEF01";
  raw["http_status"] = 500;
  raw["provider_http_status"] = 600;
  raw["upstream_http_status"] = true;
  const Json report = sanitize(raw);
  EXPECT_EQ(report["code"], "unexpected_error");
  EXPECT_EQ(report["operation"], "unknown");
  EXPECT_TRUE(report["provider"].is_null());
  EXPECT_TRUE(report["model"].is_null());
  EXPECT_EQ(report["platform"], "unknown");
  EXPECT_EQ(report["architecture"], "arm64");
  EXPECT_EQ(report["app_version"], "1.2.3");
  EXPECT_TRUE(report["build_id"].is_null());
  EXPECT_EQ(report["http_status"], 500);
  EXPECT_FALSE(report.contains("provider_http_status"));
  EXPECT_FALSE(report.contains("upstream_http_status"));

  // 99 and 600 lie just outside the accepted range. The others have the wrong JSON type: a
  // boolean, a floating-point 500.0 and a text "500" are not converted to an integer.
  for (const Json& status : {Json(99), Json(600), Json(true), Json(500.0), Json("500")}) {
    raw["http_status"] = status;
    EXPECT_FALSE(sanitize(raw).contains("http_status")) << core::to_compact_json(status);
  }
}

TEST(Sanitizer, FreeTextMembersNeverAppear) {
  Json raw = base_report();
  raw["message"] = "the prompt was about my cat";
  raw["prompt"] = "a cat";
  raw["stack"] = "at /home/me/secret.py:1";
  raw["endpoint"] = "/api/private";
  // This member does survive, because its value is a listed word and not free text. The endpoint
  // above is read to decide on estimate fields, as a later test shows, but is never copied.
  raw["validation_reason"] = "missing_input";
  const Json report = sanitize(raw);
  for (const char* name : {"message", "prompt", "stack", "endpoint"}) EXPECT_FALSE(report.contains(name)) << name;
  EXPECT_EQ(report["validation_reason"], "missing_input");
}

TEST(Sanitizer, ListsAreCutBeforeFiltering) {
  Json raw = base_report();
  raw["timings"] = Json::array();
  // Durations run from 0 to 19 in order and sixteen entries stay, so the last one kept carries 15:
  // the cut takes the front of the list.
  for (int i = 0; i < 20; ++i) raw["timings"].push_back({{"phase", "execution"}, {"duration_ms", i}});
  // SecretError is dropped but still uses up one of four places. The fifth entry has a listed type
  // and would pass on its own, yet it is missing, leaving three causes. A missing or unlisted
  // code, as in the third and fourth entries, becomes unexpected_error.
  raw["causes"] = Json::array({{{"type", "SecretError"}, {"code", "x"}},
                               {{"type", "ValueError"}, {"code", "invalid_request"}},
                               {{"type", "RuntimeError"}},
                               {{"type", "ValueError"}, {"code", "nope"}},
                               {{"type", "ValueError"}}});
  raw["frames"] = Json::array({{{"path", "jobs/job_queue"}, {"line", 10}},
                               {{"path", "/home/me/x.py"}, {"line", 3}},
                               {{"path", "jobs/job_queue"}, {"line", 0}},
                               {{"path", "executor/graph_executor"}, {"line", 5}, {"column", 7}},
                               {{"path", "executor/graph_executor"}, {"line", 5}, {"column", -1}}});
  const Json report = sanitize(raw);
  EXPECT_EQ(report["timings"].size(), 16u);
  EXPECT_EQ(report["timings"][15]["duration_ms"], 15);
  const Json causes = {{{"type", "ValueError"}, {"code", "invalid_request"}},
                       {{"type", "RuntimeError"}, {"code", "unexpected_error"}},
                       {{"type", "ValueError"}, {"code", "unexpected_error"}}};
  EXPECT_EQ(report["causes"], causes);
  const Json frames = {{{"path", "jobs/job_queue"}, {"line", 10}, {"column", 0}},
                       {{"path", "executor/graph_executor"}, {"line", 5}, {"column", 7}}};
  EXPECT_EQ(report["frames"], frames);
}

TEST(Sanitizer, SettingsKeepOnlyListedValues) {
  Json raw = base_report();
  // The number 9 lies above the permitted range, and the last two names are not listed. None of
  // the three is replaced by a default: only the engine setting remains.
  raw["settings"] = {{"skin_default_engine", "cloud"},
                     {"provider_item_concurrency", 9},
                     {"fal_api_key", "secret"},
                     {"budget_ceiling", 5}};
  EXPECT_EQ(sanitize(raw)["settings"], (Json{{"skin_default_engine", "cloud"}}));
  // 8 is the upper bound itself and is kept, so the range includes its end.
  raw["settings"]["provider_item_concurrency"] = 8;
  EXPECT_EQ(sanitize(raw)["settings"]["provider_item_concurrency"], 8);
}

TEST(Sanitizer, BrowserNumbersOnlyForBrowserPhase) {
  Json raw = base_report();
  raw["resize_observer_activity"] = 40;
  EXPECT_FALSE(sanitize(raw).contains("resize_observer_activity"));
  raw["phase"] = "browser";
  EXPECT_EQ(sanitize(raw)["resize_observer_activity"], 40);
  // Out of range even in the right phase: the member is left out, not clamped to the limit.
  raw["resize_observer_activity"] = 101;
  EXPECT_FALSE(sanitize(raw).contains("resize_observer_activity"));
}

TEST(Sanitizer, EstimateFieldsOnlyOnEstimateEndpoints) {
  Json raw = base_report();
  raw["phase"] = "local_api";
  // The endpoint together with the local_api phase opens the way for the estimate members, which
  // are dropped in any other phase as shown at the end.
  raw["endpoint"] = "/api/graph/estimate";
  raw["estimate_trigger"] = "edit";
  raw["estimate_uncovered_count"] = 51;
  // The first id is lowered before it is published. The second entry repeats that id in lower case
  // and adds no further node, and the third has no valid id.
  raw["estimate_uncovered_nodes"] = Json::array({
      {{"node_id", "0F8FAD5B-D9CB-469F-A165-70867728950E"},
       {"node_type", "text_to_image"},
       {"validation_reason", "stale_quote"}},
      {{"node_id", "0f8fad5b-d9cb-469f-a165-70867728950e"}, {"node_type", "text_to_image"}},
      {{"node_id", "not-a-uuid"}},
      {{"node_id", "1f8fad5b-d9cb-469f-a165-70867728950e"}, {"node_type", "secret"}},
  });
  Json report = sanitize(raw);
  EXPECT_EQ(report["estimate_trigger"], "edit");
  EXPECT_FALSE(report.contains("estimate_uncovered_count"));
  const Json nodes = {{{"node_id", "0f8fad5b-d9cb-469f-a165-70867728950e"},
                       {"node_type", "text_to_image"},
                       {"validation_reason", "stale_quote"}}};
  EXPECT_EQ(report["estimate_uncovered_nodes"], nodes);  // the fourth entry lies beyond max_nodes

  // Only the phase changes; the endpoint and all estimate members are still in the raw report, yet
  // none is published.
  raw["phase"] = "browser";
  report = sanitize(raw);
  for (const char* name : {"estimate_trigger", "estimate_uncovered_count", "estimate_uncovered_nodes"}) {
    EXPECT_FALSE(report.contains(name)) << name;
  }
}

TEST(Sanitizer, ClientFieldsByForm) {
  Json raw = base_report();
  raw["client_build_id"] = "abcdef0123";
  // Two groups are too few for a version, so the member is left out. The server's own app_version
  // would always be present instead.
  raw["client_app_version"] = "1.0";
  raw["browser_version"] = "121.0.616.85";
  raw["source_module"] = "web/app.mjs";
  const Json report = sanitize(raw);
  EXPECT_EQ(report["client_build_id"], "abcdef0123");
  EXPECT_FALSE(report.contains("client_app_version"));
  EXPECT_EQ(report["browser_version"], "121.0.616.85");
  EXPECT_EQ(report["source_module"], "web/app.mjs");
  raw["browser_version"] = "121.0.6167.85";  // groups have at most three digits
  raw["source_module"] = "web/other.mjs";
  EXPECT_FALSE(sanitize(raw).contains("browser_version"));
  EXPECT_FALSE(sanitize(raw).contains("source_module"));
}

TEST(Sanitizer, EmptyContractRefusesEverything) {
  // With no listed phases even the base report is refused. A contract that was never loaded
  // therefore lets nothing through.
  EXPECT_TRUE(sanitize_automatic_diagnostic(base_report(), DiagnosticContract{}).is_null());
}

TEST(DigestForm, SortedAsciiWithLowercaseEscapes) {
  // The members are written out of order and the text is the two UTF-8 bytes of é, so both sorting
  // and escaping show in the result.
  const Json value = {{"b", 1}, {"a", "\xc3\xa9"}};
  const std::string form = diagnostic_digest_form(value);
  EXPECT_EQ(form, R"({"a":"\u00e9","b":1})");
  EXPECT_EQ(form.size(), 20u);
  EXPECT_EQ(diagnostic_digest_form(Json{{"z", {{"y", "/\t\x7f"}, {"x", "\xf0\x9f\x98\x80"}}}}),
            R"({"z":{"x":"\ud83d\ude00","y":"/\t\u007f"}})");
  EXPECT_EQ(diagnostic_digest(value).size(), 64u);
  // Member order in the source must not matter, or equal reports would get different digests.
  EXPECT_EQ(diagnostic_digest(value), diagnostic_digest(Json{{"a", "\xc3\xa9"}, {"b", 1}}));
}

}  // namespace
}  // namespace tessary::diagnostics
