/*
 * Turns the values of an executed graph into preview events, and records generated images, videos
 * and texts in the workflow's generation history. `emit_node_previews` goes through the run's
 * order and lets `Walk::publish` choose the bundled, video, 3D, image or text form for a node. A
 * generative node that may have side effects is exported first, so that its preview event can
 * describe the exported file. The history functions near the end copy the runtime's workflow,
 * change the copy and hand it back with `set_workflow_graph`; that workflow is the state which
 * exporting and publishing share.
 */
#include "server/node_previews.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "core/digest.hpp"
#include "core/error.hpp"
#include "core/path_rules.hpp"
#include "core/random_ids.hpp"
#include "core/text_rules.hpp"
#include "executor/run_services.hpp"
#include "exports/export_naming.hpp"
#include "graph/name_rules.hpp"
#include "graph/node_schema.hpp"
#include "image_io/image_store.hpp"
#include "media/file_digest_memory.hpp"
#include "nodes/export_node.hpp"
#include "server/image_descriptors.hpp"
#include "server/media_publication.hpp"
#include "server/preview_proxy.hpp"
#include "server/request_body.hpp"
#include "server/run_admission.hpp"
#include "storage/cache_keys.hpp"

namespace tessary::server {

using core::Json;
using core::Value;
using image_io::ImageResult;

namespace {

// "T" followed by three or more digits, any case.
bool is_tile_name(std::string_view name) {
  // The length of four counts the letter, so "T001" and "t1234" pass while "T12" does not.
  // `publish_generated` relies on this form when it parses the digits after the first character.
  if (name.size() < 4 || (name[0] != 'T' && name[0] != 't')) return false;
  return std::all_of(name.begin() + 1, name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The values of one output port, or null when the node or port is absent.
const std::vector<Value>* port_values(const executor::ExecutionResult& result, std::string_view node_id,
                                      std::string_view port) {
  // The pointer handed back leads into `result`, so it can be used only as long as that result
  // lives. An output that exists but holds no values gives a pointer to an empty list, which
  // callers test apart from null.
  const auto* node = result.node(node_id);
  if (node == nullptr) return nullptr;
  for (const auto& [name, values] : node->outputs) {
    if (name == port) return &values.values();
  }
  return nullptr;
}

// Looks at the front value alone: when that one is not an image the answer is empty, even if a
// later value of the port is one.
std::optional<ImageResult> first_image(const executor::ExecutionResult& result, std::string_view node_id,
                                       std::string_view port) {
  const auto* values = port_values(result, node_id, port);
  if (values == nullptr || values->empty()) return std::nullopt;
  return as_image_result(values->front());
}

// Values that are not images are skipped, so an index into this list can differ from the value's
// index in the port. With an image, a text and an image in the port, the second image comes back
// at index 1 rather than 2.
std::vector<ImageResult> all_images(const executor::ExecutionResult& result, std::string_view node_id,
                                    std::string_view port) {
  std::vector<ImageResult> images;
  if (const auto* values = port_values(result, node_id, port)) {
    for (const Value& value : *values) {
      if (auto image = as_image_result(value)) images.push_back(std::move(*image));
    }
  }
  return images;
}

// Matches text exactly, case included. A missing parameter or one of another kind counts as no
// match rather than as an error.
bool param_is(const graph::GraphNode& node, std::string_view key, std::string_view text) {
  const Value* value = node.params().find(key);
  return value != nullptr && value->is_text() && value->as_text() == text;
}

// Reads a parameter as on or off: a missing one, false, 0 and empty text are off, true, any other
// integer and any other text are on. A value of a further kind, such as a list, counts as off.
bool param_set(const graph::GraphNode& node, std::string_view key) {
  const Value* value = node.params().find(key);
  if (value == nullptr) return false;
  if (value->is_bool()) return value->as_bool();
  if (value->is_int()) return value->as_int() != 0;
  if (value->is_text()) return !value->as_text().empty();
  return false;
}

// Whether the node's saved parameters turn the preview switch on.
bool switched(const graph::GraphNode& node, const std::optional<graph::PreviewSwitch>& preview_switch) {
  if (!preview_switch) return false;
  // A switch without a value asks whether the parameter is on at all; one with a value asks
  // whether the parameter equals that text, as for one option out of several.
  if (preview_switch->value.empty()) return param_set(node, preview_switch->param);
  return param_is(node, preview_switch->param, preview_switch->value);
}

// One member per Text or Keypoints output that produced values: the value,
// or the list of them when there are several.
Json collect_text_outputs(const graph::NodeDefinition& definition, const executor::ExecutionResult& result,
                          std::string_view node_id) {
  // Ports without values get no member, so a node that produced no text leaves an empty object.
  // `publish` depends on that to tell a node with nothing to show from one with text.
  Json outputs = Json::object();
  for (const auto& port : definition.outputs()) {
    if (port.port_type() != graph::PortType::TEXT && port.port_type() != graph::PortType::KEYPOINTS) continue;
    const auto* values = port_values(result, node_id, port.name());
    if (values == nullptr || values->empty()) continue;
    if (values->size() == 1) {
      outputs[port.name()] = executor::public_data(values->front());
    } else {
      Json list = Json::array();
      for (const Value& value : *values) list.push_back(executor::public_data(value));
      outputs[port.name()] = std::move(list);
    }
  }
  return outputs;
}

// The values of the first output of `type` that has any.
const std::vector<Value>* first_filled_output(const graph::NodeDefinition& definition,
                                              const executor::ExecutionResult& result, std::string_view node_id,
                                              graph::PortType type) {
  // Ports are tried in the order the definition declares them, and one with an empty value list is
  // passed over in favour of a later port of the same type.
  for (const auto& port : definition.outputs()) {
    if (port.port_type() != type) continue;
    const auto* values = port_values(result, node_id, port.name());
    if (values != nullptr && !values->empty()) return values;
  }
  return nullptr;
}

// Asks about the declaration, not about produced values: `publish` uses it to decide whether a
// node that showed a video can have an image form as well.
bool declares_output(const graph::NodeDefinition& definition, graph::PortType type) {
  return std::any_of(definition.outputs().begin(), definition.outputs().end(),
                     [&](const auto& port) { return port.port_type() == type; });
}

// Pads to at least three digits and never cuts: 7 gives "007", 1234 stays "1234". With "T" in
// front, the result passes `is_tile_name`.
std::string three_digits(std::size_t number) {
  std::string digits = std::to_string(number);
  if (digits.size() < 3) digits.insert(0, 3 - digits.size(), '0');
  return digits;
}

// The number of items of a list or tuple value; 0 for anything else.
std::size_t public_length(const Value& value) {
  // The value is converted to its public JSON form before counting, where an object counts its
  // members just as an array counts its items.
  const Json data = executor::public_data(value);
  return data.is_array() || data.is_object() ? data.size() : 0;
}

// The first non-empty text among the text outputs.
std::optional<std::string> first_text(const Json& text_outputs) {
  // Goes one level deep, because `collect_text_outputs` stores a port with several values as an
  // array. Members that are not strings, such as structured keypoints, are passed over.
  for (const auto& [port, value] : text_outputs.items()) {
    if (value.is_string() && !value.get_ref<const std::string&>().empty()) return value.get<std::string>();
    if (value.is_array()) {
      for (const Json& item : value) {
        if (item.is_string() && !item.get_ref<const std::string&>().empty()) return item.get<std::string>();
      }
    }
  }
  return std::nullopt;
}

// Holds the inputs of one pass over a run as references and owns none of them, so it must not
// outlive the call that builds it. Its methods are const and still act on the runtime, the proxy
// index and the media services, since constness does not reach through a reference.
struct Walk {
  const graph::NodeRegistry& registry;
  const AdmittedDefinitions& definitions;
  const graph::GraphPayload& graph;
  const executor::ExecutionResult& result;
  executor::ImageRuntime& runtime;
  ProxyIndex& proxies;
  MediaServices& media;

  // A runtime without services counts as not allowed. `publish` asks this before
  // `publish_generated`, which then uses `runtime.services()` without a check of its own.
  bool side_effects_allowed() const { return runtime.services() != nullptr && runtime.services()->allow_side_effects; }

  void emit(std::string_view kind, Json data) const { runtime.emit(kind, data, Json::object()); }

  // `port` is left out of the item, not set to null, when none is given; `output_previews` does
  // this for tiles. The descriptor describes the image itself, while the URL leads to a proxy of
  // it at the asked tier.
  Json output_preview(std::optional<std::string> port, const std::string& name, const ImageResult& image,
                      std::string_view tier) const {
    Json item = Json::object();
    if (port) item["port"] = *port;
    item["name"] = name;
    item["result"] = image_descriptor(image);
    item["preview_url"] = write_image_proxy(image, runtime, proxies, name, tier);
    return item;
  }

  // Shows the first image found on the "bundled" port and stops there. The event goes out even
  // when there is none, with an empty `output_previews` list.
  void reference(const graph::GraphNode& node) const {
    Json previews = Json::array();
    if (const auto* values = port_values(result, node.node_id(), "bundled")) {
      for (const Value& value : *values) {
        if (auto image = as_image_result(value)) {
          previews.push_back(Json{{"port", "bundled"},
                                  {"name", image->name.empty() ? std::string("bundled_preview.png") : image->name},
                                  {"result", image_descriptor(*image)}});
          break;
        }
      }
    }
    emit("node_preview", Json{{"node_id", node.node_id()}, {"output_previews", std::move(previews)}});
  }

  // Collects the extra pictures beside the main preview: side previews at the "working" tier,
  // swatches and tiles as thumbnails. Numbering differs by use: the second swatch, if unnamed, has
  // the port "swatches::1" and the name "Swatch 2". The first unnamed tile is called "T001" and
  // has no port.
  Json output_previews(const graph::GraphNode& node, const graph::NodeDefinition& definition) const {
    Json items = Json::array();
    const std::string& id = node.node_id();
    auto fixed = [&](std::string_view port, std::string_view name) {
      if (auto image = first_image(result, id, port)) {
        items.push_back(output_preview(std::string(port), std::string(name), *image, "working"));
      }
    };
    for (const graph::SidePreview& side : definition.fields().side_previews) fixed(side.output, side.label);
    if (definition.fields().previews_swatches) {
      const auto swatches = all_images(result, id, "swatches");
      for (std::size_t index = 0; index < swatches.size(); ++index) {
        const ImageResult& image = swatches[index];
        const std::string name = image.name.empty() ? "Swatch " + std::to_string(index + 1) : image.name;
        items.push_back(output_preview("swatches::" + std::to_string(index), name, image, "thumbnail"));
      }
    }
    if (definition.fields().plans_tiles) {
      const auto tiles = all_images(result, id, "tiles");
      for (std::size_t index = 0; index < tiles.size(); ++index) {
        const ImageResult& image = tiles[index];
        const std::string name = image.name.empty() ? "T" + three_digits(index + 1) : image.name;
        items.push_back(output_preview(std::nullopt, name, image, "thumbnail"));
      }
    }
    return items;
  }

  // One generated image written to the output folder.
  struct Export {
    // The image as the node produced it. It stays unchanged while the file is rewritten, and gives
    // the preview its pixels and the handle its name.
    ImageResult generated;
    std::filesystem::path path;
    // The image store's reference to the exported file. Its digest is the key by which
    // `replace_generation_result` finds the history entry, so it has to match what the history
    // holds at that moment.
    ImageResult handle;
    // Zero-based position within the batch, used both to pick the before image and as
    // `batch_slot`.
    std::int64_t slot = 0;
    std::optional<ImageResult> before;
    // Stays an empty object outside a tiled batch, so merging it into an entry adds nothing.
    Json tile_fields = Json::object();
  };

  // Takes a new reference from the file at `path`, so it must be called again after the file was
  // moved or rewritten; an older handle keeps describing the earlier state. An unnamed image takes
  // the file's name.
  ImageResult handle_of(const std::filesystem::path& path, const ImageResult& generated) const {
    ImageResult handle = runtime.services()->image_store.reference(path);
    handle.name = generated.name.empty() ? path.filename().string() : generated.name;
    return handle;
  }

  // Exports every generated image, records them in the node's history and
  // answers the entries of the "node_generation" event.
  std::vector<Json> publish_generated(const graph::GraphNode& node, const graph::NodeDefinition& definition,
                                      std::vector<std::pair<Json, Json>>& published) const {
    const std::string& id = node.node_id();
    // A tiled batch: fed by a tile planner's tiles.
    std::int64_t tile_batch_size = 0;
    bool tiled = false;
    bool selected_patch = false;
    // Looks for an edge into this node that leaves a "tiles" port of a node whose definition plans
    // tiles. The first such edge decides the batch, and edges from other kinds of node are passed
    // over even if their port has that name.
    for (const auto& edge : graph.edges()) {
      if (edge.target() != id || graph::logical_port_name(edge.source_port()) != "tiles") continue;
      const graph::GraphNode* planner = nullptr;
      for (const auto& candidate : graph.nodes()) {
        if (candidate.node_id() == edge.source()) planner = &candidate;
      }
      if (planner == nullptr) continue;
      const graph::NodeDefinition* planner_type = definitions.of(*planner);
      if (planner_type == nullptr || !planner_type->fields().plans_tiles) continue;
      // A missing or non-integer count and one below 1 are read as 1, so the product is at least
      // 1. Three columns and two rows give a batch of 6.
      auto count = [&](std::string_view key) {
        const Value* value = planner->params().find(key);
        return value != nullptr && value->is_int() ? std::max<std::int64_t>(1, value->as_int()) : 1;
      };
      tiled = true;
      tile_batch_size = count("columns") * count("rows");
      // The selection may be saved as text or as a list. Both the switch and a non-empty selection
      // are needed before the run counts as a patch of an earlier batch; the switch alone starts a
      // new one.
      const Value* selected = planner->params().find("selected_tiles");
      const bool any_selected = selected != nullptr &&
                                ((selected->is_text() && !selected->as_text().empty()) || public_length(*selected) > 0);
      selected_patch = param_set(*planner, "generate_selected_only") && any_selected;
      break;
    }
    // The images of all image ports are joined into one list in declaration order. The index into
    // it is the default slot, so the second port's images continue counting where the first port's
    // end.
    std::vector<ImageResult> planned;
    for (const auto& port : definition.outputs()) {
      if (port.port_type() != graph::PortType::IMAGE) continue;
      for (auto& image : all_images(result, id, port.name())) planned.push_back(std::move(image));
    }
    if (planned.empty()) return {};
    const auto befores = node_before_images(registry, graph, result, id, node.type_id());
    const auto* record = result.node(id);
    const std::int64_t original_size = record != nullptr ? record->item_count : 0;

    nodes::ExportParams params;
    params.quality = AUTO_EXPORT_QUALITY;
    params.filename_pattern = std::string(AUTO_EXPORT_FILENAME_PATTERN);
    params.node_id = id;
    // This method emits "artifact" and "export_complete" itself in its last loop, once the paths
    // have stopped changing.
    params.emit_events = false;
    std::vector<Export> exports;
    std::int64_t highest_slot = -1;
    for (std::size_t number = 0; number < planned.size(); ++number) {
      Export item;
      item.generated = planned[number];
      item.path = nodes::export_image(runtime, item.generated, params);
      item.slot = static_cast<std::int64_t>(number);
      // A tile's name outranks its place in the list, because a run of selected tiles may return
      // only some of them: a lone "T005" belongs in slot 4, not 0. "T000" would give -1 and is
      // held at 0. A number too large for `stoll` throws, and the list position set above stays.
      if (is_tile_name(item.generated.name)) {
        try {
          item.slot = std::max<std::int64_t>(0, std::stoll(item.generated.name.substr(1)) - 1);
        } catch (const std::exception&) {
        }
      }
      highest_slot = std::max(highest_slot, item.slot);
      item.handle = handle_of(item.path, item.generated);
      exports.push_back(std::move(item));
    }
    std::string batch_id;
    if (tiled) {
      // A patch goes on with the batch selected on the node. History entries are matched by batch
      // and slot, so new tiles then take the place of the old ones in the same slots and the rest
      // of the batch stays. Without a stored batch id the patch gets a new one, like a full run.
      if (selected_patch) {
        if (auto context = generation_workflow_context(runtime, id)) {
          batch_id = text_or_empty(context->workflow["nodes"][context->node_index], "selected_batch_id");
        }
      }
      if (batch_id.empty()) batch_id = "batch-" + core::random_hex(16);
    }
    // Takes the largest of the planned grid, the run's item count and the highest slot plus one,
    // so that each slot lies inside the batch. A 3 by 2 grid with "T005" alone gives max(6, 1, 5)
    // = 6 for an item count of 1; a tile "T008" would raise it to 8.
    const std::int64_t batch_size = std::max({tile_batch_size, original_size, highest_slot + 1});
    std::vector<Json> entries;
    for (Export& item : exports) {
      const auto s = static_cast<std::size_t>(item.slot);
      // The before image is matched by slot, not by list position, so a patched tile is compared
      // with its own source. A single before image serves all results; with several, a slot beyond
      // the last has none and the entry carries null.
      if (s < befores.size()) {
        item.before = befores[s];
      } else if (befores.size() == 1) {
        item.before = befores.front();
      }
      if (tiled) {
        item.tile_fields =
            Json{{"batch_id", batch_id},
                 {"batch_slot", item.slot},
                 {"batch_size", batch_size},
                 {"tile_name", item.generated.name.empty() ? "T" + three_digits(s + 1) : item.generated.name}};
      }
      Json entry = Json{{"result", image_descriptor(item.handle)},
                        {"before_result", item.before ? image_descriptor(*item.before) : Json(nullptr)}};
      entry.update(item.tile_fields);
      entries.push_back(std::move(entry));
    }
    // The entries must be in the runtime's workflow before the loop below runs, because
    // `replace_generation_result` searches there for the digests of the handles.
    append_generation_results(runtime, id, entries);

    nodes::ExportParams rewrite;
    rewrite.quality = AUTO_EXPORT_QUALITY;
    bool settled = false;
    // The exports share one workflow, and replacing a moved file's entry changes it for the others
    // too, so one move asks for another pass over all of them. The loop ends after a pass in which
    // no path changed. It is bounded at one pass more than there are exports: two exports get at
    // most three.
    for (std::size_t pass = 0; pass < exports.size() + 1 && !settled; ++pass) {
      settled = true;
      for (Export& item : exports) {
        const std::filesystem::path moved = nodes::rewrite_export_workflow(runtime, item.generated, item.path, rewrite);
        if (moved == item.path) continue;
        settled = false;
        const ImageResult handle = handle_of(moved, item.generated);
        // The old digest has to be read from `item.handle` before the handle is replaced below,
        // otherwise the history entry could not be found.
        replace_generation_result(runtime, id, item.handle.content_sha256, image_descriptor(handle));
        item.path = moved;
        item.handle = handle;
      }
    }
    // Raised when even the last permitted pass moved a file; no "artifact" event has been sent by
    // then.
    if (!settled) throw RuntimeError("Export format migration did not stabilize.");

    std::vector<Json> event_entries;
    for (Export& item : exports) {
      // The loop above reacts to changed paths alone. A rewrite that keeps the path can still
      // change the bytes, so each file is referenced once more and the history is moved from the
      // old digest to the present one before any event names it.
      const ImageResult handle = handle_of(item.path, item.generated);
      replace_generation_result(runtime, id, item.handle.content_sha256, image_descriptor(handle));
      item.handle = handle;
      emit("artifact",
           Json{{"path", item.path.string()}, {"name", handle.name}, {"content_sha256", handle.content_sha256}});
      emit("export_complete", Json{{"path", item.path.string()}});
      Json before_url = nullptr;
      if (item.before) before_url = write_image_proxy(*item.before, runtime, proxies, item.before->name, "working");
      const std::string preview_url =
          write_image_proxy(item.generated, runtime, proxies, item.generated.name, "working");
      // `result` describes the exported file and `preview_result` the image the node produced. The
      // two can have different digests, so the event carries both.
      Json entry = Json{{"result", image_descriptor(handle)},
                        {"preview_result", image_descriptor(item.generated)},
                        {"preview_url", preview_url},
                        {"before_result", item.before ? image_descriptor(*item.before) : Json(nullptr)},
                        {"before_preview_url", before_url}};
      entry.update(item.tile_fields);
      event_entries.push_back(std::move(entry));
      // Pairs the two descriptors so that `publish` can replace the generated image by its
      // exported file in the "node_preview" event.
      published.emplace_back(image_descriptor(item.generated), image_descriptor(handle));
    }
    return event_entries;
  }

  // The returned callable keeps a pointer to this `Walk`, so it must be used while the object
  // lives. It is handed to the render and poster calls so that they can notice a cancelled run.
  CancelCheck cancel_check() const {
    return [this] { runtime.check_cancelled(); };
  }

  // The video form: the first clip among the values is rendered (or the
  // render of a Video Preview node upstream reused), given a poster and,
  // for a generative node that may publish, exported into the history.
  void video(const graph::GraphNode& node, const graph::NodeDefinition& definition, const std::vector<Value>& values,
             const Json& text_outputs) const {
    const auto found =
        std::find_if(values.begin(), values.end(), [](const Value& value) { return media::is_clip_value(value); });
    if (found == values.end()) return;
    const std::string& id = node.node_id();
    const media::Clip clip = media::Clip::from_value(*found);
    const std::filesystem::path folder = runtime.services()->paths.previews / "video";
    std::optional<std::filesystem::path> preview_file = clip_preview_file(clip);
    // An export of this very clip rendered it into the render cache already:
    // that render serves the preview too, instead of a second encode.
    const std::filesystem::path renders = runtime.services()->paths.cache / "video" / "renders";
    const std::optional<VideoArtifact> rendered = media.existing_render(clip, renders);
    const VideoArtifact artifact = rendered ? *rendered : media.render_clip(clip, folder, cancel_check());
    // The artifact is needed even when the clip brings its own preview file, since the poster and
    // the export are made from it. It becomes the file shown only when the clip has none.
    if (!preview_file) preview_file = artifact.path;
    Json entry = nullptr;
    if (definition.generative() && side_effects_allowed()) {
      entry = publish_generated_video(runtime, id, clip, artifact, media);
    }
    // The export's render lives in the render cache, outside the folders the
    // proxy serves by default: that one folder is allowed for it.
    const std::vector<std::filesystem::path> render_root =
        rendered ? std::vector<std::filesystem::path>{renders} : std::vector<std::filesystem::path>{};
    const std::string video_url = std::string(PROXY_URL_PREFIX) + proxies.add(*preview_file, render_root);
    const std::filesystem::path poster = media.render_video_poster(artifact, folder / "posters", cancel_check());
    const std::string poster_url = std::string(PROXY_URL_PREFIX) + proxies.add(poster);
    // The exported video replaces the preview file in the event only when the entry names a path.
    // A null entry, or one without a usable `video_result`, leaves the description of the preview
    // file. `video_url` leads to the preview file in both cases.
    const bool published =
        entry.is_object() && entry.contains("video_result") && !text_or_empty(entry["video_result"], "path").empty();
    const Json video_result =
        published ? entry["video_result"] : video_result_descriptor(*preview_file, artifact, clip);
    const std::filesystem::path file = text_or_empty(video_result, "path");
    Json data = Json::object();
    data["node_id"] = id;
    data["preview_url"] = nullptr;
    data["video_url"] = video_url;
    data["video_poster_url"] = poster_url;
    data["video_name"] = video_result["name"];
    data["video_width"] = video_result["width"];
    data["video_height"] = video_result["height"];
    data["video_duration"] = video_result["duration"];
    data["video_source_duration"] = source_duration(clip);
    data["video_result"] = video_result;
    data["video_content_type"] = video_content_type(file);
    // The render's digest was taken (or recalled for this very version of
    // the file) when it was looked up. Another file, most often the clip's
    // own source, which every node passing the clip on previews again, is
    // hashed once per version of it (a link is hashed where it leads).
    data["video_file_sha256"] = file == artifact.path
                                    ? artifact.content_sha256
                                    : media::remembered_file_digest(core::resolve_existing_path(file)).sha256;
    // The error code is turned into the project's own OS error with the path in it. It leaves
    // `video` before the event is sent, and `emit_node_previews` deals with it as this node's
    // failure.
    std::error_code size_error;
    const auto size = std::filesystem::file_size(file, size_error);
    if (size_error) raise_os_error(size_error.value(), file.string());
    data["video_file_size"] = static_cast<std::int64_t>(size);
    // Announces the "node_generation" event sent just after this one; both depend on the same
    // `entry`, so the two must change together.
    data["generation_entries_follow"] = !entry.is_null();
    data["text_outputs"] = text_outputs;
    emit("node_preview", std::move(data));
    if (!entry.is_null()) emit("node_generation", Json{{"node_id", id}, {"entries", Json::array({entry})}});
  }

  // The render a Video Preview node made of this clip, when it still exists.
  static std::optional<std::filesystem::path> clip_preview_file(const media::Clip& clip) {
    const Value* preview = clip.meta().find("preview");
    if (preview == nullptr || preview->kind() != Value::Kind::FrozenDict) return std::nullopt;
    const Value* path = preview->as_frozen().find("path");
    if (path == nullptr) return std::nullopt;
    std::filesystem::path file;
    if (path->is_text())
      file = path->as_text();
    else if (path->kind() == Value::Kind::Path)
      file = path->as_path().text;
    else
      return std::nullopt;
    // The overload with an error code makes a file whose state cannot be read count as absent
    // rather than throw, and the caller then shows the render instead.
    std::error_code error;
    if (file.empty() || !std::filesystem::is_regular_file(file, error)) return std::nullopt;
    return file;
  }

  // `source_duration_seconds` of the clip's `trim_ui` metadata, or null.
  static Json source_duration(const media::Clip& clip) {
    const Value* trim = clip.meta().find("trim_ui");
    if (trim == nullptr || trim->kind() != Value::Kind::FrozenDict) return nullptr;
    const Value* seconds = trim->as_frozen().find("source_duration_seconds");
    if (seconds == nullptr) return nullptr;
    // A fraction is turned into a double for the JSON, so 3/2 becomes 1.5. Any other kind of value
    // gives null, as missing metadata does.
    if (seconds->is_number()) return seconds->as_number();
    if (seconds->kind() == Value::Kind::Fraction) return core::fraction_of(*seconds).convert_to<double>();
    return nullptr;
  }

  // The 3D form: the model re-validated in the profile's 3D cache, named as
  // its export would be, and proxied.
  void model_3d(const graph::GraphNode& node, const image_io::Model3DResult& model, const Json& text_outputs) const {
    const storage::TessaryPaths& paths = runtime.services()->paths;
    image_io::Model3DResult checked = media.validated_model_result(model, paths.cache, MAX_MODEL_3D_BYTES);
    // The naming code takes a workflow, so it is given one that holds the graph's name and this
    // node alone, without edges. The tokens then come from this node and the checked model.
    const Json one_node{
        {"name", graph.name()}, {"nodes", Json::array({node.to_public_dict()})}, {"edges", Json::array()}};
    const exports::ExportNameTokens tokens = exports::export_name_tokens(
        one_node, node.node_id(),
        exports::ExportSubject{.content_sha256 = checked.content_sha256, .name = checked.name});
    // The rendered name has no extension, so the format is added: "robot" with the format "glb"
    // becomes "robot.glb". This must come before `model_descriptor`, which is given the renamed
    // result.
    checked.name = exports::render_export_name(std::nullopt, tokens) + "." + checked.format;
    const std::string url = std::string(PROXY_URL_PREFIX) + proxies.add(checked.path, {paths.cache / "model3d"});
    emit("node_preview", Json{{"node_id", node.node_id()},
                              {"preview_url", nullptr},
                              {"model_3d", model_descriptor(checked, url)},
                              {"text_outputs", text_outputs}});
  }

  // Tries the forms in a fixed order: bundled output, video, 3D model, image, then text. The first
  // that applies ends the method, except that a node declaring both video and image outputs goes
  // on after its video and can send a second "node_preview". The registry must know the node's
  // type, since the definition is dereferenced at once.
  void publish(const graph::GraphNode& node) const {
    const std::string& id = node.node_id();
    const std::string& type = node.type_id();
    const graph::NodeDefinition& definition = *registry.get(type);
    if (definition.fields().previews_bundled_output) {
      reference(node);
      return;
    }
    const Json text_outputs = collect_text_outputs(definition, result, id);

    if (const auto* videos = first_filled_output(definition, result, id, graph::PortType::VIDEO)) {
      video(node, definition, *videos, text_outputs);
      if (!declares_output(definition, graph::PortType::IMAGE)) return;
    }
    if (const auto* models = first_filled_output(definition, result, id, graph::PortType::MODEL_3D)) {
      // The first value that is a 3D model is published and the rest are ignored. If none
      // qualifies, control falls through to the image and text forms.
      for (const Value& value : *models) {
        if (!image_io::is_model3d_result(value)) continue;
        model_3d(node, image_io::Model3DResult::from_value(value), text_outputs);
        return;
      }
    }

    auto [before, after] = node_before_after(registry, graph, result, id, type);
    // With the switch on, another output takes over as the node's result. If that output holds no
    // image, the regular one stays.
    if (switched(node, definition.fields().result_switch)) {
      if (auto switched_to = first_image(result, id, definition.fields().result_switch->output)) {
        after = std::move(switched_to);
      }
    }
    // Without an image the node is shown by its text, or not at all: no event is sent when there
    // is no text either. The image members are sent as explicit nulls. A generative node's first
    // non-empty text also goes into the history, and "node_generation" follows if an entry was
    // made.
    if (!after) {
      if (text_outputs.empty()) return;
      Json text_entry = nullptr;
      if (definition.generative() && side_effects_allowed()) {
        if (auto text = first_text(text_outputs)) text_entry = append_text_generation(runtime, id, *text);
      }
      emit("node_preview", Json{{"node_id", id},
                                {"preview_url", nullptr},
                                {"preview_before_url", nullptr},
                                {"before_result", nullptr},
                                {"result", nullptr},
                                {"text_outputs", text_outputs}});
      if (!text_entry.is_null()) {
        emit("node_generation", Json{{"node_id", id}, {"entries", Json::array({text_entry})}});
      }
      return;
    }

    std::vector<std::pair<Json, Json>> published;
    std::vector<Json> generation_entries;
    // Exporting comes before the preview event is built, because that event's `result` should
    // describe the exported file. `published` is filled on the way and stays empty for nodes that
    // export nothing.
    if (definition.generative() && side_effects_allowed()) {
      generation_entries = publish_generated(node, definition, published);
    }
    Json after_result = image_descriptor(*after);
    // Compares whole descriptors, so only the image shown as the result is exchanged. A result
    // that was not among the exported images keeps its own descriptor.
    for (const auto& [generated, exported] : published) {
      if (generated == after_result) {
        after_result = exported;
        break;
      }
    }

    // The picture shown can differ from the result: the switch changes the proxy and
    // `preview_result`, while `result` goes on describing `after`. An output without an image
    // leaves the result on show.
    ImageResult shown = *after;
    if (switched(node, definition.fields().shown_switch)) {
      if (auto selection = first_image(result, id, definition.fields().shown_switch->output)) {
        shown = std::move(*selection);
      }
    }
    const std::string preview_url =
        write_image_proxy(shown, runtime, proxies, shown.name, to_text(browser_preview_tier(definition)));
    Json before_url = nullptr;
    Json before_result = nullptr;
    if (before) {
      before_url = write_image_proxy(*before, runtime, proxies, before->name, "working");
      before_result = image_descriptor(*before);
    }
    // The originals are moved into the "node_preview" event below, and "node_generation" needs the
    // same two values afterwards.
    const Json before_url_copy = before_url;
    const Json before_result_copy = before_result;
    Json previews = output_previews(node, definition);
    emit("node_preview", Json{{"node_id", id},
                              {"preview_url", preview_url},
                              {"preview_before_url", std::move(before_url)},
                              {"before_result", std::move(before_result)},
                              {"result", after_result},
                              {"preview_result", image_descriptor(shown)},
                              {"text_outputs", text_outputs},
                              {"output_previews", std::move(previews)},
                              {"generation_entries_follow", !generation_entries.empty()}});
    if (!generation_entries.empty()) {
      emit("node_generation", Json{{"node_id", id},
                                   {"entries", Json(generation_entries)},
                                   {"preview_before_url", before_url_copy},
                                   {"before_result", before_result_copy}});
    }
  }
};

const graph::GraphNode* find_node(const graph::GraphPayload& graph, std::string_view node_id) {
  for (const auto& node : graph.nodes()) {
    if (node.node_id() == node_id) return &node;
  }
  return nullptr;
}

}  // namespace

// Finds the images that fed a node's primary image input, in the order of the graph's edges. The
// values are taken from the outputs of the source nodes, so a source without a result adds
// nothing. Types that declare no before image, or that have no primary image input, give an empty
// list.
std::vector<ImageResult> node_before_images(const graph::NodeRegistry& registry, const graph::GraphPayload& graph,
                                            const executor::ExecutionResult& result, const std::string& node_id,
                                            const std::string& type_id) {
  std::vector<ImageResult> images;
  if (registry.get(type_id)->fields().previews_without_before) return images;
  const auto primary = primary_image_input(registry, type_id);
  if (!primary) return images;
  for (const auto& edge : graph.edges()) {
    if (edge.target() != node_id || graph::logical_port_name(edge.target_port()) != *primary) continue;
    const auto* values = port_values(result, edge.source(), graph::logical_port_name(edge.source_port()));
    if (values == nullptr) continue;
    // An edge that names a slot carries one value of the port: slot 2 takes the third value and a
    // slot outside the list adds nothing. An edge without a slot carries all values, so each image
    // among them is added.
    if (const auto slot = graph::port_slot(edge.source_port())) {
      if (*slot >= 0 && static_cast<std::size_t>(*slot) < values->size()) {
        if (auto image = as_image_result((*values)[static_cast<std::size_t>(*slot)])) images.push_back(*image);
      }
      continue;
    }
    for (const Value& value : *values) {
      if (auto image = as_image_result(value)) images.push_back(std::move(*image));
    }
  }
  return images;
}

// The after image is the first value of the type's first image output. For a tile, the before
// image is the candidate of the same name in any case, so "T003" is compared with "t003" and not
// with whatever came first. With no such match, or for other images, the first candidate is taken;
// with no candidates there is no before image.
std::pair<std::optional<ImageResult>, std::optional<ImageResult>> node_before_after(
    const graph::NodeRegistry& registry, const graph::GraphPayload& graph, const executor::ExecutionResult& result,
    const std::string& node_id, const std::string& type_id) {
  std::optional<ImageResult> after;
  if (const auto port = first_image_output(registry, type_id)) after = first_image(result, node_id, *port);
  const auto candidates = node_before_images(registry, graph, result, node_id, type_id);
  std::optional<ImageResult> before;
  if (after && is_tile_name(after->name)) {
    const std::string wanted = core::ascii_lower(after->name);
    for (const auto& candidate : candidates) {
      if (core::ascii_lower(candidate.name) == wanted) {
        before = candidate;
        break;
      }
    }
  }
  if (!before && !candidates.empty()) before = candidates.front();
  return {std::move(before), std::move(after)};
}

// Derives the definitions from the registry, for callers that hold no admitted ones, and passes
// everything else on unchanged.
void emit_node_previews(const graph::NodeRegistry& registry, const graph::GraphPayload& graph,
                        const executor::ExecutionResult& result, executor::ImageRuntime& runtime, ProxyIndex& proxies,
                        const std::optional<std::set<std::string>>& only_node_ids, MediaServices* media) {
  emit_node_previews(registry, definitions_of(registry, graph), graph, result, runtime, proxies, only_node_ids, media);
}

void emit_node_previews(const graph::NodeRegistry& registry, const AdmittedDefinitions& definitions,
                        const graph::GraphPayload& graph, const executor::ExecutionResult& result,
                        executor::ImageRuntime& runtime, ProxyIndex& proxies,
                        const std::optional<std::set<std::string>>& only_node_ids, MediaServices* media) {
  // Lives until the end of the function, as it must: without `media`, the walk holds a reference
  // to it.
  UnavailableMediaServices stand_in;
  const Walk walk{registry, definitions, graph, result, runtime, proxies, media != nullptr ? *media : stand_in};
  for (const std::string& node_id : result.order) {
    // Stands outside the try block, so a cancellation found between two nodes ends the whole walk
    // and is not reported as the failure of one node.
    runtime.check_cancelled();
    if (only_node_ids && !only_node_ids->contains(node_id)) continue;
    const graph::GraphNode* node = find_node(graph, node_id);
    if (node == nullptr) continue;
    const graph::NodeDefinition* definition = definitions.of(*node);
    if (definition != nullptr && definition->fields().collects_media_batch) continue;
    try {
      // One node's failure is reported as an event that names its kind and message, and the walk
      // goes on with the next node. Definitions with `quiet_preview_failures` drop the report,
      // too.
      walk.publish(*node);
    } catch (const std::exception& error) {
      if (definition != nullptr && definition->fields().quiet_preview_failures) continue;
      walk.emit("node_preview_error",
                Json{{"node_id", node_id}, {"message", std::string(error_kind_of(error)) + ": " + error.what()}});
    }
  }
}

NodePreviewPublication::NodePreviewPublication(std::shared_ptr<const graph::NodeRegistry> registry,
                                               std::shared_ptr<MediaServices> media)
    : registry_(std::move(registry)), media_(std::move(media)) {}

// Publishes the preview of a single target and adds its URLs to `result`. Without a registry, the
// target node or an image it produced, `result` is left untouched and no event is sent. A missing
// proxy index is an error here, but only once there is an image to show.
void NodePreviewPublication::publish_target_preview(const PublicationScope& scope, const std::string& target_id,
                                                    Json& result) {
  if (!registry_) return;
  const graph::GraphNode* target = find_node(scope.graph, target_id);
  if (target == nullptr) return;
  const auto [before, after] = node_before_after(*registry_, scope.graph, scope.result, target_id, target->type_id());
  if (!after) return;
  if (!scope.proxies) throw RuntimeError("Previews are not available");
  executor::ImageRuntime& runtime = scope.runtime;
  Json shown = image_descriptor(*after);
  const bool side_effects = runtime.services() != nullptr && runtime.services()->allow_side_effects;
  // For a "tool" run the image is exported at this point and `result` in the event describes the
  // file. For other kinds, or without permission for side effects, it describes the image itself.
  if (scope.kind == "tool" && side_effects) {
    nodes::ExportParams params;
    params.quality = AUTO_EXPORT_QUALITY;
    params.filename_pattern = std::string(AUTO_EXPORT_FILENAME_PATTERN);
    params.node_id = target_id;
    const std::filesystem::path exported = nodes::export_image(runtime, *after, params);
    ImageResult handle = runtime.services()->image_store.reference(exported);
    handle.name = after->name.empty() ? exported.filename().string() : after->name;
    shown = image_descriptor(handle);
    // Records the digest of the image as produced, not that of the exported file, which `shown`
    // carries.
    scope.exported.insert({target_id, after->content_sha256});
  }
  const std::string preview_url = write_image_proxy(*after, runtime, *scope.proxies, after->name,
                                                    to_text(browser_preview_tier(*registry_->get(target->type_id()))));
  Json before_url = nullptr;
  Json before_result = nullptr;
  if (before) {
    before_url = write_image_proxy(*before, runtime, *scope.proxies, before->name, "working");
    before_result = image_descriptor(*before);
  }
  Json data = Json::object();
  data["node_id"] = target_id;
  data["preview_url"] = preview_url;
  data["preview_before_url"] = before_url;
  data["result"] = std::move(shown);
  data["preview_result"] = image_descriptor(*after);
  data["before_result"] = std::move(before_result);
  runtime.emit("preview", data, Json::object());
  result["preview_url"] = preview_url;
  result["preview_before_url"] = std::move(before_url);
}

void NodePreviewPublication::prepare_source_preview(executor::ImageRuntime& runtime, const ImageResult& source) {
  // The tier the walk shows a source at, as the image of the node that
  // loads it and as the before image of the node that reads it.
  write_image_preview(source, runtime, "working");
}

void NodePreviewPublication::publish_node_previews(const PublicationScope& scope,
                                                   const std::optional<std::set<std::string>>& node_ids) {
  // A missing proxy index ends this quietly, whereas `publish_target_preview` raises an error for
  // it.
  if (!registry_ || !scope.proxies) return;
  emit_node_previews(*registry_, scope.definitions, scope.graph, scope.result, scope.runtime, *scope.proxies, node_ids,
                     media_.get());
}

// ---- generation history ----------------------------------------------------

namespace {

// Its `content_sha256`, else its `path`, else empty.
std::string digest_or_path(const Json& object) {
  std::string digest = text_or_empty(object, "content_sha256");
  if (!digest.empty()) return digest;
  return text_or_empty(object, "path");
}

}  // namespace

// Gives the identity by which a history entry is recognised. A batch entry is known by its place,
// so slot 4 of batch "b1" is "batch:b1:4" whatever image it holds, and a new image for that slot
// takes over the entry. Other entries are known by the digest, or else the path, of their image or
// video, and a text entry by its own `content_sha256`. An empty answer means the entry has no
// identity.
std::string generation_fingerprint(const Json& entry) {
  if (!entry.is_object()) return {};
  const std::string batch_id = text_or_empty(entry, "batch_id");
  const auto slot = entry.find("batch_slot");
  if (!batch_id.empty() && slot != entry.end() && slot->is_number_integer() && slot->get<std::int64_t>() >= 0) {
    return "batch:" + batch_id + ":" + std::to_string(slot->get<std::int64_t>());
  }
  if (const auto found = entry.find("result"); found != entry.end() && found->is_object()) {
    return digest_or_path(*found);
  }
  if (const auto found = entry.find("video_result"); found != entry.end() && found->is_object()) {
    return digest_or_path(*found);
  }
  return text_or_empty(entry, "content_sha256");
}

// Adds the entry, or merges it into the first one with the same fingerprint, and selects it. A
// merged entry keeps its position, so the history does not reorder when a result is made again. An
// entry without a fingerprint matches nothing and is appended. `generations` that is missing or
// not an array is started afresh.
void upsert_generation_entry(Json& node, const Json& entry) {
  Json generations = Json::array();
  if (const auto found = node.find("generations"); found != node.end() && found->is_array()) generations = *found;
  const std::string fingerprint = generation_fingerprint(entry);
  std::optional<std::size_t> match;
  if (!fingerprint.empty()) {
    for (std::size_t index = 0; index < generations.size(); ++index) {
      if (generations[index].is_object() && generation_fingerprint(generations[index]) == fingerprint) {
        match = index;
        break;
      }
    }
  }
  std::size_t index = 0;
  if (match) {
    // The new entry's members win, and members that only the old entry had survive.
    Json merged = generations[*match];
    if (entry.is_object()) {
      for (const auto& [key, value] : entry.items()) merged[key] = value;
    }
    generations[*match] = std::move(merged);
    index = *match;
  } else {
    generations.push_back(entry);
    index = generations.size() - 1;
  }
  node["generations"] = std::move(generations);
  node["generation_index"] = static_cast<std::int64_t>(index);
  if (!fingerprint.empty()) node["generation_identity"] = fingerprint;
}

}  // namespace tessary::server

namespace tessary::server {

namespace {

// Makes ids comparable as text: the number 7 and the string "7" both become "7", and null becomes
// empty.
std::string id_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return {};
  return core::to_compact_json(value);
}

// Answers a copy, so the caller may change it without touching the workflow, as
// `workflow_prompt_signature` does with the params.
Json member_or(const Json& object, std::string_view key, Json fallback) {
  const Json* found = find_member(object, key);
  return found == nullptr ? fallback : *found;
}

// Answers a position rather than a pointer, because callers look it up in one workflow and use it
// in a copy.
std::optional<std::size_t> node_index_of(const Json& workflow, const std::string& node_id) {
  if (!workflow.is_object()) return std::nullopt;
  const auto nodes = workflow.find("nodes");
  if (nodes == workflow.end() || !nodes->is_array()) return std::nullopt;
  for (std::size_t index = 0; index < nodes->size(); ++index) {
    const Json& node = (*nodes)[index];
    if (node.is_object() && node.contains("id") && id_text(node["id"]) == node_id) return index;
  }
  return std::nullopt;
}

// Sharing ownership keeps the workflow alive while the caller reads it, even if the runtime is
// given a new one in between.
std::shared_ptr<const Json> job_workflow(const executor::ImageRuntime& runtime) {
  const auto* services = runtime.services();
  return services != nullptr ? services->workflow_graph : nullptr;
}

}  // namespace

// Describes what a node's result depends on: the node with everything upstream of it, the edges
// between them and the source revisions. Two workflows that differ only elsewhere, or only in the
// order of their lists, give the same text. The generation history is not part of it, so storing a
// result leaves the signature as it was.
std::string workflow_prompt_signature(const Json& workflow, const std::string& node_id) {
  const Json nodes = member_or(workflow, "nodes", Json::array());
  const Json edges = member_or(workflow, "edges", Json::array());
  std::set<std::string> ancestors{node_id};
  // Edges may be listed in any order, so the passes repeat until one adds nothing. For target C
  // with the edges A to B and B to C, the first pass adds B, the second adds A and the third ends
  // the loop. A cycle ends it as well, since its nodes can each be inserted once.
  for (bool grew = true; grew;) {
    grew = false;
    if (!edges.is_array()) break;
    for (const Json& edge : edges) {
      if (!edge.is_object()) continue;
      if (ancestors.contains(id_text(member_or(edge, "target", nullptr))) &&
          ancestors.insert(id_text(member_or(edge, "source", nullptr))).second) {
        grew = true;
      }
    }
  }
  std::vector<std::pair<std::string, Json>> node_rows;
  if (nodes.is_array()) {
    for (const Json& node : nodes) {
      if (!node.is_object()) continue;
      const std::string id = id_text(member_or(node, "id", ""));
      if (!ancestors.contains(id)) continue;
      Json params = member_or(node, "params", Json::object());
      // A stored text result is dropped from the params, so that caching one does not make the
      // node look changed. `params` is a copy, and the workflow keeps the member.
      if (params.is_object()) params.erase("cached_text_result");
      node_rows.emplace_back(id, Json::array({member_or(node, "id", ""), member_or(node, "type", ""), params}));
    }
  }
  // Sorting by id removes the order in which the workflow lists its nodes; the edges and revisions
  // are sorted for the same reason.
  std::stable_sort(node_rows.begin(), node_rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::pair<std::string, Json>> edge_rows;
  if (edges.is_array()) {
    for (const Json& edge : edges) {
      if (!edge.is_object()) continue;
      // Both ends must belong to the set. This leaves out edges from an upstream node to an
      // unrelated branch, which do not affect the result.
      if (!ancestors.contains(id_text(member_or(edge, "source", nullptr))) ||
          !ancestors.contains(id_text(member_or(edge, "target", nullptr)))) {
        continue;
      }
      Json row = Json::array({member_or(edge, "source", ""), member_or(edge, "source_port", ""),
                              member_or(edge, "target", ""), member_or(edge, "target_port", "")});
      edge_rows.emplace_back(core::to_compact_json(row), std::move(row));
    }
  }
  std::stable_sort(edge_rows.begin(), edge_rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::pair<std::string, Json>> revision_rows;
  const Json revisions = member_or(member_or(workflow, "settings", Json::object()), "source_revisions", nullptr);
  if (revisions.is_object()) {
    for (const auto& [key, revision] : revisions.items()) {
      if (ancestors.contains(key)) revision_rows.emplace_back(key, Json::array({key, revision}));
    }
  }
  std::stable_sort(revision_rows.begin(), revision_rows.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  // Drops the sort key and keeps the row, so the keys used for ordering do not appear in the
  // signature.
  auto column = [](const std::vector<std::pair<std::string, Json>>& rows) {
    Json list = Json::array();
    for (const auto& row : rows) list.push_back(row.second);
    return list;
  };
  Json signature = Json::object();
  signature["nodes"] = column(node_rows);
  signature["edges"] = column(edge_rows);
  signature["source_revisions"] = column(revision_rows);
  return core::to_compact_json(signature);
}

// The context holds a copy of the workflow, so changes to it reach the runtime only through
// `set_workflow_graph`. It is empty when the runtime has no workflow or the workflow lacks the
// node.
std::optional<GenerationContext> generation_workflow_context(const executor::ImageRuntime& runtime,
                                                             const std::string& node_id) {
  const auto workflow = job_workflow(runtime);
  if (!workflow) return std::nullopt;
  const auto index = node_index_of(*workflow, node_id);
  if (!index) return std::nullopt;
  GenerationContext context{*workflow, *index, {}};
  context.prompt_signature = workflow_prompt_signature(context.workflow, node_id);
  return context;
}

// Works on a copy and returns it without storing it; null means there is nothing to store. All
// entries get the same prompt signature, and the one stored last is left selected.
Json workflow_with_generation_results(const executor::ImageRuntime& runtime, const std::string& node_id,
                                      const std::vector<Json>& entries) {
  if (entries.empty()) return nullptr;
  auto context = generation_workflow_context(runtime, node_id);
  if (!context) return nullptr;
  Json& node = context->workflow["nodes"][context->node_index];
  for (const Json& entry : entries) {
    Json stored = entry.is_object() ? entry : Json::object();
    stored["prompt_signature"] = context->prompt_signature;
    stored["manual_replacement"] = false;
    upsert_generation_entry(node, stored);
  }
  // The last entry speaks for the whole batch, whose entries share one id. `publish_generated`
  // reads `selected_batch_id` again when a later run patches selected tiles.
  const std::string batch_id = entries.back().is_object() ? text_or_empty(entries.back(), "batch_id") : std::string();
  if (!batch_id.empty()) node["selected_batch_id"] = batch_id;
  return std::move(context->workflow);
}

void append_generation_results(executor::ImageRuntime& runtime, const std::string& node_id,
                               const std::vector<Json>& entries) {
  Json workflow = workflow_with_generation_results(runtime, node_id, entries);
  if (!workflow.is_null()) runtime.set_workflow_graph(workflow);
}

// Points history entries from an old file digest to a new descriptor. All entries whose image has
// that digest are changed, and their other members stay. Without a workflow or the node nothing
// happens; otherwise the workflow is handed back even if no entry matched.
void replace_generation_result(executor::ImageRuntime& runtime, const std::string& node_id,
                               const std::string& old_digest, const Json& replacement) {
  const auto current = job_workflow(runtime);
  if (!current || !current->is_object()) return;
  Json workflow = *current;
  const auto index = node_index_of(workflow, node_id);
  if (!index) return;
  Json& node = workflow["nodes"][*index];
  if (auto found = node.find("generations"); found != node.end() && found->is_array()) {
    for (Json& entry : *found) {
      if (!entry.is_object()) continue;
      const Json result = member_or(entry, "result", nullptr);
      if (result.is_object() && text_or_empty(result, "content_sha256") == old_digest) entry["result"] = replacement;
    }
  }
  // The stored identity follows only when it was the old digest. A batch identity such as
  // "batch:b1:4" names a slot and stays valid when the file changes. The `contains` test keeps a
  // missing identity from being created when `old_digest` is empty.
  if (text_or_empty(node, "generation_identity") == old_digest && node.contains("generation_identity")) {
    node["generation_identity"] = member_or(replacement, "content_sha256", nullptr);
  }
  runtime.set_workflow_graph(workflow);
}

// The digest of the text serves as the entry's identity, so producing the same text again updates
// and selects the earlier entry instead of adding a second. The entry is returned for the event;
// null means that nothing was stored.
Json append_text_generation(executor::ImageRuntime& runtime, const std::string& node_id, const std::string& text) {
  if (text.empty()) return nullptr;
  auto context = generation_workflow_context(runtime, node_id);
  if (!context) return nullptr;
  Json entry = Json::object();
  entry["text"] = text;
  entry["content_sha256"] = core::sha256_hex(text);
  entry["prompt_signature"] = context->prompt_signature;
  upsert_generation_entry(context->workflow["nodes"][context->node_index], entry);
  runtime.set_workflow_graph(context->workflow);
  return entry;
}

// Recomputes each node's `generation_identity` from the entry its `generation_index` selects, so
// that the two agree. It changes the given workflow and returns the same object. Nodes whose index
// is missing, not an integer or outside the list are left alone, as are those whose entry has no
// fingerprint.
Json& repair_embedded_generation_selection(Json& workflow) {
  if (!workflow.is_object()) return workflow;
  const auto nodes = workflow.find("nodes");
  if (nodes == workflow.end() || !nodes->is_array()) return workflow;
  for (Json& node : *nodes) {
    if (!node.is_object()) continue;
    const auto generations = node.find("generations");
    const auto index = node.find("generation_index");
    if (generations == node.end() || !generations->is_array() || index == node.end() || !index->is_number_integer()) {
      continue;
    }
    const std::int64_t at = index->get<std::int64_t>();
    if (at < 0 || static_cast<std::size_t>(at) >= generations->size()) continue;
    const Json& entry = (*generations)[static_cast<std::size_t>(at)];
    if (!entry.is_object()) continue;
    const std::string fingerprint = generation_fingerprint(entry);
    if (!fingerprint.empty()) node["generation_identity"] = fingerprint;
  }
  return workflow;
}

}  // namespace tessary::server
