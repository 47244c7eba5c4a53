// The declared media of expanded operations: operation ids, one case per
// binding message, the reviewed limits at their bounds, and the prepared
// media read back.
#include "managed/expanded_media_inputs.hpp"

#include <filesystem>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/digest.hpp"
#include "core/error.hpp"
#include "managed/expanded_media_metadata.hpp"
#include "managed/managed_inputs.hpp"
#include "managed/operation_bindings.hpp"
#include "providers/fal_profiles.hpp"
#include "support/expanded_media_fixtures.hpp"
#include "support/test_support.hpp"

namespace tessary::managed {
namespace {

namespace fs = std::filesystem;
using core::Json;

// Checks how declared media gets from an operation id to a file on disk: the id splits into a
// model and a task, the pair picks a route in a provider profile, and the bindings are judged
// against that route. Reviewed limits and the digest-named cache file are checked separately.
// h3_profiles supplies the profile and bindings builds the JSON lists, so the binding cases need
// no files. Only the read-back test writes to disk, in a temporary directory of its own, and its
// steps run in order because each one changes the cached file the next one reads.
const providers::FalProfiles& h3_profiles() {
  // Parsed on the first call and shared from then on. The profile holds minimax-h3 alone, which is
  // why minimax-h3-max, a model that operation ids do accept, is refused in the binding cases with
  // a different message from the unknown minimax-h2. Changing a route's properties or its required
  // list changes which cases below pass.
  static const providers::FalProfiles profiles(core::parse_json(R"({"models": {"minimax-h3": {"routes": {
    "text-to-video": {"input": {"properties": {"prompt": {}, "target_audio_url": {}}}},
    "image-to-video": {"input": {"properties": {"prompt": {}, "image_url": {}, "end_image_url": {}},
                                 "required": ["prompt", "image_url"]}},
    "reference-to-video": {"input": {"properties": {"prompt": {}, "reference_image_urls": {},
                                                    "reference_video_urls": {}, "reference_conditions": {}}}}}}}})"));
  return profiles;
}

// Takes pairs in a vector and not a map, so that repeated fields and the order of entries reach
// the checker as written; the duplicate and order cases depend on both.
Json bindings(const std::vector<std::pair<std::string, std::string>>& items) {
  // Starting from an explicit array makes an empty list come out as [] and not as null.
  Json out = Json::array();
  for (const auto& [field, kind] : items) out.push_back(Json{{"field", field}, {"kind", kind}});
  return out;
}

// The id is matched from end to end. The fal_ prefix and the version suffix are dropped and
// underscores turn into hyphens, so fal_minimax_h3_max_image_to_video_v1 gives minimax-h3-max and
// image-to-video.
TEST(ExpandedMediaInputs, OperationIdsMatchWhole) {
  EXPECT_EQ(expanded_operation("fal_minimax_h3_max_turbo_reference_to_video_v2"),
            (std::pair<std::string, std::string>{"minimax-h3-max-turbo", "reference-to-video"}));
  EXPECT_EQ(expanded_operation("fal_minimax_h3_text_to_video_v1"),
            (std::pair<std::string, std::string>{"minimax-h3", "text-to-video"}));
  EXPECT_EQ(expanded_operation("fal_minimax_h3_max_image_to_video_v1"),
            (std::pair<std::string, std::string>{"minimax-h3-max", "image-to-video"}));
  // Near misses: text before or after a valid id, a version of 3 or none, another model number, a
  // hyphen, upper case, and ids with no middle part. The turbo id is refused because it lacks the
  // max that comes before turbo in the accepted one.
  for (const char* id : {"fal_minimax_h3_text_to_video_v1_extra", "xfal_minimax_h3_text_to_video_v1",
                         "fal_minimax_h3_text_to_video_v3", "fal_minimax_h4_text_to_video_v1", "",
                         "fal_minimax_h3_turbo_text_to_video_v1", "fal_minimax_h3_text_to_video_v",
                         "fal_minimax-h3_text_to_video_v1", "FAL_minimax_h3_text_to_video_v1", "fal__v1", "fal_v1"}) {
    EXPECT_EQ(test::message_of<ValueError>([&] { expanded_operation(id); }), "Unsupported expanded video operation.")
        << id;
  }
}

TEST(ExpandedMediaInputs, BindingsFollowTheRouteAndTheNativeLimits) {
  struct Case {
    std::string model;
    std::string task;
    Json bindings;
    std::string message;  // empty: accepted
  };
  // Holds ten entries until the pop_back near the end of the test. The tenth, reference_image_9,
  // still has a valid field name, so the table sees the count limit refuse it, whereas
  // reference_image_10 already fails on its name.
  std::vector<std::pair<std::string, std::string>> nine_images;
  for (int i = 0; i < 10; ++i) nine_images.emplace_back("reference_image_" + std::to_string(i), "image");
  // Thirteen entries until the last is removed: conditions 0 to 8 are images, 9 to 12 are videos.
  // The extra one, condition_12, is refused as a field name before any count limit is reported.
  std::vector<std::pair<std::string, std::string>> twelve_conditions;
  for (int i = 0; i < 13; ++i)
    twelve_conditions.emplace_back("condition_" + std::to_string(i), i < 9 ? "image" : "video");
  // The entries all repeat the field x, which would be refused as a duplicate binding. The
  // expected message is the one for the whole list, so the length has to be checked before the
  // entries are.
  Json seventeen = Json::array();
  for (int i = 0; i < 17; ++i) seventeen.push_back(Json{{"field", "x"}, {"kind", "image"}});
  const std::string r2v = "reference-to-video";
  // The messages show how far a list gets. An entry must have exactly the keys field and kind, a
  // known kind and a field not used before; then the field has to suit the task, and numbered
  // fields must count up from 0, so condition_1 alone is out of order. Limits on the whole list
  // follow: four videos are too many, and a reference_ field cannot be mixed with a condition_
  // field. An end_image alone passes as an entry but leaves the required start image missing.
  const std::vector<Case> cases{
      {"minimax-h3", "image-to-video", bindings({{"start_image", "image"}, {"end_image", "image"}}), ""},
      {"minimax-h2", "image-to-video", bindings({{"start_image", "image"}}), "Unsupported expanded video model."},
      {"minimax-h3-max", "image-to-video", bindings({{"start_image", "image"}}), "Invalid expanded media bindings."},
      {"minimax-h3", "image-to-video", seventeen, "Invalid expanded media bindings."},
      {"minimax-h3", "image-to-video", Json::object(), "Invalid expanded media bindings."},
      {"minimax-h3", "image-to-video", bindings({{"start_image", "image"}, {"start_image", "image"}}),
       "Invalid expanded media binding."},
      {"minimax-h3", "image-to-video", bindings({{"start_image", "picture"}}), "Invalid expanded media binding."},
      {"minimax-h3", "image-to-video", Json::array({Json{{"field", "start_image"}, {"kind", "image"}, {"x", 1}}}),
       "Invalid expanded media binding."},
      {"minimax-h3", "image-to-video", bindings({{"start_image", "video"}}), "Invalid expanded media kind."},
      {"minimax-h3", "image-to-video", bindings({{"start_image", "image"}, {"middle_image", "image"}}),
       "Invalid expanded media kind."},
      {"minimax-h3", r2v, bindings({{"start_image", "image"}}), "Invalid expanded media kind."},
      {"minimax-h3", "text-to-video", bindings({{"reference_image_0", "image"}}), "Invalid expanded reference field."},
      {"minimax-h3", r2v, bindings({{"reference_image_10", "image"}}), "Invalid expanded reference field."},
      {"minimax-h3", r2v, bindings({{"reference_video_1", "video"}}), "Invalid expanded reference order."},
      {"minimax-h3", r2v, bindings({{"reference_video_0", "video"}, {"reference_video_1", "video"}}), ""},
      {"minimax-h3", r2v, bindings({{"reference_image_0", "video"}}), "Invalid expanded reference kind."},
      {"minimax-h3", r2v, bindings({{"reference_audio_0", "audio"}}), "Invalid expanded reference kind."},
      {"minimax-h3", r2v, bindings({{"condition_1", "audio"}}), "Invalid expanded condition order."},
      {"minimax-h3", r2v, bindings({{"condition_0", "audio"}, {"condition_1", "video"}}), ""},
      {"minimax-h3", r2v, bindings({{"reference_image_0", "image"}, {"condition_0", "image"}}),
       "Expanded media exceeds the native reference limits."},
      {"minimax-h3", r2v, bindings(nine_images), "Expanded media exceeds the native reference limits."},
      {"minimax-h3", r2v, bindings(twelve_conditions), "Invalid expanded reference field."},
      {"minimax-h3", r2v,
       bindings(
           {{"condition_0", "video"}, {"condition_1", "video"}, {"condition_2", "video"}, {"condition_3", "video"}}),
       "Expanded media exceeds the native reference limits."},
      {"minimax-h3", "image-to-video", bindings({{"end_image", "image"}}),
       "The required expanded media input is missing."},
      {"minimax-h3", "text-to-video", Json::array(), ""},
  };
  for (const Case& c : cases) {
    const test::Outcome outcome =
        test::outcome_of([&] { check_expanded_media_bindings(h3_profiles(), c.model, c.task, c.bindings); });
    // A default Outcome stands for a call that threw nothing. Comparing whole outcomes makes an
    // error of the wrong type fail too, even when its text matches.
    const test::Outcome expected = c.message.empty() ? test::Outcome{} : test::Outcome{"ValueError", c.message};
    EXPECT_EQ(outcome, expected) << c.bindings.dump();
  }
  for (const char* field : {"reference_image_", "reference_image_x", "reference_image0", "reference_picture_0",
                            "Reference_image_0", "reference_image_0 ", "condition_", "condition_01", "condition_12",
                            "condition_-1", "Condition_0", "condition_0 "}) {
    // The rest of the name must be a plain index. If condition_01 were read as 1, the message
    // would be the one about order, as it is for condition_1 alone; condition_12 is one past the
    // highest index, 11.
    EXPECT_EQ(test::outcome_of([&] {
                check_expanded_media_bindings(h3_profiles(), "minimax-h3", r2v, bindings({{field, "image"}}));
              }),
              (test::Outcome{"ValueError", "Invalid expanded reference field."}))
        << field;
  }
  // Nine images are the most; twelve conditions (nine images, three videos)
  // are the most.
  nine_images.pop_back();
  // The checker returns one item per accepted binding. Shortening the vectors here cannot disturb
  // the table above, since its cases hold their own JSON copies.
  EXPECT_EQ(check_expanded_media_bindings(h3_profiles(), "minimax-h3", r2v, bindings(nine_images)).size(), 9u);
  twelve_conditions.pop_back();
  EXPECT_EQ(check_expanded_media_bindings(h3_profiles(), "minimax-h3", r2v, bindings(twelve_conditions)).size(), 12u);
}

TEST(ExpandedMediaInputs, ReviewedLimitsAreIntegersWithinTheirRanges) {
  // The largest accepted values of file size, total size and seconds; the next line holds the
  // smallest.
  EXPECT_NO_THROW(check_expanded_limits(16'777'216, 33'538'048, 300));
  EXPECT_NO_THROW(check_expanded_limits(1, 1, 1));
  // The values stay Json so that their types reach the check. Converting first with get<int>()
  // would turn true into 1 and 60.0 into 60, and both rows would then pass.
  for (const auto& [file, total, seconds] : std::vector<std::tuple<Json, Json, Json>>{{16'777'217, 1, 60},
                                                                                      {1, 33'538'049, 60},
                                                                                      {1, 1, 301},
                                                                                      {0, 1, 60},
                                                                                      {1, 1, 0},
                                                                                      {true, 1, 60},
                                                                                      {1, 1, 60.0},
                                                                                      {"1", 1, 60},
                                                                                      {1, nullptr, 60}}) {
    EXPECT_EQ(test::message_of<ValueError>([&] { check_expanded_limits(file, total, seconds); }),
              "Invalid reviewed expanded input limits.")
        << file << " " << total << " " << seconds;
  }
}

TEST(ExpandedMediaInputs, PreparedMediaIsReadBackByDigestAndParser) {
  test::TempDir dir{"expanded-read-back"};
  const fs::path cache = dir / "cache";
  fs::create_directories(cache / PREPARED_INPUT_FOLDER);
  // ManagedInputs needs an OperationBindings, which reads this document. An empty table of
  // operations is enough, as reading media back looks up no operation here.
  test::spit_with_parents(dir / "resources" / OPERATION_BINDINGS_DOCUMENT,
                          R"({"schema_version": 1, "operations": {}})");
  const ManagedInputs inputs(std::make_shared<OperationBindings>(dir / "resources"));
  const std::string mp4 = test::Mp4File{}.bytes();
  const std::string digest = core::sha256_hex(mp4);
  // A cached file is named by the SHA-256 of its bytes plus an extension that follows from the
  // media type.
  const fs::path path = cache / PREPARED_INPUT_FOLDER / (digest + ".mp4");
  test::spit(path, mp4);
  EXPECT_EQ(read_expanded_prepared_media(inputs, cache, digest, "video/mp4"), path);

  // Returns the whole outcome and not just a message, because a missing file is reported with
  // another error type than the refusals.
  const auto message = [&](const std::string& sha, const std::string& type) {
    return test::outcome_of([&] { read_expanded_prepared_media(inputs, cache, sha, type); });
  };
  // The type and the form of the digest are checked before the disk: no cached file matches this
  // type either, yet the answer is not a missing file.
  EXPECT_EQ(message(digest, "audio/mpeg"), (test::Outcome{"ValueError", "Invalid prepared media identity."}));
  EXPECT_EQ(message("ABC", "video/mp4"), (test::Outcome{"ValueError", "Invalid prepared media identity."}));
  // audio/wav is an accepted type, but only an .mp4 file exists under this digest.
  EXPECT_EQ(message(digest, "audio/wav").kind, "FileNotFoundError");
  // The name keeps the old digest while the content gains a byte. The message is about a change
  // and not about invalid media, so the digest is compared before the bytes are parsed.
  test::spit(path, mp4 + "x");
  EXPECT_EQ(message(digest, "video/mp4"),
            (test::Outcome{"ValueError", "The prepared media changed. Prepare it again before quoting."}));
  // The right digest of bytes no parser accepts.
  const std::string junk = "not a video";
  test::spit(cache / PREPARED_INPUT_FOLDER / (core::sha256_hex(junk) + ".mp4"), junk);
  EXPECT_EQ(message(core::sha256_hex(junk), "video/mp4"),
            (test::Outcome{"ValueError", std::string(EXPANDED_MEDIA_INVALID)}));
  // The file has to go first, since create_symlink fails on an existing path. The link's target is
  // never created, so the expected message also shows that the link itself is examined; following
  // it would end in a missing file.
  fs::remove(path);
  fs::create_symlink(dir / "elsewhere.mp4", path);
  EXPECT_EQ(message(digest, "video/mp4"), (test::Outcome{"ValueError", "The prepared media cache is a symlink."}));
}

}  // namespace
}  // namespace tessary::managed
