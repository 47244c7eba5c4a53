// The result export route on the real service: a saved image leaves with the
// producing workflow embedded and a provenance record, under the pattern's
// name, the next free name on a second export; its refusals come in order.

#include "server/routes/export_routes.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "core/digest.hpp"
#include "core/json_text.hpp"
#include "core/path_rules.hpp"
#include "exports/export_naming.hpp"
#include "exports/export_provenance.hpp"
#include "image_io/workflow_metadata.hpp"
#include "media/glb_validation.hpp"
#include "server/media_publication.hpp"
#include "server/media_services.hpp"
#include "server/preview_proxy.hpp"
#include "sources/source_trust_store.hpp"
#include "support/app_on_loopback.hpp"
#include "support/glb_fixtures.hpp"
#include "support/image_fixtures.hpp"
#include "support/json_http.hpp"
#include "support/media_test_support.hpp"
#include "support/video_fixtures.hpp"
#include "video/video_export.hpp"

namespace tessary::server {
namespace {

namespace fs = std::filesystem;
using core::Json;

using Answer = test::JsonAnswer;

// Runs the app on loopback and gives each test its own folders: `files` for sources a test writes,
// `exports` for what the routes write, and managed() for deliveries. The base class is built
// first, so `dir`, `app` and `port` are ready when the members and the constructor body use them.
class Service : public test::AppOnLoopback {
 public:
  // `media`: the video and 3D services; absent: the service's stand-in.
  explicit Service(std::shared_ptr<MediaServices> media = nullptr)
      : AppOnLoopback("export-routes", [&media](AppOptions& options) { options.media_services = media; }) {
    // The folders have to exist before a test runs: the refusal tests end with fs::is_empty on
    // `exports`, which throws for a missing path, and the model and video tests write straight
    // into managed().
    fs::create_directories(files);
    fs::create_directories(exports);
    fs::create_directories(managed());
    // The managed model and video bodies name no output folder, so this setting is what sends
    // their exports to `exports`. It also makes the emptiness checks cover the image refusals that
    // carry no `output_dir`.
    app->state().config_store->patch(Json{{"default_output_dir", exports.string()}});
  }
  // Posts to the image export route unless a test names another; the model and video tests pass
  // MODEL_ROUTE or VIDEO_ROUTE.
  Answer post(const Json& body, const std::string& route = "/api/export-result") {
    return test::post_json(port, route, body);
  }
  // The bytes behind a proxy URL, fetched over HTTP.
  std::string fetch(const std::string& url) {
    auto client = test::loopback_client(port);
    auto result = client.Get(url);
    // A failed connection and any status but 200 both give an empty string, so a comparison with
    // the expected bytes fails instead of the test dereferencing a missing result.
    return result && result->status == 200 ? result->body : std::string();
  }
  fs::path managed() const { return app->state().paths->images / "managed"; }
  // A source-backed descriptor of a small PNG, as the specs route gives it.
  Json source_descriptor(const std::string& name, bool approve = true) {
    // Writes the PNG, has the service describe it and returns the descriptor. `approve` decides
    // only whether a lasting approval remains afterwards, so the unapproved variant is just as
    // well formed and can be refused for its missing approval alone.
    const fs::path path = files / name;
    fixtures::PngSpec spec;
    spec.width = 6;
    spec.height = 4;
    // Three samples for each of the 6 x 4 pixels, 72 in all, every one 140.
    spec.samples.assign(6 * 4 * 3, 140);
    fixtures::write_png(path, spec);
    if (approve) app->state().source_trust->authorize({path});
    // The specs route describes the file under a short-lived grant, which is
    // gone again before the export.
    auto client = test::loopback_client(port);
    app->state().source_trust->authorize_transient({path});
    const auto answer = test::answer_of(
        client.Post("/api/image/specs", core::to_compact_json(Json{{"path", path.string()}}), "application/json"));
    // Revoked before the status is looked at, so the short grant ends even when the specs route
    // answers with an error. Left in place, it would let the unapproved descriptor pass the
    // export's source check.
    app->state().source_trust->revoke_transient({path});
    EXPECT_EQ(answer.status, 200) << answer.body;
    // After a failed call the descriptor is a null Json; the EXPECT above has already recorded the
    // failure with the answer's body, and nothing tries to parse that body as a result.
    return answer.status == 200 ? core::parse_json(answer.body)["result"] : Json();
  }

  fs::path files = dir.path() / "files";
  fs::path exports = dir.path() / "exports";
};

// The producing workflow the requests carry. Its single node is "n1", the id the valid requests
// give as `node_id`, and its id "wf_export" is what the first test looks for inside the written
// image.
const Json WORKFLOW = core::parse_json(
    R"({"schema_version": 1, "id": "wf_export", "name": "Export Me", "nodes": [{"id": "n1", "type": "image_source"}],
        "edges": []})");

// Sends the same export twice. The first answer is checked against the file on disk, the second
// only for having chosen another path while the first file still exists.
TEST(ExportResult, WritesWithWorkflowAndTakesTheNextFreeName) {
  Service service;
  const Json descriptor = service.source_descriptor("picture.png");
  const Json params = {{"output_dir", service.exports.string()},
                       {"filename_pattern", "{workflow}_{node}"},
                       {"node_id", "n1"},
                       {"format", "png"}};
  const Answer first = service.post({{"result", descriptor}, {"params", params}, {"workflow", WORKFLOW}});
  ASSERT_EQ(first.status, 200) << first.body.dump();
  const fs::path written = first.body["path"].get<std::string>();
  EXPECT_EQ(written.parent_path(), service.exports);
  EXPECT_EQ(first.body["name"], written.filename().string());
  // Asks for the private members too, because the embedded workflow read here is handed to
  // classify() below, which decides from it and the file whether the export is this profile's own.
  const auto embedded = image_io::read_workflow_metadata(written, /*include_private=*/true);
  ASSERT_TRUE(embedded);
  EXPECT_EQ((*embedded)["id"], "wf_export");
  EXPECT_EQ(service.app->state().export_provenance->classify(written, *embedded), "local");

  const Answer second = service.post({{"result", descriptor}, {"params", params}, {"workflow", WORKFLOW}});
  ASSERT_EQ(second.status, 200);
  // Both requests are identical, so the pattern gives the same name twice; a different path shows
  // that the taken name was stepped over and not written again.
  EXPECT_NE(second.body["path"], first.body["path"]);
  EXPECT_TRUE(fs::exists(written));
}

// Each body goes to the same service and has to come back as 422 with its own code. Order shows
// where a body is wrong in more than one way, as the first case is.
TEST(ExportResult, RefusalsInOrder) {
  Service service;
  const Json approved = service.source_descriptor("a.png");
  // Its specs were read under the short grant that source_descriptor() has since revoked, so the
  // descriptor is valid while its file has no approval left.
  const Json unapproved = service.source_descriptor("b.png", /*approve=*/false);
  const Json params = {{"output_dir", service.exports.string()}};
  struct Case {
    const char* name;
    Json body;
    const char* code;
    const char* detail = "";  // empty: not compared
  };
  const char* no_workflow = "Export requires the producing workflow metadata";
  // The first body lacks a workflow as well as a usable result, yet must be refused for the
  // result: the descriptor is looked at first. The next four use an approved source and differ
  // only in how the workflow is missing or mistyped. The last one passes both checks and fails on
  // a `quality` that is text.
  const std::vector<Case> cases = {
      {"bad descriptor before the workflow", {{"result", "x"}}, "invalid_image_result"},
      {"no workflow", {{"result", approved}, {"params", params}}, "workflow_required", no_workflow},
      {"workflow null", {{"result", approved}, {"workflow", nullptr}}, "workflow_required", no_workflow},
      {"workflow not an object", {{"result", approved}, {"workflow", "wf"}}, "workflow_required", no_workflow},
      {"workflow a list", {{"result", approved}, {"workflow", Json::array()}}, "workflow_required", no_workflow},
      {"unapproved source", {{"result", unapproved}, {"workflow", WORKFLOW}}, "source_not_authorized"},
      {"bad export parameter",
       {{"result", approved}, {"workflow", WORKFLOW}, {"params", {{"quality", "high"}}}},
       "export_failed"},
  };
  for (const auto& c : cases) {
    const Answer answer = service.post(c.body);
    EXPECT_EQ(answer.status, 422) << c.name;
    EXPECT_EQ(answer.body["code"], c.code) << c.name;
    // Looks at the first character: it is the terminating zero for the default "", so cases
    // without a `detail` compare the code alone.
    if (*c.detail != 0) {
      EXPECT_EQ(answer.body["detail"], c.detail) << c.name;
    }
  }
  // Checked once after all the cases, so a file left behind by any one of the refusals fails the
  // test.
  EXPECT_TRUE(fs::is_empty(service.exports));
}

// ---- managed 3D models ---------------------------------------------------

const char* const MODEL_ROUTE = "/api/export-managed-model3d";

// A managed export of the file at `path`, delivered with `digest`, by node
// "n1" of WORKFLOW; `extra` members are laid over it.
Json managed_body(const fs::path& path, const std::string& digest, const Json& extra = Json::object()) {
  // Builds the valid request first and lays `extra` over it with update(), which replaces whole
  // top-level members. Passing {"node_id", " n1 "} therefore swaps out "n1", and passing a
  // `result` would drop both path and digest.
  Json body = {
      {"result", {{"path", path.string()}, {"content_sha256", digest}}}, {"workflow", WORKFLOW}, {"node_id", "n1"}};
  body.update(extra);
  return body;
}

// Follows one delivered model through the export: the answer's metadata, the copied file and its
// proxy URL must all agree with the delivered bytes. Two further exports of the same delivery then
// check the naming and the model label.
TEST(ExportManagedModel3d, CopiesUnderThePatternWithoutReplacing) {
  Service service;
  const std::string bytes = test::valid_glb();
  const std::string digest = core::sha256_hex(bytes);
  const fs::path delivered = service.managed() / "delivery.glb";
  test::spit(delivered, bytes);
  // The node id is padded with spaces and still has to be accepted, whereas the refusal test below
  // shows that an id of spaces alone counts as missing.
  const Json body = managed_body(delivered, digest, {{"node_id", " n1 "}, {"operation_id", "rodin-v2"}});

  const Answer first = service.post(body, MODEL_ROUTE);
  ASSERT_EQ(first.status, 200) << first.body.dump();
  const Json& model = first.body["model_3d"];
  const fs::path copy = model["path"].get<std::string>();
  EXPECT_EQ(copy.parent_path(), service.exports);
  EXPECT_EQ(copy.extension(), ".glb");
  EXPECT_EQ(model["name"], copy.filename().string());
  EXPECT_EQ(model["provider"], "Kiv Balance");
  EXPECT_EQ(model["model"], "rodin-v2");
  EXPECT_EQ(model["format"], "glb");
  EXPECT_EQ(model["content_sha256"], digest);
  EXPECT_EQ(model["byte_size"], bytes.size());
  EXPECT_EQ(test::slurp(copy), bytes);
  // Goes through HTTP to show that the URL in the answer really serves the copy, not only that the
  // file lies on disk.
  EXPECT_EQ(service.fetch(model["url"].get<std::string>()), bytes);

  // The second export finds the name taken and takes the next free one;
  // the first copy stays as it was.
  test::spit(copy, "the user's own file now");
  // The request still names the delivery, not the edited copy, so its digest matches and the
  // export can succeed although the first copy now holds other bytes.
  const Answer second = service.post(body, MODEL_ROUTE);
  ASSERT_EQ(second.status, 200) << second.body.dump();
  EXPECT_NE(second.body["model_3d"]["path"], model["path"]);
  // The marker text was written over the first copy just before the second export; finding it
  // again proves the file was neither replaced nor restored.
  EXPECT_EQ(test::slurp(copy), "the user's own file now");
  EXPECT_EQ(second.body["model_3d"]["model"], "rodin-v2");

  // Without an operation the model is "Managed 3D".
  Json plain = body;
  plain.erase("operation_id");
  EXPECT_EQ(service.post(plain, MODEL_ROUTE).body["model_3d"]["model"], "Managed 3D");
}

// Prepares one file for each way a model can be refused, then sends the cases in the order of the
// route's checks: result, workflow and node, approval, and last the checks on the file itself.
TEST(ExportManagedModel3d, RefusalsInOrder) {
  Service service;
  const std::string bytes = test::valid_glb();
  const fs::path delivered = service.managed() / "delivery.glb";
  test::spit(delivered, bytes);
  const fs::path outside = service.files / "elsewhere.glb";
  test::spit(outside, bytes);
  // With this approval the file passes the source check and is refused only later, for lying
  // outside the managed folder. That is why its code differs from that of the unapproved file,
  // which holds the same bytes.
  service.app->state().source_trust->authorize({outside});
  const fs::path unapproved = service.dir.path() / "unapproved.glb";
  test::spit(unapproved, bytes);
  const fs::path not_glb = service.managed() / "not.glb";
  test::spit(not_glb, "not a model");
  const fs::path oversized = service.managed() / "oversized.glb";
  // One short chunk goes in together with the figure 2,000,000,001, so the case turns on the size
  // the header declares and needs no huge file on disk.
  test::spit(oversized, test::glb_bytes({{0x4E4F534A, R"({"asset":{"version":"2.0"}})"}}, 2, true, 2'000'000'001));
  auto body = [](const Json& result) { return Json{{"result", result}, {"workflow", WORKFLOW}, {"node_id", "n1"}}; };
  // Leaves the digest out, so the cases built with it cannot fail on a digest mismatch and reach
  // the check they are meant for.
  auto result_at = [](const fs::path& path) { return Json{{"path", path.string()}}; };
  struct Case {
    const char* name;
    Json body;
    const char* code;
    std::string message;
  };
  // The first body also lacks workflow and node, which shows that the result is checked before
  // them. A path that is a number and a path without approval get the same answer, while the last
  // four pass the approval check and fail in the model validation with
  // `managed_model3d_export_failed`.
  const std::vector<Case> cases = {
      {"result not an object, before the workflow",
       {{"result", "x"}},
       "invalid_model3d_result",
       "Managed 3D metadata is required"},
      {"no workflow",
       {{"result", result_at(delivered)}, {"node_id", "n1"}},
       "workflow_required",
       "Export requires the producing workflow and node"},
      {"blank node",
       {{"result", result_at(delivered)}, {"workflow", WORKFLOW}, {"node_id", "  "}},
       "workflow_required",
       "Export requires the producing workflow and node"},
      {"path not text", body({{"path", 7}}), "source_not_authorized", "This managed 3D result is unavailable"},
      {"unapproved", body(result_at(unapproved)), "source_not_authorized", "This managed 3D result is unavailable"},
      {"approved but outside the deliveries", body(result_at(outside)), "managed_model3d_export_failed",
       std::string(media::GLB_UNTRUSTED_MESSAGE)},
      {"other digest", body({{"path", delivered.string()}, {"content_sha256", std::string(64, 'a')}}),
       "managed_model3d_export_failed", std::string(media::GLB_INTEGRITY_MESSAGE)},
      {"not a GLB", body(result_at(not_glb)), "managed_model3d_export_failed",
       std::string(media::GLB_UNSUPPORTED_MESSAGE)},
      {"declares more than the limit", body(result_at(oversized)), "managed_model3d_export_failed",
       std::string(media::GLB_UNSUPPORTED_MESSAGE)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer answer = service.post(c.body, MODEL_ROUTE);
    EXPECT_EQ(answer.status, 422);
    EXPECT_EQ(answer.body["code"], c.code);
    EXPECT_EQ(answer.body["detail"], c.message);
  }
  EXPECT_TRUE(fs::is_empty(service.exports));
}

// Before the first managed delivery its folder does not exist: a model the
// profile holds elsewhere is refused with the validator's words, never with
// a path of the profile.
TEST(ExportManagedModel3d, BeforeAnyDeliveryNoAnswerNamesAPath) {
  // The same profile is tried before and after its managed folder exists, and both refusals are
  // searched for the profile's own folder.
  Service service;
  // The Service constructor creates the folder, so it has to be removed again to get the state
  // before a first delivery.
  fs::remove_all(service.managed());
  const std::string bytes = test::valid_glb();
  const fs::path imported = service.app->state().paths->cache / "model3d" / "imported" / "ab" / "cd" / "model.glb";
  test::spit_with_parents(imported, bytes);
  // The folder that holds the images directory. Its text must not turn up anywhere in a refusal,
  // so the whole body is searched and not just `detail`.
  const fs::path root = service.app->state().paths->images.parent_path();
  const Answer answer = service.post(managed_body(imported, core::sha256_hex(bytes)), MODEL_ROUTE);
  EXPECT_EQ(answer.status, 422);
  EXPECT_EQ(answer.body["code"], "managed_model3d_export_failed");
  EXPECT_EQ(answer.body["detail"], std::string(media::GLB_UNTRUSTED_MESSAGE));
  EXPECT_EQ(answer.body.dump().find(root.string()), std::string::npos) << answer.body.dump();

  // Once deliveries arrive, a delivered model exports; one that vanished is
  // unavailable.
  fs::create_directories(service.managed());
  const fs::path delivered = service.managed() / "delivery.glb";
  test::spit(delivered, bytes);
  EXPECT_EQ(service.post(managed_body(delivered, core::sha256_hex(bytes)), MODEL_ROUTE).status, 200);
  // The path lies in the managed folder but no file was ever written there, so the answer is the
  // one for an unavailable source and not one from the model validation.
  const Answer gone = service.post(managed_body(service.managed() / "gone.glb", ""), MODEL_ROUTE);
  EXPECT_EQ(gone.status, 422);
  EXPECT_EQ(gone.body["detail"], "This managed 3D result is unavailable");
  EXPECT_EQ(gone.body.dump().find(root.string()), std::string::npos) << gone.body.dump();
}

// ---- managed videos --------------------------------------------------------

const char* const VIDEO_ROUTE = "/api/export-managed-video";

// The same order as for models: result, workflow and node, approval, then the content. Only the
// last case gets as far as the export step, which its code `managed_video_export_failed` shows.
TEST(ExportManagedVideo, RefusalsInOrder) {
  Service service;
  const fs::path delivered = service.managed() / "delivery.mp4";
  test::write_mp4(delivered);
  const fs::path unapproved = service.dir.path() / "unapproved.mp4";
  // A byte-for-byte copy of the delivery, so only its place outside the managed folder and its
  // missing approval can cause the refusal.
  fs::copy_file(delivered, unapproved);
  const fs::path not_video = service.managed() / "notes.mp4";
  test::spit(not_video, "not a video");
  // Sends no digest, so the text file named .mp4 is refused for not being a video and not for a
  // mismatch.
  auto body = [](const fs::path& path) {
    return Json{{"result", {{"path", path.string()}}}, {"workflow", WORKFLOW}, {"node_id", "n1"}};
  };
  struct Case {
    const char* name;
    Json body;
    const char* code;
    std::string message;  // empty: not compared
  };
  const std::vector<Case> cases = {
      {"result not an object, before the workflow",
       {{"result", 3}},
       "invalid_video_result",
       "Managed video metadata is required"},
      {"workflow not an object",
       {{"result", {{"path", delivered.string()}}}, {"workflow", "wf"}, {"node_id", "n1"}},
       "workflow_required",
       "Export requires the producing workflow and node"},
      {"no node",
       {{"result", {{"path", delivered.string()}}}, {"workflow", WORKFLOW}},
       "workflow_required",
       "Export requires the producing workflow and node"},
      {"no path",
       {{"result", Json::object()}, {"workflow", WORKFLOW}, {"node_id", "n1"}},
       "source_not_authorized",
       "This managed video is unavailable"},
      {"unapproved", body(unapproved), "source_not_authorized", "This managed video is unavailable"},
      {"not a video", body(not_video), "managed_video_export_failed", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer answer = service.post(c.body, VIDEO_ROUTE);
    EXPECT_EQ(answer.status, 422);
    EXPECT_EQ(answer.body["code"], c.code);
    // Only the "not a video" case has no message; for it the status and the code are the whole
    // expectation.
    if (!c.message.empty()) {
      EXPECT_EQ(answer.body["detail"], c.message);
    }
  }
  EXPECT_TRUE(fs::is_empty(service.exports));
}

TEST(ExportManagedVideo, PublishesTheVideoIntoTheNodeHistory) {
  // The test keeps its own pointer to the services it hands over, so it can read their call
  // counter after the request.
  auto media = std::make_shared<test::FakeMediaServices>();
  Service service(media);
  const fs::path delivered = service.managed() / "delivery.mp4";
  test::write_mp4(delivered, {.width = 64, .height = 48, .seconds = "1"});
  const std::string digest = core::digest_file(delivered).sha256;
  // Sends the file's true digest, which lets the export take the direct way, with no need for the
  // embedded workflow to vouch for the bytes.
  const Json body = managed_body(delivered, digest, {{"name", "Sunrise"}});

  const Answer answer = service.post(body, VIDEO_ROUTE);
  ASSERT_EQ(answer.status, 200) << answer.body.dump();
  EXPECT_EQ(answer.body["manual_replacement"], false);
  const Json& video = answer.body["video_result"];
  const fs::path written = video["path"].get<std::string>();
  EXPECT_EQ(written.parent_path(), service.exports);
  EXPECT_EQ(written.extension(), ".mp4");
  // The answer carries the digest of the delivery, although the written file also holds the
  // embedded workflow and so has other bytes.
  EXPECT_EQ(video["content_sha256"], digest);
  EXPECT_EQ(video["name"], "Sunrise");
  EXPECT_EQ(video["width"], 64);
  EXPECT_EQ(video["height"], 48);
  EXPECT_DOUBLE_EQ(video["duration"].get<double>(), 1.0);
  // A digest equal to the file's needs no look at the embedded workflow.
  EXPECT_EQ(media->workflow_reads.load(), 0);

  const auto embedded = test::FakeMediaServices::embedded_workflow(written);
  ASSERT_TRUE(embedded);
  // The embedded record keeps the delivered digest. This is the claim a later export of the
  // changed file rests on, as the next test shows.
  EXPECT_EQ((*embedded)[std::string(VIDEO_EXPORT_KEY)]["content_sha256"], digest);
  EXPECT_EQ(service.app->state().export_provenance->classify(written, *embedded), "local");
}

// A delivered video whose bytes changed since delivery is exported only
// when it is this profile's own export that vouches for the delivered digest.
TEST(ExportManagedVideo, ChangedFilesMustBeVouchedFor) {
  auto media = std::make_shared<test::FakeMediaServices>();
  Service service(media);
  const fs::path delivered = service.managed() / "delivery.mp4";
  test::write_mp4(delivered);
  const std::string digest = core::digest_file(delivered).sha256;
  // Every request claims the original delivery's digest, whichever file it names; all files but
  // the delivery itself therefore have to be vouched for.
  auto body = [&](const fs::path& path) { return managed_body(path, digest); };
  const Answer first = service.post(body(delivered), VIDEO_ROUTE);
  ASSERT_EQ(first.status, 200) << first.body.dump();
  const fs::path exported = first.body["video_result"]["path"].get<std::string>();

  // The export embeds the workflow and differs from the delivery, yet
  // vouches for it: it exports again.
  const Answer again = service.post(body(exported), VIDEO_ROUTE);
  ASSERT_EQ(again.status, 200) << again.body.dump();
  // The exported file's own digest no longer equals the claimed one, so the services had to read
  // its embedded workflow; the first export would not have needed that.
  EXPECT_GT(media->workflow_reads.load(), 0);

  // A copy of the export keeps its content, so it is still this profile's
  // own export.
  const fs::path copied = service.files / "copied.mp4";
  fs::copy_file(exported, copied);
  // The copy lies outside the managed folder, so it needs an approval of its own to get past the
  // source check and reach the vouching.
  service.app->state().source_trust->authorize({copied});
  EXPECT_EQ(service.post(body(copied), VIDEO_ROUTE).status, 200);

  // A file that claims the delivered digest without being this profile's
  // export, and a file that embeds nothing, are refused.
  const fs::path forged = service.managed() / "forged.mp4";
  // Takes the delivered bytes and appends the marker and a record with the right digest, but no
  // provenance record. The claim alone must not be enough.
  test::spit(forged, test::slurp(delivered) + std::string(test::EMBEDDED_WORKFLOW_MARKER) +
                         core::to_compact_json(
                             Json{{std::string(VIDEO_EXPORT_KEY), {{"node_id", "n1"}, {"content_sha256", digest}}}}));
  const fs::path changed = service.managed() / "changed.mp4";
  // Another frame size gives other bytes than the delivery, and nothing is embedded, so there is
  // no claim to look at.
  test::write_mp4(changed, {.width = 32, .height = 32});
  for (const fs::path& path : {forged, changed}) {
    SCOPED_TRACE(path.filename().string());
    const Answer refused = service.post(body(path), VIDEO_ROUTE);
    EXPECT_EQ(refused.status, 422);
    EXPECT_EQ(refused.body["code"], "managed_video_export_failed");
    EXPECT_EQ(refused.body["detail"], "Managed video integrity check failed");
  }
}

// With the real video services: the export embeds the workflow in the MP4's
// comment, and the export itself, changed by that embedding, is vouched for
// by it; a file that embeds the same claim without being this profile's
// export is not.
TEST(ExportManagedVideo, RealServicesEmbedTheWorkflowAndVouchForTheirExport) {
  // No services are passed in, so this run depends on ffmpeg and ffprobe, which resolve_tool() has
  // to find.
  Service service;
  const fs::path delivered = service.managed() / "delivery.mp4";
  test::write_mp4(delivered, {.audio = true});
  const std::string digest = core::digest_file(delivered).sha256;
  const Answer first = service.post(managed_body(delivered, digest, {{"name", "Sunrise"}}), VIDEO_ROUTE);
  ASSERT_EQ(first.status, 200) << first.body.dump();
  const fs::path exported = first.body["video_result"]["path"].get<std::string>();
  EXPECT_EQ(exported.parent_path(), service.exports);
  const fs::path ffprobe = media::resolve_tool("ffprobe");
  // The last argument asks for the private members; the read without it further down must not show
  // the provenance record, so a plain reader sees the workflow but not that record.
  const auto embedded = video::read_video_workflow(exported, ffprobe, true);
  ASSERT_TRUE(embedded);
  EXPECT_EQ((*embedded)[std::string(VIDEO_EXPORT_KEY)]["content_sha256"], digest);
  EXPECT_TRUE(embedded->contains(std::string(exports::EXPORT_PROVENANCE_KEY)));
  EXPECT_FALSE(video::read_video_workflow(exported, ffprobe)->contains(std::string(exports::EXPORT_PROVENANCE_KEY)));
  // Guards the second export below: were the digests equal, the file would pass by its digest and
  // the vouching would go untested.
  EXPECT_NE(core::digest_file(exported).sha256, digest);

  const Answer again = service.post(managed_body(exported, digest), VIDEO_ROUTE);
  ASSERT_EQ(again.status, 200) << again.body.dump();

  const fs::path forged = service.managed() / "forged.mp4";
  // Written with the service's own writer, so the claim is embedded in the same way as in a real
  // export and only the provenance record is missing.
  video::write_video_with_workflow(
      delivered, forged, Json{{std::string(VIDEO_EXPORT_KEY), {{"node_id", "n1"}, {"content_sha256", digest}}}},
      media::resolve_tool("ffmpeg"), [] {});
  const Answer refused = service.post(managed_body(forged, digest), VIDEO_ROUTE);
  EXPECT_EQ(refused.status, 422);
  EXPECT_EQ(refused.body["detail"], "Managed video integrity check failed");
}

}  // namespace
}  // namespace tessary::server
