/*
 * Checks how a Compositor's wired inputs are matched to its layers, how its code versions are
 * composed and which sources count as files to hash. The helpers turn short layer lists into a
 * real CompositorState and make image values known by their digest, so a binding case reads as
 * digests going in and a map of layer to digest coming out. A binding has two halves that are
 * compared together: what each layer received and which layers stayed unresolved.
 */
#include "nodes/compositor_nodes.hpp"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/value_json.hpp"
#include "creative/compositor_state.hpp"
#include "nodes/catalogue.hpp"

namespace tessary::nodes {
namespace {

using core::Json;
using core::Value;
using creative::CompositorState;

// The digest is the given name rather than a hash of pixels, which is enough because the
// assertions compare digests.
Value picture(const std::string& digest) {
  image_io::ImageResult image;
  image.path = "/pictures/" + digest + ".npy";
  image.content_sha256 = digest;
  image.width = 8;
  image.height = 8;
  return image.to_value();
}

// Layers bottom first; each entry is {id, kind or adjustment type}.
CompositorState stack(const std::vector<std::pair<std::string, std::string>>& layers) {
  Json list = Json::array();
  // Two words are shorthands: "alpha_convert" becomes an adjustment layer of that type and
  // "driven" a text layer with input_driven set. Any other word is used as the layer kind itself.
  for (const auto& [id, kind] : layers) {
    if (kind == "alpha_convert") {
      list.push_back({{"layer_id", id}, {"kind", "adjustment"}, {"adjustment", {{"type", "alpha_convert"}}}});
    } else if (kind == "driven") {
      list.push_back({{"layer_id", id}, {"kind", "text"}, {"text", {{"input_driven", true}}}});
    } else {
      list.push_back({{"layer_id", id}, {"kind", kind}});
    }
  }
  return CompositorState::from_dict({{"version", 5}, {"canvas", {{"width", 8}, {"height", 8}}}, {"layers", list}});
}

// Which digest each layer received.
std::map<std::string, std::string> digests(const LayerBinding& binding) {
  std::map<std::string, std::string> out;
  for (const auto& [id, image] : binding.images) out[id] = image.content_sha256;
  return out;
}

TEST(BindWiredLayers, DigestsThenPositionsThenLeftovers) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> layers;
    Json sources;
    std::vector<std::string> images;
    std::map<std::string, std::string> bound;
    std::vector<std::string> unresolved;
  };
  // Images go to layers from the top down: with low below top and images d1, d2, top gets d1 and
  // low gets d2. Layers sharing an edge count as one taker, so in that case other, the topmost,
  // takes d1 and the pair takes d2. Unresolved ids come back bottom first, as in {a, b}.
  const std::vector<Case> cases = {
      {"topmost takes the first image",
       {{"low", "image"}, {"top", "image"}},
       Json::object(),
       {"d1", "d2"},
       {{"top", "d1"}, {"low", "d2"}},
       {}},
      {"a stored digest wins over position",
       {{"low", "image"}, {"top", "image"}},
       {{"top", {{"content_sha256", "d2"}}}},
       {"d1", "d2"},
       {{"top", "d2"}, {"low", "d1"}},
       {}},
      {"layers on one edge share one image",
       {{"low", "image"}, {"top", "image"}, {"other", "image"}},
       {{"low", {{"edge_id", "e1"}}}, {"top", {{"edge_id", "e1"}}}},
       {"d1", "d2"},
       {{"other", "d1"}, {"low", "d2"}, {"top", "d2"}},
       {}},
      {"three layers and one image",
       {{"a", "image"}, {"b", "image"}, {"c", "image"}},
       Json::object(),
       {"d1"},
       {{"c", "d1"}},
       {"a", "b"}},
      {"linked layers are not wired; alpha converts are",
       {{"file", "image"}, {"conv", "alpha_convert"}, {"text", "text"}},
       {{"file", {{"kind", "linked"}, {"path", "/nowhere.png"}}}},
       {"d1", "d2"},
       {{"conv", "d1"}},
       {}},
      {"an unbound alias is unresolved too",
       {{"low", "image"}, {"top", "image"}},
       {{"low", {{"edge_id", "e1"}}}, {"top", {{"edge_id", "e1"}}}},
       {},
       {},
       {"low", "top"}},
  };
  for (const Case& c : cases) {
    std::vector<Value> incoming;
    for (const std::string& digest : c.images) incoming.push_back(picture(digest));
    const LayerBinding binding = bind_wired_layers(stack(c.layers), c.sources, incoming);
    EXPECT_EQ(digests(binding), c.bound) << c.name;
    EXPECT_EQ(binding.unresolved, c.unresolved) << c.name;
  }
}

TEST(BindWiredLayers, RefusesAnythingButImages) {
  const CompositorState state = stack({{"a", "image"}});
  const std::vector<std::vector<Value>> refused = {
      {Value("a text")},
      {picture("d1"), Value(core::List{picture("d2")})},  // nested lists
      {Value(core::Mapping{})},
  };
  // The second list starts with a valid image, so it shows that one bad entry rejects the whole
  // call.
  for (const auto& incoming : refused) {
    try {
      bind_wired_layers(state, Json::object(), incoming);
      ADD_FAILURE() << "bound";
    } catch (const TypeError& error) {
      EXPECT_STREQ(error.what(), "Every Compositor input must be an image");
    }
  }
}

// Texts run the other way from images: the lowest input_driven layer takes the first one. The
// plain text layer uses up no text, so "two" reaches second and third stays unresolved.
TEST(BindWiredTexts, InputDrivenLayersTakeTextsInStackOrder) {
  const CompositorState state = stack({{"first", "driven"}, {"plain", "text"}, {"second", "driven"}, {"third", "driven"}});
  const TextBinding binding = bind_wired_texts(state, {Value("one"), Value("two")});
  EXPECT_EQ(binding.texts, (std::map<std::string, std::string>{{"first", "one"}, {"second", "two"}}));
  EXPECT_EQ(binding.unresolved, std::vector<std::string>{"third"});
  try {
    bind_wired_texts(state, {Value("one"), picture("d1")});
    ADD_FAILURE() << "bound";
  } catch (const TypeError& error) {
    EXPECT_STREQ(error.what(), "Every Compositor text input must be text");
  }
}

TEST(CompositorDeclarations, VersionsNameTheWholeCompositorCode) {
  const std::string version = compositor_version();
  ASSERT_EQ(version.rfind("plugin-", 0), 0u);
  const std::string digest = version.substr(7, 64);
  EXPECT_EQ(digest.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(version.substr(71, 9), "-6-paint-");
  // The parts add up to 124 characters. Prefix and digest fill the first 7 + 64 = 71, which is why
  // the cuts start at 71; the Scribble version shares both halves and puts "-1" between them.
  EXPECT_EQ(version.size(), 7 + 64 + 9 + 16 + 12 + 16u);
  EXPECT_EQ(scribble_version(), "plugin-" + digest + "-1" + version.substr(71));

  const auto registry = build_registry();
  const auto compositor = registry->get(std::string(COMPOSITOR_TYPE));
  EXPECT_EQ(compositor->fields().version, version);
  EXPECT_EQ(compositor->behavior(), graph::Behavior::REDUCE);
  EXPECT_TRUE(compositor->fields().full_size_preview);
  EXPECT_EQ(compositor->fields().storyboard_inputs, graph::StoryboardInputs::IMAGE);
  EXPECT_EQ(registry->get(std::string(SCRIBBLE_TYPE))->behavior(), graph::Behavior::MAP);
  EXPECT_EQ(SCRIBBLE_DEFAULT_STATE()["layers"][0]["layer_id"], PAINT_ID);
}

TEST(CompositorAssetHashes, LinkedFilesOnlyAndMissingOnesFail) {
  const Json state = {{"sources", {{"a", {{"kind", "input"}, {"path", "/nowhere/a.png"}}}}}};
  EXPECT_TRUE(compositor_asset_hashes(core::Mapping{{{"state", core::value_from_json(state)}}}, {}).empty());
  // Apart from the kind this is the state above: a linked source has to be read for its hash, so
  // the missing file throws, while the path of the input source was ignored.
  const Json missing = {{"sources", {{"a", {{"kind", "linked"}, {"path", "/nowhere/a.png"}}}}}};
  EXPECT_THROW(compositor_asset_hashes(core::Mapping{{{"state", core::value_from_json(missing)}}}, {}), OSError);
}

}  // namespace
}  // namespace tessary::nodes
