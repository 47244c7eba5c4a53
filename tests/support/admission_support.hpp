// admission_support.hpp — small node types and a service set for the run
// admission and pruning tests: a text source, a paid generator priced by its
// "price" parameter, a slow node, a reactive node, a node needing ffmpeg and
// a source that fingerprints a file. Their ids are apart from the built-in
// types', so they register beside the catalogue: the harness's registry
// holds the real Upscale and Cache nodes.
#pragma once

#include <cerrno>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/decimal.hpp"
#include "core/json_text.hpp"
#include "executor/graph_executor.hpp"
#include "graph/node_definition.hpp"
#include "graph/node_registry.hpp"
#include "nodes/catalogue.hpp"
#include "settings/config_store.hpp"
#include "storage/cache_store.hpp"
#include "support/executor_test_support.hpp"
#include "support/test_support.hpp"

namespace tessary::test {

inline void register_admission_nodes(graph::NodeRegistry& registry) {
  using namespace executor::testing;
  auto text_in = [] { return std::vector<PortSchema>{optional_port("text", PortType::TEXT)}; };
  auto text_out = [] { return std::vector<PortSchema>{port("text", PortType::TEXT)}; };
  registry.register_definition(define("source", {}, text_out(), {param("text", ParamKind::TEXT, Value("hello"))}));
  registry.register_definition(define("plain", text_in(), text_out()));
  registry.register_definition(define("paid", text_in(), text_out(), {param("price", ParamKind::TEXT, Value("0.25"))},
                                      [](NodeDefinition::Fields& f) {
                                        f.label = "Paid Generator";
                                        f.generative = true;
                                        f.paid_estimator = [](const Mapping& params) {
                                          const Value* price = params.find("price");
                                          return core::Decimal::parse(price->as_text());
                                        };
                                      }));
  registry.register_definition(
      define("slow", text_in(), text_out(), {}, [](NodeDefinition::Fields& f) { f.slow = true; }));
  registry.register_definition(
      define("reactive", text_in(), text_out(), {}, [](NodeDefinition::Fields& f) { f.reactive = true; }));
  registry.register_definition(define("video", text_in(), text_out(), {}, [](NodeDefinition::Fields& f) {
    f.label = "Video Trim";
    f.required_capabilities = {"ffmpeg"};
  }));
  // Reads the file its "path" names to fingerprint it, as source nodes do.
  registry.register_definition(
      define("linked", {}, text_out(), {param("path", ParamKind::TEXT, Value(""))}, [](NodeDefinition::Fields& f) {
        f.asset_hasher = [](const Mapping& params, const Mapping&) {
          const std::string path = params.find("path")->as_text();
          // An empty path stands for a failure that names no file.
          if (path.empty()) throw FileNotFoundError("No source file is named");
          if (!std::filesystem::exists(path)) {
            throw FileNotFoundError("No such file: " + path, ENOENT, path);
          }
          return std::vector<std::string>{std::string(64, 'c')};
        };
      }));
}

// A registry of the built-in and the admission node types, a node cache,
// settings and an executor over them.
class AdmissionHarness {
 public:
  AdmissionHarness() : store(temp / "node-cache"), config_store(temp / "config.json") {
    for (const auto& definition : nodes::build_registry()->definitions()) registry.register_definition(definition);
    register_admission_nodes(registry);
    registry.close();
    executor::GraphExecutorOptions options;
    options.tool_resolver = [](std::string_view name, std::string_view) -> std::filesystem::path {
      throw RuntimeError(std::string(name) + " is unavailable.");
    };
    executor = std::make_unique<executor::GraphExecutor>(registry, store, std::move(options));
  }

  void set_money(const std::string& ceiling, const std::string& threshold) {
    config_store.save(settings::TessaryConfig().with_changes([&](settings::SettingValues& v) {
      v.budget_ceiling = core::Decimal::parse(ceiling);
      v.minimum_spend_threshold = core::Decimal::parse(threshold);
    }));
  }

  TempDir temp{"admission"};
  graph::NodeRegistry registry;
  storage::CacheStore store;
  settings::ConfigStore config_store;
  std::unique_ptr<executor::GraphExecutor> executor;
};

}  // namespace tessary::test
