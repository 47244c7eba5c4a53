/*
 * Implements checked access to a dynamic value, its equality, and the conversion between mutable
 * and frozen containers. freeze_json and the FrozenDict constructors call each other down through
 * nested mappings, while thaw recurses by itself in the other direction. A frozen table sits
 * behind a shared pointer, and its pairs do not change after construction; the one part filled in
 * later is the canonical memo, which is published atomically. Access to the wrong kind ends in a
 * TypeError that names both kinds.
 */
#include "core/value.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "core/error.hpp"
#include "core/fraction.hpp"

namespace tessary::core {

namespace {

[[noreturn]] void wrong_kind(const char* expected, const Value& got) {
  throw TypeError("Expected " + std::string(expected) + ", got " + type_name(got));
}

// Returns a reference into the value's own storage, so it is valid only until that value is
// assigned to or destroyed. wrong_kind does not return, which is why nothing follows it.
template <typename T>
const T& get_or_throw(const Value::Storage& storage, const char* expected, const Value& self) {
  if (const T* p = std::get_if<T>(&storage)) return *p;
  wrong_kind(expected, self);
}

// Compares position by position, so order counts. That suits frozen dicts, whose pairs are sorted
// and unique; for records it makes the order of the fields part of their equality.
bool pairs_equal(const Pairs& a, const Pairs& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].first != b[i].first || !(a[i].second == b[i].second)) return false;
  }
  return true;
}

}  // namespace

bool Tuple::operator==(const Tuple& other) const { return items == other.items; }
bool Record::operator==(const Record& other) const {
  return type_name == other.type_name && pairs_equal(fields, other.fields);
}

// Equal sizes plus a match for each key prove equality as long as no key occurs twice in one
// mapping, which set() ensures for what it adds. Each key costs a linear search.
bool Mapping::operator==(const Mapping& other) const {
  // Mappings compare as maps: same keys, equal values, any order.
  if (items.size() != other.items.size()) return false;
  for (const auto& [key, value] : items) {
    const Value* theirs = other.find(key);
    if (theirs == nullptr || !(*theirs == value)) return false;
  }
  return true;
}

const Value* Mapping::find(std::string_view key) const {
  for (const auto& item : items) {
    if (item.first == key) return &item.second;
  }
  return nullptr;
}

// The pointer leads into items; a later set() that adds a key may move the storage and leave it
// dangling.
Value* Mapping::find(std::string_view key) {
  for (auto& item : items) {
    if (item.first == key) return &item.second;
  }
  return nullptr;
}

// An existing key keeps its position and gets the new value, and a new key goes to the end:
// setting "a" in {a, b} leaves the order a, b.
void Mapping::set(std::string key, Value value) {
  if (Value* existing = find(key)) {
    *existing = std::move(value);
  } else {
    items.emplace_back(std::move(key), std::move(value));
  }
}

// Tables are held as const, so the memo is mutable to allow filling it in later. The table owns
// the memo and deletes it in its destructor.
struct FrozenDict::Table {
  Pairs pairs;
  mutable std::atomic<const CanonicalMemo*> memo{nullptr};

  explicit Table(Pairs p) : pairs(std::move(p)) {}
  ~Table() { delete memo.load(std::memory_order_acquire); }
};

namespace {
// Stable sort, then keep the last of equal keys, as a dict built from the
// same pairs would.
Pairs sorted_unique(Pairs pairs) {
  // Stability keeps equal keys in their input order, which the loop needs to let the last one win:
  // (b,1), (a,2), (b,3) sorts to (a,2), (b,1), (b,3) and ends as (a,2), (b,3).
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Pairs unique;
  unique.reserve(pairs.size());
  for (auto& item : pairs) {
    if (!unique.empty() && unique.back().first == item.first) {
      unique.back().second = std::move(item.second);
    } else {
      unique.push_back(std::move(item));
    }
  }
  return unique;
}

Pairs sorted_frozen(Pairs pairs) {
  // Values are frozen before duplicates are dropped, so an unsupported value throws even if a
  // later pair with the same key would have replaced it.
  for (auto& item : pairs) item.second = freeze_json(item.second);
  return sorted_unique(std::move(pairs));
}
}  // namespace

FrozenDict::FrozenDict() {
  // Default-constructed dicts share one empty table instead of allocating their own.
  // Initialization of a local static is thread-safe by the language rules.
  static const auto empty = std::make_shared<const Table>(Pairs{});
  table_ = empty;
}
FrozenDict::FrozenDict(const Mapping& source) : table_(std::make_shared<const Table>(sorted_frozen(source.items))) {}
FrozenDict::FrozenDict(Pairs source) : table_(std::make_shared<const Table>(sorted_frozen(std::move(source)))) {}

// Sorts and removes duplicates but does not freeze, so the caller must pass values that are
// already frozen.
FrozenDict FrozenDict::of_frozen(Pairs frozen) {
  FrozenDict out;
  out.table_ = std::make_shared<const Table>(sorted_unique(std::move(frozen)));
  return out;
}

const Pairs& FrozenDict::items_tuple() const noexcept { return table_->pairs; }

const FrozenDict::CanonicalMemo* FrozenDict::canonical_memo() const noexcept {
  // Gives null until a memo is published. The acquire load pairs with the publishing exchange, so
  // a thread that sees the pointer also sees the finished memo behind it.
  return table_->memo.load(std::memory_order_acquire);
}

const FrozenDict::CanonicalMemo* FrozenDict::remember_canonical(CanonicalMemo memo) const {
  auto* fresh = new CanonicalMemo(std::move(memo));
  const CanonicalMemo* expected = nullptr;
  // The exchange succeeds only while the memo is still null, so a published memo is not replaced
  // and its pointer stays valid as long as the table. On failure the exchange stores the other
  // thread's pointer in `expected`, which is returned after the local copy is deleted.
  if (table_->memo.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) {
    return fresh;
  }
  delete fresh;  // another thread published the same text first
  return expected;
}

bool FrozenDict::contains(std::string_view key) const noexcept { return find(key) != nullptr; }

const Value* FrozenDict::find(std::string_view key) const noexcept {
  for (const auto& item : table_->pairs) {
    if (item.first == key) return &item.second;
  }
  return nullptr;
}

const Value& FrozenDict::at(std::string_view key) const {
  if (const Value* v = find(key)) return *v;
  throw KeyError(std::string(key));
}

bool FrozenDict::operator==(const FrozenDict& other) const {
  // Two dicts that share a table are equal without a look at the pairs.
  return table_ == other.table_ || pairs_equal(table_->pairs, other.table_->pairs);
}

bool Value::as_bool() const { return get_or_throw<bool>(storage_, "bool", *this); }
std::int64_t Value::as_int() const { return get_or_throw<std::int64_t>(storage_, "int", *this); }
double Value::as_float() const { return get_or_throw<double>(storage_, "float", *this); }
double Value::as_number() const {
  // An integer is widened to double, which rounds above 2^53: 9007199254740993 becomes
  // 9007199254740992.
  if (is_int()) return static_cast<double>(std::get<std::int64_t>(storage_));
  return get_or_throw<double>(storage_, "number", *this);
}
const std::string& Value::as_text() const { return get_or_throw<std::string>(storage_, "str", *this); }
const Path& Value::as_path() const { return get_or_throw<Path>(storage_, "path", *this); }
const Tuple& Value::as_tuple() const { return get_or_throw<Tuple>(storage_, "tuple", *this); }
const List& Value::as_list() const { return get_or_throw<List>(storage_, "list", *this); }
List& Value::as_list() {
  if (auto* p = std::get_if<List>(&storage_)) return *p;
  wrong_kind("list", *this);
}
const Mapping& Value::as_mapping() const { return get_or_throw<Mapping>(storage_, "dict", *this); }
Mapping& Value::as_mapping() {
  if (auto* p = std::get_if<Mapping>(&storage_)) return *p;
  wrong_kind("dict", *this);
}
const FrozenDict& Value::as_frozen() const { return get_or_throw<FrozenDict>(storage_, "FrozenDict", *this); }
const Record& Value::as_record() const {
  const RecordRef& record = get_or_throw<RecordRef>(storage_, "record", *this);
  // A moved-from value can hold a null reference; it then reads as one shared empty record instead
  // of being dereferenced.
  return record ? *record : moved_from_record();
}
const Record& Value::moved_from_record() noexcept {
  static const Record empty;
  return empty;
}
const Value::FractionRef& Value::as_fraction_ref() const {
  return get_or_throw<FractionRef>(storage_, "Fraction", *this);
}

bool Value::operator==(const Value& other) const {
  const Kind a = kind();
  const Kind b = other.kind();
  if (a != b) {
    if (is_number() && other.is_number()) {
      // int vs float: equal when the float is exactly that integer.
      const double d = is_float() ? as_float() : other.as_float();
      const std::int64_t i = is_int() ? as_int() : other.as_int();
      // Converting the integer to double may round, so the double is also converted back. For
      // 9007199254740993 and 9007199254740992.0 the first test passes, but the way back gives
      // ...992 and the values differ. The range tests come before that cast, which is undefined
      // outside the 64-bit range; 2^63 itself is excluded.
      return d == static_cast<double>(i) && d >= -9.223372036854775808e18 && d < 9.223372036854775808e18 &&
             static_cast<std::int64_t>(d) == i;
    }
    return false;
  }
  // The storage holds a pointer for fractions and for records, so the plain comparison at the end
  // would compare addresses. These two kinds are compared by content instead.
  if (a == Kind::Fraction) {
    return fraction_of(*this) == fraction_of(other);
  }
  if (a == Kind::Record) {
    const RecordRef& mine = std::get<RecordRef>(storage_);
    const RecordRef& theirs = std::get<RecordRef>(other.storage_);
    // The same record needs no comparison of its fields. A null reference counts as the empty
    // record, in line with as_record.
    return mine == theirs || (mine ? *mine : moved_from_record()) == (theirs ? *theirs : moved_from_record());
  }
  return storage_ == other.storage_;
}

std::string type_name(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::Null: return "NoneType";
    case Value::Kind::Bool: return "bool";
    case Value::Kind::Int: return "int";
    case Value::Kind::Float: return "float";
    case Value::Kind::Text: return "str";
    case Value::Kind::Fraction: return "Fraction";
    case Value::Kind::Path: return "PosixPath";
    case Value::Kind::Tuple: return "tuple";
    case Value::Kind::List: return "list";
    case Value::Kind::Mapping: return "dict";
    case Value::Kind::FrozenDict: return "FrozenDict";
    case Value::Kind::Record: {
      const std::string& name = value.as_record().type_name;
      // A dotted record name is cut to its last part, so "a.b.Node" gives "Node"; a name without a
      // dot is returned whole.
      const auto dot = name.rfind('.');
      return dot == std::string::npos ? name : name.substr(dot + 1);
    }
  }
  return "object";
}

Value make_fraction(const Rational& value) { return Value(std::make_shared<const FractionBox>(value)); }

Value make_fraction(std::int64_t numerator, std::int64_t denominator) {
  // Zero is caught before the division so that the caller gets a ValueError showing the numerator.
  if (denominator == 0) throw ValueError("Fraction(" + std::to_string(numerator) + ", 0)");
  // Division normalises: lowest terms, sign on the numerator.
  Rational value(numerator);
  // For 6 and -8 this gives -3/4.
  value /= Rational(denominator);
  return make_fraction(value);
}

const Rational& fraction_of(const Value& value) { return value.as_fraction_ref()->value(); }

namespace {

// Nesting depth of the freeze recursion on this thread; FrozenDict's
// constructor re-enters freeze_json, so the count cannot travel as an argument.
thread_local std::size_t freeze_depth = 0;

struct DepthGuard {
  explicit DepthGuard(std::size_t& depth) : depth_(depth) {
    if (++depth_ > MAX_VALUE_DEPTH) {
      // A constructor that throws gets no destructor call, so the count is taken back by hand.
      // Otherwise it would stay raised for later calls on this thread.
      --depth_;
      throw ValueError("Value is nested too deeply");
    }
  }
  ~DepthGuard() { --depth_; }
  std::size_t& depth_;
};

[[noreturn, gnu::noinline]] void freeze_too_deep() { throw ValueError("Value is nested too deeply"); }

}  // namespace

// Lists and tuples both become tuples and mappings become FrozenDicts, so the result no longer
// tells a list from a tuple. A FrozenDict is returned as it is, without freezing its contents
// again.
Value freeze_json(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::Null:
    case Value::Kind::Text:
    case Value::Kind::Bool:
    case Value::Kind::Int:
    case Value::Kind::FrozenDict: return value;
    case Value::Kind::Float: {
      const double d = value.as_float();
      if (!std::isfinite(d)) throw ValueError("Metadata numbers must be finite");
      // -0.0 compares equal to 0.0 and is replaced by it, so both zeros freeze to the same value
      // with the same sign.
      return Value(d == 0.0 ? 0.0 : d);
    }
    case Value::Kind::Mapping: {
      // The guard must live across the constructor call, which comes back to freeze_json for each
      // value through sorted_frozen and finds the raised count there.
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
    // Paths, fractions and records end here; they have no frozen form.
    default: throw TypeError("Unsupported metadata value: " + type_name(value));
  }
}

namespace {

// Undoes the containers of freeze_json: a frozen (1, (2)) comes back as the list [1, [2]]. Only
// FrozenDicts and tuples are entered; a list or mapping is returned as it stands. The recursion is
// direct, so the depth can travel as an argument.
Value thaw(const Value& value, std::size_t depth) {
  if (depth > MAX_VALUE_DEPTH) freeze_too_deep();
  if (const auto* frozen = value.get_if<FrozenDict>()) {
    Mapping out;
    out.items.reserve(frozen->size());
    // The keys of a frozen dict are already unique, so pairs are appended without the search that
    // set() makes. The mapping comes out in sorted key order, not in the order it had before
    // freezing.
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

}  // namespace tessary::core
