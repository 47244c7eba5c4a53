// minimax_contract.hpp — the MiniMax video models fal serves through an exact
// contract document.
//
// The packaged document `minimax_contracts.json` maps each MiniMax model id
// to its routes ("text-to-video", "image-to-video", "reference-to-video"),
// each with the fal endpoint and its input schema. The catalogue offers the
// model ids as video model choices and prices them by their own rate rows;
// the fal video node builds its requests with `arguments`, first with
// placeholder image addresses so every refusal comes before any upload.
//
// Built once; immutable afterwards, so any thread may read it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_text.hpp"
#include "core/value.hpp"
#include "providers/fal_request.hpp"

namespace tessary::providers {

inline constexpr std::string_view MINIMAX_CONTRACTS_FILE = "minimax_contracts.json";

class MiniMaxContract {
 public:
  // ValueError "MiniMax contract document is malformed" unless the document
  // is a non-empty object whose entries each hold a non-empty `routes`
  // object of route kinds to objects with a text `endpoint` and an object
  // `input`.
  explicit MiniMaxContract(const core::Json& document);

  // The model ids, in document order.
  const std::vector<std::string>& models() const noexcept { return models_; }
  bool is_model(std::string_view model) const noexcept;

  // The fal request of the model for a mode ("text" or "image"): the route
  // (a reference route when references are connected or asked for), the
  // prompt as given, the declared fields from the node parameters or their
  // defaults, the image URLs (the start image first in image mode, then the
  // references) and the end frame, every value checked against its schema.
  // Each refusal is a ValueError with a message beginning "MiniMax" or naming
  // the frames or references at fault.
  FalRequest arguments(std::string_view model, std::string_view mode, const core::Mapping& params,
                       std::string_view prompt, const std::vector<std::string>& image_urls = {},
                       const std::optional<std::string>& end_image_url = std::nullopt) const;

 private:
  std::vector<std::string> models_;
  std::shared_ptr<const core::Json> document_;
};

}  // namespace tessary::providers
