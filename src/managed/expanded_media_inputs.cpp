#include "managed/expanded_media_inputs.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <map>
#include <optional>
#include <set>

#include <nlohmann/json.hpp>

#include "core/digest.hpp"
#include "core/error.hpp"
#include "core/file_primitives.hpp"
#include "core/outside_file.hpp"
#include "core/path_rules.hpp"
#include "managed/expanded_media_metadata.hpp"
#include "managed/managed_inputs.hpp"
#include "providers/fal_profiles.hpp"

namespace tessary::managed {

namespace fs = std::filesystem;
using core::Json;

namespace {

struct FixedField {
  std::string_view field;
  std::string_view provider_input;
  std::string_view kind;
};

constexpr std::array<FixedField, 4> FIXED_FIELDS{{
    {"start_image", "image_url", "image"},
    {"end_image", "end_image_url", "image"},
    {"middle_image", "middle_image_url", "image"},
    {"target_audio", "target_audio_url", "audio"},
}};

constexpr std::array<std::string_view, 3> MODELS{"minimax-h3", "minimax-h3-max", "minimax-h3-max-turbo"};
constexpr std::size_t MOST_BINDINGS = 16;
constexpr int MOST_REFERENCES = 12;
const std::map<std::string, int> MOST_OF_KIND{{"image", 9}, {"video", 3}, {"audio", 3}};

const FixedField* fixed_field(std::string_view field) {
  for (const FixedField& fixed : FIXED_FIELDS) {
    if (fixed.field == field) return &fixed;
  }
  return nullptr;
}

constexpr std::array<std::string_view, 3> TASKS{"text-to-video", "image-to-video", "reference-to-video"};

// Whether `text` is `name` with each of its "-" written "_".
bool is_underscored(std::string_view text, std::string_view name) {
  return std::equal(text.begin(), text.end(), name.begin(), name.end(),
                    [](char t, char n) { return t == (n == '-' ? '_' : n); });
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The kind and index of a reference field "reference_<kind>_<one digit>",
// the kind "image", "video" or "audio"; nothing for any other field.
std::optional<std::pair<std::string, int>> reference_in_field(std::string_view field) {
  constexpr std::string_view PREFIX = "reference_";
  if (!field.starts_with(PREFIX)) return std::nullopt;
  field.remove_prefix(PREFIX.size());
  if (field.size() < 2 || field[field.size() - 2] != '_' || !is_digit(field.back())) return std::nullopt;
  const std::string_view kind = field.substr(0, field.size() - 2);
  if (kind != "image" && kind != "video" && kind != "audio") return std::nullopt;
  return std::pair<std::string, int>{std::string(kind), field.back() - '0'};
}

// The index of a condition field "condition_<0 to 11>", written without
// leading zeros; nothing for any other field.
std::optional<int> condition_in_field(std::string_view field) {
  constexpr std::string_view PREFIX = "condition_";
  if (!field.starts_with(PREFIX)) return std::nullopt;
  field.remove_prefix(PREFIX.size());
  if (field.empty() || field.size() > 2 || !std::all_of(field.begin(), field.end(), is_digit) ||
      (field.size() == 2 && field.front() == '0')) {
    return std::nullopt;
  }
  const int index = field.size() == 1 ? field[0] - '0' : (field[0] - '0') * 10 + (field[1] - '0');
  if (index > 11) return std::nullopt;
  return index;
}

bool is_limit(const Json& value, std::int64_t most) {
  return value.is_number_integer() && value.get<std::int64_t>() >= 1 && value.get<std::int64_t>() <= most;
}

}  // namespace

std::pair<std::string, std::string> expanded_operation(std::string_view operation_id) {
  // The whole id "fal_<model>_<task>_v1" or "..._v2", the model and task
  // written with underscores: a longer id that merely starts like one names
  // no operation.
  constexpr std::string_view START = "fal_";
  constexpr std::size_t END = std::string_view("_v1").size();
  std::string_view named = operation_id;
  if (named.size() > START.size() + END && named.starts_with(START) &&
      (named.ends_with("_v1") || named.ends_with("_v2"))) {
    named = named.substr(START.size(), named.size() - START.size() - END);
    for (const std::string_view model : MODELS) {
      for (const std::string_view task : TASKS) {
        if (named.size() == model.size() + 1 + task.size() && named[model.size()] == '_' &&
            is_underscored(named.substr(0, model.size()), model) &&
            is_underscored(named.substr(model.size() + 1), task)) {
          return {std::string(model), std::string(task)};
        }
      }
    }
  }
  throw ValueError("Unsupported expanded video operation.");
}

std::vector<ExpandedBinding> check_expanded_media_bindings(const providers::FalProfiles& profiles,
                                                           std::string_view model, std::string_view task,
                                                           const Json& bindings) {
  if (std::find(MODELS.begin(), MODELS.end(), model) == MODELS.end()) {
    throw ValueError("Unsupported expanded video model.");
  }
  // The route is the model's route named by the task itself.
  const Json* route = nullptr;
  const Json& models = profiles.profiles();
  if (const auto entry = models.find(std::string(model)); entry != models.end() && entry->is_object()) {
    if (const auto routes = entry->find("routes"); routes != entry->end() && routes->is_object()) {
      if (const auto found = routes->find(std::string(task)); found != routes->end()) route = &*found;
    }
  }
  if (route == nullptr || !bindings.is_array() || bindings.size() > MOST_BINDINGS) {
    throw ValueError("Invalid expanded media bindings.");
  }
  static const Json none = Json::object();
  static const Json no_list = Json::array();
  const Json* input = route->is_object() && route->contains("input") ? &(*route)["input"] : &none;
  const Json& properties = input->is_object() && input->contains("properties") && (*input)["properties"].is_object()
                               ? (*input)["properties"]
                               : none;
  const Json& required = input->is_object() && input->contains("required") && (*input)["required"].is_array()
                             ? (*input)["required"]
                             : no_list;

  std::vector<ExpandedBinding> out;
  std::set<std::string> seen;
  std::map<std::string, int> references_of_kind;
  std::map<std::string, int> inputs_of_kind;
  int references = 0;
  int conditions = 0;
  for (const Json& item : bindings) {
    const bool shaped = item.is_object() && item.size() == 2 && item.contains("field") && item.contains("kind") &&
                        item["field"].is_string() && item["kind"].is_string() &&
                        MOST_OF_KIND.contains(item["kind"].get<std::string>());
    if (!shaped || !seen.insert(item["field"].get<std::string>()).second) {
      throw ValueError("Invalid expanded media binding.");
    }
    ExpandedBinding binding{item["field"].get<std::string>(), item["kind"].get<std::string>()};
    if (const FixedField* fixed = fixed_field(binding.field)) {
      if (!properties.contains(std::string(fixed->provider_input)) || fixed->kind != binding.kind) {
        throw ValueError("Invalid expanded media kind.");
      }
      out.push_back(std::move(binding));
      continue;
    }
    if (task != "reference-to-video") throw ValueError("Invalid expanded reference field.");
    if (const auto reference = reference_in_field(binding.field)) {
      const auto& [kind, index] = *reference;
      if (kind != binding.kind || !properties.contains("reference_" + kind + "_urls")) {
        throw ValueError("Invalid expanded reference kind.");
      }
      if (index != references_of_kind[kind]) throw ValueError("Invalid expanded reference order.");
      ++references_of_kind[kind];
      ++references;
    } else if (const auto condition = condition_in_field(binding.field)) {
      if (!properties.contains("reference_conditions") || *condition != conditions) {
        throw ValueError("Invalid expanded condition order.");
      }
      ++conditions;
    } else {
      throw ValueError("Invalid expanded reference field.");
    }
    ++inputs_of_kind[binding.kind];
    out.push_back(std::move(binding));
  }

  bool within = (references == 0 || conditions == 0) && references + conditions <= MOST_REFERENCES;
  for (const auto& [kind, most] : MOST_OF_KIND) within = within && inputs_of_kind[kind] <= most;
  if (!within) throw ValueError("Expanded media exceeds the native reference limits.");

  for (const FixedField& fixed : FIXED_FIELDS) {
    const bool needed = std::any_of(required.begin(), required.end(), [&](const Json& name) {
      return name.is_string() && name.get<std::string>() == fixed.provider_input;
    });
    if (needed && !seen.contains(std::string(fixed.field))) {
      throw ValueError("The required expanded media input is missing.");
    }
  }
  return out;
}

void check_expanded_limits(const Json& byte_limit, const Json& aggregate_byte_limit, const Json& timeout_seconds) {
  if (!is_limit(byte_limit, 16'777'216) || !is_limit(aggregate_byte_limit, 33'538'048) ||
      !is_limit(timeout_seconds, 300)) {
    throw ValueError("Invalid reviewed expanded input limits.");
  }
}

fs::path read_expanded_prepared_media(const ManagedInputs& inputs, const fs::path& cache, std::string_view digest,
                                      std::string_view content_type) {
  if (content_type == "image/png" || content_type == "image/jpeg" || content_type == "image/webp") {
    return inputs.read_prepared_input(cache, digest, content_type);
  }
  const bool video = content_type == "video/mp4";
  if (digest.size() != 64 || digest.find_first_not_of("0123456789abcdef") != std::string_view::npos ||
      (!video && content_type != "audio/wav")) {
    throw ValueError("Invalid prepared media identity.");
  }
  const fs::path folder = cache / PREPARED_INPUT_FOLDER;
  const fs::path path = folder / (std::string(digest) + (video ? ".mp4" : ".wav"));
  if (core::is_symlink_entry(cache) || core::is_symlink_entry(folder) || core::is_symlink_entry(path)) {
    throw ValueError("The prepared media cache is a symlink.");
  }
  const std::size_t most = video ? EXPANDED_VIDEO_MAX_BYTES : EXPANDED_AUDIO_MAX_BYTES;
  const core::UniqueFd file = std::move(core::require_outside_file(path).fd);
  std::string bytes(most + 1, '\0');
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t got = ::read(file.get(), bytes.data() + filled, bytes.size() - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) raise_os_error(errno, "read", path.string());
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  bytes.resize(filled);
  if (core::sha256_hex(bytes) != digest) {
    throw ValueError("The prepared media changed. Prepare it again before quoting.");
  }
  if (video) {
    expanded_video_metadata(bytes, "video/mp4");
  } else {
    expanded_audio_metadata(bytes, "audio/wav");
  }
  return path;
}

}  // namespace tessary::managed
