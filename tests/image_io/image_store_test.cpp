#include "image_io/image_store.hpp"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "core/digest.hpp"
#include "core/error.hpp"
#include "core/json_text.hpp"
#include "image_io/image_export.hpp"
#include "image_io/npy_format.hpp"
#include "image_io/source_metadata_cache.hpp"
#include "support/image_fixtures.hpp"
#include "support/test_support.hpp"

namespace tessary::image_io {
namespace {

namespace fs = std::filesystem;

constexpr const char* CHANGED_MESSAGE =
    "The source image changed after this run started. Run the workflow again to use the updated file.";

using test::expect_error;
using test::mode_of;
using test::slurp;
using test::spit;

// A deterministic image whose alpha is fully opaque unless `alpha` says
// otherwise for a pixel.
PixelArray store_pixels(int height, int width, int bit_depth, int seed = 0,
                        const std::function<int(int pixel)>& alpha = {}) {
  PixelArray pixels(height, width, bit_depth);
  const int full = bit_depth == 16 ? 65535 : 255;
  for (int p = 0; p < height * width; ++p) {
    for (int c = 0; c < 4; ++c) {
      const int value = c == 3 ? (alpha ? alpha(p) : full) : (p * 37 + c * 11 + seed * 101) % (full + 1);
      if (bit_depth == 16) {
        pixels.data16()[p * 4 + c] = static_cast<std::uint16_t>(value);
      } else {
        pixels.data()[p * 4 + c] = static_cast<std::uint8_t>(value);
      }
    }
  }
  return pixels;
}

bool same_pixels(const PixelArray& a, const PixelArray& b) {
  return a.height() == b.height() && a.width() == b.width() && a.bit_depth() == b.bit_depth() &&
         (a.empty() || std::memcmp(a.data(), b.data(), a.size_bytes()) == 0);
}

// An 8-bit RGB PNG of a steady ramp of samples.
fixtures::PngSpec ramp_png(int width, int height) {
  fixtures::PngSpec spec;
  spec.width = width;
  spec.height = height;
  for (int i = 0; i < width * height * 3; ++i) spec.samples.push_back(static_cast<std::uint16_t>(i * 5 % 256));
  return spec;
}

void set_mtime(const fs::path& path, std::int64_t seconds, long nanoseconds) {
  struct timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

class ImageStoreTest : public ::testing::Test {
 protected:
  // An RGB (or RGBA) PNG written by OpenCV; returns its path.
  fs::path write_png(const std::string& name, int height, int width, int type, int seed = 0) {
    cv::Mat mat(height, width, type);
    cv::randu(mat, cv::Scalar::all(0), cv::Scalar::all(mat.depth() == CV_16U ? 65535 : 255));
    mat.at<uchar>(0, 0) = static_cast<uchar>(seed);
    const fs::path path = dir_ / name;
    EXPECT_TRUE(cv::imwrite(path.string(), mat));
    return path;
  }

  // Every file below the store root that is neither a lock nor the store lock.
  std::vector<std::string> artifacts() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(root_)) {
      const std::string name = entry.path().filename().string();
      if (entry.is_regular_file() && !name.ends_with(".lock")) out.push_back(name);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  test::TempDir temp_{"tessary-images"};
  fs::path dir_ = temp_.path();
  fs::path root_ = dir_ / "images";
};

TEST_F(ImageStoreTest, PersistPublishesTheRecordAndLoadReadsItBack) {
  ImageStore store(root_);
  const PixelArray pixels = store_pixels(3, 2, 8, 0, [](int p) { return p == 4 ? 17 : 255; });
  const std::string icc = std::string("ICC\0profile", 11);
  const ImageResult image =
      store.persist(pixels, {.icc = icc, .name = "result", .provider_format = " JPEG ", .lossless = false});

  const std::string& key = image.content_sha256;
  const fs::path shard = root_ / key.substr(0, 2) / key.substr(2, 2);
  EXPECT_EQ(image.path, shard / (key + ".npy"));
  EXPECT_EQ(image.icc_path, shard / (key + ".icc"));
  EXPECT_EQ(image.width, 2);
  EXPECT_EQ(image.height, 3);
  EXPECT_EQ(image.bit_depth, 8);
  EXPECT_EQ(image.space, "srgb");
  EXPECT_TRUE(image.has_alpha);
  EXPECT_TRUE(image.uses_alpha);
  EXPECT_EQ(image.name, "result");
  EXPECT_EQ(image.provider_format, "jpg");
  EXPECT_FALSE(image.lossless);
  EXPECT_FALSE(image.is_source_backed());

  EXPECT_EQ(artifacts(), (std::vector<std::string>{key + ".icc", key + ".json", key + ".npy"}));
  EXPECT_EQ(slurp(shard / (key + ".json")),
            "{\"space\": \"srgb\", \"bit_depth\": 8, \"has_alpha\": true, \"uses_alpha\": true, \"width\": 2, "
            "\"height\": 3, \"provider_format\": \"jpg\", \"lossless\": false}");
  EXPECT_EQ(slurp(shard / (key + ".icc")), icc);
  for (const char* suffix : {".npy", ".json", ".icc"}) EXPECT_EQ(mode_of(shard / (key + suffix)), 0400u);
  EXPECT_EQ(slurp(image.path).substr(0, 128).find("'shape': (3, 2, 4)") != std::string::npos, true);

  EXPECT_TRUE(same_pixels(store.load(image), pixels));
  EXPECT_EQ(store.load_icc(image), icc);
  // Another store object on the same folder reads the same record.
  EXPECT_TRUE(same_pixels(ImageStore(root_).load(image), pixels));

  // No profile (or an empty one): no ".icc" artifact and no profile on load.
  const ImageResult plain = store.persist(store_pixels(3, 2, 16), {.icc = std::string()});
  EXPECT_EQ(plain.icc_path, std::nullopt);
  EXPECT_EQ(store.load_icc(plain), std::nullopt);
  EXPECT_EQ(plain.provider_format, std::nullopt);
  EXPECT_EQ(plain.bit_depth, 16);
  EXPECT_TRUE(same_pixels(store.load(plain), store_pixels(3, 2, 16)));

  // An image without rows is still a valid record.
  const ImageResult empty = store.persist(PixelArray(0, 5, 8));
  EXPECT_EQ(empty.width, 5);
  EXPECT_EQ(empty.height, 0);
  EXPECT_FALSE(empty.uses_alpha);
  const PixelArray loaded_empty = store.load(empty);
  EXPECT_EQ(loaded_empty.width(), 5);
  EXPECT_EQ(loaded_empty.height(), 0);
  EXPECT_EQ(slurp(fs::path(plain.path).replace_extension(".json")),
            "{\"space\": \"srgb\", \"bit_depth\": 16, \"has_alpha\": true, \"uses_alpha\": false, \"width\": 2, "
            "\"height\": 3, \"provider_format\": null, \"lossless\": false}");
}

// Large images are hashed while their samples are written; every size and
// sample type ends with the same record: the NPY bytes, the key of the
// published digest formula, the alpha answer, one record for equal pixels.
TEST_F(ImageStoreTest, RecordsAreTheSameWhateverTheImageSize) {
  ImageStore store(root_);
  const struct {
    int height;
    int width;
    int bit_depth;
    int translucent_pixel;  // -1 for none
  } cases[] = {{3, 2, 8, -1}, {3, 2, 16, 5}, {1100, 1000, 8, 1099999}, {1100, 1000, 16, -1}, {1, 1100000, 8, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.height) + "x" + std::to_string(c.width) + "x" + std::to_string(c.bit_depth));
    const int full = c.bit_depth == 16 ? 65535 : 255;
    const PixelArray pixels = store_pixels(c.height, c.width, c.bit_depth, c.height,
                                           [&](int p) { return p == c.translucent_pixel ? 7 : full; });
    const ImageResult image = store.persist(pixels);
    EXPECT_EQ(image.content_sha256, compute_pixel_digest(pixels, "srgb", std::nullopt, std::nullopt, false).key);
    EXPECT_EQ(image.uses_alpha, c.translucent_pixel >= 0);
    std::string expected = npy_bgra_preamble(c.height, c.width, c.bit_depth);
    expected.append(reinterpret_cast<const char*>(pixels.data()), pixels.size_bytes());  // little-endian host
    EXPECT_TRUE(slurp(image.path) == expected);
    EXPECT_EQ(mode_of(image.path), 0400u);
    EXPECT_TRUE(same_pixels(store.load(image), pixels));

    const std::vector<std::string> files = artifacts();
    EXPECT_EQ(store.persist(pixels).path, image.path);
    EXPECT_EQ(artifacts(), files);  // no second record, no temporary file left
  }
  EXPECT_EQ(artifacts().size(), 2 * std::size(cases));
}

TEST_F(ImageStoreTest, PixelDigestFollowsItsPublishedFormula) {
  ImageStore store(root_);
  struct Case {
    int bit_depth;
    PersistOptions options;
    std::string meaning;  // the text between the shape and the samples
  };
  const std::vector<Case> cases = {
      {8, {}, "srgb|||ordinary|"},
      {16, {}, "srgb|||ordinary|"},
      {8,
       {.space = "linear", .icc = "PROFILE", .provider_format = "webp", .lossless = true},
       "linear|PROFILE|webp|lossless|"},
      {16, {.provider_format = "tif"}, "srgb|||ordinary|"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.meaning);
    const PixelArray pixels = store_pixels(2, 3, c.bit_depth, 5);
    std::string samples;
    if (c.bit_depth == 16) {
      for (std::size_t i = 0; i < pixels.size_bytes() / 2; ++i) {
        samples += static_cast<char>(pixels.data16()[i] & 0xff);
        samples += static_cast<char>(pixels.data16()[i] >> 8);
      }
    } else {
      samples.assign(reinterpret_cast<const char*>(pixels.data()), pixels.size_bytes());
    }
    const std::string expected =
        core::sha256_hex(std::string(c.bit_depth == 16 ? "uint16" : "uint8") + "|2,3,4|" + c.meaning + samples);
    EXPECT_EQ(store.persist(pixels, c.options).content_sha256, expected);
    EXPECT_EQ(compute_pixel_digest(pixels, c.options.space, c.options.icc,
                                   normalize_provider_format(c.options.provider_format), c.options.lossless)
                  .key,
              expected);
  }
}

TEST_F(ImageStoreTest, EqualPixelsAreStoredOnceUnderOneKey) {
  ImageStore store(root_);
  const PixelArray pixels = store_pixels(4, 4, 8);
  const ImageResult first = store.persist(pixels, {.has_alpha = true, .name = "first"});
  const std::vector<std::string> files = artifacts();

  // has_alpha and name are not part of the key: same record, the stored
  // metadata keeps the first call's values, each handle its own call's.
  const ImageResult second = store.persist(pixels, {.has_alpha = false, .name = "second"});
  EXPECT_EQ(second.content_sha256, first.content_sha256);
  EXPECT_EQ(second.path, first.path);
  EXPECT_FALSE(second.has_alpha);
  EXPECT_EQ(second.name, "second");
  EXPECT_EQ(artifacts(), files);
  EXPECT_NE(slurp(first.path.parent_path() / (first.content_sha256 + ".json")).find("\"has_alpha\": true"),
            std::string::npos);

  const std::vector<std::pair<const char*, PersistOptions>> other_meanings = {
      {"profile", {.icc = "P"}},
      {"provider", {.provider_format = "png"}},
      {"lossless", {.lossless = true}},
      {"space", {.space = "display-p3"}},
  };
  std::set<std::string> keys{first.content_sha256};
  for (const auto& [what, options] : other_meanings) {
    SCOPED_TRACE(what);
    EXPECT_TRUE(keys.insert(store.persist(pixels, options).content_sha256).second);
  }
  EXPECT_TRUE(keys.insert(store.persist(store_pixels(4, 4, 8, 1)).content_sha256).second);
  EXPECT_TRUE(keys.insert(store.persist(store_pixels(2, 8, 8)).content_sha256).second);  // same bytes, new shape
}

TEST_F(ImageStoreTest, ProviderFormatsAreNormalised) {
  const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> cases = {
      {" JPEG ", "jpg"}, {"jpg", "jpg"}, {"Png", "png"}, {"TIFF\n", "tiff"}, {"webp", "webp"},
      {"tif", {}},       {"gif", {}},    {"", {}},       {std::nullopt, {}}, {"j peg", {}},
  };
  for (const auto& [input, expected] : cases) {
    SCOPED_TRACE(input.value_or("<absent>"));
    EXPECT_EQ(normalize_provider_format(input), expected);
  }
}

TEST_F(ImageStoreTest, UsesAlphaComparesWithTheFullValueOfTheSampleType) {
  ImageStore store(root_);
  struct Case {
    const char* name;
    int height, width, bit_depth;
    bool has_alpha;
    std::function<int(int)> alpha;
    bool uses_alpha;
  };
  const std::vector<Case> cases = {
      {"8-bit opaque", 3, 3, 8, true, {}, false},
      {"8-bit one below", 3, 3, 8, true, [](int p) { return p == 7 ? 254 : 255; }, true},
      {"8-bit without alpha", 3, 3, 8, false, [](int) { return 0; }, false},
      {"8-bit last odd pixel", 1, 3, 8, true, [](int p) { return p == 2 ? 0 : 255; }, true},
      {"16-bit opaque", 3, 3, 16, true, {}, false},
      // 300 is above 255 but far from opaque in a 16-bit image.
      {"16-bit at 300", 3, 3, 16, true, [](int p) { return p == 4 ? 300 : 65535; }, true},
      {"16-bit at 65280", 2, 2, 16, true, [](int p) { return p == 0 ? 65280 : 65535; }, true},
      // Past the first hashing block.
      {"8-bit last pixel of a large image", 700, 701, 8, true, [](int p) { return p == 700 * 701 - 1 ? 200 : 255; },
       true},
      {"16-bit last pixel of a large image", 400, 401, 16, true,
       [](int p) { return p == 400 * 401 - 1 ? 65534 : 65535; }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ImageResult image =
        store.persist(store_pixels(c.height, c.width, c.bit_depth, 0, c.alpha), {.has_alpha = c.has_alpha});
    EXPECT_EQ(image.uses_alpha, c.uses_alpha);
    EXPECT_EQ(image.has_alpha, c.has_alpha);
  }
}

TEST_F(ImageStoreTest, PersistOfOpenCvArraysChecksShapeThenSampleType) {
  ImageStore store(root_);
  expect_error<ValueError>([&] { store.persist(cv::Mat(2, 2, CV_8UC3)); }, "Images must be stored as BGRA arrays");
  expect_error<ValueError>([&] { store.persist(cv::Mat(2, 2, CV_32FC3)); }, "Images must be stored as BGRA arrays");
  expect_error<ValueError>([&] { store.persist(cv::Mat()); }, "Images must be stored as BGRA arrays");
  const int sizes[] = {2, 2, 2};
  expect_error<ValueError>([&] { store.persist(cv::Mat(3, sizes, CV_8UC4)); }, "Images must be stored as BGRA arrays");
  expect_error<ValueError>([&] { store.persist(cv::Mat(2, 2, CV_32FC4)); }, "Images must be uint8 or uint16");
  expect_error<ValueError>([&] { store.persist(cv::Mat(2, 2, CV_16SC4)); }, "Images must be uint8 or uint16");

  // A view into a larger array (rows not contiguous) stores its own pixels.
  cv::Mat big(6, 6, CV_16UC4);
  cv::randu(big, cv::Scalar::all(0), cv::Scalar::all(65535));
  const cv::Mat view = big(cv::Rect(1, 1, 3, 4));
  ASSERT_FALSE(view.isContinuous());
  const ImageResult from_view = store.persist(view);
  EXPECT_EQ(from_view.content_sha256, store.persist(view.clone()).content_sha256);
  const PixelArray loaded = store.load(from_view);
  EXPECT_EQ(loaded.height(), 4);
  EXPECT_EQ(loaded.width(), 3);
  EXPECT_EQ(std::memcmp(loaded.data(), view.clone().data, loaded.size_bytes()), 0);
}

TEST_F(ImageStoreTest, ReferenceFingerprintsWithoutDecoding) {
  ImageStore store(root_);
  const fs::path png = write_png("photo.png", 30, 40, CV_8UC4);
  fs::create_symlink(png, dir_ / "alias.png");
  const SourceFingerprint fingerprint = source_fingerprint(png);

  const ImageResult image = store.reference(dir_ / "alias.png");
  EXPECT_EQ(image.path, png);
  EXPECT_EQ(image.content_sha256, fingerprint.digest);
  EXPECT_EQ(image.width, 40);
  EXPECT_EQ(image.height, 30);
  EXPECT_EQ(image.bit_depth, 8);
  EXPECT_TRUE(image.has_alpha);
  EXPECT_EQ(image.space, "srgb");
  EXPECT_EQ(image.icc_path, std::nullopt);
  EXPECT_EQ(image.name, "photo.png");
  EXPECT_EQ(image.source_size, fingerprint.size);
  EXPECT_EQ(image.source_mtime_ns, fingerprint.mtime_ns);
  EXPECT_TRUE(image.is_source_backed());
  EXPECT_EQ(store.reference(png, "Named").name, "Named");
  EXPECT_TRUE(artifacts().empty());  // nothing decoded or stored

  // A header that cannot be read still gives a handle; its decode fails later.
  spit(dir_ / "notes.png", "not an image at all");
  const ImageResult unreadable = store.reference(dir_ / "notes.png");
  EXPECT_EQ(unreadable.width, 0);
  EXPECT_EQ(unreadable.height, 0);
  EXPECT_EQ(unreadable.bit_depth, 8);
  EXPECT_FALSE(unreadable.has_alpha);
  EXPECT_FALSE(unreadable.uses_alpha);
  EXPECT_THROW(store.materialize(unreadable), RuntimeError);

  EXPECT_THROW(store.reference(dir_ / "missing.png"), FileNotFoundError);
  expect_error<ValueError>([&] { store.reference(dir_); }, "Image source is not a regular file: " + dir_.string());
}

TEST_F(ImageStoreTest, ReferenceReusesADescriptorOnlyForTheSameFileState) {
  ImageStore store(root_);
  const fs::path png = write_png("photo.png", 30, 40, CV_8UC3);
  const SourceFingerprint fingerprint = source_fingerprint(png);
  core::Json descriptor = {{"content_sha256", fingerprint.digest},
                           {"source_size", fingerprint.size},
                           {"source_mtime_ns", fingerprint.mtime_ns},
                           {"width", 7},
                           {"height", 9},
                           {"bit_depth", 16},
                           {"has_alpha", true}};
  const ImageResult trusted = store.reference(png, "", &descriptor);
  EXPECT_EQ(trusted.width, 7);
  EXPECT_EQ(trusted.height, 9);
  EXPECT_EQ(trusted.bit_depth, 16);
  EXPECT_TRUE(trusted.has_alpha);
  EXPECT_TRUE(trusted.uses_alpha);  // defaults to has_alpha

  for (const char* stale : {"content_sha256", "source_size", "source_mtime_ns"}) {
    SCOPED_TRACE(stale);
    core::Json changed = descriptor;
    changed[stale] = stale == std::string("content_sha256") ? core::Json(std::string(64, 'a')) : core::Json(1);
    const ImageResult from_header = store.reference(png, "", &changed);
    EXPECT_EQ(from_header.width, 40);
    EXPECT_EQ(from_header.height, 30);
    EXPECT_FALSE(from_header.has_alpha);
  }
}

TEST_F(ImageStoreTest, MaterializeDecodesOnceAndLoadsTheSourcePixels) {
  int decodes = 0;
  ImageStore store(root_, std::nullopt, [&](const fs::path& path) {
    ++decodes;
    return read_source(path);
  });
  const fs::path png = write_png("deep.png", 5, 6, CV_16UC3);
  const ImageResult source = store.reference(png);
  const ImageResult stored = store.materialize(source);
  EXPECT_FALSE(stored.is_source_backed());
  EXPECT_EQ(stored.path.extension(), ".npy");
  EXPECT_EQ(stored.bit_depth, 16);
  EXPECT_EQ(stored.width, 6);
  EXPECT_EQ(stored.height, 5);
  EXPECT_FALSE(stored.has_alpha);
  EXPECT_EQ(stored.name, "deep.png");
  EXPECT_EQ(stored.space, "srgb");
  EXPECT_EQ(store.materialize(stored), stored);
  EXPECT_EQ(store.materialize(source), stored);

  const PixelArray pixels = store.load(source);
  EXPECT_TRUE(same_pixels(pixels, read_source(png).pixels));
  EXPECT_EQ(store.load_icc(source), std::nullopt);
  EXPECT_EQ(decodes, 1);

  // A named handle keeps its name in a new store (a new run) too.
  ImageStore next_run(root_);
  ImageResult named = source;
  named.name = "Portrait";
  EXPECT_EQ(next_run.materialize(named).name, "Portrait");
}

// A later run (a new store) meeting the same unchanged file reads the record
// an earlier one made; a file touched, replaced under its old size and time,
// or whose record is gone, is decoded again.
TEST_F(ImageStoreTest, ALaterRunReadsTheRecordOfAnUnchangedSource) {
  int decodes = 0;
  const auto counting = [&](const fs::path& path) {
    ++decodes;
    return read_source(path);
  };
  const fs::path png = write_png("photo.png", 6, 7, CV_8UC3, 1);
  set_mtime(png, 1700000000, 0);
  ImageResult first;
  {
    ImageStore store(root_, std::nullopt, counting);
    first = store.materialize(store.reference(png));
  }
  {
    ImageStore store(root_, std::nullopt, counting);
    const ImageResult source = store.reference(png, "Renamed");
    const ImageResult again = store.materialize(source);
    EXPECT_EQ(decodes, 1);
    EXPECT_EQ(again.content_sha256, first.content_sha256);
    EXPECT_EQ(again.name, "Renamed");
    EXPECT_TRUE(same_pixels(store.load(source), read_source(png).pixels));
  }

  const fs::path other = write_png("other.png", 6, 7, CV_8UC3, 2);
  const struct {
    const char* name;
    std::function<void()> change;
  } cases[] = {
      {"touched", [&] { set_mtime(png, 1700000001, 0); }},
      {"replaced under its old size and time",
       [&] {
         ASSERT_EQ(fs::file_size(other), fs::file_size(png));
         fs::copy_file(other, dir_ / "swap.png", fs::copy_options::overwrite_existing);
         set_mtime(dir_ / "swap.png", 1700000001, 0);
         fs::rename(dir_ / "swap.png", png);
       }},
      {"record purged", [&] { ImageStore(root_).store().purge(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The run before this one materialised the file as it is now.
    ImageStore(root_).materialize(ImageStore(root_).reference(png));
    c.change();
    const int before = decodes;
    ImageStore store(root_, std::nullopt, counting);
    const ImageResult source = store.reference(png);
    const ImageResult stored = store.materialize(source);
    EXPECT_EQ(decodes, before + 1);
    EXPECT_TRUE(same_pixels(store.load(source), read_source(png).pixels));
    EXPECT_TRUE(fs::exists(stored.path));
  }
}

// Readers that only read (an encoder, a preview) get the samples the run
// decoded, neither read back from the record nor decoded again; a source
// the run has not decoded is none of the store's business.
TEST_F(ImageStoreTest, ADecodedSourceIsHandedToLaterReadersFromMemory) {
  int decodes = 0;
  ImageStore store(root_, std::nullopt, [&](const fs::path& path) {
    ++decodes;
    return read_source(path);
  });
  const fs::path png = write_png("photo.png", 40, 30, CV_8UC4);
  const ImageResult source = store.reference(png);
  EXPECT_EQ(store.decoded_pixels(source), nullptr);
  // Only its pixels tell whether a source with an alpha band is translucent:
  // the one decode of this run is the reference's.
  EXPECT_EQ(decodes, 1);
  EXPECT_TRUE(artifacts().empty());

  const std::shared_ptr<const PixelArray> first = store.shared_pixels(source);
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(same_pixels(*first, read_source(png).pixels));
  const ImageResult stored = store.materialize(source);
  // The record is written as before, but the samples it holds are not read
  // back for the run's later readers.
  ASSERT_TRUE(fs::is_regular_file(stored.path));
  fs::permissions(stored.path, fs::perms::owner_write, fs::perm_options::add);
  spit(stored.path, "not an array");
  EXPECT_EQ(store.shared_pixels(source), first);
  EXPECT_EQ(store.shared_pixels(stored), first);
  EXPECT_EQ(store.decoded_pixels(source), first);
  EXPECT_EQ(decodes, 1);

  // Another run's store holds nothing of this one's.
  ImageStore next_run(root_);
  EXPECT_EQ(next_run.decoded_pixels(next_run.reference(png)), nullptr);
}

// Pixels whose record exists already are not written again: no temporary
// file appears in the record's folder, for a small image or a large one,
// persisted directly or decoded from a source by a later run.
TEST_F(ImageStoreTest, AnExistingRecordIsNotWrittenAgain) {
  const fs::path png = write_png("large.png", 1600, 1500, CV_8UC4);  // above the block-wise write
  for (const bool large : {false, true}) {
    SCOPED_TRACE(large ? "large" : "small");
    const PixelArray pixels = large ? read_source(png).pixels : store_pixels(6, 5, 8);
    const ImageResult first = ImageStore(root_).persist(pixels);
    const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, first.path.parent_path().c_str(), IN_CREATE | IN_MOVED_TO), 0);
    ASSERT_GE(::inotify_add_watch(watch, root_.c_str(), IN_CREATE | IN_MOVED_TO), 0);
    if (large) {
      ImageStore next_run(root_);
      EXPECT_EQ(next_run.materialize(next_run.reference(png)).content_sha256, first.content_sha256);
    } else {
      EXPECT_EQ(ImageStore(root_).persist(pixels).path, first.path);
    }
    std::vector<std::string> created;
    alignas(inotify_event) char buffer[4096];
    for (ssize_t got; (got = ::read(watch, buffer, sizeof buffer)) > 0;) {
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if (event->len > 0 && !std::string_view(event->name).ends_with(".lock")) created.emplace_back(event->name);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    ::close(watch);
    EXPECT_EQ(created, std::vector<std::string>{});
  }
}

// A large result is written while it is hashed: stored again, its record is
// left as it was (same file, same time) and the copy written beside it is
// gone; a write the file refuses fails the persist and leaves no record.
TEST_F(ImageStoreTest, ALargeResultStoredAgainLeavesItsRecordAlone) {
  const PixelArray pixels = store_pixels(1500, 1500, 8, 3);  // above the write while hashing
  const ImageResult first = ImageStore(root_).persist(pixels);
  struct stat before {};
  ASSERT_EQ(::stat(first.path.c_str(), &before), 0);
  const std::vector<std::string> files = artifacts();
  const ImageResult again = ImageStore(root_).persist(pixels);
  struct stat after {};
  ASSERT_EQ(::stat(again.path.c_str(), &after), 0);
  EXPECT_EQ(again.path, first.path);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(artifacts(), files);

  const fs::path refusing = dir_ / "refusing";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Writes past 1 MiB fail with EFBIG instead of ending the process.
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit {};
    ::getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = 1 << 20;
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(3);
    try {
      ImageStore(refusing).persist(pixels);
      ::_exit(1);
    } catch (const Error&) {
      ::_exit(0);
    } catch (...) {
      ::_exit(2);
    }
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  for (const auto& entry : fs::recursive_directory_iterator(refusing)) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(!entry.is_regular_file() || name.ends_with(".lock")) << name;
  }
}

TEST_F(ImageStoreTest, ASourceChangedAfterReferenceIsRefused) {
  ImageStore store(root_);
  const fs::path png = write_png("photo.png", 8, 8, CV_8UC3);
  set_mtime(png, 1700000000, 0);
  const ImageResult image = store.reference(png);
  set_mtime(png, 1700000001, 0);  // same bytes, new time
  expect_error<RuntimeError>([&] { store.materialize(image); }, CHANGED_MESSAGE);
  expect_error<RuntimeError>([&] { store.load(image); }, CHANGED_MESSAGE);
  EXPECT_TRUE(artifacts().empty());
}

TEST_F(ImageStoreTest, ASourceChangedDuringTheDecodeIsNotStoredAsTheOldOne) {
  // BMP keeps raw samples: a changed pixel byte keeps the file's size.
  const fs::path bmp = dir_ / "photo.bmp";
  const auto write_source = [&] {
    ASSERT_TRUE(cv::imwrite(bmp.string(), cv::Mat(8, 8, CV_8UC3, cv::Scalar(10, 20, 30))));
    set_mtime(bmp, 1700000000, 0);
  };
  struct Case {
    const char* name;
    std::function<void()> change;
  };
  const std::vector<Case> cases = {
      {"rewritten in place", [&] { std::ofstream(bmp, std::ios::app) << "x"; }},
      {"touched", [&] { set_mtime(bmp, 1700000002, 0); }},
      // Same size and time, another file renamed over the path: the decoder
      // reads the newcomer, which must not pass for the referenced file.
      {"replaced by rename",
       [&] {
         std::string bytes = slurp(bmp);
         bytes.back() = static_cast<char>(bytes.back() ^ 0x55);
         spit(dir_ / "swap.bmp", bytes);
         set_mtime(dir_ / "swap.bmp", 1700000000, 0);
         fs::rename(dir_ / "swap.bmp", bmp);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_source();
    ImageStore store(root_, std::nullopt, [&](const fs::path& path) {
      c.change();
      return read_source(path);
    });
    const ImageResult image = store.reference(bmp);
    ASSERT_EQ(image.width, 8);
    expect_error<RuntimeError>([&] { store.materialize(image); }, CHANGED_MESSAGE);
    EXPECT_TRUE(artifacts().empty());
  }
  // Unchanged, the same file materialises.
  write_source();
  ImageStore store(root_);
  EXPECT_EQ(store.materialize(store.reference(bmp)).width, 8);
}

// The record a source's materialisation makes: the pixels `read_source`
// decodes, persisted as `materialize` persists them, in a store of its own.
ImageResult record_of_source(const fs::path& root, const fs::path& source) {
  DecodedSource decoded = read_source(source);
  return ImageStore(root).persist(decoded.pixels, {.space = decoded.color_space,
                                                   .icc = decoded.icc_profile,
                                                   .has_alpha = decoded.had_alpha,
                                                   .name = source.filename().string()});
}

void expect_same_record(const ImageResult& stored, const ImageResult& expected) {
  EXPECT_EQ(stored.content_sha256, expected.content_sha256);
  EXPECT_EQ(stored.path.filename(), expected.path.filename());
  EXPECT_EQ(stored.has_alpha, expected.has_alpha);
  EXPECT_EQ(stored.uses_alpha, expected.uses_alpha);
  EXPECT_EQ(stored.name, expected.name);
  EXPECT_EQ(slurp(stored.path), slurp(expected.path));
  fs::path json = stored.path;
  fs::path expected_json = expected.path;
  EXPECT_EQ(slurp(json.replace_extension(".json")), slurp(expected_json.replace_extension(".json")));
}

// A source with an alpha band is decoded once: `reference` needs its pixels
// to learn whether any is translucent, and its materialisation stores that
// decode, as the record a decode of its own would make.
TEST_F(ImageStoreTest, AnAlphaSourceIsDecodedOnceForItsFactsAndItsRecord) {
  cv::Mat opaque(20, 30, CV_8UC4);
  cv::randu(opaque, cv::Scalar::all(0), cv::Scalar::all(255));
  cv::Mat channels[4];
  cv::split(opaque, channels);
  channels[3].setTo(255);
  cv::merge(channels, 4, opaque);
  ASSERT_TRUE(cv::imwrite((dir_ / "opaque.png").string(), opaque));
  const struct {
    fs::path source;
    bool translucent;
  } cases[] = {{dir_ / "opaque.png", false}, {write_png("translucent.png", 20, 30, CV_8UC4, 1), true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source.filename().string());
    int decodes = 0;
    ImageStore store(root_, std::nullopt, [&](const fs::path& path) {
      ++decodes;
      return read_source(path);
    });
    const ImageResult source = store.reference(c.source);
    EXPECT_TRUE(source.has_alpha);
    EXPECT_EQ(source.uses_alpha, c.translucent);
    EXPECT_EQ(decodes, 1);
    const ImageResult stored = store.materialize(source);
    EXPECT_EQ(decodes, 1);
    EXPECT_EQ(stored.uses_alpha, c.translucent);
    expect_same_record(stored, record_of_source(dir_ / "expected", c.source));
  }
}

// A decode kept by `reference` is stored only while the path names the file
// it decoded: a file renamed over the source under the same size and time is
// decoded again, and its own pixels are stored.
TEST_F(ImageStoreTest, AKeptDecodeIsNotStoredForAFileRenamedOverItsSource) {
  // Uncompressed PNG files of one size have one length, whatever they show.
  const auto write_raw = [&](const std::string& name, int seed) {
    cv::Mat mat(16, 16, CV_8UC4);
    cv::randu(mat, cv::Scalar::all(0), cv::Scalar::all(255));
    mat.at<cv::Vec4b>(0, 0)[0] = static_cast<uchar>(seed);
    const fs::path path = dir_ / name;
    EXPECT_TRUE(cv::imwrite(path.string(), mat, {cv::IMWRITE_PNG_COMPRESSION, 0}));
    set_mtime(path, 1700000000, 0);
    return path;
  };
  const fs::path source_path = write_raw("source.png", 1);
  const fs::path newcomer = write_raw("newcomer.png", 2);
  ASSERT_EQ(fs::file_size(source_path), fs::file_size(newcomer));
  const PixelArray newcomer_pixels = read_source(newcomer).pixels;
  ASSERT_FALSE(same_pixels(read_source(source_path).pixels, newcomer_pixels));

  int decodes = 0;
  ImageStore store(root_, std::nullopt, [&](const fs::path& path) {
    ++decodes;
    return read_source(path);
  });
  const ImageResult source = store.reference(source_path);
  ASSERT_EQ(decodes, 1);
  fs::rename(newcomer, source_path);
  const ImageResult stored = store.materialize(source);
  EXPECT_EQ(decodes, 2);
  EXPECT_TRUE(same_pixels(store.load(stored), newcomer_pixels));
}

// An encoder asking for a source's pixels gets the decoded samples at once
// while the record is written beside it: the record is the one materialize
// would make, the profile is known before it is written, the source is
// decoded once, and a later run reads the record.
TEST_F(ImageStoreTest, AnEncoderGetsASourceWhileItsRecordIsWritten) {
  fixtures::PngSpec spec;
  spec.width = 300;
  spec.height = 200;
  spec.icc = fixtures::icc_profile();
  for (int i = 0; i < spec.width * spec.height * 3; ++i)
    spec.samples.push_back(static_cast<std::uint16_t>(i * 7 % 256));
  const fs::path png = dir_ / "profiled.png";
  fixtures::write_png(png, spec);

  int decodes = 0;
  const auto counting = [&](const fs::path& path) {
    ++decodes;
    return read_source(path);
  };
  ImageStore store(root_, std::nullopt, counting);
  const ImageResult source = store.reference(png);
  const StoredPixels pixels = store.stored_pixels(source);
  ASSERT_NE(pixels.held, nullptr);
  ASSERT_NE(pixels.stored, nullptr);
  EXPECT_EQ(pixels.record, nullptr);
  EXPECT_TRUE(same_pixels(*pixels.held, read_source(png).pixels));
  EXPECT_EQ(store.load_icc(source), spec.icc);
  const ImageResult stored = pixels.stored->wait();
  EXPECT_EQ(store.materialize(source), stored);
  EXPECT_EQ(store.decoded_pixels(source), pixels.held);
  EXPECT_EQ(store.load_icc(source), spec.icc);
  EXPECT_EQ(decodes, 1);
  expect_same_record(stored, record_of_source(dir_ / "expected", png));
  const std::string& key = stored.content_sha256;
  EXPECT_EQ(artifacts(), (std::vector<std::string>{key + ".icc", key + ".json", key + ".npy"}));

  ImageStore next_run(root_, std::nullopt, counting);
  const StoredPixels again = next_run.stored_pixels(next_run.reference(png));
  EXPECT_EQ(again.stored, nullptr);
  EXPECT_NE(again.record, nullptr);
  EXPECT_EQ(decodes, 1);
}

// A record that cannot be stored fails the wait of the reader it was
// written for and the materialisations after it, until it can be stored.
TEST_F(ImageStoreTest, ARecordThatCannotBeStoredFailsTheReaderWaitingForIt) {
  const fs::path png = write_png("photo.png", 8, 8, CV_8UC3);
  const std::string key = compute_pixel_digest(read_source(png).pixels, "srgb", std::nullopt, std::nullopt, false).key;
  ImageStore store(root_);
  const fs::path in_the_way = root_ / key.substr(0, 2);  // where the record's shard folder goes
  spit(in_the_way, "not a folder");
  const ImageResult source = store.reference(png);
  const StoredPixels pixels = store.stored_pixels(source);
  ASSERT_NE(pixels.stored, nullptr);
  EXPECT_THROW(pixels.stored->wait(), Error);
  EXPECT_THROW(store.materialize(source), Error);
  fs::remove(in_the_way);
  EXPECT_TRUE(same_pixels(store.load(source), read_source(png).pixels));
}

// A large source's record is written while it is hashed, beside the
// encoder: the same record materialize makes; a copy of a picture whose
// record exists leaves nothing behind; a record that cannot be stored fails
// the wait and leaves no partial file.
TEST_F(ImageStoreTest, ALargeSourceRecordIsWrittenWhileItIsHashed) {
  const fs::path png = write_png("large.png", 1400, 1600, CV_8UC3);  // above 8 MB as BGRA
  const auto stored_beside = [](ImageStore& store, const fs::path& source) {
    const StoredPixels pixels = store.stored_pixels(store.reference(source));
    EXPECT_NE(pixels.arriving, nullptr);
    EXPECT_NE(pixels.stored, nullptr);
    return pixels.stored ? pixels.stored->wait() : ImageResult{};
  };
  ImageStore store(root_);
  const ImageResult stored = stored_beside(store, png);
  expect_same_record(stored, record_of_source(dir_ / "expected", png));
  const std::string& key = stored.content_sha256;
  const std::vector<std::string> written{key + ".json", key + ".npy"};
  EXPECT_EQ(artifacts(), written);

  fs::copy_file(png, dir_ / "copy.png");
  ImageStore next_run(root_);
  EXPECT_EQ(stored_beside(next_run, dir_ / "copy.png").content_sha256, key);
  EXPECT_EQ(artifacts(), written);

  fs::remove_all(root_);
  fs::create_directories(root_);
  spit(root_ / key.substr(0, 2), "not a folder");  // where the record's shard folder goes
  ImageStore blocked(root_);
  const StoredPixels pixels = blocked.stored_pixels(blocked.reference(png));
  ASSERT_NE(pixels.stored, nullptr);
  EXPECT_THROW(pixels.stored->wait(), Error);
  EXPECT_EQ(artifacts(), std::vector<std::string>{key.substr(0, 2)});
}

// A PNG or JPEG source whose rows its decoder finishes in order reaches its
// reader as the rows arrive, decoded beside the reader on the record's
// thread: the same samples, profile and record as a whole decode. Files
// whose rows come otherwise (interlaced, CMYK, other formats) are decoded
// whole first, as before.
TEST_F(ImageStoreTest, ASourceArrivesRowByRowWhereItsDecoderFinishesRowsInOrder) {
  const int w = 70, h = 45;  // not a multiple of the 16-row batches
  const auto png = [&](const char* name, int bit_depth, int color_type, bool interlaced, std::string icc) {
    fixtures::PngSpec spec;
    spec.width = w;
    spec.height = h;
    spec.bit_depth = bit_depth;
    spec.color_type = color_type;
    spec.interlaced = interlaced;
    spec.icc = std::move(icc);
    const int count = w * h * fixtures::png_channels(color_type);
    for (int i = 0; i < count; ++i) spec.samples.push_back(static_cast<std::uint16_t>(i * 7 % (1 << bit_depth)));
    fixtures::write_png(dir_ / name, spec);
    return dir_ / name;
  };
  const auto jpeg = [&](const char* name, int components, bool progressive, std::string icc) {
    fixtures::JpegSpec spec;
    spec.width = w;
    spec.height = h;
    spec.components = components;
    spec.quality = 90;
    spec.progressive = progressive;
    spec.icc = std::move(icc);
    for (int i = 0; i < w * h * components; ++i)
      spec.samples.push_back(static_cast<std::uint8_t>((i * 13 + i / 97) % 256));
    fixtures::write_jpeg(dir_ / name, spec);
    return dir_ / name;
  };
  struct Case {
    fs::path source;
    bool arrives;
  };
  const std::vector<Case> cases{
      {png("rgb.png", 8, PNG_COLOR_TYPE_RGB, false, fixtures::icc_profile()), true},
      {png("deep.png", 16, PNG_COLOR_TYPE_RGB, false, ""), true},
      {png("grey.png", 8, PNG_COLOR_TYPE_GRAY, false, ""), true},
      {png("interlaced.png", 8, PNG_COLOR_TYPE_RGB, true, ""), false},
      {jpeg("photo.jpg", 3, false, fixtures::icc_profile()), true},
      {jpeg("progressive.jpg", 3, true, ""), true},
      {jpeg("grey.jpg", 1, false, ""), true},
      {jpeg("cmyk.jpg", 4, false, ""), false},
  };
  const core::Json workflow = core::Json::object({{"nodes", core::Json::array()}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source.filename().string());
    const DecodedSource expected = read_source(c.source);
    ImageStore store(root_);
    const ImageResult source = store.reference(c.source);
    const StoredPixels pixels = store.stored_pixels(source);
    ASSERT_NE(pixels.stored, nullptr);
    EXPECT_EQ(pixels.record, nullptr);
    EXPECT_EQ(pixels.arriving != nullptr, c.arrives);
    EXPECT_EQ(pixels.held == nullptr, c.arrives);
    // The exports made of the arriving rows are the exports of the whole
    // decode.
    for (const std::string format : {"jpg", "png"}) {
      ExportOptions options{.image_format = format, .icc = expected.icc_profile, .quality = 97, .workflow = &workflow};
      const fs::path made = dir_ / "exports" / ("made." + format);
      const fs::path exported =
          pixels.arriving ? write_export(*pixels.arriving, made, options) : write_export(*pixels.held, made, options);
      EXPECT_EQ(slurp(exported), slurp(write_export(expected.pixels, dir_ / "exports" / ("whole." + format), options)))
          << format;
    }
    std::shared_ptr<const PixelArray> whole = pixels.held;
    if (pixels.arriving) {
      const int height = pixels.arriving->arriving()->height();
      pixels.arriving->wait_rows(height);
      whole = pixels.arriving->whole();
      EXPECT_EQ(whole, pixels.arriving->arriving());
    }
    ASSERT_NE(whole, nullptr);
    EXPECT_TRUE(same_pixels(*whole, expected.pixels));
    EXPECT_EQ(store.load_icc(source), expected.icc_profile);
    EXPECT_EQ(store.decoded_pixels(source), whole);
    expect_same_record(pixels.stored->wait(), record_of_source(dir_ / "expected", c.source));
    fs::remove_all(root_);
    fs::remove_all(dir_ / "expected");
    fs::remove_all(dir_ / "exports");
  }
}

// A source the row decoder gives up on part way is decoded again the way a
// whole decode goes: a reader of its rows learns that they were replaced,
// and the whole image, its failure and the record are the whole decode's.
TEST_F(ImageStoreTest, ASourceItsRowDecoderGivesUpOnIsDecodedWholeAgain) {
  const int w = 64, h = 48;
  const fixtures::PngSpec spec = ramp_png(w, h);
  const fs::path whole_png = dir_ / "whole.png";
  fixtures::write_png(whole_png, spec);
  // Cut short after its pixel data: libpng's reader refuses the missing end,
  // and so does every other decoder.
  const std::string bytes = slurp(whole_png);
  const fs::path cut = dir_ / "cut.png";
  spit(cut, bytes.substr(0, bytes.size() - 12));
  std::string read_source_message;
  try {
    read_source(cut);
  } catch (const Error& error) {
    read_source_message = error.what();
  }
  ASSERT_FALSE(read_source_message.empty());

  ImageStore store(root_);
  const StoredPixels pixels = store.stored_pixels(store.reference(cut));
  ASSERT_NE(pixels.arriving, nullptr);
  try {
    pixels.arriving->wait_rows(h + 1);  // only the end of the decode answers
    ADD_FAILURE() << "the rows of a refused file were taken";
  } catch (const PixelsReplaced&) {
    ADD_FAILURE() << "a decode that failed again reports its failure";
  } catch (const Error& error) {
    EXPECT_EQ(std::string(error.what()), read_source_message);
  }
  expect_error<RuntimeError>([&] { pixels.arriving->whole(); }, read_source_message);
  EXPECT_THROW(pixels.stored->wait(), Error);
  EXPECT_TRUE(artifacts().empty());
}

// A listener hears of each source decoded for a reader once its samples
// are whole and its file proved unchanged, and takes them at once; a decode
// that fails, or that meets a changed file, is never told.
TEST_F(ImageStoreTest, ASourceDecodedWholeAndUnchangedIsToldToItsListener) {
  const int w = 40, h = 36;
  fixtures::PngSpec png_spec = ramp_png(w, h);
  fixtures::write_png(dir_ / "rows.png", png_spec);
  png_spec.interlaced = true;
  fixtures::write_png(dir_ / "interlaced.png", png_spec);
  const std::string whole_png = slurp(dir_ / "rows.png");
  spit(dir_ / "cut.png", whole_png.substr(0, whole_png.size() - 12));
  fixtures::JpegSpec jpeg_spec;
  jpeg_spec.width = w;
  jpeg_spec.height = h;
  jpeg_spec.components = 3;
  for (int i = 0; i < w * h * 3; ++i) jpeg_spec.samples.push_back(static_cast<std::uint8_t>(i * 13 % 256));
  fixtures::write_jpeg(dir_ / "rows.jpg", jpeg_spec);
  const fs::path bmp = dir_ / "photo.bmp";
  ASSERT_TRUE(cv::imwrite(bmp.string(), cv::Mat(8, 8, CV_8UC3, cv::Scalar(10, 20, 30))));

  struct Case {
    fs::path source;
    bool told;
    // Substitutes the store's decoder; it changes the file while decoding.
    bool changed_while_decoded = false;
  };
  const std::vector<Case> cases{
      {dir_ / "rows.png", true},
      {dir_ / "rows.jpg", true},
      {dir_ / "interlaced.png", true},
      {dir_ / "cut.png", false},
      {bmp, true},
      {bmp, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source.filename().string() + (c.changed_while_decoded ? " changed" : ""));
    ImageStore::SourceDecoder decoder;
    if (c.changed_while_decoded) {
      decoder = [](const fs::path& path) {
        std::ofstream(path, std::ios::app) << "x";
        return read_source(path);
      };
    }
    ImageStore store(root_, std::nullopt, decoder);
    std::mutex mutex;
    std::vector<std::string> told;
    std::shared_ptr<const PixelArray> taken;
    store.set_decoded_source_listener([&](const ImageResult& source) {
      std::shared_ptr<const PixelArray> pixels = store.decoded_pixels(source);
      std::lock_guard lock(mutex);
      told.push_back(source.content_sha256);
      taken = std::move(pixels);
    });
    const ImageResult source = store.reference(c.source);
    try {
      const StoredPixels pixels = store.stored_pixels(source);
      ASSERT_NE(pixels.stored, nullptr);
      pixels.stored->wait();
      EXPECT_TRUE(c.told) << "a refused source was stored";
    } catch (const Error&) {
      EXPECT_FALSE(c.told) << "a readable source was refused";
    }
    std::lock_guard lock(mutex);
    ASSERT_EQ(told.size(), c.told ? 1U : 0U);
    if (c.told) {
      EXPECT_EQ(told.front(), source.content_sha256);
      ASSERT_NE(taken, nullptr);
      EXPECT_TRUE(same_pixels(*taken, read_source(c.source).pixels));
    }
    fs::remove_all(root_);
  }
}

TEST_F(ImageStoreTest, MultiPageSourcesReferenceButDoNotMaterialize) {
  std::vector<cv::Mat> pages = {cv::Mat(4, 4, CV_8UC3, cv::Scalar(1, 2, 3)),
                                cv::Mat(4, 4, CV_8UC3, cv::Scalar(4, 5, 6))};
  const fs::path tiff = dir_ / "pages.tiff";
  ASSERT_TRUE(cv::imwritemulti(tiff.string(), pages));
  ImageStore store(root_);
  const ImageResult image = store.reference(tiff);
  EXPECT_EQ(image.width, 4);
  expect_error<ValueError>([&] { store.materialize(image); },
                           "This image contains multiple frames or pages. Choose a single still image, or import the "
                           "animation as video.");
}

TEST_F(ImageStoreTest, ReferencesRememberHeaderFactsInTheMetadataCache) {
  const fs::path cache_path = dir_ / "cache" / "source-image-metadata-v1.json";
  const fs::path png = write_png("photo.png", 30, 40, CV_8UC4);
  const SourceFingerprint fingerprint = source_fingerprint(png);
  {
    ImageStore store(root_, cache_path);
    store.reference(png);
    spit(dir_ / "broken.png", "no header");
    store.reference(dir_ / "broken.png");  // width 0: not remembered
    store.flush_source_metadata_cache();
  }
  SourceImageMetadataCache cache(cache_path);
  EXPECT_EQ(cache.size(), 1u);
  ASSERT_TRUE(cache.get(fingerprint.digest));
  EXPECT_EQ(cache.get(fingerprint.digest)->width, 40);

  // A cached entry answers without the header: plant other facts to see it.
  cache.remember(fingerprint.digest, {11, 12, 16, true, false});
  cache.flush();
  EXPECT_EQ(ImageStore(root_, cache_path).reference(png).width, 11);
  EXPECT_EQ(ImageStore(root_).reference(png).width, 40);
  ImageStore(root_).flush_source_metadata_cache();  // no cache: nothing to do
}

// ---- concurrency ----------------------------------------------------------

TEST_F(ImageStoreTest, ConcurrentWritersOfOneKeyEndWithOneRecord) {
  // A small image is hashed before it is written, a large one while it is.
  for (const int height : {300, 3000}) {
    SCOPED_TRACE(height);
    storage::CacheStore(root_).purge();
    const PixelArray pixels = store_pixels(height, 300, 16, 3);
    constexpr int THREADS = 8;
    std::vector<std::string> keys(THREADS);
    std::vector<std::thread> threads;
    std::atomic<int> ready{0};
    for (int i = 0; i < THREADS; ++i) {
      threads.emplace_back([&, i] {
        ImageStore store(root_);
        ++ready;
        while (ready < THREADS) std::this_thread::yield();
        keys[i] = store.persist(pixels, {.name = "t" + std::to_string(i)}).content_sha256;
      });
    }
    for (auto& thread : threads) thread.join();
    for (const auto& key : keys) EXPECT_EQ(key, keys[0]);
    EXPECT_EQ(artifacts(), (std::vector<std::string>{keys[0] + ".json", keys[0] + ".npy"}));
    ImageResult handle;
    handle.path = storage::CacheStore(root_).path_for(keys[0], ".npy");
    EXPECT_TRUE(same_pixels(ImageStore(root_).load(handle), pixels));
  }
}

TEST_F(ImageStoreTest, ConcurrentMaterializationsShareOneRecord) {
  const fs::path png = write_png("photo.png", 64, 64, CV_8UC3);
  ImageStore store(root_);
  const ImageResult source = store.reference(png);
  std::vector<ImageResult> results(6);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back([&, i] { results[i] = store.materialize(source); });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& result : results) EXPECT_EQ(result, results[0]);
  EXPECT_EQ(artifacts().size(), 2u);
}

TEST_F(ImageStoreTest, ProcessesWritingOneKeyAtOnceEndWithOneRecord) {
  for (const int height : {512, 2048}) {
    SCOPED_TRACE(height);
    storage::CacheStore(root_).purge();
    const PixelArray pixels = store_pixels(height, 512, 8, 9);
    int start[2];
    ASSERT_EQ(::pipe(start), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      char go;
      ::close(start[1]);
      if (::read(start[0], &go, 1) != 1) ::_exit(3);
      try {
        ImageStore store(root_);
        ::_exit(store.persist(pixels).content_sha256.size() == 64 ? 0 : 1);
      } catch (...) {
        ::_exit(2);
      }
    }
    ::close(start[0]);
    ImageStore store(root_);
    ASSERT_EQ(::write(start[1], "g", 1), 1);
    const ImageResult mine = store.persist(pixels);
    ::close(start[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(artifacts(), (std::vector<std::string>{mine.content_sha256 + ".json", mine.content_sha256 + ".npy"}));
    EXPECT_TRUE(same_pixels(store.load(mine), pixels));
  }
}

// A load racing a purge sees the whole record or none of it, never a damaged
// one: `FileNotFoundError` is the only acceptable failure.
void load_against_purges(const fs::path& root, const ImageResult& image, const PixelArray& pixels, int rounds,
                         int& loaded, int& missing) {
  ImageStore store(root);
  for (int i = 0; i < rounds; ++i) {
    try {
      const PixelArray got = store.load(image);
      EXPECT_TRUE(same_pixels(got, pixels));
      ++loaded;
    } catch (const FileNotFoundError&) {
      ++missing;
    }
  }
}

TEST_F(ImageStoreTest, LoadsAgainstPurgesInThreads) {
  const PixelArray pixels = store_pixels(200, 200, 8, 4);
  const ImageResult image = ImageStore(root_).persist(pixels);
  std::atomic<bool> done{false};
  std::thread purger([&] {
    ImageStore store(root_);
    while (!done) {
      store.store().purge_keys({image.content_sha256});
      store.persist(pixels);
    }
  });
  int loaded = 0, missing = 0;
  load_against_purges(root_, image, pixels, 300, loaded, missing);
  done = true;
  purger.join();
  EXPECT_EQ(loaded + missing, 300);
}

TEST_F(ImageStoreTest, LoadsAgainstPurgesOfAnotherProcess) {
  const PixelArray pixels = store_pixels(200, 200, 16, 4);
  const ImageResult image = ImageStore(root_).persist(pixels);
  int stop[2];
  ASSERT_EQ(::pipe(stop), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(stop[1]);
    ::fcntl(stop[0], F_SETFL, O_NONBLOCK);
    try {
      ImageStore store(root_);
      char byte;
      while (::read(stop[0], &byte, 1) < 0 && errno == EAGAIN) {
        store.store().purge_keys({image.content_sha256});
        store.persist(pixels);
      }
      ::_exit(0);
    } catch (...) {
      ::_exit(2);
    }
  }
  ::close(stop[0]);
  int loaded = 0, missing = 0;
  load_against_purges(root_, image, pixels, 300, loaded, missing);
  ASSERT_EQ(::write(stop[1], "s", 1), 1);
  ::close(stop[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(loaded + missing, 300);
}

}  // namespace
}  // namespace tessary::image_io
