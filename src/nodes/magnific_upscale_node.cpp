#include "nodes/magnific_upscale_node.hpp"

#include <algorithm>
#include <cctype>
#include <limits>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/text_rules.hpp"
#include "executor/node_context.hpp"
#include "image_io/image_result.hpp"
#include "image_io/image_store.hpp"
#include "nodes/direct_image_nodes.hpp"
#include "nodes/handler_support.hpp"
#include "providers/cloud_handler_frame.hpp"
#include "providers/param_values.hpp"
#include "providers/provider_transport.hpp"

namespace tessary::nodes {
namespace {

constexpr double SUBMIT_TIMEOUT_SECONDS = 60.0;
constexpr double POLL_TIMEOUT_SECONDS = 60.0;
constexpr std::size_t TASK_ID_LIMIT = 256;

std::int64_t whole(const core::Mapping& params, std::string_view name, std::int64_t fallback) {
  return providers::clamp_whole(params, name, fallback, std::numeric_limits<std::int64_t>::min(),
                                std::numeric_limits<std::int64_t>::max());
}

core::Json parsed_or_null(const std::string& text) {
  try {
    return core::parse_json(text);
  } catch (const std::exception&) {
    return nullptr;
  }
}

// The answer's `data` member, or null.
core::Json data_of(const core::Json& answer) {
  if (!answer.is_object()) return nullptr;
  const auto found = answer.find("data");
  return found == answer.end() ? core::Json(nullptr) : *found;
}

std::string member_text(const core::Json& object, const char* name) {
  if (!object.is_object()) return {};
  const auto found = object.find(name);
  if (found == object.end() || found->is_null()) return {};
  return core::text_form(*found);
}

struct Submission {
  std::string endpoint;
  core::Json body;
};

Submission submission_of(const core::Mapping& params, const core::Mapping& inputs, std::string image) {
  const bool precision = providers::text_param(params, "mode", "creative") == "precision_v2";
  const std::string scale = providers::text_param(params, "scale_factor", "2x");
  const bool filter = providers::flag_param(params, "filter_nsfw", false);
  core::Json body = core::Json::object();
  body["image"] = std::move(image);
  if (precision) {
    std::string digits = scale;
    if (!digits.empty() && digits.back() == 'x') digits.pop_back();
    std::int64_t factor = 0;
    try {
      std::size_t used = 0;
      factor = std::stoll(digits, &used);
      if (used != digits.size()) throw ValueError("");
    } catch (const std::exception&) {
      throw ValueError("Magnific scale factor must be a whole number followed by x.");
    }
    body["scale_factor"] = factor;
    body["sharpen"] = whole(params, "sharpen", 7);
    body["smart_grain"] = whole(params, "smart_grain", 7);
    body["ultra_detail"] = whole(params, "ultra_detail", 30);
    body["flavor"] = providers::text_param(params, "flavor", "photo");
    body["filter_nsfw"] = filter;
    return {"image-upscaler-precision-v2", std::move(body)};
  }
  body["scale_factor"] = scale;
  body["optimized_for"] = providers::text_param(params, "optimized_for", "standard");
  const core::Value* prompt = inputs.find("prompt");
  if (prompt == nullptr || prompt->is_null()) prompt = providers::find_param(params, "prompt");
  body["prompt"] = prompt == nullptr || prompt->is_null() ? "" : core::strip_text(core::text_form(*prompt));
  for (const char* name : {"creativity", "hdr", "resemblance", "fractality"}) body[name] = whole(params, name, 0);
  body["engine"] = providers::text_param(params, "engine", "automatic");
  body["filter_nsfw"] = filter;
  return {"image-upscaler", std::move(body)};
}

}  // namespace

bool is_magnific_task_id(std::string_view id) noexcept {
  if (id.empty() || id.size() > TASK_ID_LIMIT) return false;
  const bool allowed = std::all_of(id.begin(), id.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '_' || c == ':' || c == '-';
  });
  return allowed && id.find_first_not_of('.') != std::string_view::npos;
}

core::Value magnific_upscale_handler(const net::HttpClient& http, graph::NodeContext& context,
                                     const core::Mapping& params, const core::Mapping& inputs,
                                     const MagnificClock& clock) {
  const core::Value* source = inputs.find("image");
  if (source == nullptr || !image_io::is_image_result(*source)) throw ValueError("Connect an Image input.");
  const image_io::ImageResult image = image_io::ImageResult::from_value(*source);
  const std::string data_url = providers::_encoded_image_data_url(context, image, true);
  const auto comma = data_url.find(',');
  Submission submission =
      submission_of(params, inputs, comma == std::string::npos ? data_url : data_url.substr(comma + 1));
  const std::string key = providers::_provider_key(context, "magnific_api_key", "Magnific");
  const std::string base = http.endpoints().origins.magnific + "/v1/ai/" + submission.endpoint;
  const net::SendOptions request{.key_headers = {{"x-magnific-api-key", key}},
                                 .content_type = "application/json",
                                 .body = core::to_compact_json(submission.body),
                                 .timeout_seconds = SUBMIT_TIMEOUT_SECONDS};
  submission.body = nullptr;
  emit_progress(context, 0.04, "Magnific: submitting upscale");
  context.emit("submitted");
  const net::HttpResponse accepted = providers::provider_post(context, http, "Magnific", base, request);
  if (accepted.status >= 400) providers::_provider_error(accepted, "Magnific upscale");
  const std::string task_id = member_text(data_of(parsed_or_null(accepted.body)), "task_id");
  // Checked before any URL is built from it.
  if (!is_magnific_task_id(task_id)) throw RuntimeError("Magnific returned no task identifier.");

  net::GetOptions poll;
  poll.key_headers = {{"x-magnific-api-key", key}};
  poll.total_timeout_seconds = POLL_TIMEOUT_SECONDS;
  poll.follow_redirects = false;
  const auto started = clock.now();
  const auto elapsed = [&] { return std::chrono::duration<double>(clock.now() - started).count(); };
  for (;;) {
    context.check_cancelled();
    if (elapsed() > MAGNIFIC_DEADLINE_SECONDS) throw RuntimeError("Magnific upscale timed out after 15 minutes.");
    std::optional<net::HttpResponse> answer;
    try {
      answer = http.get(base + "/" + task_id, poll);
    } catch (const OSError& failure) {
      // A free poll lost in transport is tried again; the paid task runs on.
      context.log(fmt::format("Magnific task poll failed, trying again: {}", failure.what()));
    }
    if (answer && answer->status >= 400 && answer->status < 500) providers::_provider_error(*answer, "Magnific task");
    if (answer && answer->status >= 500) {
      context.log(fmt::format("Magnific task poll answered HTTP {}, trying again", answer->status));
      answer.reset();
    }
    if (answer) {
      const core::Json task = data_of(parsed_or_null(answer->body));
      const std::string status = core::to_upper(member_text(task, "status"));
      if (status == "COMPLETED") {
        const auto generated = task.find("generated");
        if (generated == task.end() || !generated->is_array() || generated->empty() ||
            core::text_form(generated->front()).empty()) {
          throw RuntimeError("Magnific completed without an output image.");
        }
        const std::string url = core::text_form(generated->front());
        const providers::DecodedProviderImage decoded = providers::_decode_generated_image(
            providers::download_result_bytes(http, url, "Magnific", [&context] { context.check_cancelled(); }),
            "Magnific");
        emit_progress(context, 1.0, "Magnific: complete");
        image_io::ImageStore& store = context.services().image_store;
        return store
            .persist(decoded.pixels,
                     {.space = image.space,
                      .icc = store.load_icc(image),
                      .has_alpha = decoded.has_alpha,
                      .name = fmt::format("magnific-{}.png", result_stem(image, "upscale")),
                      .provider_format = decoded.format,
                      .lossless = false})
            .to_value();
      }
      if (status == "ERROR" || status == "FAILED" || status == "CANCELLED") {
        std::string reason = member_text(task, "error");
        if (reason.empty()) reason = member_text(task, "message");
        if (reason.empty()) reason = member_text(task, "status");
        throw RuntimeError("Magnific upscale failed: " + providers::bounded_provider_text(reason, key));
      }
      emit_progress(context, std::min(0.92, 0.1 + elapsed() / 300.0),
                    "Magnific: " + (status.empty() ? std::string("processing") : core::to_lower(status)));
    }
    clock.sleep(MAGNIFIC_POLL_SECONDS);
  }
}

}  // namespace tessary::nodes
