/*
 * Composes layers into one stored image for two graph nodes: a compositor with many wired inputs
 * and a drawing canvas with at most one. Each run reads the `state` parameter as a document,
 * gathers decoded pixels by layer id in a `LoadedSources`, renders and persists. The compositor
 * first matches wired images and texts to layers, falls back on files named in the document's
 * `sources`, and weighs the work before a tile is drawn. The renderer is given plain pointers, so
 * the gathered pixels must stay alive until it returns. The files a composition links to are
 * fingerprinted separately, from the same parameter and without rendering.
 */
#include "nodes/compositor_nodes.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/implementation_identity.hpp"
#include "core/json_members.hpp"
#include "core/value_json.hpp"
#include "core/value_shapes.hpp"
#include "creative/compositor_render.hpp"
#include "creative/paint_document.hpp"
#include "creative/paint_raster.hpp"
#include "creative/storyboard_document.hpp"
#include "creative/text_layers.hpp"
#include "graph/storyboard_ports.hpp"
#include "image_io/image_store.hpp"
#include "image_io/pixel_array.hpp"
#include "image_io/source_fingerprints.hpp"
#include "nodes/handler_support.hpp"
#include "nodes/node_builder.hpp"
#include "plugin_host/plugin_loader.hpp"

namespace tessary::nodes {

using core::Json;
using core::Value;
using creative::CompositorState;
using creative::Layer;
using image_io::ImageResult;
using image_io::PixelArray;

namespace {

// Picks storyboard keys out of both the saved `text_inputs` and the live inputs, so the two must
// share this prefix.
constexpr std::string_view STORYBOARD_PREFIX = "storyboard.";
// Used both as a layer's id and as the key of its pixels in `scribble_handler`; the two must be
// equal for the renderer to pair them.
constexpr std::string_view BACKGROUND_ID = "scribble-background";

// The identity of everything a composition's pixels depend on.
std::string compositor_identity() {
  static const std::string identity = core::module_implementation_digest({"compositor"}, 64);
  return identity;
}

// The fingerprints of the paint and storyboard code are part of the text, so a change in either
// gives both nodes a new version even if the "compositor" digest stays the same.
std::string declared_version() {
  return "6-paint-" + creative::paint_implementation_fingerprint() + "-storyboard-" +
         creative::storyboard_implementation_fingerprint();
}

// The `state` parameter as a document; null when absent, null or empty.
Json state_document(const core::Mapping& params) {
  // Null tells the handlers to use their default state. A document that is not an object, such as
  // a list, is passed on as it is, so that the caller refuses it instead of quietly replacing it.
  const Value* value = params.find("state");
  if (value == nullptr || value->is_null()) return nullptr;
  Json document = core::json_ready(*value);
  if (document.is_object() && document.empty()) return nullptr;
  return document;
}

// Returns a reference into `document`, which must outlive it. The static empty object gives the
// fallback an equally lasting address, so callers can iterate or search without a null check.
const Json& sources_of(const Json& document) {
  static const Json none = Json::object();
  if (!document.is_object()) return none;
  const auto found = document.find("sources");
  return found != document.end() && found->is_object() ? *found : none;
}

// A layer's source entry when it is an object.
const Json* entry_of(const Json& sources, std::string_view id) {
  const auto* found = core::find_member(sources, id);
  return found != nullptr && found->is_object() ? &*found : nullptr;
}

// A null entry, a missing key and a value that is not text all give an empty string, so callers
// need one test for "nothing usable".
std::string entry_text(const Json* entry, std::string_view key) {
  if (entry == nullptr) return {};
  const auto found = entry->find(std::string(key));
  return found != entry->end() && found->is_string() ? found->get<std::string>() : std::string();
}

// Only a real boolean true mutes an entry; the number 1 or the text "true" does not.
bool muted(const Json* entry) {
  if (entry == nullptr) return false;
  const auto found = entry->find("muted_unavailable");
  return found != entry->end() && found->is_boolean() && found->get<bool>();
}

bool linked(const Json* entry) { return entry_text(entry, "kind") == "linked"; }

// The type decides whether an adjustment layer takes a wired image: `bind_wired_layers` lets in
// "alpha_convert" alone, so a missing or malformed type falls on the side that takes none.
std::string adjustment_type(const Layer& layer) {
  if (!layer.adjustment || !layer.adjustment->is_object()) return "color_correction";
  const auto found = layer.adjustment->find("type");
  return found != layer.adjustment->end() && found->is_string() ? found->get<std::string>() : "color_correction";
}

// The values of a port that carries an ordered list: none, the list's items,
// or one value as a list of one; `refusal` for anything else.
std::vector<Value> ordered_values(const core::Mapping& inputs, std::string_view port, bool single(const Value&),
                                  std::string_view refusal) {
  // The items of a list are not checked here. `bind_wired_layers` and `bind_wired_texts` check
  // each one before they bind anything.
  const Value* value = inputs.find(port);
  if (value == nullptr || value->is_null()) return {};
  if (const std::vector<Value>* items = core::list_items(*value)) return *items;
  if (single(*value)) return {*value};
  throw TypeError(std::string(refusal));
}

bool is_text_value(const Value& value) { return value.is_text(); }
bool is_image_value(const Value& value) { return image_io::is_image_result(value); }

// Keeps the ids distinct, so the size of the list is the number of skipped layers even when
// several steps report the same one.
void add_once(std::vector<std::string>& ids, const std::string& id) {
  if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
}

// Expects four 8-bit samples per pixel with no gaps between rows: pixel 2 has its alpha at byte 4
// * 2 + 3 = 11. It stops at the first alpha below 255, so a fully opaque image is the one that
// costs a whole pass.
bool any_translucent(const PixelArray& pixels) {
  const std::size_t count = static_cast<std::size_t>(pixels.height()) * pixels.width();
  const std::uint8_t* data = pixels.data();
  for (std::size_t p = 0; p < count; ++p) {
    if (data[4 * p + 3] != 255) return true;
  }
  return false;
}

// The alpha flag comes from the rendered pixels, not from the inputs: translucent layers over an
// opaque background still give an image marked as opaque.
Value persisted(const graph::NodeContext& context, const PixelArray& pixels, std::string name) {
  return context.services()
      .image_store
      .persist(pixels,
               image_io::PersistOptions{
                   .space = "srgb", .icc = std::nullopt, .has_alpha = any_translucent(pixels), .name = std::move(name)})
      .to_value();
}

// The callback holds a reference to the context, so it must not be kept beyond the handler call
// that made it.
creative::CancelCheck cancel_check(const graph::NodeContext& context) {
  return [&context] { context.check_cancelled(); };
}

// Decoded pixels kept alive for one render, and the map the renderer reads.
struct LoadedSources {
  // Shared ownership keeps each array alive whatever happens to the store's own copy. The
  // transparent comparator allows lookups by string view.
  std::map<std::string, std::shared_ptr<const PixelArray>, std::less<>> pixels;
  // The pointers borrow from `pixels`: erasing or replacing an entry after this call can leave one
  // dangling, so take the view once the map is final.
  creative::LayerSources view() const {
    creative::LayerSources out;
    for (const auto& [id, array] : pixels) out.emplace(id, array.get());
    return out;
  }
};

// Both nodes read their `state` parameter as a composition: its paint and
// mask documents' limits are held before the graph's values are built.
void state_param_limits(const Json& params) {
  if (const Json* state = core::find_member(params, "state")) creative::check_state_limits(*state);
}

// Refuses a render whose work passes the bound the editor's previews keep
// (creative::MAX_RENDER_OPERATIONS, one text tile at most
// creative::MAX_TEXT_TILE_BYTES), weighed from the state and the text tiles'
// wrapped lines before any tile is drawn or pixel placed.
template <typename ContentOf>
void admit_render_work(const CompositorState& state, const std::set<std::string>& unresolved_texts,
                       ContentOf&& content_of) {
  // Both formatters round up, so a need slightly above a whole number does not read as that
  // number: 3 MB plus one byte is shown as 4 MB.
  const auto megabytes = [](double bytes) {
    return std::to_string(static_cast<std::int64_t>(std::ceil(bytes / 1048576.0)));
  };
  const auto millions = [](double operations) {
    return std::to_string(static_cast<std::int64_t>(std::ceil(operations / 1e6)));
  };
  // Kept as a double, so large sizes add up without integer overflow.
  double tile_operations = 0.0;
  for (const Layer& layer : state.layers) {
    // Hidden and fully transparent text adds no tile cost, and neither does text whose wired
    // content did not arrive, since `compositor_handler` draws no tile for it.
    if (layer.kind != "text" || !layer.visible || layer.opacity <= 0.0) continue;
    if (unresolved_texts.count(layer.layer_id) != 0) continue;
    // Works on a copy, because the state must keep its authored text while the size is predicted
    // from the wired text that will really be drawn.
    creative::TextSettings text = layer.text;
    if (std::optional<std::string> content = content_of(layer)) text.content = std::move(*content);
    const creative::TextTileSize size = creative::predicted_text_tile_size(text, state.width, state.height);
    // Each side is converted before multiplying, so the product cannot overflow. At four bytes per
    // pixel a 1000 by 500 tile needs 2,000,000 bytes, which a message would show as 2 MB.
    const double tile_pixels = static_cast<double>(size.width) * static_cast<double>(size.height);
    if (tile_pixels * 4.0 > static_cast<double>(creative::MAX_TEXT_TILE_BYTES)) {
      throw ValueError("The Compositor needs " + megabytes(tile_pixels * 4.0) + " MB for the text of layer " +
                       layer.layer_id + ", above the safe " +
                       megabytes(static_cast<double>(creative::MAX_TEXT_TILE_BYTES)) +
                       " MB for one text layer. Shorten its text or reduce its font size.");
    }
    tile_operations += creative::TEXT_TILE_OPERATIONS_PER_PIXEL * tile_pixels;
  }
  // The tiles' cost is added to the estimate for the state, and the sum is held to one bound. A
  // render exactly at the bound is admitted.
  const double operations = creative::estimate_render_cost(state).operations + tile_operations;
  if (operations > creative::MAX_RENDER_OPERATIONS) {
    throw ValueError("The Compositor needs about " + millions(operations) +
                     " million pixel operations, above the safe " + millions(creative::MAX_RENDER_OPERATIONS) +
                     " million for one render. Hide or merge layers, reduce glow, shadow and brush sizes, or reduce "
                     "the canvas size.");
  }
}

}  // namespace

std::string compositor_version() { return plugin_host::plugin_version(compositor_identity(), declared_version()); }

// The "1-" prefix keeps this version apart from the Compositor's, although both rest on the same
// code identity and fingerprints.
std::string scribble_version() { return plugin_host::plugin_version(compositor_identity(), "1-" + declared_version()); }

// `scribble_handler` takes its fallback paint document from the first layer here, so the paint
// layer must stay at index 0. The static object lets the definition and the handler share one
// instance by reference.
const Json& SCRIBBLE_DEFAULT_STATE() {
  static const Json state = {
      {"version", 5},
      {"canvas", {{"width", 1024}, {"height", 1024}, {"explicit", true}, {"background", {255, 255, 255, 255}}}},
      {"layers", Json::array({{{"layer_id", PAINT_ID},
                               {"kind", "paint"},
                               {"name", "Drawing"},
                               {"paint", {{"width", 1024}, {"height", 1024}, {"strokes", Json::array()}}},
                               {"x", 0.5},
                               {"y", 0.5},
                               {"scale", 1},
                               {"stretch", 1},
                               {"opacity", 1},
                               {"rotation", 0},
                               {"blend_mode", "normal"},
                               {"visible", true}}})},
      {"sources", Json::object()}};
  return state;
}

// Matches images to layers in three passes: by content, by position from the top, then leftovers.
// An image is used once, except by layers on the same edge, which share it. Layers left without an
// image are returned as unresolved, and surplus images are dropped without an error.
LayerBinding bind_wired_layers(const CompositorState& state, const Json& sources, const std::vector<Value>& incoming) {
  std::vector<ImageResult> images;
  images.reserve(incoming.size());
  for (const Value& value : incoming) {
    if (!image_io::is_image_result(value)) throw TypeError("Every Compositor input must be an image");
    images.push_back(ImageResult::from_value(value));
  }

  // Linked layers read their own file, so they are left out here; otherwise one would use up an
  // image meant for a wired layer and shift the matches by position.
  std::vector<const Layer*> wired;
  for (const Layer& layer : state.layers) {
    const bool takes_image =
        layer.kind == "image" || (layer.kind == "adjustment" && adjustment_type(layer) == "alpha_convert");
    if (takes_image && !linked(entry_of(sources, layer.layer_id))) wired.push_back(&layer);
  }

  // Layers fed by one edge share the image of the first of them.
  std::vector<const Layer*> binding;
  // Maps a layer to the earlier layer on its edge. Only that earlier layer takes part in the
  // matching, so one wire feeding two layers uses up one image rather than two.
  std::map<std::string, std::string> alias_of;
  std::map<std::string, std::string> first_on_edge;
  for (const Layer* layer : wired) {
    const std::string edge = entry_text(entry_of(sources, layer->layer_id), "edge_id");
    if (!edge.empty()) {
      // `emplace` leaves an existing entry alone: if layers A and B both name edge e1, B's attempt
      // fails and returns A's id, which becomes B's alias target. A layer without an edge id is
      // always matched on its own.
      const auto [seen, fresh] = first_on_edge.emplace(edge, layer->layer_id);
      if (!fresh) {
        alias_of[layer->layer_id] = seen->second;
        continue;
      }
    }
    binding.push_back(layer);
  }

  LayerBinding out;
  std::vector<bool> used(images.size(), false);
  // The result and the `used` flag must change together, since the later passes rely on both to
  // avoid giving an image out twice.
  const auto bind = [&](const Layer* layer, std::size_t image) {
    out.images.emplace(layer->layer_id, images[image]);
    used[image] = true;
  };
  const auto bound = [&](const Layer* layer) { return out.images.count(layer->layer_id) != 0; };

  // Content goes first so that a layer keeps its picture when wires are reordered. The digest in
  // the source entry outranks the layer's own `source`. Two layers that want the same content need
  // two matching images, as a used one is passed over.
  for (const Layer* layer : binding) {
    std::string wanted = entry_text(entry_of(sources, layer->layer_id), "content_sha256");
    if (wanted.empty()) wanted = layer->source;
    if (wanted.empty()) continue;
    for (std::size_t i = 0; i < images.size(); ++i) {
      if (!used[i] && images[i].content_sha256 == wanted) {
        bind(layer, i);
        break;
      }
    }
  }
  // By position: the topmost wired layer with the first image, and so on.
  for (std::size_t i = 0; i < binding.size() && i < images.size(); ++i) {
    // Layers are stored from bottom to top, so the index runs backwards: with three layers, image
    // 0 goes to index 2 and image 2 to index 0.
    const Layer* layer = binding[binding.size() - 1 - i];
    // A pair is skipped when either side is already taken, without shifting the pairs after it.
    // What this leaves over is settled by the next pass.
    if (!bound(layer) && !used[i]) bind(layer, i);
  }
  // Leftovers: unbound layers from the top with unused images in order.
  std::size_t next = 0;
  // Take layers A below B and two images, with A matched to image 0 by content. Position pairs B
  // with image 0, which is used, and A with image 1, but A is bound. Here B is the first unbound
  // layer from the top and gets image 1.
  for (auto layer = binding.rbegin(); layer != binding.rend(); ++layer) {
    if (bound(*layer)) continue;
    while (next < images.size() && used[next]) ++next;
    if (next == images.size()) break;
    bind(*layer, next);
  }
  // Runs after all three passes, when each target has its final image. If the target got none, the
  // alias stays unbound too.
  for (const auto& [alias, target] : alias_of) {
    const auto found = out.images.find(target);
    if (found != out.images.end()) out.images.emplace(alias, found->second);
  }
  // Goes through `wired` rather than `binding`, so that aliases without an image are reported as
  // well.
  for (const Layer* layer : wired) {
    if (!bound(layer)) out.unresolved.push_back(layer->layer_id);
  }
  return out;
}

// Texts go to input-driven layers from the bottom up, the opposite of the positional order for
// images. With two such layers and one text, the lower layer gets it and the upper one is
// unresolved. Surplus texts are ignored.
TextBinding bind_wired_texts(const CompositorState& state, const std::vector<Value>& incoming) {
  for (const Value& value : incoming) {
    if (!value.is_text()) throw TypeError("Every Compositor text input must be text");
  }
  TextBinding out;
  std::size_t next = 0;
  for (const Layer& layer : state.layers) {
    if (layer.kind != "text" || !layer.text.input_driven) continue;
    if (next < incoming.size()) {
      out.texts.emplace(layer.layer_id, incoming[next++].as_text());
    } else {
      out.unresolved.push_back(layer.layer_id);
    }
  }
  return out;
}

namespace {

const Value* text_member(const core::Pairs& entry, std::string_view key) {
  const Value* found = core::find_member(entry, key);
  return found != nullptr && found->is_text() ? found : nullptr;
}

// Reads an entry straight from graph values. The overload below applies the same rules to JSON,
// and the two must agree, or the keys would depend on the form in which the state arrived.
SourceEntryKey entry_key(const core::Pairs& entry) {
  SourceEntryKey key;
  const Value* kind = text_member(entry, "kind");
  key.linked = kind != nullptr && kind->as_text() == "linked";
  const Value* path = text_member(entry, "path");
  if (path != nullptr) key.path = path->as_text();
  const Value* video = core::find_member(entry, "video");
  const core::Pairs* video_pairs = video != nullptr ? core::object_pairs(*video) : nullptr;
  // The video counts only when its poster is the very picture the entry points to. With path
  // "a.png" and poster "a.png" the video's path is recorded; with poster "b.png" it stays empty.
  if (video_pairs != nullptr && path != nullptr) {
    const Value* video_path = text_member(*video_pairs, "path");
    const Value* poster = text_member(*video_pairs, "poster_path");
    if (video_path != nullptr && poster != nullptr && poster->as_text() == path->as_text()) {
      key.video_path = video_path->as_text();
    }
  }
  return key;
}

SourceEntryKey entry_key(const Json& entry) {
  SourceEntryKey key;
  key.linked = linked(&entry);
  key.path = entry_text(&entry, "path");
  const auto video = entry.find("video");
  const auto path = entry.find("path");
  if (video != entry.end() && video->is_object() && path != entry.end() && path->is_string()) {
    const auto video_path = video->find("path");
    const auto poster = video->find("poster_path");
    // Comparing whole JSON values is enough here: `path` is known to be text, so an equal poster
    // must be text too.
    if (video_path != video->end() && video_path->is_string() && poster != video->end() && *poster == *path) {
      key.video_path = video_path->get<std::string>();
    }
  }
  return key;
}

}  // namespace

// Has two routes to the same keys. A state held as a mapping is read in place, without copying its
// layers and strokes into JSON; other forms are converted first. Entries that are not objects are
// skipped on both.
std::vector<SourceEntryKey> compositor_source_keys(const core::Mapping& params) {
  std::vector<SourceEntryKey> keys;
  const Value* state = params.find("state");
  if (state == nullptr || state->is_null()) return keys;
  if (state->kind() == Value::Kind::Mapping) {
    const Value* sources = state->as_mapping().find("sources");
    if (sources == nullptr) return keys;
    // This route bypasses `json_ready`, so the sources get their own check; the rest of the state
    // is not looked at.
    core::check_json_ready(*sources);
    const core::Pairs* entries = core::object_pairs(*sources);
    if (entries == nullptr) return keys;
    for (const auto& [id, entry] : *entries) {
      if (const core::Pairs* fields = core::object_pairs(entry)) keys.push_back(entry_key(*fields));
    }
    return keys;
  }
  const Json document = state_document(params);
  for (const auto& [id, entry] : sources_of(document).items()) {
    if (entry.is_object()) keys.push_back(entry_key(entry));
  }
  return keys;
}

// Gives one digest for each linked entry with a path, in entry order, with repeats kept. The
// caller owns `fingerprints`, so its folder lookups can be shared over several calls.
std::vector<std::string> linked_source_fingerprints(const std::vector<SourceEntryKey>& entries,
                                                    image_io::SourceFingerprints& fingerprints) {
  std::vector<std::string> out;
  for (const SourceEntryKey& entry : entries) {
    if (entry.linked && !entry.path.empty()) out.push_back(fingerprints.digest_of(entry.path));
  }
  return out;
}

// The parameters hold only the path of a linked file, so its fingerprint is what can tell an
// edited file from the old one. Wired inputs play no part.
std::vector<std::string> compositor_asset_hashes(const core::Mapping& params, const core::Mapping&) {
  // Linked files mostly share a folder or two, each resolved once.
  image_io::SourceFingerprints fingerprints;
  return linked_source_fingerprints(compositor_source_keys(params), fingerprints);
}

// The order matters: wired images are bound first, then storyboard images, then files fill the
// gaps or replace them. Only then is it known which layers are skipped and which tiles will be
// drawn.
Value compositor_handler(graph::NodeContext& context, const core::Mapping& params, const core::Mapping& inputs) {
  Json document = state_document(params);
  if (document.is_null()) document = creative::DEFAULT_STATE();
  const CompositorState state = CompositorState::from_dict(document);
  // Refers into `document`, which must therefore not be reassigned from here on.
  const Json& sources = sources_of(document);
  const image_io::ImageStore& store = context.services().image_store;
  const int width = static_cast<int>(state.width);
  const int height = static_cast<int>(state.height);

  const std::vector<Value> images =
      ordered_values(inputs, "images", is_image_value, "Compositor image inputs must be an ordered collection");
  const LayerBinding layers = bind_wired_layers(state, sources, images);
  const std::vector<Value> texts =
      ordered_values(inputs, "texts", is_text_value, "Compositor text inputs must be an ordered collection");
  const TextBinding text_layers = bind_wired_texts(state, texts);

  LoadedSources loaded;
  for (const auto& [id, image] : layers.images) {
    context.check_cancelled();
    loaded.pixels.emplace(id, store.shared_pixels(image));
  }
  // Starts with the layers that found no wired value. The file step below takes an id out again
  // when its file loads, so the warning must wait until after it.
  std::vector<std::string> skipped;
  for (const std::string& id : layers.unresolved) add_once(skipped, id);
  for (const std::string& id : text_layers.unresolved) add_once(skipped, id);

  const std::vector<std::string> shot_keys = creative::storyboard_image_keys(state);
  for (const std::string& key : shot_keys) {
    const Json* entry = entry_of(sources, key);
    // Muted and linked keys ignore their wire: the first are to stay empty and the second are read
    // from their file below.
    if (muted(entry) || linked(entry)) continue;
    const Value* value = inputs.find(key);
    if (value != nullptr && image_io::is_image_result(*value)) {
      loaded.pixels.insert_or_assign(key, store.shared_pixels(ImageResult::from_value(*value)));
    }
  }

  // Durable sources: linked files, and the kept copies of wired images that
  // did not arrive.
  std::vector<std::string> durable_ids;
  for (const Layer& layer : state.layers) durable_ids.push_back(layer.layer_id);
  durable_ids.insert(durable_ids.end(), shot_keys.begin(), shot_keys.end());
  for (const std::string& id : durable_ids) {
    // A wired layer with no source entry has nothing to fall back on, so it stays in `skipped` if
    // it was put there.
    const Json* entry = entry_of(sources, id);
    if (entry == nullptr || muted(entry)) continue;
    const std::string kind = entry_text(entry, "kind");
    // A linked file is always loaded and replaces what is under its id. The kept copy of a wired
    // input is used only when no live pixels arrived, so it cannot hide a newer image.
    if (!(kind == "linked" || (kind == "input" && loaded.pixels.count(id) == 0))) continue;
    const std::string path = entry_text(entry, "path");
    if (path.empty()) {
      add_once(skipped, id);
      continue;
    }
    // Checked outside the try block, so a cancelled run ends here and is not mistaken for an
    // unreadable file.
    context.check_cancelled();
    try {
      const ImageResult handle = store.reference(path, entry_text(entry, "name"));
      // Decoding comes before the id leaves `skipped`: if either store call throws, the layer is
      // still reported. An OSError or ValueError costs only this layer, while other errors end the
      // run.
      loaded.pixels.insert_or_assign(id, store.shared_pixels(handle));
      skipped.erase(std::remove(skipped.begin(), skipped.end(), id), skipped.end());
    } catch (const OSError&) {
      add_once(skipped, id);
    } catch (const ValueError&) {
      add_once(skipped, id);
    }
  }

  // Text and colour tiles are drawn as the render reaches them, one alive at
  // a time, and only once the whole render's work was weighed.
  const std::set<std::string> unresolved_texts(text_layers.unresolved.begin(), text_layers.unresolved.end());
  // An empty optional means no text was wired, and the work check then weighs the layer's authored
  // content.
  const auto content_of = [&](const Layer& layer) {
    const auto bound = text_layers.texts.find(layer.layer_id);
    return bound == text_layers.texts.end() ? std::nullopt : std::optional<std::string>(bound->second);
  };
  const auto draws_tile = [&](const Layer& layer) {
    return layer.kind == "color" || (layer.kind == "text" && unresolved_texts.count(layer.layer_id) == 0);
  };
  // A drawn tile takes the place of any image bound under its layer's id.
  for (const Layer& layer : state.layers) {
    if (draws_tile(layer)) loaded.pixels.erase(layer.layer_id);
  }
  // Must come after the file step and before the render, which is where the tiles are drawn
  // through the callbacks set below.
  admit_render_work(state, unresolved_texts, content_of);

  // Fails only when there are neither pixels nor layers. A composition whose layers were all
  // skipped still renders, with the warning below.
  if (loaded.pixels.empty() && state.layers.empty()) throw ValueError("The Compositor has no usable layers");
  if (!skipped.empty()) {
    const std::string plural = skipped.size() == 1 ? "layer." : "layers.";
    emit_warning(context, "Skipped " + std::to_string(skipped.size()) + " unresolved Compositor " + plural);
  }

  // Saved texts are stored first and live ones assigned over them, so a wired text wins and a
  // saved one serves when its wire brings none.
  creative::StoryboardTexts storyboard_texts;
  if (const auto found = document.find("text_inputs"); found != document.end() && found->is_object()) {
    for (const auto& [key, entry] : found->items()) {
      if (!key.starts_with(STORYBOARD_PREFIX) || !entry.is_object()) continue;
      storyboard_texts[key] = entry_text(&entry, "text");
    }
  }
  for (const auto& [key, value] : inputs.items) {
    if (key.starts_with(STORYBOARD_PREFIX) && value.is_text()) storyboard_texts[key] = value.as_text();
  }

  // The options hold a pointer and callbacks that refer to locals of this function, so they are
  // valid only during this call.
  creative::RenderOptions options;
  options.skip_missing = true;
  options.storyboard_texts = &storyboard_texts;
  options.check_cancelled = cancel_check(context);
  options.draws_tile = draws_tile;
  options.draw_tile = [&](const Layer& layer) {
    context.check_cancelled();
    // The tile test lets through colour and text layers alone, so whatever is not a colour layer
    // here is text.
    if (layer.kind == "color") return creative::render_color_layer(layer, width, height);
    return creative::render_text_layer(layer, width, height, content_of(layer));
  };
  const PixelArray composite = creative::render_composite(state, loaded.view(), options);
  return persisted(context, composite, "composite");
}

// Builds a fresh composition of at most two layers. From the authored state it takes the canvas
// size, when no image is connected, and the first paint layer; other layers and the authored
// background are not carried over.
Value scribble_handler(graph::NodeContext& context, const core::Mapping& params, const core::Mapping& inputs) {
  Json drawing = state_document(params);
  if (drawing.is_null()) drawing = SCRIBBLE_DEFAULT_STATE();
  if (!drawing.is_object()) throw TypeError("Scribble drawing must be an object");
  std::optional<ImageResult> image;
  if (const Value* value = inputs.find("image"); value != nullptr && !value->is_null()) {
    if (!image_io::is_image_result(*value)) throw TypeError("Connect an image to the Scribble image input");
    image = ImageResult::from_value(*value);
  }
  const CompositorState authored = CompositorState::from_dict(drawing);
  const image_io::ImageStore& store = context.services().image_store;

  std::int64_t width = authored.width;
  std::int64_t height = authored.height;
  std::shared_ptr<const PixelArray> pixels;
  if (image) {
    width = image->width;
    height = image->height;
    // Without a usable recorded size, only the decoded pixels can tell the dimensions. They are
    // kept and reused below, so the image is not fetched twice.
    if (width <= 0 || height <= 0) {
      pixels = store.shared_pixels(*image);
      width = pixels->width();
      height = pixels->height();
    }
  }
  // A connected image lies on a transparent canvas, so its own transparency survives; a drawing
  // without one starts on opaque white.
  const std::array<int, 4> background = image ? std::array<int, 4>{0, 0, 0, 0} : std::array<int, 4>{255, 255, 255, 255};
  // The canvas is checked as any composition's, before pixels are read.
  CompositorState state = CompositorState::from_dict(
      {{"version", 5},
       {"canvas",
        {{"width", width},
         {"height", height},
         {"background", Json::array({background[0], background[1], background[2], background[3]})}}},
       {"layers", Json::array()}});

  Json paint = SCRIBBLE_DEFAULT_STATE()["layers"][0]["paint"];
  const auto authored_paint = std::find_if(authored.layers.begin(), authored.layers.end(),
                                           [](const Layer& layer) { return layer.kind == "paint"; });
  // A paint layer without a document leaves the empty default in place. Only the first paint layer
  // is considered.
  if (authored_paint != authored.layers.end() && authored_paint->paint) paint = *authored_paint->paint;
  // The drawing takes the final canvas size: one authored at 1024 by 1024 over a 640 by 480 image
  // becomes 640 by 480. Its strokes are not altered at this point.
  paint["width"] = width;
  paint["height"] = height;

  LoadedSources loaded;
  if (image) {
    if (!pixels) pixels = store.shared_pixels(*image);
    loaded.pixels.emplace(std::string(BACKGROUND_ID), pixels);
    // Added before the paint layer, because later layers lie on top; in the other order the image
    // would cover the strokes.
    state.layers.push_back(Layer::with_id(std::string(BACKGROUND_ID)));
  }
  Layer layer = Layer::with_id(std::string(PAINT_ID));
  layer.kind = "paint";
  layer.name = "Drawing";
  layer.paint = std::make_shared<const Json>(creative::normalize_paint(paint));
  state.layers.push_back(std::move(layer));

  creative::RenderOptions options;
  options.check_cancelled = cancel_check(context);
  const PixelArray drawn = creative::render_composite(state, loaded.view(), options);
  return persisted(context, drawn, "scribble");
}

// As a reduce node with optional ports for many values, it gets its images and texts as ordered
// lists in one run and can also run with none. The asset hasher is set here and not on Scribble,
// whose handler reads no linked files.
graph::NodeDefinitionPtr compositor_definition() {
  return NodeBuilder(COMPOSITOR_TYPE, "Compositor", "Compositor")
      .behavior(Behavior::REDUCE)
      .version(compositor_version())
      .help("Place, transform, blend, and reorder multiple images on one canvas.")
      .reactive()
      .retention(graph::CacheRetention::LATEST_TERMINAL_PER_NODE)
      .inputs({Port("images", PortType::IMAGE, "Images").optional().many(),
               Port("texts", PortType::TEXT, "Texts").optional().many()})
      .outputs({Port("image", PortType::IMAGE, "Image")})
      .params({Param::json("state", "Composition", core::value_from_json(creative::DEFAULT_STATE()))
                   .control("compositor")
                   .help("Persistent normalized layer placement, canvas dimensions, opacity, and W3C blend modes.")})
      .handler(compositor_handler)
      .set(&NodeFields::asset_hasher, graph::AssetHasher(compositor_asset_hashes))
      .set(&NodeFields::param_limits, graph::ParamLimits(state_param_limits))
      .set(&NodeFields::storyboard_inputs, graph::StoryboardInputs::IMAGE)
      .set(&NodeFields::full_size_preview, true)
      .build();
}

// It may run with nothing connected, since a blank or drawn canvas is a full result without an
// image. The port takes a single image, which matches the handler's refusal of anything else.
graph::NodeDefinitionPtr scribble_definition() {
  return NodeBuilder(SCRIBBLE_TYPE, "Scribble", "Compositor")
      .version(scribble_version())
      .help(
          "Draw directly on a white canvas or a connected image. Brush makes soft, smooth strokes; Paint makes sharp "
          "strokes. Hold Option or Alt to pick a color.")
      .reactive()
      .retention(graph::CacheRetention::LATEST_TERMINAL_PER_NODE)
      .inputs({Port("image", PortType::IMAGE, "Image").optional().single()})
      .outputs({Port("image", PortType::IMAGE, "Image")})
      .params({Param::json("state", "Drawing", core::value_from_json(SCRIBBLE_DEFAULT_STATE())).control("scribble")})
      .handler(scribble_handler)
      .set(&NodeFields::param_limits, graph::ParamLimits(state_param_limits))
      .set(&NodeFields::runs_unconnected, true)
      .build();
}

}  // namespace tessary::nodes
