/*
 * Checks diagnostic data about managed runs against closed lists and strict formats, so that free
 * text does not pass through. Two entry points take JSON from the service and treat a bad field
 * differently: the plain diagnostic is filtered field by field, while the incident receipt is
 * accepted whole or refused whole. The small predicates in the unnamed namespace do the type and
 * format checks for both. The receipt check runs in a fixed order, because later steps index and
 * convert JSON without testing again what earlier steps have established. It keeps no state
 * between calls.
 */
#include "diagnostics/managed_diagnostics.hpp"

#include <algorithm>
#include <cctype>
#include <initializer_list>

#include <nlohmann/json.hpp>

#include "core/digest.hpp"
#include "core/error.hpp"
#include "core/text_rules.hpp"
#include "core/time_text.hpp"

namespace tessary::diagnostics {

namespace {

using core::Json;

// Compares by content with each element, so the choices may be a std::array or any other range
// whose elements compare with a string_view.
template <typename Choices>
bool one_of(std::string_view text, const Choices& choices) {
  return std::find(std::begin(choices), std::end(choices), text) != std::end(choices);
}
// Needed because a braced list at the call site cannot deduce the template parameter above.
bool one_of(std::string_view text, std::initializer_list<std::string_view> choices) {
  // The explicit template argument matters: a plain one_of(text, choices) would prefer this
  // non-template overload and call itself forever.
  return one_of<std::initializer_list<std::string_view>>(text, choices);
}

bool is_category(std::string_view text) {
  return std::find(VALIDATION_CATEGORIES.begin(), VALIDATION_CATEGORIES.end(), text) != VALIDATION_CATEGORIES.end();
}

// ASCII classes only: the process locale must not widen them.
bool ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// True when each character is an ASCII letter, a digit or one of `extra`. An empty text passes, so
// callers set their own minimum length.
bool all_chars(std::string_view text, std::string_view extra) {
  return std::all_of(text.begin(), text.end(),
                     [extra](char c) { return ascii_alnum(c) || extra.find(c) != std::string_view::npos; });
}

// Words and the provider key prefix that mark a credential pasted where an id
// belongs.
bool names_credential(std::string_view text) {
  const std::string folded = core::ascii_lower(text);
  // The words match anywhere in the folded text, not just at its start: "my-Token-01" is refused,
  // and so is "task-0001", because it contains "sk-".
  for (const std::string_view word : {"sk-", "bearer", "token", "secret", "password"}) {
    if (folded.find(word) != std::string::npos) return true;
  }
  return false;
}

// Accepts 1 to 80 characters such as "invalid_size" or "image.0". Spaces are outside the set,
// which keeps sentences out of the code fields. Unlike is_public_identity it does not look for
// credential words.
bool is_code_text(const Json& value) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  return !text.empty() && text.size() <= 80 && all_chars(text, "_.-");
}

// A number stored as a float or as text is refused, so 404 passes but 404.0 and "404" do not.
bool is_status(const Json& value) {
  if (!value.is_number_integer()) return false;
  const auto status = value.get<std::int64_t>();
  return status >= 100 && status <= 599;
}

bool is_identity(const Json& value, std::size_t max_length) {
  return value.is_string() && is_public_identity(value.get_ref<const std::string&>(), max_length);
}

// Checks the 8-4-4-4-12 layout only: hyphens at indexes 8, 13, 18 and 23, hex digits elsewhere.
// Version and variant digits are not examined.
bool is_uuid_any_case(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!ascii_hex(c)) {
      return false;
    }
  }
  return true;
}

// Lets core::parse_iso_time decide and discards the parsed time. Its Error becomes false here,
// while an exception of another type would still reach the caller.
bool is_offset_time(const Json& value) {
  if (!value.is_string()) return false;
  try {
    (void)core::parse_iso_time(value.get_ref<const std::string&>());
    return true;
  } catch (const Error&) {
    return false;
  }
}

// Amounts travel as decimal text, not as JSON numbers, and null is accepted as well. "0" and "120"
// pass; "", "007", "-5" and "1.5" do not, so each amount has a single spelling.
bool is_credit_amount(const Json& value) {
  if (value.is_null()) return true;
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  if (text.empty() || text.size() > 19 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  return text == "0" || text[0] != '0';
}

bool text_equals(const Json& value, std::string_view text) {
  return value.is_string() && value.get_ref<const std::string&>() == text;
}

// Equal size plus the presence of each key rules out extra fields, provided `keys` holds no
// duplicates. Callers rely on it before they use operator[] on a const object, which must not be
// given an absent key.
bool has_exactly(const Json& object, std::initializer_list<std::string_view> keys) {
  if (!object.is_object() || object.size() != keys.size()) return false;
  for (const std::string_view key : keys) {
    if (!object.contains(key)) return false;
  }
  return true;
}

// Accepts three dot-separated groups of one to three digits. For "1.12.3" the loop ends with
// groups 2 and digits 1, which passes; "1.2" ends with groups 1, "1..2" fails at the second dot,
// and "1234.0.0" fails at its fourth digit.
bool is_app_version(std::string_view text) {
  int groups = 0;
  std::size_t digits = 0;
  for (const char c : text) {
    if (c >= '0' && c <= '9') {
      if (++digits > 3) return false;
    } else if (c == '.') {
      if (digits == 0) return false;
      ++groups;
      digits = 0;
    } else {
      return false;
    }
  }
  return digits > 0 && groups == 2;
}

// Accepts two known prefixes followed either by a bare action or by this run's own id and an
// action. The numbers 30 and 17 are the lengths of the prefixes and must change with them. A path
// naming another run is refused.
bool is_incident_endpoint(std::string_view text, std::string_view run_id) {
  std::string_view rest;
  if (text.starts_with("/api/kiv-account/managed/runs/")) {
    rest = text.substr(30);
  } else if (text.starts_with("/v1/managed/runs/")) {
    rest = text.substr(17);
  } else {
    return false;
  }
  if (one_of(rest, {"input", "output", "progress"})) return true;
  // The size test comes before the index, so a path that ends right after the run id is refused
  // without reading past its end.
  if (!rest.starts_with(run_id) || rest.size() <= run_id.size() || rest[run_id.size()] != '/') return false;
  // "download" is accepted only in this form, after the run id; "/v1/managed/runs/download" is
  // refused.
  return one_of(rest.substr(run_id.size() + 1), {"input", "output", "progress", "download"});
}

// Each sentence managed_validation_message can return also stands here word for word. If one is
// reworded there but not here, an incident that carries the new wording is refused.
constexpr std::array<std::string_view, 11> INCIDENT_MESSAGES = {
    "The provider rejected this request.",
    "Kiv could not save this result on this computer.",
    "The managed output did not pass integrity validation.",
    "The managed generation response did not pass validation.",
    "The managed request did not pass validation.",
    "The managed request input did not pass validation.",
    "The managed result did not pass integrity validation.",
    "The reference image count did not match this request.",
    "The uploaded input did not pass integrity validation.",
    "The reference image declaration did not pass validation.",
    "The generation settings did not match the confirmed quote.",
};

// Picks the rule by key name. Null passes for any key, since a field may be present without a
// value. The suffix tests cover the local, service and provider request ids and the three status
// fields at once. A key without a rule ends at the final false, so a new entry in
// INCIDENT_DIAGNOSTIC_KEYS also needs a rule here.
bool incident_value_ok(const std::string& key, const Json& value, std::string_view run_id) {
  if (value.is_null()) return true;
  if (key.ends_with("request_id") || key == "managed_run_id") return is_identity(value, 200);
  if (key.ends_with("http_status")) return is_status(value);
  if (key == "code" || key == "provider_error_code" || key == "provider_error_param") return is_code_text(value);
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  if (key == "validation_category") return is_category(text);
  if (key == "endpoint") return is_incident_endpoint(text, run_id);
  if (key == "stage") return one_of(text, {"input", "output", "delivery", "provider", "local_api"});
  if (key == "app_version") return is_app_version(text);
  if (key == "message") return one_of(text, INCIDENT_MESSAGES);
  return false;
}

constexpr std::array<std::string_view, 15> INCIDENT_DIAGNOSTIC_KEYS = {
    "code",
    "stage",
    "message",
    "endpoint",
    "app_version",
    "managed_run_id",
    "local_request_id",
    "local_http_status",
    "service_request_id",
    "provider_error_code",
    "provider_request_id",
    "validation_category",
    "provider_error_param",
    "provider_http_status",
    "upstream_http_status",
};

// The headline the template shows and whether the facts allow it.
std::optional<std::string_view> template_headline(std::string_view id, const Json& facts) {
  // Call only after valid_facts has passed: the string and boolean reads here depend on the types
  // it checked.
  const auto& status = facts["credit_status"].get_ref<const std::string&>();
  if (id == "input_rejected") {
    // The detail text for this template says that no generation was started, so it cannot go with
    // a request that reached the provider.
    if (facts["provider_dispatched"].get<bool>()) return std::nullopt;
    return "Kiv couldn't accept this request.";
  }
  if (id == "request_held") {
    if (status != "reserved") return std::nullopt;
    return "This request didn't finish. Your credits are safe.";
  }
  if (id == "request_returned") {
    if (status != "returned") return std::nullopt;
    return "This request didn't finish. Your credits were returned.";
  }
  if (id == "local_save_failed") {
    if (!facts["usable_result_available"].get<bool>()) return std::nullopt;
    return "Your result is ready, but Kiv couldn't save it on this computer.";
  }
  if (id == "request_unknown") return "This request didn't finish.";
  return std::nullopt;
}

// Expects an id that template_headline has accepted. The last return serves both request_returned
// and request_unknown, and would also answer for an unknown id.
std::string_view template_detail(std::string_view id, std::string_view credit_status) {
  if (id == "input_rejected") {
    if (credit_status == "reserved") return "No generation was started. Your credits are reserved, not charged.";
    if (credit_status == "returned") return "No generation was started. Your credits were returned.";
    // Reached for "charged" and "unknown", the two remaining statuses that valid_facts lets
    // through.
    return "No generation was started. Kiv is checking the credit status.";
  }
  if (id == "request_held") return "Your credits are held, not charged. Kiv is checking what happened.";
  if (id == "local_save_failed") return "Try saving the available result again.";
  return "Kiv is checking what happened.";
}

bool valid_facts(const Json& facts) {
  if (!has_exactly(facts, {"credit_status", "quoted_credits", "settled_credits", "released_credits",
                           "return_deadline_at", "provider_dispatched", "usable_result_available"})) {
    return false;
  }
  const Json& status = facts["credit_status"];
  if (!status.is_string() ||
      !one_of(status.get_ref<const std::string&>(), {"charged", "unknown", "reserved", "returned"}))
    return false;
  if (!facts["provider_dispatched"].is_boolean() || !facts["usable_result_available"].is_boolean()) return false;
  for (const char* key : {"quoted_credits", "settled_credits", "released_credits"}) {
    if (!is_credit_amount(facts[key])) return false;
  }
  const Json& deadline = facts["return_deadline_at"];
  return deadline.is_null() || is_offset_time(deadline);
}

// For values that passed incident_value_ok and are not null, which leaves strings and integer
// status codes. Other JSON types could make the conversion throw.
std::string integer_or_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return std::to_string(value.get<std::int64_t>());
}

}  // namespace

bool is_public_identity(std::string_view text, std::size_t max_length) {
  return text.size() >= 8 && text.size() <= max_length && all_chars(text, "._:-") && !names_credential(text);
}

// Same characters and minimum length as is_public_identity, with a fixed limit of 120, but without
// the search for credential words.
bool is_request_id_text(std::string_view text) {
  return text.size() >= 8 && text.size() <= 120 && all_chars(text, "._:-");
}

Json safe_service_diagnostic(const Json& value) {
  Json out = Json::object();
  if (!value.is_object()) return out;
  // A field that is absent or fails its rule is left out without affecting the others. Null fails
  // these rules too, so the output holds no null fields.
  const auto copy_if = [&](const char* key, auto&& rule) {
    const auto it = value.find(key);
    if (it != value.end() && rule(*it)) out[key] = *it;
  };
  const auto identity = [](const Json& v) { return is_identity(v, 120); };
  // The returned lambda holds an initializer_list, which does not own its elements. They last
  // until the end of the full expression, so use the result directly inside the copy_if call;
  // stored in a variable, it would refer to a dead array.
  const auto text_in = [](std::initializer_list<std::string_view> choices) {
    return [choices](const Json& v) { return v.is_string() && one_of(v.get_ref<const std::string&>(), choices); };
  };
  copy_if("service_request_id", identity);
  copy_if("managed_run_id", identity);
  copy_if("provider_request_id", identity);
  copy_if("provider_error_code", is_code_text);
  copy_if("provider_error_param", is_code_text);
  copy_if("upstream_http_status", is_status);
  copy_if("provider_http_status", is_status);
  copy_if("validation_category",
          [](const Json& v) { return v.is_string() && is_category(v.get_ref<const std::string&>()); });
  copy_if("request_phase",
          text_in({"quote", "run_creation", "account_prices", "account_request", "account_summary", "upload_transfer",
                   "input_submission", "upload_completion", "upload_authorization"}));
  copy_if("transport_failure",
          text_in({"pool_timeout", "read_timeout", "write_timeout", "connect_timeout", "connection_failure"}));
  copy_if("service_phase",
          text_in({"authorize", "upload_get", "upload_head", "upload_cleanup", "upload_encrypt", "upload_chunk_write",
                   "upload_session_read", "upload_metadata_write", "upload_session_commit"}));
  return out;
}

// Returns the receipt unchanged when each check passes, otherwise nothing. The texts must match
// what this code derives from the facts, so a new template or wording must be added here before
// such receipts are accepted.
std::optional<Json> safe_service_incident(const Json& value, const Json& expected_run_id) {
  // 1. Shape of the receipt.
  if (!expected_run_id.is_string()) return std::nullopt;
  if (!has_exactly(value, {"report", "snapshot", "incident_id", "received_at", "report_digest"})) return std::nullopt;
  const std::string& run_id = expected_run_id.get_ref<const std::string&>();
  // 2-3. Identity and time.
  const Json& incident_id = value["incident_id"];
  if (!incident_id.is_string() || !is_uuid_any_case(incident_id.get_ref<const std::string&>())) return std::nullopt;
  if (!is_offset_time(value["received_at"])) return std::nullopt;
  // 4. The snapshot.
  const Json& snapshot = value["snapshot"];
  if (!has_exactly(snapshot, {"customer", "diagnostic", "schema_version", "financial_facts"})) return std::nullopt;
  const Json& schema = snapshot["schema_version"];
  if (!schema.is_number_integer() || schema.get<std::int64_t>() != 1) return std::nullopt;
  const Json& customer = snapshot["customer"];
  const Json& diagnostic = snapshot["diagnostic"];
  const Json& facts = snapshot["financial_facts"];
  if (!customer.is_object() || !diagnostic.is_object() || !facts.is_object()) return std::nullopt;
  // 5. The financial facts.
  if (!valid_facts(facts)) return std::nullopt;
  // 6-7. The customer texts.
  if (!has_exactly(customer, {"template_id", "headline", "detail"})) return std::nullopt;
  const Json& template_id = customer["template_id"];
  if (!template_id.is_string()) return std::nullopt;
  // Ties the wording to the facts: template "request_held" with credit_status "returned" yields no
  // headline, and the receipt is refused.
  const auto headline = template_headline(template_id.get_ref<const std::string&>(), facts);
  if (!headline || !text_equals(customer["headline"], *headline)) return std::nullopt;
  const std::string_view detail =
      template_detail(template_id.get_ref<const std::string&>(), facts["credit_status"].get_ref<const std::string&>());
  if (!text_equals(customer["detail"], detail)) return std::nullopt;
  // 8. The run.
  if (!is_uuid_any_case(run_id)) return std::nullopt;
  // Uses find because the diagnostic, unlike the other objects, has no fixed key set. This is the
  // one key it must contain, and the text must equal the expected id exactly, letter case
  // included.
  const auto named_run = diagnostic.find("managed_run_id");
  if (named_run == diagnostic.end() || !text_equals(*named_run, run_id)) return std::nullopt;
  // 9. The diagnostic.
  for (const auto& [key, entry] : diagnostic.items()) {
    if (!one_of(key, INCIDENT_DIAGNOSTIC_KEYS) || !incident_value_ok(key, entry, run_id)) return std::nullopt;
  }
  // 10. The report, rebuilt from what is known.
  std::string report = std::string(*headline) + "\n" + std::string(detail) + "\n\nRequest details";
  // Lines follow the iteration order of the object, and null entries add none. A code "bad_size"
  // and a provider_http_status of 400 add "code: bad_size" and "provider_http_status: 400". The
  // comparison below is exact, so a change in order, spacing or line breaks refuses the receipt.
  for (const auto& [key, entry] : diagnostic.items()) {
    if (entry.is_null()) continue;
    report += "\n" + key + ": " + integer_or_text(entry);
  }
  const Json& given = value["report"];
  if (!given.is_string() || given.get_ref<const std::string&>().size() > 32768 ||
      given.get_ref<const std::string&>() != report) {
    return std::nullopt;
  }
  // 11. Its digest.
  if (!text_equals(value["report_digest"], core::sha256_hex(report))) return std::nullopt;
  return value;
}

// Returns the sentence to show and the category to record. The three codes tested first fix both
// and ignore the category passed in; for other codes the category selects the sentence and is
// handed back as it came, even when absent or not recognised.
std::pair<std::string, std::optional<std::string>> managed_validation_message(
    std::string_view code, const std::optional<std::string>& category) {
  if (code == "managed_input_hash_mismatch") {
    return {"The uploaded input did not pass integrity validation.", "upload_integrity"};
  }
  if (code == "managed_delivery_invalid" || code == "managed_output_hash_mismatch") {
    return {"The managed result did not pass integrity validation.", "output_integrity"};
  }
  // An absent category becomes an empty view, which matches no branch and keeps the general
  // sentence.
  const std::string_view given = category ? std::string_view(*category) : std::string_view();
  std::string message = "The managed request did not pass validation.";
  if (given == "input_shape") {
    message = "The managed request input did not pass validation.";
  } else if (given == "reference_declaration") {
    message = "The reference image declaration did not pass validation.";
  } else if (given == "reference_count") {
    message = "The reference image count did not match this request.";
  } else if (given == "creative_settings" || given == "quote_binding") {
    message = "The generation settings did not match the confirmed quote.";
  }
  return {message, category};
}

}  // namespace tessary::diagnostics
