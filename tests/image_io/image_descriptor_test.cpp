// The descriptor check that answers without building a descriptor: it agrees
// with comparing `image_descriptor` of the image over every kind of change a
// saved descriptor can carry.
#include "image_io/image_descriptor.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tessary::image_io {
namespace {

using core::Json;

// An image read from a file of the user's, with the source size and time filled in. Fields not set
// here, such as icc_path and provider_format, keep the defaults of ImageResult.
ImageResult source_backed() {
  ImageResult image;
  image.path = "/home/user/Pictures/a photo.png";
  image.content_sha256 = std::string(64, 'c');
  image.width = 640;
  image.height = 480;
  image.name = "a photo.png";
  image.source_size = 123456;
  // Doubles near 1.7e18 lie 256 apart, so no double equals this time, and the row with the nearest
  // float holds a different number.
  image.source_mtime_ns = 1'700'000'000'123'456'789;
  return image;
}

// The counterpart of source_backed: it sets the profile, provider format and flags and leaves the
// source size and time at their defaults. Width 1 lets the row with 1.0 hold an equal float here,
// while 640.0 does so for the other image.
ImageResult stored() {
  ImageResult image;
  image.path = "/profile/cache/images/ab/cd/abcd.npy";
  image.content_sha256 = std::string(64, 'a');
  image.width = 1;
  image.height = 0;
  image.bit_depth = 16;
  image.has_alpha = true;
  image.uses_alpha = true;
  image.icc_path = "/profile/cache/images/ab/cd/abcd.icc";
  image.name = "";
  image.provider_format = "webp";
  image.lossless = true;
  return image;
}

TEST(ImageDescriptorCheck, AgreesWithComparingTheBuiltDescriptor) {
  using Change = std::function<void(Json&)>;
  // Captures key and value by copy, because the returned change runs long after this call has
  // ended. Assigning through d[key] replaces a member or adds one that is absent.
  const auto set = [](const char* key, Json value) { return Change([key, value](Json& d) { d[key] = value; }); };
  const std::vector<std::pair<const char*, Change>> changes = {
      {"as written", [](Json&) {}},
      {"members reordered",
       [](Json& d) {
         // The loop assigns content_sha256 a second time with the same value, so only the order of
         // insertion differs.
         Json moved = Json::object();
         moved["content_sha256"] = d["content_sha256"];
         for (const auto& [key, value] : d.items()) moved[key] = value;
         d = moved;
       }},
      {"a member more", set("extra", true)},
      {"a member less", [](Json& d) { d.erase("lossless"); }},
      {"a member renamed",
       [](Json& d) {
         // A key cannot be changed in place, so the object is rebuilt. The number of members stays
         // the same, so counting them would not reveal the change.
         Json renamed = Json::object();
         for (const auto& [key, value] : d.items()) renamed[key == "name" ? "Name" : key] = value;
         d = renamed;
       }},
      {"other path", set("path", "/home/user/Pictures/a photo.PNG")},
      {"path as a list", set("path", Json::array({"/home"}))},
      {"other digest", set("content_sha256", std::string(64, 'd'))},
      {"width as an equal float", set("width", 640.0)},
      {"width as an equal float (stored)", set("width", 1.0)},
      {"width as a near float", set("width", 640.5)},
      {"width as an unsigned", set("width", std::uint64_t{640})},
      {"width as text", set("width", "640")},
      {"height one more", set("height", 481)},
      {"bit depth as a boolean", set("bit_depth", true)},
      {"space other", set("space", "display-p3")},
      {"alpha as an integer", set("has_alpha", 1)},
      {"alpha flipped", set("uses_alpha", true)},
      {"alpha flipped (stored)", set("uses_alpha", false)},
      {"profile where none", set("icc_path", "/x.icc")},
      {"no profile", set("icc_path", nullptr)},
      {"profile as false", set("icc_path", false)},
      {"other name", set("name", "b.png")},
      {"name null", set("name", nullptr)},
      {"format null", set("provider_format", nullptr)},
      {"format other", set("provider_format", "png")},
      {"format empty", set("provider_format", "")},
      {"lossless as an integer", set("lossless", 0)},
      {"size null", set("source_size", nullptr)},
      {"size as an equal float", set("source_size", 123456.0)},
      {"size as text", set("source_size", "123456")},
      {"time one more", set("source_mtime_ns", std::int64_t{1'700'000'000'123'456'790})},
      {"time as the nearest float", set("source_mtime_ns", 1.700000000123456789e18)},
      {"not an object", [](Json& d) { d = Json::array({d}); }},
  };
  // One change can matter for one image and not for another: setting uses_alpha to true leaves
  // stored() as it was. The default image covers unset fields.
  for (const ImageResult& image : {source_backed(), stored(), ImageResult{}}) {
    for (const auto& [label, change] : changes) {
      Json descriptor = image_descriptor(image);
      change(descriptor);
      // The expected answer is computed by the comparison itself, so a new row needs no verdict of
      // its own.
      EXPECT_EQ(is_image_descriptor_of(descriptor, image), descriptor == image_descriptor(image))
          << label << " of " << image.path;
    }
  }
  // Both answers, so the table above holds cases of each.
  EXPECT_TRUE(is_image_descriptor_of(image_descriptor(stored()), stored()));
  EXPECT_FALSE(is_image_descriptor_of(image_descriptor(stored()), source_backed()));
}

}  // namespace
}  // namespace tessary::image_io
