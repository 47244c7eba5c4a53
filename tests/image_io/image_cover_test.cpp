/*
 * Checks how image_cover turns a JSON description into a cover: it keeps known members in a fixed
 * order, trims and shortens texts, turns flags into true or false, and throws ValueError with one
 * of four messages when the value cannot be used. optional_image_cover is run on the same refused
 * values and must give nothing where image_cover throws.
 */
#include "image_io/image_cover.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/json_text.hpp"

namespace tessary::image_io {
namespace {

// A well-formed digest is 64 lower-case hex digits; the refusal table shows that upper case and a
// shorter text fail.
const std::string DIGEST(64, 'a');

TEST(ImageCoverTest, KeepsKnownMembersInTheirOrderAndDropsTheRest) {
  // The members go in roughly backwards, so the expected order cannot come from the input.
  core::Json input = core::Json::object();
  input["extra"] = "dropped";
  input["icc_path"] = "  /store/x.icc ";
  input["provider_format"] = "png";
  input["name"] = "  Sunset  ";
  input["space"] = "srgb";
  input["lossless"] = 0;
  // Flags follow truthiness: 0 and the empty text become false, "yes" becomes true. The null
  // source_mtime_ns is left out.
  input["uses_alpha"] = "";
  input["has_alpha"] = "yes";
  input["source_mtime_ns"] = nullptr;
  input["source_size"] = 10;
  input["bit_depth"] = 16;
  input["height"] = 20;
  input["width"] = 30;
  input["content_sha256"] = DIGEST;
  input["path"] = "  /home/u/a.png ";

  const core::Json cover = image_cover(input);
  // Comparing the compact text also checks the order of the members.
  EXPECT_EQ(core::to_compact_json(cover),
            "{\"path\":\"/home/u/a.png\",\"content_sha256\":\"" + DIGEST +
                "\",\"width\":30,\"height\":20,\"bit_depth\":16,\"source_size\":10,\"has_alpha\":true,"
                "\"uses_alpha\":false,\"lossless\":false,\"space\":\"srgb\",\"name\":\"Sunset\","
                "\"provider_format\":\"png\",\"icc_path\":\"/store/x.icc\"}");
  // An empty digest and a blank name count as absent, not as invalid.
  EXPECT_EQ(core::to_compact_json(image_cover(core::Json{{"path", "/a.png"}, {"content_sha256", ""}, {"name", "  "}})),
            "{\"path\":\"/a.png\"}");
}

TEST(ImageCoverTest, CutsLongTexts) {
  const std::string long_name(300, 'n');
  // 5001 characters are cut to 4096 here, whereas a path that is too long is refused, as the table
  // below shows.
  const std::string long_icc = "/" + std::string(5000, 'i');
  const core::Json cover = image_cover(core::Json{{"path", "/a.png"}, {"name", long_name}, {"icc_path", long_icc}});
  EXPECT_EQ(cover["name"], std::string(260, 'n'));
  EXPECT_EQ(cover["icc_path"].get<std::string>().size(), 4096u);
  // Characters, not bytes: 300 two-byte letters keep 260 whole letters.
  std::string accented;
  for (int i = 0; i < 300; ++i) accented += "\xC3\xA9";
  EXPECT_EQ(image_cover(core::Json{{"path", "/a"}, {"space", accented}})["space"].get<std::string>().size(), 520u);
}

TEST(ImageCoverTest, RefusesWithItsFourMessages) {
  struct Case {
    const char* name;
    core::Json value;
    const char* message;
  };
  // Schemes are recognised in either letter case and after leading blanks are trimmed. The "too
  // long" path has 4097 characters, one above the limit. A boolean width is refused, although true
  // could pass as 1.
  const std::vector<Case> cases = {
      {"not a mapping", core::Json::array({1}), "Cover must be an image descriptor"},
      {"text", core::Json("/a.png"), "Cover must be an image descriptor"},
      {"no path", core::Json::object(), "Cover requires an existing local image"},
      {"path not text", core::Json{{"path", 5}}, "Cover requires an existing local image"},
      {"blank path", core::Json{{"path", "   "}}, "Cover requires an existing local image"},
      {"capital https", core::Json{{"path", "HTTPS://example.com/a.png"}}, "Cover requires an existing local image"},
      {"api after blanks", core::Json{{"path", "   /api/proxy/abc"}}, "Cover requires an existing local image"},
      {"data", core::Json{{"path", "Data:image/png;base64,AA"}}, "Cover requires an existing local image"},
      {"blob", core::Json{{"path", "blob:x"}}, "Cover requires an existing local image"},
      {"file url", core::Json{{"path", "file:///a.png"}}, "Cover requires an existing local image"},
      {"network path", core::Json{{"path", "//server/a.png"}}, "Cover requires an existing local image"},
      {"http", core::Json{{"path", "http:a"}}, "Cover requires an existing local image"},
      {"too long", core::Json{{"path", "/" + std::string(4096, 'p')}}, "Cover requires an existing local image"},
      {"upper digest", core::Json{{"path", "/a"}, {"content_sha256", std::string(64, 'A')}},
       "Cover image identity is invalid"},
      {"short digest", core::Json{{"path", "/a"}, {"content_sha256", "abc"}}, "Cover image identity is invalid"},
      {"digest not text", core::Json{{"path", "/a"}, {"content_sha256", 5}}, "Cover image identity is invalid"},
      {"width true", core::Json{{"path", "/a"}, {"width", true}}, "Cover image metadata is invalid"},
      {"negative height", core::Json{{"path", "/a"}, {"height", -1}}, "Cover image metadata is invalid"},
      {"float size", core::Json{{"path", "/a"}, {"source_size", 1.5}}, "Cover image metadata is invalid"},
      {"text depth", core::Json{{"path", "/a"}, {"bit_depth", "8"}}, "Cover image metadata is invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A try block rather than EXPECT_THROW gives access to the message; reaching the line after
    // the call means that the value was accepted.
    try {
      image_cover(c.value);
      ADD_FAILURE() << "accepted";
    } catch (const ValueError& error) {
      EXPECT_EQ(error.message(), c.message);
    }
    EXPECT_EQ(optional_image_cover(c.value), std::nullopt);
  }
  // Null also gives nothing, without an exception.
  EXPECT_EQ(optional_image_cover(core::Json(nullptr)), std::nullopt);
  EXPECT_EQ(optional_image_cover(core::Json{{"path", "/ok.png"}}), (core::Json{{"path", "/ok.png"}}));
  // A path of exactly 4096 characters passes.
  EXPECT_NO_THROW(image_cover(core::Json{{"path", "/" + std::string(4095, 'p')}}));
}

}  // namespace
}  // namespace tessary::image_io
