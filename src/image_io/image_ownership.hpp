// image_ownership.hpp — the one walk that says which stored images a
// document owns.
//
// Nothing in the image store is reference-counted: every owner (saved
// versions, assets, projects, drafts) reports the images it needs by walking
// its documents for "content_sha256" members. Only a mapping's
// "content_sha256" text of exactly 64 lowercase hex digits counts; a
// digest-shaped text under any other key (a prompt, a path) protects nothing.
// The walk uses an explicit work list, so any nesting depth is safe. Pure:
// any thread.
#pragma once

#include <set>
#include <string>

#include "core/json_text.hpp"

namespace tessary::core {
class Value;
}

namespace tessary::image_io {

// Documents: mappings and arrays.
std::set<std::string> referenced_image_hashes(const core::Json& value);
// Decoded values: mappings (also frozen), lists and tuples, and records
// (an image handle or any other), whose own `content_sha256` field counts
// like a mapping's member and whose every field is visited.
std::set<std::string> referenced_image_hashes(const core::Value& value);

}  // namespace tessary::image_io
