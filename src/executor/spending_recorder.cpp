#include "executor/spending_recorder.hpp"

#include <cmath>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/text_rules.hpp"

namespace tessary::executor {
namespace {

struct LabelRule {
  std::string_view key;
  std::string_view fallback;
};

// Labels a ledger shows, with what stands in for an empty one. Ids stay as
// they are: they are matched, never shown.
constexpr LabelRule kLabels[] = {
    {"provider", "Other"},          {"model", "Unspecified"},
    {"node_type", "unknown"},       {"workflow_name", "Unsaved Workflow"},
    {"project_name", "No Project"},
};

// Runs of white space become one space, the ends are trimmed and the text is
// cut to the label limit.
std::string collapsed_label(std::string_view text) {
  std::string out;
  bool pending_space = false;
  const std::string trimmed = core::strip_text(text);
  // Split on the same Unicode white space the trim uses, one code point at
  // a time (a malformed byte counts as a non-space character).
  std::size_t i = 0;
  while (i < trimmed.size()) {
    const unsigned char lead = static_cast<unsigned char>(trimmed[i]);
    std::size_t width = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 1;
    if (i + width > trimmed.size()) width = 1;
    const std::string_view piece(trimmed.data() + i, width);
    const bool space = core::strip_text(piece).empty();
    if (space) {
      pending_space = true;
    } else {
      if (pending_space && !out.empty()) out.push_back(' ');
      pending_space = false;
      out.append(piece);
    }
    i += width;
  }
  return core::cut_code_points(out, kSpendingLabelLimit);
}

}  // namespace

core::Json normalized_spend_record(const core::Json& event) {
  if (!event.is_object()) throw SpendingLedgerError("Spending event requires an id");
  const auto id = event.find("event_id");
  if (id == event.end() || !id->is_string() || core::strip_text(id->get<std::string>()).empty()) {
    throw SpendingLedgerError("Spending event requires an id");
  }
  const bool has_usd = event.contains("amount_usd");
  const bool has_credits = event.contains("amount_credits");
  if (has_usd == has_credits) throw SpendingLedgerError("Spending event requires exactly one amount unit");
  const core::Json& amount = event.at(has_usd ? "amount_usd" : "amount_credits");
  if (!amount.is_number() || amount.is_boolean()) throw SpendingLedgerError("Spending amount must be numeric");
  const double value = amount.get<double>();
  if (!std::isfinite(value) || value < 0) throw SpendingLedgerError("Spending amount must be finite and nonnegative");

  core::Json out = event;
  for (const LabelRule& rule : kLabels) {
    const auto found = event.find(rule.key);
    std::string label =
        found != event.end() && found->is_string() ? collapsed_label(found->get<std::string>()) : std::string();
    out[std::string(rule.key)] = label.empty() ? std::string(rule.fallback) : label;
  }
  return out;
}

bool InMemorySpendingLedger::record(const core::Json& event) {
  core::Json normalized = normalized_spend_record(event);
  const std::string id = normalized.at("event_id").get<std::string>();
  std::lock_guard lock(mutex_);
  if (!event_ids_.insert(id).second) return false;
  records_.push_back(std::move(normalized));
  return true;
}

std::vector<core::Json> InMemorySpendingLedger::records() const {
  std::lock_guard lock(mutex_);
  return records_;
}

}  // namespace tessary::executor
