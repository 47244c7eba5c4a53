// graph_run_support.hpp — small node types, run context and run services
// stand-ins and an executor harness for the tests of node contexts, item
// invocation, the estimate and the execution loop.
#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/decimal.hpp"
#include "executor/execution_context.hpp"
#include "executor/executor_errors.hpp"
#include "executor/graph_executor.hpp"
#include "executor/node_context.hpp"
#include "executor/spending_recorder.hpp"
#include "exports/export_provenance.hpp"
#include "graph/node_registry.hpp"
#include "image_io/image_store.hpp"
#include "settings/config_store.hpp"
#include "storage/cache_store.hpp"
#include "storage/storage_locations.hpp"
#include "support/executor_test_support.hpp"
#include "support/test_support.hpp"

namespace tessary::executor::testing {

// A profile in a fresh folder, the stores a run opens over it and the run
// services referring to them: what a route or a test builds for a context
// whose handlers reach the outside world.
class TestServices {
 public:
  TestServices() {
    std::filesystem::create_directories(temp / "project");
    std::filesystem::create_directories(work_dir);
  }

  RunServices services(bool allow_side_effects = true) {
    return RunServices{.paths = paths,
                       .work_dir = work_dir,
                       .image_store = image_store,
                       .upload_store = upload_store,
                       .settings = settings,
                       .export_provenance = export_provenance,
                       .allow_side_effects = allow_side_effects};
  }

  test::TempDir temp{"run-services"};
  storage::TessaryPaths paths =
      storage::TessaryPaths::create(temp / "profile", {}, {}, false, storage::ResourceLayout{temp / "project", false});
  std::filesystem::path work_dir = temp / "work";
  image_io::ImageStore image_store{paths.images};
  storage::CacheStore upload_store{paths.uploads};
  settings::ConfigStore settings{paths.config};
  exports::ExportProvenanceStore export_provenance{paths.export_provenance};
};

// A run context that records what the run hands it. It has no job: it is
// cancelled through its flag, so a cancelled run raises ExecutionCancelled.
class RecordingContext : public ExecutionContext {
 public:
  RecordingContext() = default;
  // A recording context whose handlers get `services`.
  explicit RecordingContext(RunServices services) : ExecutionContext(std::move(services)) {}

  std::atomic<bool> cancel_flag{false};
  std::optional<std::string> own_job_id;
  std::optional<Json> plan;
  Json spending = Json(nullptr);

  std::vector<std::pair<std::string, Json>> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<double> spends() const {
    std::lock_guard lock(mutex_);
    return spends_;
  }

 private:
  bool cancelled_impl() const override { return cancel_flag.load(); }
  void emit_impl(std::string_view kind, Json fields) const override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(kind), std::move(fields));
  }
  void add_spend_impl(double amount) const override {
    std::lock_guard lock(mutex_);
    spends_.push_back(amount);
  }
  std::optional<std::string> job_id_impl() const override { return own_job_id; }
  const Json* execution_plan_impl() const noexcept override { return plan ? &*plan : nullptr; }
  Json spending_context_impl() const override { return spending; }

  mutable std::mutex mutex_;
  mutable std::vector<std::pair<std::string, Json>> events_;
  mutable std::vector<double> spends_;
};

// Calls per node type, counted by the test handlers.
class CallCounter {
 public:
  void count(const std::string& name) {
    std::lock_guard lock(mutex_);
    ++calls_[name];
  }
  int calls(const std::string& name) const {
    std::lock_guard lock(mutex_);
    const auto found = calls_.find(name);
    return found == calls_.end() ? 0 : found->second;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, int> calls_;
};

inline std::string text_of(const Value& value) { return value.is_text() ? value.as_text() : std::string(); }

inline std::string thread_name() {
  char name[32] = {};
  ::pthread_getname_np(::pthread_self(), name, sizeof name);
  return name;
}

// The test node types:
// - "text_source": no inputs, output "text" (Text) = parameter "text";
// - "shout": map, "text" (mapping a list) -> "text" upper-cased;
// - "list_source": expand source, output "items" (Text list) = the words of
//   parameter "text"; its count estimator counts them;
// - "paid_caption": paid map node ("price", default 0.25), "text" -> "text"
//   "caption:<text>"; emits "submitted" before its "request"; 4 items at a
//   time; parameter "model";
// - "joiner": reduce, "texts" (Text list) -> "text" joined with "+".
// Every handler counts its calls by type id; `hooks` lets a test act inside
// the paid handler before and after its submission.
struct TestNodes {
  CallCounter counter;
  std::function<void(graph::NodeContext&, const Mapping&, const Mapping&)> before_submission;
  std::function<Value(graph::NodeContext&, const Mapping&, const Mapping&)> paid_result;
  std::atomic<int> requests_sent{0};

  void register_all(graph::NodeRegistry& registry) {
    registry.register_definition(define("text_source", {}, {port("text", PortType::TEXT)},
                                        {param("text", ParamKind::TEXT, Value(""))}, [this](NodeDefinition::Fields& f) {
                                          f.handler = [this](graph::NodeContext&, const Mapping& params,
                                                             const Mapping&) {
                                            counter.count("text_source");
                                            return *params.find("text");
                                          };
                                        }));
    registry.register_definition(define("shout", {port("text", PortType::TEXT, Flags{.map_many = true})},
                                        {port("text", PortType::TEXT)}, {}, [this](NodeDefinition::Fields& f) {
                                          f.handler = [this](graph::NodeContext&, const Mapping&, const Mapping& in) {
                                            counter.count("shout");
                                            std::string text = text_of(*in.find("text"));
                                            for (char& c : text) c = static_cast<char>(std::toupper(c));
                                            return Value(text);
                                          };
                                        }));
    registry.register_definition(
        define("list_source", {}, {port("items", PortType::TEXT, Flags{.many = true})},
               {param("text", ParamKind::TEXT, Value(""))}, [this](NodeDefinition::Fields& f) {
                 f.behavior = Behavior::EXPAND;
                 f.handler = [this](graph::NodeContext&, const Mapping& params, const Mapping&) {
                   counter.count("list_source");
                   core::List words;
                   for (const auto& word : split(text_of(*params.find("text")))) words.push_back(Value(word));
                   return Value(std::move(words));
                 };
                 f.count_estimator = [](const Mapping& params, std::int64_t) {
                   return static_cast<std::int64_t>(split(text_of(*params.find("text"))).size());
                 };
               }));
    registry.register_definition(define(
        "paid_caption", {port("text", PortType::TEXT, Flags{.map_many = true})}, {port("text", PortType::TEXT)},
        {param("price", ParamKind::TEXT, Value("0.25")), param("model", ParamKind::TEXT, Value("flux"))},
        [this](NodeDefinition::Fields& f) {
          f.generative = true;
          f.parallel_items = 4;
          f.required_secret = "fal_api_key";
          f.paid_estimator = [](const Mapping& params) { return core::Decimal::parse(text_of(*params.find("price"))); };
          f.handler = [this](graph::NodeContext& context, const Mapping& params, const Mapping& in) {
            counter.count("paid_caption");
            if (before_submission) before_submission(context, params, in);
            context.emit("submitted");
            ++requests_sent;
            if (paid_result) return paid_result(context, params, in);
            return Value("caption:" + text_of(*in.find("text")));
          };
        }));
    registry.register_definition(define("joiner", {port("texts", PortType::TEXT, Flags{.many = true})},
                                        {port("text", PortType::TEXT)}, {}, [this](NodeDefinition::Fields& f) {
                                          f.behavior = Behavior::REDUCE;
                                          f.handler = [this](graph::NodeContext&, const Mapping&, const Mapping& in) {
                                            counter.count("joiner");
                                            std::string joined;
                                            for (const auto& item : in.find("texts")->as_tuple().items) {
                                              joined += (joined.empty() ? "" : "+") + text_of(item);
                                            }
                                            return Value(joined);
                                          };
                                        }));
  }

  static std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> words;
    std::string word;
    for (char c : text + " ") {
      if (c == ' ') {
        if (!word.empty()) words.push_back(word);
        word.clear();
      } else {
        word.push_back(c);
      }
    }
    return words;
  }
};

// The tool lookup of runs that render no video: every tool is missing, as
// the real lookup says it.
inline ToolResolver no_video_tools() {
  return [](std::string_view name, std::string_view) -> std::filesystem::path {
    throw RuntimeError(std::string(name) + " is unavailable.");
  };
}

// A registry of the test node types (plus any extra definitions), a node
// cache in a fresh folder, a spending ledger and an executor over them
// (without video tools unless `configure` gives a lookup).
class ExecutorHarness {
 public:
  explicit ExecutorHarness(std::vector<NodeDefinitionPtr> extra = {},
                           std::function<void(GraphExecutorOptions&)> configure = nullptr)
      : store(temp / "node-cache") {
    nodes.register_all(registry);
    for (auto& definition : extra) registry.register_definition(definition);
    registry.close();
    GraphExecutorOptions options;
    options.spending_recorder = ledger;
    options.tool_resolver = no_video_tools();
    if (configure) configure(options);
    executor = std::make_unique<GraphExecutor>(registry, store, std::move(options));
  }

  test::TempDir temp{"graph-executor"};
  TestNodes nodes;
  graph::NodeRegistry registry;
  storage::CacheStore store;
  std::shared_ptr<InMemorySpendingLedger> ledger = std::make_shared<InMemorySpendingLedger>();
  std::unique_ptr<GraphExecutor> executor;
};

// One recorded event: kind, node id and item index ("-" and -1 when unset).
struct Seen {
  std::string kind;
  std::string node = "-";
  std::int64_t item = -1;
  bool operator==(const Seen&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const Seen& seen) {
  return out << "{" << seen.kind << ", " << seen.node << ", " << seen.item << "}";
}

// Collects the events of a run (safe for item threads).
class EventLog {
 public:
  EventCallback callback() {
    return [this](const ExecutionEvent& event) {
      std::lock_guard lock(mutex_);
      events_.push_back(event);
    };
  }
  std::vector<ExecutionEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<Seen> seen() const {
    std::vector<Seen> out;
    for (const auto& event : events()) {
      out.push_back({event.kind(), event.node_id().value_or("-"), event.item_index().value_or(-1)});
    }
    return out;
  }
  std::vector<ExecutionEvent> of_kind(std::string_view kind) const {
    std::vector<ExecutionEvent> out;
    for (const auto& event : events()) {
      if (event.kind() == kind) out.push_back(event);
    }
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<ExecutionEvent> events_;
};

}  // namespace tessary::executor::testing
