// The script bridge's messages and the origin rule, apart from any window.
#include "desktop/window/page_bridge.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/json_text.hpp"
#include "support/test_support.hpp"

namespace tessary::desktop {
namespace {

PageBridge echo_bridge() {
  PageBridge bridge;
  bridge.add("echo", [](const BridgeJson& arguments) {
    BridgeJson answer = BridgeJson::object();
    answer["arguments"] = arguments;
    return answer;
  });
  bridge.add("refuse", [](const BridgeJson&) -> BridgeJson { throw RuntimeError("Always on top must be boolean."); });
  return bridge;
}

TEST(PageBridge, RunsTheNamedOperationWithItsArguments) {
  const PageBridge bridge = echo_bridge();
  EXPECT_EQ(bridge.call(R"({"method":"echo","args":[1,"two",{"three":null}]})"),
            R"({"arguments":[1,"two",{"three":null}]})");
  EXPECT_EQ(bridge.call(R"({"args":[],"method":"echo"})"), R"({"arguments":[]})");
  // A refusal reaches the page with its own sentence.
  EXPECT_EQ(test::outcome_of([&] { bridge.call(R"({"method":"refuse","args":[]})"); }),
            (test::Outcome{"RuntimeError", "Always on top must be boolean."}));
}

TEST(PageBridge, RefusesEveryMessageThatIsNotOneCall) {
  const PageBridge bridge = echo_bridge();
  const std::string malformed = "The desktop call is malformed.";
  const std::string invalid = "The desktop call is not valid JSON.";
  const std::string unknown = "This desktop operation is not available.";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", invalid},
      {"not json", invalid},
      {R"({"method":"echo","args":[])", invalid},
      {"\xEF\xBB\xBF{}", invalid},
      {"[]", malformed},
      {"\"echo\"", malformed},
      {R"({"method":"echo"})", malformed},
      {R"({"args":[]})", malformed},
      {R"({"method":"echo","args":{}})", malformed},
      {R"({"method":7,"args":[]})", malformed},
      {R"({"method":"echo","args":[],"extra":1})", malformed},
      {R"({"method":"missing","args":[]})", unknown},
      {R"({"method":"","args":[]})", unknown},
      // Names of the object's own machinery are not operations.
      {R"({"method":"constructor","args":[]})", unknown},
      {R"({"method":"__proto__","args":[]})", unknown},
  };
  for (const auto& [message, refusal] : cases) {
    EXPECT_EQ(test::outcome_of([&] { bridge.call(message); }), (test::Outcome{"ValueError", refusal})) << message;
  }
}

TEST(PageBridge, HoldsMessagesToTheirSizeAndDepth) {
  const PageBridge bridge = echo_bridge();
  const std::string head = R"({"method":"echo","args":[")";
  const std::string tail = R"("]})";
  std::string at_cap = head + std::string(MAX_BRIDGE_MESSAGE_BYTES - head.size() - tail.size(), 'a') + tail;
  ASSERT_EQ(at_cap.size(), MAX_BRIDGE_MESSAGE_BYTES);
  const std::size_t letters = MAX_BRIDGE_MESSAGE_BYTES - head.size() - tail.size();
  EXPECT_EQ(bridge.call(at_cap), R"({"arguments":[")" + std::string(letters, 'a') + R"("]})");
  std::string past_cap = head + std::string(MAX_BRIDGE_MESSAGE_BYTES - head.size() - tail.size() + 1, 'a') + tail;
  EXPECT_EQ(test::outcome_of([&] { bridge.call(past_cap); }),
            (test::Outcome{"ValueError", "The desktop call is too large."}));
  // 100,000 levels deep: refused by the reader, never walked.
  const std::string text = R"({"method":"echo","args":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  EXPECT_EQ(test::outcome_of([&] { bridge.call(text); }),
            (test::Outcome{"ValueError", "The desktop call is not valid JSON."}));
}

TEST(PageBridge, TheMainWindowsOperationsSayWhatThisRuntimeLacks) {
  const PageBridge bridge = main_window_bridge();
  for (const char* state :
       {"get_native_picker_state", "get_native_media_handoff_state", "get_brainstorm_detach_state"}) {
    EXPECT_EQ(bridge.call(std::string(R"({"method":")") + state + R"(","args":[]})"),
              R"({"available":false,"platform":"linux"})")
        << state;
  }
  for (const char* chooser : {"choose_native_images", "choose_native_video", "choose_native_folder"}) {
    EXPECT_EQ(test::outcome_of([&] { bridge.call(std::string(R"({"method":")") + chooser + R"(","args":[true]})"); }),
              (test::Outcome{"RuntimeError", "Native picker is unavailable in this runtime."}))
        << chooser;
  }
  EXPECT_EQ(test::outcome_of([&] { bridge.call(R"({"method":"consume_native_media_handoff","args":["t"]})"); }),
            (test::Outcome{"RuntimeError", "Native media handoff is unavailable in this runtime."}));
}

TEST(AddressOfOrigin, OnlyTheOriginItselfAndItsPages) {
  const std::string origin = "http://127.0.0.1:18757";
  const std::vector<std::pair<std::string, bool>> cases = {
      {"http://127.0.0.1:18757", true},
      {"http://127.0.0.1:18757/", true},
      {"http://127.0.0.1:18757/session/bootstrap#secret", true},
      {"http://127.0.0.1:18757?x=1", true},
      {"http://127.0.0.1:18757#top", true},
      {"http://127.0.0.1:187570/", false},
      {"http://127.0.0.1:1875/", false},
      {"http://127.0.0.1:18757@example.com/", false},
      {"http://127.0.0.1:18757.example.com/", false},
      {"http://127.0.0.1/", false},
      {"https://127.0.0.1:18757/", false},
      {"http://localhost:18757/", false},
      {"HTTP://127.0.0.1:18757/", false},
      {"about:blank", false},
      {"", false},
  };
  for (const auto& [address, expected] : cases) {
    EXPECT_EQ(is_address_of_origin(address, origin), expected) << address;
  }
  EXPECT_FALSE(is_address_of_origin("http://127.0.0.1:18757/", ""));
}

}  // namespace
}  // namespace tessary::desktop
