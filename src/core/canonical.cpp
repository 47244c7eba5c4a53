#include "core/canonical.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/digest.hpp"
#include "core/error.hpp"
#include "core/fraction.hpp"

namespace tessary::core {

namespace {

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
//
// The write position travels as a plain pointer argument and return value so
// that it stays in a register: every piece first makes room for an upper bound
// of its size (`need`), then writes without further checks.
//
// Depths passed around are relative to the value the writer was given; `base_`
// is how deep that value itself sits in the whole text, so every level is
// checked against the limit before the writer goes further down, the texts of
// frozen mappings nested in one another included.
class CanonicalWriter {
 public:
  explicit CanonicalWriter(std::string& buffer, std::size_t base = 0) : buffer_(buffer), base_(base) {
    buffer_.resize(std::max<std::size_t>(buffer_.capacity(), 4096));
    limit_ = buffer_.data() + buffer_.size();
  }

  void write_all(const Value& value) { finish(write(value, buffer_.data(), 0)); }

  // The deepest nesting level written so far, relative to the value given.
  std::size_t max_depth() const noexcept { return max_depth_; }

 private:
  void finish(char* end) { buffer_.resize(static_cast<std::size_t>(end - buffer_.data())); }

  // Frozen mappings are immutable and shared, and node parameters are written
  // again on every lookup: their text is made once and then copied.
  char* frozen(char* p, const FrozenDict& mapping, std::size_t depth) {
    const FrozenDict::CanonicalMemo* memo = mapping.canonical_memo();
    if (memo == nullptr) {
      FrozenDict::CanonicalMemo fresh;
      CanonicalWriter inner(fresh.text, base_ + depth);
      inner.finish(inner.mapping(fresh.text.data(), mapping.items_tuple(), 0));
      fresh.depth = inner.max_depth();
      memo = mapping.remember_canonical(std::move(fresh));
    }
    check_depth(base_ + depth + memo->depth);
    max_depth_ = std::max(max_depth_, depth + memo->depth);
    p = need(p, memo->text.size());
    std::memcpy(p, memo->text.data(), memo->text.size());
    return p + memo->text.size();
  }

  char* need(char* p, std::size_t size) {
    if (static_cast<std::size_t>(limit_ - p) >= size) return p;
    return grow(p, size);
  }

  [[gnu::noinline]] char* grow(char* p, std::size_t size) {
    const auto used = static_cast<std::size_t>(p - buffer_.data());
    buffer_.resize(std::max(buffer_.size() * 2, used + size));
    limit_ = buffer_.data() + buffer_.size();
    return buffer_.data() + used;
  }

  template <std::size_t N>
  static char* literal(char* p, const char (&text)[N]) {
    std::memcpy(p, text, N - 1);
    return p + N - 1;
  }

  char* text(char* p, std::string_view value) {
    return write_json_string(need(p, json_string_bound(value.size())), value, false);
  }

  char* integer(char* p, const BigInt& n) {
    const std::string digits = n.str();
    p = need(p, digits.size());
    std::memcpy(p, digits.data(), digits.size());
    return p + digits.size();
  }

  char* sequence(char* p, const std::vector<Value>& items, std::size_t depth) {
    p = need(p, 1);
    *p++ = '[';
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i) {
        p = need(p, 1);
        *p++ = ',';
      }
      p = write(items[i], p, depth + 1);
    }
    p = need(p, 2);
    return literal(p, "]}");
  }

  // Writes [key, value] pairs given as Members or Member pointers, in order.
  template <typename Range>
  char* mapping(char* p, const Range& pairs, std::size_t depth) {
    p = literal(need(p, 30), "{\"type\":\"mapping\",\"value\":[");
    bool first = true;
    for (const auto& entry : pairs) {
      const Member& pair = deref(entry);
      p = need(p, 2);
      if (!first) *p++ = ',';
      first = false;
      *p++ = '[';
      p = text(p, pair.first);
      p = need(p, 1);
      *p++ = ',';
      p = write(pair.second, p, depth + 1);
      p = need(p, 1);
      *p++ = ']';
    }
    return literal(need(p, 2), "]}");
  }

  static const Member& deref(const Member& m) { return m; }
  static const Member& deref(const Member* m) { return *m; }

  char* write(const Value& value, char* p, std::size_t depth) {
    check_depth(base_ + depth);
    if (depth > max_depth_) max_depth_ = depth;
    switch (value.kind()) {
      case Value::Kind::Null: return literal(need(p, 4), "null");
      case Value::Kind::Bool:
        return value.as_bool() ? literal(need(p, 4), "true") : literal(need(p, 5), "false");
      case Value::Kind::Int: {
        p = need(p, 20);
        return std::to_chars(p, p + 20, value.as_int()).ptr;
      }
      case Value::Kind::Float:
        return write_json_float(need(p, kMaxJsonFloatChars), canonical_float(value.as_float()));
      case Value::Kind::Text: return text(p, value.as_text());
      case Value::Kind::Fraction: {
        const Rational& q = fraction_of(value);
        p = literal(need(p, 28), "{\"type\":\"fraction\",\"value\":[");
        p = integer(p, boost::multiprecision::numerator(q));
        p = need(p, 1);
        *p++ = ',';
        p = integer(p, boost::multiprecision::denominator(q));
        return literal(need(p, 2), "]}");
      }
      case Value::Kind::Path:
        p = literal(need(p, 24), "{\"type\":\"path\",\"value\":");
        p = text(p, value.as_path().text);
        p = need(p, 1);
        *p++ = '}';
        return p;
      case Value::Kind::FrozenDict: return frozen(p, value.as_frozen(), depth);
      case Value::Kind::Record: {
        const Record& record = value.as_record();
        p = literal(need(p, 8), "{\"type\":");
        p = text(p, record.type_name);
        p = literal(need(p, 10), ",\"value\":{");
        bool first = true;
        for (const auto* field : sorted_by_key(record.fields)) {
          if (!first) {
            p = need(p, 1);
            *p++ = ',';
          }
          first = false;
          p = text(p, field->first);
          p = need(p, 1);
          *p++ = ':';
          p = write(field->second, p, depth + 1);
        }
        return literal(need(p, 2), "}}");
      }
      case Value::Kind::Mapping: return mapping(p, sorted_by_key(value.as_mapping().items), depth);
      case Value::Kind::Tuple:
        p = literal(need(p, 24), "{\"type\":\"tuple\",\"value\":");
        return sequence(p, value.as_tuple().items, depth);
      case Value::Kind::List:
        p = literal(need(p, 23), "{\"type\":\"list\",\"value\":");
        return sequence(p, value.as_list(), depth);
    }
    throw TypeError("Unsupported canonical value: " + type_name(value));
  }

  std::string& buffer_;
  std::size_t base_;
  char* limit_ = nullptr;
  std::size_t max_depth_ = 0;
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


Json canonical_value(const Value& value) { return tree(value, 0); }

std::string canonical_json_bytes(const Value& value) {
  std::string out;
  CanonicalWriter(out).write_all(value);
  return out;
}

std::string semantic_digest(const Value& value) { return sha256_hex(canonical_json_bytes(value)); }

}  // namespace tessary::core
