/*
 * Feeds the request readers JSON bodies and query strings, and checks the value they return or the
 * kind of refusal they throw. The two whole-number tests run tables through outcome_of, which
 * turns a return or a RequestValidationError into one comparable Outcome. The last test calls the
 * text, boolean, list and object readers directly.
 */
#include "server/request_body.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "server/api_error.hpp"

namespace tessary::server::request_body_test {
namespace {

using core::Json;

// What a reader made of one input: the number, or the refusal's type.
struct Outcome {
  // Empty together with an empty refusal means the input was absent or null, which the readers
  // accept.
  std::optional<std::int64_t> value;
  std::string refusal;
};

// Catches only RequestValidationError; any other exception escapes and fails the test.
template <typename Read>
Outcome outcome_of(Read&& read) {
  try {
    return {read(), ""};
  } catch (const RequestValidationError& error) {
    // Parses the error's public body again to check its code, then keeps the type of the first
    // issue only.
    const auto body = core::parse_json(validation_error_body(error));
    EXPECT_EQ(body["code"], "invalid_request");
    return {std::nullopt, error.issues().at(0).type};
  }
}

TEST(WholeNumberReaders, BodyMembersInRangeOnly) {
  // Both ends are inclusive: 120 is read and 121 is refused.
  const WholeNumberRange months{.min = 0, .max = 120};
  struct Case {
    const char* body;
    std::optional<std::int64_t> value;
    const char* refusal;
  };
  const Case cases[] = {
      {R"({})", std::nullopt, ""},
      {R"({"n": null})", std::nullopt, ""},
      {R"({"n": 0})", 0, ""},
      {R"({"n": 120})", 120, ""},
      {R"({"n": 121})", std::nullopt, "less_than_equal"},
      {R"({"n": -1})", std::nullopt, "greater_than_equal"},
      {R"({"n": 3.0})", 3, ""},
      {R"({"n": 2.5})", std::nullopt, "int_from_float"},
      {R"({"n": 1e300})", std::nullopt, "less_than_equal"},
      {R"({"n": -1e300})", std::nullopt, "greater_than_equal"},
      {R"({"n": true})", std::nullopt, "int_type"},
      {R"({"n": false})", std::nullopt, "int_type"},
      {R"({"n": "12"})", std::nullopt, "int_type"},
      {R"({"n": [1]})", std::nullopt, "int_type"},
      {R"({"n": {}})", std::nullopt, "int_type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const Json body = core::parse_json(c.body);
    // A number counts as whole by value, so 3.0 reads as 3 while 2.5 is refused. 1e300 must be
    // reported as out of range, so the limit has to be tested before any conversion to int64,
    // where it would not fit.
    const Outcome got = outcome_of([&] { return whole_number_member(body, "n", months); });
    EXPECT_EQ(got.value, c.value);
    EXPECT_EQ(got.refusal, c.refusal);
  }
  // The full range takes both ends of int64.
  const Json ends = core::parse_json(R"({"low": -9223372036854775808, "high": 9223372036854775807})");
  // Both ends must arrive exactly. Passing through a double would round the high end up to
  // 9223372036854775808, one more than int64 holds.
  EXPECT_EQ(whole_number_member(ends, "low"), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(whole_number_member(ends, "high"), std::numeric_limits<std::int64_t>::max());
}

TEST(WholeNumberReaders, QueryTextIsDigitsOnly) {
  const WholeNumberRange days{.min = 0, .max = 365};
  struct Case {
    const char* query;
    std::optional<std::int64_t> value;
    const char* refusal;
  };
  const Case cases[] = {
      {"", std::nullopt, ""},
      {"n=365", 365, ""},
      {"n= 7 ", 7, ""},
      {"n=+7", 7, ""},  // a form's "+" is a space
      {"n=%2B7", std::nullopt, "int_parsing"},
      {"n=366", std::nullopt, "less_than_equal"},
      {"n=-1", std::nullopt, "greater_than_equal"},
      {"n=99999999999999999999999", std::nullopt, "less_than_equal"},
      {"n=-99999999999999999999999", std::nullopt, "greater_than_equal"},
      {"n=", std::nullopt, "int_parsing"},
      {"n=true", std::nullopt, "int_parsing"},
      {"n=2.5", std::nullopt, "int_parsing"},
      {"n=1e3", std::nullopt, "int_parsing"},
      {"n=--3", std::nullopt, "int_parsing"},
      {"n=0x10", std::nullopt, "int_parsing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    HttpRequest request;
    request.query = c.query;
    // Text is decoded and trimmed before parsing: "+7" becomes " 7" and reads as 7, while "%2B7"
    // becomes a literal plus sign and is refused. A digit string too long for int64 is still a
    // range refusal, not a parsing one. "n=" is refused, though a missing n is accepted.
    const Outcome got = outcome_of([&] { return whole_number_query(request, "n", days); });
    EXPECT_EQ(got.value, c.value);
    EXPECT_EQ(got.refusal, c.refusal);
  }
}

TEST(TypedBodyMembers, WrongKindsAreShapeErrors) {
  const Json body = core::parse_json(
      R"({"text": "a", "flag": true, "list": ["x", "y"], "object": {"k": 1}, "none": null,
          "bad_list": ["x", 1], "number": 1})");
  EXPECT_EQ(optional_text_body_member(body, "text"), "a");
  EXPECT_EQ(optional_boolean_body_member(body, "flag"), true);
  EXPECT_EQ(optional_text_list_body_member(body, "list"), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(optional_object_body_member(body, "object"), core::parse_json(R"({"k": 1})"));
  // Null and absent both read as no value.
  EXPECT_EQ(optional_text_body_member(body, "none"), std::nullopt);
  EXPECT_EQ(optional_boolean_body_member(body, "absent"), std::nullopt);
  // Nothing is converted between kinds: the number 1 is neither text nor true.
  EXPECT_THROW(optional_text_body_member(body, "number"), RequestValidationError);
  EXPECT_THROW(optional_boolean_body_member(body, "number"), RequestValidationError);
  EXPECT_THROW(optional_boolean_body_member(body, "text"), RequestValidationError);
  EXPECT_THROW(optional_text_list_body_member(body, "text"), RequestValidationError);
  // One wrong element refuses the whole list; the valid "x" is not returned alone.
  EXPECT_THROW(optional_text_list_body_member(body, "bad_list"), RequestValidationError);
  EXPECT_THROW(optional_object_body_member(body, "list"), RequestValidationError);
}

}  // namespace
}  // namespace tessary::server::request_body_test
