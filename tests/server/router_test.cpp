/*
 * Exercises the two layers that decide how a request is answered: route selection, and the mapping
 * of exceptions to HTTP errors. The router tests register small handlers whose body text reveals
 * which one ran, then check both the response and what dispatch wrote into the request, such as
 * path parameters and the route template. The failure tests run a throwing step inside
 * `answer_failures_as` or `answer_failures_from` and look at what comes out: a mapped `APIError`
 * or `HTTPError`, or the original exception. No server is started, so everything happens in direct
 * calls.
 */
#include "server/router.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "server/api_error.hpp"
#include "server/internal/route_failures.hpp"
#include "server/request_body.hpp"

namespace tessary::server {
namespace {

HttpResponse text_response(std::string body) {
  HttpResponse response;
  response.body = std::move(body);
  return response;
}

// Sets only method and path, leaving `route_template` and `path_params` for dispatch to fill.
// Dispatch takes the request by reference, so tests keep it in a variable to inspect it
// afterwards.
HttpRequest request(std::string method, std::string path) {
  HttpRequest r;
  r.method = std::move(method);
  r.path = std::move(path);
  return r;
}

TEST(Router, FirstRegisteredRouteWinsAndTemplatesGiveDecodedParameters) {
  Router router;
  // Must stay ahead of the `{run_id}` route. That template matches this path too, and in the other
  // order the answer would be "run history".
  router.get("/api/runs/history", [](HttpRequest&) { return text_response("history"); });
  router.get("/api/runs/{run_id}", [](HttpRequest& r) { return text_response("run " + r.path_params.at("run_id")); });
  router.post("/api/runs/{run_id}/cancel",
              [](HttpRequest& r) { return text_response("cancel " + r.path_params.at("run_id")); });

  auto r1 = request("GET", "/api/runs/history");
  EXPECT_EQ(router.dispatch(r1).body, "history");
  EXPECT_EQ(r1.route_template, "/api/runs/history");
  auto r2 = request("GET", "/api/runs/a%2Fb");
  // The path is split at its slashes before it is decoded. The escaped slash therefore stays
  // inside one segment, and `run_id` becomes "a/b" instead of the path failing to match.
  EXPECT_EQ(router.dispatch(r2).body, "run a/b");
  EXPECT_EQ(r2.route_template, "/api/runs/{run_id}");
  auto r3 = request("HEAD", "/api/runs/x");
  // HEAD is served by the GET route, and at this level the body is still there.
  EXPECT_EQ(router.dispatch(r3).body, "run x");
  auto r4 = request("POST", "/api/runs/7/cancel");
  EXPECT_EQ(router.dispatch(r4).body, "cancel 7");
  // Literal segments are compared decoded too.
  auto r5 = request("GET", "/%61pi/runs/7%2F8");
  // "%61" is "a", so the first segment decodes to "api". The parameter "7%2F8" again stays one
  // segment.
  EXPECT_EQ(router.dispatch(r5).body, "run 7/8");
  // A route passed over for its method leaves no parameter behind.
  router.post("/api/jobs/{job}", [](HttpRequest&) { return text_response("posted"); });
  router.get("/api/jobs/{other}", [](HttpRequest& r) {
    return text_response(std::to_string(r.path_params.size()) + " " + r.path_params.at("other"));
  });
  auto r6 = request("GET", "/api/jobs/5");
  // The 1 is the number of parameters. Had the passed-over POST route left its `job` behind, the
  // text would be "2 5".
  EXPECT_EQ(router.dispatch(r6).body, "1 5");
  EXPECT_EQ(r6.route_template, "/api/jobs/{other}");
}

TEST(Router, UnknownPathsAndMethodsAreHttpErrors) {
  Router router;
  router.post("/api/run", [](HttpRequest&) { return text_response("ran"); });
  struct Case {
    std::string method, path;
    int status;
    std::string detail;
  };
  // A known path with the wrong method gives 405, everything else 404. A trailing slash, a doubled
  // slash, a malformed escape and an empty path count as unknown paths; they are neither
  // normalised nor reported as bad requests.
  const Case cases[] = {
      {"GET", "/api/run", 405, "Method Not Allowed"}, {"GET", "/api/nothing", 404, "Not Found"},
      {"POST", "/api/run/", 404, "Not Found"},        {"POST", "/api//run", 404, "Not Found"},
      {"POST", "/api/r%zzun", 404, "Not Found"},      {"POST", "", 404, "Not Found"},
  };
  for (const auto& c : cases) {
    auto r = request(c.method, c.path);
    try {
      router.dispatch(r);
      ADD_FAILURE() << c.method << " " << c.path << " was answered";
    } catch (const HTTPError& error) {
      EXPECT_EQ(error.status_code(), c.status) << c.path;
      EXPECT_EQ(error.message(), c.detail) << c.path;
      if (c.status == 405) {
        // The 405 carries one header whose value names the method the path does accept. The
        // assertion on the size guards the index below.
        ASSERT_EQ(error.headers().size(), 1u);
        EXPECT_EQ(error.headers()[0].second, "POST");
      }
    }
    // A failed dispatch must leave the template empty, also for the 405, where a route did match
    // the path.
    EXPECT_TRUE(r.route_template.empty());
  }
}

TEST(Router, MountsAnswerBelowTheirPrefixWithoutATemplate) {
  Router router;
  // `rest` is a view of what follows the prefix, so the handler copies it into the body. For
  // "/static/app/main.js" it is "app/main.js".
  router.mount("/static/", [](HttpRequest&, std::string_view rest) { return text_response(std::string(rest)); });
  auto r = request("GET", "/static/app/main.js");
  EXPECT_EQ(router.dispatch(r).body, "app/main.js");
  EXPECT_TRUE(r.route_template.empty());
  auto post = request("POST", "/static/app/main.js");
  EXPECT_THROW(router.dispatch(post), HTTPError);
}

// The result is optional: a malformed escape gives no value. The cases are a single hex digit, no
// digit at all, and a character that is not hexadecimal.
TEST(PercentDecode, RefusesMalformedEscapes) {
  EXPECT_EQ(percent_decode("a%20b"), "a b");
  EXPECT_FALSE(percent_decode("a%2"));
  EXPECT_FALSE(percent_decode("a%"));
  EXPECT_FALSE(percent_decode("%g0"));
}

TEST(RouteFailures, ExpectedKindsAreAnsweredAndEverythingElsePassesThrough) {
  using internal::ExpectedFailures;
  using Raise = std::function<void()>;
  struct Case {
    std::string label;
    Raise raise;
    ExpectedFailures expected;
    bool answered;
  };
  // The rows come in pairs around each boundary: an error just outside a set, then the same error
  // with a set that includes it. `any_error` takes a `KeyError` but not `std::out_of_range`, which
  // only `any_exception` takes.
  const std::vector<Case> cases = {
      {"file", [] { throw FileNotFoundError("gone"); }, ExpectedFailures::file_and_value, true},
      {"value", [] { throw ValueError("bad"); }, ExpectedFailures::file_and_value, true},
      {"type outside", [] { throw TypeError("bad"); }, ExpectedFailures::file_and_value, false},
      {"type", [] { throw TypeError("bad"); }, ExpectedFailures::file_type_and_value, true},
      {"runtime outside", [] { throw RuntimeError("bad"); }, ExpectedFailures::file_type_and_value, false},
      {"runtime", [] { throw RuntimeError("bad"); }, ExpectedFailures::file_runtime_type_and_value, true},
      {"key outside", [] { throw KeyError("k"); }, ExpectedFailures::file_runtime_type_and_value, false},
      {"key", [] { throw KeyError("k"); }, ExpectedFailures::key, true},
      {"any error", [] { throw KeyError("k"); }, ExpectedFailures::any_error, true},
      {"foreign outside", [] { throw std::out_of_range("x"); }, ExpectedFailures::any_error, false},
      {"foreign", [] { throw std::out_of_range("x"); }, ExpectedFailures::any_exception, true},
      // Answers a step raises itself stay what they are, though each is
      // also a RuntimeError or a ValueError.
      {"api error", [] { throw APIError(409, "own", "own"); }, ExpectedFailures::any_exception, false},
      {"http error", [] { throw HTTPError(413, std::string("own")); }, ExpectedFailures::file_runtime_type_and_value,
       false},
      {"validation", [] { throw RequestValidationError({}); }, ExpectedFailures::any_exception, false},
  };
  for (const auto& c : cases) {
    try {
      internal::answer_failures_as({.status = 418, .code = "mapped", .expected = c.expected}, [&] { c.raise(); });
      ADD_FAILURE() << c.label;
    } catch (const APIError& error) {
      // An `APIError` raised by the step lands here as well, so the type alone proves nothing. The
      // code "mapped" is what tells a translated failure from the step's own 409.
      EXPECT_EQ(error.code() == "mapped", c.answered) << c.label;
      if (c.answered) {
        EXPECT_EQ(error.status_code(), 418) << c.label;
      }
    } catch (const std::exception&) {
      // Reached by errors that were let through with their own type, including `HTTPError` and the
      // validation error. The `APIError` clause has to come first, since the first matching
      // handler wins.
      EXPECT_FALSE(c.answered) << c.label;
    }
  }
  // A step that does not throw has its return value passed on unchanged.
  EXPECT_EQ(internal::answer_failures_as({.code = "mapped"}, [] { return 7; }), 7);
}

TEST(RouteFailures, TheAnswersMessageIsFixedOrTheErrorsOwnAfterAPrefix) {
  using internal::ExpectedFailures;
  // Flattens the result into one text. "api" means an `APIError` with a code and "plain" an
  // `HTTPError`, so the expectations below also fix which type is thrown.
  const auto message_of = [](const internal::FailureAnswer& answer) -> std::string {
    try {
      internal::answer_failures_as(answer, [] { throw ValueError("the reason"); });
    } catch (const APIError& error) {
      return "api " + error.code() + ": " + error.message();
    } catch (const HTTPError& error) {
      return "plain " + std::to_string(error.status_code()) + ": " + error.detail().get<std::string>();
    }
    return "none";
  };
  EXPECT_EQ(message_of({.code = "c"}), "api c: the reason");
  EXPECT_EQ(message_of({.code = "c", .prefix = "Cannot: "}), "api c: Cannot: the reason");
  EXPECT_EQ(message_of({.code = "c", .message = "Fixed"}), "api c: Fixed");
  // Without a code the answer is a plain `HTTPError` that carries just the status and the message.
  EXPECT_EQ(message_of({.status = 503, .message = "Plain"}), "plain 503: Plain");
}

TEST(RouteFailures, ATableAnswersWithItsFirstMatchingRow) {
  using internal::FailureRow;
  using internal::is_failure;
  // Rows are tried from the top and the first match answers, so a row for a narrower kind belongs
  // above any row that would also accept it. A row without a message uses the error's own text.
  const FailureRow table[] = {
      {&is_failure<KeyError>, {.status = 404, .code = "missing", .message = "Not here"}},
      {&is_failure<ValueError>, {.status = 422, .code = "refused"}},
      {&is_failure<std::filesystem::filesystem_error>, {.status = 422, .code = "refused"}},
  };
  struct Case {
    std::string label;
    std::function<void()> raise;
    std::string answer;  // "status code: message", or empty: the error passes
  };
  // The expected text is built from this code's message because its wording depends on the
  // platform.
  const auto no_such_file = std::make_error_code(std::errc::no_such_file_or_directory);
  const std::vector<Case> cases = {
      {"the narrower row first", [] { throw KeyError("k"); }, "404 missing: Not here"},
      {"the error's own text", [] { throw ValueError("bad value"); }, "422 refused: bad value"},
      // The file system's own text names the paths; the code's does not.
      {"a system error by its code",
       [&] { throw std::filesystem::filesystem_error("copy", "/secret/a", "/secret/b", no_such_file); },
       "422 refused: " + no_such_file.message()},
      {"an answer the step raised", [] { throw APIError(409, "own", "Own answer"); }, "409 own: Own answer"},
      {"no row", [] { throw OSError("disk"); }, ""},
  };
  for (const auto& c : cases) {
    try {
      internal::answer_failures_from(table, c.raise);
      ADD_FAILURE() << c.label;
    } catch (const APIError& error) {
      // The 409 row has no match in the table: an `APIError` raised by the step passes through
      // with its own status, code and message.
      EXPECT_EQ(std::to_string(error.status_code()) + " " + error.code() + ": " + error.message(), c.answer) << c.label;
    } catch (const std::exception&) {
      // An empty expected answer means that the original exception came out, as for the `OSError`
      // that no row names.
      EXPECT_EQ(c.answer, "") << c.label;
    }
  }
  EXPECT_EQ(internal::answer_failures_from(table, [] { return 7; }), 7);
}

}  // namespace
}  // namespace tessary::server
