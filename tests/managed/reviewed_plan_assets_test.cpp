/*
 * Checks that an execution plan is accepted only when its declared input assets match the images
 * or clips that the graph really supplies. The fixture writes a small operation bindings document,
 * and its `check` runs the validation and turns a refusal into text, with an empty string for a
 * pass. Helpers build both sides of the comparison, the plan as JSON and the graph inputs as a
 * mapping, so that a case can spoil one of them. Whole source videos are compared with the file on
 * disk and derived clips with the output of the renderer that a test puts in `render`.
 */
#include "managed/reviewed_plan_assets.hpp"

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/digest.hpp"
#include "core/fraction.hpp"
#include "executor/executor_errors.hpp"
#include "image_io/image_result.hpp"
#include "managed/operation_bindings.hpp"
#include "media/clip.hpp"
#include "support/test_support.hpp"

namespace tessary::managed {
namespace {

using core::Json;
using core::Mapping;
using core::Value;

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  // The stream is a temporary that closes at the end of this statement, so the bytes are on disk
  // before a caller takes their digest or size.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string mp4_bytes(const std::string& body) {
  // The length of 12 is needed because the text starts with zero bytes, and without it the string
  // would end at the first one. The literal is split after `\x18` because the `f` of `ftyp` is a
  // hexadecimal digit and would be read as part of the escape.
  return std::string(
             "\0\0\0\x18"
             "ftypisom",
             12) +
         body;
}

// The digest is taken from the name, so images with different names never match each other. The
// path is just a label, as no file is written there.
image_io::ImageResult stored_image(const std::string& name) {
  image_io::ImageResult image;
  image.path = "/store/" + name + ".npy";
  image.content_sha256 = core::sha256_hex(name);
  image.width = 64;
  image.height = 48;
  image.name = name;
  return image;
}

// The path, size and modification time of an original file are what set this apart from a stored
// image. The digest stays that of the name, so a plan may identify such an image by path or size
// as well as by digest.
image_io::ImageResult source_image(const std::string& name) {
  image_io::ImageResult image = stored_image(name);
  image.path = "/photos/" + name + ".png";
  image.source_size = 1234;
  image.source_mtime_ns = 5;
  return image;
}

Value images(const std::vector<image_io::ImageResult>& list) {
  core::List out;
  for (const auto& image : list) out.push_back(image.to_value());
  return Value(std::move(out));
}

// The image is identified by digest alone. Cases that need a path or a byte size add it
// afterwards.
Json declaration(const std::string& field, const image_io::ImageResult& image) {
  return Json{{"field_name", field}, {"content_type", "image/png"}, {"content_sha256", image.content_sha256}};
}

// A plan declaring `assets`, with their provider input entries.
Json plan_with(const std::string& operation, const std::string& node_type, const Json& assets) {
  Json inputs{{"prompt", "p"}};
  for (const Json& asset : assets) {
    // Malformed assets are let through without a provider entry, because some cases put a plain
    // string in the list and the validation, not this helper, has to refuse it.
    if (asset.is_object() && asset.contains("field_name") && asset["field_name"].is_string()) {
      inputs[asset["field_name"].get<std::string>()] = Json{{"asset_ref", asset["field_name"]}};
    }
  }
  return Json{{"node_type", node_type},
              {"operation", {{"id", operation}, {"schema_version", 1}}},
              {"input_assets", assets},
              {"provider_inputs", inputs}};
}

class PlanAssets : public testing::Test {
 protected:
  // The members are built before this body runs, so `bindings` is given the directory while the
  // document is not yet in it. The tests therefore depend on the document being read later, when a
  // plan is checked.
  PlanAssets() {
    Json operations = Json::object();
    const auto add = [&](const std::string& id, const std::string& shape, Json extra = Json::object()) {
      Json binding{{"schema_version", 1}, {"input_shape", shape}, {"bindings", Json::array()}};
      binding.update(extra);
      operations[id] = binding;
    };
    add("upscale", "source_video_and_upscale_settings");
    // The maximum counts the source image as well as the references, so 10 here leaves room for
    // nine references.
    add("edit_refs", "prompt_source_and_references", {{"maximum_reference_images", 10}});
    add("text_refs", "prompt_references_and_image_settings", {{"maximum_reference_images", 10}});
    add("video_refs", "prompt_references_and_video_settings", {{"maximum_reference_images", 9}});
    add("masked", "prompt_source_and_mask");
    add("plain", "prompt_source_and_priced_megapixels");
    add("start_end", "prompt_start_end_and_video_settings");
    add("agent", "prompt_system_references_and_openai_text_settings", {{"maximum_reference_images", 16}});
    test::spit_with_parents(dir.path() / OPERATION_BINDINGS_DOCUMENT,
                            core::to_compact_json(Json{{"schema_version", 1}, {"operations", operations}}));
  }

  // The failure of the check, as "category: message", or "" when it passes.
  std::string check(const Json& plan, const Mapping& inputs, graph::ReviewedPlanRole role = {},
                    bool video = false) const {
    try {
      // `render` is read at each call, so a test can change the renderer between two checks.
      validate_canonical_execution_assets(bindings, plan, inputs, {.role = role, .source_video = video}, render);
    } catch (const executor::ExecutionShapeError& error) {
      // The error has to carry the plan's node type, not the id of the operation. Other exception
      // types are not caught here, so an error that the validation should have turned into a
      // refusal fails the test.
      EXPECT_EQ(error.operation(), plan.value("node_type", ""));
      return error.validation_category() + ": " + error.message();
    }
    return "";
  }

  test::TempDir dir{"plan-assets"};
  OperationBindings bindings{dir.path()};
  // It stays empty unless a test sets it, which the image tests do not need to do.
  PlanClipRenderer render;
};

// The part before the colon is the category that `check` puts in front of the message. Many
// different faults share this text, so the name printed with a failing row is what identifies it.
constexpr const char* ASSETS =
    "input_shape: Canonical execution plan input assets do not match the resolved graph input";
constexpr const char* VIDEO_MISMATCH =
    "input_shape: Canonical execution plan video input does not match the resolved clip";
constexpr const char* BAD_REFERENCES = "reference_declaration: Canonical execution plan reference inputs are invalid";

// The file must already exist, since its digest is taken now and stays in the clip even if the
// file changes later. With a time base of 1/1000, the default 2000 ticks last two seconds.
media::Clip clip_of(const std::filesystem::path& file, std::int64_t ticks = 2000) {
  media::MediaSource::Fields fields;
  fields.path = file;
  fields.content_sha256 = core::sha256_hex(test::slurp(file));
  fields.video_time_base = core::Rational(1, 1000);
  fields.duration_ticks = ticks;
  fields.width = 64;
  fields.height = 36;
  fields.fps = core::Rational(25);
  return media::source_clip(media::MediaSource(fields), "clip");
}

Json video_plan(const std::filesystem::path& file, const std::string& digest, std::int64_t size) {
  return plan_with("upscale", "video_fal_upscale",
                   Json::array({{{"field_name", "source_video"},
                                 {"content_type", "video/mp4"},
                                 {"content_sha256", digest},
                                 {"source_path", file.string()},
                                 {"byte_size", size}}}));
}

TEST_F(PlanAssets, SourceVideosAreComparedAsTheFileNowOnDisk) {
  const std::filesystem::path source = dir.path() / "source.mp4";
  const std::string bytes = mp4_bytes("frames");
  write_file(source, bytes);
  const media::Clip full = clip_of(source);
  // This keeps the first of the two seconds, and the joined clip plays the source twice. Neither
  // equals the source file any more, so both have to be rendered before they can be compared.
  const media::Clip trimmed = media::trim_clip(full, core::Rational(0), core::Rational(1));
  const media::Clip joined = media::concat_clips({full, full});
  // The renderer writes each derived clip once, named by its digest.
  std::vector<std::string> rendered;
  render = [&](const media::Clip& clip) {
    const std::filesystem::path out = dir.path() / "renders" / (clip.content_sha256() + ".mp4");
    // An existing output is reused, so the render made for the plan and the one made during the
    // check have the same path, bytes and digest.
    if (!std::filesystem::exists(out)) write_file(out, mp4_bytes("render " + clip.item_id()));
    rendered.push_back(clip.item_id());
    return media::VideoArtifact{.path = out, .content_sha256 = core::sha256_hex(test::slurp(out))};
  };
  // The test renders the clip itself first, to learn the path, digest and size that a correct plan
  // has to declare.
  const auto render_of = [&](const media::Clip& clip) { return render(clip); };
  const std::string digest = core::sha256_hex(bytes);
  const auto size = static_cast<std::int64_t>(bytes.size());
  const auto inputs = [](const media::Clip& clip) {
    Mapping out;
    out.set("video", clip.to_value());
    return out;
  };

  EXPECT_EQ(check(video_plan(source, digest, size), inputs(full), {}, true), "");
  EXPECT_TRUE(rendered.empty()) << "a whole source file is compared directly";
  for (const media::Clip& derived : {trimmed, joined}) {
    const media::VideoArtifact artifact = render_of(derived);
    const auto rendered_size = static_cast<std::int64_t>(std::filesystem::file_size(artifact.path));
    EXPECT_EQ(check(video_plan(artifact.path, artifact.content_sha256, rendered_size), inputs(derived), {}, true), "");
    // The plan describes the source file correctly, but the clip is only derived from it, so the
    // declaration must still be refused.
    EXPECT_EQ(check(video_plan(source, digest, size), inputs(derived), {}, true), VIDEO_MISMATCH)
        << "not the source file";
  }

  struct Case {
    const char* name;
    std::function<void(Json&)> edit;
  };
  // Each edit spoils one thing in a plan that would otherwise pass. The size as text has the right
  // digits but the wrong JSON type, and the doubled declaration is refused even though both copies
  // are correct.
  const std::vector<Case> cases = {
      {"size as text", [&](Json& p) { p["input_assets"][0]["byte_size"] = std::to_string(size); }},
      {"size off by one", [&](Json& p) { p["input_assets"][0]["byte_size"] = size + 1; }},
      {"QuickTime declared", [](Json& p) { p["input_assets"][0]["content_type"] = "video/quicktime"; }},
      {"other digest", [](Json& p) { p["input_assets"][0]["content_sha256"] = std::string(64, 'a'); }},
      {"other path", [](Json& p) { p["input_assets"][0]["source_path"] = "/elsewhere.mp4"; }},
      {"other field", [](Json& p) { p["input_assets"][0]["field_name"] = "source_image"; }},
      {"entry not a reference", [](Json& p) { p["provider_inputs"]["source_video"] = "source_video"; }},
      {"two declarations", [](Json& p) { p["input_assets"].push_back(p["input_assets"][0]); }},
      {"no declaration", [](Json& p) { p["input_assets"] = Json::array(); }},
  };
  for (const Case& c : cases) {
    // A fresh plan for each row keeps the edits from adding up.
    Json plan = video_plan(source, digest, size);
    c.edit(plan);
    EXPECT_EQ(check(plan, inputs(full), {}, true), VIDEO_MISMATCH) << c.name;
  }
  EXPECT_EQ(check(video_plan(source, digest, size), Mapping(), {}, true), VIDEO_MISMATCH) << "no clip";
  // A text value under the right name must be refused as a mismatch, not fail with some other
  // error.
  Mapping not_a_clip;
  not_a_clip.set("video", Value("clip.mp4"));
  EXPECT_EQ(check(video_plan(source, digest, size), not_a_clip, {}, true), VIDEO_MISMATCH);

  // Bytes changed after the review, same path and size.
  std::string changed = bytes;
  // The file stays 18 bytes long, 12 of header and 6 of body, and the plan and the clip still
  // agree on the old digest. Only reading the file again reveals the change.
  changed.back() = 'X';
  write_file(source, changed);
  EXPECT_EQ(check(video_plan(source, digest, size), inputs(full), {}, true), VIDEO_MISMATCH);
  // A missing file, a renderer that fails, no renderer at all.
  std::filesystem::remove(source);
  EXPECT_EQ(check(video_plan(source, digest, size), inputs(full), {}, true), VIDEO_MISMATCH);
  // The renderer's own error must come out as the ordinary mismatch. If it passed through, `check`
  // would not catch it.
  render = [](const media::Clip&) -> media::VideoArtifact { throw RuntimeError("FFmpeg failed"); };
  EXPECT_EQ(check(video_plan(source, digest, size), inputs(trimmed), {}, true), VIDEO_MISMATCH);
  // An empty renderer has to be noticed before it is called, and the result is again the ordinary
  // mismatch.
  render = nullptr;
  EXPECT_EQ(check(video_plan(source, digest, size), inputs(trimmed), {}, true), VIDEO_MISMATCH);
}

TEST_F(PlanAssets, ImageDeclarationsMustNameExactlyTheResolvedRoles) {
  const image_io::ImageResult source = source_image("photo");
  const image_io::ImageResult stored = stored_image("stored");
  const image_io::ImageResult mask = stored_image("mask");
  Mapping with_mask;
  with_mask.set("image", stored.to_value());
  with_mask.set("mask", mask.to_value());
  Mapping plain;
  plain.set("image", stored.to_value());
  Mapping backed;
  backed.set("image", source.to_value());

  struct Case {
    const char* name;
    std::string operation;
    Json assets;
    // This is a reference, so the mappings above must outlive the list of cases.
    const Mapping& inputs;
    std::string expected;
  };
  // There is no digest here, so the path alone identifies the image. The declared JPEG type passes
  // although the path ends in `.png`, so the type is not compared with the file name.
  const Json by_path{
      {"field_name", "source_image"}, {"content_type", "image/jpeg"}, {"source_path", source.path.string()}};
  Json stored_by_path = by_path;
  stored_by_path["source_path"] = stored.path.string();
  Json sized = declaration("source_image", source);
  // 1234 is the size that `source_image` records, so this declaration agrees with the image.
  sized["byte_size"] = 1234;
  Json stored_sized = declaration("source_image", stored);
  // A stored image has no original file to measure, so a declared size is refused for it, even
  // zero.
  stored_sized["byte_size"] = 0;
  Json gif = declaration("source_image", stored);
  gif["content_type"] = "image/gif";
  Json empty_path = declaration("source_image", stored);
  // An empty path counts as no path at all, and the digest still identifies the image. A path with
  // text in it is refused for a stored image.
  empty_path["source_path"] = "";
  // The mask rows work in both directions: a connected mask must be declared, and a declared mask
  // must be connected.
  const std::vector<Case> cases = {
      {"source and mask", "masked", {declaration("source_image", stored), declaration("mask", mask)}, with_mask, ""},
      {"undeclared mask", "masked", {declaration("source_image", stored)}, with_mask, ASSETS},
      {"declared mask, none connected",
       "masked",
       {declaration("source_image", stored), declaration("mask", mask)},
       plain,
       ASSETS},
      {"source-backed by path", "plain", {by_path}, backed, ""},
      {"source-backed with its size", "plain", {sized}, backed, ""},
      {"stored by path", "plain", {stored_by_path}, plain, ASSETS},
      {"stored with a size", "plain", {stored_sized}, plain, ASSETS},
      {"empty path passes", "plain", {empty_path}, plain, ""},
      {"not an image type", "plain", {gif}, plain, ASSETS},
      {"declared twice",
       "plain",
       {declaration("source_image", stored), declaration("source_image", stored)},
       plain,
       ASSETS},
      {"other digest", "plain", {declaration("source_image", source)}, plain, ASSETS},
      {"not an object", "plain", {"source_image"}, plain, ASSETS},
      {"nothing declared", "plain", Json::array(), plain, ASSETS},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(check(plan_with(c.operation, "image_to_image", c.assets), c.inputs), c.expected) << c.name;
  }
  Json not_a_list = plan_with("plain", "image_to_image", Json::array({declaration("source_image", stored)}));
  // The single declaration is correct in itself, but it stands where a list is required.
  not_a_list["input_assets"] = declaration("source_image", stored);
  EXPECT_EQ(check(not_a_list, plain), ASSETS);
  Json unreferenced = plan_with("plain", "image_to_image", Json::array({declaration("source_image", stored)}));
  // The declaration matches the image, but the provider input points to another asset, so the
  // provider would not receive what was declared.
  unreferenced["provider_inputs"]["source_image"] = Json{{"asset_ref", "mask"}};
  EXPECT_EQ(check(unreferenced, plain), ASSETS);
}

TEST_F(PlanAssets, ReferenceLimitsEndImagesAndTextAgentImages) {
  const image_io::ImageResult source = stored_image("source");
  const auto references = [](int count) {
    std::vector<image_io::ImageResult> out;
    for (int i = 0; i < count; ++i) out.push_back(stored_image("reference" + std::to_string(i)));
    return out;
  };
  // The main image comes first when there is one, and the references follow, numbered from zero in
  // the order in which `references` makes them.
  const auto declared = [&](const std::string& main, int count, bool with_main) {
    Json assets = Json::array();
    if (with_main) assets.push_back(declaration(main, source));
    const auto list = references(count);
    for (int i = 0; i < count; ++i) assets.push_back(declaration("reference_image_" + std::to_string(i), list[i]));
    return assets;
  };
  const auto inputs = [&](const std::string& port, int count, bool with_main) {
    Mapping out;
    if (with_main) out.set("image", source.to_value());
    out.set(port, images(references(count)));
    return out;
  };
  // With this role the main image is declared as `start_image` instead of `source_image`.
  const graph::ReviewedPlanRole video_role{.main_image = graph::PlanMainImage::START_IMAGE};
  struct Case {
    const char* name;
    std::string operation;
    std::string port;
    int references;
    bool main;
    graph::ReviewedPlanRole role;
    std::string expected;
  };
  // With a maximum of 10, nine references pass and ten fail even without a source, as one place
  // stays kept for it. The video operation keeps no such place: its maximum of 9 allows a start
  // image with eight references, or nine references alone. Zero references pass only with the
  // image settings shape.
  const std::vector<Case> cases = {
      {"nine with a required source", "edit_refs", "reference", 9, true, {}, ""},
      {"ten with a required source", "edit_refs", "reference", 10, true, {}, BAD_REFERENCES},
      {"required source missing", "edit_refs", "reference", 1, false, {}, BAD_REFERENCES},
      {"required minimum of one", "edit_refs", "reference", 0, true, {}, BAD_REFERENCES},
      {"nine without a source", "text_refs", "reference", 9, false, {}, ""},
      {"ten without a source", "text_refs", "reference", 10, false, {}, BAD_REFERENCES},
      {"none with image settings", "text_refs", "reference", 0, false, {}, ""},
      {"start and eight video references", "video_refs", "references", 8, true, video_role, ""},
      {"start and nine video references", "video_refs", "references", 9, true, video_role, BAD_REFERENCES},
      {"nine video references alone", "video_refs", "references", 9, false, video_role, ""},
      {"no video reference", "video_refs", "references", 0, false, video_role, BAD_REFERENCES},
  };
  for (const Case& c : cases) {
    const std::string main = c.role.main_image == graph::PlanMainImage::START_IMAGE ? "start_image" : "source_image";
    // The plan and the inputs are built from the same counts, so they always agree and a refusal
    // can only come from the reference rules.
    EXPECT_EQ(check(plan_with(c.operation, "n", declared(main, c.references, c.main)),
                    inputs(c.port, c.references, c.main), c.role),
              c.expected)
        << c.name;
  }
  // A mask beside references.
  Mapping masked = inputs("reference", 1, true);
  masked.set("mask", stored_image("mask").to_value());
  // The mask is not declared either, yet the expected message is the one about references, so that
  // rule decides before the declarations are compared.
  EXPECT_EQ(check(plan_with("edit_refs", "n", declared("source_image", 1, true)), masked), BAD_REFERENCES);

  // An end image needs an operation that takes one.
  Mapping ends;
  ends.set("image", source.to_value());
  ends.set("end_image", stored_image("end").to_value());
  // Both images are declared correctly, so the second check below can fail only because its
  // operation takes no end image.
  const Json both = Json::array({declaration("start_image", source), declaration("end_image", stored_image("end"))});
  EXPECT_EQ(check(plan_with("start_end", "n", both), ends, video_role), "");
  EXPECT_EQ(check(plan_with("plain", "n", both), ends, video_role),
            "reference_declaration: Canonical execution plan does not support an end image");

  // A Text Agent's images are its references, in order.
  const graph::ReviewedPlanRole agent{.text_agent = true};
  Mapping three;
  three.set("image", images(references(3)));
  // The main name is left empty because no main image is declared: every image in the list counts
  // as a reference, the first one included.
  EXPECT_EQ(check(plan_with("agent", "text_agent", declared("", 3, false)), three, agent), "");
  // The third image is connected but not declared. That is a mismatch of assets, not a breach of
  // the reference limits.
  EXPECT_EQ(check(plan_with("agent", "text_agent", declared("", 2, false)), three, agent), ASSETS);
  Mapping lone;
  // A Text Agent expects a list under `image`, so a single image outside a list is refused even
  // when the plan declares it.
  lone.set("image", source.to_value());
  EXPECT_EQ(check(plan_with("agent", "text_agent", declared("", 1, false)), lone, agent),
            "reference_declaration: Canonical execution plan Text Agent image inputs are invalid");
}

}  // namespace
}  // namespace tessary::managed
