// compositor_nodes.hpp — the Compositor and Scribble nodes.
//
// Both are plug-in types the application builds in (`plugin.compositor.
// compositor`, `plugin.scribble.scribble`): the plug-in interface passes JSON
// only, so their declarations and handlers live here and are registered with
// the catalogue, before the plug-in folders are read; a profile plug-in of
// the same namespace then fails to load as a duplicate.
//
// The Compositor takes any number of wired images and texts, binds them to
// the layers of the composition in its `state` parameter (by stored digest,
// then by position from the top of the stack, then what is left; layers that
// name one graph edge share its image), loads linked files and durable copies
// of wired images, rasterises text and colour layers and renders the result
// through `creative::render_composite`. Sources that cannot be had are left
// out and counted in one warning. Scribble is one paint layer over a white
// canvas, or over the connected image at its size. Results are 8-bit sRGB
// without a profile, flagged as having alpha when any pixel is not opaque.
//
// Versions name the code of every compositor component (rendering, text,
// paint, storyboards, these handlers), so a result cached by older code is
// never served. The handlers keep no state; any item thread may run them.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_text.hpp"
#include "core/value.hpp"
#include "creative/compositor_state.hpp"
#include "executor/node_context.hpp"
#include "graph/node_definition.hpp"
#include "image_io/image_result.hpp"

namespace tessary::image_io {
class SourceFingerprints;
}

namespace tessary::nodes {

inline constexpr std::string_view COMPOSITOR_TYPE = "plugin.compositor.compositor";
inline constexpr std::string_view SCRIBBLE_TYPE = "plugin.scribble.scribble";
// The Scribble drawing's paint layer.
inline constexpr std::string_view PAINT_ID = "scribble-paint";

graph::NodeDefinitionPtr compositor_definition();
graph::NodeDefinitionPtr scribble_definition();

// "plugin-<64-hex identity of the compositor code>-6-paint-<16 hex>-
// storyboard-<16 hex>"; Scribble's carries "1-" before the "6".
std::string compositor_version();
std::string scribble_version();

// The Scribble node's parameter default: a 1024-square white canvas with one
// empty paint layer.
const core::Json& SCRIBBLE_DEFAULT_STATE();

struct LayerBinding {
  std::map<std::string, image_io::ImageResult> images;  // layer id -> image
  std::vector<std::string> unresolved;                  // wired layer ids without one, in stack order
};

// Binds incoming images to the wired layers (image layers and alpha-convert
// adjustments whose source is not a linked file). TypeError "Every
// Compositor input must be an image" for any other value.
LayerBinding bind_wired_layers(const creative::CompositorState& state, const core::Json& sources,
                               const std::vector<core::Value>& incoming);

struct TextBinding {
  std::map<std::string, std::string> texts;  // layer id -> text
  std::vector<std::string> unresolved;
};

// Input-driven text layers take the incoming texts in stack order. TypeError
// "Every Compositor text input must be text" for any other value.
TextBinding bind_wired_texts(const creative::CompositorState& state, const std::vector<core::Value>& incoming);

// What keying reads of one entry of the `sources` side table of the `state`
// parameter.
struct SourceEntryKey {
  bool linked = false;  // its "kind" is "linked"
  std::string path;     // its "path" when that is text
  // A video shot's "video" "path": the entry's "video" holds it as text,
  // with a "poster_path" equal to the entry's own "path".
  std::optional<std::string> video_path;
};

// The entries of the `sources` table in stored order (none when there is
// none), read where they lie when the state is a mapping, which is how
// keying before each cache lookup gets them: only what keying needs is
// copied. Raises what converting the table to JSON would.
std::vector<SourceEntryKey> compositor_source_keys(const core::Mapping& params);

// The source fingerprints of the state's linked files, in stored order; a
// missing file raises (the node cannot be keyed without it).
std::vector<std::string> compositor_asset_hashes(const core::Mapping& params, const core::Mapping& inputs);
// The same from the table's entries, each folder resolved once in
// `fingerprints`.
std::vector<std::string> linked_source_fingerprints(const std::vector<SourceEntryKey>& entries,
                                                    image_io::SourceFingerprints& fingerprints);

core::Value compositor_handler(graph::NodeContext& context, const core::Mapping& params, const core::Mapping& inputs);
core::Value scribble_handler(graph::NodeContext& context, const core::Mapping& params, const core::Mapping& inputs);

}  // namespace tessary::nodes
