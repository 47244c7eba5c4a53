#include "models/model_pins.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/file_primitives.hpp"
#include "core/json_text.hpp"
#include "storage/storage_locations.hpp"

namespace tessary::models {

namespace {

constexpr std::size_t MAX_PINS_BYTES = 1 << 20;

[[noreturn]] void refuse(const std::string& reason) {
  throw ValueError(fmt::format("The local model pins cannot be used: {}.", reason));
}

bool plain_name(std::string_view text) {
  if (text.empty() || text == "." || text == ".." || text.size() > 200) return false;
  return std::all_of(text.begin(), text.end(),
                     [](unsigned char c) { return std::isalnum(c) != 0 || c == '.' || c == '-' || c == '_'; });
}

bool lower_hex(std::string_view text, std::size_t length) {
  return text.size() == length &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// "a/b/c": plain names joined by single slashes.
bool plain_path(std::string_view text) {
  if (text.empty() || text.size() > 1000) return false;
  while (true) {
    const auto slash = text.find('/');
    if (!plain_name(text.substr(0, slash))) return false;
    if (slash == std::string_view::npos) return true;
    text.remove_prefix(slash + 1);
  }
}

const core::Json& member(const core::Json& object, const char* key, const std::string& where) {
  if (!object.is_object() || !object.contains(key)) refuse(fmt::format("{} has no \"{}\"", where, key));
  return object.at(key);
}

ModelPin read_pin(const core::Json& entry, const std::string& where, bool subject) {
  ModelPin pin;
  const auto& id = member(entry, "model_id", where);
  if (!id.is_string()) refuse(where + " has no repository id");
  pin.model_id = id.get<std::string>();
  const auto slash = pin.model_id.find('/');
  if (slash == std::string::npos || !plain_name(pin.model_id.substr(0, slash)) ||
      !plain_name(pin.model_id.substr(slash + 1))) {
    refuse(where + " names a repository that is not <org>/<name>");
  }
  if (const auto source = entry.find("source"); source != entry.end()) {
    if (*source == "github_media") {
      pin.source = ModelSource::github_media;
    } else if (*source != "model_hub") {
      refuse(where + " names an unknown source");
    }
  }
  const auto& revision = member(entry, "revision", where);
  if (!revision.is_null()) {
    if (!revision.is_string() || !lower_hex(revision.get<std::string>(), 40)) refuse(where + " has a bad revision");
    pin.revision = revision.get<std::string>();
  }
  const auto& files = member(entry, "files", where);
  if (!files.is_array() || files.empty()) refuse(where + " names no files");
  for (const auto& file : files) {
    PinnedFile pinned;
    const auto& name = member(file, "name", where);
    if (!name.is_string() || !plain_name(name.get<std::string>())) refuse(where + " has a bad file name");
    pinned.name = name.get<std::string>();
    if (const auto path = file.find("path"); path != file.end()) {
      if (!path->is_string() || !plain_path(path->get<std::string>())) refuse(where + " has a bad path");
      pinned.path = path->get<std::string>();
    }
    const auto& size = member(file, "size", where);
    if (!size.is_null()) {
      if (!size.is_number_integer() || size.get<std::int64_t>() < 0)
        refuse(where + " has a bad size for " + pinned.name);
      pinned.size = size.get<std::uint64_t>();
    }
    const auto& digest = member(file, "sha256", where);
    if (!digest.is_null()) {
      if (!digest.is_string() || !lower_hex(digest.get<std::string>(), 64))
        refuse(where + " has a bad digest for " + pinned.name);
      pinned.sha256 = digest.get<std::string>();
    }
    if (pin.file(pinned.name) != nullptr) refuse(where + " names " + pinned.name + " twice");
    pin.files.push_back(std::move(pinned));
  }
  if (subject) {
    const auto& resolution = member(entry, "resolution", where);
    if (!resolution.is_number_integer() || resolution.get<std::int64_t>() < 32 ||
        resolution.get<std::int64_t>() > 4096 || resolution.get<std::int64_t>() % 32 != 0) {
      refuse(where + " has a bad resolution");
    }
    pin.resolution = resolution.get<int>();
    const auto& architecture = member(entry, "architecture", where);
    if (!architecture.is_string() || (architecture != "fast" && architecture != "high"))
      refuse(where + " has a bad architecture");
    pin.architecture = architecture.get<std::string>();
  }
  return pin;
}

}  // namespace

bool ModelPin::complete() const noexcept {
  if (revision.empty() || files.empty()) return false;
  return std::all_of(files.begin(), files.end(),
                     [](const PinnedFile& file) { return file.size.has_value() && !file.sha256.empty(); });
}

const PinnedFile* ModelPin::file(std::string_view name) const noexcept {
  for (const auto& pinned : files) {
    if (pinned.name == name) return &pinned;
  }
  return nullptr;
}

ModelPins parse_model_pins(std::string_view text) {
  core::Json document;
  try {
    document = core::parse_json(text, {.max_bytes = MAX_PINS_BYTES, .max_depth = 16});
  } catch (const Error&) {
    refuse("it is not a JSON document");
  }
  ModelPins pins;
  const auto& subject = member(document, "subject_mask", "the document");
  const auto& depth = member(document, "depth", "the document");
  constexpr std::array<const char*, 3> qualities{"fast", "high", "ultra"};
  constexpr std::array<const char*, 3> sizes{"small", "base", "large"};
  for (std::size_t i = 0; i < 3; ++i) {
    pins.subject[i] =
        read_pin(member(subject, qualities[i], "subject_mask"), std::string("subject_mask.") + qualities[i], true);
    pins.depth[i] = read_pin(member(depth, sizes[i], "depth"), std::string("depth.") + sizes[i], false);
  }
  pins.lineart = read_pin(member(document, "lineart", "the document"), "lineart", false);
  if (pins.lineart.files.size() != 1) refuse("lineart must name its one checkpoint");
  pins.face = read_pin(member(document, "face_detection", "the document"), "face_detection", false);
  if (pins.face.files.size() != 1 || !pins.face.files[0].name.ends_with(".onnx"))
    refuse("face_detection must name its one ONNX file");
  for (const auto& pin : pins.subject) {
    if (pin.files.size() != 1 || pin.files[0].name != "model.safetensors")
      refuse("a subject_mask entry must name model.safetensors alone");
  }
  for (const auto& pin : pins.depth) {
    for (const char* needed : {"config.json", "preprocessor_config.json", "model.safetensors"}) {
      if (pin.file(needed) == nullptr) refuse(fmt::format("{} does not name {}", pin.model_id, needed));
    }
  }
  return pins;
}

ModelPins read_model_pins(const std::filesystem::path& path) {
  return parse_model_pins(core::read_file(path, core::Links::follow, MAX_PINS_BYTES + 1));
}

std::filesystem::path packaged_model_pins_path() { return storage::resource_root() / "web" / "local-model-pins.json"; }

}  // namespace tessary::models
