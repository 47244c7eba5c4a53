#include "server/image_descriptors.hpp"

#include <nlohmann/json.hpp>

#include "image_io/image_descriptor.hpp"
#include "server/api_error.hpp"

namespace tessary::server {

using core::Json;
using image_io::ImageResult;

namespace {

[[noreturn]] void fail(std::string_view message) {
  throw APIError(422, std::string(INVALID_IMAGE_RESULT_CODE), std::string(message));
}

}  // namespace

std::optional<std::filesystem::path> locate_descriptor_file(const Json& descriptor,
                                                            const storage::TessaryPaths& paths) {
  return image_io::locate_image_descriptor_file(descriptor, paths);
}

Json image_descriptor(const ImageResult& image) { return image_io::image_descriptor(image); }

ImageResult image_from_descriptor(const Json& value, const storage::TessaryPaths& paths) {
  if (!value.is_object()) fail(NO_SAVED_RESULT_MESSAGE);
  try {
    return image_io::read_image_descriptor(value, paths);
  } catch (const image_io::ImageDescriptorUnavailable&) {
    fail(SAVED_RESULT_UNAVAILABLE_MESSAGE);
  }
}

std::optional<ImageResult> as_image_result(const core::Value& value) {
  if (image_io::is_image_result(value)) return ImageResult::from_value(value);
  if (image_io::is_reference_collection(value)) {
    auto collection = image_io::ReferenceCollection::from_value(value);
    if (!collection.items.empty()) return std::move(collection.items.front());
  }
  return std::nullopt;
}

std::optional<std::string> primary_image_input(const graph::NodeRegistry& registry, std::string_view type_id) {
  const auto& definition = registry.get(type_id);
  const std::string& preferred = definition->fields().before_image_input;
  if (!preferred.empty()) {
    for (const auto& port : definition->inputs()) {
      if (port.name() == preferred && port.port_type() == graph::PortType::IMAGE) return port.name();
    }
  }
  for (const auto& port : definition->inputs()) {
    if (port.port_type() == graph::PortType::IMAGE) return port.name();
  }
  return std::nullopt;
}

std::optional<std::string> first_image_output(const graph::NodeRegistry& registry, std::string_view type_id) {
  const auto& definition = registry.get(type_id);
  const std::string& preview = definition->fields().preview_output;
  if (!preview.empty()) {
    for (const auto& port : definition->outputs()) {
      if (port.name() == preview) return port.name();
    }
  }
  for (const auto& port : definition->outputs()) {
    if (port.port_type() == graph::PortType::IMAGE || port.port_type() == graph::PortType::REFERENCES) {
      return port.name();
    }
  }
  return std::nullopt;
}

}  // namespace tessary::server
