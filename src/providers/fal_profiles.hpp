// fal_profiles.hpp — the reviewed batch-one routes of fal models.
//
// The packaged document `fal-expanded-execution-profiles.json` (interface data
// folder, shared with the web interface) names, per model and task, the fal
// endpoint, the provider's input schema, reviewed constraints, which fields
// the user may set, the media a route takes and its billing rule. This
// component is the service's reader of it: it turns node parameters into
// canonical settings (validated against the schema with placeholder inputs),
// counts outputs, prices a run in nano-dollars and widens the catalogue's
// parameter declarations by every field the routes offer.
//
// Built once from the document; immutable afterwards, so any thread may call
// it. Every refusal is a ValueError with a fixed message ("Unsupported
// reviewed model route", "Unsupported <field> in the reviewed model
// settings", ...).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/decimal.hpp"
#include "core/json_text.hpp"
#include "core/value.hpp"
#include "graph/node_schema.hpp"

namespace tessary::providers {

struct FalRequest;  // providers/fal_request.hpp

// Whether a number lies within a schema's `minimum`, `maximum` (inclusive),
// `exclusiveMinimum` and `exclusiveMaximum`.
bool within_number_bounds(const core::Json& schema, double number);

class FalProfiles {
 public:
  // ValueError "fal execution profiles document is malformed" unless the
  // document is an object whose `models` is an object.
  explicit FalProfiles(core::Json document);

  // The batch-one route of the model for the task ("-" read as "_"), or null.
  const core::Json* profile(std::string_view model, std::string_view task) const;
  // Model ids with a batch-one route of the task, in document order.
  std::vector<std::string> models_for(std::string_view task) const;
  // The whole `models` object of the document.
  const core::Json& profiles() const;
  // Every batch-one route, in document order.
  struct RouteEntry {
    std::string model;
    std::string key;
    const core::Json* route = nullptr;
  };
  std::vector<RouteEntry> routes() const;
  // The route an operation is bound to.
  struct BoundRoute {
    std::string model;
    std::string task;
    const core::Json* route = nullptr;
  };
  // The first batch-one route whose operation id and schema version match; the
  // version must be an integer proper (true or 1.0 never match).
  std::optional<BoundRoute> operation(std::string_view operation_id, const core::Json& schema_version) const;
  // The route of `operation` (an object with `operation_id` and
  // `operation_schema_version`) when `tag` is an object holding exactly that
  // route's `model` and `task`; otherwise ValueError "The fal execution
  // profile does not match its exact operation and schema".
  BoundRoute bound_profile(const core::Json& operation, const core::Json& tag) const;
  // The model's display label, or the id when it has none.
  std::string label(std::string_view model) const;
  // The node parameter of a provider field.
  static std::string param_name(std::string_view field);

  // The route's argument object checked and completed by its schema and
  // reviewed constraints.
  core::Json validate_arguments(const core::Json& route, const core::Json& arguments) const;
  // The canonical settings of the node parameters for the model's route.
  core::Json settings(std::string_view model, std::string_view task, const core::Mapping& params) const;
  // The route's media requirements for these settings: keyframe positions fix
  // the image count.
  core::Json media_requirements(const core::Json& route, const core::Json& settings) const;
  // Refuses connected images (objects with width, height, content_type,
  // has_alpha and, for prepared copies, byte_count) the route does not take.
  // Byte counts are read only with `check_prepared_bytes`.
  void validate_media(const core::Json& route, const core::Json& settings, const core::Json& descriptors,
                      bool check_prepared_bytes = true) const;
  // The fal request of the model's route: the prompt, the canonical settings
  // and the image URLs bound by the route, validated.
  FalRequest arguments(std::string_view model, std::string_view task, const core::Mapping& params,
                       std::string_view prompt, const std::vector<std::string>& urls = {}) const;
  // Outputs of one run of the model's first route.
  std::int64_t output_count(std::string_view model, const core::Mapping& params) const;
  // Output size names of the route with their {width, height}.
  core::Json geometry_choices(const core::Json& route) const;
  // The route's billable dimensions for these settings, as decimal texts.
  core::Json billable(const core::Json& route, const core::Json& settings, std::int64_t input_count) const;
  // US dollars: the billing rule in nano-dollars, rounded up to a whole
  // nano-dollar. The input count defaults to the route's minimum images.
  core::Decimal estimate_cost(std::string_view model, std::string_view task, const core::Mapping& params,
                              std::optional<std::int64_t> input_count = std::nullopt) const;
  // The declarations widened by every field of the routes of these tasks.
  std::vector<graph::ParamSchema> catalogue_params(const std::vector<graph::ParamSchema>& declared,
                                                   const std::set<std::string, std::less<>>& tasks) const;

  // The `maximum_images` of the route's media, or null.
  std::optional<std::int64_t> maximum_images(const core::Json& route) const;

 private:
  // The schema check of one value. A check enters at most a fixed number of
  // schemas, nested at most a fixed depth, so a document whose references
  // loop (or fan out) is refused instead of exhausting the stack or the CPU.
  bool valid(const core::Json& value, const core::Json& schema, const core::Json& route) const;
  struct CheckBudget {
    int depth = 0;
    long steps = 0;
  };
  bool valid_within(const core::Json& value, const core::Json& schema, const core::Json& route,
                    CheckBudget& budget) const;
  core::Json constrained(const core::Json& route, core::Json arguments) const;

  std::shared_ptr<const core::Json> document_;
};

}  // namespace tessary::providers
