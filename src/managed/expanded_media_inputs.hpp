// expanded_media_inputs.hpp — the declared media of an expanded MiniMax H3
// video operation, checked before anything is read.
//
// An expanded operation names its model and task in its id; its request
// declares media bindings ({"field", "kind"}) in the order the provider
// manifest lists them: fixed frames and a target audio track, or, for the
// reference task, numbered references of one kind or ordered conditions.
// These checks hold the bindings to the reviewed route's input schema (the
// fal profiles document) and to the native limits, and hold the reviewed
// byte and time limits to their ranges; `read_expanded_prepared_media`
// re-verifies a prepared MP4 or WAV before it is uploaded.
//
// Every refusal is a ValueError with a fixed message. Pure apart from the
// read-back; any thread may call these.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json_text.hpp"

namespace tessary::providers {
class FalProfiles;
}  // namespace tessary::providers

namespace tessary::managed {

class ManagedInputs;

// One declared input: its field and its kind ("image", "video", "audio").
struct ExpandedBinding {
  std::string field;
  std::string kind;
  bool operator==(const ExpandedBinding&) const = default;
};

// The model ("minimax-h3", "minimax-h3-max", "minimax-h3-max-turbo") and
// task ("text-to-video", "image-to-video", "reference-to-video") an expanded
// operation id names; the whole id must match. ValueError "Unsupported
// expanded video operation.".
std::pair<std::string, std::string> expanded_operation(std::string_view operation_id);

// The bindings, checked against the route of `model` and `task` in
// `profiles` and the native limits: "Unsupported expanded video
// model.", "Invalid expanded media bindings.", "Invalid expanded media
// binding.", "Invalid expanded media kind.", "Invalid expanded reference
// field.", "Invalid expanded reference kind.", "Invalid expanded reference
// order.", "Invalid expanded condition order.", "Expanded media exceeds the
// native reference limits.", "The required expanded media input is
// missing.".
std::vector<ExpandedBinding> check_expanded_media_bindings(const providers::FalProfiles& profiles,
                                                           std::string_view model, std::string_view task,
                                                           const core::Json& bindings);

// The reviewed limits: a per-file limit of 1 to 16,777,216 bytes, an
// aggregate one of 1 to 33,538,048 and a time limit of 1 to 300 seconds, each
// an integer (a boolean is not); ValueError "Invalid reviewed expanded input
// limits.".
void check_expanded_limits(const core::Json& byte_limit, const core::Json& aggregate_byte_limit,
                           const core::Json& timeout_seconds);

// The path of a verified prepared file: images through
// `ManagedInputs::read_prepared_input`; "video/mp4" and "audio/wav" read
// (at most their parser's limit plus one byte), digested and parsed.
// ValueError "Invalid prepared media identity.", "Unsafe prepared input
// path.", "The prepared media changed. Prepare it again before quoting.",
// the parsers' refusal; FileNotFoundError for a missing file.
std::filesystem::path read_expanded_prepared_media(const ManagedInputs& inputs, const std::filesystem::path& cache,
                                                   std::string_view digest, std::string_view content_type);

}  // namespace tessary::managed
