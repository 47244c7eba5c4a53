/*
 * Turns a loosely typed spend event into the fixed record a ledger keeps, and holds such records
 * in memory for one recorder. normalized_spend_record sends texts through spend_label and the
 * amount through spend_dollars or spend_credits, which share amount_decimal as their reading step.
 * Amounts stay decimal until their checks have passed. The in-memory recorder normalizes before
 * comparing ids, so duplicates are judged on the cleaned id.
 */
#include "executor/spending_recorder.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/text_rules.hpp"

namespace tessary::executor {
namespace {

// Labels a ledger shows, with what stands in for an empty one; ids follow
// the same rule with nothing standing in.
struct LabelRule {
  std::string_view key;
  std::string_view fallback;
};
constexpr LabelRule LABELS[] = {
    {"event_id", ""},         {"provider", "Other"},
    {"model", "Unspecified"}, {"node_type", "unknown"},
    {"workflow_id", ""},      {"workflow_name", "Unsaved Workflow"},
    {"project_id", ""},       {"project_name", "No Project"},
};

// Runs of white space become one space, the ends are trimmed and the text is
// cut to the label limit.
std::string collapsed_label(std::string_view text) {
  // Most labels are short printable ASCII with single spaces inside: kept
  // as they are without a walk over code points.
  if (text.size() <= SPENDING_LABEL_LIMIT && !text.empty() && text.front() != ' ' && text.back() != ' ') {
    // The size test counts bytes, which equals characters here because a byte outside printable
    // ASCII clears the flag. Looking back at text[i - 1] stays in range since the first character
    // is known not to be a space.
    bool plain = true;
    for (std::size_t i = 0; i < text.size() && plain; ++i) {
      const unsigned char c = static_cast<unsigned char>(text[i]);
      plain = (c > 0x20 && c < 0x7f) || (c == ' ' && text[i - 1] != ' ');
    }
    if (plain) return std::string(text);
  }
  std::string out;
  out.reserve(text.size());
  bool pending_space = false;
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t code_point = 0;
    const std::size_t next = i + core::next_code_point(text, i, code_point);
    if (core::is_space(code_point)) {
      // Held back until the next visible character, so white space at the end is never written; a
      // run at the start is dropped because out is still empty.
      pending_space = true;
    } else {
      if (pending_space && !out.empty()) out.push_back(' ');
      pending_space = false;
      out.append(text.substr(i, next - i));
    }
    i = next;
  }
  return core::cut_code_points(out, SPENDING_LABEL_LIMIT);
}

// The decimal an amount's text form stands for; `malformed` for anything
// that is no decimal number, `unbounded` for NaN and the infinities.
core::Decimal amount_decimal(const core::Json& value, const char* malformed, const char* unbounded) {
  // Unsigned is asked first because is_number_integer is true for both kinds, and reading a value
  // above the signed 64-bit maximum as int64_t would change it.
  if (value.is_number_integer()) {
    return value.is_number_unsigned() ? core::Decimal(value.get<std::uint64_t>())
                                      : core::Decimal(value.get<std::int64_t>());
  }
  try {
    return value.is_number_float() ? core::Decimal::from_double(value.get<double>())
                                   : core::Decimal::parse(core::text_form(value));
  } catch (const core::NonFiniteDecimalError&) {
    throw SpendingLedgerError(unbounded);
  } catch (const ValueError&) {
    throw SpendingLedgerError(malformed);
  } catch (const TypeError&) {
    throw SpendingLedgerError(malformed);
  }
}

std::int64_t whole_credits(const core::Decimal& amount) {
  constexpr const char* NOT_WHOLE = "Credit amount must be a nonnegative integer";
  if (amount.sign() < 0 || !(amount.quantize(0) == amount)) throw SpendingLedgerError(NOT_WHOLE);
  static const core::Decimal MOST(std::numeric_limits<std::int64_t>::max());
  if (amount > MOST) throw SpendingLedgerError(NOT_WHOLE);
  std::int64_t out = 0;
  const std::string text = amount.to_string();
  std::from_chars(text.data(), text.data() + text.size(), out);
  return out;
}

}  // namespace

std::string spend_label(const core::Json* value, std::string_view fallback) {
  std::string label;
  if (value != nullptr && core::truth_value(*value)) {
    label = value->is_string() ? collapsed_label(value->get_ref<const std::string&>())
                               : collapsed_label(core::text_form(*value));
  }
  return label.empty() ? std::string(fallback) : label;
}

core::Decimal spend_dollars(const core::Json& value) {
  constexpr const char* UNBOUNDED = "Spending amount must be finite and nonnegative";
  const core::Decimal amount = amount_decimal(value, "Spending amount must be numeric", UNBOUNDED);
  // Tested before rounding: -0.0000001 would otherwise round to zero and be accepted.
  if (amount.sign() < 0) throw SpendingLedgerError(UNBOUNDED);
  const core::Decimal rounded = amount.quantize(6);
  // A decimal such as 1e400 is finite yet beyond a double, the form in which the record stores it.
  if (!std::isfinite(rounded.to_double())) throw SpendingLedgerError(UNBOUNDED);
  return rounded;
}

std::int64_t spend_credits(const core::Json& value) {
  return whole_credits(
      amount_decimal(value, "Credit amount must be an integer", "Credit amount must be a nonnegative integer"));
}

// The product itself must be whole, so "0.25" gives 25 credits and "0.125", being 12.5, is refused
// rather than rounded.
std::int64_t credits_from_cents(const core::Json& amount_usd) {
  static const core::Decimal kHundred(100);
  return whole_credits(
      amount_decimal(amount_usd, "Credit amount must be an integer", "Credit amount must be a nonnegative integer") *
      kHundred);
}

core::Json normalized_spend_record(const core::Json& event) {
  if (!event.is_object()) throw SpendingLedgerError("Spending event requires an id");
  const auto member = [&](std::string_view key) -> const core::Json* {
    const auto found = event.find(key);
    return found == event.end() ? nullptr : &*found;
  };
  if (spend_label(member("event_id"), "").empty()) throw SpendingLedgerError("Spending event requires an id");
  const core::Json* usd = member("amount_usd");
  const core::Json* credits = member("amount_credits");
  // True when both keys are present or both absent. Presence alone counts, so a null amount_usd
  // beside amount_credits is refused too.
  if ((usd == nullptr) == (credits == nullptr)) {
    throw SpendingLedgerError("Spending event requires exactly one amount unit");
  }
  core::Json out = core::Json::object();
  for (const LabelRule& rule : LABELS) out[std::string(rule.key)] = spend_label(member(rule.key), rule.fallback);
  if (usd != nullptr) {
    out["amount_unit"] = "usd";
    // Written through its shortest double, which reads back as these exact
    // six places.
    out["amount_usd"] = spend_dollars(*usd).to_double();
  } else {
    out["amount_unit"] = "credits";
    out["amount_credits"] = spend_credits(*credits);
  }
  return out;
}

bool InMemorySpendingLedger::record(const core::Json& event) {
  core::Json normalized = normalized_spend_record(event);
  const std::string id = normalized.at("event_id").get<std::string>();
  // An invalid event has already thrown by now, before any state changes. The id check and the
  // append share one lock, so of two threads handing over the same id just one gets true.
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
