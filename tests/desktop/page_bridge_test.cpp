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

// Detached Brainstorm windows are macOS's: here detaching is refused, and
// the main page's calls about a panel answer that its window is closed,
// after their arguments were checked as everywhere.
TEST(PageBridge, BrainstormCallsAnswerAsWithoutDetachedWindows) {
  const PageBridge bridge = main_window_bridge();
  // The answer's text, or the refusal.
  const auto call = [&](const std::string& method, const BridgeJson& arguments) {
    std::string answer;
    test::Outcome outcome = test::outcome_of([&] {
      answer = bridge.call(core::to_compact_json(BridgeJson{{"method", method}, {"args", arguments}}));
    });
    return outcome.kind.empty() ? test::Outcome{"answer", answer} : outcome;
  };
  const std::string panel_160(160, 'p');
  const std::string title_513(513, 't');
  // {"data":"…"} is 11 bytes around its text.
  std::string at_limit;
  for (int i = 0; i < 1'398'000; ++i) at_limit += "\u00e9";
  at_limit += std::string(MAX_BRIDGE_MESSAGE_BYTES - 11 - 6 * 1'398'000, 'x');
  struct Case {
    std::string method;
    BridgeJson arguments;
    test::Outcome expected;
  };
  const std::vector<Case> cases = {
      {"detach_brainstorm_panel",
       {"panel", "Board"},
       {"RuntimeError", "Native Brainstorm Detach is available only in Kiv for macOS."}},
      {"detach_brainstorm_panel",
       {"panel", title_513},
       {"RuntimeError", "Native Brainstorm Detach is available only in Kiv for macOS."}},
      {"publish_brainstorm_envelope",
       {" " + panel_160 + " ", {{"panelId", "x"}}},
       {"answer", R"({"published":false,"reason":"window_closed"})"}},
      {"publish_brainstorm_envelope",
       {panel_160 + "p", BridgeJson::object()},
       {"ValueError", "Panel id must be a bounded non-empty string."}},
      {"publish_brainstorm_envelope",
       {"  ", BridgeJson::object()},
       {"ValueError", "Panel id must be a bounded non-empty string."}},
      {"publish_brainstorm_envelope",
       {false, BridgeJson::object()},
       {"ValueError", "Panel id must be a bounded non-empty string."}},
      {"publish_brainstorm_envelope", {"panel", "text"}, {"ValueError", "Brainstorm envelope must be an object."}},
      // Measured as the page sees it: compact, every non-ASCII character
      // escaped ("\u00e9", 6 bytes for 2): at the limit, and one past.
      {"publish_brainstorm_envelope",
       {"panel", {{"data", at_limit}}},
       {"answer", R"({"published":false,"reason":"window_closed"})"}},
      {"publish_brainstorm_envelope",
       {"panel", {{"data", at_limit + "x"}}},
       {"ValueError", "Brainstorm bridge message exceeds the native transport limit."}},
      {"close_brainstorm_panel", {"panel"}, {"answer", R"({"closed":false,"reason":"window_closed"})"}},
      {"close_brainstorm_panel", BridgeJson::array(), {"ValueError", "Panel id must be a bounded non-empty string."}},
      {"set_brainstorm_panel_on_top", {"panel", true}, {"answer", R"({"updated":false,"reason":"window_closed"})"}},
      {"set_brainstorm_panel_on_top", {"panel", 1}, {"ValueError", "Always on top must be boolean."}},
      {"set_brainstorm_panel_on_top", {"panel"}, {"ValueError", "Always on top must be boolean."}},
      {"claim_native_brainstorm_media_receipt",
       {std::string(256, 'r')},
       {"ValueError", "Detached media receipt expired or was already claimed."}},
      {"claim_native_brainstorm_media_receipt",
       {std::string(257, 'r')},
       {"ValueError", "Detached media receipt is invalid."}},
      {"claim_native_brainstorm_media_receipt", {""}, {"ValueError", "Detached media receipt is invalid."}},
      {"claim_native_brainstorm_media_receipt", {7}, {"ValueError", "Detached media receipt is invalid."}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(call(c.method, c.arguments), c.expected) << c.method << " " << c.arguments.dump().substr(0, 80);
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
