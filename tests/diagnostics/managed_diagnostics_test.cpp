/*
 * Checks how data from the account service is narrowed before it is shown or stored. One filter
 * keeps known diagnostic fields with valid values, and a stricter check accepts an incident
 * receipt whole or not at all. The receipt tests start from one valid receipt and alter it, with
 * its text report and digest rebuilt after the alteration. The remaining tests cover the choice of
 * validation message and the error type, which puts its own diagnostics through the same kind of
 * filtering.
 */
#include "diagnostics/managed_diagnostics.hpp"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/digest.hpp"
#include "diagnostics/account_diagnostics.hpp"

namespace tessary::diagnostics {
namespace {

using core::Json;

// Appears in the receipt's run id, in its endpoint path and as the run the tests ask for, so all
// three agree by default. The "another run" cases use an id that differs in its first character.
constexpr const char* RUN = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Puts one key and value at a time through the filter, so a dropped key shows that its own value
// was refused. Request ids are probed on both sides of their length limits: 8 and 120 characters
// pass, 7 and 121 do not. Statuses must be integers, so `true` and the float 200.0 are dropped, as
// are 99 and 600. Keys such as "message" are dropped whatever they hold.
TEST(SafeServiceDiagnostic, KeepsOnlyAllowedValuesInItsOwnOrder) {
  struct Case {
    const char* key;
    Json value;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"provider_request_id", "req-1234", true},
      {"provider_request_id", "req-123", false},  // 7 characters
      {"provider_request_id", std::string(120, 'a'), true},
      {"provider_request_id", std::string(121, 'a'), false},
      {"provider_request_id", "abc-ToKeN-1234", false},  // a credential word, any case
      {"service_request_id", "Bearer12345", false},
      {"managed_run_id", "SK-abcdefgh", false},  // the provider key prefix
      {"managed_run_id", "run/../../x", false},
      {"provider_error_code", "rate_limit.exceeded-1", true},
      {"provider_error_code", "", false},
      {"provider_error_param", std::string(81, 'x'), false},
      {"upstream_http_status", 599, true},
      {"upstream_http_status", 600, false},
      {"upstream_http_status", 99, false},
      {"upstream_http_status", true, false},
      {"provider_http_status", 200.0, false},
      {"validation_category", "quote_binding", true},
      {"validation_category", "anything", false},
      {"request_phase", "upload_transfer", true},
      {"request_phase", "download", false},
      {"transport_failure", "connect_timeout", true},
      {"transport_failure", "dns", false},
      {"service_phase", "upload_session_commit", true},
      {"message", "free text from the service", false},
      {"access_token", "a.b.c", false},
  };
  for (const auto& c : cases) {
    const Json out = safe_service_diagnostic(Json{{c.key, c.value}});
    EXPECT_EQ(out.contains(c.key), c.kept) << c.key << " " << c.value.dump();
  }
  // Input that is not an object yields an empty object rather than an exception, so callers need
  // no type check first.
  EXPECT_EQ(safe_service_diagnostic(Json::array({1})), Json::object());
  EXPECT_EQ(safe_service_diagnostic("text"), Json::object());
  // The input lists request_phase first, but the result puts it last. Comparing the dumped text
  // makes the order part of the expectation; alphabetical order would also fail, since
  // request_phase sorts before service_request_id.
  const Json ordered = safe_service_diagnostic(
      Json{{"request_phase", "quote"}, {"upstream_http_status", 502}, {"service_request_id", "abcdefgh"}});
  EXPECT_EQ(ordered.dump(), R"({"service_request_id":"abcdefgh","upstream_http_status":502,"request_phase":"quote"})");
}

// Insertion order matters here, because report_of writes its lines in the order in which these
// keys were added. Moving a key changes the report text and therefore its digest.
Json receipt_diagnostic() {
  Json diagnostic = Json::object();
  diagnostic["code"] = "provider_rejected";
  diagnostic["stage"] = "provider";
  diagnostic["message"] = "The provider rejected this request.";
  diagnostic["endpoint"] = std::string("/v1/managed/runs/") + RUN + "/output";
  diagnostic["app_version"] = "1.4.20";
  diagnostic["managed_run_id"] = RUN;
  diagnostic["provider_http_status"] = 422;
  // A null member is allowed in the diagnostic but gets no line in the report.
  diagnostic["provider_request_id"] = nullptr;
  return diagnostic;
}

// Builds the text a receipt must carry: headline, detail, a blank line, "Request details", then
// one "key: value" line per non-null member. There is no line feed at the end, and a case below
// relies on that.
std::string report_of(const std::string& headline, const std::string& detail, const Json& diagnostic) {
  std::string report = headline + "\n" + detail + "\n\nRequest details";
  for (auto it = diagnostic.begin(); it != diagnostic.end(); ++it) {
    if (it->is_null()) continue;
    // Strings are taken raw because dump() would add quotes. Numbers go through dump(), so status
    // 422 becomes "provider_http_status: 422".
    report += "\n" + it.key() + ": " + (it->is_string() ? it->get<std::string>() : it->dump());
  }
  return report;
}

// A receipt that passes every rule; cases change one thing each.
Json valid_receipt(const std::function<void(Json&)>& change = {}) {
  Json snapshot = Json::object();
  snapshot["customer"] = {{"template_id", "request_held"},
                          {"headline", "This request didn't finish. Your credits are safe."},
                          {"detail", "Your credits are held, not charged. Kiv is checking what happened."}};
  snapshot["diagnostic"] = receipt_diagnostic();
  snapshot["schema_version"] = 1;
  // Credit amounts are decimal strings or null, not JSON numbers. The status, the dispatch flag
  // and the customer template have to agree with each other, so changing one of them alone can
  // invalidate the receipt.
  snapshot["financial_facts"] = {{"credit_status", "reserved"},     {"quoted_credits", "12"},
                                 {"settled_credits", nullptr},      {"released_credits", "0"},
                                 {"return_deadline_at", nullptr},   {"provider_dispatched", true},
                                 {"usable_result_available", false}};
  Json receipt = Json::object();
  receipt["snapshot"] = snapshot;
  // The uppercase id is deliberate input: it must be accepted and, as the equality check below
  // shows, returned in the same case.
  receipt["incident_id"] = "7C9E6679-7425-40DE-944B-E07FC1F90AE7";
  receipt["received_at"] = "2026-12-16T05:00:00Z";
  // The change runs before the report and digest are derived. A case that alters the diagnostic
  // thus still gets matching text and hash, and is refused for the altered value rather than for a
  // stale report.
  if (change) change(receipt);
  const Json& customer = receipt["snapshot"]["customer"];
  // A report set by the change is kept, which lets a case supply wrong text on purpose.
  if (!receipt.contains("report")) {
    receipt["report"] =
        report_of(customer.value("headline", ""), customer.value("detail", ""), receipt["snapshot"]["diagnostic"]);
  }
  // Hashes whatever report is now present, so a wrong report still has a correct digest and must
  // be caught by comparing the text itself. A case that sets its own digest keeps it.
  if (!receipt.contains("report_digest"))
    receipt["report_digest"] = core::sha256_hex(receipt["report"].get<std::string>());
  return receipt;
}

// Runs the unchanged receipt first, so a refusal in the table can be put down to the one change.
// Acceptance is tied to the requested run as well as to the receipt's contents.
TEST(SafeServiceIncident, AcceptsOnlyAReceiptItCanRebuild) {
  ASSERT_TRUE(safe_service_incident(valid_receipt(), RUN).has_value());
  // An accepted receipt comes back equal to its input, with nothing trimmed or normalised.
  EXPECT_EQ(*safe_service_incident(valid_receipt(), RUN), valid_receipt());

  struct Case {
    const char* what;
    std::function<void(Json&)> change;
    bool accepted;
  };
  // Builds a change that sets one financial fact. The returned lambda runs after this helper has
  // returned, so it captures by value; the key pointer stays valid because the callers pass string
  // literals.
  const auto facts = [](const char* key, Json value) {
    return [key, value](Json& r) { r["snapshot"]["financial_facts"][key] = value; };
  };
  const auto diagnostic = [](const char* key, Json value) {
    return [key, value](Json& r) { r["snapshot"]["diagnostic"][key] = value; };
  };
  // Many rows come in pairs around a limit. Credits of 19 digits pass and 20 do not; "0" passes
  // but "007" does not; a local request id may have 200 characters but not 201. Times need a real
  // calendar date and an offset, so 30 February is refused and "+02:00" is accepted.
  const std::vector<Case> cases = {
      {"offset time", [](Json& r) { r["received_at"] = "2026-12-16T05:00:00.5+02:00"; }, true},
      {"time without offset", [](Json& r) { r["received_at"] = "2026-12-16T05:00:00"; }, false},
      {"malformed time", [](Json& r) { r["received_at"] = "2026-02-30T05:00:00Z"; }, false},
      {"incident id", [](Json& r) { r["incident_id"] = "7c9e6679742540de944be07fc1f90ae7"; }, false},
      {"extra key", [](Json& r) { r["extra"] = 1; }, false},
      {"schema true", [](Json& r) { r["snapshot"]["schema_version"] = true; }, false},
      {"schema 2", [](Json& r) { r["snapshot"]["schema_version"] = 2; }, false},
      {"credits zero", facts("quoted_credits", "0"), true},
      {"credits null", facts("quoted_credits", nullptr), true},
      {"credits leading zero", facts("quoted_credits", "007"), false},
      {"credits negative", facts("quoted_credits", "-1"), false},
      {"credits 19 digits", facts("settled_credits", "1234567890123456789"), true},
      {"credits 20 digits", facts("settled_credits", "12345678901234567890"), false},
      {"credits number", facts("settled_credits", 5), false},
      {"deadline offset", facts("return_deadline_at", "2026-12-17T00:00:00-05:00"), true},
      {"deadline without offset", facts("return_deadline_at", "2026-12-17T00:00:00"), false},
      {"dispatched not bool", facts("provider_dispatched", 1), false},
      {"held but charged", facts("credit_status", "charged"), false},
      {"input rejected after dispatch",
       [](Json& r) {
         // The wording says that no generation was started, while the base receipt still has
         // provider_dispatched set to true. That contradiction is what gets the receipt refused.
         r["snapshot"]["customer"] = {{"template_id", "input_rejected"},
                                      {"headline", "Kiv couldn't accept this request."},
                                      {"detail", "No generation was started. Your credits are reserved, not charged."}};
       },
       false},
      {"input rejected before dispatch",
       [](Json& r) {
         // With the dispatch flag cleared, the same customer text agrees with the facts and is
         // accepted.
         r["snapshot"]["financial_facts"]["provider_dispatched"] = false;
         r["snapshot"]["customer"] = {{"template_id", "input_rejected"},
                                      {"headline", "Kiv couldn't accept this request."},
                                      {"detail", "No generation was started. Your credits are reserved, not charged."}};
       },
       true},
      {"detail of another template",
       [](Json& r) { r["snapshot"]["customer"]["detail"] = "Kiv is checking what happened."; }, false},
      {"another run", diagnostic("managed_run_id", "1f8fad5b-d9cb-469f-a165-70867728950e"), false},
      {"unknown diagnostic key", diagnostic("note", "x"), false},
      {"free message", diagnostic("message", "Something the service wrote."), false},
      {"endpoint of another run",
       diagnostic("endpoint", "/v1/managed/runs/1f8fad5b-d9cb-469f-a165-70867728950e/output"), false},
      {"local endpoint", diagnostic("endpoint", "/api/kiv-account/managed/runs/progress"), true},
      {"version", diagnostic("app_version", "1.4.2000"), false},
      {"status bool", diagnostic("provider_http_status", true), false},
      {"request id 200", diagnostic("local_request_id", std::string(200, 'a')), true},
      {"request id 201", diagnostic("local_request_id", std::string(201, 'a')), false},
      {"request id token", diagnostic("local_request_id", "my-token-1234"), false},
      {"report with a final line feed",
       [](Json& r) { r["report"] = valid_receipt()["report"].get<std::string>() + "\n"; }, false},
      {"report in another order",
       [](Json& r) {
         Json reordered = Json::object();
         const Json d = receipt_diagnostic();
         // Adding stage first fixes its position; the loop later assigns it again without moving
         // it. The report then has the same lines with stage ahead of code, and must be refused
         // because line order counts.
         reordered["stage"] = d["stage"];
         for (auto it = d.begin(); it != d.end(); ++it) reordered[it.key()] = it.value();
         r["report"] = report_of("This request didn't finish. Your credits are safe.",
                                 "Your credits are held, not charged. Kiv is checking what happened.", reordered);
       },
       false},
      {"digest of other text", [](Json& r) { r["report_digest"] = core::sha256_hex("other"); }, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(safe_service_incident(valid_receipt(c.change), RUN).has_value(), c.accepted) << c.what;
  }
  // The receipt itself is valid in the next two checks. It is refused because the requested run is
  // a different one, then because the requested run is not a string.
  EXPECT_FALSE(safe_service_incident(valid_receipt(), "1f8fad5b-d9cb-469f-a165-70867728950e"));
  EXPECT_FALSE(safe_service_incident(valid_receipt(), 5));
  EXPECT_FALSE(safe_service_incident(Json::array(), RUN));
}

// Integrity codes decide both message and category by themselves: managed_input_hash_mismatch
// turns the given "input_shape" into "upload_integrity". For invalid_request the category picks
// the message and is passed on unchanged, even when it is unknown, as with "other". A missing
// category stays missing and gets the general message.
TEST(ManagedValidationMessage, ByCodeThenCategory) {
  struct Case {
    const char* code;
    std::optional<std::string> category;
    const char* message;
    std::optional<std::string> out_category;
  };
  const std::vector<Case> cases = {
      {"managed_input_hash_mismatch", "input_shape", "The uploaded input did not pass integrity validation.",
       "upload_integrity"},
      {"managed_delivery_invalid", std::nullopt, "The managed result did not pass integrity validation.",
       "output_integrity"},
      {"managed_output_hash_mismatch", std::nullopt, "The managed result did not pass integrity validation.",
       "output_integrity"},
      {"invalid_request", "quote_binding", "The generation settings did not match the confirmed quote.",
       "quote_binding"},
      {"invalid_request", "creative_settings", "The generation settings did not match the confirmed quote.",
       "creative_settings"},
      {"invalid_request", "input_shape", "The managed request input did not pass validation.", "input_shape"},
      {"invalid_request", "reference_count", "The reference image count did not match this request.",
       "reference_count"},
      {"invalid_request", "reference_declaration", "The reference image declaration did not pass validation.",
       "reference_declaration"},
      {"invalid_request", "other", "The managed request did not pass validation.", "other"},
      {"invalid_request", std::nullopt, "The managed request did not pass validation.", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto [message, category] = managed_validation_message(c.code, c.category);
    EXPECT_EQ(message, c.message) << c.code;
    EXPECT_EQ(category, c.out_category) << c.code;
  }
}

TEST(KivAccountErrorFields, RequestIdAndDiagnosticAreChecked) {
  // Seven characters is one too short, so the id is dropped while the error is still built with
  // its message intact.
  const KivAccountError short_id("account_service_unavailable", "Kiv account services could not complete the request",
                                 "abc1234", Json::object());
  EXPECT_FALSE(short_id.request_id());
  EXPECT_STREQ(short_id.what(), "Kiv account services could not complete the request");
  // An eight-character id is kept. The constructor filters the diagnostic too, so "note" does not
  // survive.
  KivAccountError error("offline", "Kiv could not reach account services", "abcd1234",
                        Json{{"transport_failure", "connect_timeout"}, {"note", "dropped"}});
  ASSERT_TRUE(error.request_id());
  EXPECT_EQ(*error.request_id(), "abcd1234");
  EXPECT_EQ(error.diagnostic(), (Json{{"transport_failure", "connect_timeout"}}));
  // Copied before anything is added, to show later that additions to one error do not reach its
  // copies.
  const KivAccountError before = error;
  // The bad run id is dropped on its own; request_phase from the same object is still merged.
  error.add_diagnostic(Json{{"managed_run_id", "bad"}, {"request_phase", "quote"}});
  error.add_diagnostic(Json{{"managed_run_id", RUN}});
  error.add_diagnostic(Json{{"managed_run_id", "x"}});  // an invalid value keeps the valid one
  // transport_failure was present first but comes out last, so the merged fields are put back into
  // the fixed order rather than appended.
  EXPECT_EQ(error.diagnostic().dump(), std::string(R"({"managed_run_id":")") + RUN +
                                           R"(","request_phase":"quote","transport_failure":"connect_timeout"})");
  EXPECT_EQ(before.diagnostic().size(), 1U);
  // Without an attached incident the accessor gives a null pointer, which callers must test before
  // use.
  EXPECT_EQ(error.incident(), nullptr);
  const KivAccountError long_id("x_code", "m", std::string(121, 'a'), Json::object());
  EXPECT_FALSE(long_id.request_id());
}

}  // namespace
}  // namespace tessary::diagnostics
