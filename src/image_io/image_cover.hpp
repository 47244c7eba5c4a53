// image_cover.hpp — the small persisted form of an image shown as the cover of
// a saved workflow, a project or a reusable asset.
//
// A cover descriptor is a JSON object with, in this order and each only when
// present: "path" (required), "content_sha256", "width", "height",
// "bit_depth", "source_size", "source_mtime_ns", "has_alpha", "uses_alpha",
// "lossless", "space", "name", "provider_format", "icc_path". Covers come back
// from files the user can edit, so `image_cover` rebuilds one member by member
// from whatever it is given: the path must be a local file path (never a URL,
// a data or blob address or an API route), the digest 64 lowercase hex, the
// numbers non-negative integers; flags become booleans, texts are trimmed and
// cut, and every other member is dropped. The file itself is not looked at.
//
// `optional_image_cover` turns every refusal into "no cover", so that a
// missing or damaged old cover never hides the document that carries it.
// Pure functions: any thread.
#pragma once

#include <optional>

#include <nlohmann/json_fwd.hpp>

namespace tessary::image_io {

// A clean cover descriptor, or ValueError "Cover must be an image descriptor",
// "Cover requires an existing local image", "Cover image identity is invalid"
// or "Cover image metadata is invalid".
nlohmann::ordered_json image_cover(const nlohmann::ordered_json& value);

// Nothing for a null value and for any value `image_cover` refuses.
std::optional<nlohmann::ordered_json> optional_image_cover(const nlohmann::ordered_json& value);

}  // namespace tessary::image_io
