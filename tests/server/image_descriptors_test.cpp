// Image descriptors: the writer, the checked reader as a table of returned
// descriptors, the port value conversion and the port choice.
#include "server/image_descriptors.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/path_rules.hpp"
#include "exports/asset_index.hpp"
#include "image_io/image_store.hpp"
#include "nodes/catalogue.hpp"
#include "server/api_error.hpp"
#include "support/image_fixtures.hpp"
#include "support/test_support.hpp"

namespace tessary::server {
namespace {

namespace fs = std::filesystem;
using core::Json;
using image_io::ImageResult;

// Fills a four-channel, 8-bit array with a ramp whose values depend on the position and the seed,
// so images made with different seeds differ in content. For pixels(3, 4, 10), the pixel at x = 3,
// y = 2 is 13, 12, 10, 255. Sums above 255 wrap in the cast. Height comes before width here, the
// reverse of write_rgb_png.
image_io::PixelArray pixels(int height, int width, std::uint8_t seed, std::uint8_t alpha = 255) {
  image_io::PixelArray array(height, width, 8);
  for (int y = 0; y < height; ++y) {
    std::uint8_t* row = array.row(y);
    for (int x = 0; x < width; ++x) {
      row[x * 4 + 0] = static_cast<std::uint8_t>(seed + x);
      row[x * 4 + 1] = static_cast<std::uint8_t>(seed + y);
      row[x * 4 + 2] = seed;
      row[x * 4 + 3] = alpha;
    }
  }
  return array;
}

// Width comes first here. The tests recognise a picture by its dimensions, since every sample has
// the same value of 120.
void write_rgb_png(const fs::path& path, int width, int height) {
  fixtures::PngSpec spec;
  spec.width = width;
  spec.height = height;
  spec.color_type = PNG_COLOR_TYPE_RGB;
  // The cast comes first, so the whole product is computed in std::size_t; a 7 by 5 picture needs
  // 7 * 5 * 3 = 105 samples.
  spec.samples.assign(static_cast<std::size_t>(width) * height * 3, 120);
  fixtures::write_png(path, spec);
}

// Every file below a folder with its size, to show that a read wrote nothing.
std::map<fs::path, std::uintmax_t> listing(const fs::path& root) {
  std::map<fs::path, std::uintmax_t> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // The size of a folder is implementation-defined, so folders are entered as 0. They still
    // count as keys, so a newly created empty folder makes two listings differ.
    out[entry.path()] = entry.is_regular_file() ? entry.file_size() : 0;
  }
  return out;
}

// Gives each test a temporary profile with one stored record in it. The table test calls SetUp
// again for every case, so any member added here must be fully reassigned in SetUp, or state from
// one case leaks into the next.
class ImageDescriptors : public ::testing::Test {
 public:
  // The steps build on each other: the folder comes first, then the paths inside it, then the
  // store opened on paths_.images, and last the record persisted through that store.
  void SetUp() override {
    temp_ = std::make_unique<test::TempDir>();
    fs::create_directories(temp_->path() / "project");
    paths_ = storage::TessaryPaths::create(temp_->path() / "profile", {}, {}, false,
                                           storage::ResourceLayout{temp_->path() / "project", false});
    store_ = std::make_unique<image_io::ImageStore>(paths_.images);
    // The checks below rely on these facts: 4 wide and 3 high, no alpha, the name "shot", and a
    // profile, which lets them dereference icc_path without testing it first.
    stored_ = store_->persist(pixels(3, 4, 10), {.icc = fixtures::icc_profile(), .has_alpha = false, .name = "shot"});
    // This is a sibling of the project and profile folders, so files here lie outside the image
    // roots yet still under temp_, where listing() sees them.
    outside_ = temp_->path() / "outside";
    fs::create_directories(outside_);
  }

  // Public: the table's cases edit the profile.
  std::unique_ptr<test::TempDir> temp_;
  storage::TessaryPaths paths_;
  // Declared after temp_, so on destruction the store goes before the folder it works in.
  std::unique_ptr<image_io::ImageStore> store_;
  ImageResult stored_;
  fs::path outside_;
};

TEST_F(ImageDescriptors, TheWriterGivesEveryKeyInOrder) {
  const Json descriptor = server::image_descriptor(stored_);
  std::vector<std::string> keys;
  for (const auto& [key, value] : descriptor.items()) keys.push_back(key);
  // The expected order is not alphabetical, so this also needs core::Json to keep keys in the
  // order they were inserted; a sorting JSON type would fail here.
  EXPECT_EQ(keys, (std::vector<std::string>{"path", "content_sha256", "width", "height", "bit_depth", "space",
                                            "has_alpha", "uses_alpha", "icc_path", "name", "provider_format",
                                            "lossless", "source_size", "source_mtime_ns"}));
  EXPECT_EQ(descriptor["path"], stored_.path.string());
  EXPECT_EQ(descriptor["icc_path"], stored_.icc_path->string());
  // Facts that the record lacks are written as null instead of being left out. The key must exist
  // in any case, because operator[] on a const Json may not be used with a missing key.
  EXPECT_TRUE(descriptor["provider_format"].is_null());
  EXPECT_TRUE(descriptor["source_size"].is_null());
  ImageResult bare = stored_;
  bare.icc_path.reset();
  EXPECT_TRUE(server::image_descriptor(bare)["icc_path"].is_null());
}

// What a returned descriptor reads back as.
struct ReadCase {
  // Goes into SCOPED_TRACE, so a failure inside the shared loop tells which row it came from.
  std::string name;
  // Edits the profile and the descriptor written for the stored record.
  std::function<void(ImageDescriptors&, const ImageResult& stored, Json& descriptor)> prepare;
  // Checks the image read back; absent when the read must fail.
  std::function<void(const ImageResult& stored, const ImageResult& read, const Json& descriptor)> check;
  // Compared only when check is absent. Every row below keeps this default, so all the failures in
  // the table must give the same message, whatever their cause.
  std::string message = std::string(SAVED_RESULT_UNAVAILABLE_MESSAGE);
};

// Each row starts from a valid descriptor of a fresh stored record, and prepare changes the files,
// the descriptor or both. The reader is then run, and its result goes to check; a row whose check
// is nullptr must instead throw the 422 error. To add a rule, add a row, and let prepare break
// just one thing so that the outcome has one cause.
TEST_F(ImageDescriptors, ReadsBackByTheRules) {
  const std::vector<ReadCase> cases = {
      {"stored record unchanged, pixels never read",
       [](ImageDescriptors&, const ImageResult& stored, Json&) {
         // Spoil the pixel file: a reader that loaded it would fail.
         test::spit(stored.path, "not an array");
       },
       [](const ImageResult& stored, const ImageResult& read, const Json&) { EXPECT_EQ(read, stored); }},
      {"moved record found by its digest",
       [](ImageDescriptors& t, const ImageResult& stored, Json&) {
         // The file stays under the images root, while the descriptor keeps the old path, which no
         // longer exists. Only the digest entry in the index leads to the new place.
         const fs::path moved = t.paths_.images / "moved" / "record.npy";
         fs::create_directories(moved.parent_path());
         fs::rename(stored.path, moved);
         Json index = exports::empty_asset_index();
         index["by_content_hash"][stored.content_sha256] = moved.string();
         exports::save_asset_index(t.paths_.asset_index, index);
       },
       [](const ImageResult& stored, const ImageResult& read, const Json&) {
         // Only the last two parts of the path are compared, so the check does not depend on how
         // the reader spells the temporary folder, for instance after resolving links.
         EXPECT_EQ(read.path.filename(), "record.npy");
         EXPECT_EQ(read.path.parent_path().filename(), "moved");
         EXPECT_EQ(read.content_sha256, stored.content_sha256);
         EXPECT_EQ(read.width, 4);
         EXPECT_FALSE(read.is_source_backed());
       }},
      {"moved record found by its former path",
       [](ImageDescriptors& t, const ImageResult& stored, Json& descriptor) {
         const fs::path moved = t.paths_.images / "elsewhere.npy";
         fs::rename(stored.path, moved);
         Json index = exports::empty_asset_index();
         // Here the index is keyed by the full old path, exactly as the descriptor spells it, and
         // by_content_hash gets no entry, so the former path is the only key that can find the
         // file.
         index["by_legacy_path"][stored.path.string()] = moved.string();
         exports::save_asset_index(t.paths_.asset_index, index);
         descriptor["content_sha256"] = "";
       },
       [](const ImageResult&, const ImageResult& read, const Json&) {
         EXPECT_EQ(read.path.filename(), "elsewhere.npy");
         EXPECT_EQ(read.content_sha256, "");
       }},
      {"a record outside every root is a fresh source reference",
       [](ImageDescriptors& t, const ImageResult& stored, Json& descriptor) {
         const fs::path copy = t.outside_ / "planted.npy";
         fs::copy_file(stored.path, copy);
         // The copy has the same bytes as the stored record, and the descriptor still carries that
         // record's digest, size and profile. Only the location differs, and that is enough for
         // none of those facts to be taken over.
         descriptor["path"] = copy.string();
       },
       [](const ImageResult& stored, const ImageResult& read, const Json&) {
         // The expected digest is worked out again from the file that was read, which ties the new
         // identity to the file itself and not to what the descriptor claimed.
         const auto fingerprint = image_io::source_fingerprint(read.path);
         EXPECT_EQ(read.content_sha256, fingerprint.digest);
         EXPECT_NE(read.content_sha256, stored.content_sha256);
         EXPECT_TRUE(read.is_source_backed());
         EXPECT_EQ(read.width, 0);
         EXPECT_EQ(read.height, 0);
         EXPECT_FALSE(read.icc_path.has_value());
       }},
      {"a picture outside the roots reads its own header",
       [](ImageDescriptors& t, const ImageResult&, Json& descriptor) {
         // 7 by 5 differs from the 4 by 3 still in the descriptor, so the size read back can only
         // come from the picture.
         write_rgb_png(t.outside_ / "holiday.png", 7, 5);
         descriptor["path"] = (t.outside_ / "holiday.png").string();
         descriptor["name"] = "";
       },
       [](const ImageResult&, const ImageResult& read, const Json&) {
         EXPECT_EQ(read.width, 7);
         EXPECT_EQ(read.height, 5);
         EXPECT_EQ(read.name, "holiday.png");  // an empty name becomes the file's
       }},
      {"a non-record file inside the image roots but outside images is a source",
       [](ImageDescriptors& t, const ImageResult&, Json& descriptor) {
         write_rgb_png(t.paths_.portable_assets / "kept.png", 3, 2);
         descriptor["path"] = (t.paths_.portable_assets / "kept.png").string();
       },
       [](const ImageResult&, const ImageResult& read, const Json&) {
         EXPECT_TRUE(read.is_source_backed());
         // The descriptor still says 4, so a width of 3 shows that the file was consulted here
         // too.
         EXPECT_EQ(read.width, 3);
       }},
      {"unchanged source reuses the descriptor's facts",
       [](ImageDescriptors& t, const ImageResult&, Json& descriptor) {
         write_rgb_png(t.outside_ / "same.png", 6, 6);
         // The descriptor is replaced by one written from a real reference to this file, so its
         // source size and modification time match the file on disk.
         descriptor = server::image_descriptor(t.store_->reference(t.outside_ / "same.png", "same"));
         descriptor["width"] = 999;  // only reused when the identity matches
       },
       [](const ImageResult&, const ImageResult& read, const Json& descriptor) {
         // The picture is 6 wide, so 999 can only have come from the descriptor.
         EXPECT_EQ(read.width, 999);
         EXPECT_EQ(read.content_sha256, descriptor["content_sha256"]);
         EXPECT_EQ(read.name, "same");
       }},
      {"edited source gets a new identity and its real size",
       [](ImageDescriptors& t, const ImageResult&, Json& descriptor) {
         write_rgb_png(t.outside_ / "edited.png", 6, 6);
         descriptor = server::image_descriptor(t.store_->reference(t.outside_ / "edited.png"));
         descriptor["width"] = 999;
         write_rgb_png(t.outside_ / "edited.png", 9, 8);
         // Both writes may fall within one tick of the file system's clock and leave equal times.
         // Moving the recorded time back by 1000 ns makes sure that it differs from the one on
         // disk.
         descriptor["source_mtime_ns"] = descriptor["source_mtime_ns"].get<std::int64_t>() - 1000;
       },
       [](const ImageResult&, const ImageResult& read, const Json& descriptor) {
         EXPECT_NE(read.content_sha256, descriptor["content_sha256"]);
         EXPECT_EQ(read.width, 9);
         EXPECT_EQ(read.height, 8);
       }},
      {"a profile outside the roots is dropped",
       [](ImageDescriptors& t, const ImageResult&, Json& descriptor) {
         // This is a real profile file with the fixture's own bytes, so its location alone
         // decides. The read goes on without it, whereas a profile that is gone from its stored
         // place fails the whole read, as a later row shows.
         test::spit(t.outside_ / "foreign.icc", fixtures::icc_profile());
         descriptor["icc_path"] = (t.outside_ / "foreign.icc").string();
       },
       [](const ImageResult& stored, const ImageResult& read, const Json&) {
         EXPECT_FALSE(read.icc_path.has_value());
         EXPECT_EQ(read.content_sha256, stored.content_sha256);
       }},
      {"defaults: uses_alpha follows has_alpha, a missing name is image",
       [](ImageDescriptors&, const ImageResult&, Json& descriptor) {
         descriptor.erase("uses_alpha");
         descriptor.erase("name");
         descriptor.erase("space");
         // Values of another type are converted where they have a clear meaning: 1 reads as true,
         // "4" as 4, and 3.7 is cut to 3, not rounded to 4. The stored record has no alpha, so the
         // true values checked below come from this line, with uses_alpha following has_alpha.
         descriptor["has_alpha"] = 1;
         descriptor["provider_format"] = "";
         descriptor["width"] = "4";
         descriptor["height"] = 3.7;
       },
       [](const ImageResult&, const ImageResult& read, const Json&) {
         EXPECT_TRUE(read.has_alpha);
         EXPECT_TRUE(read.uses_alpha);
         EXPECT_EQ(read.name, "image");
         EXPECT_EQ(read.space, "srgb");
         EXPECT_FALSE(read.provider_format.has_value());
         EXPECT_EQ(read.width, 4);
         EXPECT_EQ(read.height, 3);
       }},
      {"a missing profile file fails",
       [](ImageDescriptors&, const ImageResult& stored, Json&) { fs::remove(*stored.icc_path); }, nullptr},
      {"missing width", [](ImageDescriptors&, const ImageResult&, Json& d) { d.erase("width"); }, nullptr},
      {"missing digest", [](ImageDescriptors&, const ImageResult&, Json& d) { d.erase("content_sha256"); }, nullptr},
      {"missing bit depth", [](ImageDescriptors&, const ImageResult&, Json& d) { d.erase("bit_depth"); }, nullptr},
      {"missing path", [](ImageDescriptors&, const ImageResult&, Json& d) { d.erase("path"); }, nullptr},
      {"a width that is no number", [](ImageDescriptors&, const ImageResult&, Json& d) { d["width"] = "wide"; },
       nullptr},
      {"a source size that is no number",
       [](ImageDescriptors&, const ImageResult&, Json& d) { d["source_size"] = Json::array(); }, nullptr},
      {"a vanished file that no index knows",
       [](ImageDescriptors&, const ImageResult& stored, Json&) { fs::remove(stored.path); }, nullptr},
      {"a folder is no image",
       [](ImageDescriptors& t, const ImageResult&, Json& d) {
         d["path"] = t.outside_.string();
         // Both source facts are valid numbers, so the read has to fail because the path is a
         // folder and not because of a badly typed field.
         d["source_size"] = 1;
         d["source_mtime_ns"] = 1;
       },
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows move, delete and overwrite files, so a shared profile would make the result depend on
    // their order. This call also replaces stored_ and paths_, so the descriptor must be written
    // after it.
    SetUp();  // a fresh profile and record per case
    Json descriptor = server::image_descriptor(stored_);
    c.prepare(*this, stored_, descriptor);
    // Taken after prepare, which writes files itself; an earlier listing would blame the reader
    // for those.
    const auto before = listing(temp_->path());
    if (c.check) {
      ImageResult read;
      // A fatal assertion leaves the whole test, so an unexpected throw here also skips the rows
      // that follow. It keeps check from being run on an empty result.
      ASSERT_NO_THROW(read = image_from_descriptor(descriptor, paths_));
      c.check(stored_, read, descriptor);
    } else {
      try {
        image_from_descriptor(descriptor, paths_);
        // Reached only if the call returned normally, which would otherwise pass unnoticed.
        ADD_FAILURE() << "read back";
      } catch (const APIError& error) {
        EXPECT_EQ(error.status_code(), 422);
        EXPECT_EQ(error.code(), "invalid_image_result");
        EXPECT_EQ(std::string(error.what()), c.message);
      }
    }
    // Runs for both outcomes, so a failed read must leave the files alone as well.
    EXPECT_EQ(listing(temp_->path()), before) << "a read wrote nothing";
  }
}

TEST_F(ImageDescriptors, AValueThatIsNoObjectIsNoSavedResult) {
  // Valid JSON of four other kinds: null, a string, an array and a number. Each must give the API
  // error, not an exception from the JSON library about a wrong type.
  for (const Json& value : {Json(nullptr), Json("path"), Json::array({1}), Json(3)}) {
    try {
      image_from_descriptor(value, paths_);
      ADD_FAILURE() << value.dump();
    } catch (const APIError& error) {
      EXPECT_EQ(error.status_code(), 422);
      EXPECT_EQ(error.code(), "invalid_image_result");
      EXPECT_EQ(std::string(error.what()), "No saved node result is available");
    }
  }
}

TEST_F(ImageDescriptors, PortValuesGiveOneImage) {
  image_io::ReferenceCollection three;
  // The three items are copies that differ only in name, so the name tells which one was picked:
  // "first" for the first, "second" for the second and still "shot" for the last.
  three.items = {stored_, stored_, stored_};
  three.items[1].name = "second";
  three.items[0].name = "first";
  struct Case {
    std::string name;
    core::Value value;
    // Empty when the value holds no image; the conversion must then return nothing rather than
    // throw.
    std::optional<std::string> image_name;
  };
  const std::vector<Case> cases = {
      {"image", stored_.to_value(), "shot"},
      {"collection of three", three.to_value(), "first"},
      {"empty collection", image_io::ReferenceCollection{}.to_value(), std::nullopt},
      {"text", core::Value(std::string("hello")), std::nullopt},
      {"null", core::Value(), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto image = as_image_result(c.value);
    // Must be fatal: once both sides agree, a present image guarantees a present name, which makes
    // the dereference below valid.
    ASSERT_EQ(image.has_value(), c.image_name.has_value());
    if (image) {
      EXPECT_EQ(image->name, *c.image_name);
    }
  }
}

graph::PortSchema descriptor_port(const std::string& name, graph::PortType type) {
  return graph::PortSchema(graph::PortFields{.name = name, .port_type = type, .label = name});
}

// Fills the handler field of the definitions made below; the test asks about their ports and does
// not run a node.
core::Value no_op(graph::NodeContext&, const core::Mapping&, const core::Mapping&) { return core::Value(); }

// Pins the choice for the real catalogue by port name, so renaming one of these ports or changing
// its role there means updating this table. An empty optional means that the type offers no port
// to choose.
TEST(ImagePorts, TheBuiltInTypesBeforeAndAfterImages) {
  const auto registry = nodes::build_registry();
  const struct {
    const char* type_id;
    std::optional<std::string> input, output;
  } cases[] = {
      {"compare", "before", "image"},
      {"restore", "stitching", "image"},
      {"tile_stitcher", "original", "image"},
      {"prompt", std::nullopt, std::nullopt},
      {"crop", "image", "image"},
      {"sectional_mask", "image", "image"},
      {"image_source", std::nullopt, "image"},
      {"color_match", "image", "image"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type_id);
    EXPECT_EQ(primary_image_input(*registry, c.type_id), c.input);
    EXPECT_EQ(first_image_output(*registry, c.type_id), c.output);
  }
}

// The rules follow the declared roles, so declarations shaped unlike the
// built-in ones, in a registry of their own, show what the rules do at their
// edges.
TEST(ImagePorts, ChooseTheBeforeAndAfterImages) {
  using graph::PortType;
  graph::NodeRegistry registry;
  // Registers a node type with just the fields that matter for the choice. The last two arguments
  // name the preferred output and input; rows that omit them fall back on the order and types of
  // the ports.
  auto define = [&](const std::string& type_id, std::vector<graph::PortSchema> inputs,
                    std::vector<graph::PortSchema> outputs, std::string preview_output = {},
                    std::string before_input = {}) {
    graph::NodeDefinition::Fields f;
    f.type_id = type_id;
    f.label = type_id;
    f.category = "Test";
    f.inputs = std::move(inputs);
    f.outputs = std::move(outputs);
    f.handler = no_op;
    f.preview_output = std::move(preview_output);
    f.before_image_input = std::move(before_input);
    registry.register_definition(graph::NodeDefinition::create(std::move(f)));
  };
  // "after" is declared first, so choosing "before" shows that the declared role beats the order.
  // On the output side the text port is passed over. "no_role" has the same inputs without the
  // role and gives "after".
  define("two_sides", {descriptor_port("after", PortType::IMAGE), descriptor_port("before", PortType::IMAGE)},
         {descriptor_port("text", PortType::TEXT), descriptor_port("image", PortType::IMAGE)}, {}, "before");
  define("no_role", {descriptor_port("after", PortType::IMAGE), descriptor_port("before", PortType::IMAGE)},
         {descriptor_port("image", PortType::IMAGE)});
  // The preferred input exists but carries text, so the choice falls back to "main". A References
  // port counts as an image output, so "refs" wins by coming first.
  define("wide", {descriptor_port("main", PortType::IMAGE), descriptor_port("stitching", PortType::TEXT)},
         {descriptor_port("refs", PortType::REFERENCES), descriptor_port("image", PortType::IMAGE)}, {}, "stitching");
  // The preview names a Mask port, which is accepted and beats the Image port declared before it.
  define("stitcher", {descriptor_port("tiles", PortType::REFERENCES), descriptor_port("original", PortType::IMAGE)},
         {descriptor_port("image", PortType::IMAGE), descriptor_port("mask", PortType::MASK)}, "mask", "original");
  // No port is called "before", so the first Image input is taken: "left" is text and is skipped,
  // which leaves "right".
  define("missing_before", {descriptor_port("left", PortType::TEXT), descriptor_port("right", PortType::IMAGE)},
         {descriptor_port("image", PortType::IMAGE)}, {}, "before");
  // The preview names an undeclared port and there is no image port to fall back on, so the answer
  // is empty and not an error.
  define("words", {descriptor_port("text", PortType::TEXT)}, {descriptor_port("text", PortType::TEXT)}, "missing");
  define("cut", {descriptor_port("prompt", PortType::TEXT), descriptor_port("image", PortType::IMAGE)},
         {descriptor_port("image", PortType::IMAGE)});

  struct Case {
    std::string type_id;
    std::optional<std::string> input, output;
  };
  const std::vector<Case> cases = {
      {"two_sides", "before", "image"},
      {"no_role", "after", "image"},  // the first Image input
      {"wide", "main", "refs"},       // the preferred port is not an Image port
      {"stitcher", "original", "mask"},
      {"missing_before", "right", "image"},  // the preferred port is not declared
      {"words", std::nullopt, std::nullopt},
      {"cut", "image", "image"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type_id);
    EXPECT_EQ(primary_image_input(registry, c.type_id), c.input);
    EXPECT_EQ(first_image_output(registry, c.type_id), c.output);
  }
  // An unregistered type throws, unlike a known type without image ports, which gives an empty
  // optional. Callers can therefore tell the two apart.
  EXPECT_THROW(primary_image_input(registry, "unknown"), KeyError);
  EXPECT_THROW(first_image_output(registry, "unknown"), KeyError);
}

}  // namespace
}  // namespace tessary::server
