/*
 * Turns parameters into file paths: optional_user_file reads through param_text, trims the result
 * and passes what is left to user_file_path, while source_fingerprints keeps one digest per file.
 */
#include "nodes/source_paths.hpp"

#include "core/error.hpp"
#include "core/path_rules.hpp"
#include "core/text_rules.hpp"
#include "image_io/image_result.hpp"

namespace tessary::nodes {

std::string param_text(const core::Mapping& params, std::string_view name) {
  const core::Value* value = params.find(name);
  return value != nullptr && value->is_text() ? value->as_text() : std::string();
}

std::filesystem::path user_file_path(std::string_view text) {
  const std::filesystem::path expanded = core::expand_user(std::filesystem::path(std::string(text)));
  // Checked after expansion, so "~/a.png" can pass while "a.png" throws.
  if (!expanded.is_absolute()) throw ValueError("File paths must be absolute: " + std::string(text));
  return expanded;
}

std::optional<std::filesystem::path> optional_user_file(const core::Mapping& params, std::string_view name) {
  const std::string text = core::strip_text(param_text(params, name));
  // Missing, non-text and blank parameters all end here, so none of them raises the path error.
  if (text.empty()) return std::nullopt;
  return user_file_path(text);
}

std::vector<std::string> source_fingerprints(const std::vector<std::filesystem::path>& files) {
  std::vector<std::string> out;
  out.reserve(files.size());
  for (const auto& file : files) out.push_back(image_io::source_fingerprint(file).digest);
  return out;
}

}  // namespace tessary::nodes
