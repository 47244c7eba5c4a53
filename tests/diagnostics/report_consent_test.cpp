/*
 * Checks when a stored consent permits a diagnostic report to be sent. The helpers build a
 * matching report, consent and alert notice, and the tests then shift one time or member away from
 * agreement. Validity depends on the notice identity, the mode, the occurrence id and the order of
 * four moments: notice shown, consent affirmed, problem occurred, and now.
 */
#include "diagnostics/report_consent.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "diagnostics/report_sanitizer.hpp"

namespace tessary::diagnostics {
namespace {

using core::Json;

constexpr const char* OCCURRENCE = "0f8fad5b-d9cb-469f-a165-70867728950e";
// 2026-10-20T12:00:00.000Z
const double OCCURRED_AT = static_cast<double>(*report_timestamp_millis("2026-10-20T12:00:00.000Z")) / 1000.0;

// The time here is the same instant as OCCURRED_AT; the two must change together, since the tests
// derive `now` from the constant.
Json report() { return Json{{"occurrence_id", OCCURRENCE}, {"occurred_at", "2026-10-20T12:00:00.000Z"}}; }

// The digest is looked up from the same revision and mode as the other members, so the consent is
// consistent by default and a test has to break it deliberately.
Json consent(bool manual, const char* affirmed_at, std::string_view revision = PRIVACY_REVISION) {
  return Json{{"notice_revision", revision},
              {"notice_sha256", notice_digest(revision, manual)},
              {"mode", manual ? "manual" : "automatic"},
              {"affirmed_at", affirmed_at},
              {"occurrence_id", OCCURRENCE}};
}

Json alert(const char* presented_at) {
  return Json{{"notice_revision", ALERT_NOTICE_REVISION},
              {"notice_sha256", ALERT_NOTICE_DIGEST},
              {"presented_at", presented_at}};
}

// Compares each digest with those before it, so every pair is checked once. Two equal digests
// would make one notice's proof pass for another.
TEST(NoticeIdentities, DigestsAreDistinctLowercaseHex) {
  const std::string_view digests[] = {NOTICE_DIGESTS.automatic, NOTICE_DIGESTS.manual, NOTICE_DIGESTS_V2.automatic,
                                      NOTICE_DIGESTS_V2.manual, ALERT_NOTICE_DIGEST};
  for (std::size_t i = 0; i < std::size(digests); ++i) {
    EXPECT_EQ(digests[i].size(), 64u);
    EXPECT_EQ(digests[i].find_first_not_of("0123456789abcdef"), std::string_view::npos);
    for (std::size_t j = 0; j < i; ++j) EXPECT_NE(digests[i], digests[j]);
  }
  EXPECT_TRUE(is_accepted_notice_revision(NOTICE_REVISION_V2));
  // The alert notice has its own revision, which does not count as a consent notice.
  EXPECT_FALSE(is_accepted_notice_revision(ALERT_NOTICE_REVISION));
  // An unknown revision gives an empty digest, not an error.
  EXPECT_TRUE(notice_digest("2027-01-01-v3", false).empty());
}

// A manual affirmation must fall at or after the occurrence, an automatic one at or before it. The
// same instant is valid for both, and one millisecond on the wrong side is enough to fail.
TEST(ConsentCheck, ModeDecidesWhichSideOfTheOccurrenceTheAffirmationLies) {
  // One minute after the occurrence, so the affirmation times in the table are already past and
  // the mode rule alone decides.
  const double now = OCCURRED_AT + 60;
  struct Case {
    const char* name;
    bool manual;
    const char* affirmed_at;
    bool valid;
  };
  const Case cases[] = {
      {"manual after", true, "2026-10-20T12:00:30.000Z", true},
      {"manual same instant", true, "2026-10-20T12:00:00.000Z", true},
      {"manual 1 ms before", true, "2026-10-20T11:59:59.999Z", false},
      {"automatic before", false, "2026-10-01T08:00:00.000Z", true},
      {"automatic same instant", false, "2026-10-20T12:00:00.000Z", true},
      {"automatic 1 ms after", false, "2026-10-20T12:00:00.001Z", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(valid_diagnostic_consent(consent(c.manual, c.affirmed_at), report(), c.manual, now), c.valid) << c.name;
  }
}

TEST(ConsentCheck, RevisionDigestModeAndIdentityMustMatch) {
  const double now = OCCURRED_AT + 60;
  const char* affirmed = "2026-10-20T12:00:30.000Z";
  EXPECT_TRUE(valid_diagnostic_consent(consent(true, affirmed, NOTICE_REVISION_V2), report(), true, now));

  // Each entry spoils one thing in a valid manual consent. The member set is exact, so an extra
  // member fails just as a missing one does, and the time needs its milliseconds.
  const std::vector<std::pair<const char*, std::function<void(Json&)>>> breakages = {
      {"other revision", [](Json& c) { c["notice_revision"] = "2027-01-01-v3"; }},
      {"automatic digest", [](Json& c) { c["notice_sha256"] = NOTICE_DIGESTS.automatic; }},
      {"wrong mode", [](Json& c) { c["mode"] = "automatic"; }},
      {"other occurrence", [](Json& c) { c["occurrence_id"] = "1f8fad5b-d9cb-469f-a165-70867728950e"; }},
      {"bad time", [](Json& c) { c["affirmed_at"] = "2026-10-20T12:00:30Z"; }},
      {"extra member", [](Json& c) { c["note"] = "x"; }},
      {"missing member", [](Json& c) { c.erase("mode"); }},
      {"not an object", [](Json& c) { c = Json::array(); }},
  };
  for (const auto& [name, mutate] : breakages) {
    // Built anew for each entry so that breakages do not add up.
    Json value = consent(true, affirmed);
    mutate(value);
    EXPECT_FALSE(valid_diagnostic_consent(value, report(), true, now)) << name;
  }
  // The report's own time must be readable.
  Json bad_report = report();
  bad_report["occurred_at"] = "2026-02-30T12:00:00.000Z";
  EXPECT_FALSE(valid_diagnostic_consent(consent(true, affirmed), bad_report, true, now));
}

TEST(ConsentCheck, TimesAreBoundedByNow) {
  const Json manual = consent(true, "2026-10-20T12:05:01.000Z");  // 301 s after the occurrence
  // With `now` at the occurrence the affirmation lies 301 s ahead and is refused. One second later
  // it is 300 s ahead and passes, which allows for modest clock differences.
  EXPECT_FALSE(valid_diagnostic_consent(manual, report(), true, OCCURRED_AT));
  EXPECT_TRUE(valid_diagnostic_consent(manual, report(), true, OCCURRED_AT + 1));

  const Json automatic = consent(false, "2026-10-01T08:00:00.000Z");
  // 604,800 s is seven days, and the checks sit one second either side of it. The age is counted
  // from the occurrence: this affirmation is already more than 19 days older and still passes. The
  // last check refuses an occurrence 301 s in the future.
  EXPECT_TRUE(valid_diagnostic_consent(automatic, report(), false, OCCURRED_AT + 604'799));
  EXPECT_FALSE(valid_diagnostic_consent(automatic, report(), false, OCCURRED_AT + 604'801));
  EXPECT_FALSE(valid_diagnostic_consent(automatic, report(), false, OCCURRED_AT - 301));
}

// The alert notice is optional, but once present it must be valid. For automatic consent it must
// have been shown no later than the occurrence; for manual consent the affirmation is the limit,
// so 12:00:10 passes and 12:00:31 fails against 12:00:30.
TEST(ConsentCheck, AlertNoticeProof) {
  const double now = OCCURRED_AT + 60;
  Json automatic = consent(false, "2026-10-01T08:00:00.000Z");
  automatic["alert_notice"] = alert("2026-10-19T08:00:00.000Z");
  EXPECT_TRUE(valid_diagnostic_consent(automatic, report(), false, now));
  automatic["alert_notice"] = alert("2026-10-20T12:00:00.001Z");  // after the occurrence
  EXPECT_FALSE(valid_diagnostic_consent(automatic, report(), false, now));

  Json manual = consent(true, "2026-10-20T12:00:30.000Z");
  manual["alert_notice"] = alert("2026-10-20T12:00:10.000Z");  // after the occurrence, before the affirmation
  EXPECT_TRUE(valid_diagnostic_consent(manual, report(), true, now));
  manual["alert_notice"] = alert("2026-10-20T12:00:31.000Z");
  EXPECT_FALSE(valid_diagnostic_consent(manual, report(), true, now));

  // Restores a valid notice before each new breakage, so that the extra member and the wrong
  // digest are tested separately.
  manual["alert_notice"] = alert("2026-10-20T12:00:10.000Z");
  manual["alert_notice"]["extra"] = 1;
  EXPECT_FALSE(valid_diagnostic_consent(manual, report(), true, now));
  manual["alert_notice"] = alert("2026-10-20T12:00:10.000Z");
  manual["alert_notice"]["notice_sha256"] = NOTICE_DIGESTS.manual;
  EXPECT_FALSE(valid_diagnostic_consent(manual, report(), true, now));
  manual["alert_notice"] = "shown";
  EXPECT_FALSE(valid_diagnostic_consent(manual, report(), true, now));
}

}  // namespace
}  // namespace tessary::diagnostics
