/*
 * Tests how a caught exception becomes a JSON context of causes and frames, and how source paths
 * are reduced to names relative to a root. Most tests throw inside a lambda, capture the exception
 * with caught and hand it, with the shared contract, to automatic_exception_context. The contract
 * decides what may appear: unlisted types and frame paths are dropped, while unlisted codes and
 * operations are replaced by fixed words. Nested exceptions are read from the outermost inward,
 * and both causes and frames are capped over the chain.
 */
#include "diagnostics/error_context.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "diagnostics/account_diagnostics.hpp"
#include "support/report_contract_fixture.hpp"

namespace tessary::diagnostics {
namespace {

using core::Json;

// Built on the first call and then shared by reference. It is const, so no test can change what
// another one sees.
const DiagnosticContract& contract() {
  static const DiagnosticContract value = testing::test_contract();
  return value;
}

// Stands in for the executor's shape error: a runtime error with validation facts.
class ShapeError : public RuntimeError, public ErrorDiagnostics {
 public:
  // The category is always set, while the operation may be absent. Tests can pass values outside
  // the contract's lists to see how these are handled.
  ShapeError(const std::string& message, std::string category, std::optional<std::string> operation)
      : RuntimeError(message), category_(std::move(category)), operation_(std::move(operation)) {}
  // This text is what appears as the type of the cause, in place of the C++ class name.
  const char* kind() const noexcept override { return "ExecutionShapeError"; }
  std::optional<std::string> diagnostic_validation_category() const override { return category_; }
  std::optional<std::string> diagnostic_operation() const override { return operation_; }

 private:
  std::string category_;
  std::optional<std::string> operation_;
};

// A file name inside the application's source tree, as the compiler would
// write it, with the lifetime frames need.
const char* source_file(const std::string& relative) {
  // The strings live on the heap behind unique_ptr, so growth of the vector moves only the
  // pointers and earlier c_str results stay valid. Being static, the vector keeps them until the
  // program ends, as frames hold just the raw pointer.
  static std::vector<std::unique_ptr<std::string>> names;
  names.push_back(std::make_unique<std::string>(std::string(application_source_root()) + "/" + relative));
  return names.back()->c_str();
}

template <typename Raise>
std::exception_ptr caught(Raise raise) {
  try {
    raise();
  } catch (...) {
    // The returned pointer keeps the exception and what is nested in it alive after the handler
    // ends. If raise throws nothing, the result is null, which gives the same empty context as an
    // unlisted error.
    return std::current_exception();
  }
  return nullptr;
}

TEST(SourcePaths, RelativeToRootWithoutExtension) {
  struct Case {
    const char* file;
    const char* root;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"/work/app/src/jobs/job_queue.cpp", "/work/app/src", "jobs/job_queue"},
      {"/work/app/src/core/value.hpp", "/work/app/src", "core/value"},
      {"../src/jobs/job_queue.cpp", "../src", "jobs/job_queue"},
      {"../src/./engine/../jobs/job_queue.cpp", "../src", "jobs/job_queue"},
      {"../src/../tests/x_test.cpp", "../src", std::nullopt},
      {"/work/app/srcx/engine/a.cpp", "/work/app/src", std::nullopt},
      {"/usr/include/c++/12/bits/stl_vector.h", "/work/app/src", std::nullopt},
      {"src/engine/a.cpp", "/work/app/src", std::nullopt},
      {"/work/app/src/jobs/.hidden", "/work/app/src", "jobs/.hidden"},
      {"", "/work/app/src", std::nullopt},
  };
  // Paths are normalised before the root is compared, so a path that climbs out through .. gives
  // no value. The root must match whole components: /work/app/srcx is not inside /work/app/src. A
  // leading dot does not start an extension, so .hidden keeps its name.
  for (const auto& c : cases) EXPECT_EQ(relative_source_path(c.file, c.root), c.expected) << c.file;
  EXPECT_FALSE(application_source_root().empty());
  EXPECT_EQ(relative_source_path(source_file("jobs/job_queue.cpp"), application_source_root()), "jobs/job_queue");
}

TEST(ErrorContext, PlainErrorsGiveListedCausesOnly) {
  // The whole object is compared, so the test would also fail if the message text turned up
  // anywhere in the context.
  EXPECT_EQ(automatic_exception_context(caught([] { throw ValueError("secret prompt"); }), contract()),
            (Json{{"causes", {{{"type", "ValueError"}, {"code", "unexpected_error"}}}}, {"frames", Json::array()}}));
  EXPECT_EQ(automatic_exception_context(caught([] { throw KeyError("x"); }), contract()),
            (Json{{"causes", Json::array()}, {"frames", Json::array()}}));
  // A standard library exception has no kind of its own here and is reported as RuntimeError,
  // whereas the KeyError above leaves no cause.
  EXPECT_EQ(automatic_exception_context(caught([] { throw std::out_of_range("x"); }), contract())["causes"][0]["type"],
            "RuntimeError");
  // An int is not derived from std::exception, yet it must be handled without the exception
  // escaping.
  EXPECT_EQ(automatic_exception_context(caught([] { throw 42; }), contract()),
            (Json{{"causes", Json::array()}, {"frames", Json::array()}}));
  EXPECT_EQ(automatic_exception_context(nullptr, contract()),
            (Json{{"causes", Json::array()}, {"frames", Json::array()}}));
}

TEST(ErrorContext, AccountErrorsCarryTheirListedCode) {
  const Json context = automatic_exception_context(
      caught([] { throw KivAccountError("account_not_connected", "Diagnostic account changed"); }), contract());
  EXPECT_EQ(context["causes"], (Json{{{"type", "KivAccountError"}, {"code", "account_not_connected"}}}));
  const Json unlisted = automatic_exception_context(
      caught([] { throw KivAccountError("account_service_unavailable", "x"); }), contract());
  // The type stays in the list even when its code is unlisted; just the code falls back to
  // unexpected_error.
  EXPECT_EQ(unlisted["causes"][0]["code"], "unexpected_error");
}

TEST(ErrorContext, FirstShapeErrorOfTheChainSetsTheValidationFacts) {
  const auto error = caught([] {
    try {
      try {
        throw ShapeError("inner", "input_shape", std::string("text_to_image"));
      } catch (...) {
        // throw_with_nested attaches the exception being handled, so it has to run inside the
        // catch block. The finished chain is wrapper, outer, inner.
        std::throw_with_nested(ShapeError("outer", "quote_binding", std::string("not_listed")));
      }
    } catch (...) {
      std::throw_with_nested(ValueError("wrapper"));
    }
  });
  const Json context = automatic_exception_context(error, contract());
  const Json causes = {{{"type", "ValueError"}, {"code", "unexpected_error"}},
                       {{"type", "ExecutionShapeError"}, {"code", "invalid_request"}},
                       {{"type", "ExecutionShapeError"}, {"code", "invalid_request"}}};
  EXPECT_EQ(context["causes"], causes);
  EXPECT_EQ(context["category"], "validation");
  EXPECT_EQ(context["code"], "invalid_request");
  // The wrapper has no validation facts, so the outer ShapeError is the first that counts. Its
  // unlisted operation becomes unknown; the listed text_to_image of the inner error is not used to
  // fill the gap.
  EXPECT_EQ(context["validation_category"], "quote_binding");
  EXPECT_EQ(context["operation"], "unknown");

  const Json unlisted_category =
      automatic_exception_context(caught([] { throw ShapeError("x", "secret_category", std::nullopt); }), contract());
  EXPECT_EQ(unlisted_category["causes"][0]["code"], "unexpected_error");
  // An unlisted category removes the validation facts altogether, and the cause loses its
  // invalid_request code as well.
  EXPECT_FALSE(unlisted_category.contains("category"));
}

TEST(ErrorContext, ChainStopsAfterFourErrors) {
  const auto error = caught([] {
    // A std::function is used because the lambda has to call itself. Depth 0 throws the ValueError
    // and depths 1 to 5 each wrap it in a RuntimeError, which makes six.
    std::function<void(int)> raise = [&](int depth) {
      if (depth == 0) throw ValueError("root");
      try {
        raise(depth - 1);
      } catch (...) {
        std::throw_with_nested(RuntimeError("level"));
      }
    };
    raise(5);  // six linked errors
  });
  const Json context = automatic_exception_context(error, contract());
  EXPECT_EQ(context["causes"].size(), 4u);
  // The four kept are the outermost ones. Had the chain been cut from the other end, the
  // ValueError at the root would show up here.
  for (const auto& cause : context["causes"]) EXPECT_EQ(cause["type"], "RuntimeError");
}

TEST(ErrorContext, FramesOnlyFromListedApplicationSources) {
  const auto error = caught([] {
    ShapeError inner("inner", "input_shape", std::nullopt);  // raised here: a test file, never a frame
    inner.add_outer_frame(TraceFrame{source_file("executor/graph_executor.cpp"), 41});
    inner.add_outer_frame(TraceFrame{source_file("jobs/unlisted.cpp"), 7});
    inner.add_outer_frame(TraceFrame{"/usr/include/c++/12/bits/stl_vector.h", 3});
    inner.add_outer_frame(TraceFrame{source_file("jobs/job_queue.cpp"), 200});
    // Throwing copies inner, so the frames added above must survive the copy.
    throw inner;
  });
  // Frames come out in reverse order of adding, since the last one added is the outermost. The
  // unlisted source and the system header are left out.
  const Json frames = {{{"path", "jobs/job_queue"}, {"line", 200}, {"column", 0}},
                       {{"path", "executor/graph_executor"}, {"line", 41}, {"column", 0}}};
  EXPECT_EQ(automatic_exception_context(error, contract())["frames"], frames);
}

TEST(ErrorContext, AtMostEightFramesOverTheWholeChain) {
  auto framed = [](const char* message) {
    ShapeError error(message, "input_shape", std::nullopt);
    // Lines run from 101 to 107, with 107 outermost because it is added last.
    for (int line = 1; line <= 7; ++line)
      error.add_outer_frame(TraceFrame{source_file("jobs/job_queue.cpp"), 100u + line});
    return error;
  };
  const auto error = caught([&] {
    try {
      throw framed("inner");
    } catch (...) {
      std::throw_with_nested(framed("outer"));
    }
  });
  const Json context = automatic_exception_context(error, contract());
  ASSERT_EQ(context["frames"].size(), 8u);
  EXPECT_EQ(context["frames"][0]["line"], 107);  // the outer error's outermost frame
  EXPECT_EQ(context["frames"][7]["line"], 107);  // then the inner error's outermost frame
}

TEST(ErrorContext, EmptyContractGivesEmptyContext) {
  // A default contract lists no types, so even a ValueError leaves no cause, while both keys
  // remain as empty arrays.
  EXPECT_EQ(automatic_exception_context(caught([] { throw ValueError("x"); }), DiagnosticContract{}),
            (Json{{"causes", Json::array()}, {"frames", Json::array()}}));
}

}  // namespace
}  // namespace tessary::diagnostics
