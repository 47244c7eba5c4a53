// The job worker and the job routes against the real service on a loopback
// port: queued payloads run through the executor with small test node
// types, streams are read as a browser reads them, and jobs are cancelled
// over HTTP.
#include "server/job_worker.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "core/decimal.hpp"
#include "core/error.hpp"
#include "core/json_text.hpp"
#include "executor/node_context.hpp"
#include "image_io/image_export.hpp"
#include "image_io/image_store.hpp"
#include "image_io/pixel_array.hpp"
#include "server/application_factory.hpp"
#include "server/http_server.hpp"
#include "server/media_services.hpp"
#include "server/node_previews.hpp"
#include "server/preview_proxy.hpp"
#include "server/routes/job_routes.hpp"
#include "server/run_admission.hpp"
#include "sources/source_trust_store.hpp"
#include "support/app_on_loopback.hpp"
#include "support/event_stream_support.hpp"
#include "support/executor_test_support.hpp"
#include "support/json_http.hpp"
#include "support/media_test_support.hpp"
#include "support/test_locations.hpp"
#include "support/test_support.hpp"

namespace tessary::server::job_worker_test {
namespace {

namespace fs = std::filesystem;
using namespace executor::testing;
using Clock = std::chrono::steady_clock;

// Serves as the resource root of each application the fixture starts, so the tests run against the
// files of the source tree and need no installed copy.
const fs::path RESOURCES = tessary::test::source_root();

// Where the waiting test nodes stop until a test opens the gate.
struct Gate {
  // Guards the three fields below. Worker threads write `entered` and `saw_work_dir` while the
  // test thread reads them, so a test that looks at a set directly has to take this lock as well.
  std::mutex mutex;
  std::condition_variable changed;
  // Stays true once `release` has run. A node that reaches the gate later passes straight through
  // until `reset` closes it again.
  bool open = false;
  std::set<std::string> entered;       // job ids
  std::set<std::string> saw_work_dir;  // job ids whose work folder existed

  // The gate outlives a single test, so `SetUp` closes it and forgets the ids of earlier jobs. A
  // test that needs a second job to wait after a release must call this first, with no node still
  // waiting from the first round.
  void reset() {
    std::lock_guard lock(mutex);
    open = false;
    entered.clear();
    saw_work_dir.clear();
  }
  // Opens the gate for the nodes waiting now and for those still to come. The inner block ends the
  // lock before the notification, so a woken thread does not at once block on a mutex that is
  // still held.
  void release() {
    {
      std::lock_guard lock(mutex);
      open = true;
    }
    changed.notify_all();
  }
  // Blocks until the node of this job has reached the gate, or returns false after 20 seconds. The
  // condition is checked before sleeping, so a node that entered before the call is found too.
  // Tests use it to know that a job is running and not merely queued.
  bool wait_entered(const std::string& job_id) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(20), [&] { return entered.contains(job_id); });
  }
};

// Built on first use, which C++ makes thread-safe, and shared by the test thread and the workers.
// Handlers can reach it without having it passed through the node registry.
Gate& gate() {
  static Gate instance;
  return instance;
}

// Waits at the gate until it opens or the job is cancelled.
Value wait_at_gate(graph::NodeContext& context) {
  // A node run without a job is recorded under the empty id.
  const std::string job_id = context.job() ? context.job()->job_id() : "";
  {
    // Both sets are filled under one lock. Once `wait_entered` returns true for a job, the answer
    // about its work folder is therefore settled as well.
    std::lock_guard lock(gate().mutex);
    gate().entered.insert(job_id);
    if (fs::is_directory(context.services().work_dir)) gate().saw_work_dir.insert(job_id);
  }
  // Wakes a test blocked in `wait_entered`. It uses the same condition variable as the opening of
  // the gate, and each side checks its own condition again after waking.
  gate().changed.notify_all();
  // Cancellation does not wake the gate: look at it every few milliseconds.
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  // The lock is held while `open` is read and is given up inside `wait_for`. Each pass sleeps 5 ms
  // at most, so a cancellation is noticed within about that time. A gate nobody opens ends the job
  // with an error after 20 seconds instead of hanging the test run.
  std::unique_lock lock(gate().mutex);
  while (!gate().open && !context.cancelled()) {
    if (Clock::now() > deadline) throw RuntimeError("the test gate was never opened");
    gate().changed.wait_for(lock, std::chrono::milliseconds(5));
  }
  // The loop also ends when the job was cancelled, so reaching this point does not mean the gate
  // is open. The check below keeps a cancelled job from returning "waited" as if it had finished,
  // and the lock is dropped first so that other nodes are not held up.
  lock.unlock();
  context.check_cancelled();
  return Value("waited");
}

// Handed to the application as `extra_node_definitions`, so these types stand beside the service's
// own, such as `export` and `image_source`, and queued graphs can name them.
void register_test_types(graph::NodeRegistry& registry) {
  registry.register_definition(define("test_text", {}, {port("text", PortType::TEXT)},
                                      {param("text", ParamKind::TEXT, Value("hello"))}, [](NodeDefinition::Fields& f) {
                                        f.handler = [](graph::NodeContext&, const Mapping& params, const Mapping&) {
                                          return *params.find("text");
                                        };
                                      }));
  registry.register_definition(
      define("test_wait", {}, {port("text", PortType::TEXT)}, {}, [](NodeDefinition::Fields& f) {
        // Tests queue the same waiting graph more than once. A cached result would let the second
        // job skip the handler, and `wait_entered` would then time out.
        f.cacheable = false;
        f.handler = [](graph::NodeContext& context, const Mapping&, const Mapping&) { return wait_at_gate(context); };
      }));
  // Records spend (its paid request has started), then waits.
  registry.register_definition(
      define("test_spend", {}, {port("text", PortType::TEXT)}, {}, [](NodeDefinition::Fields& f) {
        f.cacheable = false;
        f.handler = [](graph::NodeContext& context, const Mapping&, const Mapping&) {
          // The spend is recorded before the node enters the gate. After `wait_entered` succeeds,
          // a test can rely on the job having spent money, which is what makes a cancel get
          // refused.
          context.job()->add_spend(0.05);
          return wait_at_gate(context);
        };
      }));
  registry.register_definition(define(
      "test_paid", {}, {port("text", PortType::TEXT)}, {param("price", ParamKind::TEXT, Value("0.50"))},
      [](NodeDefinition::Fields& f) {
        f.cacheable = false;
        // The estimate is read from the node's own `price` parameter, so a payload chooses what
        // the run will be priced at. The handler itself records no spend.
        f.paid_estimator = [](const Mapping& params) { return core::Decimal::parse(params.find("price")->as_text()); };
        f.handler = [](graph::NodeContext&, const Mapping&, const Mapping&) { return Value("paid"); };
      }));
  registry.register_definition(
      define("test_image", {}, {port("image", PortType::IMAGE)}, {param("shade", ParamKind::TEXT, Value("10"))},
             [](NodeDefinition::Fields& f) {
               f.handler = [](graph::NodeContext& context, const Mapping& params, const Mapping&) {
                 image_io::PixelArray pixels(4, 4, 8);
                 // The one number fills every byte of the 4 by 4 picture: shade "10" gives bytes
                 // of 10. Two shades give two different contents, which tests use to get a result
                 // that was not made before.
                 const int shade = std::stoi(params.find("shade")->as_text());
                 for (std::size_t i = 0; i < pixels.size_bytes(); ++i)
                   pixels.data()[i] = static_cast<std::uint8_t>(shade);
                 return context.services().image_store.persist(pixels, {.has_alpha = false, .name = "shot"}).to_value();
               };
             }));
  // A generative image node (its run results are published elsewhere) and
  // a node that refuses targeted automatic exports.
  registry.register_definition(registry.get("test_image")->replaced([](NodeDefinition::Fields& f) {
    // `replaced` takes over the rest of the definition, handler and `shade` parameter included,
    // and changes just what is set here. `test_image` therefore has to be registered before the
    // types derived from it.
    f.type_id = "test_generated_image";
    f.generative = true;
  }));
  registry.register_definition(registry.get("test_image")->replaced([](NodeDefinition::Fields& f) {
    f.type_id = "test_untargeted_image";
    f.targeted_auto_export = false;
  }));
  // A generated 3D model, stored in the profile's 3D cache.
  registry.register_definition(
      define("test_mesh", {}, {port("model", PortType::MODEL_3D)}, {}, [](NodeDefinition::Fields& f) {
        f.generative = true;
        f.handler = [](graph::NodeContext& context, const Mapping&, const Mapping&) {
          // The model is written under the profile's cache folder. Tests call `test_model` with
          // the same folder and name to learn the path and the hash the job should have exported.
          return test::test_model(context.services().paths.cache, "Robot").to_value();
        };
      }));
  // A picture large enough that exporting it takes a while: noise, which no
  // encoder compresses fast.
  registry.register_definition(
      define("test_big_image", {}, {port("image", PortType::IMAGE)}, {}, [](NodeDefinition::Fields& f) {
        f.handler = [](graph::NodeContext& context, const Mapping&, const Mapping&) {
          image_io::PixelArray pixels(3072, 3072, 8);
          // A fixed start value gives the same noise in each run. It must not be zero, because the
          // shifts and exclusive-ors below would then yield zero forever and the picture would
          // compress at once.
          std::uint32_t state = 2463534242u;
          for (std::size_t i = 0; i < pixels.size_bytes(); ++i) {
            // One xorshift step with shifts of 13, 17 and 5. The whole 32-bit state carries over
            // to the next byte, while the pixel takes just its lowest 8 bits.
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            pixels.data()[i] = static_cast<std::uint8_t>(state);
          }
          return context.services().image_store.persist(pixels, {.has_alpha = false, .name = "noise"}).to_value();
        };
      }));
  registry.register_definition(define("test_pass_image", {port("image", PortType::IMAGE)},
                                      {port("image", PortType::IMAGE)}, {}, [](NodeDefinition::Fields& f) {
                                        // Returns its input untouched. The result downstream is
                                        // thus the same image, still named "shot", and tests can
                                        // tell a node's place in the graph apart from its pixels.
                                        f.handler = [](graph::NodeContext&, const Mapping&, const Mapping& in) {
                                          return *in.find("image");
                                        };
                                      }));
}

// A publication hook the tests steer: it may cancel its own job while the
// target preview is being published, or fail.
class TestPublication final : public WorkerPublication {
 public:
  // The switches and counters are atomic because the test thread sets or reads them while the
  // job's worker runs the hooks.
  std::atomic<bool> cancel_during_preview{false};
  std::atomic<bool> fail_preview{false};
  std::atomic<int> target_previews{0};
  std::atomic<int> node_previews{0};
  // A function and not a pointer, since this object is created before the application and its
  // queue exist. `SetUp` fills it in after startup, and each call fetches the queue the state
  // holds at that moment.
  std::function<std::shared_ptr<jobs::JobQueue>()> queue;

  // The call is counted first, so a preview that fails still counts. Cancelling here does not
  // throw: the hook goes on and returns normally, and the worker has to notice the cancellation by
  // itself afterwards.
  void publish_target_preview(const PublicationScope& scope, const std::string&, Json& result) override {
    ++target_previews;
    if (cancel_during_preview) queue()->cancel(scope.runtime.job()->job_id());
    if (fail_preview) throw ValueError("preview could not be written");
    result["preview_url"] = "/api/proxy/test";
  }
  // Copies the list of prepared sources at the moment the walk begins. A source prepared later is
  // missing from the copy, so comparing the two lists afterwards shows whether the order was kept.
  void publish_node_previews(const PublicationScope&, const std::optional<std::set<std::string>>&) override {
    std::lock_guard lock(mutex);
    prepared_before_walk = prepared;
    ++node_previews;
  }
  // The source is noted before the failure is raised, so a test can see that it was handed over
  // even when the preparation then fails.
  void prepare_source_preview(executor::ImageRuntime&, const image_io::ImageResult& source) override {
    {
      std::lock_guard lock(mutex);
      prepared.push_back(source.content_sha256);
    }
    if (fail_prepare) throw OSError("No space left on device");
  }

  std::atomic<bool> fail_prepare{false};
  // Guards the two lists below. The flags and counters are atomic and need no lock.
  std::mutex mutex;
  // The sources handed to `prepare_source_preview`, and those it had been
  // handed when the walk began.
  std::vector<std::string> prepared;
  // Empty until a walk has begun, which keeps "no walk took place" apart from "a walk began with
  // nothing prepared".
  std::optional<std::vector<std::string>> prepared_before_walk;
};

void write_text(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// Builds a complete graph around the given nodes. The id "graph-1" comes back in the job's result,
// where the stream test looks for it.
Json graph_json(const Json& nodes, const Json& edges = Json::array()) {
  return Json{{"id", "graph-1"}, {"name", "Jobs"}, {"nodes", nodes}, {"edges", edges}, {"settings", Json::object()}};
}

Json node(const std::string& id, const std::string& type, const Json& params = Json::object()) {
  return Json{{"id", id}, {"type", type}, {"params", params}};
}

// The id is made from the two node ids, so an edge from "img" to "pass" is called "img-pass". Two
// edges between the same pair of nodes in one graph would share an id.
Json edge(const std::string& source, const std::string& source_port, const std::string& target,
          const std::string& target_port) {
  return Json{{"id", source + "-" + target},
              {"source", source},
              {"source_port", source_port},
              {"target", target},
              {"target_port", target_port}};
}

// The ceiling of 5.00 lies well above the prices the tests use, 0.50 at most, so the budget does
// not get in the way. A test about the budget overwrites the field.
Json payload_of(const Json& graph, const std::string& kind = "run") {
  return Json{{"kind", kind}, {"graph", graph}, {"budget_ceiling_usd", "5.00"}};
}

using test::Frame;
using test::parse_frames;

// Starts a whole service for each test, with its own data folder, port and client. Tests either
// queue payloads directly through `queue()` or go through HTTP with `client_`, then wait with
// `finished` and read the job's events with `stream`. Derived fixtures change the setup through
// the virtual methods, which `SetUp` calls. The gate is the one piece shared between tests, so it
// is reset at the start and opened at the end.
class JobService : public ::testing::Test {
 protected:
  void SetUp() override {
    gate().reset();
    publication_ = std::make_shared<TestPublication>();
    AppOptions options;
    options.data_root = temp_.path() / "data";
    options.diagnostics_scope = "development";
    options.resource_root = RESOURCES;
    options.environment = storage::EnvironmentMap{};
    options.extra_node_definitions = register_test_types;
    if (!real_publication()) options.worker_publication = publication_;
    options.media_services = media_services();
    options.event_stream_heartbeat_seconds = heartbeat_seconds();
    app_ = create_app(std::move(options));
    app_->startup();
    // Possible only after startup, when the state has its queue. The hook is set even when the
    // service's own publication is in use, where nothing calls it.
    publication_->queue = [this] { return state().jobs.load(); };
    // Automatic exports go to this folder inside the test's temporary directory, where the export
    // helpers look for them. The folder need not exist yet.
    state().config_store->patch(Json{{"default_output_dir", exports_dir().string()}});
    server_ = std::make_unique<HttpServer>(app_->handler(), server_options());
    // Port 0 lets the system pick a free port, so tests running side by side do not collide. The
    // number actually bound is what the clients connect to.
    port_ = server_->bind(0);
    server_->start();
    client_ = std::make_unique<httplib::Client>(test::loopback_client(port_));
  }
  // The gate opens first, so a job still waiting there can end and does not hold up the stop until
  // its 20 second deadline. The client goes next, before the server it is connected to. The last
  // argument tells the harness whether the application still has to be shut down.
  void TearDown() override {
    gate().release();
    client_.reset();
    test::stop_service(*server_, app_, !shut_down_);
  }
  // Stops the server, then the application through its own shutdown, as
  // the launcher does on SIGTERM (the harness's stop cancels jobs first).
  void shut_down_the_application() {
    server_->stop();
    // Set before the shutdown and not after it, so `TearDown` does not try a second shutdown when
    // this one throws.
    shut_down_ = true;
    app_->shutdown();
  }
  // These hooks are called from `SetUp`, after the fixture is fully constructed. Overrides in
  // derived fixtures therefore take effect and may use their own members; a call from the base
  // constructor would not reach them.
  virtual HttpServerOptions server_options() { return {}; }
  // Short, so the heartbeat test need not wait long. The price is that heartbeats may turn up in
  // the stream of a job that stays quiet, which tests counting frames have to allow for.
  virtual double heartbeat_seconds() { return 0.3; }
  // The test's publication hook, or the service's own node previews.
  virtual bool real_publication() { return false; }
  // Null: the stand-in.
  virtual std::shared_ptr<MediaServices> media_services() { return nullptr; }

  AppState& state() { return app_->state(); }
  // The pointer loaded here is gone when the call returns, so the reference is good only while the
  // state itself keeps the queue. Tests that look at jobs after the application's shutdown hold a
  // shared pointer of their own.
  jobs::JobQueue& queue() { return *state().jobs.load(); }
  fs::path exports_dir() { return temp_.path() / "exports"; }
  fs::path work_folder(const std::string& job_id) { return state().paths->work / job_id; }

  // Sorted because a directory is listed in no particular order. A folder that does not exist yet
  // gives an empty list, and names starting with a dot are left out since the export lock lives
  // there too.
  std::vector<fs::path> exported_paths() {
    std::vector<fs::path> paths;
    if (!fs::exists(exports_dir())) return paths;
    for (const auto& entry : fs::directory_iterator(exports_dir())) {
      if (entry.is_regular_file() && !entry.path().filename().string().starts_with(".")) paths.push_back(entry.path());
    }
    std::sort(paths.begin(), paths.end());
    return paths;
  }

  // Zero for a missing folder, so a test can check "nothing was exported" without knowing whether
  // an export ever created the folder.
  std::size_t exported_files() {
    if (!fs::exists(exports_dir())) return 0;
    std::size_t count = 0;
    for (const auto& entry : fs::directory_iterator(exports_dir())) {
      const bool hidden = entry.path().filename().string().starts_with(".");  // the folder's lock
      count += entry.is_regular_file() && !hidden ? 1 : 0;
    }
    return count;
  }

  // The whole stream of a job as frames, with the answer's headers.
  std::vector<Frame> stream(const std::string& job_id, const std::string& query = "",
                            const httplib::Headers& headers = {}, httplib::Headers* answer_headers = nullptr,
                            int* status = nullptr) {
    std::string text;
    auto result =
        client_->Get("/api/jobs/" + job_id + "/events" + query, headers, [&](const char* data, std::size_t size) {
          text.append(data, size);
          return true;
        });
    EXPECT_TRUE(result) << "no answer";
    if (result) {
      if (answer_headers) *answer_headers = result->headers;
      if (status) *status = result->status;
      if (result->status != 200) text = result->body;
    }
    // An answer other than 200 yields no frames, just like a stream that had nothing to send.
    // Tests that care about the error body send the request themselves.
    if (result && result->status != 200) return {};
    return parse_frames(text);
  }

  // Blocks until the job has ended and returns its status. The 30 seconds are longer than the
  // gate's 20, so a job stuck at the gate reports its own error before this wait runs out.
  Json finished(const std::string& job_id) { return queue().wait(job_id, 30.0); }

  test::TempDir temp_;
  std::shared_ptr<TestPublication> publication_;
  std::unique_ptr<TessaryApp> app_;
  std::unique_ptr<HttpServer> server_;
  int port_ = 0;
  std::unique_ptr<httplib::Client> client_;
  bool shut_down_ = false;
};

// ---- the event stream ---------------------------------------------------------

TEST_F(JobService, StreamFollowsAJobToItsTerminalEvent) {
  // The job is queued before the stream opens, and the stream may join while it waits, runs or has
  // already ended. The result must be the same: the log from its first event to the terminal one.
  const std::string id = queue().enqueue(payload_of(graph_json(Json::array({node("a", "test_text")}))));
  httplib::Headers headers;
  // A loaded machine may keep the job queued past a heartbeat; heartbeats
  // repeat the cursor and have a test of their own.
  std::vector<Frame> frames;
  for (auto& frame : stream(id, "", {}, &headers)) {
    if (frame.event != "heartbeat") frames.push_back(std::move(frame));
  }
  ASSERT_GE(frames.size(), 3u);
  EXPECT_EQ(headers.find("Content-Type")->second, "text/event-stream");
  EXPECT_EQ(headers.find("Cache-Control")->second, "no-cache");
  EXPECT_EQ(headers.find("X-Accel-Buffering")->second, "no");
  EXPECT_EQ(frames.front().event, "queued");
  EXPECT_EQ(frames.back().event, "done");
  // Ids count up from 1 without a gap, so the frame at index 0 has id "1" and sequence 1. Both the
  // frame's id line and the event's JSON must carry the number, because a browser resumes from the
  // first.
  for (std::size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].id, std::to_string(i + 1));
    EXPECT_EQ(frames[i].data["sequence"], static_cast<std::int64_t>(i + 1));
    EXPECT_EQ(frames[i].data["kind"], frames[i].event);
  }
  const Json& result = frames.back().data["data"]["result"];
  EXPECT_EQ(result["status"], "done");
  EXPECT_EQ(result["graph_id"], "graph-1");
  EXPECT_EQ(publication_->node_previews.load(), 1);
}

TEST_F(JobService, ReconnectsResumeAfterTheLargerCursor) {
  const std::string id = queue().enqueue(payload_of(graph_json(Json::array({node("a", "test_text")}))));
  finished(id);
  const auto all = stream(id);
  // The highest case below starts at frame 4, so the log must have at least four events for each
  // case to receive something.
  ASSERT_GE(all.size(), 4u);
  struct Case {
    std::string query;
    std::optional<std::string> last_event_id;
    std::string first_id;
  };
  // Whichever of the query and the `Last-Event-ID` header is larger counts: after=1 with header
  // "2" resumes at 3, and after=3 with header "1" at 4. Spaces around the header's number are
  // ignored, an empty header counts as none, and "-4" loses to after=0, so the stream starts at 1.
  const std::vector<Case> cases{
      {"?after=2", std::nullopt, "3"}, {"?after=1", "2", "3"}, {"?after=3", "1", "4"}, {"", " 2 ", "3"}, {"", "", "1"},
      {"?after=0", "-4", "1"},
  };
  for (const auto& c : cases) {
    httplib::Headers headers;
    if (c.last_event_id) headers.emplace("Last-Event-ID", *c.last_event_id);
    const auto frames = stream(id, c.query, headers);
    ASSERT_FALSE(frames.empty()) << c.query;
    EXPECT_EQ(frames.front().id, c.first_id) << c.query;
    EXPECT_EQ(frames.back().event, "done") << c.query;
    // Nothing may be skipped or repeated. When the first frame is 3, the two before it are missing
    // and the rest are all there: the full count minus 2.
    EXPECT_EQ(frames.size(), all.size() - (std::stoul(c.first_id) - 1)) << c.query;
  }
  // A cursor at the end delivers nothing more and ends.
  EXPECT_TRUE(stream(id, "?after=" + all.back().id).empty());
}

TEST_F(JobService, StreamChecksAnswerBeforeTheStreamStarts) {
  const std::string id = queue().enqueue(payload_of(graph_json(Json::array({node("a", "test_text")}))));
  finished(id);
  struct Case {
    std::string job;
    std::string query;
    std::optional<std::string> last_event_id;
    int status;
    std::string code;
  };
  // A bad cursor in the header is answered with 400 and a bad one in the query with 422. A client
  // can thus tell them apart, and both come as a JSON error instead of a stream that has already
  // begun with status 200.
  const std::vector<Case> cases{
      {id, "", "abc", 400, "invalid_event_cursor"},
      {id, "", "1.5", 400, "invalid_event_cursor"},
      {id, "?after=-1", std::nullopt, 422, "invalid_request"},
      {id, "?after=x", std::nullopt, 422, "invalid_request"},
      {std::string(32, 'f'), "", std::nullopt, 404, "job_not_found"},
  };
  for (const auto& c : cases) {
    httplib::Headers headers;
    if (c.last_event_id) headers.emplace("Last-Event-ID", *c.last_event_id);
    auto result = client_->Get("/api/jobs/" + c.job + "/events" + c.query, headers);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, c.status) << c.query;
    const Json body = core::parse_json(result->body);
    EXPECT_EQ(body["code"], c.code) << c.query;
    if (c.status == 400) {
      EXPECT_EQ(body["detail"], "Last event id must be an integer");
    }
    if (c.status == 404) {
      EXPECT_EQ(body["detail"], "Job does not exist");
    }
  }
}

TEST_F(JobService, QuietJobGetsHeartbeatsAtItsCursorAndOddKindsAreMessages) {
  const std::string id = queue().enqueue(payload_of(graph_json(Json::array({node("w", "test_wait")}))));
  ASSERT_TRUE(gate().wait_entered(id));
  std::string text;
  bool released = false;
  bool emitted = false;
  // The test is driven by what the stream delivers. The first heartbeat triggers the odd event,
  // and the arrival of that event opens the gate, so the job cannot end before both were seen. The
  // text is parsed from the start each time, since a chunk may end in the middle of a frame.
  auto result = client_->Get("/api/jobs/" + id + "/events", [&](const char* data, std::size_t size) {
    text.append(data, size);
    const auto frames = parse_frames(text);
    if (!frames.empty() && frames.back().event == "heartbeat" && !emitted) {
      emitted = true;
      queue().emit(id, "odd-kind", Json{{"note", "ü"}});
    } else if (emitted && !released && !frames.empty() && frames.back().data["kind"] == "odd-kind") {
      released = true;
      gate().release();
    }
    return true;
  });
  ASSERT_TRUE(result);
  const auto frames = parse_frames(text);
  std::int64_t last_sequence = 0;
  bool saw_heartbeat = false;
  for (const auto& frame : frames) {
    if (frame.event == "heartbeat") {
      saw_heartbeat = true;
      // A heartbeat repeats the sequence of the last real event and does not use up a number of
      // its own. A client that reconnects with the id of a heartbeat therefore misses nothing.
      EXPECT_EQ(frame.id, std::to_string(last_sequence));
      EXPECT_EQ(frame.data["sequence"], last_sequence);
      EXPECT_EQ(frame.data["kind"], "heartbeat");
      EXPECT_EQ(frame.data["data"], Json::object());
      continue;
    }
    last_sequence = frame.data["sequence"].get<std::int64_t>();
    if (frame.data["kind"] == "odd-kind") {
      // The hyphen makes the kind unfit as an event name, so the frame is sent as a plain
      // "message". The real kind is still in the JSON, where a client can read it.
      EXPECT_EQ(frame.event, "message");
      EXPECT_EQ(frame.data["data"]["note"], "ü");
    }
  }
  EXPECT_TRUE(saw_heartbeat);
  EXPECT_TRUE(released);
  EXPECT_EQ(frames.back().event, "done");
}

// The 3000 notes carry 120 characters of padding each, which makes 360,000 bytes before any JSON
// around them. The job has ended before the stream opens, so the whole log is waiting and has to
// be delivered over many writes without losing the order.
TEST_F(JobService, ALongBacklogStreamsEveryFrameInOrder) {
  const std::string id = queue().enqueue(payload_of(graph_json(Json::array({node("w", "test_wait")}))));
  ASSERT_TRUE(gate().wait_entered(id));
  // Far more than one write's worth of frames wait when the stream opens.
  for (int i = 0; i < 3000; ++i) queue().emit(id, "note", Json{{"i", i}, {"pad", std::string(120, 'x')}});
  gate().release();
  finished(id);
  const auto frames = stream(id);
  // Taken from the queue's own count, so the test does not depend on how many events the worker
  // adds before and after the notes.
  const auto count = queue().get(id)["event_count"].get<std::int64_t>();
  ASSERT_EQ(static_cast<std::int64_t>(frames.size()), count);
  int notes = 0;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    ASSERT_EQ(frames[i].id, std::to_string(i + 1));
    if (frames[i].event == "note") {
      EXPECT_EQ(frames[i].data["data"]["i"], notes);
      ++notes;
    }
  }
  EXPECT_EQ(notes, 3000);
  EXPECT_EQ(frames.back().event, "done");
}

TEST(JobEventFrames, EventNameRule) {
  // A kind is used as the event name when it starts with an ASCII letter, goes on with letters,
  // digits or underscores and has at most 80 characters. Anything else becomes "message":
  // "odd-kind" because of its hyphen, "1st" and "_x" because of their first character.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"done", "done"},
      {"node_preview", "node_preview"},
      {"A1_b", "A1_b"},
      {"odd-kind", "message"},
      {"1st", "message"},
      {"_x", "message"},
      {"with space", "message"},
      {std::string(80, 'a'), std::string(80, 'a')},
      {std::string(81, 'a'), "message"},
      {"é", "message"},
  };
  for (const auto& [kind, name] : cases) EXPECT_EQ(event_frame_name(kind), name) << kind;
  // The expected text fixes the wire format exactly: the order of the JSON keys, "ü" written as
  // itself and not escaped, and the blank line that ends a frame.
  const jobs::JobEvent event(7, "odd-kind", Json{{"text", "ü"}}, 12.5);
  EXPECT_EQ(encode_event_frame(event),
            "id: 7\nevent: message\ndata: {\"sequence\":7,\"kind\":\"odd-kind\",\"data\":{\"text\":\"ü\"},"
            "\"created_at\":12.5}\n\n");
  // A frame the writer refuses halfway (its kind, or its data, not UTF-8)
  // leaves the frames gathered before it as they were.
  for (const auto& refused :
       {jobs::JobEvent(8, "\xff", Json::object(), 1.0), jobs::JobEvent(9, "log", Json{{"text", "\xff"}}, 1.0)}) {
    std::string frames = "id: 6\n\n";
    // The frames are gathered into one string before they are sent. If a refused event left half a
    // frame behind, the good frames around it could no longer be read, so the string must be back
    // at its old content after the throw.
    EXPECT_THROW(append_event_frame(frames, refused), ValueError);
    EXPECT_EQ(frames, "id: 6\n\n");
  }
}

TEST_F(JobService, EventHoldingNaNIsRefusedAndTheStreamStillReadsToItsEnd) {
  const std::string id = queue().enqueue(payload_of(graph_json(Json::array({node("w", "test_wait")}))));
  ASSERT_TRUE(gate().wait_entered(id));
  // JSON has no way to write NaN. The refusal goes to whoever emits the event, while the job
  // itself carries on and ends as done.
  EXPECT_THROW(queue().emit(id, "progress", Json{{"fraction", std::nan("")}}), ValueError);
  gate().release();
  finished(id);
  // Reads the log from the beginning twice. Had the refused event been stored, each reconnect
  // would run into it and never get to the terminal event.
  for (int reconnect = 0; reconnect < 2; ++reconnect) {
    const auto frames = stream(id);
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back().event, "done");
  }
}

// The job holds its stream open until the gate opens, which happens only
// after the stop: the stop alone must end the stream. The bound is far from
// both ends, so a loaded machine does not fail it and a stop that waited for
// the job would.
TEST_F(JobService, StoppingTheServiceEndsOpenStreams) {
  const std::string id = queue().enqueue(payload_of(graph_json(Json::array({node("w", "test_wait")}))));
  ASSERT_TRUE(gate().wait_entered(id));
  // Set by the reader thread and read by the test thread, hence atomic. The stop must not come
  // before the stream has delivered something, or there would be no open stream to end.
  std::atomic<bool> got_first{false};
  std::atomic<bool> ended{false};
  std::thread reader([&] {
    auto client = test::loopback_client(port_);
    client.Get("/api/jobs/" + id + "/events", [&](const char*, std::size_t) {
      got_first = true;
      return true;
    });
    ended = true;
  });
  const auto deadline = Clock::now() + test::CLIENT_TIMEOUT;
  while (!got_first && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const auto started = Clock::now();
  server_->stop();
  const auto stopping = Clock::now() - started;
  // The reader is joined while the gate is still closed, so its stream cannot have ended because
  // the job did.
  reader.join();
  gate().release();
  ASSERT_TRUE(got_first);
  EXPECT_LT(stopping, std::chrono::seconds(30));
  EXPECT_TRUE(ended);
  finished(id);
}

// One request thread only: a stream whose client left must give it back.
class SingleThreadJobService : public JobService {
 protected:
  // With a single request thread, an open stream occupies the whole server. The cancel request in
  // the test below can be answered only after the stream has given its thread back.
  HttpServerOptions server_options() override {
    HttpServerOptions options;
    options.max_workers = 1;
    return options;
  }
  // No heartbeat write rescues a stream whose client left.
  double heartbeat_seconds() override { return 60.0; }
};

TEST_F(SingleThreadJobService, ClientThatLeavesFreesItsRequestThread) {
  const std::string id = queue().enqueue(payload_of(graph_json(Json::array({node("w", "test_wait")}))));
  ASSERT_TRUE(gate().wait_entered(id));
  {
    // A plain socket lets the test read just the head of the answer and then close the connection
    // at a known moment, with the stream already running on the server.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port_));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // From the end of the log: nothing is pending, so only the socket check
    // can notice that the client left.
    const std::string after = std::to_string(queue().get(id)["event_count"].get<std::int64_t>());
    const std::string request =
        "GET /api/jobs/" + id + "/events?after=" + after + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ASSERT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    char buffer[512];
    ASSERT_GT(::read(fd, buffer, sizeof buffer), 0);  // the answer's head: the stream has started
    ::close(fd);
  }
  // The only request thread must be free again well before the stream's
  // first heartbeat (60 s), the only other write that would notice.
  auto client = test::loopback_client(port_);
  const auto started = Clock::now();
  auto result = client.Post("/api/jobs/" + id + "/cancel");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 200);
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(30));
  finished(id);
}

// ---- cancelling ---------------------------------------------------------------

TEST_F(JobService, CancelQueuedRunningAndSpentJobs) {
  // The accelerator lane has one worker: the second job waits behind the first.
  Json blocking = payload_of(graph_json(Json::array({node("w", "test_wait")})));
  // Both jobs use this payload and so share the lane, which keeps the second one queued for as
  // long as the first waits at the gate.
  blocking["queue_lane"] = "accelerator";
  const std::string running = queue().enqueue(blocking);
  ASSERT_TRUE(gate().wait_entered(running));
  const std::string queued = queue().enqueue(blocking);

  auto cancel = [&](const std::string& job_id) {
    const test::HttpAnswer answer = test::answer_of(client_->Post("/api/jobs/" + job_id + "/cancel"));
    EXPECT_EQ(answer.status, 200);
    return answer.status == 200 ? core::parse_json(answer.body) : Json();
  };
  // A queued job has no worker that must stop first, so the answer to the request already shows it
  // as cancelled. For the running job below, the answer just confirms the cancel, and the final
  // status has to be waited for.
  const Json queued_answer = cancel(queued);
  EXPECT_EQ(queued_answer["cancelled"], true);
  EXPECT_EQ(queued_answer["job"]["status"], "cancelled");
  EXPECT_EQ(queued_answer["job"]["job_id"], queued);

  const Json running_answer = cancel(running);
  EXPECT_EQ(running_answer["cancelled"], true);
  EXPECT_EQ(finished(running)["status"], "cancelled");
  EXPECT_FALSE(fs::exists(work_folder(running)));

  // `test_spend` has recorded its 0.05 by the time it is seen at the gate. From then on the cancel
  // is refused: the answer is still 200, but says cancelled false, and the job runs to its normal
  // end once the gate opens.
  const std::string spent = queue().enqueue(payload_of(graph_json(Json::array({node("s", "test_spend")}))));
  ASSERT_TRUE(gate().wait_entered(spent));
  const Json spent_answer = cancel(spent);
  EXPECT_EQ(spent_answer["cancelled"], false);
  gate().release();
  EXPECT_EQ(finished(spent)["status"], "done");
  // The refusal is also written to the job's log, so a client watching the stream learns why the
  // job goes on.
  const auto frames = stream(spent);
  bool refused = false;
  for (const auto& frame : frames) {
    if (frame.event != "cancel_refused") continue;
    refused = true;
    EXPECT_EQ(frame.data["data"]["reason"], "paid_submission");
    EXPECT_EQ(frame.data["data"]["message"], "The paid provider request has already started.");
  }
  EXPECT_TRUE(refused);

  auto unknown = client_->Post("/api/jobs/" + std::string(32, 'a') + "/cancel");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);
  EXPECT_EQ(core::parse_json(unknown->body)["code"], "job_not_found");
}

// ---- stopping work that writes files --------------------------------------------

// The hidden temporary files an export left in `folder` (its publication
// lock aside).
std::vector<std::string> hidden_leftovers(const fs::path& folder) {
  std::vector<std::string> names;
  if (!fs::exists(folder)) return names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    // The lock file may stay in the folder between exports and is not a sign of unfinished work.
    // Any other hidden name is reported as a leftover.
    if (name.starts_with(".") && name != ".kiv-export.lock") names.push_back(name);
  }
  return names;
}

TEST_F(JobService, StoppingTheServiceStopsRunningJobsWithinItsBudget) {
  // Work that would wait for the whole gate deadline unless cancelled.
  const std::shared_ptr<jobs::JobQueue> jobs = state().jobs.load();
  const std::string running = jobs->enqueue(payload_of(graph_json(Json::array({node("w", "test_wait")}))));
  ASSERT_TRUE(gate().wait_entered(running));
  Json queued_payload = payload_of(graph_json(Json::array({node("w", "test_wait")})));
  // The test does not wait for this job to reach the gate. It may be cancelled while still queued
  // or while already running, and must end as cancelled in both cases.
  queued_payload["queue_lane"] = "accelerator";
  const std::string queued = jobs->enqueue(queued_payload);
  EXPECT_NO_THROW(shut_down_the_application());
  // Checked through the test's own pointer, which keeps the queue alive beyond the application's
  // shutdown. The statuses of the jobs must still be readable afterwards.
  EXPECT_TRUE(jobs->workers_stopped());
  EXPECT_EQ(jobs->get(running)["status"], "cancelled");
  EXPECT_FALSE(fs::exists(work_folder(running)));
  EXPECT_EQ(jobs->get(queued)["status"], "cancelled");
}

TEST_F(JobService, ACancelDuringAnExportEndsCancelledWithoutItsFileOrDoneWithIt) {
  const Json graph =
      graph_json(Json::array({node("big", "test_big_image"),
                              node("out", "export", {{"format", "png"}, {"filename_pattern", "noise"}})}),
                 Json::array({edge("big", "image", "out", "image")}));
  const std::string id = queue().enqueue(payload_of(graph));
  // The cancel goes out as soon as the export starts.
  httplib::Client canceller("127.0.0.1", port_);
  // Encoding the large noise picture can keep the request waiting for some time, so both clients
  // get a longer read limit.
  canceller.set_read_timeout(60, 0);
  std::string text;
  Json answer;
  client_->set_read_timeout(60, 0);
  auto streamed = client_->Get("/api/jobs/" + id + "/events", [&](const char* data, std::size_t size) {
    text.append(data, size);
    // Once the cancel has been answered, later chunks are just collected. Without this check the
    // search would find the same event again in each new chunk and send the cancel again.
    if (!answer.is_null()) return true;
    for (const auto& frame : parse_frames(text)) {
      if (frame.event == "item_started" && frame.data["data"].value("node_id", "") == "out") {
        // Sent from inside the stream's own callback, so it needs a second client: the first is
        // still busy with the request it is reading.
        auto cancelled = canceller.Post("/api/jobs/" + id + "/cancel");
        answer = cancelled ? core::parse_json(cancelled->body) : Json("no answer");
        break;
      }
    }
    return true;
  });
  ASSERT_TRUE(streamed);
  ASSERT_TRUE(answer.is_object()) << answer.dump();
  const auto frames = parse_frames(text);
  ASSERT_FALSE(frames.empty());
  const std::string ended = frames.back().event;
  std::optional<std::size_t> artifact;
  std::optional<std::size_t> complete;
  std::optional<std::size_t> cancelling;
  // Notes where in the log the three events stand, so that their order can be compared below.
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (frames[i].event == "artifact") artifact = i;
    if (frames[i].event == "export_complete") complete = i;
    if (frames[i].event == "cancelling") cancelling = i;
  }
  EXPECT_TRUE(hidden_leftovers(exports_dir()).empty());
  // Whether the cancel or the export wins depends on timing, so both ends are accepted. What may
  // not happen is a mixture: a cancelled job must have announced no artifact and left no file, and
  // a finished one must have announced and written exactly one.
  if (ended == "cancelled") {
    EXPECT_EQ(answer["cancelled"], true);
    EXPECT_FALSE(artifact.has_value());
    EXPECT_FALSE(complete.has_value());
    EXPECT_EQ(exported_files(), 0u);
  } else {
    // The file was out before the cancel came: the job ends done with it.
    EXPECT_EQ(ended, "done");
    ASSERT_TRUE(artifact.has_value() && complete.has_value());
    if (cancelling) {
      // When the log shows both, the export must have been complete before the cancel arrived. The
      // other order would mean that a file was published after the job had begun to stop.
      EXPECT_LT(*complete, *cancelling);
    }
    EXPECT_EQ(exported_files(), 1u);
  }
}

TEST_F(JobService, StoppingTheServiceDuringAnExportLeavesNoTemporaryAndSucceeds) {
  const Json graph =
      graph_json(Json::array({node("big", "test_big_image"),
                              node("out", "export", {{"format", "png"}, {"filename_pattern", "noise"}})}),
                 Json::array({edge("big", "image", "out", "image")}));
  const std::shared_ptr<jobs::JobQueue> jobs = state().jobs.load();
  const std::string id = jobs->enqueue(payload_of(graph));
  // Follows the job through the queue itself and not over HTTP, so no open request is involved
  // when the server stops. The loop ends as soon as the export node has started.
  auto stream = jobs->events(id, 0, 60.0);
  while (auto event = stream.next()) {
    if (event->kind() == "item_started" && event->data().value("node_id", "") == "out") break;
  }
  EXPECT_NO_THROW(shut_down_the_application());
  const std::string status = jobs->get(id)["status"];
  // The export may just have been finished when the shutdown came. The number of files has to
  // match the status: one for done, none for cancelled.
  EXPECT_TRUE(status == "cancelled" || status == "done") << status;
  EXPECT_EQ(exported_files(), status == "done" ? 1u : 0u);
  EXPECT_TRUE(hidden_leftovers(exports_dir()).empty());
}

// ---- the worker ----------------------------------------------------------------

TEST_F(JobService, ScratchFolderIsRemovedAfterSuccessFailureAndCancel) {
  const Json wait_graph = graph_json(Json::array({node("w", "test_wait")}));
  const std::string ok = queue().enqueue(payload_of(wait_graph));
  ASSERT_TRUE(gate().wait_entered(ok));
  gate().release();
  EXPECT_EQ(finished(ok)["status"], "done");

  // The gate is still open from the first job. Without the reset the second job would run straight
  // through, and the cancel might find it already finished.
  gate().reset();
  const std::string cancelled = queue().enqueue(payload_of(wait_graph));
  ASSERT_TRUE(gate().wait_entered(cancelled));
  EXPECT_TRUE(queue().cancel(cancelled));
  EXPECT_EQ(finished(cancelled)["status"], "cancelled");

  // The node costs 0.50 by default, above the ceiling of 0.10. The confirmation is given so that
  // the job fails because of its budget and not because nobody agreed to pay.
  Json over_budget = payload_of(graph_json(Json::array({node("p", "test_paid")})));
  over_budget["budget_ceiling_usd"] = "0.10";
  over_budget["paid_confirmed"] = true;
  const std::string failed = queue().enqueue(over_budget);
  const Json failed_status = finished(failed);
  EXPECT_EQ(failed_status["status"], "failed");
  EXPECT_EQ(failed_status["error"], "Graph budget ceiling would be exceeded");

  {
    std::lock_guard lock(gate().mutex);
    // Proves that the folder really existed while the job ran. Otherwise the checks below would
    // also pass if no scratch folder had ever been made.
    EXPECT_TRUE(gate().saw_work_dir.contains(cancelled));
  }
  for (const auto& id : {ok, cancelled, failed}) EXPECT_FALSE(fs::exists(work_folder(id))) << id;
  // Each job's own folder goes, but the folder that holds them stays for the jobs to come.
  EXPECT_TRUE(fs::is_directory(state().paths->work));
}

TEST_F(JobService, InvalidGraphPayloadFailsTheJob) {
  // Three ways for a graph to be unusable: it is absent, it is a text, or its `nodes` is a number.
  // All end with the same message, and the failure belongs to the job, since queueing the payload
  // succeeds.
  const std::vector<Json> payloads{
      Json{{"kind", "run"}, {"budget_ceiling_usd", "5.00"}},
      Json{{"kind", "run"}, {"graph", "nope"}, {"budget_ceiling_usd", "5.00"}},
      Json{{"kind", "run"}, {"graph", Json{{"nodes", 3}}}, {"budget_ceiling_usd", "5.00"}},
  };
  for (const auto& payload : payloads) {
    const std::string id = queue().enqueue(payload);
    const Json status = finished(id);
    EXPECT_EQ(status["status"], "failed");
    EXPECT_EQ(status["error"], "Queued graph payload is invalid");
  }
}

TEST(JobScratch, RemovalNeverFollowsLinksOrLeavesTheWorkFolder) {
  test::TempDir temp;
  const fs::path work = temp.path() / "work";
  const fs::path outside = temp.path() / "outside";
  fs::create_directories(work);
  fs::create_directories(outside);
  const std::string id(32, 'c');

  // A real folder goes with everything in it, links inside removed, not followed.
  fs::create_directories(work / id / "deep");
  write_text(work / id / "deep" / "a.bin", "x");
  write_text(outside / "keep.bin", "keep");
  fs::create_directory_symlink(outside, work / id / "link");
  // The link inside points at `outside`. A removal that followed it would delete `keep.bin`, so
  // that file is the witness that just the link went.
  remove_job_scratch(work, id);
  EXPECT_FALSE(fs::exists(work / id));
  EXPECT_TRUE(fs::exists(outside / "keep.bin"));

  // A link named like the job is left alone, and so is its target.
  fs::create_directory_symlink(outside, work / id);
  remove_job_scratch(work, id);
  EXPECT_TRUE(fs::is_symlink(work / id));
  EXPECT_TRUE(fs::exists(outside / "keep.bin"));
  // Removes the link itself and not what it points to, which frees the name for the next case.
  fs::remove(work / id);

  // A file of that name is not a scratch folder.
  write_text(work / id, "file");
  remove_job_scratch(work, id);
  EXPECT_TRUE(fs::is_regular_file(work / id));

  // Names that would leave the work folder do nothing.
  for (const std::string name : {"", ".", "..", "../outside"}) remove_job_scratch(work, name);
  // Joined to the work folder, "" and "." mean the folder itself, ".." its parent and "../outside"
  // the neighbour with the file in it. A removal that did not check the name would have deleted
  // one of the things tested here.
  EXPECT_TRUE(fs::exists(outside / "keep.bin"));
  EXPECT_TRUE(fs::is_directory(work));
  remove_job_scratch(temp.path() / "missing", id);  // never fails
}

TEST_F(JobService, AutoExportRules) {
  const Json single = graph_json(Json::array({node("img", "test_image")}));
  const Json chain = graph_json(Json::array({node("img", "test_image"), node("pass", "test_pass_image")}),
                                Json::array({edge("img", "image", "pass", "image")}));
  const Json generated = graph_json(Json::array({node("img", "test_generated_image")}));
  const Json untargeted = graph_json(Json::array({node("img", "test_untargeted_image")}));
  const Json exporting =
      graph_json(Json::array({node("img", "test_image"), node("out", "export", {{"format", "png"}})}),
                 Json::array({edge("img", "image", "out", "image")}));
  struct Case {
    std::string name;
    Json graph;
    std::string kind;
    Json extra;
    std::size_t files;
  };
  // Two cases to follow: in `chain`, "img" feeds "pass", so just "pass" is terminal and one file
  // appears. Naming "img" as the export node also gives one file, because the named node replaces
  // the terminal ones and is not added to them.
  const std::vector<Case> cases{
      {"a run exports its terminal image", single, "run", Json::object(), 1},
      {"auto_export false exports nothing", single, "run", Json{{"auto_export", false}}, 0},
      {"a preview exports nothing", single, "preview", Json{{"stop_at", "img"}}, 0},
      {"a live preview exports nothing", single, "live_preview", Json::object(), 0},
      {"a reactive live preview exports", single, "live_preview", Json{{"reactive_auto_export", true}}, 1},
      {"only terminal nodes export", chain, "run", Json::object(), 1},
      {"a named node exports alone", chain, "run", Json{{"auto_export_node_id", "img"}}, 1},
      {"a generative node's run exports nothing", generated, "run", Json::object(), 0},
      {"a generative node's tool run exports", generated, "tool", Json{{"stop_at", "img"}}, 1},
      {"a node refusing targeted exports", untargeted, "run", Json{{"auto_export_node_id", "img"}}, 0},
      {"that node exports untargeted", untargeted, "run", Json::object(), 1},
      // The Export node wrote its file itself; the run adds none.
      {"a node exporting files is not exported again", exporting, "run", Json::object(), 1},
  };
  // Counts up across all the cases, so no two of them ask for the same picture and none can be
  // answered from the result of an earlier one.
  int shade = 1;
  for (const auto& c : cases) {
    // Each case starts without an output folder, so the number of files counted is what that case
    // alone exported.
    fs::remove_all(exports_dir());
    Json graph = c.graph;
    for (auto& n : graph["nodes"]) {
      // Fresh pixels each time.
      if (n["type"] != "test_pass_image" && n["type"] != "export") n["params"]["shade"] = std::to_string(shade++);
    }
    Json payload = payload_of(graph, c.kind);
    // Adds the fields of the case to the standard payload and replaces those that are already
    // there.
    payload.update(c.extra);
    const std::string id = queue().enqueue(payload);
    const Json status = finished(id);
    EXPECT_EQ(status["status"], "done") << c.name << ": " << status.dump();
    EXPECT_EQ(exported_files(), c.files) << c.name;
  }
}

TEST_F(JobService, ToolRunCancelledDuringItsPreviewEndsCancelledWithoutExporting) {
  const Json graph = graph_json(Json::array({node("img", "test_image")}));
  Json payload = payload_of(graph, "tool");
  payload["stop_at"] = "img";

  // First the same payload without a cancel, to show that it does export one file and publishes
  // one preview. The zero further down then really comes from the cancellation.
  const std::string done = queue().enqueue(payload);
  EXPECT_EQ(finished(done)["status"], "done");
  EXPECT_EQ(exported_files(), 1u);
  EXPECT_EQ(publication_->target_previews.load(), 1);

  fs::remove_all(exports_dir());
  publication_->cancel_during_preview = true;
  // Another shade makes a new picture, so the second run does not depend on anything kept from the
  // first.
  payload["graph"]["nodes"][0]["params"]["shade"] = "77";
  const std::string cancelled = queue().enqueue(payload);
  EXPECT_EQ(finished(cancelled)["status"], "cancelled");
  EXPECT_EQ(exported_files(), 0u);
  EXPECT_FALSE(fs::exists(work_folder(cancelled)));
}

TEST_F(JobService, FailedTargetPreviewIsReportedAndTheJobSucceeds) {
  publication_->fail_preview = true;
  Json payload = payload_of(graph_json(Json::array({node("img", "test_image")})), "preview");
  payload["stop_at"] = "img";
  const std::string id = queue().enqueue(payload);
  // A preview is an extra for the viewer. Its failure must turn up in the log under the node's id,
  // with the kind of error in front of the message, and must not cost the job its result.
  EXPECT_EQ(finished(id)["status"], "done");
  const auto frames = stream(id);
  bool reported = false;
  for (const auto& frame : frames) {
    if (frame.event != "node_preview_error") continue;
    reported = true;
    EXPECT_EQ(frame.data["data"]["node_id"], "img");
    EXPECT_EQ(frame.data["data"]["message"], "ValueError: preview could not be written");
  }
  EXPECT_TRUE(reported);
}

// A run whose node previews are all shown hands each source it decodes to
// the publication while it goes, and walks its node previews only once that
// work is done; what that work raises leaves the job alone. A run that
// shows some nodes only hands nothing.
TEST_F(JobService, ASourceTheRunDecodesIsHandedToThePublicationBeforeTheWalk) {
  struct Case {
    std::string name;
    std::string kind;
    Json extra;
    bool fails;
    bool handed;
  };
  const std::vector<Case> cases{
      {"a run", "run", Json::object(), false, true},
      {"a run whose preview work fails", "run", Json::object(), true, true},
      {"a run showing some nodes", "run", Json{{"preview_node_ids", Json::array({"in"})}}, false, false},
  };
  // Numbers the pictures. It goes into the file name, the pixels and the export name, so nothing
  // from one case is taken up again by the next.
  int made = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new picture each time: the process decodes a source it has stored
    // already no more.
    const fs::path source = temp_.path() / ("source-" + std::to_string(++made) + ".png");
    image_io::PixelArray pixels(24, 32, 8);
    // The product is cut down to one byte. Picture 1 starts 0, 1, 2 and picture 2 starts 0, 2, 4,
    // so their contents differ and so do their hashes.
    for (std::size_t i = 0; i < pixels.size_bytes(); ++i) pixels.data()[i] = static_cast<std::uint8_t>(i * made);
    // Sets the fourth byte of each pixel, its alpha, to 255 so that the picture is fully opaque
    // whatever the pattern gave.
    for (std::size_t i = 3; i < pixels.size_bytes(); i += 4) pixels.data()[i] = 255;
    image_io::write_export(pixels, source, image_io::ExportOptions{.image_format = "png"});
    // The path is authorized before the job that reads it is queued, as the source node takes its
    // file from outside the service's own folders.
    state().source_trust->authorize({source});
    const Json graph = graph_json(
        Json::array({node("in", "image_source", {{"path", source.string()}}),
                     node("out", "export", {{"format", "jpg"}, {"filename_pattern", "shot-" + std::to_string(made)}})}),
        Json::array({edge("in", "image", "out", "image")}));
    Json payload = payload_of(graph, c.kind);
    payload.update(c.extra);
    {
      // The publication object serves all three cases, so what the last one recorded is cleared,
      // under the lock that the hooks use as well.
      std::lock_guard lock(publication_->mutex);
      publication_->prepared.clear();
      publication_->prepared_before_walk.reset();
    }
    publication_->fail_prepare = c.fails;
    const std::string id = queue().enqueue(payload);
    ASSERT_EQ(finished(id)["status"], "done");
    std::lock_guard lock(publication_->mutex);
    if (!c.handed) {
      EXPECT_TRUE(publication_->prepared.empty());
      continue;
    }
    ASSERT_EQ(publication_->prepared.size(), 1U);
    // An empty optional is not equal to any list. This therefore fails if no walk took place as
    // well as if the walk began before the source had been handed over.
    EXPECT_EQ(publication_->prepared_before_walk, publication_->prepared);
  }
}

TEST_F(JobService, PaidConfirmationCoversOnlyTheTotalItWasGivenFor) {
  struct Case {
    std::string name;
    std::string price;
    Json confirmed_total;
    std::string status;
  };
  // A confirmation fails to cover a fresh price that is above both the admitted total and the 0.10
  // threshold. 0.50 against 0.05 is above both and fails; 0.10 against 0.05 is above the total but
  // not above the threshold and runs. With no admitted total there is nothing to compare, and the
  // confirmation alone is enough.
  const std::vector<Case> cases{
      // Implied at admission (at or below the 0.10 threshold), dearer now.
      {"a fresh total above the admitted one and the threshold", "0.50", "0.05", "failed"},
      {"the admitted total itself", "0.50", "0.50", "done"},
      {"a fresh total still at the threshold", "0.10", "0.05", "done"},
      {"a cheaper fresh total", "0.05", "0.50", "done"},
      {"no admitted total given", "0.50", Json(), "done"},
  };
  for (const auto& c : cases) {
    Json payload = payload_of(graph_json(Json::array({node("p", "test_paid", Json{{"price", c.price}})})));
    payload["paid_confirmed"] = true;
    // The key is left out entirely for the case without a total, and not sent as null.
    if (!c.confirmed_total.is_null()) payload[std::string(ADMITTED_TOTAL_KEY)] = c.confirmed_total;
    const std::string id = queue().enqueue(payload);
    const Json status = finished(id);
    EXPECT_EQ(status["status"], c.status) << c.name;
    if (c.status == "failed") {
      EXPECT_EQ(status["error"], "Paid node confirmation is required") << c.name;
      // The refusal comes before the paid node starts, so nothing has been spent.
      EXPECT_EQ(status["spend_usd"], 0.0) << c.name;
    }
  }
}

// The run admission attaches carries its total exact: a fresh price above it
// is not covered, even where the payload's six-place text of that total
// ("0.123457") would cover it.
TEST_F(JobService, TheAdmittedRunsExactTotalBoundsTheFreshPrice) {
  const graph::NodeRegistry& registry = *state().registry;
  // The admitted total is 0.1234566. A price of 0.1234567 is above it and fails, although it is
  // below the rounded 0.123457 in the payload; 0.1234566 is equal and runs. Both are above the
  // 0.10 threshold, so that does not decide the outcome.
  const std::vector<std::pair<std::string, std::string>> cases{{"0.1234567", "failed"}, {"0.1234566", "done"}};
  for (const auto& [fresh, expected] : cases) {
    Json payload = payload_of(graph_json(Json::array({node("p", "test_paid", Json{{"price", fresh}})})));
    payload["paid_confirmed"] = true;
    payload[std::string(ADMITTED_TOTAL_KEY)] = "0.123457";
    const graph::GraphPayload graph = graph::GraphPayload::from_payload(payload["graph"]);
    // Built by hand in place of the admission step, so that its exact total and the rounded text
    // in the payload can differ on purpose.
    const AdmittedRunPtr admitted = std::make_shared<const AdmittedRun>(
        AdmittedRun{.accepted = executor::accept_graph(registry, graph),
                    .definitions = definitions_of(registry, graph),
                    .estimate = {.body = Json::object(), .total = core::Decimal::parse("0.1234566")},
                    .budget = core::Decimal::parse("5.00"),
                    .plan = Json()});
    const Json status = finished(queue().enqueue(payload, admitted));
    EXPECT_EQ(status["status"], expected) << fresh;
    if (expected == "failed") {
      EXPECT_EQ(status["error"], "Paid node confirmation is required") << fresh;
    }
  }
}

// Validation is the costly step of admitting a graph: admission validates
// once and hands the graph it accepted to the estimate and to the job, which
// trust it; a job queued without one validates its graph once for both its
// fresh estimate and its run.
TEST_F(JobService, ARunAndAnEstimateValidateTheirGraphOnce) {
  const graph::NodeRegistry& registry = *state().registry;
  // Two nodes without an edge between them, one free and one paid. The same graph can therefore
  // serve as a full run, as a run to the paid node and as a preview of the free one.
  const Json paid = graph_json(Json::array({node("t", "test_text"), node("p", "test_paid", Json{{"price", "0.50"}})}));
  const httplib::Headers confirmed{{"x-tessary-paid-confirmed", "true"}};
  struct Case {
    std::string label;
    std::string path;
    Json body;
    httplib::Headers headers;
  };
  const std::vector<Case> cases{
      {"estimate", "/api/graph/estimate", paid, {}},
      {"paid run, priced again by its job", "/api/run", paid, confirmed},
      {"run to a paid target given a nonce",
       "/api/run",
       paid,
       {{"x-tessary-paid-confirmed", "true"}, {"x-tessary-stop-at", "p"}}},
      {"preview", "/api/preview", Json{{"graph", paid}, {"node_id", "t"}}, {}},
      {"live preview", "/api/live-preview", graph_json(Json::array({node("t", "test_text")})), {}},
  };
  for (const auto& c : cases) {
    // The registry counts over its whole life, startup included, so just the difference around one
    // request says anything.
    const std::uint64_t before = registry.graphs_validated();
    const test::JsonAnswer answer = test::post_json(port_, c.path, c.body, c.headers);
    ASSERT_EQ(answer.status, 200) << c.label << ": " << answer.body.dump();
    // An estimate creates no job. For the other requests the job has to end before the counter is
    // read, because a validation done by the worker must be counted too.
    if (answer.body.contains("job_id")) {
      EXPECT_EQ(finished(answer.body["job_id"])["status"], "done") << c.label;
    }
    EXPECT_EQ(registry.graphs_validated() - before, 1u) << c.label;
  }

  Json payload = payload_of(paid);
  payload["paid_confirmed"] = true;
  payload[std::string(ADMITTED_TOTAL_KEY)] = "0.50";
  const std::uint64_t before = registry.graphs_validated();
  // Queued without an `AdmittedRun`, so the worker has to validate the graph itself, and must do
  // it once for pricing and running together.
  EXPECT_EQ(finished(queue().enqueue(payload))["status"], "done");
  EXPECT_EQ(registry.graphs_validated() - before, 1u) << "a job queued without an accepted graph";
}

}  // namespace
}  // namespace tessary::server::job_worker_test

namespace tessary::server::job_worker_test {
namespace {

// ---- 3D models and target previews -----------------------------------------

// The service's own publication, with the media double.
class PublishingJobService : public JobService {
 protected:
  bool real_publication() override { return true; }
  std::shared_ptr<MediaServices> media_services() override { return media_; }
  // Created together with the fixture, so it is ready when `SetUp` asks for it through
  // `media_services()`.
  std::shared_ptr<test::FakeMediaServices> media_ = std::make_shared<test::FakeMediaServices>();

  // The frames of `kind` in a job's stream.
  std::vector<Frame> frames_of(const std::string& job_id, const std::string& kind) {
    // Each call reads the job's log again from the first event, so a test can ask for several
    // kinds one after the other. For a job that is still running it blocks until the end.
    std::vector<Frame> found;
    for (auto& frame : stream(job_id)) {
      if (frame.event == kind) found.push_back(std::move(frame));
    }
    return found;
  }
  // The terminal event is the last in the log and carries the job's result. Without any frames the
  // answer is a null value.
  Json terminal_result(const std::string& job_id) {
    const auto frames = stream(job_id);
    return frames.empty() ? Json() : frames.back().data["data"]["result"];
  }
  // Turns a preview address back into the file behind it: the fixed prefix is cut off and the
  // proxy store is asked for the rest.
  fs::path proxied(const Json& url) {
    const std::string text = url.get<std::string>();
    return state().proxies->get(text.substr(PROXY_URL_PREFIX.size()));
  }
};

TEST_F(PublishingJobService, ARunTargetedAtA3DNodeExportsItsModelWithoutReplacingAnything) {
  Json payload = payload_of(graph_json(Json::array({node("m", "test_mesh")})));
  payload["stop_at"] = "m";
  payload["auto_export_node_id"] = "m";
  const std::string first = queue().enqueue(payload);
  EXPECT_EQ(finished(first)["status"], "done");
  const auto exported = exported_paths();
  ASSERT_EQ(exported.size(), 1u);
  EXPECT_EQ(exported[0].extension(), ".glb");
  // Makes the same model as the node did, from the same folder and name, to have its path and hash
  // for comparison.
  const image_io::Model3DResult model = test::test_model(state().paths->cache, "Robot");
  EXPECT_EQ(test::read_bytes(exported[0]), test::read_bytes(model.path));
  const auto completes = frames_of(first, "export_complete");
  ASSERT_EQ(completes.size(), 1u);
  EXPECT_EQ(completes[0].data["data"]["path"], exported[0].string());
  const auto artifacts = frames_of(first, "artifact");
  ASSERT_EQ(artifacts.size(), 1u);
  EXPECT_EQ(artifacts[0].data["data"]["content_sha256"], model.content_sha256);
  // The run also showed the model.
  const auto previews = frames_of(first, "node_preview");
  ASSERT_EQ(previews.size(), 1u);
  EXPECT_EQ(previews[0].data["data"]["model_3d"]["content_sha256"], model.content_sha256);

  // Someone else's file under the next name stays; the model takes a free one.
  test::write_bytes(exports_dir() / (exported[0].stem().string() + "_1.glb"), "not ours");
  const std::string second = queue().enqueue(payload);
  EXPECT_EQ(finished(second)["status"], "done");
  // Three files: the first export, the foreign "_1" and the second export. As "_1" was taken, the
  // new model must have moved on to "_2" instead of writing over it.
  ASSERT_EQ(exported_paths().size(), 3u);
  EXPECT_EQ(test::read_bytes(exports_dir() / (exported[0].stem().string() + "_1.glb")), "not ours");
  EXPECT_EQ(test::read_bytes(exports_dir() / (exported[0].stem().string() + "_2.glb")), test::read_bytes(model.path));

  // An output folder that is a file refuses the export: the job fails and
  // leaves nothing behind.
  const fs::path blocked = temp_.path() / "blocked";
  test::write_bytes(blocked, "a file");
  state().config_store->patch(Json{{"default_output_dir", blocked.string()}});
  const Json failed = finished(queue().enqueue(payload));
  EXPECT_EQ(failed["status"], "failed");
  EXPECT_EQ(failed["error"], blocked.string() + ": Not a directory");
  EXPECT_EQ(test::read_bytes(blocked), "a file");
  // This still looks in the first output folder, which the failed job must not have fallen back
  // to.
  EXPECT_EQ(exported_paths().size(), 3u);
}

// The service's own media services check the stored model before it is
// exported: a file that is no GLB fails the job and nothing is exported.
TEST_F(JobService, A3DExportOfAFileThatIsNoGlbFailsTheJob) {
  Json payload = payload_of(graph_json(Json::array({node("m", "test_mesh")})));
  payload["auto_export_node_id"] = "m";
  const std::string id = queue().enqueue(payload);
  const Json status = finished(id);
  EXPECT_EQ(status["status"], "failed");
  EXPECT_EQ(status["error"], "The artifact is not a supported GLB model.");
  EXPECT_EQ(exported_files(), 0u);
}

TEST_F(PublishingJobService, APreviewRunShowsItsTargetBeforeAndAfter) {
  const Json graph =
      graph_json(Json::array({node("img", "test_image", Json{{"shade", "31"}}), node("pass", "test_pass_image")}),
                 Json::array({edge("img", "image", "pass", "image")}));
  Json payload = payload_of(graph, "preview");
  payload["stop_at"] = "pass";
  const std::string id = queue().enqueue(payload);
  EXPECT_EQ(finished(id)["status"], "done");
  const auto previews = frames_of(id, "preview");
  ASSERT_EQ(previews.size(), 1u);
  const Json& data = previews[0].data["data"];
  std::vector<std::string> keys;
  for (const auto& [key, value] : data.items()) keys.push_back(key);
  // Compared as a list, so the order of the fields counts and not just their presence.
  EXPECT_EQ(keys, (std::vector<std::string>{"node_id", "preview_url", "preview_before_url", "result", "preview_result",
                                            "before_result"}));
  EXPECT_EQ(data["node_id"], "pass");
  // A preview run exports nothing, so the result and the previewed result are the same image. In a
  // tool run they differ, as the last test shows.
  EXPECT_EQ(data["result"], data["preview_result"]);
  EXPECT_EQ(data["result"]["name"], "shot");
  EXPECT_EQ(data["before_result"]["name"], "shot");
  EXPECT_TRUE(fs::is_regular_file(proxied(data["preview_url"])));
  EXPECT_TRUE(fs::is_regular_file(proxied(data["preview_before_url"])));
  const Json result = terminal_result(id);
  EXPECT_EQ(result["preview_url"], data["preview_url"]);
  EXPECT_EQ(result["preview_before_url"], data["preview_before_url"]);
  EXPECT_EQ(exported_files(), 0u);
  // The target is shown through its own "preview" event, so the per-node previews of an ordinary
  // run must not appear as well.
  EXPECT_TRUE(frames_of(id, "node_preview").empty());

  // A target without an image shows nothing and the result says so.
  Json text = payload_of(graph_json(Json::array({node("t", "test_text")})), "preview");
  text["stop_at"] = "t";
  const std::string quiet = queue().enqueue(text);
  EXPECT_EQ(finished(quiet)["status"], "done");
  EXPECT_TRUE(frames_of(quiet, "preview").empty());
  // For a target without an image the key is absent. For an image that has no input, as in the
  // next case, the before address is present but null, so a client can tell the two apart.
  EXPECT_FALSE(terminal_result(quiet).contains("preview_url"));

  // A source target has no before image.
  Json source = payload_of(graph_json(Json::array({node("img", "test_image", Json{{"shade", "32"}})})), "preview");
  source["stop_at"] = "img";
  const std::string lone = queue().enqueue(source);
  EXPECT_EQ(finished(lone)["status"], "done");
  const auto lone_previews = frames_of(lone, "preview");
  ASSERT_EQ(lone_previews.size(), 1u);
  EXPECT_TRUE(lone_previews[0].data["data"]["preview_before_url"].is_null());
  EXPECT_TRUE(lone_previews[0].data["data"]["before_result"].is_null());
  EXPECT_TRUE(terminal_result(lone)["preview_before_url"].is_null());
}

TEST_F(PublishingJobService, AToolRunExportsItsResultOnceAndShowsTheExport) {
  const Json graph =
      graph_json(Json::array({node("src_main", "test_image", Json{{"shade", "41"}}), node("op", "test_pass_image")}),
                 Json::array({edge("src_main", "image", "op", "image")}));
  // The kind "tool" and the named export node both ask for an export of "op". It must happen once,
  // which the single file and the single "export_complete" event confirm.
  Json payload = payload_of(graph, "tool");
  payload["stop_at"] = "op";
  payload["auto_export_node_id"] = "op";
  const std::string id = queue().enqueue(payload);
  EXPECT_EQ(finished(id)["status"], "done");
  const auto exported = exported_paths();
  ASSERT_EQ(exported.size(), 1u);
  const auto previews = frames_of(id, "preview");
  ASSERT_EQ(previews.size(), 1u);
  const Json& data = previews[0].data["data"];
  // `result` describes the exported file while `preview_result` describes the image before its
  // export. Both keep the name "shot", so the path is what tells a client where the finished file
  // lies.
  EXPECT_EQ(data["result"]["path"], exported[0].string());
  EXPECT_EQ(data["result"]["name"], "shot");
  EXPECT_EQ(data["preview_result"]["name"], "shot");
  EXPECT_NE(data["result"], data["preview_result"]);
  EXPECT_EQ(frames_of(id, "export_complete").size(), 1u);
  EXPECT_EQ(terminal_result(id)["preview_url"], data["preview_url"]);
}

}  // namespace
}  // namespace tessary::server::job_worker_test
