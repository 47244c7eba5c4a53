/*
 * Exercises ImageRuntime both standing alone, where its forwarding calls have no job to reach, and
 * inside a queued job, where they turn into job events. A fixture builds a profile tree on disk
 * and hands its paths to the runtimes, so folder modes, link resolution and settings reads are
 * checked against real files. Tests that need a job either go through run_in_job, which collects
 * the event stream after the job has ended, or run a queue of their own when a cancellation has to
 * land at a known moment.
 */
#include "executor/image_runtime.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "exports/export_provenance.hpp"
#include "image_io/image_store.hpp"
#include "settings/config_store.hpp"
#include "storage/cache_store.hpp"

namespace tessary::executor {
namespace {

namespace fs = std::filesystem;
using core::Json;

class ImageRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id plus test name keep test processes running side by side out of each other's
    // folders.
    tmp_ = fs::temp_directory_path() / ("image-runtime-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids are reused, so remains of an aborted run could carry the same name; stale
    // settings or folder modes would then leak into this test.
    fs::remove_all(tmp_);
    fs::create_directories(tmp_ / "project");
    paths_ = storage::TessaryPaths::create(tmp_ / "profile", {}, {}, false,
                                           storage::ResourceLayout{tmp_ / "project", false});
  }
  void TearDown() override { fs::remove_all(tmp_); }

  static unsigned mode_of(const fs::path& path) {
    // Zero-initialised, so a failed stat yields mode 0, which cannot pass for the 0700 the tests
    // expect.
    struct stat info {};
    ::stat(path.c_str(), &info);
    // The mask drops the file type bits and keeps the permissions with setuid, setgid and sticky,
    // so a private directory compares equal to plain 0700.
    return info.st_mode & 07777;
  }

  // Runs `body` as the work of one queued job and returns the job's events.
  std::vector<jobs::JobEvent> run_in_job(const std::function<void(ImageRuntime&)>& body, Json* status = nullptr,
                                         jobs::JobQueueOptions queue_options = {}) {
    // The handler captures `body` and `status` by reference. That holds because the queue is local
    // and the job is waited for before this function returns.
    jobs::JobQueue queue(
        [&](const Json&, jobs::JobContext& context) -> Json {
          ImageRuntimeOptions options;
          options.job = context;
          ImageRuntime runtime(paths_, std::move(options));
          body(runtime);
          return nullptr;
        },
        std::move(queue_options));
    const std::string id = queue.enqueue(Json::object());
    const Json record = queue.wait(id, 30.0);
    if (status != nullptr) *status = record;
    std::vector<jobs::JobEvent> events;
    // Reading starts at position 0 once the job has been waited for, so the earliest events are
    // included; the loop ends when next() returns an empty value.
    auto stream = queue.events(id, 0, 60.0);
    while (auto event = stream.next()) events.push_back(*event);
    return events;
  }

  fs::path tmp_;
  storage::TessaryPaths paths_;
};

TEST_F(ImageRuntimeTest, WithoutAJobForwardingDoesNothing) {
  ImageRuntime runtime(paths_);
  ASSERT_NE(runtime.services(), nullptr);
  const RunServices& services = *runtime.services();
  EXPECT_EQ(runtime.job(), nullptr);
  EXPECT_FALSE(runtime.job_id().has_value());
  EXPECT_FALSE(runtime.emit("marker"));
  EXPECT_NO_THROW(runtime.emit("progress", Json{{"a", 1}}));
  EXPECT_NO_THROW(runtime.log("hello"));
  EXPECT_FALSE(services.provider_observer);
  // Calling an empty std::function directly would throw, so this shows that observe_provider copes
  // with the unset observer checked just above.
  EXPECT_NO_THROW(services.observe_provider("provider_submitted", Json::object()));
  EXPECT_NO_THROW(runtime.add_spend(0.5));
  EXPECT_NO_THROW(runtime.check_cancelled());
  EXPECT_FALSE(runtime.cancelled());
  EXPECT_TRUE(services.allow_side_effects);
  EXPECT_EQ(services.workflow_graph, nullptr);
  EXPECT_EQ(runtime.execution_plan(), nullptr);
  EXPECT_EQ(runtime.spending_context(), Json::object());
}

TEST_F(ImageRuntimeTest, RuntimesWithoutAWorkFolderShareTheManualFolder) {
  ImageRuntime first(paths_);
  ImageRuntime second(paths_);
  const RunServices& services = *first.services();
  // The temporary directory may itself lie behind a symbolic link, so the expected path has to be
  // canonical to match the resolved one the runtime reports.
  EXPECT_EQ(services.work_dir, fs::canonical(paths_.work / "manual"));
  EXPECT_EQ(services.work_dir, second.services()->work_dir);
  EXPECT_EQ(mode_of(services.work_dir), 0700u);
  EXPECT_EQ(services.paths.root, paths_.root);
  EXPECT_EQ(services.image_store.store().root(), fs::canonical(paths_.images));
  EXPECT_EQ(services.upload_store.root(), fs::canonical(paths_.uploads));
  // Each runtime opens stores of its own.
  EXPECT_NE(&services.image_store, &second.services()->image_store);
}

TEST_F(ImageRuntimeTest, GivenWorkFolderIsCreatedPrivateWithLinksResolved) {
  fs::create_directories(tmp_ / "real");
  fs::create_directory_symlink(tmp_ / "real", tmp_ / "link");
  ImageRuntimeOptions options;
  // Only "real" exists at this point. The link must be resolved in the existing part of the path
  // while "job-1/scratch" is still to be created below it.
  options.work_dir = tmp_ / "link" / "job-1" / "scratch";
  ImageRuntime runtime(paths_, std::move(options));
  const fs::path& work_dir = runtime.services()->work_dir;
  EXPECT_EQ(work_dir, fs::canonical(tmp_ / "real") / "job-1" / "scratch");
  EXPECT_TRUE(fs::is_directory(work_dir));
  EXPECT_EQ(mode_of(work_dir), 0700u);
  // The intermediate folder must be private too, not just the last one.
  EXPECT_EQ(mode_of(tmp_ / "real" / "job-1"), 0700u);
}

TEST_F(ImageRuntimeTest, WorkFolderThatCannotBeMadeRaisesTheSystemError) {
  // A regular file stands where a parent directory is needed, so creating "inside" fails even for
  // a user whom permission bits would not stop.
  std::ofstream(tmp_ / "file") << "x";
  ImageRuntimeOptions options;
  options.work_dir = tmp_ / "file" / "inside";
  EXPECT_THROW(ImageRuntime(paths_, std::move(options)), OSError);
}

TEST_F(ImageRuntimeTest, SettingsAreReadAfreshAndSharedStoresAreUsed) {
  auto store = std::make_shared<settings::ConfigStore>(paths_.config);
  auto provenance = std::make_shared<exports::ExportProvenanceStore>(paths_.export_provenance);
  ImageRuntimeOptions options;
  options.config_store = store;
  options.export_provenance = provenance;
  ImageRuntime runtime(paths_, std::move(options));
  const RunServices& services = *runtime.services();
  EXPECT_EQ(&services.settings, store.get());
  EXPECT_EQ(&services.export_provenance, provenance.get());
  EXPECT_TRUE(services.settings.load()->notify_sound);
  // The patch goes through the caller's store after the runtime was built; the next load() through
  // the services must see it, which rules out a snapshot taken at construction.
  store->patch(Json{{"notify_sound", false}});
  EXPECT_FALSE(services.settings.load()->notify_sound);

  // Its own store reads the profile's settings file too.
  ImageRuntime own(paths_);
  EXPECT_NE(&own.services()->settings, store.get());
  EXPECT_FALSE(own.services()->settings.load()->notify_sound);
}

TEST_F(ImageRuntimeTest, RunDocumentsAreCopiedAndTheWorkflowCanBeReplaced) {
  auto workflow = std::make_shared<const Json>(Json{{"id", "wf-1"}});
  ImageRuntimeOptions options;
  options.workflow_graph = workflow;
  options.spending_context = std::make_shared<const Json>(Json{{"workflow_id", "wf-1"}});
  options.execution_plan = std::make_shared<const Json>(Json{{"node_id", "n1"}});
  options.allow_side_effects = false;
  ImageRuntime runtime(paths_, std::move(options));
  const RunServices& services = *runtime.services();
  ASSERT_NE(services.workflow_graph, nullptr);
  // Pointers are compared here and contents on the next line: equal documents held in different
  // objects.
  EXPECT_NE(services.workflow_graph, workflow);  // a copy
  EXPECT_EQ(*services.workflow_graph, *workflow);
  EXPECT_EQ(runtime.spending_context()["workflow_id"], "wf-1");
  EXPECT_EQ((*runtime.execution_plan())["node_id"], "n1");
  EXPECT_FALSE(services.allow_side_effects);
  // `services` was bound before this call, so the replacement has to show through the existing
  // reference.
  runtime.set_workflow_graph(Json{{"id", "wf-1"}, {"generations", 1}});
  EXPECT_EQ((*services.workflow_graph)["generations"], 1);
  EXPECT_EQ((*workflow).size(), 1u);  // the caller's document is untouched
  // A null document clears the pointer instead of storing a JSON null.
  runtime.set_workflow_graph(Json());
  EXPECT_EQ(services.workflow_graph, nullptr);
}

TEST_F(ImageRuntimeTest, ForwardsEventsLogsAndSpendToTheJob) {
  const auto events = run_in_job([](ImageRuntime& runtime) {
    // The third argument is merged over the second: b goes from 2 to 3 while a stays, giving {a:
    // 1, b: 3}.
    runtime.emit("node_progress", Json{{"a", 1}, {"b", 2}}, Json{{"b", 3}});
    runtime.emit("marker");
    runtime.log("step one");
    runtime.add_spend(0.25);
    // Extra fields cannot be merged into an array. The call throws without leaving an event, which
    // is why "bad" is missing from the kinds below.
    EXPECT_THROW(runtime.emit("bad", Json::array(), Json{{"x", 1}}), TypeError);
    EXPECT_EQ(runtime.job_id(), runtime.job()->job_id());
  });
  std::vector<std::string> kinds;
  for (const auto& event : events) kinds.push_back(event.kind());
  // The body causes only the four middle kinds; "queued", "running" and "done" come from the queue
  // around it.
  EXPECT_EQ(kinds, (std::vector<std::string>{"queued", "running", "node_progress", "marker", "log", "spend", "done"}));
  EXPECT_EQ(events[2].data(), (Json{{"a", 1}, {"b", 3}}));
  EXPECT_EQ(events[3].data(), Json::object());
  EXPECT_EQ(events[4].data(), (Json{{"message", "step one"}}));
  EXPECT_EQ(events[5].data()["job_spend_usd"], 0.25);
}

TEST_F(ImageRuntimeTest, ProviderObservationsReachTheJobsObserver) {
  std::mutex mutex;
  std::vector<Json> observed;
  jobs::JobQueueOptions queue_options;
  queue_options.observer = [&](const Json& record) {
    // The observer may be called from a thread of the queue, so the list is guarded here and again
    // when it is read.
    std::lock_guard lock(mutex);
    observed.push_back(record);
  };
  run_in_job(
      [](ImageRuntime& runtime) {
        runtime.services()->observe_provider("provider_submitted", Json{{"provider", "fal"}});
      },
      nullptr, std::move(queue_options));
  std::lock_guard lock(mutex);
  EXPECT_TRUE(std::any_of(observed.begin(), observed.end(),
                          [](const Json& record) { return record.value("event", "") == "provider_submitted"; }));
}

TEST_F(ImageRuntimeTest, CancelledJobStopsAtTheNextCheck) {
  std::mutex mutex;
  std::condition_variable changed;
  std::string job_id;
  bool cancelled_seen = false;
  // The queue is declared after the mutex, condition variable and flags its handler uses, so it is
  // destroyed before them.
  jobs::JobQueue queue(
      [&](const Json&, jobs::JobContext& context) -> Json {
        ImageRuntimeOptions options;
        options.job = context;
        ImageRuntime runtime(paths_, std::move(options));
        {
          std::lock_guard lock(mutex);
          job_id = context.job_id();
        }
        changed.notify_all();
        std::unique_lock lock(mutex);
        // The predicate covers a notification sent before this wait begins, and the time limit
        // keeps a failed handshake from hanging the test.
        changed.wait_for(lock, std::chrono::seconds(30), [&] { return cancelled_seen; });
        lock.unlock();
        EXPECT_TRUE(runtime.cancelled());
        EXPECT_EQ(runtime.job_id(), context.job_id());
        // The executor's cancellation rule reaches the job's own check.
        executor::check_cancelled(&runtime);
        return Json{{"unreachable", true}};
      },
      jobs::JobQueueOptions{});
  const std::string id = queue.enqueue(Json::object());
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return !job_id.empty(); }));
  }
  EXPECT_TRUE(queue.cancel(id));
  {
    // The flag is raised only after cancel() has returned, so the job cannot wake through it and
    // test cancelled() too early.
    std::lock_guard lock(mutex);
    cancelled_seen = true;
  }
  changed.notify_all();
  EXPECT_EQ(queue.wait(id, 30.0)["status"], "cancelled");
}

}  // namespace
}  // namespace tessary::executor
