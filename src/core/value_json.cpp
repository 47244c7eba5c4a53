#include "core/value_json.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

#include "core/canonical.hpp"
#include "core/error.hpp"

namespace tessary::core {

namespace {

Value from_json(const Json& document, std::size_t depth) {
  if (depth > kMaxValueDepth) throw ValueError("Value is nested too deeply");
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

Json to_json(const Value& value, std::size_t depth) {
  if (depth > kMaxValueDepth) throw ValueError("Value is nested too deeply");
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

}  // namespace

Value value_from_json(const Json& document) { return from_json(document, 0); }

Json json_ready(const Value& value) { return to_json(value, 0); }

const Value& check_json(const Value& value) {
  // Writing proves the text is valid UTF-8 as well.
  (void)to_compact_json(to_json(value, 0));
  return value;
}

}  // namespace tessary::core
