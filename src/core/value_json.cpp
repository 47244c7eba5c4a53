#include "core/value_json.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

#include "core/canonical.hpp"
#include "core/error.hpp"

namespace tessary::core {

namespace {

Value from_json(const Json& document, std::size_t depth) {
  if (depth > MAX_VALUE_DEPTH) throw ValueError("Value is nested too deeply");
  switch (document.type()) {
    case Json::value_t::null: return Value();
    case Json::value_t::boolean: return Value(document.get<bool>());
    case Json::value_t::number_integer: return Value(document.get<std::int64_t>());
    case Json::value_t::number_unsigned: {
      const auto u = document.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(INT64_MAX)) throw ValueError("JSON integer is out of range");
      return Value(static_cast<std::int64_t>(u));
    }
    case Json::value_t::number_float: return Value(document.get<double>());
    case Json::value_t::string: return Value(document.get<std::string>());
    case Json::value_t::array: {
      List items;
      items.reserve(document.size());
      for (const auto& item : document) items.push_back(from_json(item, depth + 1));
      return Value(std::move(items));
    }
    case Json::value_t::object: {
      Mapping mapping;
      mapping.items.reserve(document.size());
      for (auto it = document.begin(); it != document.end(); ++it) {
        mapping.items.push_back(Member{it.key(), from_json(it.value(), depth + 1)});
      }
      return Value(std::move(mapping));
    }
    default: throw TypeError("Unsupported JSON value");
  }
}

// `from_json` and `freeze_json` at once. Reading refuses as it goes; what
// freezing would refuse (a container nested deeper than it allows, counting
// the document itself, or a float that is not finite) is only noted, the
// first in freezing's order, since freezing comes after the whole reading.
Value frozen(const Json& document, std::size_t depth, const char*& freeze_failure) {
  if (depth > MAX_VALUE_DEPTH) throw ValueError("Value is nested too deeply");
  switch (document.type()) {
    case Json::value_t::array:
    case Json::value_t::object:
      if (freeze_failure == nullptr && depth + 1 > MAX_VALUE_DEPTH) freeze_failure = "Value is nested too deeply";
      break;
    case Json::value_t::number_float: {
      const double d = document.get<double>();
      if (freeze_failure == nullptr && !std::isfinite(d)) freeze_failure = "Metadata numbers must be finite";
      return Value(d == 0.0 ? 0.0 : d);  // no negative zero, as freezing
    }
    default: return from_json(document, depth);  // a scalar
  }
  if (document.is_array()) {
    Tuple items;
    items.items.reserve(document.size());
    for (const auto& item : document) items.items.push_back(frozen(item, depth + 1, freeze_failure));
    return Value(std::move(items));
  }
  Pairs pairs;
  pairs.reserve(document.size());
  for (auto it = document.begin(); it != document.end(); ++it) {
    pairs.push_back(Member{it.key(), frozen(it.value(), depth + 1, freeze_failure)});
  }
  return Value(FrozenDict::of_frozen(std::move(pairs)));
}

Json to_json(const Value& value, std::size_t depth) {
  if (depth > MAX_VALUE_DEPTH) throw ValueError("Value is nested too deeply");
  switch (value.kind()) {
    case Value::Kind::Null: return Json(nullptr);
    case Value::Kind::Bool: return Json(value.as_bool());
    case Value::Kind::Int: return Json(value.as_int());
    case Value::Kind::Float: {
      const double d = value.as_float();
      if (!std::isfinite(d)) throw ValueError("Out of range float values are not JSON compliant");
      return Json(d);
    }
    case Value::Kind::Text: return Json(value.as_text());
    case Value::Kind::Tuple:
    case Value::Kind::List: {
      const List& items = value.kind() == Value::Kind::Tuple ? value.as_tuple().items : value.as_list();
      Json out = Json::array();
      for (const auto& item : items) out.push_back(to_json(item, depth + 1));
      return out;
    }
    case Value::Kind::Mapping:
    case Value::Kind::FrozenDict: {
      const Pairs& pairs =
          value.kind() == Value::Kind::Mapping ? value.as_mapping().items : value.as_frozen().items_tuple();
      Json out = Json::object();
      for (const auto& [key, item] : pairs) out[key] = to_json(item, depth + 1);
      return out;
    }
    default: throw TypeError("Object of type " + type_name(value) + " is not JSON serializable");
  }
}

// Meets what `to_json` meets, in its order, and raises what it raises,
// without building anything. Text that is not UTF-8 is only noted: the
// writer, which refuses it, sees it after the whole conversion.
void check_plain(const Value& value, std::size_t depth, bool& bad_text) {
  if (depth > MAX_VALUE_DEPTH) throw ValueError("Value is nested too deeply");
  switch (value.kind()) {
    case Value::Kind::Null:
    case Value::Kind::Bool:
    case Value::Kind::Int: return;
    case Value::Kind::Float:
      if (!std::isfinite(value.as_float())) throw ValueError("Out of range float values are not JSON compliant");
      return;
    case Value::Kind::Text: bad_text = bad_text || !is_valid_utf8(value.as_text()); return;
    case Value::Kind::Tuple:
    case Value::Kind::List: {
      const List& items = value.kind() == Value::Kind::Tuple ? value.as_tuple().items : value.as_list();
      for (const auto& item : items) check_plain(item, depth + 1, bad_text);
      return;
    }
    case Value::Kind::Mapping:
    case Value::Kind::FrozenDict: {
      const Pairs& pairs =
          value.kind() == Value::Kind::Mapping ? value.as_mapping().items : value.as_frozen().items_tuple();
      for (const auto& [key, item] : pairs) {
        bad_text = bad_text || !is_valid_utf8(key);
        check_plain(item, depth + 1, bad_text);
      }
      return;
    }
    default: throw TypeError("Object of type " + type_name(value) + " is not JSON serializable");
  }
}

}  // namespace

Value value_from_json(const Json& document) { return from_json(document, 0); }

Json json_ready(const Value& value) { return to_json(value, 0); }

Value frozen_from_json(const Json& document) {
  const char* freeze_failure = nullptr;
  Value out = frozen(document, 0, freeze_failure);
  if (freeze_failure != nullptr) throw ValueError(freeze_failure);
  return out;
}

const Value& check_json(const Value& value) {
  // What converting and writing the value would refuse, with their
  // messages, in one walk that copies nothing.
  bool bad_text = false;
  check_plain(value, 0, bad_text);
  if (bad_text) throw ValueError("Text is not valid UTF-8");
  return value;
}

void check_json_ready(const Value& value) {
  // The conversion keeps text as it is: only the writer refuses bad UTF-8.
  bool bad_text = false;
  check_plain(value, 0, bad_text);
}

}  // namespace tessary::core
