/*
 * Runs a storyboard in two passes over one state document. The handler first rewrites the state's
 * sources from the wired shots, turning clips into rendered files with posters, then hands that
 * state and a matching copy of the inputs to compositor_handler for the board. After that it folds
 * the wired texts into the same state, parses it and renders the film from the parsed plan. The
 * order matters, because both passes read the sources written by the first loop. The asset hasher
 * works from the parameters alone and covers linked files and shot videos.
 */
#include "nodes/storyboard_node.hpp"

#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/decimal.hpp"
#include "core/error.hpp"
#include "core/json_members.hpp"
#include "core/path_rules.hpp"
#include "core/value_json.hpp"
#include "core/value_shapes.hpp"
#include "creative/compositor_state.hpp"
#include "creative/storyboard_timeline.hpp"
#include "creative/timeline_jobs.hpp"
#include "image_io/image_result.hpp"
#include "image_io/image_store.hpp"
#include "image_io/source_fingerprints.hpp"
#include "media/clip.hpp"
#include "media/clip_render.hpp"
#include "media/file_digest_memory.hpp"
#include "media/media_probe.hpp"
#include "nodes/compositor_nodes.hpp"
#include "nodes/node_builder.hpp"
#include "storage/storage_locations.hpp"

namespace tessary::nodes {

namespace fs = std::filesystem;
using core::Json;
using core::Value;

namespace {

// An input key with this prefix and the ".image" ending is a shot's media port; a text value under
// the prefix is taken as a text input.
constexpr std::string_view SHOT_PREFIX = "storyboard.";
constexpr std::string_view IMAGE_SUFFIX = ".image";
constexpr std::string_view ONE_PER_SHOT = "Connect one image or video to each shot";
constexpr std::string_view MEDIA_ONLY = "Storyboard shots accept images and videos only";
constexpr std::string_view NOT_RENDERED = "Storyboard timeline could not be rendered";

// A missing, null or empty-object state becomes the default. Other values pass through unchanged,
// and the handler raises TypeError if the result is not an object.
Json state_of(const core::Mapping& params) {
  const Value* value = params.find("state");
  if (value == nullptr || value->is_null()) return STORYBOARD_DEFAULT_STATE();
  Json document = core::json_ready(*value);
  if (document.is_object() && document.empty()) return STORYBOARD_DEFAULT_STATE();
  return document;
}

// True only for a JSON boolean true; a missing key, 1 or "true" counts as false.
bool flag(const Json& entry, const char* key) {
  const auto* found = core::find_member(entry, key);
  return found != nullptr && found->is_boolean() && found->get<bool>();
}

// The source entry of a wired video, keeping the trim and volume the earlier
// entry chose.
Json video_entry(const Json& earlier, const media::VideoArtifact& artifact, const fs::path& poster) {
  // Starting from the earlier entry keeps its other keys, while the video part is rebuilt from
  // scratch.
  Json entry = earlier.is_object() ? earlier : Json::object();
  Json video = Json::object();
  const Json kept = earlier.is_object() && earlier.contains("video") && earlier.at("video").is_object()
                        ? earlier.at("video")
                        : Json::object();
  // Only these four choices survive a new wire. With an earlier video of {"in_point": 1, "width":
  // 640}, in_point stays 1 and width comes from the new artifact.
  for (const char* key : {"in_point", "out_point", "muted", "volume"}) {
    if (kept.contains(key)) video[key] = kept.at(key);
  }
  video["path"] = artifact.path.string();
  video["poster_path"] = poster.string();
  video["duration"] = artifact.duration_seconds.convert_to<double>();
  video["width"] = artifact.width;
  video["height"] = artifact.height;
  video["has_audio"] = artifact.has_audio;
  entry["kind"] = "input";
  // The entry's own path names the still poster; the film itself is reached only through the video
  // part.
  entry["path"] = poster.string();
  entry["video"] = std::move(video);
  return entry;
}

}  // namespace

const Json& STORYBOARD_DEFAULT_STATE() {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid. Going through CompositorState gives the document the same form that to_dict writes for
  // a parsed state.
  static const Json state =
      creative::CompositorState::from_dict(
          Json{{"version", 5},
               {"canvas", {{"width", 1920}, {"height", 1080}, {"background", {0, 0, 0, 0}}}},
               {"layers",
                Json::array({Json{{"layer_id", "storyboard"},
                                  {"kind", "storyboard"},
                                  {"name", "Storyboard"},
                                  {"storyboard", {{"frames", Json::array({Json{{"frame_id", "shot-1"}}})}}}}})}})
          .to_dict();
  return state;
}

std::vector<std::string> storyboard_asset_hashes(const core::Mapping& params, const core::Mapping&) {
  // Posters and videos mostly share a folder: a video in a folder the linked
  // posters resolved already is looked at by its name there. Nothing is kept
  // from an earlier keying; what each look at the disk guards:
  // - one link-free open of each folder linked files lie in: the folder, or
  //   one above it, replaced by a link (a path through a link is resolved the
  //   ordinary way, so a fingerprint always names where its file lies now);
  // - one stat of each linked file by its name in that folder: the file
  //   rewritten or replaced (its size and time enter its fingerprint), or
  //   replaced by a link (then resolved alone);
  // - one stat of each shot video: the video rewritten or replaced (its
  //   device, inode, size and times pick the remembered digest).
  const std::vector<SourceEntryKey> entries = compositor_source_keys(params);
  image_io::SourceFingerprints fingerprints;
  // Runs before the loop below, which asks the same fingerprints object for the folders resolved
  // here.
  std::vector<std::string> out = linked_source_fingerprints(entries, fingerprints);
  for (const SourceEntryKey& entry : entries) {
    if (!entry.video_path) continue;
    const std::string_view video(*entry.video_path);
    const auto file = fingerprints.folders().regular_file(video, false);
    // With file information at hand the digest is looked up by it; otherwise the overload taking a
    // path does its own lookup.
    out.push_back(
        (file ? media::remembered_file_digest(video, file->info) : media::remembered_file_digest(fs::path(video)))
            .sha256);
  }
  return out;
}

Value storyboard_handler(graph::NodeContext& context, const core::Mapping& params, const core::Mapping& inputs) {
  Json state = state_of(params);
  if (!state.is_object()) throw TypeError("Storyboard state must be an object");
  // Replaces a missing or malformed sources value, so that the writes by key below land in an
  // object.
  if (!state.contains("sources") || !state.at("sources").is_object()) state["sources"] = Json::object();
  // A copy in which shots are swapped for what the board can draw; the original inputs are still
  // iterated while it changes.
  core::Mapping bound = inputs;
  const fs::path ffmpeg = context.tool("ffmpeg");
  const fs::path ffprobe = context.tool("ffprobe");
  const auto check = [&context] { context.check_cancelled(); };
  const image_io::ImageStore& store = context.services().image_store;
  const fs::path video_cache = context.services().paths.cache / "video";

  for (const auto& [key, value] : inputs.items) {
    if (!key.starts_with(SHOT_PREFIX) || !key.ends_with(IMAGE_SUFFIX) || value.is_null()) continue;
    Value shot = value;
    // A port may deliver its value wrapped in a list. Exactly one item is accepted, so an empty
    // list throws just as two items do.
    if (const std::vector<Value>* items = core::list_items(value)) {
      if (items->size() != 1) throw ValueError(std::string(ONE_PER_SHOT));
      shot = items->front();
    }
    Json& sources = state["sources"];
    // Copied, not referenced, because sources[key] is assigned below while the old entry is still
    // needed.
    const Json earlier = sources.contains(key) ? sources.at(key) : Json();
    // Skipping here leaves both the stored entry and the bound input as they were. It also comes
    // before the media check, so an unsupported value on such a port raises nothing in this loop.
    if (earlier.is_object() && ((earlier.value("kind", Json()) == "linked") || flag(earlier, "muted_unavailable"))) {
      continue;
    }
    if (media::is_clip_value(shot)) {
      const media::Clip clip = media::Clip::from_value(shot);
      const media::VideoArtifact artifact = media::render_clip(clip, video_cache / "storyboard-inputs", ffmpeg, check);
      const fs::path poster = media::render_video_poster(artifact, video_cache / "storyboard-posters", ffmpeg, check);
      sources[key] = video_entry(earlier, artifact, poster);
      // The board gets the poster as a plain image, while the film finds the rendered video
      // through the source entry.
      bound.set(key, store.reference(poster).to_value());
    } else if (image_io::is_image_result(shot)) {
      const image_io::ImageResult image = image_io::ImageResult::from_value(shot);
      Json entry = earlier.is_object() ? earlier : Json::object();
      // A shot that held a video before must lose that part, or its entry would describe a film
      // beside the new image.
      entry.erase("video");
      entry["kind"] = "input";
      entry["path"] = image.path.string();
      sources[key] = std::move(entry);
      // Stores the unwrapped shot, so a one-item list reaches the Compositor as a single image.
      bound.set(key, shot);
    } else {
      throw ValueError(std::string(MEDIA_ONLY));
    }
  }

  core::Mapping board_params = params;
  board_params.set("state", core::value_from_json(state));
  const Value board = compositor_handler(context, board_params, bound);

  // The Compositor received the wired texts through its bound inputs; the film's export state
  // carries them in the document instead, so they are added here.
  if (!state.contains("text_inputs") || !state.at("text_inputs").is_object()) state["text_inputs"] = Json::object();
  for (const auto& [key, value] : inputs.items) {
    if (key.starts_with(SHOT_PREFIX) && value.is_text()) state["text_inputs"][key] = Json{{"text", value.as_text()}};
  }

  const creative::CompositorState parsed = creative::CompositorState::from_dict(state);
  // The layer's storyboard is dereferenced further down, so an empty layer list, another kind or a
  // missing board has to stop here.
  if (parsed.layers.empty() || parsed.layers[0].kind != "storyboard" || !parsed.layers[0].storyboard) {
    throw ValueError("Storyboard state must start with a storyboard layer");
  }
  creative::TimelineRequest request;
  request.plan = creative::storyboard_shot_plan(parsed, state["sources"], ffprobe, {.check_cancelled = check});
  request.export_state = parsed.to_dict();
  // Set explicitly after to_dict, so the export carries the sources and texts prepared above
  // whatever the parsed form writes.
  request.export_state["sources"] = state["sources"];
  request.export_state["text_inputs"] = state["text_inputs"];
  // Gives an even edge of at least 2, rounding halves to the even neighbour: 1081 gives 540.5,
  // then 540, then 1080; 1083 gives 541.5, then 542, then 1084; 1 gives 0 and is raised to 2.
  const auto even = [](std::int64_t edge) {
    return std::max<int>(2, static_cast<int>(core::round_half_even(static_cast<double>(edge) / 2.0)) * 2);
  };
  request.width = even(parsed.width);
  request.height = even(parsed.height);
  const Json& board_document = *parsed.layers[0].storyboard;
  // Only a whole number is taken; a missing value or one such as 23.976 gives 30.
  request.fps = board_document.contains("fps") && board_document.at("fps").is_number_integer()
                    ? board_document.at("fps").get<int>()
                    : 30;
  request.ffmpeg = ffmpeg;

  creative::TimelineJob job(check);
  const fs::path timelines = video_cache / "storyboard-timelines";
  fs::create_directories(timelines);
  request.destination = timelines / (job.id() + ".mp4");
  creative::render_timeline(job,
                            creative::TimelineServices{.images = store,
                                                       .images_folder = context.services().paths.images,
                                                       .previews_folder = context.services().paths.previews},
                            request);
  if (job.status() != creative::TimelineStatus::COMPLETE) {
    // Asked first, so a cancelled run ends as a cancellation and not as a rendering error.
    context.check_cancelled();
    throw RuntimeError(job.error().value_or(std::string(NOT_RENDERED)));
  }
  const media::MediaSource rendered = media::probe_source(*request.destination, ffprobe, check);
  core::Mapping out;
  out.set("image", board);
  // The video port is declared with many(), hence a list around the single clip.
  out.set("video", Value(core::List{media::source_clip(rendered, STORYBOARD_TIMELINE_NAME).to_value()}));
  return Value(std::move(out));
}

// The version follows compositor_version() because the board is drawn by the Compositor's handler.
// The asset hasher must stay attached, since the state names files by path and would not change
// when their contents do.
graph::NodeDefinitionPtr storyboard_definition() {
  return NodeBuilder(STORYBOARD_TYPE, "Storyboard", "Compositor")
      .behavior(Behavior::REDUCE)
      .version(compositor_version())
      .help("Lay out shots with their titles, descriptions and timing as a board, and render them as a film.")
      .reactive()
      .retention(graph::CacheRetention::LATEST_TERMINAL_PER_NODE)
      .outputs({Port("image", PortType::IMAGE, "Image"), Port("video", PortType::VIDEO, "Video").many()})
      .params({Param::json("state", "Storyboard", core::value_from_json(STORYBOARD_DEFAULT_STATE()))
                   .control("compositor")
                   .help("The storyboard: its shots, layout, style and canvas.")})
      .handler(storyboard_handler)
      .set(&NodeFields::asset_hasher, graph::AssetHasher(storyboard_asset_hashes))
      .set(&NodeFields::storyboard_inputs, graph::StoryboardInputs::MEDIA)
      .build();
}

}  // namespace tessary::nodes
