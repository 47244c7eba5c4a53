// The saved Pose check's route script in a real page: a window on a virtual
// display shows a page of a stand-in service that answers the saved graph,
// the image specs and the preview, and the script judges what it got.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <png.h>

#include "core/digest.hpp"
#include "core/error.hpp"
#include "desktop/owned_window_pointer.hpp"
#include "desktop/window/desktop_window.hpp"
#include "desktop/window/main_context.hpp"
#include "qualification/saved_pose_check.hpp"
#include "support/owned_page_window.hpp"
#include "support/test_support.hpp"

namespace tessary::desktop {
namespace {

using Clock = std::chrono::steady_clock;
using core::Json;

// A grey PNG of the given size, in memory.
std::string png_of(int width, int height) {
  std::string bytes;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(
      png, &bytes,
      [](png_structp p, png_bytep data, png_size_t size) {
        static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<const char*>(data), size);
      },
      nullptr);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  const std::vector<png_byte> row(static_cast<std::size_t>(width), 128);
  for (int y = 0; y < height; ++y) png_write_row(png, row.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return bytes;
}

const std::string KEYPOINTS = R"({"people":[]})";

// What the stand-in service answers, changed by each case.
struct Service {
  std::string preview = png_of(512, 512);
  std::string preview_type = "image/png";
  bool redirect_graph = false;
  std::optional<std::string> served_keypoints;  // the graph answers other text
  Json fixture;

  Service() {
    fixture = {{"graph_id", "packaged-saved-pose-workflow"},
               {"keypoints_json", KEYPOINTS},
               {"nodes", Json::array()},
               {"previews", Json::object()}};
    for (const std::string id : {"pose_extract", "pose_render"}) {
      fixture["nodes"].push_back(
          {{"id", id},
           {"type", "plugin.controlnet_pose." + id},
           {"generations",
            {{{"result", {{"path", "/images/" + id + ".png"}, {"content_sha256", std::string(64, 'a')}}}}}},
           {"ui", {{"textOutputs", {{"keypoints", KEYPOINTS}}}}}});
    }
    set_preview(preview, preview_type);
  }
  void set_preview(std::string bytes, std::string type) {
    preview = std::move(bytes);
    preview_type = std::move(type);
    for (const std::string id : {"pose_extract", "pose_render"}) {
      fixture["previews"][id] = {
          {"content_type", "image/png"}, {"bytes", preview.size()}, {"sha256", core::sha256_hex(preview)}};
    }
  }
};

TEST(SavedPosePage, TheRouteScriptJudgesTheSavedGraphSpecsAndPreviewInARealPage) {
  Service service;
  httplib::Server server;
  server.Get("/",
             [](const httplib::Request&, httplib::Response& r) { r.set_content("<!doctype html><p>", "text/html"); });
  server.Get("/elsewhere",
             [](const httplib::Request&, httplib::Response& r) { r.set_content("{}", "application/json"); });
  server.Get("/api/graphs/packaged-saved-pose-workflow", [&](const httplib::Request&, httplib::Response& r) {
    if (service.redirect_graph) return r.set_redirect("/elsewhere");
    Json graph = {
        {"id", "packaged-saved-pose-workflow"}, {"nodes", service.fixture["nodes"]}, {"edges", Json::array()}};
    if (service.served_keypoints) graph["nodes"][1]["ui"]["textOutputs"]["keypoints"] = *service.served_keypoints;
    r.set_content(Json{{"graph", graph}}.dump(), "application/json");
  });
  server.Post("/api/image/specs", [&](const httplib::Request& request, httplib::Response& r) {
    const Json body = Json::parse(request.body);
    r.set_content(Json{{"result", body["result"]}, {"preview_url", "/api/proxy/preview-token_1"}}.dump(),
                  "application/json");
  });
  server.Get("/api/proxy/preview-token_1", [&](const httplib::Request&, httplib::Response& r) {
    r.set_content(service.preview, service.preview_type);
  });
  struct Case {
    std::string name;
    std::function<void(Service&)> change;
    bool passes;
  };
  const Case cases[] = {
      {"as saved", [](Service&) {}, true},
      {"a type with a parameter", [](Service& s) { s.preview_type = "image/png; charset=binary"; }, true},
      {"a preview of 511 by 512", [](Service& s) { s.set_preview(png_of(511, 512), "image/png"); }, false},
      {"a preview of another type", [](Service& s) { s.preview_type = "image/jpeg"; }, false},
      {"a preview of other bytes", [](Service& s) { s.preview[s.preview.size() - 1] ^= 1; }, false},
      {"a graph answered by a redirect", [](Service& s) { s.redirect_graph = true; }, false},
      {"a saved graph with other keypoints", [](Service& s) { s.served_keypoints = "{}"; }, false},
  };
  std::vector<std::pair<std::string, std::vector<Json>>> answers;
  test::with_owned_page(server, [&](OwnedWindowPointer& page, const std::string&) {
    for (const Case& item : cases) {
      Service fresh;
      item.change(fresh);
      // The server's handlers read `service` only while the script runs.
      service = fresh;
      std::vector<Json> values;
      try {
        values =
            page.evaluate_async(qualification::pose_route_script(), {{"fixture", fresh.fixture}, {"budget_ms", 5000}},
                                Clock::now() + std::chrono::seconds(60));
      } catch (const Error& error) {
        ADD_FAILURE() << item.name << ": " << error.what();
      }
      answers.emplace_back(item.name, std::move(values));
    }
  });

  ASSERT_EQ(answers.size(), std::size(cases));
  for (std::size_t index = 0; index < answers.size(); ++index) {
    const auto& [name, values] = answers[index];
    ASSERT_EQ(values.size(), 1u) << name;
    const Json& value = values[0];
    if (cases[index].passes) {
      EXPECT_EQ(value["ok"], true) << name << ": " << value.dump();
      EXPECT_EQ(value["graph_id"], "packaged-saved-pose-workflow") << name;
      const Json& observed = value["observed"]["pose_render"];
      EXPECT_EQ(observed["decoded_width"], 512) << name;
      EXPECT_EQ(observed["decoded_height"], 512) << name;
      EXPECT_EQ(observed["keypoints_sha256"], core::sha256_hex(KEYPOINTS)) << name;
      EXPECT_EQ(value["requests"].size(), 5u) << name;
      EXPECT_EQ(value["requests"][0]["path"], "/api/graphs/packaged-saved-pose-workflow") << name;
    } else {
      EXPECT_EQ(nlohmann::json::parse(value.dump()),
                nlohmann::json::parse(R"({"ok": false, "error": "Bounded saved Pose route check failed"})"))
          << name;
    }
  }
}

}  // namespace
}  // namespace tessary::desktop
