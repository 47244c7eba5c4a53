// batch_media.hpp — the Folder Input node (`batch_media`).
//
// Folder Input turns a saved inventory of media files, and any images and
// videos wired into it, into two lists, one of images and one of videos, so
// that every downstream node runs once per selected item. The inspector
// links a live folder or adds files, unticks items and reorders the rest;
// the node only reads the saved inventory (`images`), the exclusions
// (`excluded_ids`) and the order (`item_order`). Connected items are named
// by the keys the executor writes into `connected_image_keys` and
// `connected_video_keys` before the node runs.
//
// `batch_outputs` serves the handler (with a node context: images through
// the run's image store, ffprobe from the run's tool lookup) and the
// executor's estimate (without one: images from their fingerprint and
// header, ffprobe from the same tool lookup the service injects). Video
// probes are remembered process-wide for the 256 most recently used (path,
// size, modification time, ffprobe) combinations, so an unchanged file is
// probed once; ffprobe never runs under that memory's lock.
//
// Any thread may call these functions.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "executor/node_context.hpp"
#include "graph/node_definition.hpp"

namespace tessary::nodes {

graph::NodeDefinitionPtr batch_media_definition();

// The inventory: entries of `images` as objects with a "path" (a text entry
// becomes {"path": text}); entries that are neither text nor an object with
// a non-empty "path" text are dropped.
std::vector<core::Value> inventory(const core::Mapping& params);

// "image", "video" or empty: the item's own non-empty "kind", else the media
// kind of its path's extension.
std::string item_kind(const core::Value& item);

// The selected items in order (see the header comment): the inventory (or an
// input `folder` value's items), then the connected images and clips, less
// the excluded keys, ordered by `item_order` (unlisted items after the
// listed ones, keeping their order).
std::vector<core::Value> selected_items(const core::Mapping& params, const core::Mapping& inputs);

// {"image": the images, "video": the clips} of the selected items.
core::Value batch_outputs(const core::Mapping& params, const core::Mapping& inputs,
                          graph::NodeContext* context = nullptr);

// The source fingerprints of every inventory item's path (excluded items and
// items of unknown kind included); none when the inputs carry a `folder`.
std::vector<std::string> media_asset_hashes(const core::Mapping& params, const core::Mapping& inputs);

core::Value batch_media_handler(graph::NodeContext& context, const core::Mapping& params, const core::Mapping& inputs);

// How many times ffprobe ran through the process-wide probe memory, and how
// many entries it holds.
std::size_t batch_media_probes_run();
std::size_t batch_media_probes_remembered();

}  // namespace tessary::nodes
