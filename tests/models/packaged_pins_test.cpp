// The two packaged pin documents against the values their repositories
// publish: every pin that is set has the digest, size and revision forms the
// downloads rely on, names only files a loader reads, and equals the
// published value exactly; a model left unpinned has nothing set at all.
#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "models/model_pins.hpp"
#include "models/upscale_distribution.hpp"

namespace tessary::models {
namespace {

// An expected file, for the network weights and the upscale artifacts alike. The size is not
// optional here, so a pin whose size is unset can never equal it.
struct Published {
  std::string name;
  std::uint64_t size;
  std::string sha256;
};

// What one entry of the pin document must hold. The files stand in the document's order, because
// the test compares them index by index.
struct PublishedModel {
  std::string entry;  // where the document keeps it
  std::string model_id;
  std::string revision;  // empty: left unpinned
  std::vector<Published> files;
};

const std::string PREPROCESSOR_DIGEST = "d41175c0d889477ca8fc67191e540faef14baf6275157b3fdecf78469e6bbf84";

// Built at the first call and kept for the rest of the run, so tests can hold references into it.
// A new pin needs a row here and, for a new kind, a file list in loader_files.
const std::vector<PublishedModel>& local_models() {
  static const std::vector<PublishedModel> table = {
      {"subject.fast",
       "ZhengPeng7/BiRefNet_lite",
       "aa62cd87eafb9cc43056d08ef3615a14628b831d",
       {{"model.safetensors", 177634392, "4417d89795250e698c3cb0ae8df15743810065f646f48a694fdfa7ca052d0815"}}},
      {"subject.high",
       "ZhengPeng7/BiRefNet",
       "e2bf8e4460fc8fa32bba5ea4d94b3233d367b0e4",
       {{"model.safetensors", 444473596, "9ab37426bf4de0567af6b5d21b16151357149139362e6e8992021b8ce356a154"}}},
      {"subject.ultra",
       "ZhengPeng7/BiRefNet_HR",
       "a7a562f6fd16021180f2f4348f4de003a2d3d1e1",
       {{"model.safetensors", 444473596, "9d678bafec0b0019fbb073b7fd02f05ede25dc4b15254f23b2fb0be333200c0d"}}},
      {"depth.small",
       "depth-anything/Depth-Anything-V2-Small-hf",
       "5426e4f0f36572d16453bbda7a8389317b1bef99",
       {{"config.json", 950, "c56698d3643dde1f83ea2212759e6b31a22b8f827246a36dd007ee8a22b3ff75"},
        {"preprocessor_config.json", 775, PREPROCESSOR_DIGEST},
        {"model.safetensors", 99173660, "3152477ce0d8d6978d76b995120de97cb5b928701fd0f817769f59e249a16b70"}}},
      {"depth.base",
       "depth-anything/Depth-Anything-V2-Base-hf",
       "b1958afc87fb45a9e3746cb387596094de553ed8",
       {{"config.json", 953, "1f616484953fbbddcc14da69ab81ef834fd58c11be04fa2f2eecf5696b2f7389"},
        {"preprocessor_config.json", 775, PREPROCESSOR_DIGEST},
        {"model.safetensors", 389916980, "9996d15c334d264cfcc29f4318d7d3789a006ecc444782c2fb82f7eaa1acb8bf"}}},
      // Its config.json has one published source only: left unpinned.
      {"depth.large", "depth-anything/Depth-Anything-V2-Large-hf", "", {}},
      {"lineart",
       "lllyasviel/Annotators",
       "982e7edaec38759d914a963c48c4726685de7d96",
       {{"sk_model.pth", 17173511, "c686ced2a666b4850b4bb6ccf0748031c3eda9f822de73a34b8979970d90f0c6"}}},
      {"face",
       "opencv/opencv_zoo",
       "f12e12798e8314f7c074a6656816c048dcc95b7a",
       {{"face_detection_yunet_2023mar.onnx", 232589,
         "8f2383e4dd3cfbb4553ea8718107fc0423210dc964f9f4280604804ed2552fa4"}}},
  };
  return table;
}

// The files each loader reads, and nothing else.
const std::map<std::string, std::vector<std::string>>& loader_files() {
  // Keyed by the part of an entry before its dot, so depth.small and depth.base share one list.
  // The order counts, since the test compares whole vectors.
  static const std::map<std::string, std::vector<std::string>> files = {
      {"subject", {"model.safetensors"}},
      {"depth", {"config.json", "preprocessor_config.json", "model.safetensors"}},
      {"lineart", {"sk_model.pth"}},
      {"face", {"face_detection_yunet_2023mar.onnx"}},
  };
  return files;
}

// True for exactly length characters of 0-9 and a-f. Capitals fail, and so does an empty text
// where 40 or 64 characters are asked for.
bool lower_hex(const std::string& text, std::size_t length) {
  return text.size() == length &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Finds the pin for an entry: depth.base splits into depth and base, base has the index 1, and the
// result is pins.depth[1]. The reference points into the caller's pins, which must outlive it.
const ModelPin& pin_at(const ModelPins& pins, const std::string& entry) {
  static const std::map<std::string, std::size_t> index = {{"fast", 0},  {"high", 1}, {"ultra", 2},
                                                           {"small", 0}, {"base", 1}, {"large", 2}};
  // The two names without a dot must return before the split: find would give npos, npos + 1 wraps
  // to 0, and index.at would throw for the whole word lineart.
  if (entry == "lineart") return pins.lineart;
  if (entry == "face") return pins.face;
  const std::string kind = entry.substr(0, entry.find('.'));
  const std::size_t at = index.at(entry.substr(entry.find('.') + 1));
  // Whatever is not subject counts as depth here, so a third kind with sizes needs its own branch.
  return kind == "subject" ? pins.subject[at] : pins.depth[at];
}

TEST(PackagedPins, LocalModelsCarryThePublishedValues) {
  const ModelPins pins = read_model_pins(packaged_model_pins_path());
  for (const PublishedModel& model : local_models()) {
    SCOPED_TRACE(model.entry);
    const ModelPin& pin = pin_at(pins, model.entry);
    EXPECT_EQ(pin.model_id, model.model_id);
    EXPECT_EQ(pin.revision, model.revision);
    // Without a dot, find gives npos and substr keeps the whole text, so lineart and face look
    // themselves up.
    const std::vector<std::string>& allowed = loader_files().at(model.entry.substr(0, model.entry.find('.')));
    std::vector<std::string> names;
    for (const PinnedFile& file : pin.files) names.push_back(file.name);
    // Checked before the unpinned case branches off, so depth.large must list its three file names
    // too, though without sizes or digests.
    EXPECT_EQ(names, allowed);
    if (model.revision.empty()) {
      // Unpinned: nothing half filled in, so nothing is ever fetched.
      EXPECT_FALSE(pin.complete());
      for (const PinnedFile& file : pin.files) {
        EXPECT_FALSE(file.size.has_value()) << file.name;
        EXPECT_TRUE(file.sha256.empty()) << file.name;
      }
      continue;
    }
    EXPECT_TRUE(lower_hex(pin.revision, 40));
    EXPECT_TRUE(pin.complete());
    // A short list ends the test here, before the loop indexes pin.files; the comparison of names
    // above only records a failure and goes on.
    ASSERT_EQ(pin.files.size(), model.files.size());
    for (std::size_t i = 0; i < model.files.size(); ++i) {
      const PinnedFile& file = pin.files[i];
      EXPECT_EQ(file.name, model.files[i].name);
      // The expected size is wrapped in an optional so that an unset pin size shows as a mismatch
      // instead of being read.
      EXPECT_EQ(file.size, std::optional<std::uint64_t>(model.files[i].size)) << file.name;
      EXPECT_TRUE(lower_hex(file.sha256, 64)) << file.name;
      EXPECT_EQ(file.sha256, model.files[i].sha256) << file.name;
    }
  }
  // The face model is the one file taken from the large-file host, by its
  // path in the repository; every other comes from the hub by its name.
  EXPECT_EQ(pins.face.source, ModelSource::github_media);
  // files[0] exists at this point, since the loop above ends the test unless the face pin holds
  // its one file.
  EXPECT_EQ(pins.face.files[0].repository_path(), "models/face_detection_yunet/face_detection_yunet_2023mar.onnx");
  for (const auto* pin : {&pins.subject[0], &pins.subject[1], &pins.subject[2], &pins.depth[0], &pins.depth[1],
                          &pins.depth[2], &pins.lineart}) {
    EXPECT_EQ(pin->source, ModelSource::model_hub) << pin->model_id;
    for (const PinnedFile& file : pin->files) EXPECT_EQ(file.repository_path(), file.name);
  }
}

TEST(PackagedPins, UpscaleCatalogueCarriesThePublishedValues) {
  const std::string revision = "a00d55fee90e0f9435d5eaa86e76700df8199af8";
  // The first of each pair is the param file and the second the bin file, the order in which the
  // manifest's artifacts are indexed below.
  const std::map<std::string, std::pair<Published, Published>> published = {
      {"upscayl-lite-4x",
       {{"upscayl-lite-4x.param", 5019, "22174924330297357434ad21ed0af7f4b820008d2a502b492754d130d4142714"},
        {"upscayl-lite-4x.bin", 2435272, "85ee266b632a765a725425ba6a5620c088c8aa2939a03063b2d83b3462724cc1"}}},
      {"upscayl-standard-4x",
       {{"upscayl-standard-4x.param", 116029, "35330ececcea33b6c397a72548e788d5d53becee4734c50b7fada36e89f10a86"},
        {"upscayl-standard-4x.bin", 33424520, "713ee713b0353afaa27976f0563a64a5043bd70b9bd8936c2e26e25ebcdbcddf"}}},
      {"digital-art-4x",
       {{"digital-art-4x.param", 30290, "2b8fb6e0ae4d2d85704ca08c119a2f5ea40add4f2ecd512eb7f4cd44b6127ed4"},
        {"digital-art-4x.bin", 8943500, "fe01c269cfd10cdef8e018ab66ebe750cf79c7af4d1f9c16c737e1295229bacc"}}},
      {"high-fidelity-4x",
       {{"high-fidelity-4x.param", 108039, "4576ed5c2fc5fa250d3c3d585ef02248f26abdfc1867088078f501fe71e5d61e"},
        {"high-fidelity-4x.bin", 33424520, "8a135402b4f39286121b76abb47601a6b7b7e8d4f3e999a5aaa45ed277824fb4"}}},
  };
  const UpscaleManifest& manifest = MODEL_MANIFEST();
  EXPECT_EQ(manifest.source_revision, revision);
  // Equal counts together with the lookup below rule out an unknown or a missing model, as long as
  // the manifest's ids are distinct.
  ASSERT_EQ(manifest.models.size(), published.size());
  for (const CatalogueModel& model : manifest.models) {
    SCOPED_TRACE(model.id);
    const auto found = published.find(model.id);
    ASSERT_NE(found, published.end());
    ASSERT_EQ(model.artifacts.size(), 2U);
    // Pairs of pointers let one body check both artifacts without copying them; they point into
    // the manifest and the table, which outlive the loop.
    for (const auto& [artifact, expected] : {std::pair{&model.artifacts[0], &found->second.first},
                                             std::pair{&model.artifacts[1], &found->second.second}}) {
      EXPECT_EQ(artifact->filename, expected->name);
      EXPECT_EQ(artifact->size, std::optional<std::uint64_t>(expected->size));
      EXPECT_TRUE(lower_hex(artifact->sha256, 64)) << artifact->filename;
      EXPECT_EQ(artifact->sha256, expected->sha256);
      // Built from the revision above, so an address that names a branch or another commit fails
      // even when the digest agrees.
      EXPECT_EQ(artifact->url, "https://raw.githubusercontent.com/upscayl/upscayl/" + revision + "/resources/models/" +
                                   expected->name);
    }
  }
}

}  // namespace
}  // namespace tessary::models
