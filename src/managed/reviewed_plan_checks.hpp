// reviewed_plan_checks.hpp — proving, as a managed item runs, that the graph
// still resolves to exactly the request the user reviewed and was quoted.
//
// A managed run carries one reviewed execution plan for its target node: the
// operation, the prompt, the declared media, the canonical creative settings
// and the settings its price depends on (`billable_settings`, each a text).
// The executor asks `ReviewedPlanChecks` about every item of that node once
// its inputs and parameters are resolved, before the node cache, any
// reservation or the handler. The check recomputes everything from the node
// (the operation binding, the fal profile, the media, the settings of the
// model family, the pricing tier) and refuses the first difference with an
// `executor::ExecutionShapeError` carrying a fixed message, a category
// ("quote_binding", "creative_settings", "reference_declaration",
// "input_shape") and the node's type as its operation, so nothing is sent or
// paid that the user did not review. A plan for another node is no error:
// that node runs unchecked.
//
// Which prompt form, image role and price rule apply to a node is its
// definition's `reviewed_plan` role, never its type id. `resolved_canonical_
// prompt` is also the executor's prompt resolver: a prompt made upstream in
// the same run is bound into the plan before the check.
//
// Immutable once built; the documents behind it are read once and then only
// read, so any item thread may call it without locks.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "managed/reviewed_plan_assets.hpp"
#include "core/json_text.hpp"
#include "core/value.hpp"
#include "executor/item_invocation.hpp"
#include "executor/reviewed_plan.hpp"
#include "providers/batch_one_plans.hpp"
#include "providers/provider_models.hpp"

namespace tessary::graph {
class NodeDefinition;
class NodeRegistry;
}  // namespace tessary::graph

namespace tessary::storage {
class PackagedContracts;
}  // namespace tessary::storage

namespace tessary::managed {

class Managed3dSettings;
class OpenAiImageProfiles;
class OperationBindings;

struct ReviewedPlanServices {
  std::shared_ptr<const OperationBindings> bindings;         // required
  providers::ProviderModelsPtr models;                      // required: fal, BytePlus, GPT Image 2.5
  std::shared_ptr<const Managed3dSettings> settings_3d;      // required
  std::shared_ptr<const OpenAiImageProfiles> openai_images;  // required
  std::shared_ptr<storage::PackagedContracts> contracts;     // required: the tile prompts
  // Renders a video utility's derived clip; empty: such a clip is refused.
  PlanClipRenderer render_clip = {};
  // Loads a stored image for the fal profile check.
  providers::ImageLoad load_image = {};
};

class ReviewedPlanChecks final : public executor::ReviewedPlanChecker {
 public:
  // `registry` must outlive this object.
  ReviewedPlanChecks(const graph::NodeRegistry& registry, ReviewedPlanServices services);

  // Nothing unless `plan` targets `node_id`; otherwise the whole check,
  // raising ExecutionShapeError (operation: the node's type) on the first
  // difference, or the untranslated errors of the settings and tier rules.
  void validate_canonical_execution_inputs(const core::Json* plan, std::string_view node_id,
                                           const core::Mapping& inputs, const core::Mapping& params,
                                           std::string_view node_type) const override;

  // The prompt the plan must carry: the node's non-empty "prompt" input, else
  // its "prompt" parameter, trimmed; a tile edit wraps it in the tile
  // constraints. Raises the prompt contract's errors.
  std::string resolved_canonical_prompt(const core::Json& plan, const core::Mapping& inputs,
                                        const core::Mapping& params, std::string_view node_type) const;

  // `resolved_canonical_prompt` of `checks` as the executor's resolver.
  static executor::PlanPromptResolver prompt_resolver(std::shared_ptr<const ReviewedPlanChecks> checks);

 private:
  void check_node(const core::Json& plan, const core::Mapping& inputs, const core::Mapping& params,
                  const graph::NodeDefinition* definition) const;

  const graph::NodeRegistry& registry_;
  ReviewedPlanServices services_;
};

}  // namespace tessary::managed
