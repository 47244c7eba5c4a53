/*
 * Turns three JSON requests into local image and media work: preparing uploads, finishing a
 * downloaded provider result, and making a reduced source copy. The handlers share one shape, a
 * function from services and body to JSON, so `register_routes` can wrap them in the same parsing,
 * failure mapping and logging. `RequestContext` is created once per request and carries the
 * settings, the image store and the approval check; the preparations reach it through callbacks.
 * Approval comes before decoding for source files, because the decoding helper itself does not
 * consult the trust store.
 */
#include "server/routes/managed_input_routes.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>
#include <opencv2/imgproc.hpp>

#include "core/error.hpp"
#include "core/logging.hpp"
#include "core/path_rules.hpp"
#include "executor/image_runtime.hpp"
#include "image_io/image_decode.hpp"
#include "image_io/image_store.hpp"
#include "image_io/pixel_convert.hpp"
#include "managed/expanded_media_preparation.hpp"
#include "managed/managed_delivery_postprocessing.hpp"
#include "managed/managed_inputs.hpp"
#include "managed/operation_bindings.hpp"
#include "net/pinned_https.hpp"
#include "providers/batch_one_plans.hpp"
#include "providers/fal_profiles.hpp"
#include "providers/provider_input_preparation.hpp"
#include "providers/provider_models.hpp"
#include "server/api_error.hpp"
#include "server/image_descriptors.hpp"
#include "server/internal/account_requests.hpp"
#include "server/internal/json_routes.hpp"
#include "server/internal/route_failures.hpp"
#include "server/request_body.hpp"
#include "settings/config_store.hpp"
#include "sources/source_trust_store.hpp"
#include "storage/cache_keys.hpp"

namespace tessary::server {

namespace fs = std::filesystem;

namespace managed_input_routes {

using core::Json;
using internal::ExpectedFailures;
using internal::FailureAnswer;
using Services = ManagedInputRouteServices;

constexpr std::string_view MEDIA_BINDINGS_MISMATCH = "Media bindings do not match this operation.";
// The input shapes that allow a mask together with references.
constexpr std::string_view MASK_WITH_REFERENCE_SHAPES[] = {
    "prompt_source_references_mask_optional_and_openai_image_settings_v2",
    "prompt_source_references_mask_optional_and_openai_image_settings_v3",
};
constexpr std::string_view EXPANDED_VIDEO_SHAPE = "prompt_and_expanded_video_settings";
constexpr std::string_view VIDEO_UTILITY_SHAPES[] = {"source_video_and_upscale_settings",
                                                     "source_video_and_interpolation_settings"};

// The family's failure table.
constexpr FailureAnswer INPUT_UNAVAILABLE{.code = "managed_input_unavailable",
                                          .expected = ExpectedFailures::file_runtime_type_and_value};
// Catches the same kinds of failure as the entry above and differs in the code alone, so a client
// can tell a failed finishing from a failed preparation.
constexpr FailureAnswer DELIVERY_INVALID{.code = "managed_delivery_invalid",
                                         .expected = ExpectedFailures::file_runtime_type_and_value};

// Throws the finished API answer directly, for checks that run before a handler enters its own
// `answer_failures_as` block.
[[noreturn]] void refuse_input(std::string_view message) {
  throw APIError(422, "managed_input_unavailable", std::string(message));
}

// Pixels with the facts a lossless record keeps of them.
struct SourceImage {
  image_io::PixelArray pixels;
  std::string space = "srgb";
  std::optional<std::string> icc;
  bool has_alpha = false;
};

// One request's view of the stores and the user's approvals.
class RequestContext {
 public:
  // The settings are loaded once here, so the approvals checked during one request are judged
  // against the same configuration even if it is saved meanwhile. `services` is kept by reference
  // and must outlive the context.
  explicit RequestContext(const Services& services)
      : services_(services),
        config_(services.config_store.load()),
        runtime_(internal::request_runtime(services, {.allow_side_effects = false})) {}

  const Services& services() const { return services_; }
  const image_io::ImageStore& store() const { return runtime_.services()->image_store; }

  // Expands a leading home-folder mark before asking the trust store. Callers that go on to open
  // the file must expand the path the same way, or they would read a different path from the one
  // approved.
  bool authorized(const fs::path& path) const {
    return services_.source_trust.is_authorized(core::expand_user(path), services_.paths, config_);
  }

  // A saved node result's image; a source file must be approved (else
  // ValueError `unapproved`) and pass the header checks before it decodes.
  SourceImage read(const image_io::ImageResult& image, std::string_view unapproved) const {
    SourceImage source;
    // A source-backed result points at a user's file, so it takes the approval and header checks;
    // other results come from the image store, which also supplies the colour profile separately
    // from the pixels.
    if (image.is_source_backed()) {
      if (!authorized(image.path)) throw ValueError(std::string(unapproved));
      return read_file(image.path);
    }
    source.pixels = store().load(image);
    source.space = image.space;
    source.icc = store().load_icc(image);
    source.has_alpha = image.has_alpha;
    return source;
  }

  // Does not check approval, so a caller must have called `authorized` for this path first. The
  // dimensions are validated before `read_source`, so an oversized image is refused without being
  // decoded into memory.
  static SourceImage read_file(const fs::path& path) {
    managed::validate_source_dimensions(path);
    image_io::DecodedSource decoded = image_io::read_source(path);
    return SourceImage{.pixels = std::move(decoded.pixels),
                       .space = decoded.color_space,
                       .icc = std::move(decoded.icc_profile),
                       .has_alpha = decoded.had_alpha};
  }

  // The decoding callback of the preparations.
  providers::DecodedInput render(const Json& descriptor) const {
    const image_io::ImageResult image = image_from_descriptor(descriptor, services_.paths);
    // Checks the size the descriptor declares before `read` loads pixels, so an oversized input is
    // refused early.
    providers::validate_dimensions(image.width, image.height);
    auto held =
        std::make_shared<SourceImage>(read(image, "The provider input source is not approved on this computer."));
    // `pixels` is a view into `held`, not a copy. Passing `held` as `owner` keeps the buffer alive
    // for as long as the decoded input is in use; without it the view would dangle once this
    // function returns.
    return providers::DecodedInput{.pixels = image_io::mat_view(held->pixels), .icc_profile = held->icc, .owner = held};
  }

  // The callback captures `this`, so the context must outlive whatever holds it. In
  // `prepare_inputs` the context is a local declared before the preparation that stores the
  // callbacks. The same holds for `authorize_callback`.
  providers::RenderResult render_callback() const {
    return [this](const Json& descriptor) { return render(descriptor); };
  }
  providers::AuthorizeSource authorize_callback() const {
    return [this](const std::string& path) { return authorized(fs::path(path)); };
  }

  // Stores `source` as a new lossless record named `name`.
  image_io::ImageResult persist(const SourceImage& source, const std::string& name) const {
    // Space, profile and alpha flag travel with the pixels, so a reader of the record can
    // interpret the values as the source meant them.
    return store().persist(
        source.pixels,
        image_io::PersistOptions{
            .space = source.space, .icc = source.icc, .has_alpha = source.has_alpha, .name = name, .lossless = true});
  }

 private:
  const Services& services_;
  settings::TessaryConfig config_;
  executor::ImageRuntime runtime_;
};

// The source or start image's exact pixels as a lossless record, for the
// finishing that needs them at delivery.
Json retain_profile_delivery_source(const RequestContext& context, const Json& uploads) {
  const Json* chosen = nullptr;
  if (uploads.is_array()) {
    // The first upload whose field is `source_image` or `start_image` wins and later ones are
    // ignored. Entries that are not objects are skipped; if nothing matches, or `uploads` is not
    // an array, the request is refused below.
    for (const Json& upload : uploads) {
      if (!upload.is_object()) continue;
      const std::string field = internal::request_text(upload, "field_name");
      if (field == "source_image" || field == "start_image") {
        chosen = &upload;
        break;
      }
    }
  }
  if (chosen == nullptr) throw ValueError("The managed delivery source is unavailable.");
  constexpr std::string_view UNAPPROVED = "The managed delivery source is not approved on this computer.";
  SourceImage source;
  // A saved node result takes precedence over a path when an upload carries both. `context.read`
  // does its own approval check, whereas the path branch has to do it before calling `read_file`.
  if (const Json* result = core::object_member(*chosen, "source_result")) {
    source = context.read(image_from_descriptor(*result, context.services().paths), UNAPPROVED);
  } else {
    const fs::path path = core::expand_user(fs::path(internal::request_text(*chosen, "source_path")));
    // An empty path is refused with the same message as an unapproved one, before the trust store
    // is asked.
    if (path.empty() || !context.authorized(path)) throw ValueError(std::string(UNAPPROVED));
    source = RequestContext::read_file(path);
  }
  return image_descriptor(context.persist(source, "managed-delivery-source"));
}

// The model and task of an expanded video operation id
// ("fal_<model>_<task>_v1" or "_v2"), hyphenated.
std::pair<std::string, std::string> expanded_operation(const std::string& operation_id) {
  constexpr std::string_view MODELS[] = {"minimax_h3", "minimax_h3_max", "minimax_h3_max_turbo"};
  constexpr std::string_view TASKS[] = {"text_to_video", "image_to_video", "reference_to_video"};
  const auto hyphenated = [](std::string_view text) {
    std::string out(text);
    std::replace(out.begin(), out.end(), '_', '-');
    return out;
  };
  std::string_view rest = operation_id;
  // For "fal_minimax_h3_max_text_to_video_v1", dropping 4 characters in front and 3 behind (7 in
  // total) leaves "minimax_h3_max_text_to_video". The task "text_to_video" matches the end, the
  // model is "minimax_h3_max", and the answer is {"minimax-h3-max", "text-to-video"}.
  if (rest.starts_with("fal_") && (rest.ends_with("_v1") || rest.ends_with("_v2"))) {
    rest = rest.substr(4, rest.size() - 7);
    for (const std::string_view task : TASKS) {
      // The task must be preceded by an underscore and at least one model character. The size test
      // comes first because the index and the `substr` below would otherwise underflow on a short
      // id.
      if (rest.size() <= task.size() + 1 || !rest.ends_with(task) || rest[rest.size() - task.size() - 1] != '_') {
        continue;
      }
      const std::string_view model = rest.substr(0, rest.size() - task.size() - 1);
      // The model must equal a listed name in full, so an unknown variant falls through to the
      // refusal instead of being taken for a shorter name it begins with.
      if (std::find(std::begin(MODELS), std::end(MODELS), model) != std::end(MODELS)) {
        return {hyphenated(model), hyphenated(task)};
      }
    }
  }
  throw ValueError("Unsupported expanded video operation.");
}

Json prepare_inputs(const Services& services, const Json& body) {
  // Must stay first: `uploads` is indexed directly on a const object below, which is undefined
  // when the key is missing. The optional keys are tested before use.
  internal::require_managed_body(body, {"uploads"},
                                 {"operation", "fal_profile", "media_bindings", "creative_settings"});
  const RequestContext context(services);
  const Json& uploads = body["uploads"];
  const Json* operation = core::object_member(body, "operation");
  const providers::FalProfiles& profiles = *services.provider_models.fal_profiles;
  std::optional<providers::FalProfiles::BoundRoute> matched;
  if (operation != nullptr) {
    // An absent schema version is passed as null, leaving the profile lookup to decide whether the
    // operation matches without one.
    matched = profiles.operation(
        internal::request_text(*operation, "operation_id"),
        operation->contains("operation_schema_version") ? (*operation)["operation_schema_version"] : Json());
  }
  const Json identity = operation != nullptr ? *operation : Json();
  // Three signs select the profile preparation: an operation the fal profiles know, an explicit
  // profile tag, or creative settings. The last two do so even when the lookup found nothing, so
  // such a request does not fall back to the plain image inputs. Media bindings have no place in a
  // profile request and are refused, not ignored.
  if (matched || body.contains("fal_profile") || body.contains("creative_settings")) {
    if (body.contains("media_bindings")) throw ValueError(std::string(MEDIA_BINDINGS_MISMATCH));
    const managed::ManagedInputLimits limits = services.operation_bindings.managed_input_limits(identity);
    Json manifest = providers::prepare_profile_inputs(
        profiles, services.managed_inputs, uploads,
        providers::ProfileInputRequest{
            .operation = identity,
            .tag = body.contains("fal_profile") ? body["fal_profile"] : Json(),
            .creative_settings = body.contains("creative_settings") ? body["creative_settings"] : Json(),
            .cache = services.paths.cache,
            .render_result = context.render_callback(),
            .authorize_source = context.authorize_callback(),
            .byte_limit = limits.asset_bytes,
            .aggregate_byte_limit = limits.aggregate_bytes,
        });
    // Runs after the preparation has succeeded, so a refused one leaves no delivery-source record
    // behind. A request that has a profile tag but no matched operation gets no `delivery_source`.
    if (matched && matched->task == "image_to_image") {
      manifest["delivery_source"] = retain_profile_delivery_source(context, uploads);
    }
    return manifest;
  }
  managed::ManagedPreparation preparation{.cache = services.paths.cache,
                                          .render_result = context.render_callback(),
                                          .authorize_source = context.authorize_callback()};
  // Stays empty when the body names no operation. It then matches none of the special shapes
  // below, and the uploads go to the general image preparation with the defaults of
  // `ManagedPreparation`.
  std::string shape;
  bool keep_source = false;
  const managed::OperationBindings& bindings = services.operation_bindings;
  if (operation != nullptr) {
    const managed::ManagedInputLimits limits = bindings.managed_input_limits(identity);
    shape = bindings.managed_input_shape(identity);
    preparation.byte_limit = limits.asset_bytes;
    preparation.aggregate_byte_limit = limits.aggregate_bytes;
    preparation.allow_references = bindings.managed_input_allows_references(identity);
    preparation.allow_end_image = bindings.managed_input_allows_end_image(identity);
    preparation.allow_mask = bindings.managed_input_allows_mask(identity);
    // Derived from the shape's name, not from a binding permission: a new shape that accepts a
    // mask beside references has to be added to `MASK_WITH_REFERENCE_SHAPES`.
    preparation.allow_mask_with_references =
        std::find(std::begin(MASK_WITH_REFERENCE_SHAPES), std::end(MASK_WITH_REFERENCE_SHAPES), shape) !=
        std::end(MASK_WITH_REFERENCE_SHAPES);
    preparation.video_reference_limit = bindings.managed_input_video_reference_limit(identity);
    // A binding limit of 0 means that no limit of its own is set and selects the default; it does
    // not forbid image references.
    const std::int64_t image_references = bindings.managed_input_image_reference_limit(identity);
    preparation.image_reference_limit =
        image_references == 0 ? managed::DEFAULT_IMAGE_REFERENCE_LIMIT : image_references;
    preparation.references_require_source = bindings.managed_input_references_require_source(identity);
    // Only noted here; the source is stored at the end, once the manifest exists.
    keep_source = bindings.managed_input_requires_delivery_source(identity);
  }
  Json manifest;
  // This shape can only come from an operation, so `identity` is set and the limits above have
  // been filled in. It is also the one branch that accepts `media_bindings`, which is why it is
  // tested before the refusal that follows.
  if (shape == EXPANDED_VIDEO_SHAPE) {
    const auto [model, task] = expanded_operation(internal::request_text(identity, "operation_id"));
    // Lives for this one preparation, which downloads through it.
    const net::PinnedHttpsSession downloads;
    manifest = managed::prepare_expanded_managed_video_inputs(
        managed::ExpandedServices{.profiles = profiles, .images = services.managed_inputs, .downloads = downloads},
        uploads, body.contains("media_bindings") ? body["media_bindings"] : Json(),
        managed::ExpandedRequest{.model = model,
                                 .task = task,
                                 .cache = services.paths.cache,
                                 .render_result = preparation.render_result,
                                 .authorize_source = preparation.authorize_source,
                                 .byte_limit = preparation.byte_limit,
                                 .aggregate_byte_limit = preparation.aggregate_byte_limit.value_or(0)});
  } else if (body.contains("media_bindings")) {
    // Refuses bindings for the remaining shapes and for a body without an operation, so a caller
    // learns that they would have had no effect.
    throw ValueError(std::string(MEDIA_BINDINGS_MISMATCH));
  } else if (std::find(std::begin(VIDEO_UTILITY_SHAPES), std::end(VIDEO_UTILITY_SHAPES), shape) !=
             std::end(VIDEO_UTILITY_SHAPES)) {
    manifest = services.managed_inputs.prepare_managed_video_input(
        uploads, managed::VideoPreparation{.cache = services.paths.cache,
                                           .authorize_source = preparation.authorize_source,
                                           .byte_limit = preparation.byte_limit,
                                           .aggregate_byte_limit = preparation.aggregate_byte_limit});
  } else {
    manifest = services.managed_inputs.prepare_managed_inputs(uploads, preparation);
  }
  if (keep_source) manifest["delivery_source"] = retain_profile_delivery_source(context, uploads);
  return manifest;
}

// Whether `path` lies inside `folder` (both resolved).
bool is_inside(const fs::path& path, const fs::path& folder) {
  std::error_code error;
  // Resolving both sides removes ".." parts and follows links in the portion that exists, so a
  // path cannot appear to be inside by its spelling. If either side cannot be resolved the answer
  // is false.
  const fs::path resolved_folder = fs::weakly_canonical(folder, error);
  if (error) return false;
  const fs::path resolved = fs::weakly_canonical(path, error);
  if (error) return false;
  // Compares whole path components, not characters: "/images/managed/a.png" is inside
  // "/images/managed", while "/images/managed-old/a.png" differs at the last folder component. The
  // second condition excludes the folder itself, where both sequences end together.
  const auto [folder_end, path_at] =
      std::mismatch(resolved_folder.begin(), resolved_folder.end(), resolved.begin(), resolved.end());
  return folder_end == resolved_folder.end() && path_at != resolved.end();
}

Json postprocess_delivery(const Services& services, const Json& body) {
  internal::require_managed_body(body, {"result", "operation", "source_result", "delivery_context"});
  const Json& operation = body["operation"];
  // Both keys are read by direct indexing further down, so their presence has to be established
  // here.
  if (!internal::has_managed_keys(operation, {"operation_id", "operation_schema_version"})) {
    throw ValueError("The managed delivery operation is invalid.");
  }
  const Json& result = body["result"];
  constexpr std::string_view RESULT_INVALID = "The managed provider result is invalid.";
  constexpr std::string_view RESULT_CHANGED = "The managed provider result changed before local delivery.";
  if (!internal::has_managed_keys(result, {"path", "content_sha256"}) || !result["path"].is_string()) {
    throw ValueError(std::string(RESULT_INVALID));
  }
  const fs::path provider_file = core::expand_user(fs::path(result["path"].get<std::string>()));
  std::error_code error;
  // `symlink_status` describes the link itself; plain `status` would follow it and report a
  // regular target. The check has to come before `is_inside`, which resolves links and would no
  // longer show that one was there.
  const fs::file_status status = fs::symlink_status(provider_file, error);
  if (status.type() == fs::file_type::symlink) throw ValueError(std::string(RESULT_INVALID));
  const std::string expected = internal::request_text(result, "content_sha256");
  // The order runs from cheap to costly: the file is hashed only if it is a regular file in the
  // managed folder and the digest is well formed. A missing file also ends here, since
  // `symlink_status` then reports no regular file, so it answers "changed" rather than "invalid".
  if (error || status.type() != fs::file_type::regular ||
      !is_inside(provider_file, services.paths.images / "managed") || !storage::is_valid_digest(expected) ||
      storage::sha256_file(provider_file) != expected) {
    throw ValueError(std::string(RESULT_CHANGED));
  }
  const image_io::ImageResult source = image_from_descriptor(body["source_result"], services.paths);
  const RequestContext context(services);
  const managed::ManagedPostprocessResult finished = managed::postprocess_managed_image({
      .operation_id = internal::request_text(operation, "operation_id"),
      .operation_schema_version = operation["operation_schema_version"],
      .provider_file = provider_file,
      .source = source,
      .source_store = context.store(),
      .destination_store = context.store(),
      .delivery_context = body["delivery_context"],
  });
  return Json{{"content_type", finished.content_type}, {"result", image_descriptor(finished.image)}};
}

// A JSON whole number of at least 1 (no boolean, no fraction).
std::optional<std::int64_t> positive_size(const Json& value) {
  if (!value.is_number_integer()) return std::nullopt;
  // An unsigned value above the signed 64-bit range turns negative in this conversion and is
  // refused by the test below, as are 0 and negative numbers.
  const auto size = value.get<std::int64_t>();
  return size >= 1 ? std::optional(size) : std::nullopt;
}

Json expand_source_copy(const Services& services, const Json& body) {
  // The two accepted bodies differ in one key, `path` or `result`. `by_path` records which one
  // arrived and guards each later access to those keys.
  const bool by_path = internal::has_managed_keys(body, {"path", "width", "height"});
  if ((!by_path && !internal::has_managed_keys(body, {"result", "width", "height"})) ||
      (by_path && !body["path"].is_string())) {
    refuse_input("The Image Expand source copy request is invalid.");
  }
  const auto width = positive_size(body["width"]);
  const auto height = positive_size(body["height"]);
  if (!width || !height) refuse_input("The reduced image size is invalid.");
  constexpr std::string_view UNAPPROVED = "The Image Expand source is not approved on this computer.";
  const RequestContext context(services);
  const fs::path path = by_path ? fs::path(body["path"].get<std::string>()) : fs::path();
  if (by_path && !context.authorized(path)) refuse_input(UNAPPROVED);
  // Empty exactly when the request came by path, so the later `*image` is reached only when it
  // holds a value.
  const std::optional<image_io::ImageResult> image =
      by_path ? std::nullopt : std::optional(image_from_descriptor(body["result"], services.paths));
  if (image && image->is_source_backed() && !context.authorized(image->path)) refuse_input(UNAPPROVED);
  return internal::answer_failures_as(INPUT_UNAVAILABLE, [&] {
    const SourceImage source =
        by_path ? RequestContext::read_file(core::expand_user(path)) : context.read(*image, UNAPPROVED);
    const double source_width = source.pixels.width();
    const double source_height = source.pixels.height();
    // Compares the two scale factors and allows a difference of one pixel on the shorter source
    // side, since whole-number sizes rarely keep the ratio exactly. For a 4000 x 3000 source the
    // tolerance is 1/3000, about 0.00033: 1001 x 750 gives 0.25025 against 0.25 and passes, while
    // 1000 x 752 gives 0.25 against 0.25067 and is refused.
    const bool proportional =
        std::abs(static_cast<double>(*width) / source_width - static_cast<double>(*height) / source_height) <=
        1.0 / std::min(source_width, source_height);
    // Both sides must be strictly smaller than the source, so a copy of equal size is refused too.
    // These comparisons come before the product on purpose: they bound width and height by the
    // real image, so huge requested numbers do not reach the multiplication.
    if (*width >= source.pixels.width() || *height >= source.pixels.height() ||
        *width * *height > providers::MAX_INPUT_PIXELS || !proportional) {
      throw ValueError("The reduced copy must preserve the source proportions without enlarging it.");
    }
    SourceImage reduced{.pixels = {}, .space = source.space, .icc = source.icc, .has_alpha = source.has_alpha};
    cv::Mat resized;
    // Area interpolation averages the source pixels each target pixel covers, which avoids the
    // aliasing that point sampling shows when shrinking.
    cv::resize(image_io::mat_view(source.pixels), resized,
               cv::Size(static_cast<int>(*width), static_cast<int>(*height)), 0, 0, cv::INTER_AREA);
    reduced.pixels = image_io::to_bgra(resized);
    const image_io::ImageResult copy = context.persist(reduced, "image-expand-source-copy");
    // The original size is taken from the decoded pixels, not from the descriptor or the request.
    return Json{{"result", image_descriptor(copy)},
                {"original_width", source.pixels.width()},
                {"original_height", source.pixels.height()}};
  });
}

using Step = Json (*)(const Services&, const Json&);

void register_routes(Router& router, const FamilyServicesSource<ManagedInputRouteServices>& services) {
  // `add` captures by reference because it is used only within this function. The handler it
  // registers lives on in the router, so that one copies `services`, `failures` and `step`.
  const auto add = [&](const char* path, FailureAnswer failures, Step step) {
    router.post(path, [services, failures, step](HttpRequest& request) {
      const auto running = services->running();
      const Json body = json_object_body(request);
      // The body is parsed before this block, so a body that is not a JSON object is refused
      // without a journal entry. `answer_failures_as` sits inside it, so mapped failures arrive
      // here as `APIError` and are logged as well.
      try {
        return json_response(
            200, core::to_compact_json(internal::answer_failures_as(failures, [&] { return step(*running, body); })));
      } catch (const APIError& answer) {
        // A media tool that did not answer in time, or any other refusal of
        // the preparation, is kept in the journal by its kind and code only.
        if (answer.status_code() == 422)
          core::log_warning(std::string("Managed input request refused: ") + answer.code());
        // Rethrows the same exception, so logging leaves the client's answer unchanged.
        throw;
      }
    });
  };
  add("/api/kiv-account/managed/inputs/prepare", INPUT_UNAVAILABLE, &prepare_inputs);
  add("/api/kiv-account/managed/delivery/postprocess", DELIVERY_INVALID, &postprocess_delivery);
  add("/api/image/expand-source-copy", INPUT_UNAVAILABLE, &expand_source_copy);
}

}  // namespace managed_input_routes

// The members are references into the application's state, so the result must not outlive the
// services it names.
ManagedInputRouteServices managed_input_route_services_of(AppState& state) {
  return {
      .paths = required_service(state.paths, "profile paths"),
      .config_store = required_service(state.config_store, "settings store"),
      .export_provenance = required_service(state.export_provenance, "export provenance store"),
      .source_trust = required_service(state.source_trust, "source trust store"),
      .managed_inputs = required_service(state.managed_inputs, "managed inputs"),
      .operation_bindings = required_service(state.operation_bindings, "operation bindings"),
      .provider_models = required_service(state.provider_models, "provider documents"),
  };
}

void register_managed_input_routes(Router& router, const RouteServicesSlot& route_services_slot) {
  managed_input_routes::register_routes(router, route_services_slot.family(&managed_input_route_services_of));
}

}  // namespace tessary::server
