// The MiniMax request builder: which route a request takes, where each image
// URL goes, the frame and reference rules, and every value checked against
// its schema.
#include "providers/minimax_contract.hpp"

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "storage/packaged_contracts.hpp"
#include "support/provider_models_support.hpp"
#include "support/test_locations.hpp"
#include "support/test_support.hpp"

namespace tessary::providers {
namespace {

using core::Json;
using test::params_of;

// Parses the file again on each call and returns it by value, so the caller may edit the document
// freely.
Json packaged_document() {
  const auto web = std::filesystem::path(tessary::test::source_root()) / "web";
  return storage::read_contract_file(web / std::string(MINIMAX_CONTRACTS_FILE)).parse();
}

// The packaged routes, plus a fixture model whose image route declares
// `start_image_url` and whose reference route takes a middle frame and
// target audio.
const MiniMaxContract& contract() {
  // A local static is built on first use and then shared by the tests as a const object. The
  // lambda allows the document to be edited before the contract is made from it.
  static const MiniMaxContract built = [] {
    Json document = packaged_document();
    // A copy, so the changes below do not reach the real minimax-h3-max entry.
    Json fixture = document["minimax-h3-max"];
    Json& image = fixture["routes"]["image-to-video"]["input"]["properties"];
    // The pattern is what lets the last refusal case fail, with an ftp address.
    image["start_image_url"] = Json{{"type", "string"}, {"pattern", "^https://"}};
    // With just the prompt required, a request may fill start_image_url without being refused for
    // lacking another image field.
    fixture["routes"]["image-to-video"]["input"]["required"] = Json::array({"prompt"});
    Json& reference = fixture["routes"]["reference-to-video"]["input"]["properties"];
    reference["middle_image_url"] = Json{{"type", "string"}};
    reference["middle_frame_time"] = Json{{"type", "number"}};
    reference["target_audio_url"] = Json{{"type", "string"}};
    reference["reference_conditions"] = Json{{"type", "array"}};
    // The fixture is copied into the document here, so edits through `image` and `reference` have
    // to come before this line.
    document["fixture"] = fixture;
    return MiniMaxContract(document);
  }();
  return built;
}

// The numbered addresses differ, so a test can tell which image landed in which field: urls(3)
// ends in /0, /1 and /2.
std::vector<std::string> urls(std::size_t n) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back("https://u.test/" + std::to_string(i));
  return out;
}

TEST(MiniMaxContract, RoutesAndImagePlaces) {
  // A seed of -1 means none and is left out of the arguments, while the prompt keeps its spaces.
  // The fields not given take their defaults, such as 6 seconds and 768P. Comparing the compact
  // text checks the order of the members as well.
  const FalRequest plain = contract().arguments("minimax-h3-max", "text", params_of(R"({"seed": -1})"), " p ");
  EXPECT_EQ(plain.endpoint, "fal-ai/minimax/hailuo-03-max/text-to-video");
  EXPECT_EQ(core::to_compact_json(plain.arguments),
            R"({"prompt":" p ","duration":6,"resolution":"768P","aspect_ratio":"16:9","prompt_optimizer":true})");

  const FalRequest start = contract().arguments("minimax-h3", "image", params_of("{}"), "p", urls(1));
  EXPECT_EQ(start.endpoint, "fal-ai/minimax/hailuo-03/image-to-video");
  EXPECT_EQ(start.arguments["image_url"], "https://u.test/0");
  EXPECT_EQ(contract().arguments("fixture", "image", params_of("{}"), "p", urls(1)).arguments["start_image_url"],
            "https://u.test/0");

  // More than one image moves an "image" request to the reference route. The first stays the start
  // frame in image_url, and the others become references in their given order.
  const FalRequest three = contract().arguments("minimax-h3-max", "image", params_of("{}"), "p", urls(3));
  EXPECT_EQ(three.endpoint, "fal-ai/minimax/hailuo-03-max/reference-to-video");
  EXPECT_EQ(three.arguments["image_url"], "https://u.test/0");
  EXPECT_EQ(three.arguments["reference_image_urls"], Json::array({"https://u.test/1", "https://u.test/2"}));
  EXPECT_EQ(three.arguments["aspect_ratio"], "adaptive");
  // In text mode there is no start frame, so even a single image is a reference.
  const FalRequest text_one = contract().arguments("minimax-h3-max", "text", params_of("{}"), "p", urls(1));
  EXPECT_EQ(text_one.arguments["reference_image_urls"], Json::array({"https://u.test/0"}));
  EXPECT_FALSE(text_one.arguments.contains("image_url"));
  // Ten images pass in image mode because the first is the start frame, which leaves nine
  // references. The same ten in text mode are refused in the table below.
  EXPECT_EQ(contract()
                .arguments("minimax-h3-max", "image", params_of("{}"), "p", urls(10))
                .arguments["reference_image_urls"]
                .size(),
            9u);
  EXPECT_EQ(contract()
                .arguments("minimax-h3", "image", params_of("{}"), "p", urls(1), "https://u.test/end")
                .arguments["end_image_url"],
            "https://u.test/end");
}

// Some rows could fail more than one check, so the expected message also fixes which check comes
// first.
TEST(MiniMaxContract, RefusalsInCheckOrder) {
  struct Case {
    const char* model;
    const char* mode;
    const char* params;
    std::size_t images;
    // An end frame connected as an image, as opposed to the end_frame_url parameter; giving both
    // is refused.
    std::optional<std::string> end;
    const char* message;
  };
  // Some rows sit right on a limit. One image, seven videos and five audio files make 13
  // references, one more than twelve. A middle frame at 6 seconds fails because the default
  // duration is 6 and the time has to lie before the end. A duration of true is refused and not
  // read as the number 1.
  const Case cases[] = {
      {"minimax-h3", "image", "{}", 2, std::nullopt, "This MiniMax model does not support connected References."},
      {"minimax-h3-max", "text", "{}", 10, std::nullopt, "MiniMax accepts at most nine reference images."},
      {"minimax-h3-max-turbo", "image", "{}", 1, "https://u.test/e",
       "This MiniMax route does not accept an end frame."},
      {"minimax-h3-max", "text", R"({"start_frame_url": "https://u.test/s"})", 0, std::nullopt,
       "Frame URL conditioning is unsupported on this MiniMax route."},
      {"minimax-h3", "image", R"({"start_frame_url": "https://u.test/s"})", 1, std::nullopt,
       "Use either a connected frame or a frame URL, not both."},
      {"minimax-h3", "image", R"({"end_frame_url": "https://u.test/s"})", 1, "https://u.test/e",
       "Use either a connected frame or a frame URL, not both."},
      {"fixture", "text", R"({"target_audio_url": "https://u.test/a", "reference_video_urls": ["v"], "duration": 1})",
       0, std::nullopt, "MiniMax audio conditioning requires at least two seconds."},
      {"minimax-h3-max", "text",
       R"({"reference_video_urls": ["a","b","c","d","e","f","g"], "reference_audio_urls": ["a","b","c","d","e"]})", 1,
       std::nullopt, "MiniMax accepts at most twelve combined references."},
      {"fixture", "text", R"({"reference_conditions": [{"x": 1}], "reference_video_urls": ["v"]})", 0, std::nullopt,
       "Ordered reference conditions cannot be combined with separate reference lists."},
      {"fixture", "text", R"({"middle_image_url": "https://u.test/m"})", 0, std::nullopt,
       "A middle frame requires start and end frames."},
      {"fixture", "image", R"({"middle_image_url": "https://u.test/m", "resolution": "1080P"})", 1, "https://u.test/e",
       "A middle frame requires 480P or 768P."},
      {"fixture", "image", R"({"middle_image_url": "https://u.test/m", "middle_frame_time": 6})", 1, "https://u.test/e",
       "Middle frame time must be inside the video duration."},
      {"minimax-h3", "image", "{}", 0, std::nullopt, "MiniMax requires image url."},
      {"minimax-h3", "text", R"({"duration": 7})", 0, std::nullopt, "MiniMax: unsupported duration value."},
      {"minimax-h3", "text", R"({"duration": true})", 0, std::nullopt, "MiniMax: unsupported duration value."},
      {"fixture", "image", "{}", 1, std::nullopt, "MiniMax: unsupported start_image_url value."},
  };
  for (const auto& c : cases) {
    std::vector<std::string> images = urls(c.images);
    // Matches the last row alone and gives it an address that breaks the https pattern. A new
    // fixture row with one image and empty parameters would get this address too.
    if (std::string_view(c.model) == "fixture" && c.images == 1 && std::string_view(c.params) == "{}") {
      images = {"ftp://u.test/0"};
    }
    test::expect_error<ValueError>(
        [&] { (void)contract().arguments(c.model, c.mode, params_of(c.params), "p", images, c.end); }, c.message);
  }
  // The accepted counterpart of the middle frame refusals: both end frames are present, the
  // default resolution is allowed, and 3 lies inside the 6 seconds.
  const FalRequest middle = contract().arguments(
      "fixture", "image", params_of(R"({"middle_image_url": "https://u.test/m", "middle_frame_time": 3})"), "p",
      urls(1), "https://u.test/e");
  EXPECT_EQ(middle.arguments["middle_frame_time"], 3);
}

}  // namespace
}  // namespace tessary::providers
