// The settings and tiers of every image family and video operation kind,
// over a table of parameter objects (valid ones and ones each refusal
// answers) and over settings with each member removed, replaced or joined by
// an unknown one. Every outcome is written as one line — the settings as
// compact JSON text, so member order counts, or the refusal's kind and
// message — and the digest of all lines is pinned: the builders and tier
// readers must answer byte for byte what they have always answered.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/digest.hpp"
#include "managed/managed_image_settings.hpp"
#include "managed/managed_video_settings.hpp"
#include "support/provider_models_support.hpp"
#include "support/test_support.hpp"

namespace tessary::managed {
namespace {

using core::Json;

// Every object the parameter table yields: each text as written, and each
// with every member set to null (which takes the default, as a missing one
// does).
std::vector<std::string> parameter_texts(const std::vector<const char*>& table) {
  // The order of the result is the order of the table, with each all-null twin straight after its
  // original. Both pinned digests depend on that order, so a new entry changes them even if it is
  // added at the end.
  std::vector<std::string> texts;
  for (const char* text : table) {
    texts.emplace_back(text);
    Json nulls = Json::parse(text);
    // `value` refers to the element inside `nulls`, so the assignment changes the object in place.
    // The keys stay as they are, which is what makes the twin differ from an empty object.
    for (auto& [key, value] : nulls.items()) value = nullptr;
    // The twin of "{}" would be "{}" again and would only repeat the same lines.
    if (!nulls.empty()) texts.push_back(nulls.dump());
  }
  return texts;
}

// The digest of the lines; with TESSARY_DIGEST_LINES naming a folder, the
// lines are also written there, to compare two builds' answers.
std::string digest_of(const std::string& lines, const char* name) {
  // The folder has to exist already: the stream does not create it, and a failed open goes
  // unreported. Binary mode keeps the line ends as they were hashed, so the written file has the
  // same digest as the pinned one.
  if (const char* folder = std::getenv("TESSARY_DIGEST_LINES")) {
    std::ofstream(std::string(folder) + "/" + name + ".txt", std::ios::binary) << lines;
  }
  return core::sha256_hex(lines);
}

// What a step answered: its text, or the refusal.
std::string answer(const std::function<std::string()>& step) {
  // Refusals become part of the hashed text, kind and message included, so rewording one changes
  // the digest. The leading "! " marks them off from ordinary answers. An exception that is not an
  // `Error` passes through and fails the test.
  try {
    return step();
  } catch (const Error& error) {
    return std::string("! ") + error.kind() + " " + error.what();
  }
}

// Settings with one change each: every member removed, every member
// replaced by each value of a small table, and an unknown member joined.
std::vector<Json> mutations_of(const Json& settings) {
  // Mixes types and near misses: null, booleans, numbers, text that some member may accept, and
  // containers. With 22 entries, an object of n members gives 23n + 2 variants, since each member
  // is removed once and replaced 22 times, and two variants are added at the end; 3 members make
  // 71. A replacement may equal the value already there, which just repeats the unchanged
  // settings.
  static const std::vector<Json> replacements = {nullptr,
                                                 true,
                                                 false,
                                                 0,
                                                 1,
                                                 -1,
                                                 4,
                                                 1.5,
                                                 "",
                                                 "x",
                                                 "1K",
                                                 "2K",
                                                 "auto",
                                                 "16:9",
                                                 "8",
                                                 "720p",
                                                 "high",
                                                 "jpeg",
                                                 Json::array(),
                                                 Json::object(),
                                                 Json{{"width", 1024}, {"height", 1024}},
                                                 Json{{"width", 0}, {"height", 7}}};
  std::vector<Json> out;
  if (!settings.is_object()) return out;
  // The loop walks the original and edits copies, so removing a key does not disturb the
  // iteration. The variants come out in the settings' own member order.
  for (const auto& [key, value] : settings.items()) {
    Json removed = settings;
    removed.erase(key);
    out.push_back(std::move(removed));
    for (const Json& replacement : replacements) {
      Json replaced = settings;
      replaced[key] = replacement;
      out.push_back(std::move(replaced));
    }
  }
  Json joined = settings;
  // Tests a member that the settings builder does not produce, with all the real ones left intact.
  joined["unknown_member"] = 1;
  out.push_back(std::move(joined));
  // The last variant is not an object at all, so the answer to settings of the wrong type is
  // pinned too.
  out.push_back(Json::array());
  return out;
}

// For each model, parameter text and source size, the settings are built first and then read back
// as tiers. A failure says that some answer changed but not which one; to find it, write the lines
// from both builds with the environment variable and compare the files.
TEST(SettingsTiersDigest, EveryImageFamilyAnswersAsItAlwaysHas) {
  const auto models = test::packaged_provider_models();
  // The list has more than distinct models: one name appears again in capitals, "recraft-v2" also
  // appears without its hyphen, and "some-other-model" stands for a name outside the families. How
  // names are matched is thus part of the pinned answers.
  const std::vector<const char*> image_models = {"gpt-image-2",
                                                 "nano-banana",
                                                 "nano-banana-lite",
                                                 "gemini-2.5-flash-image",
                                                 "gemini-3.1-flash-lite-image",
                                                 "gemini-3.1-flash-image",
                                                 "gemini-3-pro-image",
                                                 "GEMINI-3-PRO-IMAGE",
                                                 "gpt-image-2.5-flare",
                                                 "gpt-image-2.5-sunburst",
                                                 "krea-2-large",
                                                 "krea-2-medium",
                                                 "krea-2-medium-turbo",
                                                 "krea-2-turbo-open",
                                                 "recraft-v2",
                                                 "recraftv2",
                                                 "nano-banana-pro",
                                                 "nano-banana-2",
                                                 "recraft-v4",
                                                 "recraft-v4.1-utility-pro",
                                                 "seedream-v4",
                                                 "seedream-v4.5",
                                                 "seedream-v5-pro",
                                                 "seedream-v5-lite",
                                                 "some-other-model"};
  // The same member returns in several JSON types, because reading it is part of what is pinned.
  // `num_images`, for one, appears as 2, "3", 2.5, 0, true and [1]. The seed 2147483648 is one
  // more than a signed 32-bit integer can hold, and `style_ids` includes a list with an empty item
  // between two commas.
  const std::vector<std::string> params = parameter_texts({
      R"({})",
      R"({"quality": "low", "resolution": "2k", "aspect_ratio": "16:9", "seed": 12})",
      R"({"quality": "HIGH", "resolution": "4K", "aspect_ratio": "1:3", "output_format": "JPEG"})",
      R"({"quality": "ultra", "output_format": "png"})",
      R"({"num_images": 2, "sync_mode": true})",
      R"({"num_images": "3", "sync_mode": false, "limit_generations": true, "enable_web_search": false})",
      R"({"num_images": 9, "seed": "-1", "safety_tolerance": 6, "thinking_level": "minimal"})",
      R"({"num_images": 2.5, "safety_tolerance": "2", "thinking_level": "high", "enable_web_search": true})",
      R"({"num_images": 0, "seed": 2147483648, "safety_tolerance": 7})",
      R"({"num_images": true, "seed": " 42 ", "safety_tolerance": "4", "system_prompt": "  warm light  "})",
      R"({"image_size": "2k", "resolution": "4K", "aspect_ratio": "4:1", "output_format": "webp"})",
      R"({"image_size": 2, "aspect_ratio": 3, "output_format": 4, "limit_generations": false})",
      R"({"resolution": "0.5K", "aspect_ratio": "1:8", "seed": -2})",
      R"({"aspect_ratio": "21:9", "resolution": "1K", "system_prompt": 12, "seed": 1.0})",
      R"({"aspect_ratio": "7:3", "resolution": "3K"})",
      R"({"aspect_ratio": "a:b", "background": "Transparent", "output_format": "png"})",
      R"({"background": "transparent", "output_format": "jpeg"})",
      R"({"background": "opaque", "quality": "xhigh", "num_images": 4, "resolution": "2K", "aspect_ratio": "3:2"})",
      R"({"background": "sideways", "quality": "max"})",
      R"({"krea_open_image_size": "landscape_16_9", "krea_open_acceleration": "regular", "num_images": 4})",
      R"({"krea_open_image_size": "huge", "krea_open_prompt_expansion": true, "enable_safety_checker": false})",
      R"({"style_ids": "a, b,,c", "style_strength": 0.4, "moodboard_id": " m ", "moodboard_strength": 2})",
      R"({"style_ids": "a,b,c,d,e,f,g,h,i,j,k,l", "style_reference_strength": -3, "creativity": "high"})",
      R"({"recraft_size": "1365x1024", "recraft_style": "realistic_image"})",
      R"({"size": "3:2", "style": "digital_illustration", "enable_safety_checker": true})",
      R"({"recraft_size": "5:4", "style": "oil"})",
      R"({"recraft_colors": " #fff , 00ff00 ,", "recraft_background_color": " #123456 "})",
      R"({"recraft_colors": "#ggg", "recraft_background_color": ""})",
      R"({"recraft_background_color": "blue"})",
      R"({"seedream_image_size": "square_hd", "seedream_enhance_prompt_mode": "fast", "num_images": 40})",
      R"({"seedream_image_size": "auto_2K", "seedream_enhance_prompt_mode": "slow", "output_format": "jpeg"})",
      R"({"seedream_image_size": "auto_4K", "output_format": "webp", "seed": 7})",
      R"({"thinking_level": "off", "system_prompt": "", "enable_web_search": "yes"})",
      R"({"thinking_level": 1, "sync_mode": "false", "limit_generations": 1})",
      R"({"system_prompt": ["a"], "num_images": [1], "seed": {"a": 1}})",
  });
  // No source, an upright 9:16 picture and a very wide 6:1 one, so that answers which depend on
  // the source's shape are covered at an ordinary and at an extreme ratio.
  const std::vector<std::optional<PixelSize>> sources = {std::nullopt, PixelSize{1080, 1920}, PixelSize{6000, 1000}};
  // Neighbouring counts such as 10 and 11, or 14 to 17, show on which side of a step an answer
  // changes. The -1 pins the answer to a count that cannot occur.
  const std::vector<std::int64_t> input_counts = {-1, 0, 1, 2, 10, 11, 14, 15, 16, 17};

  std::string lines;
  for (const char* model : image_models) {
    for (const std::string& text : params) {
      const core::Mapping mapping = test::params_of(text);
      for (const auto& source : sources) {
        // Filled inside the step below. If the builder throws, the assignment does not happen and
        // this stays empty, which is how the loop knows that there are no settings to price.
        std::optional<Json> settings;
        // The width alone identifies the source, because the two sizes differ in it and 0 stands
        // for none. A further size with a width already in use would make two labels the same.
        lines += fmt::format("{} {} {}: ", model, text, source ? source->width : 0);
        lines += answer([&] {
          settings = native_image_settings(*models->gpt_image25, model, mapping, source);
          return core::to_compact_json(*settings);
        });
        lines += '\n';
        // A refused set of parameters leaves just its refusal line, with no tier line after it.
        if (!settings) continue;
        for (const std::int64_t count : input_counts) {
          lines += answer([&] { return native_image_settings_tier(model, *settings, count); });
          lines += ' ';
        }
        lines += '\n';
        // The altered settings are tried once per parameter text, for the case without a source.
        // The tier reader is given the model, the settings and the count but not the source, so
        // the changes do not depend on it being there.
        if (source) continue;
        for (const Json& changed : mutations_of(*settings)) {
          // Each altered object is read with no input images and with two, and both answers go on
          // one line. The full list of counts is kept for the unaltered settings.
          for (const std::int64_t count : {0, 2}) {
            lines += answer([&] { return native_image_settings_tier(model, changed, count); });
            lines += ' ';
          }
          lines += '\n';
        }
      }
    }
  }
  // On a mismatch the length of the text in bytes is printed. If it differs between two builds,
  // lines were added, dropped or changed in length; if it is the same, an answer changed to one
  // just as long.
  EXPECT_EQ(digest_of(lines, "image"), "ec6c24392d1f4ac5fab10c4eb620e9797b4a97db069d0e5edd261869c94f4156")
      << lines.size();
}

// Works like the image test, but the answers depend on an operation id and a model together, and
// the tier reader takes no input count. Each altered object therefore gives one answer on a line
// of its own.
TEST(SettingsTiersDigest, EveryVideoOperationKindAnswersAsItAlwaysHas) {
  const auto models = test::packaged_provider_models();
  struct Operation {
    const char* id;
    const char* model;
  };
  // Id and model are passed separately, and some pairs do not agree by name, such as a "fast" id
  // with "seedance-2", or a seedance id with "kling-v3-pro". Whatever comes back for such a pair,
  // settings or a refusal, is pinned like the rest. The same id also returns with several models.
  const std::vector<Operation> operations = {
      {"fal_seedance_2_text_to_video_v4", "seedance-2"},
      {"fal_seedance_2_image_to_video_v4", "seedance-2"},
      {"fal_seedance_2_reference_to_video_v3", "seedance-2"},
      {"fal_seedance_2_fast_text_to_video_v4", "seedance-2-fast"},
      {"fal_seedance_2_fast_image_to_video_v4", "seedance-2"},
      {"fal_seedance_2_text_to_video_v3", "seedance-2"},
      {"fal_seedance_2_image_to_video_v3", "seedance-1.5-pro"},
      {"fal_seedance_2_reference_to_video_v2", "seedance-2-mini"},
      {"fal_seedance_2_text_to_video_v3", "seedance-2.5"},
      {"fal_seedance_2_text_to_video_v3", "kling-v3-pro"},
      {"fal_seedance_2_text_v1", "seedance-2"},
      {"fal_seedance_2_text_v1", "seedance-2-fast"},
      {"fal_kling_v3_pro_text_v1", "kling-v3-pro"},
      {"fal_kling_v3_text_v1", "kling-v3"},
      {"byteplus_seedance_2_image_v1", "seedance-2"},
      {"byteplus_seedance_2_text_v1", "seedance-2"},
  };
  // The duration comes as a whole number, as text, as text with blanks around it, as 4.0, 4.5 and
  // true, and below zero. The pairs 15 and 16, and 30 and 31, sit next to each other, so a change
  // in an upper limit there would show.
  const std::vector<std::string> params = parameter_texts({
      R"({})",
      R"({"duration": 8, "resolution": "1080p", "generate_audio": true})",
      R"({"duration": "12", "resolution": "480p", "generate_audio": false, "aspect_ratio": "9:16"})",
      R"({"duration": 15, "resolution": "720p", "aspect_ratio": "21:9"})",
      R"({"duration": 4.0, "aspect_ratio": "2:1"})",
      R"({"duration": 4.5, "resolution": 720})",
      R"({"duration": true, "generate_audio": "yes"})",
      R"({"duration": 3, "shot_type": "intelligent", "negative_prompt": "blur", "guidance": 0.7})",
      R"({"duration": 16, "guidance": "0.25"})",
      R"({"duration": 31, "guidance": "a lot"})",
      R"({"duration": " 30 ", "resolution": "480p", "aspect_ratio": "auto"})",
      R"({"duration": -4, "resolution": "4K"})",
  });
  const std::vector<std::optional<PixelSize>> sources = {std::nullopt, PixelSize{1080, 1920}};

  std::string lines;
  for (const Operation& operation : operations) {
    for (const std::string& text : params) {
      const core::Mapping mapping = test::params_of(text);
      for (const auto& source : sources) {
        std::optional<Json> settings;
        lines += fmt::format("{} {} {} {}: ", operation.id, operation.model, text, source ? source->width : 0);
        lines += answer([&] {
          settings =
              native_video_settings_for_operation(*models->byteplus, operation.id, operation.model, mapping, source);
          return core::to_compact_json(*settings);
        });
        lines += '\n';
        if (!settings) continue;
        // The unaltered settings go first, so the line right after the settings is their own tier.
        // With a source, that is the one tier line; without one, the altered settings follow.
        std::vector<Json> tried = {*settings};
        if (!source) {
          // The variants are moved out of the temporary list, which the range loop keeps alive
          // until it ends.
          for (Json& changed : mutations_of(*settings)) tried.push_back(std::move(changed));
        }
        for (const Json& changed : tried) {
          lines += answer([&] {
            // The reader may return no tier without refusing. "(none)" keeps that outcome apart
            // from an empty text and from a refusal, which starts with "! ".
            return native_video_settings_tier_for_operation(*models->byteplus, operation.id, operation.model, changed)
                .value_or("(none)");
          });
          lines += '\n';
        }
      }
    }
  }
  // The name "video" keeps the written lines apart from the image test's file when both tests run
  // with the same folder.
  EXPECT_EQ(digest_of(lines, "video"), "813a38ee9079442007ba53fd773f2f4f9e668348f1e42b63bfc6a927a4ce539b")
      << lines.size();
}

}  // namespace
}  // namespace tessary::managed
