#include "core/canonical.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/digest.hpp"
#include "core/error.hpp"
#include "core/fraction.hpp"
#include "support/test_support.hpp"

namespace tessary::core {
namespace {

using test::expect_error;
using test::map;

Record clip_like() {
  return Record{"image_app.domain.clip.Clip", {{"zeta", Value(1)}, {"alpha", Value("a")}, {"mid", Value(nullptr)}}};
}

TEST(Canonical, WorkedExamplesMatchByteForByte) {
  const std::vector<std::pair<Value, std::string>> cases = {
      {Value(Mapping{}), R"({"type":"mapping","value":[]})"},
      {Value(map({{"a", 1}, {"b", List{1.5, nullptr}}})),
       R"({"type":"mapping","value":[["a",1],["b",{"type":"list","value":[1.5,null]}]]})"},
      {Value(map({{"b", Tuple{{true}}}, {"a", make_fraction(2, 4)}})),
       R"({"type":"mapping","value":[["a",{"type":"fraction","value":[1,2]}],["b",{"type":"tuple","value":[true]}]]})"},
      {Value(map({{"trim", Tuple{{make_fraction(1, 2), make_fraction(3, 1)}}}})),
       R"({"type":"mapping","value":[["trim",{"type":"tuple","value":[{"type":"fraction","value":[1,2]},{"type":"fraction","value":[3,1]}]}]]})"},
      {Value("state"), R"("state")"},
      {make_fraction(-6, 4), R"({"type":"fraction","value":[-3,2]})"},
      {make_fraction(3, -9), R"({"type":"fraction","value":[-1,3]})"},
      {Value(Path{"/tmp/a b"}), R"({"type":"path","value":"/tmp/a b"})"},
      {Value(clip_like()), R"({"type":"image_app.domain.clip.Clip","value":{"alpha":"a","mid":null,"zeta":1}})"},
      {Value(map({{"a", 1}, {"B", 2}})), R"({"type":"mapping","value":[["B",2],["a",1]]})"},
      {Value(std::string("\xC3\xA9\n\"\\\b\f\r\t\x1F/\x7F\xE2\x80\xA8")),
       "\"\xC3\xA9\\n\\\"\\\\\\b\\f\\r\\t\\u001f/\x7F\xE2\x80\xA8\""},
      {Value(1), "1"},
      {Value(1.0), "1.0"},
      {Value(true), "true"},
      {Value(-0.0), "0.0"},
      {Value(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(canonical_json_bytes(value), expected);
    // The explicit tree written in canonical style gives the same bytes.
    EXPECT_EQ(to_canonical_json(canonical_value(value)), expected);
  }
}

// Texts of every length up to 40 bytes: plain, with one byte or character
// that needs an escape or a UTF-8 check at each position, names sharing their
// first eight bytes or being prefixes of one another, and NUL bytes.
std::vector<std::string> varied_texts() {
  std::vector<std::string> out;
  for (std::size_t n = 0; n <= 40; ++n) {
    std::string plain;
    for (std::size_t i = 0; i < n; ++i) plain += static_cast<char>('!' + (i * 7 + n) % 90);
    std::replace(plain.begin(), plain.end(), '"', 'q');
    std::replace(plain.begin(), plain.end(), '\\', 'b');
    out.push_back(plain);
    if (n == 0) continue;
    for (const std::string& special :
         std::vector<std::string>{"\"", "\\", "\n", std::string(1, '\x01'), "\x7F", "\xC3\xA9", "\xE2\x80\xA8",
                                  "\xF0\x9F\x98\x80", std::string(1, '\0')}) {
      for (std::size_t at : {std::size_t{0}, n / 2, n - 1}) {
        std::string text = plain;
        text.replace(at, 1, special);
        out.push_back(text);
      }
    }
  }
  for (const char* name :
       {"param_1", "param_10", "param_2", "param_", "prefix_sharing_eight_A", "prefix_sharing_eight_B", "prefix_s",
        "prefix_sh", "zzzzzzzz", "zzzzzzzzz", "\xC3\xA9t\xC3\xA9", "Z", "a"}) {
    out.push_back(name);
  }
  out.push_back(std::string("param_1\0", 8));
  out.push_back(std::string("prefix_sharing_eight_A\0", 23));
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<Value> varied_scalars() {
  std::vector<Value> out = {Value(nullptr),
                            Value(true),
                            Value(false),
                            Value(0),
                            Value(-1),
                            Value(7),
                            Value(std::numeric_limits<std::int64_t>::max()),
                            Value(std::numeric_limits<std::int64_t>::min())};
  for (double d : {0.0, -0.0, 1.0, -2.5, 0.25, 0.1, 1e-4, 9.9999e-5, 123456789.125, 1e9, 999999999.9999, 1e15, 1e16,
                   1.5e300, 5e-324, 3.141592653589793, -1234.5678, 1e-7}) {
    out.push_back(Value(d));
  }
  for (int i = -200; i <= 200; i += 7) out.push_back(Value(i / 8.0 + i * 1e-4));
  return out;
}

TEST(Canonical, TextAgreesWithTheWrittenTreeOverVariedValues) {
  const std::vector<std::string> texts = varied_texts();
  const std::vector<Value> scalars = varied_scalars();
  std::vector<Value> values;
  for (const Value& scalar : scalars) values.push_back(scalar);
  for (const std::string& text : texts) values.push_back(Value(text));

  // Mappings named by every text (in an order that is not sorted), holding
  // scalars, texts and nested containers in turn.
  Mapping named;
  Record record{"tests.Varied", {}};
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const std::string& name = texts[(i * 37) % texts.size()];
    Value item;
    switch (i % 4) {
      case 0: item = scalars[i % scalars.size()]; break;
      case 1: item = Value(texts[(i * 11) % texts.size()]); break;
      case 2: item = Value(List{scalars[i % scalars.size()], Value(name), Value(Tuple{{Value(i)}})}); break;
      default: item = map({{name, Value(static_cast<int>(i))}, {"", Value(nullptr)}}); break;
    }
    named.set(name, item);
    if (i % 3 == 0) record.fields.push_back({name, item});
  }
  values.push_back(Value(named));
  values.push_back(Value(FrozenDict(named)));
  values.push_back(Value(record));
  values.push_back(Value(List(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(scalars.size()))));
  values.push_back(Value(Tuple{{Value(named), Value(Path{"/tmp/\xC3\xA9 \"x\""}), make_fraction(-3, 9)}}));
  values.push_back(map({{"outer", List{Value(FrozenDict(named)), Value(named)}}, {"path", Value(Path{""})}}));

  for (const Value& value : values) {
    const std::string bytes = canonical_json_bytes(value);
    EXPECT_EQ(bytes, to_canonical_json(canonical_value(value))) << bytes.substr(0, 80);
    EXPECT_EQ(semantic_digest(value), sha256_hex(bytes));
  }

  // Text that is not UTF-8 is refused alike, whatever its length and place.
  for (const std::string bad : {"\xC3", "abc\xC3", "abcdefgh\xFF", "\xED\xA0\x80xxxxxxxxxxxxxxxxxxx", "a\x80"}) {
    expect_error<ValueError>([&] { canonical_json_bytes(Value(bad)); }, "Text is not valid UTF-8");
    expect_error<ValueError>([&] { canonical_json_bytes(map({{bad, 1}})); }, "Text is not valid UTF-8");
  }
}

TEST(Canonical, MappingsOfOneSizeAreOrderedWhateverCameBefore) {
  // Mappings of one size, written one after the other with their names in
  // different orders and sets: each gets its own order, whichever came last.
  std::mt19937 shuffle(7);
  for (const std::size_t size : {2, 3, 5, 17, 32, 33, 64, 65}) {
    SCOPED_TRACE(size);
    std::vector<std::string> names;
    for (std::size_t i = 0; i < size; ++i) names.push_back("name_" + std::to_string(i));
    std::vector<std::vector<std::string>> orders = {names, {names.rbegin(), names.rend()}};
    for (int round = 0; round < 6; ++round) {
      std::shuffle(names.begin(), names.end(), shuffle);
      orders.push_back(names);
    }
    // The same order with only its last two names swapped, and other names.
    std::vector<std::string> last_swapped = orders.back();
    std::swap(last_swapped[size - 2], last_swapped[size - 1]);
    orders.push_back(last_swapped);
    std::vector<std::string> other = orders.back();
    other.back() += "_other";
    orders.push_back(other);
    for (int pass = 0; pass < 2; ++pass) {
      for (const auto& order : orders) {
        Mapping mapping;
        Record record{"tests.Sized", {}};
        for (std::size_t i = 0; i < order.size(); ++i) {
          mapping.items.push_back({order[i], Value(static_cast<int>(i))});
          record.fields.push_back({order[i], Value(order[i])});
        }
        for (const Value& value : {Value(mapping), Value(record)}) {
          EXPECT_EQ(canonical_json_bytes(value), to_canonical_json(canonical_value(value)));
        }
      }
    }
  }
}

TEST(Canonical, KindsNeverCollide) {
  EXPECT_NE(semantic_digest(List{1, 2}), semantic_digest(Tuple{{1, 2}}));
  EXPECT_NE(semantic_digest(make_fraction(1, 2)), semantic_digest(Tuple{{1, 2}}));
  EXPECT_NE(semantic_digest(Value(1)), semantic_digest(Value(1.0)));
  EXPECT_NE(semantic_digest(Value(1)), semantic_digest(Value(true)));
  // A mapping holding a list differs from its frozen form, which holds a tuple.
  const Value thawed = map({{"x", List{1}}});
  EXPECT_NE(semantic_digest(thawed), semantic_digest(freeze_json(thawed)));
  EXPECT_EQ(semantic_digest(thawed), semantic_digest(thaw_json(freeze_json(thawed))));
}

TEST(Canonical, EqualMeaningGivesEqualBytes) {
  EXPECT_EQ(canonical_json_bytes(Value(0.0)), canonical_json_bytes(Value(-0.0)));
  EXPECT_EQ(canonical_json_bytes(freeze_json(Value(-0.0))), "0.0");
  EXPECT_EQ(semantic_digest(make_fraction(2, 4)), semantic_digest(make_fraction(1, 2)));
  const Value ab = map({{"a", 1}, {"b", 2}});
  const Value ba = map({{"b", 2}, {"a", 1}});
  EXPECT_EQ(semantic_digest(ab), semantic_digest(ba));
  // FrozenDict and mapping with the same scalar content are both "mapping".
  EXPECT_EQ(semantic_digest(ab), semantic_digest(Value(FrozenDict(ab.as_mapping()))));
  EXPECT_EQ(semantic_digest(Value("state")), "55af5b1d18b0d9ddda33273d987fd0579ef9b07af3a077c79d0accb6c8f17127");
}

TEST(Canonical, RefusalsCarryTheirMessages) {
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  for (double bad : {nan, inf, -inf}) {
    expect_error<ValueError>([&] { canonical_json_bytes(Value(bad)); }, "Canonical numbers must be finite");
    expect_error<ValueError>([&] { canonical_value(List{bad}); }, "Canonical numbers must be finite");
    expect_error<ValueError>([&] { freeze_json(map({{"x", bad}})); }, "Metadata numbers must be finite");
  }
  expect_error<TypeError>([] { freeze_json(make_fraction(1, 2)); }, "Unsupported metadata value: Fraction");
  expect_error<TypeError>([] { freeze_json(Value(Path{"/x"})); }, "Unsupported metadata value: PosixPath");
  expect_error<TypeError>([] { FrozenDict(map({{"x", Value(clip_like())}})); }, "Unsupported metadata value: Clip");
  // Overlong forms, encoded surrogates, stray continuation bytes, truncation.
  for (const char* bad : {"\xC0\xAF", "\xED\xA0\x80", "\x80", "\xE2\x82", "\xF4\x90\x80\x80"}) {
    expect_error<ValueError>([&] { canonical_json_bytes(Value(bad)); }, "Text is not valid UTF-8");
  }
}

TEST(Canonical, DeepNestingFailsCleanly) {
  // Deeper than the limit, built without copies (an initializer list would
  // copy the whole chain every time).
  Value deep = List{};
  for (int i = 0; i < 1000; ++i) {
    List outer;
    outer.push_back(std::move(deep));
    deep = Value(std::move(outer));
  }
  expect_error<ValueError>([&] { canonical_json_bytes(deep); }, "Value is nested too deeply");
  expect_error<ValueError>([&] { canonical_value(deep); }, "Value is nested too deeply");
  expect_error<ValueError>([&] { freeze_json(deep); }, "Value is nested too deeply");
  Value deep_tuple = Tuple{};
  for (int i = 0; i < 1000; ++i) {
    Tuple outer;
    outer.items.push_back(std::move(deep_tuple));
    deep_tuple = Value(std::move(outer));
  }
  expect_error<ValueError>([&] { thaw_json(deep_tuple); }, "Value is nested too deeply");
}

TEST(Canonical, RememberedMappingTextsKeepTheDepthLimitAndTheBytes) {
  // A frozen mapping nested 100 deep, written once on its own (its text is
  // then remembered), then inside 200 lists: the whole is too deep.
  Value nested = Mapping{};
  for (int i = 0; i < 100; ++i) nested = map({{"k", std::move(nested)}});
  const Value frozen = freeze_json(nested);
  const std::string alone = canonical_json_bytes(frozen);
  EXPECT_EQ(canonical_json_bytes(frozen), alone);
  EXPECT_EQ(canonical_json_bytes(nested), alone);
  Value wrapped = frozen;
  for (int i = 0; i < 200; ++i) {
    List outer;
    outer.push_back(std::move(wrapped));
    wrapped = Value(std::move(outer));
  }
  expect_error<ValueError>([&] { canonical_json_bytes(wrapped); }, "Value is nested too deeply");

  // Copies share the remembered text; threads writing one mapping agree.
  const Value shared = freeze_json(map({{"a", List{1, 2.5, "x"}}, {"b", map({{"c", nullptr}})}}));
  std::vector<std::string> seen(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] { seen[t] = semantic_digest(List{shared, Value(shared)}); });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& digest : seen) EXPECT_EQ(digest, seen[0]);
}

// A value nested `depth` levels deep, one kind all the way down, taken apart
// level by level when it goes: letting go of it at once would recurse once per
// level. Frozen mappings share their tables, so their chain keeps every level
// and lets go of the outermost first.
class DeepValue {
 public:
  DeepValue(Value::Kind kind, std::size_t depth) : kind_(kind) {
    if (kind == Value::Kind::FrozenDict) {
      levels_.push_back(Value(FrozenDict()));
      for (std::size_t i = 0; i < depth; ++i) levels_.push_back(Value(FrozenDict(Pairs{{"k", levels_.back()}})));
      return;
    }
    Value value;
    for (std::size_t i = 0; i < depth; ++i) {
      switch (kind) {
        case Value::Kind::List: value = Value(List{}), value.as_list().push_back(std::move(inner_)); break;
        case Value::Kind::Tuple: value = Value(Tuple{}), tuple_of(value).items.push_back(std::move(inner_)); break;
        case Value::Kind::Mapping:
          value = Value(Mapping{}), value.as_mapping().items.push_back({"k", std::move(inner_)});
          break;
        default: value = Value(Record{"Node", {}}), record_of(value).fields.push_back({"f", std::move(inner_)}); break;
      }
      inner_ = std::move(value);
    }
    levels_.push_back(std::move(inner_));
  }
  ~DeepValue() {
    if (kind_ == Value::Kind::FrozenDict) {
      while (!levels_.empty()) levels_.pop_back();
      return;
    }
    Value value = std::move(levels_.back());
    levels_.clear();
    while (Value* child = only_child(value)) {
      Value next = std::move(*child);
      value = std::move(next);
    }
  }
  DeepValue(const DeepValue&) = delete;
  DeepValue& operator=(const DeepValue&) = delete;

  const Value& value() const { return levels_.back(); }
  // The frozen mapping `n` levels above the innermost one.
  const Value& level(std::size_t n) const { return levels_.at(n); }

 private:
  // The value model hands out no mutable tuples or records; these are the
  // test's own values, never const.
  static Tuple& tuple_of(Value& v) { return const_cast<Tuple&>(v.as_tuple()); }
  static Record& record_of(Value& v) { return const_cast<Record&>(v.as_record()); }

  static Value* only_child(Value& v) {
    switch (v.kind()) {
      case Value::Kind::List: return v.as_list().empty() ? nullptr : &v.as_list()[0];
      case Value::Kind::Tuple: return v.as_tuple().items.empty() ? nullptr : &tuple_of(v).items[0];
      case Value::Kind::Mapping: return v.as_mapping().items.empty() ? nullptr : &v.as_mapping().items[0].second;
      case Value::Kind::Record: return v.as_record().fields.empty() ? nullptr : &record_of(v).fields[0].second;
      default: return nullptr;
    }
  }

  Value::Kind kind_;
  Value inner_;
  std::vector<Value> levels_;
};

TEST(Canonical, HundredThousandLevelsAreRefusedBeforeGoingDeeper) {
  constexpr std::size_t DEPTH = 100'000;
  for (const Value::Kind kind :
       {Value::Kind::List, Value::Kind::Tuple, Value::Kind::Mapping, Value::Kind::Record, Value::Kind::FrozenDict}) {
    SCOPED_TRACE(static_cast<int>(kind));
    const DeepValue deep(kind, DEPTH);
    // Within a 2 MiB stack: a writer that went down every level before
    // checking would need several times that.
    test::run_with_stack(2 << 20, [&] {
      expect_error<ValueError>([&] { canonical_json_bytes(deep.value()); }, "Value is nested too deeply");
      expect_error<ValueError>([&] { semantic_digest(deep.value()); }, "Value is nested too deeply");
      expect_error<ValueError>([&] { canonical_value(deep.value()); }, "Value is nested too deeply");
      // A frozen chain is shared, not copied, when wrapped once more.
      if (kind == Value::Kind::FrozenDict) {
        expect_error<ValueError>([&] { semantic_digest(List{deep.value()}); }, "Value is nested too deeply");
      }
    });
  }
}

TEST(Canonical, FrozenMappingsNestedInOneAnotherKeepTheLimitInEitherOrder) {
  // Frozen mappings wrapped directly in one another: 256 wraps put the
  // innermost at the deepest level accepted, 257 one below it. Written
  // outermost first (no text remembered yet) and innermost first.
  for (const bool inner_first : {false, true}) {
    SCOPED_TRACE(inner_first);
    const DeepValue chain(Value::Kind::FrozenDict, MAX_VALUE_DEPTH + 1);
    if (inner_first) {
      for (std::size_t n = 0; n <= MAX_VALUE_DEPTH; n += 16) canonical_json_bytes(chain.level(n));
    }
    expect_error<ValueError>([&] { canonical_json_bytes(chain.level(MAX_VALUE_DEPTH + 1)); },
                             "Value is nested too deeply");
    const std::string text = canonical_json_bytes(chain.level(MAX_VALUE_DEPTH));
    expect_error<ValueError>([&] { canonical_json_bytes(chain.level(MAX_VALUE_DEPTH + 1)); },
                             "Value is nested too deeply");
    expect_error<ValueError>([&] { canonical_json_bytes(List{chain.level(MAX_VALUE_DEPTH)}); },
                             "Value is nested too deeply");
    EXPECT_EQ(canonical_json_bytes(List{chain.level(MAX_VALUE_DEPTH - 1)}),
              R"({"type":"list","value":[)" + canonical_json_bytes(chain.level(MAX_VALUE_DEPTH - 1)) + "]}");

    // The same text as the mutable mapping of the same shape.
    Value nested = Mapping{};
    for (std::size_t i = 0; i < MAX_VALUE_DEPTH; ++i) nested = map({{"k", std::move(nested)}});
    EXPECT_EQ(text, canonical_json_bytes(nested));
  }
}

TEST(FrozenDictTest, SortsFreezesAndThaws) {
  const FrozenDict frozen(map({{"b", List{map({{"y", 1}}), 2.5}}, {"a", nullptr}}));
  ASSERT_EQ(frozen.size(), 2u);
  EXPECT_EQ(frozen.items_tuple()[0].first, "a");
  EXPECT_EQ(frozen.at("b").kind(), Value::Kind::Tuple);
  EXPECT_EQ(frozen.at("b").as_tuple().items[0].kind(), Value::Kind::FrozenDict);
  EXPECT_THROW(frozen.at("missing"), KeyError);

  const Value thawed = thaw_json(Value(frozen));
  ASSERT_EQ(thawed.kind(), Value::Kind::Mapping);
  EXPECT_EQ(thawed.as_mapping().items[0].first, "a");
  const Value& b = *thawed.as_mapping().find("b");
  ASSERT_EQ(b.kind(), Value::Kind::List);
  EXPECT_EQ(b.as_list()[0].kind(), Value::Kind::Mapping);

  // A list is returned as it is, not descended into.
  const Value list = List{Value(FrozenDict())};
  EXPECT_EQ(thaw_json(list).as_list()[0].kind(), Value::Kind::FrozenDict);

  // A FrozenDict never equals a mutable mapping with the same content.
  EXPECT_FALSE(Value(FrozenDict(map({{"a", 1}}))) == Value(map({{"a", 1}})));
  EXPECT_TRUE(FrozenDict(map({{"a", 1}})) == FrozenDict(map({{"a", 1}})));
  EXPECT_TRUE(FrozenDict().empty());
}

}  // namespace
}  // namespace tessary::core
