#include "core/json_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "support/test_support.hpp"

namespace tessary::core {
namespace {

void expect_error_text(std::string_view text, JsonLimits limits, const std::string& message) {
  test::expect_error<ValueError>([&] { parse_json(text, limits); }, message);
}

TEST(JsonText, FloatsUseShortestRoundTripLayout) {
  const std::vector<std::pair<double, std::string>> cases = {
      {1.0, "1.0"},
      {100.0, "100.0"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {1.5e300, "1.5e+300"},
      {1.2345678901234568e17, "1.2345678901234568e+17"},
      {5e-324, "5e-324"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {123456.789, "123456.789"},
      {-0.0, "-0.0"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {9999999999999998.0, "9999999999999998.0"},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(format_json_float(value), expected);
    // The text reads back as the same double.
    EXPECT_EQ(std::strtod(expected.c_str(), nullptr), value);
  }
  // Every layout path agrees with the shortest round trip: decimals with few
  // fraction digits, their neighbours one ulp away, and large magnitudes.
  for (int i = -20000; i <= 20000; i += 7) {
    for (double base : {i / 4.0, i / 1e4, i * 1234.5, i * 99999.9999}) {
      for (double v : {base, std::nextafter(base, 1e300), std::nextafter(base, -1e300)}) {
        if (v == 0.0) continue;
        const std::string text = format_json_float(v);
        EXPECT_EQ(std::strtod(text.c_str(), nullptr), v) << text;
        char shortest[40];
        const auto r = std::to_chars(shortest, shortest + 40, v, std::chars_format::scientific);
        const std::string sci(shortest, r.ptr);
        const auto digits_of = [](const std::string& t) {
          std::string d;
          for (char c : t.substr(0, t.find('e'))) {
            if (c >= '0' && c <= '9') d += c;
          }
          d.erase(0, d.find_first_not_of('0'));
          d.erase(d.find_last_not_of('0') + 1);
          return d;
        };
        EXPECT_EQ(digits_of(text), digits_of(sci)) << text << " vs " << sci;
      }
    }
  }
  // The exact layout, against one built here from the shortest scientific
  // digits: positional for decimal exponents -4..15, exponential otherwise.
  const auto layout = [](double v) {
    char buf[40];
    const auto r = std::to_chars(buf, buf + 40, v, std::chars_format::scientific);
    const std::string sci(buf, r.ptr);
    const bool negative = sci[0] == '-';
    const std::size_t e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(negative ? 1 : 0, e - (negative ? 1 : 0))) {
      if (c != '.') digits += c;
    }
    const int exponent = std::stoi(sci.substr(e + 1));
    std::string out = negative ? "-" : "";
    if (exponent >= -4 && exponent < 16) {
      if (exponent < 0) return out + "0." + std::string(-exponent - 1, '0') + digits;
      const std::size_t whole = static_cast<std::size_t>(exponent) + 1;
      if (digits.size() <= whole) return out + digits + std::string(whole - digits.size(), '0') + ".0";
      return out + digits.substr(0, whole) + "." + digits.substr(whole);
    }
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    const int magnitude = std::abs(exponent);
    return out + (exponent < 0 ? "e-" : "e+") + (magnitude < 10 ? "0" : "") + std::to_string(magnitude);
  };
  for (int i = -40000; i <= 40000; i += 3) {
    for (double base :
         {i / 4.0, i / 1e4, i / 1e3 + 0.5, i * 1234.5, i * 99999.9999, i * 0.1, i * 1e-5, i * 25000.0001, i * 1e11}) {
      for (double v : {base, std::nextafter(base, 1e300), std::nextafter(base, -1e300)}) {
        if (v == 0.0) continue;
        EXPECT_EQ(format_json_float(v), layout(v));
      }
    }
  }
  for (double v : {1e-4, 9.9999e-5, 0.00015, 999999999.9999, 1e9, 999999999.0, 123456789.125, -1e-4, 0.5, 2.5, 1e-4 * 3,
                   4503599627370495.5, 4503599627370497.0}) {
    EXPECT_EQ(format_json_float(v), layout(v)) << v;
  }
  EXPECT_THROW(format_json_float(std::numeric_limits<double>::infinity()), ValueError);
  EXPECT_THROW(format_json_float(std::nan("")), ValueError);
}

TEST(JsonText, StylesWriteTheirLayouts) {
  const Json doc = parse_json(R"({"b":[1,2.5,{}],"a":"\u00e9\ud83d\ude00\u007f","c":[],"d":{"x":null}})");
  EXPECT_EQ(to_compact_json(doc),
            "{\"b\":[1,2.5,{}],\"a\":\"\xC3\xA9\xF0\x9F\x98\x80\x7F\",\"c\":[],\"d\":{\"x\":null}}");
  EXPECT_EQ(to_compact_json(doc, JsonEscaping::ascii),
            R"({"b":[1,2.5,{}],"a":"\u00e9\ud83d\ude00\u007f","c":[],"d":{"x":null}})");
  EXPECT_EQ(to_spaced_json(doc), R"({"b": [1, 2.5, {}], "a": "\u00e9\ud83d\ude00\u007f", "c": [], "d": {"x": null}})");
  EXPECT_EQ(to_indented_json(doc, {.escaping = JsonEscaping::ascii, .trailing_newline = true}),
            "{\n"
            "  \"b\": [\n"
            "    1,\n"
            "    2.5,\n"
            "    {}\n"
            "  ],\n"
            "  \"a\": \"\\u00e9\\ud83d\\ude00\\u007f\",\n"
            "  \"c\": [],\n"
            "  \"d\": {\n"
            "    \"x\": null\n"
            "  }\n"
            "}\n");
  EXPECT_EQ(to_canonical_json(doc),
            "{\"a\":\"\xC3\xA9\xF0\x9F\x98\x80\x7F\",\"b\":[1,2.5,{}],\"c\":[],\"d\":{\"x\":null}}");
}

TEST(JsonText, StringEscapes) {
  std::string out;
  append_json_string(out, std::string("q\"b\\\b\f\n\r\t\x01\x1f/", 12), false);
  EXPECT_EQ(out, R"("q\"b\\\b\f\n\r\t\u0001\u001f/")");
  // Long runs take the word-at-a-time path; a special byte at any offset is seen.
  for (std::size_t at = 0; at < 20; ++at) {
    std::string text(20, 'a');
    text[at] = '"';
    std::string written;
    append_json_string(written, text, false);
    std::string expected = "\"" + std::string(at, 'a') + "\\\"" + std::string(19 - at, 'a') + "\"";
    EXPECT_EQ(written, expected);
  }
  EXPECT_THROW(append_json_string(out, "ok\xC0\x80", false), ValueError);
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));
  EXPECT_TRUE(is_valid_utf8("\xF4\x8F\xBF\xBF"));
}

TEST(JsonText, ParserEnforcesLimitsWithFixedMessages) {
  const auto message = [](std::string_view text, JsonLimits limits = {}) {
    try {
      parse_json(text, limits);
      return std::string("parsed");
    } catch (const ValueError& e) {
      return std::string(e.what());
    }
  };
  EXPECT_EQ(message(R"({"secret":"sk-123",)"), "Invalid JSON document");
  EXPECT_EQ(message("NaN"), "Invalid JSON document");
  EXPECT_EQ(message("\"\xFF\""), "Invalid JSON document");
  EXPECT_EQ(message("[1] x"), "Invalid JSON document");
  EXPECT_EQ(message("9223372036854775808"), "JSON integer is out of range");
  EXPECT_EQ(message("-9223372036854775809"), "JSON integer is out of range");
  EXPECT_EQ(message("123456789012345678901234567890"), "JSON integer is out of range");
  EXPECT_EQ(message("9223372036854775807"), "parsed");
  EXPECT_EQ(message(""), "Invalid JSON document");
  EXPECT_EQ(message(std::string_view()), "Invalid JSON document");  // an empty body's view: no address
  EXPECT_EQ(message("1e400"), "Invalid JSON document");
  EXPECT_EQ(message("[1,2,3]", {.max_bytes = 6, .max_depth = 10}), "JSON document is too large");
  EXPECT_EQ(message(std::string(100000, '[') + std::string(100000, ']')), "JSON document is nested too deeply");
  EXPECT_EQ(message("[[[]]]", {.max_bytes = 100, .max_depth = 2}), "JSON document is nested too deeply");
  EXPECT_EQ(message("[[]]", {.max_bytes = 100, .max_depth = 2}), "parsed");

  // Duplicate keys keep the first position and the last value.
  const Json doc = parse_json(R"({"a":1,"b":2,"a":3})");
  EXPECT_EQ(to_compact_json(doc), R"({"a":3,"b":2})");
  EXPECT_TRUE(parse_json("1.0").is_number_float());
  EXPECT_TRUE(parse_json("1").is_number_integer());
}

TEST(JsonText, ParserReadsOneDocumentAndNothingAfterIt) {
  const std::string nul(1, '\0');
  const std::string bom = "\xEF\xBB\xBF";
  const struct {
    std::string name;
    std::string text;
    std::string outcome;  // "parsed" or the error message
  } cases[] = {
      {"surrounding JSON whitespace", " \t\r\n{\"a\":1} \t\r\n", "parsed"},
      {"a second document", "{} {}", "Invalid JSON document"},
      {"a NUL after the document", "{}" + nul, "Invalid JSON document"},
      {"text after a NUL", "{\"a\":1}" + nul + "{\"secret\":\"sk-1\"}", "Invalid JSON document"},
      {"a NUL after a number", "1" + nul + "2", "Invalid JSON document"},
      {"a NUL after a literal", "true" + nul, "Invalid JSON document"},
      {"a NUL before the document", nul + "{}", "Invalid JSON document"},
      {"a raw NUL inside a string", "[\"a" + nul + "b\"]", "Invalid JSON document"},
      {"an escaped NUL inside a string", "[\"a\\u0000b\"]", "parsed"},
      {"only a NUL", nul, "Invalid JSON document"},
      {"a byte-order mark", bom + "{}", "Unexpected UTF-8 BOM"},
      {"a byte-order mark alone", bom, "Unexpected UTF-8 BOM"},
      {"a byte-order mark after whitespace", " " + bom + "{}", "Invalid JSON document"},
      {"a byte-order mark after the document", "{}" + bom, "Invalid JSON document"},
      {"a byte-order mark inside a string", "[\"" + bom + "\"]", "parsed"},
      {"a form feed after the document", "{}\f", "Invalid JSON document"},
      {"a no-break space after the document", "{}\xC2\xA0", "Invalid JSON document"},
  };
  for (const auto& c : cases) {
    std::string outcome = "parsed";
    try {
      parse_json(c.text);
    } catch (const ValueError& e) {
      outcome = e.what();
    }
    EXPECT_EQ(outcome, c.outcome) << c.name;
  }
  // The escaped NUL and the mark inside a string are kept as text.
  EXPECT_EQ(parse_json("[\"a\\u0000b\"]")[0].get<std::string>(), "a" + nul + "b");
  EXPECT_EQ(parse_json("[\"" + bom + "\"]")[0].get<std::string>(), bom);
  // A NUL after a document at the size limit is still seen.
  const std::string at_cap = std::string(1000, ' ') + "[]" + nul;
  EXPECT_EQ(test::outcome_of([&] { parse_json(at_cap, {.max_bytes = at_cap.size()}); }).message,
            "Invalid JSON document");
}

TEST(JsonText, DuplicateNamesKeepTheFirstPositionAndTheLastValue) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})"},
      {R"({"a":1,"a":2,"a":3})", R"({"a":3})"},
      {R"({"x":0,"a":1,"b":2,"a":3,"c":4,"b":5,"a":6})", R"({"x":0,"a":6,"b":5,"c":4})"},
      // A later value replaces the earlier one whole; objects are not merged.
      {R"({"a":{"x":1,"y":2},"b":0,"a":{"z":3}})", R"({"a":{"z":3},"b":0})"},
      {R"({"a":[1,[2,{"d":3}]],"a":null})", R"({"a":null})"},
      {R"({"a":null,"a":{"k":[{"k":1}]}})", R"({"a":{"k":[{"k":1}]}})"},
      // Every object resolves its own names, however deep.
      {R"({"o":{"k":1,"k":2},"p":[{"k":1,"j":0,"k":3}],"k":4})", R"({"o":{"k":2},"p":[{"k":3,"j":0}],"k":4})"},
      {R"([{"a":1,"a":2},{"a":3,"b":4,"a":5}])", R"([{"a":2},{"a":5,"b":4}])"},
      // Names compare after unescaping, byte for byte, without normalisation.
      {R"({"a":1,"\u0061":2})", R"({"a":2})"},
      {"{\"\xC3\xA9\":1,\"e\\u0301\":2,\"\\u00e9\":3}", "{\"\xC3\xA9\":3,\"e\xCC\x81\":2}"},
      {R"({"A":1,"a":2})", R"({"A":1,"a":2})"},
      {R"({"":1,"b":2,"":3})", R"({"":3,"b":2})"},
      {R"({"a\u0000":1,"a":2,"a\u0000":3})", R"({"a\u0000":3,"a":2})"},
      {R"({"ab":1,"a":2,"abc":3,"a":4})", R"({"ab":1,"a":4,"abc":3})"},
      // Names around eight and sixteen bytes, alike but for one byte or their length.
      {R"({"12345678":1,"123456789":2,"1234567890123456":3,"12345678901234567":4,"1234567890123457":5,)"
       R"("12345678":6,"12345678901234567":7})",
       R"({"12345678":6,"123456789":2,"1234567890123456":3,"12345678901234567":7,"1234567890123457":5})"},
      // Long names that share their first and last bytes.
      {R"({"prefix-0000000000-suffix":1,"prefix-0000000001-suffix":2,"prefix-0000000000-suffix":3})",
       R"({"prefix-0000000000-suffix":3,"prefix-0000000001-suffix":2})"},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(to_compact_json(parse_json(text)), expected) << text;
  }

  // Large objects: names repeated near both ends and in the middle.
  std::string text = "{";
  std::string expected = "{";
  for (int i = 0; i < 300; ++i) {
    const std::string name = "\"member_" + std::to_string(i) + "\"";
    text += name + ":" + std::to_string(i) + ",";
    const int last = i == 0 ? 1002 : i == 150 ? 1001 : i == 299 ? 1000 : i;
    expected += (i ? "," : "") + name + ":" + std::to_string(last);
  }
  text += R"("member_299":1000,"member_150":1001,"member_0":1002})";
  expected += "}";
  EXPECT_EQ(to_compact_json(parse_json(text)), expected);
}

// Objects past a few hundred members resolve their names group by group;
// each case builds the text and the expected result side by side.
TEST(JsonText, RepeatedNamesInLargeObjects) {
  struct Case {
    const char* what;
    std::function<std::string(int)> name;  // the name of member i
    int members;
    std::vector<std::pair<int, int>> repeats;  // (member repeated, value given again)
  };
  const std::vector<Case> cases = {
      // Long names equal in their first and last eight bytes and in length.
      {"long names",
       [](int i) { return "prefix-" + std::string(3, 'x') + std::to_string(100000 + i) + "-suffix"; },
       20000,
       {{0, -1}, {19999, -2}, {2500, -3}, {2500, -4}}},
      // One name given over and over lands in one group.
      {"one name", [](int) { return std::string("same"); }, 20000, {}},
      {"short names", [](int i) { return std::to_string(i); }, 70000, {{69999, -1}, {0, -2}, {12345, -3}}},
  };
  for (const auto& c : cases) {
    std::string text = "{";
    std::vector<std::pair<std::string, std::string>> kept;  // name, value text, in first-seen order
    std::map<std::string, std::size_t> position;
    const auto add = [&](const std::string& name, const std::string& value) {
      text += (text.size() > 1 ? "," : "") + ("\"" + name + "\":") + value;
      const auto [at, fresh] = position.emplace(name, kept.size());
      if (fresh) {
        kept.emplace_back(name, value);
      } else {
        kept[at->second].second = value;
      }
    };
    for (int i = 0; i < c.members; ++i) add(c.name(i), "[" + std::to_string(i) + ",{\"n\":" + std::to_string(i) + "}]");
    for (const auto& [member, value] : c.repeats) add(c.name(member), std::to_string(value));
    text += "}";
    std::string expected = "{";
    for (const auto& [name, value] : kept) expected += (expected.size() > 1 ? "," : "") + ("\"" + name + "\":") + value;
    expected += "}";
    EXPECT_EQ(to_compact_json(parse_json(text)), expected) << c.what;
  }
}

TEST(JsonText, ObjectsOfAMillionMembersParse) {
  constexpr std::size_t MEMBERS = 1'000'000;
  std::string text = "{";
  for (std::size_t i = 0; i < MEMBERS; ++i) {
    text += "\"member_" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  }
  text += R"("member_500000":"again"})";
  ASSERT_LT(text.size(), JsonLimits{}.max_bytes);

  const Json doc = parse_json(text, {.max_bytes = text.size()});
  ASSERT_TRUE(doc.is_object());
  EXPECT_EQ(doc.size(), MEMBERS);
  const std::vector<std::pair<std::size_t, Json>> probes = {
      {0, 0}, {1, 1}, {123456, 123456}, {500000, "again"}, {999999, 999999}};
  for (const auto& [position, value] : probes) {
    const auto member = std::next(doc.begin(), static_cast<std::ptrdiff_t>(position));
    EXPECT_EQ(member.key(), "member_" + std::to_string(position));
    EXPECT_EQ(member.value(), value) << position;
  }
  EXPECT_EQ(doc.at("member_777777"), 777777);
  expect_error_text(text, {.max_bytes = text.size() - 1}, "JSON document is too large");
}

// Every array and object of a large document is sized once, to its item
// count, from a count that reads strings (escaped quotes, brackets and commas
// inside them), empty containers, white space and repeated names correctly;
// the document is the same as the plain parser's and as a small one's.
TEST(JsonText, ContainersTakeTheirSizeAtOnce) {
  const std::vector<std::string> texts = {
      R"([])",
      R"({})",
      R"([ ] )",
      R"({ "a" : [ 1 , 2 , { } ] , "b" : { "c" : [ ] } })",
      R"(["a,b", "[", "}", "\"", "\\", "\\\"],", {"x,\"y": [",", ["]"]]}])",
      "[\n1,\t2,\r3\n]",
      R"({"a": 1, "b": 2, "a": 3, "c": [[], [[]], [[], []]]})",
      R"([true, false, null, 1.5e3, -2, "text"])",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    // Beside a long text: only a large document is counted first.
    const std::string large = "[" + text + ",\"" + std::string(300 * 1024, 'x') + "\"]";
    const Json whole = parse_json(large);
    const Json& doc = whole.at(0);  // not a copy: a copy is sized by its own allocation
    EXPECT_EQ(to_compact_json(doc), to_compact_json(Json::parse(text)));
    EXPECT_EQ(to_compact_json(parse_json(text)), to_compact_json(doc));
    std::vector<const Json*> pending{&doc};
    while (!pending.empty()) {
      const Json* at = pending.back();
      pending.pop_back();
      if (at->is_object()) {
        const auto& members = at->get_ref<const Json::object_t&>();
        // Repeated names are counted as written, then resolved.
        EXPECT_GE(members.capacity(), members.size());
        EXPECT_LE(members.capacity(), members.size() + 1);
      } else if (at->is_array()) {
        EXPECT_EQ(at->get_ref<const Json::array_t&>().capacity(), at->size());
      }
      for (const Json& item : *at) {
        if (item.is_structured()) pending.push_back(&item);
      }
    }
  }
  // Bare commas in invalid text are refused as before.
  for (const std::string text : {"[,,,,]", "{,,,,}", "[1,,2]", "[\"a\\\"]"}) {
    expect_error_text(text, {}, "Invalid JSON document");
  }
}

// Containers nested 100,000 deep: arrays, objects, and the two alternating.
std::vector<std::string> deep_documents(std::size_t depth) {
  std::vector<std::string> out;
  out.push_back(std::string(depth, '[') + std::string(depth, ']'));
  std::string objects;
  for (std::size_t i = 0; i < depth; ++i) objects += "{\"a\":";
  objects += "null" + std::string(depth, '}');
  out.push_back(std::move(objects));
  std::string mixed;
  for (std::size_t i = 0; i < depth / 2; ++i) mixed += "[{\"\":";
  mixed += "0";
  for (std::size_t i = 0; i < depth / 2; ++i) mixed += "}]";
  out.push_back(std::move(mixed));
  return out;
}

// Counts the nested containers by walking down the first member of each.
std::size_t nesting_of(const Json& doc) {
  std::size_t depth = 0;
  for (const Json* at = &doc; at->is_structured(); at = &*at->begin()) {
    ++depth;
    if (at->empty()) break;
  }
  return depth;
}

TEST(JsonText, DeepNestingIsRefusedWithoutRecursingPerLevel) {
  constexpr std::size_t DEPTH = 100'000;
  for (const std::string& text : deep_documents(DEPTH)) {
    SCOPED_TRACE(text.substr(0, 12));
    expect_error_text(text, {}, "JSON document is nested too deeply");
    expect_error_text(text.substr(0, text.size() / 2), {}, "JSON document is nested too deeply");
    expect_error_text(text, {.max_depth = DEPTH - 1}, "JSON document is nested too deeply");

    // With a limit that lets it through, the document is built on a stack of
    // 1 MiB, a few bytes per level for a reader that recursed.
    Json doc;
    test::run_with_stack(1 << 20, [&] { doc = parse_json(text, {.max_depth = DEPTH}); });
    EXPECT_EQ(nesting_of(doc), DEPTH);

    // Every writer refuses it before going deeper than its own limit.
    for (const auto& write : std::vector<std::function<std::string(const Json&)>>{
             [](const Json& j) { return to_compact_json(j); },
             [](const Json& j) { return to_compact_json(j, JsonEscaping::ascii); },
             [](const Json& j) { return to_spaced_json(j); },
             [](const Json& j) { return to_indented_json(j, {.trailing_newline = true}); },
             [](const Json& j) { return to_canonical_json(j); }}) {
      test::expect_error<ValueError>([&] { write(doc); }, "JSON value is nested too deeply");
    }
  }
  // A thousand levels are still written, and read back the same.
  for (const std::string& text : deep_documents(1000)) {
    const Json doc = parse_json(text, {.max_depth = 1000});
    EXPECT_EQ(to_compact_json(doc), text);
    EXPECT_EQ(to_compact_json(parse_json(to_indented_json(doc), {.max_depth = 1000})), text);
  }
}

TEST(JsonText, SamenessComparesObjectsAsMaps) {
  const auto same = [](std::string_view a, std::string_view b) { return json_equal(parse_json(a), parse_json(b)); };
  EXPECT_TRUE(same(R"({"a":1,"b":[1,2]})", R"({"b":[1,2],"a":1})"));
  EXPECT_FALSE(same("[1,2]", "[2,1]"));
  EXPECT_TRUE(same("1", "1.0"));
  EXPECT_FALSE(same("1", "1.5"));
  EXPECT_FALSE(same("true", "1"));
  EXPECT_FALSE(same("null", "false"));
  EXPECT_FALSE(same(R"({"a":1})", R"({"a":1,"b":2})"));
  EXPECT_TRUE(json_equal(Json(std::uint64_t{5}), Json(std::int64_t{5})));
  EXPECT_FALSE(json_equal(Json(std::uint64_t{5}), Json(std::int64_t{-5})));
}

}  // namespace
}  // namespace tessary::core
