// fal_request.hpp — one fal request as the argument builders return it.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "core/json_text.hpp"

namespace tessary::providers {

// The endpoint that receives the request and its argument object.
struct FalRequest {
  std::string endpoint;
  core::Json arguments;
};

}  // namespace tessary::providers
