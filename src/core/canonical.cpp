#include "core/canonical.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/digest.hpp"
#include "core/error.hpp"
#include "core/fraction.hpp"
#include "core/internal/byte_words.hpp"
#include "core/internal/short_decimal.hpp"

namespace tessary::core {

namespace {

[[noreturn, gnu::noinline]] void too_deep() { throw ValueError("Value is nested too deeply"); }

inline void check_depth(std::size_t depth) {
  if (depth > MAX_VALUE_DEPTH) too_deep();
}

// One member in the order of names: its name's first eight bytes as a number
// (see internal::name_word), so that most comparisons are one integer
// comparison, and the member itself.
struct NameOrder {
  std::uint64_t head;
  const Member* member;
};

// Orders two names whose first words agree: the rest is compared eight bytes
// at a time; words past a name's end read as zeros, so when every word agrees
// the shorter name is a prefix of the longer (followed by zero bytes) and
// comes first. Equal names (which a mapping never holds) keep their order.
[[gnu::noinline]] bool rest_less(const NameOrder& a, const NameOrder& b) {
  const std::string& x = a.member->first;
  const std::string& y = b.member->first;
  const std::size_t longest = std::max(x.size(), y.size());
  for (std::size_t from = 8; from < longest; from += 8) {
    const std::uint64_t u = internal::name_word(x, from);
    const std::uint64_t v = internal::name_word(y, from);
    if (u != v) return u < v;
  }
  if (x.size() != y.size()) return x.size() < y.size();
  return a.member < b.member;
}

// Code-point order of the names, which is the byte order of their UTF-8 text.
inline bool name_less(const NameOrder& a, const NameOrder& b) {
  if (a.head != b.head) return a.head < b.head;
  return rest_less(a, b);
}

// The order in which the names of the last mapping of each size (up to 64
// members) came out, tried first on the next one of that size: the mappings
// digested are mostly of a few shapes that come back again and again (the
// parameters of one kind of node, their records), and checking an order
// takes one comparison per name where sorting takes several. A wrong guess
// fails its check, usually at once, and the names are sorted as usual.
class RememberedOrders {
 public:
  static constexpr std::size_t MAX_SIZE = 64;

  // Writes the members of `pairs` to `out` in the remembered order for their
  // count when that order sorts them; false otherwise.
  bool apply(const Pairs& pairs, NameOrder* out) const {
    const std::size_t count = pairs.size();
    if (count < 2 || count > MAX_SIZE || !known_[count]) return false;
    const std::uint8_t* order = orders_[count].data();
    const auto entry = [&](std::size_t i) {
      const Member& member = pairs[order[i]];
      return NameOrder{internal::name_word(member.first, 0), &member};
    };
    out[0] = entry(0);
    for (std::size_t i = 1; i < count; ++i) {
      out[i] = entry(i);
      if (!name_less(out[i - 1], out[i])) return false;
    }
    return true;
  }

  // Remembers the order of `sorted`, whose members lie in `pairs`.
  void remember(const NameOrder* sorted, const Pairs& pairs) {
    const std::size_t count = pairs.size();
    if (count < 2 || count > MAX_SIZE) return;
    for (std::size_t i = 0; i < count; ++i) {
      orders_[count][i] = static_cast<std::uint8_t>(sorted[i].member - pairs.data());
    }
    known_[count] = true;
  }

 private:
  std::array<std::array<std::uint8_t, MAX_SIZE>, MAX_SIZE + 1> orders_{};
  std::array<bool, MAX_SIZE + 1> known_{};
};

// Room for sorting names, used as a stack by the writers of one text: each
// mapping takes room above what the mappings around it hold and gives it back
// when it is written. Unlike a vector's, the room handed out is not cleared.
class NameStack {
 public:
  std::size_t size() const noexcept { return size_; }
  std::size_t capacity() const noexcept { return capacity_; }
  NameOrder& operator[](std::size_t i) noexcept { return entries_[i]; }
  // The entries from `i` on; `i` may be size() (of an empty stack too).
  NameOrder* from(std::size_t i) noexcept { return entries_.get() + i; }

  // Takes `count` more entries; returns the index of the first.
  std::size_t push(std::size_t count) {
    const std::size_t start = size_;
    if (capacity_ - size_ < count) {
      const std::size_t capacity = std::max({capacity_ * 2, size_ + count, std::size_t{64}});
      auto entries = std::make_unique_for_overwrite<NameOrder[]>(capacity);
      std::copy(entries_.get(), entries_.get() + size_, entries.get());
      entries_ = std::move(entries);
      capacity_ = capacity;
    }
    size_ += count;
    return start;
  }
  void pop_to(std::size_t size) noexcept { size_ = size; }

 private:
  std::unique_ptr<NameOrder[]> entries_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// Pushes the members of `pairs` on `order`, sorted by name; they start at the
// returned index.
std::size_t append_sorted(NameStack& order, const Pairs& pairs) {
  thread_local RememberedOrders remembered;
  const std::size_t start = order.push(pairs.size());
  NameOrder* const first = order.from(start);
  NameOrder* const last = first + pairs.size();
  if (remembered.apply(pairs, first)) return start;
  for (std::size_t i = 0; i < pairs.size(); ++i) first[i] = {internal::name_word(pairs[i].first, 0), &pairs[i]};
  if (pairs.size() > 32) {
    std::sort(first, last, [](const NameOrder& a, const NameOrder& b) { return name_less(a, b); });
  } else {
    // Insertion sort: the fewest instructions for the usual handful of
    // names, and one comparison per name when they come in order already.
    for (NameOrder* next = first + 1; next < last; ++next) {
      const NameOrder moving = *next;
      NameOrder* hole = next;
      for (; hole > first && name_less(moving, hole[-1]); --hole) *hole = hole[-1];
      *hole = moving;
    }
  }
  remembered.remember(first, pairs);
  return start;
}

// Writes `text` quoted when it is at most 16 bytes that need neither an
// escape nor a UTF-8 check (most names and short values), with a few
// overlapping word moves rather than a byte loop whose end the branch
// predictor cannot know. Returns nullptr, having written nothing that
// counts, for any other text. `out` has room for json_string_bound bytes.
// Eight plain letters, to fill out the word of a shorter text.
constexpr std::uint64_t PLAIN_WORD = 0x4141414141414141ull;

[[gnu::always_inline]] inline char* put_short_plain(char* out, std::string_view text) {
  const char* s = text.data();
  const std::size_t n = text.size();
  if (n > 16) return nullptr;
  if (n >= 8) {
    const std::uint64_t a = internal::load8(s);
    const std::uint64_t b = internal::load8(s + n - 8);
    if (internal::needs_attention16(a, b)) return nullptr;
    std::memcpy(out + 1, &a, 8);
    std::memcpy(out + 1 + n - 8, &b, 8);
  } else if (n >= 4) {
    std::uint32_t a;
    std::uint32_t b;
    std::memcpy(&a, s, 4);
    std::memcpy(&b, s + n - 4, 4);
    if (internal::needs_attention16(a | (std::uint64_t{b} << 32), PLAIN_WORD)) return nullptr;
    std::memcpy(out + 1, &a, 4);
    std::memcpy(out + 1 + n - 4, &b, 4);
  } else if (n > 0) {
    // One to three bytes: the first, the middle and the last (which coincide
    // for shorter texts), checked in one word padded with plain letters.
    const char first = s[0];
    const char middle = s[n / 2];
    const char last = s[n - 1];
    const std::uint64_t word = (PLAIN_WORD & ~std::uint64_t{0xFFFFFF}) | static_cast<unsigned char>(first) |
                               std::uint64_t{static_cast<unsigned char>(middle)} << 8 |
                               std::uint64_t{static_cast<unsigned char>(last)} << 16;
    if (internal::needs_attention16(word, PLAIN_WORD)) return nullptr;
    out[1] = first;
    out[1 + n / 2] = middle;
    out[n] = last;
  }
  out[0] = '"';
  out[n + 1] = '"';
  return out + n + 2;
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
// of its size (`need`), then writes without further checks. `need` always
// leaves SLACK bytes more, so the one separator or bracket that follows a
// piece is written without a check of its own.
//
// Scalars are written inline by the loop of the container that holds them;
// only containers (and fractions and paths) go through the out-of-line
// `nested`. Every value's depth is still checked: a container that holds
// anything checks the depth of its items once, before writing them.
//
// Depths passed around are relative to the value the writer was given; `base_`
// is how deep that value itself sits in the whole text, so every level is
// checked against the limit before the writer goes further down, the texts of
// frozen mappings nested in one another included.
class CanonicalWriter {
 public:
  // `order` is scratch room for sorting names, shared by the writers of one
  // text (each leaves it as it found it).
  CanonicalWriter(std::string& buffer, NameStack& order, std::size_t base = 0)
      : buffer_(buffer), order_(order), base_(base) {
    buffer_.resize(std::max<std::size_t>(buffer_.capacity(), 4096));
    limit_ = buffer_.data() + buffer_.size();
  }

  // Writes the text from the start of the buffer and returns its length; the
  // buffer keeps its size (the caller reads the text's bytes from it).
  std::size_t write_all(const Value& value) {
    return static_cast<std::size_t>(write(value, buffer_.data(), 0) - buffer_.data());
  }

  // The deepest nesting level written so far, relative to the value given.
  std::size_t max_depth() const noexcept { return max_depth_; }

 private:
  void finish(char* end) { buffer_.resize(static_cast<std::size_t>(end - buffer_.data())); }

  // The items of a container at `depth` are one level down.
  void enter_items(std::size_t depth) {
    check_depth(base_ + depth + 1);
    if (depth + 1 > max_depth_) max_depth_ = depth + 1;
  }

  // Frozen mappings are immutable and shared, and node parameters are written
  // again on every lookup: their text is made once and then copied.
  char* frozen(char* p, const FrozenDict& mapping, std::size_t depth) {
    const FrozenDict::CanonicalMemo* memo = mapping.canonical_memo();
    if (memo == nullptr) {
      FrozenDict::CanonicalMemo fresh;
      CanonicalWriter inner(fresh.text, order_, base_ + depth);
      const Pairs& pairs = mapping.items_tuple();
      inner.finish(inner.mapping(
          fresh.text.data(), pairs.size(), [&](std::size_t i) -> const Member& { return pairs[i]; }, 0));
      fresh.text.shrink_to_fit();  // the writer's working room is not kept with the text
      fresh.depth = inner.max_depth();
      memo = mapping.remember_canonical(std::move(fresh));
    }
    check_depth(base_ + depth + memo->depth);
    max_depth_ = std::max(max_depth_, depth + memo->depth);
    p = need(p, memo->text.size());
    std::memcpy(p, memo->text.data(), memo->text.size());
    return p + memo->text.size();
  }

  static constexpr std::size_t SLACK = 8;

  [[gnu::always_inline]] char* need(char* p, std::size_t size) {
    if (static_cast<std::size_t>(limit_ - p) >= size + SLACK) return p;
    return grow(p, size);
  }

  [[gnu::noinline]] char* grow(char* p, std::size_t size) {
    const auto used = static_cast<std::size_t>(p - buffer_.data());
    buffer_.resize(std::max(buffer_.size() * 2, used + size + SLACK));
    limit_ = buffer_.data() + buffer_.size();
    return buffer_.data() + used;
  }

  template <std::size_t N>
  static char* literal(char* p, const char (&text)[N]) {
    std::memcpy(p, text, N - 1);
    return p + N - 1;
  }

  [[gnu::always_inline]] char* text(char* p, std::string_view value) {
    return quoted(need(p, json_string_bound(value.size())), value);
  }

  // Writes a quoted text where room has been made for it.
  [[gnu::always_inline]] static char* quoted(char* p, std::string_view value) {
    if (char* end = put_short_plain(p, value)) return end;
    return write_json_string(p, value, false);
  }

  char* integer(char* p, const BigInt& n) {
    const std::string digits = n.str();
    p = need(p, digits.size());
    std::memcpy(p, digits.data(), digits.size());
    return p + digits.size();
  }

  // A value at `depth`: scalars here, everything else through `nested`.
  [[gnu::always_inline]] char* write(const Value& value, char* p, std::size_t depth) {
    switch (value.kind()) {
      case Value::Kind::Null: return literal(need(p, 4), "null");
      case Value::Kind::Bool: return *value.get_if<bool>() ? literal(need(p, 4), "true") : literal(need(p, 5), "false");
      case Value::Kind::Int: {
        p = need(p, 20);
        const std::int64_t i = *value.get_if<std::int64_t>();
        if (static_cast<std::uint64_t>(i) < 100) {  // the usual small counts and sizes
          p[0] = static_cast<char>('0' + i / 10);
          p[1] = static_cast<char>('0' + i % 10);
          return i < 10 ? (p[0] = p[1], p + 1) : p + 2;
        }
        return std::to_chars(p, p + 20, i).ptr;
      }
      case Value::Kind::Float: {
        p = need(p, MAX_JSON_FLOAT_CHARS);
        const double d = *value.get_if<double>();
        if (char* end = internal::put_short_decimal(p, d)) return end;
        return write_json_float(p, canonical_float(d));
      }
      case Value::Kind::Text: return text(p, *value.get_if<std::string>());
      default: return nested(value, p, depth);
    }
  }

  // The depth of the value was checked by the container holding it (or is 0,
  // for the value the writer was given).
  [[gnu::noinline]] char* nested(const Value& value, char* p, std::size_t depth) {
    switch (value.kind()) {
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
      case Value::Kind::FrozenDict: return frozen(p, *value.get_if<FrozenDict>(), depth);
      case Value::Kind::Record: return record(p, *value.get_if<Record>(), depth);
      case Value::Kind::Mapping: return sorted_mapping(p, value.get_if<Mapping>()->items, depth);
      case Value::Kind::Tuple:
        p = literal(need(p, 25), "{\"type\":\"tuple\",\"value\":");
        return sequence(p, value.get_if<Tuple>()->items, depth);
      case Value::Kind::List:
        p = literal(need(p, 24), "{\"type\":\"list\",\"value\":");
        return sequence(p, *value.get_if<List>(), depth);
      default: break;
    }
    throw TypeError("Unsupported canonical value: " + type_name(value));
  }

  // The "[" that opens the items follows the tag written just before.
  [[gnu::always_inline]] char* sequence(char* p, const std::vector<Value>& items, std::size_t depth) {
    *p++ = '[';
    if (!items.empty()) enter_items(depth);
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i) *p++ = ',';  // in the slack of the item before
      p = write(items[i], p, depth + 1);
    }
    return literal(need(p, 2), "]}");
  }

  // Writes `count` [key, value] pairs, the i-th being `at(i)`.
  template <typename MemberAt>
  char* mapping(char* p, std::size_t count, const MemberAt& at, std::size_t depth) {
    p = literal(need(p, 30), "{\"type\":\"mapping\",\"value\":[");
    if (count != 0) enter_items(depth);
    for (std::size_t i = 0; i < count; ++i) {
      const Member& pair = at(i);
      p = need(p, json_string_bound(pair.first.size()) + 3);  // ",[" name ","
      if (i) *p++ = ',';
      *p++ = '[';
      p = quoted(p, pair.first);
      *p++ = ',';
      p = write(pair.second, p, depth + 1);
      *p++ = ']';  // in the slack of the value
    }
    return literal(need(p, 2), "]}");
  }

  // Sorted entries are read by index: writing a value may sort nested names
  // further up the same vector, which can move it.
  char* sorted_mapping(char* p, const Pairs& pairs, std::size_t depth) {
    const std::size_t start = append_sorted(order_, pairs);
    p = mapping(
        p, pairs.size(), [&](std::size_t i) -> const Member& { return *order_[start + i].member; }, depth);
    order_.pop_to(start);
    return p;
  }

  char* record(char* p, const Record& record, std::size_t depth) {
    p = literal(need(p, 8), "{\"type\":");
    p = text(p, record.type_name);
    p = literal(need(p, 10), ",\"value\":{");
    if (!record.fields.empty()) enter_items(depth);
    const std::size_t start = append_sorted(order_, record.fields);
    for (std::size_t i = 0; i < record.fields.size(); ++i) {
      const Member& field = *order_[start + i].member;
      p = need(p, json_string_bound(field.first.size()) + 2);  // "," name ":"
      if (i) *p++ = ',';
      p = quoted(p, field.first);
      *p++ = ':';
      p = write(field.second, p, depth + 1);
    }
    order_.pop_to(start);
    return literal(need(p, 2), "}}");
  }

  std::string& buffer_;
  NameStack& order_;
  std::size_t base_;
  char* limit_ = nullptr;
  std::size_t max_depth_ = 0;
};

// The explicit tree orders names the plain way, so that it stays a check on
// the writer's faster ordering.
std::vector<const Member*> sorted_by_name(const Pairs& pairs) {
  std::vector<const Member*> order;
  order.reserve(pairs.size());
  for (const Member& pair : pairs) order.push_back(&pair);
  std::stable_sort(order.begin(), order.end(), [](const Member* a, const Member* b) { return a->first < b->first; });
  return order;
}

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
      for (const Member* field : sorted_by_name(record.fields)) fields[field->first] = tree(field->second, depth + 1);
      return tagged(record.type_name, std::move(fields));
    }
    case Value::Kind::Mapping: {
      Json pairs = Json::array();
      for (const Member* pair : sorted_by_name(value.as_mapping().items)) {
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

// Writes the canonical text of `value` into this thread's scratch buffer and
// hands it to `use`. The buffer keeps its length from one call to the next, so
// that a digest neither allocates nor clears memory; one that grew past 1 MiB
// is let go afterwards.
template <typename Use>
auto with_canonical_text(const Value& value, Use&& use) {
  thread_local std::string scratch;
  thread_local NameStack order;
  struct Trim {
    ~Trim() {
      if (scratch.size() > (std::size_t{1} << 20)) std::string().swap(scratch);
      if (order.capacity() > 4096) order = NameStack();
    }
  } trim;
  order.pop_to(0);  // a text refused half-way leaves entries behind
  const std::size_t size = CanonicalWriter(scratch, order).write_all(value);
  return use(std::string_view(scratch.data(), size));
}

}  // namespace

Json canonical_value(const Value& value) { return tree(value, 0); }

std::string canonical_json_bytes(const Value& value) {
  return with_canonical_text(value, [](std::string_view text) { return std::string(text); });
}

std::string semantic_digest(const Value& value) { return with_canonical_text(value, sha256_hex); }

}  // namespace tessary::core
