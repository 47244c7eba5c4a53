// reviewed_plan_fixtures.hpp — a picture source wired into a paid node, the
// operation binding that prices that node by the source's megapixels, and
// the reviewed plan a user saw priced for it; a reviewed plan of any node
// and operation, its declared images, the binding of an operation and the
// spending ledger's records.
#pragma once

#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/decimal.hpp"
#include "core/json_text.hpp"
#include "support/executor_test_support.hpp"
#include "support/test_support.hpp"

namespace tessary::test {

// A paid image node of `type` (priced 0.25, never cached) with an optional
// prompt, handing its input image on; `on_run`, when given, is called each
// time its handler runs.
inline graph::NodeDefinitionPtr paid_image_node(const std::string& type, std::function<void()> on_run = {}) {
  using executor::testing::port;
  return executor::testing::define(
      type, {port("image", graph::PortType::IMAGE), executor::testing::optional_port("prompt", graph::PortType::TEXT)},
      {port("image", graph::PortType::IMAGE)},
      {executor::testing::param("prompt", graph::ParamKind::TEXT, core::Value(""))},
      [on_run = std::move(on_run)](graph::NodeDefinition::Fields& f) {
        f.generative = true;
        f.cacheable = false;
        f.paid_estimator = [](const core::Mapping&) { return core::Decimal::parse("0.25"); };
        f.handler = [on_run](graph::NodeContext&, const core::Mapping&, const core::Mapping& inputs) {
          if (on_run) on_run();
          return *inputs.find("image");
        };
      });
}

// The "mp_edit" operation bound to the node type `paid_type`, an image out.
inline core::Json megapixel_operation(const std::string& paid_type) {
  return core::Json{{"schema_version", 1},
                    {"input_shape", "prompt_source_and_priced_megapixels"},
                    {"bindings", core::Json::array({{{"definition", paid_type}}})},
                    {"allowed_output_types", core::Json::array({"image"})}};
}

// Node "s" of `source_type` feeding its image to node "p" of `paid_type`,
// whose prompt is "a cat".
inline core::Json picture_into_paid_graph(const std::string& source_type, const std::string& paid_type) {
  const core::Json nodes = core::Json::array({{{"id", "s"}, {"type", source_type}, {"params", core::Json::object()}},
                                              {{"id", "p"}, {"type", paid_type}, {"params", {{"prompt", "a cat"}}}}});
  const core::Json edges = core::Json::array(
      {{{"id", "e1"}, {"source", "s"}, {"source_port", "image"}, {"target", "p"}, {"target_port", "image"}}});
  return core::Json{{"schema_version", 1}, {"id", "wf"}, {"name", "Plans"}, {"nodes", nodes}, {"edges", edges}};
}

// The plan that matches that graph: node "p" on "mp_edit", its source image
// of `digest` priced at `tier` (the source's megapixels, as text).
inline core::Json megapixel_plan(const std::string& paid_type, const std::string& digest, const std::string& tier) {
  return core::Json{
      {"schema_version", 1},
      {"node_id", "p"},
      {"node_type", paid_type},
      {"operation", {{"id", "mp_edit"}, {"schema_version", 1}}},
      {"input_assets",
       core::Json::array(
           {{{"field_name", "source_image"}, {"content_type", "image/png"}, {"content_sha256", digest}}})},
      {"provider_inputs", {{"prompt", "a cat"}, {"source_image", {{"asset_ref", "source_image"}}}}},
      {"billable_settings", {{"pricing_tier", tier}}},
      {"expected_output_type", "image"}};
}

// A reviewed plan for node "n" of `node_type` on operation `operation_id`
// at `schema_version`: what the provider gets, the settings it is priced by
// and the media it is sent, producing `output_type`.
inline core::Json reviewed_plan(const std::string& node_type, const std::string& operation_id, int schema_version,
                                core::Json provider_inputs, core::Json billable_settings,
                                core::Json input_assets = core::Json::array(), const std::string& output_type = "image") {
  return core::Json{{"schema_version", 1},
                    {"node_id", "n"},
                    {"node_type", node_type},
                    {"operation", {{"id", operation_id}, {"schema_version", schema_version}}},
                    {"input_assets", std::move(input_assets)},
                    {"provider_inputs", std::move(provider_inputs)},
                    {"billable_settings", std::move(billable_settings)},
                    {"expected_output_type", output_type}};
}

// An image declared under `field` by the file it is read from (a
// source-backed image, no digest); `provider_inputs` gets its asset
// reference.
inline core::Json declared_image(const std::string& field, const std::filesystem::path& file,
                                 core::Json& provider_inputs) {
  provider_inputs[field] = {{"asset_ref", field}};
  return core::Json{{"field_name", field}, {"content_type", "image/png"}, {"source_path", file.string()}};
}

// Every record of the spending ledger in `folder`, in file order.
inline std::vector<core::Json> spending_records(const std::filesystem::path& folder) {
  std::vector<core::Json> records;
  if (!std::filesystem::is_directory(folder)) return records;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    std::istringstream text(slurp(entry.path()));
    for (std::string line; std::getline(text, line);) records.push_back(core::parse_json(line));
  }
  return records;
}

// The binding of an operation at `schema_version` to `definition` running
// `model` (none when empty), of input shape `shape` (none when empty),
// producing `output_type`.
inline core::Json operation_binding(int schema_version, const std::string& shape, const std::string& definition,
                                    const std::string& model, const std::string& output_type = "image") {
  core::Json entry{{"definition", definition}};
  if (!model.empty()) entry["model"] = model;
  core::Json binding{{"schema_version", schema_version},
                     {"bindings", core::Json::array({entry})},
                     {"allowed_output_types", core::Json::array({output_type})}};
  if (!shape.empty()) binding["input_shape"] = shape;
  return binding;
}

}  // namespace tessary::test
