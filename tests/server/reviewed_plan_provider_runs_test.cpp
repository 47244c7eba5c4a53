// Reviewed plans of managed runs on the built-in provider nodes, over HTTP
// on one service: its resource folder holds the operation bindings, the
// OpenAI image profiles (with a registry that names their resolutions) and
// the managed 3D settings contract the cases need, and every provider
// answers from one HTTPS fake under its real host names. For BytePlus
// Seedream, video settings, image settings (the GPT Image 2 exact edit tier
// among them), OpenAI image settings (fixed and profile-bound operations)
// and 3D settings, and for the video utilities, the Text Agent, FLUX.2 Pro
// Image Expand, SAM 3 masks, reference-priced edits and the operations
// priced by duration or PBR alone, the plan that matches the node reaches
// its provider once and leaves one line in the spending ledger; each kind of
// difference ends the item with its message, category and operation before
// any request is sent or anything is spent.

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "core/byte_encoding.hpp"
#include "core/digest.hpp"
#include "core/json_text.hpp"
#include "server/app_state.hpp"
#include "support/app_on_loopback.hpp"
#include "support/event_stream_support.hpp"
#include "support/glb_fixtures.hpp"
#include "support/graph_run_over_http.hpp"
#include "support/paid_node_support.hpp"
#include "support/provider_fakes.hpp"
#include "support/reviewed_plan_fixtures.hpp"
#include "support/test_locations.hpp"
#include "support/test_support.hpp"
#include "support/video_fixtures.hpp"

namespace tessary::server {
namespace reviewed_plan_provider_runs_test {

namespace fs = std::filesystem;
using core::Json;
using test::graph_edge;
using test::graph_node;

// Expected text for cases where the plan's price differs from the one worked out from the node.
// run_step compares the whole message, so the wording must match exactly. Cases that use it keep
// the creative settings in agreement with the node, because a settings difference is expected to
// end the item with a different message.
const std::string BILLABLE = "Canonical execution plan billable settings do not match the resolved graph parameters";

// Builds the catalogue of operations that plans may name. The number passed first to
// operation_binding equals the "_v" suffix of the id in each entry, and each plan below repeats
// that same id and version. A new operation needs its id, its binding version and the plan's
// version changed together. The node type given here is likewise the one the plan and the scene
// use.
Json operation_bindings() {
  using test::operation_binding;
  // The profile id set here must equal the profile_id that openai_image_profiles() gives for the
  // same operation, "openai_gpt_image_2_text_v2". The edit binding below is tied to
  // "gpt_image_2_edit" in the same way.
  Json profile_bound = operation_binding(2, "prompt_and_openai_image_settings_v2", "text_to_image", "gpt-image-2");
  profile_bound["settings_profile_id"] = "gpt_image_2_text";
  Json profile_edit =
      operation_binding(2, "prompt_source_references_and_openai_image_settings_v2", "image_to_image", "gpt-image-2");
  profile_edit["settings_profile_id"] = "gpt_image_2_edit";
  // Names a profile that does exist, but its operation id has no entry under "operations" in the
  // profiles document. That lets a case reach the refusal for a profile that does not match its
  // operation, rather than one for an unknown operation.
  Json unprofiled = operation_binding(3, "prompt_and_openai_image_settings_v3", "text_to_image", "gpt-image-2");
  unprofiled["settings_profile_id"] = "gpt_image_2_text";
  Json agent =
      operation_binding(1, "prompt_system_references_and_openai_text_settings", "text_agent", "gpt-5.6-luna", "text");
  // The Text Agent tier is the output bucket times 17 plus the image count. With at most 16 images
  // the count runs from 0 to 16, which is 17 places, so two different pairs of bucket and count
  // cannot share a tier.
  agent["maximum_reference_images"] = 16;
  Json referenced = operation_binding(1, "prompt_source_and_references", "skin_fal", "nano-banana-2");
  // Four leaves room for the case that runs two references against a plan declaring one. That case
  // must end on the undeclared asset, so the count has to stay within this limit.
  referenced["maximum_reference_images"] = 4;
  // The braces hold pairs whose first element is a string, which nlohmann::json turns into an
  // object keyed by operation id. An entry that is not such a pair would turn the whole value into
  // an array.
  const Json operations{
      {"byteplus_seedream_v5_lite_text_v1", operation_binding(1, "", "text_to_image", "seedream-v5-lite")},
      {"byteplus_seedream_v5_lite_edit_v1",
       operation_binding(1, "byteplus_image_edit_settings_v1", "image_to_image", "seedream-v5-lite")},
      {"fal_seedance_2_5_text_to_video_v3",
       operation_binding(3, "prompt_and_video_settings", "text_to_video", "seedance-2.5", "video")},
      {"fal_seedance_2_5_image_to_video_v3",
       operation_binding(3, "prompt_start_end_and_video_settings", "image_to_video", "seedance-2.5", "video")},
      {"fal_nano_banana_2_text_to_image_v3",
       operation_binding(3, "prompt_and_image_settings", "fal_text_to_image", "nano-banana-2")},
      {"fal_gpt_image_2_edit_v3",
       operation_binding(3, "prompt_source_references_and_image_settings", "skin_fal", "gpt-image-2")},
      {"openai_gpt_image_1_text_v1",
       operation_binding(1, "prompt_and_openai_image_settings", "openai_text_to_image", "gpt-image-1")},
      {"openai_gpt_image_2_text_v2", profile_bound},
      {"openai_gpt_image_2_edit_v2", profile_edit},
      // Bound, but the profiles document does not know it.
      {"openai_gpt_image_2_text_v3", unprofiled},
      {"fal_trellis_2_image_to_3d_v3",
       operation_binding(3, "source_image_and_3d_settings", "generate_3d", "trellis-2", "model3d")},
      {"fal_meshy_6_multi_image_to_3d_v3",
       operation_binding(3, "source_references_and_3d_settings", "generate_3d", "meshy-6", "model3d")},
      {"fal_video_upscaler_v1",
       operation_binding(1, "source_video_and_upscale_settings", "video_fal_upscale", "", "video")},
      {"fal_film_interpolation_v1",
       operation_binding(1, "source_video_and_interpolation_settings", "video_fal_frame_interpolation", "", "video")},
      {"openai_text_agent_v1", agent},
      {"fal_flux_2_pro_expand_v1",
       operation_binding(1, "source_image_and_expand_settings", "image_expand", "flux_2_pro")},
      {"fal_sam3_image_v1", operation_binding(1, "source_image_and_sam3_settings", "fal_sam3_mask", "")},
      {"fal_nano_banana_2_reference_edit_v1", referenced},
      // Shapes without settings: the last rule prices these.
      {"fal_seedance_2_5_text_to_video_v1",
       operation_binding(1, "prompt_and_expanded_video_settings", "text_to_video", "seedance-2.5", "video")},
      {"fal_hunyuan_3d_pro_image_to_3d_v1", operation_binding(1, "", "generate_3d", "hunyuan3d-v3.1-pro", "model3d")},
      {"fal_gpt_image_2_text_v1", operation_binding(1, "", "fal_text_to_image", "gpt-image-2")},
  };
  return Json{{"schema_version", 1}, {"operations", operations}};
}

// Two profiles of GPT Image 2: generations square at 1K only, edits square
// or 3:2 at 1K.
Json openai_image_profiles() {
  // The places and counts in these lists are part of the prices asserted in the OpenAI test.
  // "high" is at place 2 of three qualities and at most 4 images may be asked for, so one image of
  // the single text size gives 2 x 4 + 1 - 1 = 8. Reordering the qualities, adding a size or
  // changing a maximum means working out those tiers again.
  return Json::parse(R"({
    "schema_version": 1,
    "settings_registry_version": 2,
    "personal_key": {"compatibility_ref": "openai_image"},
    "operations": {
      "openai_gpt_image_2_text_v2": {"profile_id": "gpt_image_2_text", "operation_schema_version": 2,
                                     "editing": false, "model": "gpt-image-2"},
      "openai_gpt_image_2_edit_v2": {"profile_id": "gpt_image_2_edit", "operation_schema_version": 2,
                                     "editing": true, "model": "gpt-image-2"}},
    "profiles": {
      "gpt_image_2_text": {
        "operation_schema_version": 2,
        "settings_models": ["gpt-image-2"],
        "resolution_settings_model": "gpt-image-2",
        "aspects": ["1:1"],
        "resolutions": ["1K"],
        "sizes": ["auto", "1024x1024"],
        "output_format": ["png", "jpeg"],
        "transparent_output_formats": ["png"],
        "model_settings": {"gpt-image-2": {"quality": ["low", "medium", "high"],
                                           "num_images": {"minimum": 1, "maximum": 4}}},
        "maximum_input_images": 1},
      "gpt_image_2_edit": {
        "operation_schema_version": 2,
        "settings_models": ["gpt-image-2"],
        "resolution_settings_model": "gpt-image-2",
        "aspects": ["1:1", "3:2"],
        "resolutions": ["1K"],
        "sizes": ["auto", "1024x1024", "1024x688"],
        "output_format": ["png", "jpeg"],
        "transparent_output_formats": ["png"],
        "model_settings": {"gpt-image-2": {"quality": ["low", "medium", "high"],
                                           "num_images": {"minimum": 1, "maximum": 4}}},
        "maximum_input_images": 4}}})");
}

// TRELLIS.2's settings: two choices, a switch and a bounded number;
// Meshy 6's: a switch and a whole number.
Json settings_3d_contract() {
  // "param" appears where the node's parameter has another name than the setting, so
  // trellis_resolution on the node becomes "resolution" in the plan. The order of the resolution
  // choices sets the TRELLIS.2 tier: "1024" is at place 1, hence tier "1". The maximum of 8 for
  // ss_guidance_strength is what the case with 9 goes past.
  return Json::parse(R"({
    "trellis-2": {
      "resolution": {"param": "trellis_resolution", "default": "1024", "choices": ["512", "1024", "1536"]},
      "texture_size": {"default": "2048", "choices": ["1024", "2048", "4096"]},
      "remesh": {"param": "trellis_remesh", "default": true},
      "ss_guidance_strength": {"default": 7.5, "minimum": 0, "maximum": 8}},
    "meshy-6": {
      "should_texture": {"default": true},
      "target_polycount": {"default": 30000, "minimum": 100, "maximum": 300000, "integer": true}}})");
}

// A document and its ".sha256" side file.
void write_digested(const fs::path& file, const std::string& bytes) {
  // Both files come from the same byte string, so the digest matches what was written.
  // replace_extension swaps ".json" for ".sha256" instead of appending it, so the side file of
  // openai_image_execution_profiles.json is openai_image_execution_profiles.sha256, the path the
  // OpenAI test overwrites for a while.
  test::spit(file, bytes);
  test::spit(fs::path(file).replace_extension(".sha256"), core::sha256_hex(bytes));
}

// A copy of the packaged interface documents under `root`, with the
// documents above beside them; the image model registry and the
// diagnostics contract are used as shipped.
fs::path plan_resources(const fs::path& root) {
  // The order of steps matters. The root has to exist before the recursive copy, which creates
  // just the last folder itself. The copy has to come before the test documents, because without
  // an overwrite option fs::copy reports an error for a file that is already there, while spitting
  // afterwards replaces the packaged version.
  const fs::path web = root / "web";
  fs::create_directories(root);
  fs::copy(fs::path(test::source_root()) / "web", web, fs::copy_options::recursive);
  test::spit(web / "execution_operation_bindings.json", core::to_compact_json(operation_bindings()));
  test::spit(web / "managed_3d_settings_contract.json", core::to_compact_json(settings_3d_contract()));
  // Of the three replaced documents only this one gets a digest beside it. The digest must be
  // written anew here, since one copied from the packaged folder would belong to other bytes and
  // the profile operations would be refused.
  write_digested(web / "openai_image_execution_profiles.json", core::to_compact_json(openai_image_profiles()));
  return root;
}

// fal's queue, storage and media hosts, BytePlus and OpenAI on one fake. A
// fal submission is answered by the kind of its endpoint: a mesh for 3D, a
// video for video, one image otherwise.
class Providers {
 public:
  // Routes look at the path alone, whichever host the request was meant for, so the paths of the
  // different providers must not collide. httplib takes the first registered pattern that matches
  // the whole path, which is why the fixed POST routes are registered before the catch-all for fal
  // submissions.
  Providers(const test::TestAuthority& authority, std::string video_bytes)
      : fake(authority, hosts()), video_(std::move(video_bytes)) {
    auto& server = fake.server();
    // cv::Mat takes rows before columns, so this picture is 30 wide and 20 high. The handlers
    // below copy the string into their captures, because this local is gone by the time a request
    // arrives.
    const std::string png = test::png_of(cv::Mat(20, 30, CV_8UC3, cv::Scalar(20, 40, 60)));
    // Each upload gets its own number, so the first one is sent to /put/0 and named in-0.png, and
    // two inputs of one run keep different addresses. The returned file address only has to be
    // passed on in the submission; no route here serves it back.
    server.Post("/storage/upload/initiate", [this](const httplib::Request&, httplib::Response& response) {
      const int n = uploads_++;
      response.set_content(Json{{"upload_url", "https://cdn.provider.test/put/" + std::to_string(n)},
                                {"file_url", "https://v3.fal.media/files/in-" + std::to_string(n) + ".png"}}
                               .dump(),
                           "application/json");
    });
    // Accepts the uploaded bytes and drops them. Cases check which requests were sent, not what
    // was stored.
    server.Put("/put/(\\d+)", [](const httplib::Request&, httplib::Response& response) { response.status = 200; });
    // BytePlus answers the submission itself with the image address, with no queue to poll. The
    // path of that address is one of the two that the loop further down serves.
    server.Post("/api/v3/images/generations", [](const httplib::Request&, httplib::Response& response) {
      response.set_content(R"({"data":[{"url":"https://media.bytepluses.com/img/result.png"}]})", "application/json");
    });
    server.Post("/v1/images/(generations|edits)", [png](const httplib::Request& request, httplib::Response& response) {
      // As many images as asked for ("n", a form field on edits).
      int count = 1;
      // Parsing runs with exceptions off, so a body that is not JSON gives a discarded value,
      // fails is_object() and leaves the count at one. A JSON body with "n" set to 2, as in the
      // two-image generation, gets two images back.
      if (const Json body = Json::parse(request.body, nullptr, false); body.is_object() && body.contains("n")) {
        count = body["n"].get<int>();
      }
      Json data = Json::array();
      for (int i = 0; i < count; ++i) data.push_back({{"b64_json", core::base64_encode(png)}});
      response.set_content(Json{{"data", data}}.dump(), "application/json");
    });
    server.Post("/v1/responses", [](const httplib::Request&, httplib::Response& response) {
      response.set_content(R"({"output_text":"A short answer."})", "application/json");
    });
    // Catches the POST paths that no route above has taken and reads the whole path as a fal
    // endpoint. It must stay the last POST route: registered earlier, it would also swallow
    // uploads and the BytePlus and OpenAI calls and answer them with a request id.
    server.Post("/(.+)", [this](const httplib::Request& request, httplib::Response& response) {
      std::lock_guard guard(lock_);
      // The endpoint is stored before the id is made, so ids start at 1: the first submission of
      // the suite goes to index 0 and is answered "req-1". Storing and counting happen under one
      // lock, which keeps two submissions at once from getting the same id.
      endpoints_.push_back(request.matches[1]);
      response.set_content(Json{{"request_id", "req-" + std::to_string(endpoints_.size())}}.dump(), "application/json");
    });
    // Reports the job as completed on the first poll, so cases do not wait on a queue. The result
    // route below cannot take this path by mistake, since its pattern has to match up to the end
    // and stops at the digits.
    server.Get("/(.+)/requests/req-(\\d+)/status", [](const httplib::Request&, httplib::Response& response) {
      response.set_content(R"({"status":"COMPLETED","logs":[]})", "application/json");
    });
    server.Get("/(.+)/requests/req-(\\d+)", [this](const httplib::Request& request, httplib::Response& response) {
      std::string endpoint;
      {
        std::lock_guard guard(lock_);
        // Undoes the numbering from one: "req-3" reads index 2. The kind of result is decided by
        // the endpoint remembered from the submission, not by the path being polled. at() throws
        // for an id that was not handed out instead of reading past the end.
        endpoint = endpoints_.at(std::stoul(request.matches[2]) - 1);
      }
      // Picks the answer's shape by parts of the endpoint name. "fal-ai/trellis-2" is found by its
      // name, while the Meshy and Hunyuan endpoints end in "-3d". The mesh is given under two keys
      // with the same address, so a reader of either one finds it. A new 3D endpoint that fits
      // neither test would fall through to the image answer.
      if (endpoint.find("trellis") != std::string::npos || endpoint.ends_with("-3d")) {
        response.set_content(
            R"({"model_mesh":{"url":"https://v3.fal.media/files/model.glb"},"model_glb":{"url":"https://v3.fal.media/files/model.glb"}})",
            "application/json");
      } else if (endpoint.find("sam-3") != std::string::npos) {
        response.set_content(R"({"masks":[{"url":"https://fal.media/out/result.png"}]})", "application/json");
      } else if (endpoint.find("seedance") != std::string::npos || endpoint.find("video") != std::string::npos) {
        // Two words are needed here: "bytedance/seedance-2.5/text-to-video" holds both, but
        // "fal-ai/film/video" and "fal-ai/video-upscaler" are found by "video" alone. Whatever
        // reaches the last branch, such as the outpaint and edit endpoints, gets an image.
        response.set_content(R"({"video":{"url":"https://v3.fal.media/media/result.mp4"}})", "application/json");
      } else {
        response.set_content(R"({"images":[{"url":"https://fal.media/out/result.png"}]})", "application/json");
      }
    });
    // Serves one picture under the two paths that the answers above point to: /out for fal results
    // and /img for BytePlus.
    for (const char* path : {"/out/result.png", "/img/result.png"}) {
      server.Get(path, [png](const httplib::Request&, httplib::Response& response) {
        response.set_content(png, "image/png");
      });
    }
    server.Get("/files/model.glb", [](const httplib::Request&, httplib::Response& response) {
      response.set_content(test::valid_glb(), "model/gltf-binary");
    });
    server.Get("/media/result.mp4", [this](const httplib::Request&, httplib::Response& response) {
      response.set_content(video_, "video/mp4");
    });
  }

  // Static because the constructor calls it while initialising `fake`, before the rest of the
  // object exists. The extra host is the one the BytePlus answer names for its image, so the
  // download of that result also ends at this fake.
  static std::vector<std::string> hosts() {
    auto all = test::compiled_in_hosts();
    all.emplace_back("media.bytepluses.com");
    return all;
  }

  // The count covers the whole suite and keeps growing from test to test. Callers note it before a
  // run and hand it to since() afterwards to get that run's requests.
  std::size_t seen() const { return fake.recorder.requests().size(); }
  // The requests after the first `from`.
  std::vector<test::RecordedRequest> since(std::size_t from) const {
    // Works on one copy of the recording, so both iterators belong to the same vector. The start
    // is clamped to its size, so a mark past the end gives an empty list: with 5 requests
    // recorded, since(5) and since(9) both return nothing.
    const auto all = fake.recorder.requests();
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end()};
  }

  test::TlsFake fake;

 private:
  std::string video_;
  // Guards endpoints_, which the submission handler extends and the result handler reads, possibly
  // on different server threads. The upload counter is atomic and needs no lock.
  std::mutex lock_;
  std::vector<std::string> endpoints_;
  std::atomic<int> uploads_{0};
};

// Node "n" and what feeds it: a prompt node "p" ("a lighthouse"), the
// source image (30 x 20), a one-second clip on its `video` port,
// references (16 x 16 each) on `reference_port` and a system prompt node
// "sp" when `system_prompt` is not empty.
struct Scene {
  // Beyond choosing the node, this string is compared with the ledger line's node_type when a plan
  // holds and with the operation in the diagnostic context when it is refused.
  std::string type;
  Json params;
  // Passed to the prompt node as it stands, spaces included, which lets a case check how the
  // surrounding blanks compare with the plan's text.
  std::string system_prompt = {};
  bool prompt = true;
  bool image = false;
  bool video = false;
  int references = 0;
  // The port on node "n" that takes the references. The 3D scenes set it to "references"; the
  // others that use it keep the default.
  std::string reference_port = "reference";
};

// One case of a step: the scene and the matching plan with a change.
struct PlanCase {
  std::string name;
  // Merged key by key over the scene's parameters, so a case names only what differs. A change
  // here alone leaves the plan as it was, which is how a case makes the node drift away from its
  // plan.
  Json params = Json::object();          // merged into the scene's parameters
  std::function<void(Json&)> edit = {};  // applied to the matching plan
  int references = -1;                   // the scene's when negative
  // Also chooses the half of run_step that judges the case: an empty message expects a finished
  // run with one submission and one spend, and any text expects a refusal with neither.
  std::string message = {};              // "" when the plan holds
  std::string category = {};             // "" for an error the check passes on untranslated
};

// A step of the plan check on one node: its matching plan, the one request
// that plan sends and the cases.
struct Step {
  Scene scene;
  Json plan;
  // Written without the leading slash, which run_step adds before comparing it with the recorded
  // path.
  std::string endpoint;
  std::vector<PlanCase> cases;
};

// One service for the suite: starting it is the costly part.
struct Suite {
  // The initialisers depend on each other in the order the members are declared: the folder comes
  // first, then the certificates and the fake that use it, and last the service, whose options
  // take the fake's endpoints and a resource folder built inside the same directory.
  Suite()
      : environment({"FAL_KEY", "ARK_API_KEY", "OPENAI_API_KEY"}),
        authority(dir.path()),
        providers(authority, result_video(dir.path())),
        service("plan-provider-runs", [this](AppOptions& options) {
          options.endpoints = providers.fake.endpoints();
          options.resource_root = plan_resources(dir.path() / "resources");
        }) {
    // One test value stands for the keys of the three provider families, fal, BytePlus and OpenAI,
    // so nodes of each can run without a real key.
    for (const char* name : {"FAL_KEY", "ARK_API_KEY", "OPENAI_API_KEY"}) {
      environment.set(name, std::string(test::CanaryKey::VALUE));
    }
    // Published results go to the test's own folder.
    service.app->state().config_store->patch(Json{{"default_output_dir", (service.dir.path() / "exports").string()}});
    const fs::path fixtures = service.dir.path() / "data" / "fixtures";
    fs::create_directories(fixtures);
    // fs::canonical needs a path that exists, so it is applied to the folder just created and the
    // file name is added afterwards. The graphs and the declared assets both use these resolved
    // paths, which keeps them equal even where the temporary folder is reached through a link.
    source = fs::canonical(fixtures) / "photo.png";
    reference = fs::canonical(fixtures) / "style.png";
    // Rows come first, so the photo is 30 wide and 20 high. Several expected values rest on that
    // 3:2 shape: the nearest aspects, the 1024x688 edit size, the 36 x 20 canvas and the GPT Image
    // 2 input price. Another size means working those out again.
    test::spit(source, test::png_of(cv::Mat(20, 30, CV_8UC3, cv::Scalar(90, 120, 150))));
    test::spit(reference, test::png_of(cv::Mat(16, 16, CV_8UC3, cv::Scalar(10, 200, 30))));
    clip = fs::canonical(fixtures) / "clip.mp4";
    test::write_mp4(clip, {.width = 32, .height = 24});
    // The clip is authorised by its own path here; the two pictures go without such a call.
    service.app->state().source_trust->authorize({clip});
  }

  // Static because it runs while the members are still being initialised, when only the folder
  // passed in can be relied on. The file is written once and its bytes are handed to the fake,
  // which serves them as the result of each video job.
  static std::string result_video(const fs::path& folder) {
    test::write_mp4(folder / "result.mp4");
    return test::slurp(folder / "result.mp4");
  }

  // Declaration order is also construction order, and destruction goes the other way round: the
  // service stops before the fake it talks to, and the folder they share outlives both. Moving
  // `service` above `providers` would hand its options an object that has not been built yet.
  test::ScopedEnvironment environment;
  test::TempDir dir{"plan-provider-runs"};
  test::TestAuthority authority;
  Providers providers;
  test::AppOnLoopback service;
  fs::path source;
  fs::path reference;
  fs::path clip;
};

class ReviewedPlanProviderRuns : public ::testing::Test {
 protected:
  // Builds the service once for the tests of this class. Recorded requests, request ids and the
  // spending ledger therefore carry over from one test to the next, and checks have to compare
  // against a mark taken before the run instead of expecting empty records.
  static void SetUpTestSuite() { suite = new Suite(); }
  static void TearDownTestSuite() {
    delete suite;
    suite = nullptr;
  }

  // Turns a scene into the posted graph. The node under test is "n" and the others feed it; the
  // third argument of graph_edge is the port on "n" and the fourth the output it comes from. Only
  // inputs the scene asks for are added, so a port without a source stays unconnected.
  static Json graph_of(const Scene& scene) {
    Json nodes = Json::array({graph_node("n", scene.type, scene.params)});
    Json edges = Json::array();
    if (scene.prompt) {
      nodes.push_back(graph_node("p", "prompt", {{"text", "a lighthouse"}}));
      edges.push_back(graph_edge("p", "n", "prompt", "text"));
    }
    if (scene.image) {
      nodes.push_back(graph_node("src", "image_source", {{"path", suite->source.string()}}));
      edges.push_back(graph_edge("src", "n", "image", "image"));
    }
    if (!scene.system_prompt.empty()) {
      nodes.push_back(graph_node("sp", "prompt", {{"text", scene.system_prompt}}));
      edges.push_back(graph_edge("sp", "n", "system_prompt", "text"));
    }
    if (scene.video) {
      nodes.push_back(graph_node("in", "video_input", {{"path", suite->clip.string()}}));
      edges.push_back(graph_edge("in", "n", "video", "video"));
    }
    // One reference goes straight in, several through a References node.
    if (scene.references == 1) {
      nodes.push_back(graph_node("ref", "image_source", {{"path", suite->reference.string()}}));
      edges.push_back(graph_edge("ref", "n", scene.reference_port, "image"));
    } else if (scene.references > 1) {
      // Repeats the same file once per reference. With `references` at 2 the node receives two
      // equal pictures, and a plan that declares one of them still has to be refused, so it is the
      // number that counts and not the distinct content.
      const std::vector<std::string> images(static_cast<std::size_t>(scene.references), suite->reference.string());
      nodes.push_back(graph_node("refs", "reference", {{"images", images}}));
      edges.push_back(graph_edge("refs", "n", scene.reference_port, "references"));
    }
    return test::graph_document(nodes, edges, "wf-plans", "Plans");
  }

  // Reads the ledger afresh and returns the records since the suite began, not those of one run.
  // run_step takes the size beforehand and looks at the lines added after it.
  static std::vector<Json> ledger() { return test::spending_records(suite->service.app->state().paths->spending); }

  struct Outcome {
    // Stays empty when the post was refused or the stream brought no closing event, so the
    // comparison with "done" fails for a plan that should hold.
    std::string terminal;
    std::string failure;  // the first item failure's message
    Json failure_data = Json::object();
    double spend_usd = 0;
  };

  // Posts the graph with its plan, follows the job's events to the end and gathers what the checks
  // need. The headers stop the run at "n" and confirm the paid work. It returns a value, so it
  // cannot use ASSERT macros, which need a void function; a refused post is reported with
  // ADD_FAILURE and gives an outcome with its defaults.
  static Outcome run(const Scene& scene, const Json& plan) {
    Outcome out;
    test::AppOnLoopback& service = suite->service;
    const test::JsonAnswer answer = service.post("/api/run", Json{{"graph", graph_of(scene)}, {"execution_plan", plan}},
                                                 {{"x-tessary-stop-at", "n"}, {"x-tessary-paid-confirmed", "true"}});
    if (answer.status != 200) {
      ADD_FAILURE() << answer.body.dump();
      return out;
    }
    const std::string job_id = answer.body["job_id"].get<std::string>();
    for (const test::Frame& event : test::follow_job(service.port, job_id)) {
      if (!event.data.is_object()) continue;
      const std::string kind = event.data.value("kind", "");
      // Keeps the first failure that has a message, so later failures in the same job do not
      // replace the message and the data the checks read.
      if (kind == "item_failed" && out.failure.empty() && event.data["data"].is_object()) {
        out.failure_data = event.data["data"];
        out.failure = out.failure_data.value("message", "");
      }
      if (kind == "done" || kind == "failed" || kind == "partial" || kind == "cancelled") out.terminal = kind;
    }
    // Waits for the job record before reading the spend, since the end of the event stream is a
    // separate signal. A record without the field counts as zero, which is what a refused plan
    // must show.
    out.spend_usd = service.app->state().jobs.load()->wait(job_id, 60.0).value("spend_usd", 0.0);
    return out;
  }

  // Runs each case of a step and judges it by its expected message. A plan that holds must lead to
  // one submission at the step's endpoint and one ledger line; a refused plan must leave no
  // request and no spend. Cases run in turn against the shared service, so one at a time accounts
  // for the new records.
  static void run_step(const Step& step) {
    for (const PlanCase& c : step.cases) {
      // Scene and plan are copied for each case and changed only in the copy, so an edit cannot
      // leak into the next one.
      Scene scene = step.scene;
      scene.params.update(c.params);
      // Negative means the scene's own number. Zero is a real override that removes the
      // references.
      if (c.references >= 0) scene.references = c.references;
      Json plan = step.plan;
      if (c.edit) c.edit(plan);
      // Marks for both records, taken before the run. What lies past them afterwards belongs to
      // this case, whatever earlier cases or tests have left there.
      const std::size_t requests_before = suite->providers.seen();
      const std::size_t spends_before = ledger().size();
      const Outcome outcome = run(scene, plan);
      const auto requests = suite->providers.since(requests_before);
      const auto all_spends = ledger();
      const std::vector<Json> spends(all_spends.begin() + static_cast<std::ptrdiff_t>(spends_before), all_spends.end());
      const std::string label = scene.type + ", " + c.name;
      EXPECT_EQ(outcome.failure, c.message) << label;
      if (c.message.empty()) {
        EXPECT_EQ(outcome.terminal, "done") << label;
        std::vector<std::string> submitted;
        for (const auto& request : requests) {
          // Leaves the one call that costs money: uploads go through the initiate path and a PUT,
          // and polls and downloads are GETs. Comparing the whole list means a second submission
          // fails the case just as a wrong endpoint does.
          if (request.method == "POST" && request.path != "/storage/upload/initiate") submitted.push_back(request.path);
        }
        EXPECT_EQ(submitted, std::vector<std::string>{"/" + step.endpoint}) << label;
        // An assertion and not an expectation, because the next lines read spends[0]. When it
        // fails it leaves run_step, so the remaining cases of the step are skipped, while the
        // calling test goes on with its next statement.
        ASSERT_EQ(spends.size(), 1u) << label;
        EXPECT_EQ(spends[0].value("node_type", ""), scene.type) << label;
        EXPECT_GT(spends[0].value("amount_usd", 0.0), 0.0) << label;
        // The ledger amount has to agree with the spend the job reports, within rounding. That
        // ties the two records together without fixing a price in the test.
        EXPECT_NEAR(spends[0].value("amount_usd", 0.0), outcome.spend_usd, 1e-6) << label;
        continue;
      }
      // "failed" and "partial" are both accepted here; the exact message above already tells which
      // refusal took place.
      EXPECT_NE(outcome.terminal, "done") << label;
      // Looks at the full list and not just the submissions, so even an upload of an input image
      // before the refusal fails the case.
      EXPECT_TRUE(requests.empty()) << label << ": the provider heard from the run";
      EXPECT_TRUE(spends.empty()) << label << ": spend was recorded";
      EXPECT_EQ(outcome.spend_usd, 0.0) << label;
      const Json context = outcome.failure_data.value("diagnostic_context", Json::object());
      // An empty category marks an error raised by a settings rule itself. It must not have been
      // turned into an ExecutionShapeError, nor carry a validation category. The refusals of the
      // plan check carry both, along with the node type as the operation.
      if (c.category.empty()) {
        EXPECT_NE(outcome.failure_data.value("error_type", ""), "ExecutionShapeError") << label;
        EXPECT_FALSE(context.contains("validation_category")) << label << ": " << context.dump();
      } else {
        EXPECT_EQ(outcome.failure_data.value("error_type", ""), "ExecutionShapeError") << label;
        EXPECT_EQ(context.value("validation_category", ""), c.category) << label << ": " << context.dump();
        EXPECT_EQ(context.value("operation", ""), scene.type) << label << ": " << context.dump();
      }
    }
  }

  // The source image declared as "source_image", then `references`
  // references as "reference_image_<n>", into `provider_inputs`.
  static Json declared_images(Json& provider_inputs, int references = 0) {
    // declared_image returns the asset entry and also writes its reference into provider_inputs,
    // which is why that parameter is not const. Call this before passing the inputs to
    // reviewed_plan; otherwise the plan would list assets its inputs do not mention. References
    // are numbered from 0, so one reference is "reference_image_0".
    Json assets = Json::array({test::declared_image("source_image", suite->source, provider_inputs)});
    for (int i = 0; i < references; ++i) {
      assets.push_back(test::declared_image("reference_image_" + std::to_string(i), suite->reference, provider_inputs));
    }
    return assets;
  }

  // The clip declared, by its file and digest, as "source_video".
  static Json declared_clip(Json& provider_inputs) {
    // The input's asset_ref and the asset's field_name are the same word and have to stay so.
    // Digest and size are taken from one read of the file, so they describe the same bytes.
    provider_inputs["source_video"] = {{"asset_ref", "source_video"}};
    const std::string bytes = test::slurp(suite->clip);
    return Json::array({{{"field_name", "source_video"},
                         {"content_type", "video/mp4"},
                         {"content_sha256", core::sha256_hex(bytes)},
                         {"source_path", suite->clip.string()},
                         {"byte_size", bytes.size()}}});
  }

  static Suite* suite;
};

Suite* ReviewedPlanProviderRuns::suite = nullptr;

// Covers a generation and an edit. The first two refusals change only the plan, so its settings or
// inputs no longer fit the node. The case with two images changes node and plan alike, so the
// settings agree and just the tier "0" is wrong, which is why it expects the billing message and
// not the settings one.
TEST_F(ReviewedPlanProviderRuns, BytePlusSeedreamRunsItsReviewedSettings) {
  const Json settings{{"seedream_image_size", "auto_2K"}, {"num_images", 1}};
  const std::string mismatch = "Canonical execution plan BytePlus settings do not match the resolved graph parameters";
  run_step({.scene = {.type = "text_to_image", .params = {{"provider", "byteplus"}, {"model", "seedream-v5-lite"}}},
            .plan = test::reviewed_plan("text_to_image", "byteplus_seedream_v5_lite_text_v1", 1,
                                        {{"prompt", "a lighthouse"}, {"creative_settings", settings}},
                                        {{"pricing_tier", "0"}}),
            .endpoint = "api/v3/images/generations",
            .cases = {
                {.name = "the reviewed plan"},
                {.name = "another size",
                 .edit = [](Json& p) { p["provider_inputs"]["creative_settings"]["seedream_image_size"] = "auto_3K"; },
                 .message = mismatch,
                 .category = "creative_settings"},
                {.name = "an input the operation does not take",
                 .edit = [](Json& p) { p["provider_inputs"]["negative_prompt"] = "blur"; },
                 .message = mismatch,
                 .category = "creative_settings"},
                {.name = "two images priced as one",
                 .params = {{"num_images", 2}},
                 .edit = [](Json& p) { p["provider_inputs"]["creative_settings"]["num_images"] = 2; },
                 .message = BILLABLE,
                 .category = "quote_binding"},
            }});

  // An edit is priced by the images it declares: the source and one
  // reference are one image beyond the first, six tiers up.
  Json inputs{{"prompt", "a lighthouse"}, {"creative_settings", settings}};
  // Must run before the plan is built, since it adds the source and the reference to `inputs`.
  // Tier "0" in the failing case is the price of a single image, that is, of the source without
  // its reference.
  const Json assets = declared_images(inputs, 1);
  run_step({.scene = {.type = "image_to_image",
                      .params = {{"provider", "byteplus"}, {"model", "seedream-v5-lite"}},
                      .image = true,
                      .references = 1},
            .plan = test::reviewed_plan("image_to_image", "byteplus_seedream_v5_lite_edit_v1", 1, inputs,
                                        {{"pricing_tier", "6"}}, assets),
            .endpoint = "api/v3/images/generations",
            .cases = {
                {.name = "the reviewed edit"},
                {.name = "the reference left out of the price",
                 .edit = [](Json& p) { p["billable_settings"]["pricing_tier"] = "0"; },
                 .message = BILLABLE,
                 .category = "quote_binding"},
            }});
}

// The settings are compared by type as well as by value: 1 is not accepted for true, and the plan
// holds the duration as the string "8" while the node has the number. A duration of 8.6 cannot be
// brought into that form and is called invalid, not mismatched.
TEST_F(ReviewedPlanProviderRuns, VideoSettingsRunTheirReviewedAspectAndTier) {
  // An earlier fal Seedance aspect operation: "auto" is priced as 16:9 on
  // text, and the tier counts the aspect.
  const Json settings{{"duration", "8"}, {"resolution", "720p"}, {"generate_audio", true}, {"aspect_ratio", "16:9"}};
  const std::string mismatch = "Canonical execution plan video settings do not match the resolved graph parameters";
  // Tier 19 covers the settings without the aspect. The aspect then becomes the last digit of a
  // count in sixes: 19 x 6 + 1 = 115 for 16:9, and 19 x 6 + 2 = 116 for 4:3 in the second step,
  // the third aspect counted from 0.
  run_step({.scene = {.type = "text_to_video", .params = {{"model", "seedance-2.5"}, {"duration", 8}}},
            .plan = test::reviewed_plan("text_to_video", "fal_seedance_2_5_text_to_video_v3", 3,
                                        {{"prompt", "a lighthouse"}, {"creative_settings", settings}},
                                        {{"pricing_tier", "115"}}, Json::array(), "video"),
            .endpoint = "bytedance/seedance-2.5/text-to-video",
            .cases = {
                {.name = "the reviewed plan"},
                {.name = "aspect left on auto",
                 .edit = [](Json& p) { p["provider_inputs"]["creative_settings"]["aspect_ratio"] = "auto"; },
                 .message = mismatch,
                 .category = "creative_settings"},
                {.name = "audio as 1",
                 .edit = [](Json& p) { p["provider_inputs"]["creative_settings"]["generate_audio"] = 1; },
                 .message = mismatch,
                 .category = "creative_settings"},
                {.name = "a fractional duration",
                 .params = {{"duration", 8.6}},
                 .message = "Canonical execution plan video settings are invalid",
                 .category = "creative_settings"},
                {.name = "the tier without its aspect",
                 .edit = [](Json& p) { p["billable_settings"]["pricing_tier"] = "19"; },
                 .message = BILLABLE,
                 .category = "quote_binding"},
            }});

  // On image-to-video "auto" takes the Seedance aspect nearest the start
  // image: 30 x 20 is nearest 4:3, the third aspect.
  Json inputs{{"prompt", "a lighthouse"}, {"creative_settings", settings}};
  // 30 x 20 is 1.5 wide to 1 high. 4:3 is 1.33, about 0.17 away, while 16:9 is 1.78, about 0.28
  // away, so "auto" settles on 4:3 and the plan has to say so. The other settings stay those of
  // the text step.
  inputs["creative_settings"]["aspect_ratio"] = "4:3";
  Json start = Json::array({test::declared_image("start_image", suite->source, inputs)});
  run_step({.scene = {.type = "image_to_video", .params = {{"model", "seedance-2.5"}, {"duration", 8}}, .image = true},
            .plan = test::reviewed_plan("image_to_video", "fal_seedance_2_5_image_to_video_v3", 3, inputs,
                                        {{"pricing_tier", "116"}}, start, "video"),
            .endpoint = "bytedance/seedance-2.5/image-to-video",
            .cases = {
                {.name = "the reviewed plan"},
                {.name = "the aspect of a text run",
                 .edit = [](Json& p) { p["provider_inputs"]["creative_settings"]["aspect_ratio"] = "16:9"; },
                 .message = mismatch,
                 .category = "creative_settings"},
                {.name = "the start image declared as a source",
                 .edit =
                     [](Json& p) {
                       p["input_assets"][0]["field_name"] = "source_image";
                       // Copies the entry before the old name is erased and renames the asset, the
                       // input and its asset_ref together. The plan then agrees with itself, and
                       // the refusal comes only from the node expecting a start image.
                       p["provider_inputs"]["source_image"] = p["provider_inputs"]["start_image"];
                       p["provider_inputs"]["source_image"]["asset_ref"] = "source_image";
                       p["provider_inputs"].erase("start_image");
                     },
                 .message = "Canonical execution plan input assets do not match the resolved graph input",
                 .category = "input_shape"},
            }});
}

TEST_F(ReviewedPlanProviderRuns, ImageSettingsRunTheirReviewedTier) {
  // The node sets just its model, so these values have to equal the node's defaults. A changed
  // default would show up here as a settings mismatch.
  const Json nano{{"num_images", 1},
                  {"output_format", "jpeg"},
                  {"sync_mode", false},
                  {"safety_tolerance", 4},
                  {"limit_generations", true},
                  {"resolution", "1K"},
                  {"enable_web_search", false},
                  {"thinking_level", "minimal"}};
  run_step(
      {.scene = {.type = "fal_text_to_image", .params = {{"model", "nano-banana-2"}}},
       .plan = test::reviewed_plan("fal_text_to_image", "fal_nano_banana_2_text_to_image_v3", 3,
                                   {{"prompt", "a lighthouse"}, {"creative_settings", nano}}, {{"pricing_tier", "16"}}),
       .endpoint = "fal-ai/nano-banana-2",
       .cases = {
           {.name = "the reviewed plan"},
           {.name = "another resolution",
            .edit = [](Json& p) { p["provider_inputs"]["creative_settings"]["resolution"] = "2K"; },
            .message = "Canonical execution plan image settings do not match the resolved graph parameters",
            .category = "creative_settings"},
       }});

  // The GPT Image 2 edit is priced in cents from its output and every input:
  // a 2048 x 1360 "high" output (222,000,000 nano-dollars), the 30 x 20
  // source (6,000,000) and the square reference (9,000,000) make 24.
  Json inputs{{"prompt", "a lighthouse"},
              {"creative_settings",
               {{"image_size", {{"width", 2048}, {"height", 1360}}},
                {"resolution_bucket", "2K"},
                {"quality", "high"},
                {"num_images", 1},
                {"output_format", "jpeg"},
                {"sync_mode", false}}}};
  const Json assets = declared_images(inputs, 1);
  // The parts add up to 222 + 6 + 9 = 237 million nano-dollars, or 23.7 cents, rounded up to 24.
  // Without the reference it is 228 million, 22.8 cents, which rounds up to 23, the tier the
  // second case tries. The two-image case changes the node alone and expects no category, because
  // the settings rule refuses it before the plan's settings are compared.
  run_step(
      {.scene = {.type = "skin_fal",
                 .params = {{"model", "gpt-image-2"}, {"aspect_ratio", "auto"}},
                 .image = true,
                 .references = 1},
       .plan = test::reviewed_plan("skin_fal", "fal_gpt_image_2_edit_v3", 3, inputs, {{"pricing_tier", "24"}}, assets),
       .endpoint = "openai/gpt-image-2/edit",
       .cases = {
           {.name = "the reviewed plan"},
           {.name = "the reference left out of the price",
            .edit = [](Json& p) { p["billable_settings"]["pricing_tier"] = "23"; },
            .message = BILLABLE,
            .category = "quote_binding"},
           {.name = "medium quality reviewed",
            .edit = [](Json& p) { p["provider_inputs"]["creative_settings"]["quality"] = "medium"; },
            .message = "Canonical execution plan image settings do not match the resolved graph parameters",
            .category = "creative_settings"},
           // The settings rule's own refusal reaches the item as it is.
           {.name = "two images", .params = {{"num_images", 2}}, .message = "GPT Image 2 settings are invalid"},
       }});
}

// Goes through three operations in turn: one with fixed settings, a generation priced through a
// profile and an edit priced through a profile. The middle part changes a file that the running
// service reads, so its statements must keep their order.
TEST_F(ReviewedPlanProviderRuns, OpenAiImageSettingsRunTheirReviewedTier) {
  const std::string mismatch =
      "Canonical execution plan OpenAI image settings do not match the resolved graph parameters";
  // A fixed operation: "1024x1536" is the earlier models' fourth size, "high"
  // their fourth quality; two images: (3 x 4 + 3) x 4 + 1 = 61.
  run_step(
      {.scene = {.type = "openai_text_to_image",
                 .params = {{"model", "gpt-image-1"}, {"size", "1024x1536"}, {"quality", "high"}, {"num_images", 2}}},
       .plan = test::reviewed_plan(
           "openai_text_to_image", "openai_gpt_image_1_text_v1", 1,
           {{"prompt", "a lighthouse"},
            {"creative_settings",
             {{"size", "1024x1536"}, {"quality", "high"}, {"num_images", 2}, {"output_format", "jpeg"}}}},
           {{"pricing_tier", "61"}}),
       .endpoint = "v1/images/generations",
       .cases = {
           {.name = "the reviewed plan"},
           {.name = "low quality reviewed",
            .edit = [](Json& p) { p["provider_inputs"]["creative_settings"]["quality"] = "low"; },
            .message = mismatch,
            .category = "creative_settings"},
           {.name = "an undeclared mask",
            .edit =
                [](Json& p) {
                  // Adds an input that no entry in input_assets backs. The creative settings
                  // themselves still match, so this shows that an extra provider input is enough
                  // for the settings refusal.
                  p["provider_inputs"]["mask"] = {{"asset_ref", "mask"}};
                },
            .message = mismatch,
            .category = "creative_settings"},
       }});

  // A profile operation: the profile's one size, "high" its third quality:
  // 2 x 4 + 1 - 1 = 8. Its document is refused while its digest is wrong.
  const fs::path digest = suite->dir.path() / "resources" / "web" / "openai_image_execution_profiles.sha256";
  const std::string good = test::slurp(digest);
  // Sixty-four zeros have the length of a SHA-256 in hex but do not belong to the document. The
  // service is already running, so the wrong digest is met when the plan is checked, not at
  // start-up.
  test::spit(digest, std::string(64, '0'));
  const Json profiled_settings{
      {"size", "1024x1024"}, {"quality", "high"}, {"num_images", 1}, {"output_format", "jpeg"}};
  // The plan itself is right, and the same one is used again after the digest is restored. The
  // refusal here can therefore only come from the document.
  const Step profiled{
      .scene = {.type = "text_to_image",
                .params = {{"provider", "openai"},
                           {"model", "gpt-image-2"},
                           {"aspect_ratio", "1:1"},
                           {"resolution", "1K"},
                           {"quality", "high"}}},
      .plan = test::reviewed_plan("text_to_image", "openai_gpt_image_2_text_v2", 2,
                                  {{"prompt", "a lighthouse"}, {"creative_settings", profiled_settings}},
                                  {{"pricing_tier", "8"}}),
      .endpoint = "v1/images/generations",
      .cases = {{.name = "a document that fails its digest",
                 .message = "Canonical execution plan OpenAI image profile is unavailable",
                 .category = "quote_binding"}}};
  run_step(profiled);
  // Has to happen before the remaining steps, which need the profile, and for later tests on the
  // shared service. A failed assertion inside run_step returns only from that function, so this
  // line is still reached.
  test::spit(digest, good);
  Step checked = profiled;
  // Replaces the digest case and keeps scene, plan and endpoint. 16:9 is refused because the text
  // profile offers 1:1 alone. Tier "0" is what low quality would cost: 0 x 4 + 1 - 1 = 0, against
  // 8 for "high".
  checked.cases = {
      {.name = "the reviewed plan"},
      {.name = "an operation without a profile",
       .edit =
           [](Json& p) {
             // Switches to the operation that is bound but has no entry in the profiles document.
             // Id and version change together, so the plan still names an existing binding and
             // gets as far as the profile lookup.
             p["operation"] = {{"id", "openai_gpt_image_2_text_v3"}, {"schema_version", 3}};
           },
       .message = "Canonical execution plan OpenAI image profile does not match its operation",
       .category = "quote_binding"},
      {.name = "a size the profile does not offer",
       .params = {{"aspect_ratio", "16:9"}},
       .message = mismatch,
       .category = "creative_settings"},
      {.name = "the tier of low quality",
       .edit = [](Json& p) { p["billable_settings"]["pricing_tier"] = "0"; },
       .message = BILLABLE,
       .category = "quote_binding"},
  };
  run_step(checked);

  // A profile edit on "auto" takes the profile aspect nearest its source:
  // 30 x 20 is 3:2, the profile's second size; "high" is its third quality,
  // and one input image of at most four: ((1 x 3 + 2) x 4 + 0) x 4 + 0 = 80.
  Json edit_inputs{
      {"prompt", "a lighthouse"},
      {"creative_settings", {{"size", "1024x688"}, {"quality", "high"}, {"num_images", 1}, {"output_format", "jpeg"}}}};
  const Json edited = declared_images(edit_inputs);
  // The tier "20" in the last case is the same sum stopped before the input images are counted: (1
  // x 3 + 2) x 4 + 0 = 20. One more step, x 4 + 0, makes the edit's 80.
  run_step({.scene = {.type = "image_to_image",
                      .params = {{"provider", "openai"},
                                 {"model", "gpt-image-2"},
                                 {"aspect_ratio", "auto"},
                                 {"resolution", "1K"},
                                 {"quality", "high"}},
                      .image = true},
            .plan = test::reviewed_plan("image_to_image", "openai_gpt_image_2_edit_v2", 2, edit_inputs,
                                        {{"pricing_tier", "80"}}, edited),
            .endpoint = "v1/images/edits",
            .cases = {
                {.name = "the reviewed edit"},
                {.name = "the square size",
                 .edit = [](Json& p) { p["provider_inputs"]["creative_settings"]["size"] = "1024x1024"; },
                 .message = mismatch,
                 .category = "creative_settings"},
                {.name = "priced as a generation",
                 .edit = [](Json& p) { p["billable_settings"]["pricing_tier"] = "20"; },
                 .message = BILLABLE,
                 .category = "quote_binding"},
            }});
}

// A single-image operation and a multi-image one, both without a prompt. Each setting of the
// contract has to appear in the plan, whether the node sets it or leaves it at the contract's
// default.
TEST_F(ReviewedPlanProviderRuns, ThreeDSettingsRunTheirReviewedTier) {
  Json inputs{{"creative_settings",
               {{"resolution", "1024"}, {"texture_size", "2048"}, {"remesh", true}, {"ss_guidance_strength", 7.5}}}};
  const Json assets = declared_images(inputs);
  // The choices are "512", "1024" and "1536", so the default "1024" is at place 1. The tier is a
  // string, and the number 1 in its stead is refused as a billing difference. A strength of 9 lies
  // beyond the contract's maximum of 8 and is called invalid before any comparison with the plan.
  run_step({.scene = {.type = "generate_3d",
                      .params = {{"model", "trellis-2"}},
                      .prompt = false,
                      .image = true,
                      .reference_port = "references"},
            // TRELLIS.2 is priced by the place of its resolution.
            .plan = test::reviewed_plan("generate_3d", "fal_trellis_2_image_to_3d_v3", 3, inputs,
                                        {{"pricing_tier", "1"}}, assets, "model3d"),
            .endpoint = "fal-ai/trellis-2",
            .cases = {
                {.name = "the reviewed plan"},
                {.name = "a view on a single-image operation",
                 .references = 1,
                 .message = "Canonical execution plan 3D reference inputs are invalid",
                 .category = "reference_declaration"},
                {.name = "a guidance strength past the contract's bound",
                 .params = {{"ss_guidance_strength", 9}},
                 .message = "Canonical execution plan 3D settings are invalid",
                 .category = "creative_settings"},
                {.name = "another resolution reviewed",
                 .edit = [](Json& p) { p["provider_inputs"]["creative_settings"]["resolution"] = "512"; },
                 .message = "Canonical execution plan 3D settings do not match the resolved graph parameters",
                 .category = "creative_settings"},
                {.name = "the tier as a number",
                 .edit = [](Json& p) { p["billable_settings"]["pricing_tier"] = 1; },
                 .message = BILLABLE,
                 .category = "quote_binding"},
            }});

  // A multi-image operation takes its views as references; Meshy 6 is
  // priced there by its texture switch.
  Json multi{{"creative_settings", {{"should_texture", true}, {"target_polycount", 30000}}}};
  const Json views = declared_images(multi, 1);
  // In the untextured case node and plan both turn the texture off, so the settings agree and only
  // the tier "1", the price with texture, is wrong. In the last case the node gets two views while
  // the plan declares one.
  run_step({.scene = {.type = "generate_3d",
                      .params = {{"model", "meshy-6"}},
                      .prompt = false,
                      .image = true,
                      .references = 1,
                      .reference_port = "references"},
            .plan = test::reviewed_plan("generate_3d", "fal_meshy_6_multi_image_to_3d_v3", 3, multi,
                                        {{"pricing_tier", "1"}}, views, "model3d"),
            .endpoint = "fal-ai/meshy/v6/multi-image-to-3d",
            .cases = {
                {.name = "the reviewed plan"},
                {.name = "untextured reviewed",
                 .params = {{"should_texture", false}},
                 .edit = [](Json& p) { p["provider_inputs"]["creative_settings"]["should_texture"] = false; },
                 .message = BILLABLE,
                 .category = "quote_binding"},
                {.name = "a view the plan does not declare",
                 .references = 2,
                 .message = "Canonical execution plan input assets do not match the resolved graph input",
                 .category = "input_shape"},
            }});
}

// For both utilities the priced amount is rounded up to a whole number and written as a string. It
// comes from a node parameter that is not among the creative settings, so price and settings can
// be wrong independently of each other.
TEST_F(ReviewedPlanProviderRuns, VideoUtilitiesRunTheirReviewedSettingsAndPricedDimension) {
  const std::string utility = "Canonical execution plan video utility settings are invalid";
  // An upscale is priced by its output megapixels, rounded up.
  Json upscale{{"creative_settings", {{"scale", 2.0}}}};
  const Json upscale_clip = declared_clip(upscale);
  // 3.2 megapixels round up to "4". For 512.5 the plan's price is raised to "513" as well, so the
  // billing is consistent and the refusal can only come from the limit on the setting.
  run_step({.scene = {.type = "video_fal_upscale",
                      .params = {{"scale", 2.0}, {"output_megapixels", 3.2}},
                      .prompt = false,
                      .video = true},
            .plan = test::reviewed_plan("video_fal_upscale", "fal_video_upscaler_v1", 1, upscale, {{"megapixels", "4"}},
                                        upscale_clip, "video"),
            .endpoint = "fal-ai/video-upscaler",
            .cases = {
                {.name = "the reviewed plan"},
                // The node's own range refuses a scale or fps past the
                // check's bounds before the run; an output past 512
                // megapixels it lets through.
                {.name = "512.5 megapixels",
                 .params = {{"output_megapixels", 512.5}},
                 .edit = [](Json& p) { p["billable_settings"]["megapixels"] = "513"; },
                 .message = utility,
                 .category = "creative_settings"},
                {.name = "another scale reviewed",
                 .edit = [](Json& p) { p["provider_inputs"]["creative_settings"]["scale"] = 3.0; },
                 .message = utility,
                 .category = "creative_settings"},
                {.name = "megapixels as a number",
                 .edit = [](Json& p) { p["billable_settings"]["megapixels"] = 4; },
                 .message = BILLABLE,
                 .category = "quote_binding"},
                {.name = "a prompt beside the clip",
                 .edit = [](Json& p) { p["provider_inputs"]["negative_prompt"] = "blur"; },
                 .message = "Canonical execution plan video utility input shape is invalid",
                 .category = "input_shape"},
            }});

  // A frame interpolation is priced by its compute seconds; every setting
  // is reviewed, fps among them, at its bound.
  Json frames{{"creative_settings",
               {{"num_frames", 1},
                {"use_scene_detection", true},
                {"use_calculated_fps", true},
                {"fps", 240},
                {"video_quality", "high"},
                {"video_write_mode", "balanced"}}}};
  const Json frames_clip = declared_clip(frames);
  // 0.2 compute seconds round up to "1". With 1.2 on the node the price would be "2", and the
  // plan's "1" no longer fits. The node sets only fps, so the other settings in the plan have to
  // equal its defaults. The replaced digest has the right length but belongs to no clip used here.
  run_step({.scene = {.type = "video_fal_frame_interpolation",
                      .params = {{"fps", 240}, {"compute_seconds", 0.2}},
                      .prompt = false,
                      .video = true},
            .plan = test::reviewed_plan("video_fal_frame_interpolation", "fal_film_interpolation_v1", 1, frames,
                                        {{"duration_seconds", "1"}}, frames_clip, "video"),
            .endpoint = "fal-ai/film/video",
            .cases = {
                {.name = "the reviewed plan"},
                {.name = "compute seconds rounded down",
                 .params = {{"compute_seconds", 1.2}},
                 .message = BILLABLE,
                 .category = "quote_binding"},
                {.name = "scene detection reviewed as 1",
                 .edit = [](Json& p) { p["provider_inputs"]["creative_settings"]["use_scene_detection"] = 1; },
                 .message = utility,
                 .category = "creative_settings"},
                {.name = "another clip declared",
                 .edit = [](Json& p) { p["input_assets"][0]["content_sha256"] = std::string(64, 'a'); },
                 .message = "Canonical execution plan video input does not match the resolved clip",
                 .category = "input_shape"},
            }});
}

// Three steps build on one plan: with a system prompt, without one, and with an image. The later
// plans are copies changed in a single respect, so a difference in outcome can be traced to that
// change.
TEST_F(ReviewedPlanProviderRuns, TextAgentRunsItsReviewedSystemPromptAndTier) {
  // Version 1 of the OpenAI contract: the output bucket (1024 tokens, the
  // second) times 17, plus the images (none).
  const Json settings{{"reasoning_effort", "medium"}, {"max_output_tokens", 1024}};
  const Json params{{"provider", "openai"}, {"reasoning_effort", "medium"}, {"max_output_tokens", 1024}};
  const Json plan =
      test::reviewed_plan("text_agent", "openai_text_agent_v1", 1,
                          {{"prompt", "a lighthouse"}, {"system_prompt", "be brief"}, {"creative_settings", settings}},
                          {{"pricing_tier", "17"}}, Json::array(), "text");
  // The node's text is " be brief " and the plan's "be brief", so the first case also shows that
  // blanks around the prompt do not count as a difference. The tier is 1 x 17 + 0 = 17; the first
  // bucket would give 0. A budget of 4096 on the node is refused as a settings difference, before
  // the price is looked at.
  run_step({.scene = {.type = "text_agent", .params = params, .system_prompt = " be brief "},
            .plan = plan,
            .endpoint = "v1/responses",
            .cases = {
                {.name = "the reviewed plan"},
                {.name = "another system prompt reviewed",
                 .edit = [](Json& p) { p["provider_inputs"]["system_prompt"] = "be thorough"; },
                 .message = "Canonical execution plan Text Agent system prompt does not match the resolved graph "
                            "parameters",
                 .category = "quote_binding"},
                {.name = "a larger output budget",
                 .params = {{"max_output_tokens", 4096}},
                 .message = "Canonical execution plan Text Agent settings do not match the resolved graph parameters",
                 .category = "creative_settings"},
                {.name = "the tier of a smaller budget",
                 .edit = [](Json& p) { p["billable_settings"]["pricing_tier"] = "0"; },
                 .message = BILLABLE,
                 .category = "quote_binding"},
            }});

  // Without a system prompt on the node, the plan carries none, not even an
  // empty one.
  Json unprompted = plan;
  // The key has to be gone, not blank: the second case puts an empty string back and is refused as
  // a wrong declaration.
  unprompted["provider_inputs"].erase("system_prompt");
  run_step({.scene = {.type = "text_agent", .params = params},
            .plan = unprompted,
            .endpoint = "v1/responses",
            .cases = {
                {.name = "the reviewed plan without a system prompt"},
                {.name = "an empty system prompt",
                 .edit = [](Json& p) { p["provider_inputs"]["system_prompt"] = ""; },
                 .message = "Canonical execution plan Text Agent assets do not match the resolved graph input",
                 .category = "reference_declaration"},
            }});

  // An image on the agent is declared as a reference and counted in the
  // tier: 17 + 1.
  Json seeing = unprompted;
  // Passes the new plan's own provider_inputs, so the reference is written straight into it, next
  // to the asset list set by this statement.
  seeing["input_assets"] =
      Json::array({test::declared_image("reference_image_0", suite->source, seeing["provider_inputs"])});
  seeing["billable_settings"]["pricing_tier"] = "18";
  run_step({.scene = {.type = "text_agent", .params = params, .image = true},
            .plan = seeing,
            .endpoint = "v1/responses",
            .cases = {
                {.name = "the reviewed plan with an image"},
                {.name = "the image left out of the price",
                 .edit = [](Json& p) { p["billable_settings"]["pricing_tier"] = "17"; },
                 .message = BILLABLE,
                 .category = "quote_binding"},
                {.name = "the image declared as a source",
                 .edit =
                     [](Json& p) {
                       // Asset, input and asset_ref are renamed together, so the plan is sound in
                       // itself. It is refused because the agent expects the picture on its image
                       // port as "reference_image_0".
                       p["input_assets"][0]["field_name"] = "source_image";
                       p["provider_inputs"].erase("reference_image_0");
                       p["provider_inputs"]["source_image"] = {{"asset_ref", "source_image"}};
                     },
                 .message = "Canonical execution plan input assets do not match the resolved graph input",
                 .category = "input_shape"},
            }});
}

TEST_F(ReviewedPlanProviderRuns, ImageExpandAndMasksRunTheirPricedCounts) {
  // FLUX.2 Pro expands 30 x 20 to 16:9 on a 36 x 20 canvas: one megapixel
  // each, two combined.
  Json expand_inputs = Json::object();
  const Json expand_source = declared_images(expand_inputs);
  // At a height of 20, 16:9 needs a width of 35.6, so the canvas is 36 x 20. Source and canvas are
  // 600 and 720 pixels, and each counts as one full megapixel, which makes tier "2". The Bria case
  // changes only the node's model, while the plan's operation stays bound to flux_2_pro.
  run_step({.scene = {.type = "image_expand",
                      .params = {{"model", "flux_2_pro"}, {"aspect_ratio", "16:9"}},
                      .prompt = false,
                      .image = true},
            .plan = test::reviewed_plan("image_expand", "fal_flux_2_pro_expand_v1", 1, expand_inputs,
                                        {{"pricing_tier", "2"}}, expand_source),
            .endpoint = "fal-ai/flux-2-pro/outpaint",
            .cases = {
                {.name = "the reviewed plan"},
                {.name = "priced as the canvas alone",
                 .edit = [](Json& p) { p["billable_settings"]["pricing_tier"] = "1"; },
                 .message = BILLABLE,
                 .category = "quote_binding"},
                {.name = "Bria run on a FLUX plan",
                 .params = {{"model", "bria_expand"}},
                 .message = "Canonical execution plan operation binding does not match the resolved graph parameters",
                 .category = "quote_binding"},
            }});

  // SAM 3 is priced by the masks it may return: three by default when it
  // returns several, up to 32 (the node's own range refuses more).
  Json mask_inputs{{"prompt", "a lighthouse"}};
  const Json mask_source = declared_images(mask_inputs);
  // The case with 32 masks has no message and so must run to the end: node and price rise
  // together, and the count is the node's upper limit. With one mask in the plan the node would
  // still ask for its default of three, and the price is refused.
  run_step({.scene = {.type = "fal_sam3_mask", .params = {{"return_multiple_masks", true}}, .image = true},
            .plan = test::reviewed_plan("fal_sam3_mask", "fal_sam3_image_v1", 1, mask_inputs, {{"output_count", "3"}},
                                        mask_source),
            .endpoint = "fal-ai/sam-3/image",
            .cases = {
                {.name = "the reviewed plan"},
                {.name = "32 masks",
                 .params = {{"max_masks", 32}},
                 .edit = [](Json& p) { p["billable_settings"]["output_count"] = "32"; }},
                {.name = "one mask reviewed",
                 .edit = [](Json& p) { p["billable_settings"]["output_count"] = "1"; },
                 .message = BILLABLE,
                 .category = "quote_binding"},
            }});
}

// These operations name no creative settings, so there is nothing but the price to tell the plan
// from the node. The duration is cut down, 8.9 to "8", unlike the video utilities, which round up,
// and unlike the operation with video settings, which refuses a fraction.
TEST_F(ReviewedPlanProviderRuns, ReferenceCountDurationAndPbrPriceTheirRuns) {
  // An operation without settings that takes references is priced by them:
  // one reference and the source make 2.
  Json edit_inputs{{"prompt", "a lighthouse"}};
  const Json edit_assets = declared_images(edit_inputs, 1);
  // The last case sends two references against one declared. Two are within the binding's maximum
  // of four, so the refusal comes from the undeclared picture and not from the limit.
  run_step({.scene = {.type = "skin_fal", .params = {{"model", "nano-banana-2"}}, .image = true, .references = 1},
            .plan = test::reviewed_plan("skin_fal", "fal_nano_banana_2_reference_edit_v1", 1, edit_inputs,
                                        {{"pricing_tier", "2"}}, edit_assets),
            .endpoint = "fal-ai/nano-banana-2/edit",
            .cases = {
                {.name = "the reviewed plan"},
                {.name = "the reference left out of the price",
                 .edit = [](Json& p) { p["billable_settings"]["pricing_tier"] = "1"; },
                 .message = BILLABLE,
                 .category = "quote_binding"},
                {.name = "a reference the plan does not declare",
                 .references = 2,
                 .message = "Canonical execution plan input assets do not match the resolved graph input",
                 .category = "input_shape"},
            }});

  // A video operation without settings is priced by its whole seconds, a
  // fraction cut off.
  run_step(
      {.scene = {.type = "text_to_video", .params = {{"model", "seedance-2.5"}, {"duration", 8.9}}},
       .plan = test::reviewed_plan("text_to_video", "fal_seedance_2_5_text_to_video_v1", 1,
                                   {{"prompt", "a lighthouse"}}, {{"duration_seconds", "8"}}, Json::array(), "video"),
       .endpoint = "bytedance/seedance-2.5/text-to-video",
       .cases = {
           {.name = "the reviewed plan"},
           {.name = "nine seconds run", .params = {{"duration", 9}}, .message = BILLABLE, .category = "quote_binding"},
       }});

  // Hunyuan 3D Pro without settings is priced by its PBR switch.
  Json mesh_inputs = Json::object();
  const Json mesh_source = declared_images(mesh_inputs);
  // The scene leaves the PBR switch alone, and tier "1" holds, so the node has it on by default.
  // Turning it off on the node leaves the plan with the price of a textured run.
  run_step({.scene = {.type = "generate_3d",
                      .params = {{"model", "hunyuan3d-v3.1-pro"}},
                      .prompt = false,
                      .image = true,
                      .reference_port = "references"},
            .plan = test::reviewed_plan("generate_3d", "fal_hunyuan_3d_pro_image_to_3d_v1", 1, mesh_inputs,
                                        {{"quality_tier", "1"}}, mesh_source, "model3d"),
            .endpoint = "fal-ai/hunyuan-3d/v3.1/pro/image-to-3d",
            .cases = {
                {.name = "the reviewed plan"},
                {.name = "PBR turned off",
                 .params = {{"hunyuan_enable_pbr", false}},
                 .message = BILLABLE,
                 .category = "quote_binding"},
            }});
}

// The plan carries only the prompt, so a changed quality or size on the node can be noticed
// through the tier alone. Low quality would be 1 x 3 + 0 = 3, not 5. A size that has no place in
// the price table is refused with the same billing message.
TEST_F(ReviewedPlanProviderRuns, GptImage2WithoutImageSettingsRunsItsReviewedTier) {
  // Priced by the canonical size and the quality: 1024 x 1024 is the
  // second size, "high" the third quality: 1 x 3 + 2 = 5.
  run_step(
      {.scene =
           {.type = "fal_text_to_image",
            .params = {{"model", "gpt-image-2"}, {"aspect_ratio", "1:1"}, {"resolution", "1K"}, {"quality", "high"}}},
       .plan = test::reviewed_plan("fal_text_to_image", "fal_gpt_image_2_text_v1", 1, {{"prompt", "a lighthouse"}},
                                   {{"pricing_tier", "5"}}),
       .endpoint = "openai/gpt-image-2",
       .cases = {
           {.name = "the reviewed plan"},
           {.name = "low quality run",
            .params = {{"quality", "low"}},
            .message = BILLABLE,
            .category = "quote_binding"},
           // 3:2 at 1K is 1024 x 688, a size no tier is kept for.
           {.name = "a size without a tier",
            .params = {{"aspect_ratio", "3:2"}},
            .message = BILLABLE,
            .category = "quote_binding"},
       }});
}

}  // namespace reviewed_plan_provider_runs_test
}  // namespace tessary::server
