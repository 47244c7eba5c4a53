// node_definition.hpp — the complete declaration of one node type.
//
// A `NodeDefinition` holds a node type's identity and labels, its item
// behaviour, its typed input and output ports and its parameters, the handler
// that computes one item, its caching policy, its flags for the interface and
// the run pipeline, its price, count, item-key, plan and asset hooks, and what
// it needs of the outside world (a provider key, a local capability, a limit of
// reference images per model). The built-in catalogue and the plug-in loader
// build one per node type and hand it to the node registry; the executor and the
// estimate read everything else from it.
//
// Building a definition checks all of its rules in a fixed order and throws the
// first broken rule's ValueError or TypeError, so a faulty node type stops the
// catalogue at start-up instead of failing inside a run. A definition is an
// immutable value shared as `NodeDefinitionPtr` (shared_ptr to const); its
// fields live in one shared block, so copies are cheap. `replaced(edit)` makes a
// changed copy and checks it again like a new one:
//
//   auto paid = definition.replaced([](NodeDefinition::Fields& f) { f.parallel_items = 8; });
//
// This header also holds the three operations every reader of a graph needs in
// the same form, so that validation and execution never disagree about sockets:
// resolving a node's parameters (`resolve_params`), resolving an output handle
// with a slot (`resolved_output_port`) and a graph node's effective inputs
// (`node_input_ports`: declared inputs, the ports a node's storyboard layers
// add, and the ports of exposed parameters).
//
// Hooks are called concurrently by executor threads; they must be safe to call
// from any thread. Everything else here is pure.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/decimal.hpp"
#include "core/json_text.hpp"
#include "core/value.hpp"
#include "graph/graph_payload.hpp"
#include "graph/node_context_fwd.hpp"
#include "graph/node_schema.hpp"

namespace tessary::graph {

// Hook signatures. Parameters are the resolved parameter mapping; inputs and
// outputs are mappings keyed by port name.

// Computes one item: one value, or a mapping by output port name.
using NodeHandler =
    std::function<core::Value(NodeContext& context, const core::Mapping& params, const core::Mapping& inputs)>;
// The price of one invocation in US dollars.
using CostEstimator = std::function<core::Decimal(const core::Mapping& params)>;
// The same price, taking the actual or planned inputs into account.
using InputCostEstimator = std::function<core::Decimal(const core::Mapping& params, const core::Mapping& inputs)>;
// Digests of outside assets the result depends on (inputs are empty for a
// source node in an estimate).
using AssetHasher = std::function<std::vector<std::string>(const core::Mapping& params, const core::Mapping& inputs)>;
// The number of output items for a number of input items.
using CountEstimator = std::function<std::int64_t(const core::Mapping& params, std::int64_t input_items)>;
// One item key (or none) per output item of a source node.
using ItemKeysEstimator =
    std::function<std::vector<std::optional<std::string>>(const core::Mapping& params, std::int64_t output_items)>;
// The plan of a node's outputs before running.
using PlanEstimator = std::function<core::Value(const core::Mapping& params, const core::Mapping& planned_inputs)>;
// Called when an item is served from the node cache, with the cached outputs.
using CacheHitHook =
    std::function<void(NodeContext& context, const core::Mapping& params, const core::Mapping& outputs)>;
// Whether an input declared optional is required for these resolved
// parameters. Validation calls it and never raises, so it must not throw.
using InputRequirement = std::function<bool(const core::Mapping& params, const PortSchema& port)>;
// How many variants of each item one invocation makes for these resolved
// parameters. Validation calls it and never raises, so it must not throw.
using VariantCounter = std::function<std::int64_t(const core::Mapping& params)>;
// Refuses a node's parameter object, as written in a graph, that is too large
// for its handler (see `NodeDefinition::Fields::param_limits`).
using ParamLimits = std::function<void(const core::Json& params)>;
// Whether a parameter's value names a choice that is no longer offered. The
// executor calls it and never raises, so it must not throw.
using RetiredChoice = std::function<bool(const core::Value& choice)>;

// What becomes of a node's node-cache entries once newer results exist. The
// texts are those of the public node type and of plug-in declarations.
enum class CacheRetention : std::uint8_t {
  // "content": entries are addressed by their content alone and stay until a
  // storage cleanup; every run with the same inputs reuses them.
  CONTENT,
  // "latest_per_node": each node of a saved graph owns the entries of its
  // latest run, and the cleanup may purge those no node owns any more (live
  // processors that write a large entry whenever a parameter is nudged).
  LATEST_PER_NODE,
  // "latest_terminal_per_node": as LATEST_PER_NODE, but only for a node that
  // is the last of its type on its branch; the entries of an earlier one of
  // the same type are released at once.
  LATEST_TERMINAL_PER_NODE,
};

std::string_view to_text(CacheRetention retention) noexcept;
// The member whose text is exactly `text`, else nothing.
std::optional<CacheRetention> cache_retention_from_text(std::string_view text) noexcept;
// The same, with the definition rule's ValueError for any other text.
CacheRetention parse_cache_retention(std::string_view text);

// How a node's outputs come about, as validation and the batch walk see them.
enum class ValueRouting : std::uint8_t {
  // The node computes its outputs itself.
  NONE,
  // The node passes on unchanged what reaches its "value" input (a reroute):
  // an Any output stands for the type of the output feeding that input, a
  // walk upstream from a media batch crosses it without counting it as
  // processing, and the texts it passes on count as passed through (see
  // `passes_text_through`); whether a text collection reaching a prompt is
  // joined is asked of the output behind it when it has one incoming edge.
  INPUT_VALUE,
  // The node passes on an output of the node its "referenced_node_id"
  // parameter names (a virtual reroute, which needs no edge): a slot on its
  // output handle picks that node's output by position, else its
  // "referenced_output_id" parameter names it, else the first output counts.
  REFERENCED_OUTPUT,
};

// Which input ports the storyboard layers stored in a node's "state" parameter
// add, one group per frame of each storyboard layer.
enum class StoryboardInputs : std::uint8_t {
  // None: the node has its declared and exposed-parameter inputs only.
  NONE,
  // Per frame an Image socket and Text sockets for title and description (the
  // compositor).
  IMAGE,
  // Per frame a Media socket that accepts several connections, and the Text
  // sockets (the storyboard).
  MEDIA,
};

// A saved parameter that switches which output a node's preview shows. It
// applies when the node's `param` holds the text `value` or, with `value`
// empty, any set value (true, a non-zero integer, a non-empty text).
struct PreviewSwitch {
  std::string param;
  std::string value;
  std::string output;
};

// An output previewed beside a node's main result: the first image it
// produced, under `label`.
struct SidePreview {
  std::string output;
  std::string label;
};

// Which parameter names the model a reviewed plan's operation is checked
// against.
enum class PlanModelRule : std::uint8_t {
  // Its "model" parameter.
  MODEL_PARAMETER,
  // It picks its model per provider (a text agent): "managed_model", else
  // the model parameter of the provider its "provider" selects, else that
  // provider's default, else "model".
  PER_PROVIDER,
};

// Which OpenAI image operations bound to an image profile a node may carry
// out.
enum class OpenAiImagePlan : std::uint8_t {
  // None.
  NONE,
  // Edits of its source image.
  EDIT,
  // Generations from a prompt alone.
  GENERATION,
};

// How the prompt a reviewed plan must carry is formed from the node's own.
enum class PlanPromptRule : std::uint8_t {
  // The node's prompt, trimmed.
  PLAIN,
  // An edit of a tile: the prompt carries the tile-preserving constraint
  // (and the reference roles on the Seedream edit operations).
  TILE_EDIT,
  // A tile edit only when run as a BytePlus Seedream edit operation.
  TILE_EDIT_AS_BYTEPLUS_EDIT,
};

// The role its "image" input is declared under in a reviewed plan.
enum class PlanMainImage : std::uint8_t {
  SOURCE_IMAGE,  // "source_image"
  START_IMAGE,   // "start_image": the first frame of a generated video
};

// Whether a plan without image settings is priced by the GPT Image 2 tier
// when the node runs "gpt-image-2".
enum class GptImage2PlanTier : std::uint8_t {
  NONE,
  GENERATION,
  EDIT,
};

// How reviewed plans of managed runs are checked against the node.
struct ReviewedPlanRole {
  PlanModelRule model = PlanModelRule::MODEL_PARAMETER;
  OpenAiImagePlan openai_image = OpenAiImagePlan::NONE;
  PlanPromptRule prompt = PlanPromptRule::PLAIN;
  PlanMainImage main_image = PlanMainImage::SOURCE_IMAGE;
  // A Text Agent: its images are references, its plan has a system prompt
  // and a tier of its own.
  bool text_agent = false;
  // The image it edits counts as one more input image in its image tier.
  bool counts_edited_image = false;
  // Without video settings its price is its whole "duration" in seconds.
  bool duration_priced = false;
  // Hunyuan 3D without creative settings is priced by its PBR switch.
  bool pbr_quality_tier = false;
  GptImage2PlanTier gpt_image2 = GptImage2PlanTier::NONE;
};

class NodeDefinition;
using NodeDefinitionPtr = std::shared_ptr<const NodeDefinition>;

class NodeDefinition {
 public:
  // Fields in declaration order (designated initializers follow this order).
  struct Fields {
    std::string type_id;
    std::string label;
    std::string category;
    Behavior behavior = Behavior::MAP;
    std::vector<PortSchema> inputs;
    std::vector<PortSchema> outputs;
    std::vector<ParamSchema> params;
    NodeHandler handler;
    std::string version = "1";
    std::string help_text;
    bool cacheable = true;
    CacheRetention cache_retention = CacheRetention::CONTENT;
    bool generative = false;
    bool slow = false;
    bool reactive = false;
    bool targeted_auto_export = true;
    bool manual_only = false;
    bool palette_hidden = false;
    std::string preview_output;
    std::int64_t parallel_items = 1;
    CostEstimator paid_estimator;
    InputCostEstimator input_cost_estimator;
    AssetHasher asset_hasher;
    CountEstimator count_estimator;
    ItemKeysEstimator item_keys_estimator;
    PlanEstimator plan_estimator;
    CacheHitHook on_cache_hit;
    core::FrozenDict tool_versions;  // text -> text
    // Node-cache entries are written as typed JSON text.
    std::string cache_suffix = ".json";
    std::string required_secret;
    std::string required_secret_param;
    core::FrozenDict required_secret_values;  // parameter value -> provider key name
    std::vector<std::string> required_capabilities;
    core::FrozenDict reference_capacities;  // model -> non-negative integer or null (unlimited)

    // ---- Roles in validation and the graph analyses. None is published in
    // the public node type; the interface knows its node types by themselves.

    // How its outputs come about (see ValueRouting).
    ValueRouting routing = ValueRouting::NONE;
    // Which ports its storyboard layers add (see StoryboardInputs).
    StoryboardInputs storyboard_inputs = StoryboardInputs::NONE;
    // A source the user places to feed other nodes (prompt, reference, folder
    // input, image source, session result): on a canvas with edges an
    // unconnected one is left out of the part that gets priced, and on its own
    // it makes no runnable group.
    bool source_only = false;
    // Passes the texts reaching its inputs on, unchanged or combined (prompt
    // arrays and mergers), so a prompt it feeds is written at run time when
    // one of its sources writes it. ValueRouting::INPUT_VALUE implies it.
    bool passes_text_through = false;
    // Passes on one text item: the one its "selected_index" parameter picks
    // among the items reaching its "text" sockets in slot order (a prompt
    // flipper).
    bool selects_text_by_index = false;
    // Writes its text with a model while the graph runs, unless its
    // "cached_text_result" parameter holds an earlier answer, which it then
    // replays (a text agent). With such an answer its "prompt" input need not
    // be connected, a prompt it feeds is known before the run, and it runs as
    // a source even when inputs are connected.
    bool replays_cached_text = false;
    // A blank prompt is an ordinary choice for this generator (text-to-image
    // generators), so validation does not warn when its prompt is blank and
    // unconnected.
    bool blank_prompt_allowed = false;
    // Collects media to be reviewed item by item (batch media): a video list
    // reaching its "video" input must be one it can list item by item, so one
    // coming from an expanding node, or from another collector through a
    // processing node, is refused; a collector upstream counts as such a list.
    // A run hands it the stable ids of its connected items (see
    // `with_connected_item_keys`), the estimate plans its items from them, and
    // the service publishes no node preview of it.
    bool collects_media_batch = false;
    // Cuts its image into a grid of "columns" x "rows" tiles (2 x 2 when not
    // given) named T001, T002, ...: with "generate_selected_only" on, its
    // "selected_tiles" must name at least one tile of the current grid, and a
    // generative node its plain "tiles" handle feeds receives those tiles
    // only. The service previews each tile as a thumbnail and publishes what
    // a generator it feeds makes as a tiled batch.
    bool plans_tiles = false;
    // Joins tiles back into one image and keeps one item per tile, so the
    // extra variants a generator upstream makes of each tile are paid for and
    // dropped (see `variants_per_item`).
    bool stitches_tiles = false;
    // Whether one of its optional inputs is required for the resolved
    // parameters (a colour reference that only some modes use). Asked for
    // every optional declared input of an enabled node; the parameters are
    // empty when they do not resolve. Absent: optional inputs stay optional.
    InputRequirement requires_optional_input;
    // Refuses parameters its handler would refuse for their size (the strokes
    // and points of a paint document): given the node's parameter object, or
    // one override entry, as written in the graph, before either is turned
    // into values, it raises the ValueError the handler would raise. It must
    // only look and count, never copy or convert, so that a graph over a
    // limit costs no more than the limit (`NodeRegistry::read_graph`).
    // Absent: nothing is refused before validation.
    ParamLimits param_limits;
    // How many variants of each item a generative node makes for the resolved
    // parameters; above one with a tile stitcher downstream, validation warns.
    // Asked only when the parameters resolve. Absent: one.
    VariantCounter variants_per_item;

    // ---- Roles in execution, not published either.

    // A mapping node whose inputs are all optional that still runs once, with
    // no inputs, when none of them is connected (a drawing over an optional
    // picture). Without it such a node is skipped for want of input.
    bool runs_unconnected = false;

    // Writes files for the user (an export), and only in runs that allow side
    // effects. An item it runs where they are off has written nothing, so the
    // executor does not store it in the node cache: a later run that allows
    // them runs the handler again and writes. An entry stored by a run that
    // wrote still serves every later run. The automatic export of a run
    // passes it over: it wrote its files itself.
    bool exports_files = false;
    // The output a bare (non-mapping) value from its handler or its node cache
    // fills although several outputs are declared; empty: such a value is a
    // HandlerOutputError.
    std::string bare_value_output;
    // Sets of output names its handler may return instead of all its outputs
    // (a 3D generator without its preview image, an image source without its
    // alpha outputs); any other partial set is a HandlerOutputError. Each
    // names declared outputs only.
    std::vector<std::vector<std::string>> partial_outputs;
    // Hashes video it renders with ffmpeg into its reviewed execution plan: in
    // a run a missing ffmpeg fails its item before the node cache is consulted.
    bool renders_video_for_plan = false;
    // Upscales with a local model its "model" parameter names (an item's
    // override entry may name another). A run gathers the Local Upscale
    // report only when such a node is to run; admission leaves a node whose
    // selection names a removed model out of the run (or refuses the run when
    // the node must run), and the executor never serves such a node from the
    // node cache. Its "model" choices are the models the Local Upscale
    // capability reports as registered.
    bool selects_local_upscale_model = false;
    // With `selects_local_upscale_model`: whether a "model" choice (null
    // counts as empty text) names a retired model. Such a node is never served
    // from the node cache, so its handler runs and tells the user the model
    // is gone. Must not throw. Absent: no model is retired.
    RetiredChoice retired_model;
    // How a reviewed plan of a managed run is checked against it.
    ReviewedPlanRole reviewed_plan;
    // Holds a frozen result in its "checkpoint" parameter (a Cache node): when
    // that image reads back, admission cuts off what only feeds the node, so
    // the run starts after it; when it no longer reads back, an enabled node
    // refuses the run before it is priced.
    bool freezes_checkpoint = false;

    // ---- Roles in the service's node previews, not published either.

    // The Image input whose image is the "before" of its preview, when it
    // declares one of that name; else its first Image input.
    std::string before_image_input;
    // Its preview never shows a "before" image (an image preview node).
    bool previews_without_before = false;
    // A failure to publish its preview is not reported (sources whose file may
    // have gone since the run).
    bool quiet_preview_failures = false;
    // Its preview is the first image of its "bundled" output alone, as its one
    // output preview (named "bundled_preview.png" when unnamed).
    bool previews_bundled_output = false;
    // Outputs previewed beside its main result, in this order.
    std::vector<SidePreview> side_previews;
    // Each image of its "swatches" output is previewed as a thumbnail
    // ("swatches::{i}", named "Swatch {i + 1}" when unnamed).
    bool previews_swatches = false;
    // Replaces its result (the "after" of the preview and the result it
    // publishes) by the first image of another output.
    std::optional<PreviewSwitch> result_switch;
    // Shows the first image of another output as its preview image; the
    // result it publishes stays.
    std::optional<PreviewSwitch> shown_switch;
    // Its result is previewed in the browser at the image's own size (the
    // "zoom" tier) instead of the "working" size.
    bool full_size_preview = false;
  };

  // Runs every building check; throws ValueError / TypeError.
  explicit NodeDefinition(Fields fields);
  static NodeDefinitionPtr create(Fields fields);

  // A checked copy whose fields `edit` changed.
  template <typename Edit>
  NodeDefinitionPtr replaced(Edit&& edit) const {
    Fields copy = *fields_;
    std::forward<Edit>(edit)(copy);
    return create(std::move(copy));
  }

  const Fields& fields() const noexcept { return *fields_; }
  const std::string& type_id() const noexcept { return fields_->type_id; }
  const std::string& label() const noexcept { return fields_->label; }
  const std::string& category() const noexcept { return fields_->category; }
  Behavior behavior() const noexcept { return fields_->behavior; }
  const std::vector<PortSchema>& inputs() const noexcept { return fields_->inputs; }
  const std::vector<PortSchema>& outputs() const noexcept { return fields_->outputs; }
  const std::vector<ParamSchema>& params() const noexcept { return fields_->params; }
  const NodeHandler& handler() const noexcept { return fields_->handler; }
  const std::string& version() const noexcept { return fields_->version; }
  const std::string& implementation_version() const noexcept { return fields_->version; }
  bool generative() const noexcept { return fields_->generative; }
  bool cacheable() const noexcept { return fields_->cacheable; }
  bool slow() const noexcept { return fields_->slow; }
  bool manual_only() const noexcept { return fields_->manual_only; }
  CacheRetention cache_retention() const noexcept { return fields_->cache_retention; }
  ValueRouting routing() const noexcept { return fields_->routing; }
  StoryboardInputs storyboard_inputs() const noexcept { return fields_->storyboard_inputs; }
  const core::FrozenDict& reference_capacities() const noexcept { return fields_->reference_capacities; }
  // Declares a price hook of either kind.
  bool is_paid() const noexcept {
    return static_cast<bool>(fields_->paid_estimator) || static_cast<bool>(fields_->input_cost_estimator);
  }

  // The declared input / output of that name; KeyError carrying the name.
  const PortSchema& input_port(std::string_view name) const;
  const PortSchema& output_port(std::string_view name) const;
  // The declared parameter of that name, or null.
  const ParamSchema* find_param(std::string_view name) const noexcept;

  // Defaults, then `supplied`, then `override`; each value checked by its
  // parameter. ValueError / TypeError with the first failure. The mapping keeps
  // that order (defaults in declaration order, then names first supplied, then
  // names first given by the override).
  core::Mapping resolve_params(const core::Pairs& supplied, const core::Pairs* override_values = nullptr) const;
  core::Mapping resolve_params(const core::FrozenDict& supplied,
                               const core::FrozenDict* override_values = nullptr) const;
  core::Mapping resolve_params(const core::Mapping& supplied, const core::Mapping* override_values = nullptr) const;
  // Raises exactly what resolve_params would, without building the mapping
  // (validation checks every node's parameters and keeps few of them).
  void check_params(const core::FrozenDict& supplied, const core::FrozenDict* override_values = nullptr) const;

  // The price of one invocation: the input-aware estimator when `inputs` is
  // given (an empty mapping counts) and declared, else the parameters-only
  // estimator, else 0. A negative price is a ValueError.
  core::Decimal estimate_cost(const core::Mapping& params, const core::Mapping* inputs = nullptr) const;

  // The public node-type object, keys in their published order.
  core::Json to_public_dict() const;

 private:
  std::shared_ptr<const Fields> fields_;
};

// "param__" followed by the parameter name.
std::string exposed_param_port_name(std::string_view param_name);
// The parameter an exposed-parameter handle feeds: the logical name's rest
// after "param__" when that is an identifier, else nothing.
std::optional<std::string> exposed_param_name(std::string_view handle);
// The input port that feeds an exposed parameter; ValueError when the
// parameter is unknown, not overrideable, of an untyped kind or its port name
// collides with a declared input.
PortSchema exposed_param_port(const NodeDefinition& definition, std::string_view param_name);

// The declared output named by the handle's logical name (KeyError when there
// is none). With a slot the handle stands for one item: a Video output is
// returned as declared, any other as a single-valued copy. A slot too large for
// int64 is a ValueError.
PortSchema resolved_output_port(const NodeDefinition& definition, std::string_view handle);

// The node's effective inputs: declared inputs, then the ports its storyboard
// layers add (see StoryboardInputs), then one port per exposed parameter.
// ValueError / TypeError when the stored state or an exposure is invalid.
std::vector<PortSchema> node_input_ports(const NodeDefinition& definition, const GraphNode& node);

}  // namespace tessary::graph
