// minimax_contract.hpp — the MiniMax video models fal serves through an exact
// contract document.
//
// The packaged document `minimax_contracts.json` maps each MiniMax model id
// to its routes ("text-to-video", "image-to-video", "reference-to-video"),
// each with the fal endpoint and its input schema. The catalogue offers the
// model ids as video model choices and prices them by their own rate rows;
// request building comes with the video provider handler.
//
// Built once; immutable afterwards, so any thread may read it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/json_text.hpp"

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

 private:
  std::vector<std::string> models_;
};

}  // namespace tessary::providers
