// fal_extended_models.hpp — the additional fal image models served through
// exact contracts, and their counts and prices.
//
// The packaged document `fal_extended_contracts.json` holds, per model, a
// label and its routes ("text_to_image", "image_to_image") with the fal
// endpoint, the input schema and the most images a request may carry. The
// image models of the fal execution profiles join them (a profile model
// replaces a contract model of the same id in its place). The catalogue takes
// its model choices and reference capacities from here; the price estimators
// take output counts and prices.
//
// Built once; immutable afterwards, so any thread may call it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/decimal.hpp"
#include "core/json_text.hpp"
#include "core/value.hpp"
#include "providers/fal_profiles.hpp"

namespace tessary::providers {

// Which route of a model a price is for.
enum class FalTask : std::uint8_t {
  TEXT_TO_IMAGE,   // a generation from the prompt alone
  IMAGE_TO_IMAGE,  // an edit of connected images
};

class FalExtendedModels {
 public:
  // ValueError "fal extended contracts document is malformed" unless the
  // document is an object whose `models` map ids to entries with routes.
  FalExtendedModels(const core::Json& contracts, std::shared_ptr<const FalProfiles> profiles);

  // Every model id: the contract models, then the profile models.
  const std::vector<std::string>& models() const noexcept { return models_; }
  const std::vector<std::string>& text_models() const noexcept { return text_models_; }
  const std::vector<std::string>& edit_models() const noexcept { return edit_models_; }
  // Profile models with a text_to_image route, then those with an
  // image_to_image route, without repeats.
  const std::vector<std::string>& profile_models() const noexcept { return profile_models_; }
  // Edit model -> how many reference images may accompany the edited image.
  const std::vector<std::pair<std::string, std::int64_t>>& reference_capacities() const noexcept {
    return reference_capacities_;
  }
  bool is_model(std::string_view model) const noexcept;
  // The display name of a model: its entry's label, else the id.
  std::string label(std::string_view model) const;
  bool is_profile_model(std::string_view model) const noexcept;

  // Output images of one run for the node parameters (`model` among them).
  std::int64_t output_count(const core::Mapping& params) const;
  // US dollars for one run. `input_megapixels` is the summed input area in
  // units of 1,048,576 pixels; the input count goes to profile models (none:
  // the route's minimum images).
  core::Decimal estimate_cost(const core::Mapping& params, FalTask task,
                              const core::Decimal& input_megapixels = core::Decimal(1),
                              std::optional<std::int64_t> input_count = std::nullopt) const;

  // Whether `value` satisfies `schema`; `$ref` names a schema of the route's
  // `components`. A `pattern` is an unanchored UTF-8 regular-expression search
  // with Unicode classes and a bounded match effort. Malformed schemas,
  // patterns that fail to compile or exhaust their effort, references that
  // loop and nesting beyond a fixed depth are all refusals, never failures.
  static bool schema_valid(const core::Json& value, const core::Json& schema, const core::Json& route);

  // The fal request of the model's route for the task: the trimmed prompt,
  // the declared fields from the node parameters or their defaults, the
  // output size and the image URLs, each checked against its schema.
  // Profile models are built by the execution profiles. Every refusal is a
  // ValueError naming the model's label.
  FalRequest arguments(std::string_view model, FalTask task, const core::Mapping& params, std::string_view prompt,
                       const std::vector<std::string>& urls = {}) const;

 private:
  std::shared_ptr<const FalProfiles> profiles_;
  std::shared_ptr<const core::Json> contracts_;
  std::vector<std::string> models_;
  std::vector<std::string> text_models_;
  std::vector<std::string> edit_models_;
  std::vector<std::string> profile_models_;
  std::vector<std::pair<std::string, std::int64_t>> reference_capacities_;
};

}  // namespace tessary::providers
