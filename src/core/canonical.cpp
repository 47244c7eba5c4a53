#include "core/canonical.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/digest.hpp"
#include "core/error.hpp"
#include "core/fraction.hpp"

namespace tessary::core {

namespace {

// Nesting depth of the freeze recursion on this thread; FrozenDict's
// constructor re-enters freeze_json, so the count cannot travel as an argument.
thread_local std::size_t freeze_depth = 0;

struct DepthGuard {
  explicit DepthGuard(std::size_t& depth) : depth_(depth) {
    if (++depth_ > kMaxValueDepth) {
      --depth_;
      throw ValueError("Value is nested too deeply");
    }
  }
  ~DepthGuard() { --depth_; }
  std::size_t& depth_;
};

[[noreturn, gnu::noinline]] void too_deep() { throw ValueError("Value is nested too deeply"); }

inline void check_depth(std::size_t depth) {
  if (depth > kMaxValueDepth) too_deep();
}

template <typename Pair>
std::vector<const Pair*> sorted_by_key(const std::vector<Pair>& pairs) {
  std::vector<const Pair*> order;
  order.reserve(pairs.size());
  for (const auto& pair : pairs) order.push_back(&pair);
  std::sort(order.begin(), order.end(),
            [](const Pair* a, const Pair* b) { return a->first < b->first; });
  return order;
}

double canonical_float(double d) {
  if (!std::isfinite(d)) throw ValueError("Canonical numbers must be finite");
  return d == 0.0 ? 0.0 : d;
}

// Writes the canonical text straight from the value, without building the
// intermediate tree; `canonical_value` builds the same tree explicitly.
struct CanonicalWriter {
  TextSink& out;

  void integer(const BigInt& n) { out.put(n.str()); }

  // Opens a wrapper object whose tag is written by the caller's literal, for
  // the fixed tags, or escaped here, for record type names.
  void open_literal(std::string_view opening) { out.put(opening); }
  void open(std::string_view tag) {
    out.put("{\"type\":");
    append_json_string(out, tag, false);
    out.put(",\"value\":");
  }

  void sequence(std::string_view opening, const std::vector<Value>& items, std::size_t depth) {
    open_literal(opening);
    out.put('[');
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i) out.put(',');
      write(items[i], depth + 1);
    }
    out.put("]}");
  }

  // Writes [key, value] pairs given as Member pointers or Members, in order.
  template <typename Range>
  void mapping(const Range& pairs, std::size_t depth) {
    open_literal("{\"type\":\"mapping\",\"value\":");
    out.put('[');
    bool first = true;
    for (const auto& entry : pairs) {
      const Member& pair = deref(entry);
      if (!first) out.put(',');
      first = false;
      out.put('[');
      append_json_string(out, pair.first, false);
      out.put(',');
      write(pair.second, depth + 1);
      out.put(']');
    }
    out.put("]}");
  }

  static const Member& deref(const Member& m) { return m; }
  static const Member& deref(const Member* m) { return *m; }

  void write(const Value& value, std::size_t depth) {
    check_depth(depth);
    switch (value.kind()) {
      case Value::Kind::Null: out.put("null"); return;
      case Value::Kind::Bool: out.put(value.as_bool() ? "true" : "false"); return;
      case Value::Kind::Int: {
        char buf[24];
        const auto r = std::to_chars(buf, buf + sizeof buf, value.as_int());
        out.put(buf, static_cast<std::size_t>(r.ptr - buf));
        return;
      }
      case Value::Kind::Float: append_json_float(out, canonical_float(value.as_float())); return;
      case Value::Kind::Text: append_json_string(out, value.as_text(), false); return;
      case Value::Kind::Fraction: {
        const Rational& q = fraction_of(value);
        open_literal("{\"type\":\"fraction\",\"value\":");
        out.put('[');
        integer(boost::multiprecision::numerator(q));
        out.put(',');
        integer(boost::multiprecision::denominator(q));
        out.put("]}");
        return;
      }
      case Value::Kind::Path:
        open_literal("{\"type\":\"path\",\"value\":");
        append_json_string(out, value.as_path().text, false);
        out.put('}');
        return;
      case Value::Kind::FrozenDict: mapping(value.as_frozen().items_tuple(), depth); return;
      case Value::Kind::Record: {
        const Record& record = value.as_record();
        open(record.type_name);
        out.put('{');
        bool first = true;
        for (const auto* field : sorted_by_key(record.fields)) {
          if (!first) out.put(',');
          first = false;
          append_json_string(out, field->first, false);
          out.put(':');
          write(field->second, depth + 1);
        }
        out.put("}}");
        return;
      }
      case Value::Kind::Mapping: mapping(sorted_by_key(value.as_mapping().items), depth); return;
      case Value::Kind::Tuple: sequence("{\"type\":\"tuple\",\"value\":", value.as_tuple().items, depth); return;
      case Value::Kind::List: sequence("{\"type\":\"list\",\"value\":", value.as_list(), depth); return;
    }
    throw TypeError("Unsupported canonical value: " + type_name(value));
  }
};

Json tagged(std::string_view tag, Json payload) {
  Json node = Json::object();
  node["type"] = std::string(tag);
  node["value"] = std::move(payload);
  return node;
}

std::int64_t small_integer(const BigInt& n) {
  if (n > std::numeric_limits<std::int64_t>::max() || n < std::numeric_limits<std::int64_t>::min()) {
    throw ValueError("Fraction terms exceed the JSON integer range");
  }
  return static_cast<std::int64_t>(n);
}

Json tree(const Value& value, std::size_t depth) {
  check_depth(depth);
  switch (value.kind()) {
    case Value::Kind::Null: return Json(nullptr);
    case Value::Kind::Bool: return Json(value.as_bool());
    case Value::Kind::Int: return Json(value.as_int());
    case Value::Kind::Float: return Json(canonical_float(value.as_float()));
    case Value::Kind::Text: return Json(value.as_text());
    case Value::Kind::Fraction: {
      const Rational& q = fraction_of(value);
      return tagged("fraction", Json::array({small_integer(boost::multiprecision::numerator(q)),
                                             small_integer(boost::multiprecision::denominator(q))}));
    }
    case Value::Kind::Path: return tagged("path", Json(value.as_path().text));
    case Value::Kind::FrozenDict: {
      Json pairs = Json::array();
      for (const auto& [key, item] : value.as_frozen()) {
        pairs.push_back(Json::array({Json(key), tree(item, depth + 1)}));
      }
      return tagged("mapping", std::move(pairs));
    }
    case Value::Kind::Record: {
      const Record& record = value.as_record();
      Json fields = Json::object();
      for (const auto* field : sorted_by_key(record.fields)) {
        fields[field->first] = tree(field->second, depth + 1);
      }
      return tagged(record.type_name, std::move(fields));
    }
    case Value::Kind::Mapping: {
      Json pairs = Json::array();
      for (const auto* pair : sorted_by_key(value.as_mapping().items)) {
        pairs.push_back(Json::array({Json(pair->first), tree(pair->second, depth + 1)}));
      }
      return tagged("mapping", std::move(pairs));
    }
    case Value::Kind::Tuple:
    case Value::Kind::List: {
      const bool is_tuple = value.kind() == Value::Kind::Tuple;
      const List& items = is_tuple ? value.as_tuple().items : value.as_list();
      Json out = Json::array();
      for (const auto& item : items) out.push_back(tree(item, depth + 1));
      return tagged(is_tuple ? "tuple" : "list", std::move(out));
    }
  }
  throw TypeError("Unsupported canonical value: " + type_name(value));
}

}  // namespace

Value freeze_json(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::Null:
    case Value::Kind::Text:
    case Value::Kind::Bool:
    case Value::Kind::Int:
    case Value::Kind::FrozenDict:
      return value;
    case Value::Kind::Float: {
      const double d = value.as_float();
      if (!std::isfinite(d)) throw ValueError("Metadata numbers must be finite");
      return Value(d == 0.0 ? 0.0 : d);
    }
    case Value::Kind::Mapping: {
      DepthGuard guard(freeze_depth);
      return Value(FrozenDict(value.as_mapping()));
    }
    case Value::Kind::List:
    case Value::Kind::Tuple: {
      DepthGuard guard(freeze_depth);
      const auto& items = value.kind() == Value::Kind::List ? value.as_list() : value.as_tuple().items;
      Tuple out;
      out.items.reserve(items.size());
      for (const auto& item : items) out.items.push_back(freeze_json(item));
      return Value(std::move(out));
    }
    default:
      throw TypeError("Unsupported metadata value: " + type_name(value));
  }
}

namespace {
Value thaw(const Value& value, std::size_t depth) {
  check_depth(depth);
  if (const auto* frozen = value.get_if<FrozenDict>()) {
    Mapping out;
    out.items.reserve(frozen->size());
    for (const auto& [key, item] : *frozen) out.items.emplace_back(key, thaw(item, depth + 1));
    return Value(std::move(out));
  }
  if (const auto* tuple = value.get_if<Tuple>()) {
    List out;
    out.reserve(tuple->items.size());
    for (const auto& item : tuple->items) out.push_back(thaw(item, depth + 1));
    return Value(std::move(out));
  }
  return value;
}
}  // namespace

Value thaw_json(const Value& value) { return thaw(value, 0); }

Json canonical_value(const Value& value) { return tree(value, 0); }

std::string canonical_json_bytes(const Value& value) {
  std::string out;
  out.reserve(2048);
  {
    TextSink sink(out);
    CanonicalWriter{sink}.write(value, 0);
  }
  return out;
}

std::string semantic_digest(const Value& value) { return sha256_hex(canonical_json_bytes(value)); }

}  // namespace tessary::core
