#include "models/upscale_models.hpp"

#include <algorithm>
#include <system_error>

#include "core/error.hpp"
#include "core/json_text.hpp"
#include "core/text_rules.hpp"

namespace tessary::models {

namespace fs = std::filesystem;

namespace {

// The last part of a name saved on any system: what follows the last "/" or
// "\".
std::string_view last_part(std::string_view name) noexcept {
  const std::size_t separator = name.find_last_of("/\\");
  return separator == std::string_view::npos ? name : name.substr(separator + 1);
}

// Lower-cased, keeping letters and digits only.
std::string reduced(std::string_view name) {
  std::string lower;
  try {
    lower = core::to_lower(name);
  } catch (const Error&) {
    // Malformed UTF-8: its ASCII letters still count, the bad bytes are
    // dropped below like punctuation.
    lower = core::ascii_lower(name);
  }
  std::string out;
  out.reserve(lower.size());
  for (std::size_t i = 0; i < lower.size();) {
    char32_t code_point = 0;
    const std::size_t length = core::next_code_point(lower, i, code_point);
    if (code_point != 0xFFFD && core::is_alnum(code_point)) out.append(lower, i, length);
    i += length;
  }
  return out;
}

// A non-empty regular file, links followed; false for anything that cannot
// be examined.
bool non_empty_file(const fs::path& path) {
  std::error_code error;
  if (!fs::is_regular_file(fs::status(path, error))) return false;
  const std::uintmax_t size = fs::file_size(path, error);
  return !error && size > 0;
}

}  // namespace

bool model_removed(std::string_view model_name) noexcept {
  try {
    const std::string name = reduced(last_part(model_name));
    return std::any_of(REMOVED_MODEL_FAMILIES.begin(), REMOVED_MODEL_FAMILIES.end(),
                       [&](std::string_view family) { return name.find(family) != std::string::npos; });
  } catch (...) {
    // Only memory exhaustion gets here; a name that cannot be judged is not
    // retired, so the model stays usable.
    return false;
  }
}

std::vector<std::string> list_models(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code error;
  if (!fs::is_directory(fs::status(folder, error))) return names;
  fs::directory_iterator entries(folder, error);
  const auto refuse = [&] { raise_os_error(error.value(), "Cannot list the Upscale models in " + folder.string()); };
  if (error) refuse();
  for (; entries != fs::directory_iterator(); entries.increment(error)) {
    if (error) refuse();
    const std::string file_name = entries->path().filename().string();
    // Hidden entries (a leading dot) are not models: editors, sync tools and
    // half-finished copies leave them beside the real pairs.
    if (file_name.starts_with('.')) continue;
    if (file_name.size() <= MODEL_PARAM_SUFFIX.size() || !file_name.ends_with(MODEL_PARAM_SUFFIX)) continue;
    std::string name = file_name.substr(0, file_name.size() - MODEL_PARAM_SUFFIX.size());
    // A name that is not UTF-8 cannot be offered as a choice (the node
    // schema is JSON text), so such a pair is not listed.
    if (!core::is_valid_utf8(name) || model_removed(name)) continue;
    if (!non_empty_file(entries->path()) || !non_empty_file(folder / (name + std::string(MODEL_WEIGHTS_SUFFIX)))) {
      continue;
    }
    names.push_back(std::move(name));
  }
  if (error) refuse();
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace tessary::models
