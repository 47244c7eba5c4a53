// byteplus_profiles.hpp — what the application may ask of BytePlus ModelArk.
//
// The packaged resource `byteplus-execution-profiles.json` (interface data
// folder) lists the Seedream image and Seedance video models with their
// creative settings, their public list prices in nano-dollars and the
// operation bindings of managed runs. It is checked thoroughly against the
// image model registry when built (identity, defaults, every setting domain,
// size mappings, modes and bindings), so a resource that drifted from the
// registry stops start-up with the first failed rule's ValueError.
//
// It serves the model lists, canonical settings, the personal-key price
// estimate and the request bodies (a Seedance task, a Seedream generation);
// the transport that sends them is byteplus_provider.hpp.
//
// Built once; immutable afterwards, so any thread may call it. Accessors hand
// out copies.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/decimal.hpp"
#include "core/json_text.hpp"
#include "core/value.hpp"

namespace tessary::providers {

// The ModelArk API base the resource must name.
inline constexpr std::string_view BYTEPLUS_API_BASE = "https://ark.ap-southeast.bytepluses.com/api/v3";
// Where the public list prices of the resource come from.
inline constexpr std::string_view BYTEPLUS_PRICE_EVIDENCE_URL = "https://docs.byteplus.com/en/docs/ModelArk/1544106";
// The largest request body BytePlus accepts, as compact UTF-8 JSON.
inline constexpr std::size_t BYTEPLUS_MAX_REQUEST_BYTES = 64'000'000;

// A request body as compact JSON (non-ASCII written as UTF-8). ValueError
// "Invalid BytePlus request." when it cannot be written (text that is not
// UTF-8, a non-finite number, nesting too deep); "BytePlus request exceeds
// the supported input size." above BYTEPLUS_MAX_REQUEST_BYTES.
std::string byteplus_request_bytes(const core::Json& body);

// The Seedance aspect ratio nearest to a picture of `width` x `height`:
// the one of "21:9", "16:9", "4:3", "1:1", "3:4", "9:16" whose ratio r gives
// the smallest |ln((width / height) / r)|, the earlier on a tie (compared
// exactly). ValueError "Seedance Auto requires a verified source image size"
// unless both sides are positive.
std::string nearest_seedance_aspect_ratio(std::int64_t width, std::int64_t height);

class BytePlusProfiles {
 public:
  // Runs the self-check against the image model registry.
  BytePlusProfiles(core::Json resource, const core::Json& registry);

  // The model ids of a family ("seedream", "seedance"), in resource order.
  std::vector<std::string> execution_models(std::string_view family) const;
  // A copy of the model's profile, or nothing.
  std::optional<core::Json> execution_profile(std::string_view model) const;
  bool execution_model_retired(std::string_view model) const;
  // The canonical settings of the parameters for the model (exactly the
  // profile's settings, each from its domain), or nothing when invalid.
  std::optional<core::Json> execution_settings(std::string_view model, const core::Mapping& params,
                                               bool managed = false) const;
  // A copy of the whole resource.
  core::Json execution_resource() const;
  // {`operation_id` and the binding's members} of the first binding of that
  // model and mode, or nothing.
  std::optional<core::Json> execution_operation(std::string_view model, std::string_view mode) const;
  // The binding's members plus `profile` when the operation is bound and the
  // schema version is the binding's integer version (true or 1.0 never
  // match), else nothing.
  std::optional<core::Json> execution_profile_for_operation(std::string_view operation_id,
                                                            const core::Json& schema_version) const;
  // The pricing tier of a managed run as decimal text, or nothing when the
  // settings, the mode or the image count do not fit the profile. Raises
  // ValueError for a Seedance aspect ratio outside the tier list.
  std::optional<std::string> execution_pricing_tier(std::string_view model, std::string_view mode,
                                                    const core::Mapping& params, const core::Value& image_count) const;
  // The personal-key list price in US dollars. ValueError "Invalid BytePlus
  // estimate settings." for a model without a profile, settings outside it or
  // additional references that are not a whole number 0..9.
  core::Decimal provider_cost(const core::Mapping& params, const core::Value& additional_references) const;

  // The body of a Seedance task: the profile's provider model, the prompt
  // (as given) and one entry per image URL with its role, then resolution,
  // ratio, duration, audio and watermark. ValueErrors, in check order:
  // "Invalid BytePlus video settings or inputs." (no Seedance profile, a mode
  // it lacks, settings outside it, a blank prompt or an empty URL), "Invalid
  // BytePlus video image count.", "Invalid BytePlus watermark setting." (a
  // `watermark` that is not a boolean, or one asked of a managed run), then
  // the size refusal of `byteplus_request_bytes`.
  core::Json video_request(std::string_view model, std::string_view mode, const core::Mapping& params,
                           std::string_view prompt, const std::vector<std::string>& image_urls = {},
                           bool managed = false) const;
  // The body of one Seedream generation: provider model, prompt, mapped size,
  // a URL answer without watermark, the profile's fixed request members, the
  // image URL (text for one, a list for several) and the optional settings.
  // ValueError "Invalid BytePlus image settings or inputs." for no Seedream
  // profile, a mode it lacks, settings outside it, a blank prompt, an empty
  // URL, URLs in text mode or an edit without 1 to `maximum_input_images`
  // URLs; then the size refusal of `byteplus_request_bytes`.
  core::Json image_request(std::string_view model, std::string_view mode, const core::Mapping& params,
                           std::string_view prompt, const std::vector<std::string>& image_urls = {},
                           bool managed = false) const;

 private:
  std::shared_ptr<const core::Json> resource_;
};

}  // namespace tessary::providers
