// service_runs.hpp — graphs run on the real service over a loopback port:
// a fresh profile with fixture images inside it (where the service may read
// them), graphs posted to /api/run, each job followed through its event
// stream to the end, and what the run left read back (outputs, previews,
// texts, messages).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "core/json_text.hpp"
#include "core/value_json.hpp"
#include "graph/node_registry.hpp"
#include "image_io/image_result.hpp"
#include "image_io/image_store.hpp"
#include "server/application_factory.hpp"
#include "server/http_server.hpp"
#include "server/image_descriptors.hpp"
#include "support/app_on_loopback.hpp"
#include "support/event_stream_support.hpp"
#include "support/image_fixtures.hpp"
#include "support/test_locations.hpp"
#include "support/test_support.hpp"
#include "support/tile_fixtures.hpp"

namespace tessary::server::testing {

namespace fs = std::filesystem;
using core::Json;
using image_io::ImageResult;
using image_io::PixelArray;

// Writes PNG fixtures, builds graph JSON and drives a live application with both. `SetUp` starts
// the application and puts an HTTP server in front of it; `run` then posts a graph, keeps the
// job's id and collects its event frames. `result` and `output_pixels` use that id to ask the
// application's jobs in process, so they need a `run` first. The preview readers and the free
// functions at the end search the collected events instead, and pixels are loaded from the
// profile's image folder.
inline const fs::path SERVICE_RESOURCES = tessary::test::source_root();

// An RGB PNG of the array, or RGBA with `alpha`, at the array's depth, with
// a colour profile when one is given.
inline void write_png(const fs::path& path, const PixelArray& image, bool alpha = false, const std::string& icc = {}) {
  fixtures::PngSpec spec;
  spec.icc = icc;
  spec.width = image.width();
  spec.height = image.height();
  spec.bit_depth = image.bit_depth();
  spec.color_type = alpha ? PNG_COLOR_TYPE_RGBA : PNG_COLOR_TYPE_RGB;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      // Channels are read in the order 2, 1, 0, so a pixel stored as B=10, G=20, R=30 is written
      // as 30, 20, 10, the order PNG expects. Channel 3 comes last and is read only with `alpha`,
      // so an array without a fourth channel is never asked for one.
      for (const int c : {2, 1, 0, 3}) {
        if (c == 3 && !alpha) continue;
        spec.samples.push_back(static_cast<std::uint16_t>(test::sample_at(image, x, y, c)));
      }
    }
  }
  fs::create_directories(path.parent_path());
  fixtures::write_png(path, spec);
}

inline Json node(const std::string& id, const std::string& type, const Json& params = Json::object()) {
  return Json{{"id", id}, {"type", type}, {"params", params}};
}

// The id is derived from both ends: `load`, `image`, `stitch`, `tiles` give
// "load.image-stitch.tiles". Two edges between the same ports would therefore share an id.
inline Json edge(const std::string& source, const std::string& source_port, const std::string& target,
                 const std::string& target_port) {
  return Json{{"id", source + "." + source_port + "-" + target + "." + target_port},
              {"source", source},
              {"source_port", source_port},
              {"target", target},
              {"target_port", target_port}};
}

inline Json graph_of(const Json& nodes, const Json& edges) {
  return Json{{"id", "tiles"}, {"name", "Tiles"}, {"nodes", nodes}, {"edges", edges}, {"settings", Json::object()}};
}

// `data` is the whole frame, not just its payload, which is why the readers below look under
// `data["data"]`.
struct Event {
  std::string kind;
  Json data;
};

class ServiceRuns : public ::testing::Test {
 protected:
  // Node types the test adds to the catalogue's.
  explicit ServiceRuns(std::function<void(graph::NodeRegistry&)> extra_nodes = nullptr)
      : extra_nodes_(std::move(extra_nodes)) {}

  void SetUp() override {
    AppOptions options;
    options.data_root = temp_.path() / "data";
    options.diagnostics_scope = "development";
    options.resource_root = SERVICE_RESOURCES;
    options.environment = storage::EnvironmentMap{};
    options.extra_node_definitions = extra_nodes_;
    // The application must be started before its state is used for the patch below, and the
    // exports folder is set before the server accepts a request. Exports land beside the data
    // root, inside the same temporary folder.
    app_ = create_app(std::move(options));
    app_->startup();
    app_->state().config_store->patch(Json{{"default_output_dir", (temp_.path() / "exports").string()}});
    server_ = std::make_unique<HttpServer>(app_->handler());
    // Port 0 lets the system pick a free port, so tests running side by side do not collide; the
    // port actually bound is kept for the clients.
    port_ = server_->bind(0);
    server_->start();
  }
  void TearDown() override { test::stop_service(*server_, app_); }

  // A fixture file inside the profile, where the service may read it.
  std::string fixture(const std::string& name, const PixelArray& image, bool alpha = false,
                      const std::string& icc = {}) {
    const fs::path path = temp_.path() / "data" / "fixtures" / name;
    write_png(path, image, alpha, icc);
    return path.string();
  }

  test::HttpAnswer post(const std::string& path, const Json& body) {
    auto client = test::loopback_client(port_);
    return test::answer_of(client.Post(path, core::to_compact_json(body), "application/json"));
  }
  test::HttpAnswer get(const std::string& path) {
    auto client = test::loopback_client(port_);
    return test::answer_of(client.Get(path));
  }

  // Runs the graph over HTTP and follows its events to the end.
  std::vector<Event> run(const Json& graph) {
    const test::HttpAnswer answer = post("/api/run", Json{{"graph", graph}});
    EXPECT_EQ(answer.status, 200) << answer.body;
    // The expectation above does not stop the test, so a refused graph returns no events here and
    // `job_id_` keeps its earlier value.
    if (answer.status != 200) return {};
    job_id_ = core::parse_json(answer.body)["job_id"].get<std::string>();
    std::vector<Event> events;
    for (const tessary::test::Frame& frame : tessary::test::follow_job(port_, job_id_)) {
      // Frames without data carry nothing to record. For the others the kind is `kind`, else
      // `type`, else an empty text.
      if (frame.data.is_null()) continue;
      events.push_back({frame.data.value("kind", frame.data.value("type", std::string())), frame.data});
    }
    return events;
  }

  // Waits up to 60 seconds for the job of the latest `run`.
  Json result() { return app_->state().jobs.load()->wait(job_id_, 60.0); }

  // The stitched image of node `id` in the finished job.
  PixelArray output_pixels(const std::string& id, const std::string& port = "image") {
    // `done` is const, so indexing cannot add a missing key: the node and port must be present in
    // the outputs. A port holding a list yields its first image, and that list must not be empty.
    const Json done = result();
    const Json& value = done["result"]["outputs"][id][port];
    const Json& descriptor = value.is_array() ? value[0] : value;
    const ImageResult handle = ImageResult::from_value(core::value_from_json(descriptor));
    return image_store().load(handle);
  }

  // The stitched image, read through the descriptor its preview event
  // carries.
  PixelArray stitched_pixels(const std::vector<Event>& events, const std::string& node_id = "stitch") {
    // The first preview of the node decides; later ones are not looked at.
    for (const auto& e : events) {
      if (e.kind == "node_preview" && e.data["data"]["node_id"] == node_id) {
        const ImageResult handle = image_from_descriptor(e.data["data"]["result"], *app_->state().paths);
        return image_store().load(handle);
      }
    }
    ADD_FAILURE() << "no preview of " << node_id;
    // The failure is recorded without ending the test, so the caller goes on with an empty array.
    return PixelArray();
  }

  // The descriptor of a node's preview image.
  Json preview_of(const std::vector<Event>& events, const std::string& node_id) {
    for (const auto& e : events) {
      if (e.kind == "node_preview" && e.data["data"]["node_id"] == node_id) return e.data["data"]["result"];
    }
    // Unlike `stitched_pixels`, a missing preview is no failure here; the caller gets null and
    // must check for it.
    return Json();
  }

  // An empty text can mean no preview, a port missing from it, or a text that really is empty.
  std::string text_output(const std::vector<Event>& events, const std::string& node_id, const std::string& port) {
    for (const auto& e : events) {
      if (e.kind == "node_preview" && e.data["data"]["node_id"] == node_id) {
        return e.data["data"]["text_outputs"].value(port, std::string());
      }
    }
    return "";
  }

  // Made on first use, because the images path comes from the application's state, which exists
  // only after `SetUp`.
  image_io::ImageStore& image_store() {
    if (!store_) store_ = std::make_unique<image_io::ImageStore>(app_->state().paths->images);
    return *store_;
  }

  std::function<void(graph::NodeRegistry&)> extra_nodes_;
  // Declared before the application, server and store: members are destroyed in reverse order, so
  // the folder is removed only after they are gone.
  test::TempDir temp_;
  std::unique_ptr<TessaryApp> app_;
  std::unique_ptr<HttpServer> server_;
  int port_ = 0;
  std::string job_id_;
  std::unique_ptr<image_io::ImageStore> store_;
};

inline std::vector<std::string> messages(const std::vector<Event>& events, const std::string& kind,
                                         const std::string& node) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    // Events without a `node_id` compare as null and are skipped. A matching event must carry a
    // text `message`.
    if (e.kind == kind && e.data["data"].value("node_id", Json()) == node) out.push_back(e.data["data"]["message"]);
  }
  return out;
}

// Fractions stay in the order the events arrived, so a test can check that progress does not run
// backwards.
inline std::vector<double> fractions(const std::vector<Event>& events, const std::string& node) {
  std::vector<double> out;
  for (const auto& e : events) {
    if (e.kind == "progress" && e.data["data"].value("node_id", Json()) == node) {
      out.push_back(e.data["data"]["fraction"].get<double>());
    }
  }
  return out;
}

// Every event of a run as one text.
inline std::string all_text(const std::vector<Event>& events) {
  std::string out;
  // `dump` escapes quotes and backslashes, so a text searched for in the result must be in its
  // JSON form.
  for (const auto& e : events) out += e.data.dump() + "\n";
  return out;
}

}  // namespace tessary::server::testing
