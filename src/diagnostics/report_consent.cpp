/*
 * Checks that a consent belongs to a report and was given at a fitting time. The public check
 * wraps an internal one that goes from the key set to notice identity, mode and occurrence, and
 * then to the times; the first mismatch ends it with false. Nothing is stored, and the current
 * time comes in as an argument, so the same input gives the same answer.
 */
#include "diagnostics/report_consent.hpp"

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/json_members.hpp"
#include "diagnostics/report_sanitizer.hpp"

namespace tessary::diagnostics {

namespace {

using core::Json;

// Equal size together with finding each name rules out extra keys. This holds because the names
// passed in are distinct.
bool has_exactly(const Json& object, std::initializer_list<std::string_view> names) noexcept {
  if (!object.is_object() || object.size() != names.size()) return false;
  for (std::string_view name : names) {
    if (object.find(name) == object.end()) return false;
  }
  return true;
}

std::optional<double> seconds_of(const std::string* text) noexcept {
  if (text == nullptr) return std::nullopt;
  const auto millis = report_timestamp_millis(*text);
  if (!millis) return std::nullopt;
  return static_cast<double>(*millis) / 1000.0;
}

bool check(const Json& consent, const Json& report, bool manual, double now) {
  const bool with_alert = consent.is_object() && consent.contains("alert_notice");
  if (with_alert) {
    if (!has_exactly(consent,
                     {"notice_revision", "notice_sha256", "mode", "affirmed_at", "occurrence_id", "alert_notice"})) {
      return false;
    }
  } else if (!has_exactly(consent, {"notice_revision", "notice_sha256", "mode", "affirmed_at", "occurrence_id"})) {
    return false;
  }

  const std::string* revision = core::text_member(consent, "notice_revision");
  const std::string* digest = core::text_member(consent, "notice_sha256");
  const std::string* mode = core::text_member(consent, "mode");
  const std::string* occurrence = core::text_member(consent, "occurrence_id");
  if (revision == nullptr || !is_accepted_notice_revision(*revision)) return false;
  if (digest == nullptr || *digest != notice_digest(*revision, manual)) return false;
  if (mode == nullptr || *mode != (manual ? "manual" : "automatic")) return false;
  if (!report.is_object()) return false;
  const std::string* report_occurrence = core::text_member(report, "occurrence_id");
  if (occurrence == nullptr || report_occurrence == nullptr || *occurrence != *report_occurrence) return false;

  const auto affirmed = seconds_of(core::text_member(consent, "affirmed_at"));
  const auto occurred = seconds_of(core::text_member(report, "occurred_at"));
  if (!affirmed || !occurred) return false;

  const double latest = now + CONSENT_CLOCK_SKEW_SECONDS;
  if (with_alert) {
    // Reading with [] on a constant object requires the key to exist, which with_alert has
    // established.
    const Json& alert = consent["alert_notice"];
    if (!has_exactly(alert, {"presented_at", "notice_sha256", "notice_revision"})) return false;
    const std::string* alert_revision = core::text_member(alert, "notice_revision");
    const std::string* alert_digest = core::text_member(alert, "notice_sha256");
    if (alert_revision == nullptr || *alert_revision != ALERT_NOTICE_REVISION) return false;
    if (alert_digest == nullptr || *alert_digest != ALERT_NOTICE_DIGEST) return false;
    const auto presented = seconds_of(core::text_member(alert, "presented_at"));
    if (!presented || *presented > latest) return false;
    // The alert notice must have been presented no later than the affirmation of a manual report,
    // or than the failure itself in automatic mode. Equal times pass.
    if (*presented > (manual ? *affirmed : *occurred)) return false;
  }

  if (*affirmed > latest || *occurred > latest) return false;
  // The bound is strict: with now = 1,000,000 an occurrence at 395,200, exactly seven days old, is
  // refused. Written as a negation, the test also refuses when now is not a number, which the
  // comparisons above let through.
  if (!(*occurred > now - CONSENT_MAX_AGE_SECONDS)) return false;
  // A manual consent confirms this very failure after it happened; a standing
  // automatic decision must have existed before it.
  return manual ? *affirmed >= *occurred : *affirmed <= *occurred;
}

}  // namespace

bool is_accepted_notice_revision(std::string_view revision) noexcept {
  return revision == PRIVACY_REVISION || revision == NOTICE_REVISION_V2;
}

std::string_view notice_digest(std::string_view revision, bool manual) noexcept {
  if (revision == PRIVACY_REVISION) return manual ? NOTICE_DIGESTS.manual : NOTICE_DIGESTS.automatic;
  if (revision == NOTICE_REVISION_V2) return manual ? NOTICE_DIGESTS_V2.manual : NOTICE_DIGESTS_V2.automatic;
  return {};
}

bool valid_diagnostic_consent(const Json& consent, const Json& report, bool manual, double now) noexcept {
  // An exception from the checks counts as no valid consent; without the catch it would end the
  // program, as this function is noexcept.
  try {
    return check(consent, report, manual, now);
  } catch (...) {
    return false;
  }
}

}  // namespace tessary::diagnostics
