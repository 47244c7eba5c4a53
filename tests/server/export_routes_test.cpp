// The result export route on the real service: a saved image leaves with the
// producing workflow embedded and a provenance record, under the pattern's
// name, the next free name on a second export; its refusals come in order.

#include "server/export_routes.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include "core/json_text.hpp"
#include "exports/export_provenance.hpp"
#include "image_io/workflow_metadata.hpp"
#include "library/source_trust_store.hpp"
#include "support/app_on_loopback.hpp"
#include "support/image_fixtures.hpp"

namespace tessary::server {
namespace {

namespace fs = std::filesystem;
using core::Json;

struct Answer {
  int status = 0;
  Json body;
};

class Service : public test::AppOnLoopback {
 public:
  Service() : AppOnLoopback("export-routes") {
    fs::create_directories(files);
    fs::create_directories(exports);
  }
  Answer post(const Json& body) {
    httplib::Client client("127.0.0.1", port);
    auto result = client.Post("/api/export-result", core::to_compact_json(body), "application/json");
    if (!result) return {};
    return {result->status, core::parse_json(result->body)};
  }
  // A source-backed descriptor of a small PNG, as the specs route gives it.
  Json source_descriptor(const std::string& name, bool approve = true) {
    const fs::path path = files / name;
    fixtures::PngSpec spec;
    spec.width = 6;
    spec.height = 4;
    spec.samples.assign(6 * 4 * 3, 140);
    fixtures::write_png(path, spec);
    if (approve) app->state().source_trust->authorize({path});
    // The specs route describes the file under a short-lived grant, which is
    // gone again before the export.
    httplib::Client client("127.0.0.1", port);
    app->state().source_trust->authorize_transient({path});
    auto result = client.Post("/api/image/specs", core::to_compact_json(Json{{"path", path.string()}}), "application/json");
    app->state().source_trust->revoke_transient({path});
    return core::parse_json(result->body)["result"];
  }

  fs::path files = dir.path() / "files";
  fs::path exports = dir.path() / "exports";
};

const Json WORKFLOW = core::parse_json(
    R"({"schema_version": 1, "id": "wf_export", "name": "Export Me", "nodes": [{"id": "n1", "type": "image_source"}],
        "edges": []})");

TEST(ExportResult, WritesWithWorkflowAndTakesTheNextFreeName) {
  Service service;
  const Json descriptor = service.source_descriptor("picture.png");
  const Json params = {{"output_dir", service.exports.string()}, {"filename_pattern", "{workflow}_{node}"},
                       {"node_id", "n1"}, {"format", "png"}};
  const Answer first = service.post({{"result", descriptor}, {"params", params}, {"workflow", WORKFLOW}});
  ASSERT_EQ(first.status, 200) << first.body.dump();
  const fs::path written = first.body["path"].get<std::string>();
  EXPECT_EQ(written.parent_path(), service.exports);
  EXPECT_EQ(first.body["name"], written.filename().string());
  const auto embedded = image_io::read_workflow_metadata(written, /*include_private=*/true);
  ASSERT_TRUE(embedded);
  EXPECT_EQ((*embedded)["id"], "wf_export");
  EXPECT_EQ(service.app->state().export_provenance->classify(written, *embedded), "local");

  const Answer second = service.post({{"result", descriptor}, {"params", params}, {"workflow", WORKFLOW}});
  ASSERT_EQ(second.status, 200);
  EXPECT_NE(second.body["path"], first.body["path"]);
  EXPECT_TRUE(fs::exists(written));
}

TEST(ExportResult, RefusalsInOrder) {
  Service service;
  const Json approved = service.source_descriptor("a.png");
  const Json unapproved = service.source_descriptor("b.png", /*approve=*/false);
  const Json params = {{"output_dir", service.exports.string()}};
  struct Case {
    const char* name;
    Json body;
    const char* code;
  };
  const std::vector<Case> cases = {
      {"bad descriptor before the workflow", {{"result", "x"}}, "invalid_image_result"},
      {"no workflow", {{"result", approved}, {"params", params}}, "workflow_required"},
      {"workflow not an object", {{"result", approved}, {"workflow", "wf"}}, "workflow_required"},
      {"unapproved source", {{"result", unapproved}, {"workflow", WORKFLOW}}, "source_not_authorized"},
      {"bad export parameter", {{"result", approved}, {"workflow", WORKFLOW}, {"params", {{"quality", "high"}}}},
       "export_failed"},
  };
  for (const auto& c : cases) {
    const Answer answer = service.post(c.body);
    EXPECT_EQ(answer.status, 422) << c.name;
    EXPECT_EQ(answer.body["code"], c.code) << c.name;
  }
  EXPECT_TRUE(fs::is_empty(service.exports));
}

}  // namespace
}  // namespace tessary::server
