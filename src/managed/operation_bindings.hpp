// operation_bindings.hpp — which nodes and models may carry out a managed
// operation, and the shape and size of its inputs.
//
// A managed generation names an operation: an id and an integer schema
// version. The packaged document "web/execution_operation_bindings.json"
// (under the resource folder) binds every operation to the node types and
// models that may run it, the output types it may declare, an input shape
// and its byte limits. `OperationBindings` reads that document on first use
// and keeps it for the life of the process; a load that failed is not kept,
// so the next question reads the file again. Questions never answer in
// part: each returns its answer or raises ValueError with its fixed message.
//
// The input shapes and the model aliases are tables of this file (data, not
// branches): the shape a binding names decides every yes/no question, never
// anything a client sends.
//
// Identities come in two spellings: a reviewed plan's "operation" {"id",
// "schema_version"}, and the preparation questions' {"operation_id",
// "operation_schema_version"}. A schema version must be an integer (a
// boolean is not) equal to the binding's.
//
// Threads: the document is immutable once loaded; concurrent first uses may
// each read the file, with the same result. Any thread may ask.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json_text.hpp"
#include "core/value.hpp"

namespace tessary::graph {
class NodeDefinition;
}  // namespace tessary::graph

namespace tessary::managed {

// The document's place under the resource folder.
inline constexpr std::string_view OPERATION_BINDINGS_DOCUMENT = "web/execution_operation_bindings.json";
// The image reference limit of a shape with image references whose binding
// names none.
inline constexpr std::int64_t DEFAULT_IMAGE_REFERENCE_LIMIT = 10;

// The largest single file and the aggregate budget of one operation's
// prepared inputs, in bytes.
struct ManagedInputLimits {
  std::int64_t asset_bytes = 0;
  std::int64_t aggregate_bytes = 0;
  bool operator==(const ManagedInputLimits&) const = default;
};

// The model a reviewed plan of `definition`'s node is checked against, read
// from the node's parameters by the definition's reviewed-plan role: its
// "model" parameter, or for a node that picks its model per provider the
// "managed_model", else the selected provider's model parameter, else the
// provider's default, else "model". None when that parameter is not text.
std::optional<std::string> reviewed_plan_model(const graph::NodeDefinition& definition, const core::Mapping& params);

// The model a node that picks its model per provider runs: its
// "managed_model", else the model parameter of the provider its "provider"
// selects (compared lower-cased), else "gpt-5.6-luna" for OpenAI; the
// first that is non-empty text, as written. None when there is none.
std::optional<std::string> per_provider_plan_model(const core::Mapping& params);

class OperationBindings {
 public:
  // Reads `<resource_root>/web/execution_operation_bindings.json` when first
  // asked.
  explicit OperationBindings(std::filesystem::path resource_root);
  ~OperationBindings();

  // Checks that `plan`'s operation may run on this node with these
  // parameters and that its "expected_output_type" is allowed; answers the
  // allowed output types. ValueError "Canonical execution plan operation
  // binding does not match the resolved graph parameters".
  std::vector<std::string> validate_execution_operation_binding(const core::Json& plan, const core::Mapping& params,
                                                                const graph::NodeDefinition& definition) const;

  // ValueError "Provider input operation is unavailable" (not a mapping),
  // "Provider input operation does not match its schema", "Provider input
  // constraints are unavailable".
  ManagedInputLimits managed_input_limits(const core::Json& identity) const;
  // The bound shape's name, empty when the binding names none.
  std::string managed_input_shape(const core::Json& identity) const;
  // The document's binding of `operation_id` as written (kept for the life
  // of this object), or null when it binds no such operation; raises the
  // document's own failure.
  const core::Json* operation_binding(std::string_view operation_id) const;

  // The largest asset limit of all bindings; "Provider input constraints are
  // unavailable" when any binding's limits are invalid or there is none.
  std::int64_t maximum_prepared_input_bytes() const;

  bool managed_input_allows_references(const core::Json& identity) const;
  bool managed_input_references_require_source(const core::Json& identity) const;
  bool managed_input_allows_end_image(const core::Json& identity) const;
  bool managed_input_allows_mask(const core::Json& identity) const;
  bool managed_input_has_video_settings(const core::Json& identity) const;
  bool managed_input_has_3d_settings(const core::Json& identity) const;
  bool managed_input_has_image_settings(const core::Json& identity) const;
  bool managed_input_has_openai_image_settings(const core::Json& identity) const;
  bool managed_input_requires_delivery_source(const core::Json& identity) const;
  // 1..16 for shapes with image references (10 when the binding names
  // none), 1..30 for video references (required), 0 for other shapes.
  // ValueError "Provider image reference constraint is unavailable".
  std::int64_t managed_input_image_reference_limit(const core::Json& identity) const;
  std::int64_t managed_input_video_reference_limit(const core::Json& identity) const;

  struct Document;

 private:
  std::shared_ptr<const Document> document() const;
  const core::Json& binding_of(const core::Json& identity) const;
  bool shape_has(const core::Json& identity, unsigned mark) const;

  std::filesystem::path file_;
  mutable std::mutex mutex_;
  mutable std::shared_ptr<const Document> loaded_;
};

}  // namespace tessary::managed
