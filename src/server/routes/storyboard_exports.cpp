/*
 * Answers the storyboard editor's PDF, CSV and PNG exports and turns a local video into a shot for
 * a board. A PDF page or PNG board arrives as a proxy URL: its token is cut out, looked up in the
 * preview proxies, and the file behind it checked as a compositor render before its pixels are
 * read. Results are published through save_storyboard_export, except a PNG sent with a workflow,
 * which the image export node writes. Helpers simply throw, and answer_failures_as around each
 * handler's work turns the expected errors into answers. The one thing requests share here is the
 * lock that lets PDF exports run one at a time.
 */
#include "server/routes/storyboard_exports.hpp"

#include <fcntl.h>

#include <algorithm>
#include <mutex>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/file_primitives.hpp"
#include "core/path_rules.hpp"
#include "core/random_ids.hpp"
#include "core/text_rules.hpp"
#include "creative/storyboard_pdf.hpp"
#include "executor/image_runtime.hpp"
#include "exports/export_naming.hpp"
#include "image_io/image_decode.hpp"
#include "image_io/image_header.hpp"
#include "image_io/image_store.hpp"
#include "media/media_probe.hpp"
#include "media/video_container.hpp"
#include "media/video_tool_lookup.hpp"
#include "nodes/export_node.hpp"
#include "server/api_error.hpp"
#include "server/internal/json_routes.hpp"
#include "server/internal/route_failures.hpp"
#include "server/job_worker.hpp"
#include "server/media_services.hpp"
#include "server/preview_proxy.hpp"
#include "settings/config_store.hpp"
#include "sources/media_imports.hpp"
#include "sources/source_trust_store.hpp"

namespace tessary::server {

namespace fs = std::filesystem;
using core::Json;

namespace {

constexpr std::string_view PAGE_COUNT_MESSAGE = "Choose between one and sixteen pages";
constexpr std::string_view INVALID_PAGE_MESSAGE = "Invalid preview page";
constexpr std::string_view NOT_A_RENDER_MESSAGE = "Only rendered storyboard previews can be exported";
constexpr std::string_view PDF_SIZE_MESSAGE = "PDF pages exceed the export size limit; use a smaller output resolution";
constexpr std::string_view INVALID_SHOT_LIST_MESSAGE = "Invalid shot list";
constexpr std::string_view INVALID_BOARD_MESSAGE = "Invalid rendered board";
constexpr std::string_view VIDEO_UNAVAILABLE_MESSAGE = "This video is unavailable";
constexpr std::string_view UNREADABLE_VIDEO_MESSAGE = "Unable to read this video";
// U+FEFF as three UTF-8 bytes. It goes in front of a CSV so that spreadsheet programs read the
// text as UTF-8 instead of a local code page.
constexpr std::string_view UTF8_BYTE_ORDER_MARK = "\xEF\xBB\xBF";

// PDF exports never overlap: each holds its pages' pixels in turn.
std::mutex& pdf_export_lock() {
  // A function-local static is built on the first call, and the language makes that safe when
  // several request threads arrive together.
  static std::mutex lock;
  return lock;
}

// The token of a proxy URL "/api/proxy/<token>", or nothing: the whole text
// is the prefix and a token of one or more ASCII letters, digits, "_" and "-".
std::optional<std::string> proxy_url_token(const Json* value) {
  constexpr std::string_view PREFIX = "/api/proxy/";
  if (value == nullptr || !value->is_string()) return std::nullopt;
  // The view points into the JSON string itself, so it is valid only while the request body lives.
  // The token is copied out on return for that reason.
  std::string_view text = value->get_ref<const std::string&>();
  if (!text.starts_with(PREFIX)) return std::nullopt;
  text.remove_prefix(PREFIX.size());
  const auto token_char = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  };
  // The empty check is needed because all_of is true for an empty range. "/api/proxy/aB_9-" gives
  // "aB_9-", while "/api/proxy/" and "/api/proxy/a/b" give nothing, the latter because "/" is not
  // a token character.
  if (text.empty() || !std::all_of(text.begin(), text.end(), token_char)) return std::nullopt;
  return std::string(text);
}

// The real file behind a token when it is one of the compositor preview's
// renders in the previews folder; ValueError NOT_A_RENDER_MESSAGE otherwise.
// An unknown or vanished token raises the proxy's KeyError.
fs::path accepted_render(const StoryboardExportRouteServices& services, const std::string& token) {
  // Both the file and the previews folder are resolved before they are compared. Comparing an
  // unresolved path would let a link decide the result, or refuse good renders when the previews
  // folder is itself reached through a link.
  const fs::path file = core::resolve_existing_path(services.proxies.get(token));
  const fs::path previews = core::resolve_path(services.paths.previews);
  const std::string name = file.filename().string();
  if (!core::is_path_strictly_within(file, previews) || !name.starts_with(STORYBOARD_RENDER_PREFIX) ||
      file.extension() != ".png") {
    throw ValueError(std::string(NOT_A_RENDER_MESSAGE));
  }
  return file;
}

// A request's title as text: nothing when missing or null.
std::optional<std::string> title_text(const Json& body) {
  const Json* title = find_member(body, "title");
  if (title == nullptr || title->is_null()) return std::nullopt;
  // A title of another JSON type is not refused: it is turned into text. Only a missing or null
  // title counts as none, so an empty string is still a title here.
  return title->is_string() ? title->get<std::string>() : core::text_form(*title);
}

// Used by the CSV and PNG route. It sets no message of its own, unlike the video route, so the
// texts thrown below are what tells the caller which input was wrong.
constexpr internal::FailureAnswer PLAIN_ANSWER{.expected = internal::ExpectedFailures::file_type_and_value |
                                                           internal::ExpectedFailures::key};

// ---- PDF -------------------------------------------------------------------

struct PdfPage {
  fs::path file;
  // Stays 0 until check_pdf_size fills it from the file header. storyboard_pdf later compares it
  // with the decoded size, so pages must pass through that check before they are drawn.
  std::int64_t pixels = 0;
};

// The pages' files, checked as renders and their declared sizes summed
// before any of them is decoded.
std::vector<PdfPage> pdf_pages(const StoryboardExportRouteServices& services, const Json& body) {
  const Json* pages = array_member(body, "pages");
  if (pages == nullptr || pages->empty() || pages->size() > STORYBOARD_PDF_MAX_PAGES) {
    throw ValueError(std::string(PAGE_COUNT_MESSAGE));
  }
  // Every URL is parsed before the first token is looked up, so one malformed page refuses the
  // request without touching the file system. Page order is kept, and a page listed twice is drawn
  // and counted twice.
  std::vector<std::string> tokens;
  for (const Json& page : *pages) {
    std::optional<std::string> token = proxy_url_token(&page);
    if (!token) throw ValueError(std::string(INVALID_PAGE_MESSAGE));
    tokens.push_back(std::move(*token));
  }
  std::vector<PdfPage> result;
  for (const std::string& token : tokens) result.push_back({accepted_render(services, token)});
  return result;
}

// Fills in each page's pixel count and stops at the page that takes the sum over the limit.
// Fifteen pages of 1920 x 1080 make 31,104,000 pixels and pass; a sixteenth makes 33,177,600 and
// is refused. A sum of exactly 32,000,000 is still allowed.
void check_pdf_size(std::vector<PdfPage>& pages) {
  std::int64_t total = 0;
  for (PdfPage& page : pages) {
    const std::optional<image_io::ImageHeader> header = image_io::read_image_header(page.file);
    // The content has to be PNG as well: accepted_render looked only at the place, name and
    // extension.
    if (!header || header->format != "PNG") throw ValueError(std::string(NOT_A_RENDER_MESSAGE));
    page.pixels = header->width * header->height;
    total += page.pixels;
    if (total > STORYBOARD_PDF_PIXEL_LIMIT) throw ValueError(std::string(PDF_SIZE_MESSAGE));
  }
}

// Runs in a fixed order: check the page list, take the lock, sum the sizes, write the preview PDF,
// publish it, then offer the preview by URL. The caller gets two places for the same document, the
// proxied preview and the published file.
Json storyboard_pdf(const StoryboardExportRouteServices& services, const Json& body) {
  return internal::answer_failures_as(
      {.expected = internal::ExpectedFailures::file_runtime_type_and_value | internal::ExpectedFailures::key}, [&] {
        std::vector<PdfPage> pages = pdf_pages(services, body);
        const std::optional<std::string> title = title_text(body);
        // Cuts by code points rather than bytes, so a multi-byte character is not split in half.
        // Only the title inside the document is cut or given the default; the publication below
        // receives the title as it was sent, or none.
        const std::string document_title = core::cut_code_points(
            title.value_or(std::string(exports::STORYBOARD_DEFAULT_TITLE)), STORYBOARD_PDF_TITLE_CHARACTERS);

        // Held until the answer is built. The headers are read under it too, so a request that
        // waited measures its pages just before it decodes them, not before the wait.
        std::lock_guard guard(pdf_export_lock());
        check_pdf_size(pages);
        const fs::path previews = services.paths.previews;
        core::create_missing_directories(previews);
        // A random name gives each export its own file, so a new PDF does not replace one that an
        // earlier answer's URL still points to.
        const fs::path preview = previews / ("storyboard_export_" + core::random_hex(16) + ".pdf");
        // Preview data: made again when lost, so neither it nor its folder is synced.
        core::AtomicWriteOptions disposable;
        disposable.durable = false;
        core::write_file_atomic_with(
            preview,
            [&](int fd) {
              creative::RasterPdfWriter writer(fd, document_title, STORYBOARD_PDF_DPI);
              for (const PdfPage& page : pages) {
                // Each page's pixels live only while it is drawn.
                const image_io::DecodedSource decoded = image_io::read_source(page.file);
                // One factor is widened before multiplying, so the product is worked out in 64
                // bits and can be compared with the header's count.
                const std::int64_t decoded_pixels =
                    static_cast<std::int64_t>(decoded.pixels.width()) * decoded.pixels.height();
                // The file changed after its header was read.
                if (decoded_pixels != page.pixels) throw ValueError(std::string(NOT_A_RENDER_MESSAGE));
                writer.add_page(decoded.pixels);
              }
              writer.finish();
            },
            disposable);
        // Publishing comes before the token is made: when the export folder is missing or the
        // write fails, the request ends without registering a URL.
        const std::string path = save_storyboard_export(services.config_store, preview, title, "pdf");
        const std::string token = services.proxies.add(preview);
        return Json{{"url", "/api/proxy/" + token}, {"pages", pages.size()}, {"path", path}};
      });
}

// ---- CSV and PNG ------------------------------------------------------------

Json export_board_with_workflow(const StoryboardExportRouteServices& services, const fs::path& board, const Json& body,
                                const Json& workflow) {
  // Builds the parameters an export node would have, so the board takes the same path as an image
  // exported from a graph. The file name comes from the default pattern, and the request's title
  // plays no part here. A missing node_id is passed on as null.
  Json params = Json::object();
  params["workflow"] = workflow;
  const Json* node_id = find_member(body, "node_id");
  params["node_id"] = node_id != nullptr ? *node_id : Json(nullptr);
  params["format"] = "png";
  params["quality"] = 97;
  params["filename_pattern"] = exports::DEFAULT_EXPORT_FILENAME_PATTERN;
  // The runtime gets its own shared copy of the workflow, so it does not depend on the request
  // body staying alive.
  executor::ImageRuntime runtime =
      internal::request_runtime(services, {.workflow_graph = std::make_shared<const Json>(workflow)});
  const image_io::ImageResult image = runtime.services()->image_store.reference(board);
  return Json{{"path", nodes::export_image(runtime, image, nodes::export_params_from(params)).string()}};
}

// Chooses the export by "format". A missing or non-string format becomes empty text and falls
// through to the unsupported-format error at the end, as an unknown one does.
Json storyboard_save(const StoryboardExportRouteServices& services, const Json& body) {
  return internal::answer_failures_as(PLAIN_ANSWER, [&] {
    const Json* format = find_member(body, "format");
    const std::string kind = format != nullptr && format->is_string() ? format->get<std::string>() : std::string();
    if (kind == "csv") {
      const Json* content = find_member(body, "content");
      // The limit counts bytes, not characters, and leaves out the mark added below: content of
      // exactly 2,000,000 bytes is accepted and written as 2,000,003. Empty content passes.
      if (content == nullptr || !content->is_string() ||
          content->get_ref<const std::string&>().size() > STORYBOARD_CSV_MAX_BYTES) {
        throw ValueError(std::string(INVALID_SHOT_LIST_MESSAGE));
      }
      const std::string bytes = std::string(UTF8_BYTE_ORDER_MARK) + content->get_ref<const std::string&>();
      return Json{{"path", save_storyboard_export(services.config_store, bytes, title_text(body), "csv")}};
    }
    if (kind == "png") {
      const std::optional<std::string> token = proxy_url_token(find_member(body, "url"));
      // Raised only for a URL of the wrong form. A well-formed URL whose file is not a render gets
      // accepted_render's message instead.
      if (!token) throw ValueError(std::string(INVALID_BOARD_MESSAGE));
      const fs::path board = accepted_render(services, *token);
      if (const Json* workflow = object_member(body, "workflow")) {
        return export_board_with_workflow(services, board, body, *workflow);
      }
      return Json{{"path", save_storyboard_export(services.config_store, board, title_text(body), "png")}};
    }
    throw ValueError(std::string(exports::UNSUPPORTED_STORYBOARD_FORMAT));
  });
}

// ---- video shots ------------------------------------------------------------

// The poster imported into the uploads store through a private staging
// folder beside it, which goes in every case.
Json import_poster(const StoryboardExportRouteServices& services, const fs::path& poster) {
  // Copies the poster, fixes its size and digest, and hands the copy to the uploads store. The
  // rendered poster itself stays in the previews, where a later request for the same video can use
  // it again.
  const fs::path uploads = services.paths.uploads;
  core::create_missing_directories(uploads);
  // The folder lies inside uploads, so the copy is already on the file system it will be published
  // to. The random part keeps simultaneous imports apart.
  const fs::path staging = uploads / (".poster." + core::random_hex(8));
  core::create_private_directories(staging);
  struct Cleanup {
    fs::path folder;
    ~Cleanup() {
      std::error_code ignored;
      // The error_code form is needed because this destructor may run while another exception is
      // unwinding, when a second throw would end the process. A folder that cannot be removed is
      // left behind silently.
      fs::remove_all(folder, ignored);
    }
  } cleanup{staging};
  const std::string suffix = poster.extension().string();
  const fs::path copy = staging / ("poster" + suffix);
  {
    // The inner block closes both descriptors before the copy is read back for its digest. O_EXCL
    // makes an already existing target an error instead of writing into it.
    const core::UniqueFd input = core::open_file(poster, O_RDONLY);
    const core::UniqueFd output = core::open_file(copy, O_WRONLY | O_CREAT | O_EXCL, 0600);
    core::copy_descriptor_contents(input.get(), output.get(), poster.string());
  }
  // Taken from the copy, not from the poster, so size and hash describe exactly the bytes being
  // published even if the poster changes meanwhile.
  const core::FileDigest digest = core::digest_file(copy);
  return sources::publish_staged_upload(copy, uploads, std::string(STORYBOARD_VIDEO_POSTER_NAME) + suffix,
                                        static_cast<std::int64_t>(digest.size), digest.sha256);
}

Json storyboard_video(const StoryboardExportRouteServices& services, const Json& body) {
  const Json* path = find_member(body, "path");
  if (path == nullptr || !path->is_string() || path->get_ref<const std::string&>().empty() ||
      !services.source_trust.is_authorized(fs::path(path->get<std::string>()), services.paths,
                                           services.config_store.load())) {
    throw HTTPError(422, std::string(VIDEO_UNAVAILABLE_MESSAGE));
  }
  return internal::answer_failures_as(
      {.expected = internal::ExpectedFailures::file_runtime_type_and_value | internal::ExpectedFailures::key,
       .message = UNREADABLE_VIDEO_MESSAGE},
      [&] {
        const fs::path file = core::resolve_existing_path(core::expand_user(path->get<std::string>()));
        const media::MediaSource source = media::probe_source(file, media::resolve_tool("ffprobe"));
        // ffprobe reads a picture as a one-frame video: a photo is no shot video.
        if (media::is_still_image_format(source.container_format().value_or(""))) {
          throw ValueError(std::string(UNREADABLE_VIDEO_MESSAGE));
        }
        // Everything but the path comes from the probe, so the poster and the answer below
        // describe the same reading of the file.
        const VideoArtifact artifact{.path = file,
                                     .content_sha256 = source.content_sha256(),
                                     .width = source.width(),
                                     .height = source.height(),
                                     .duration_seconds = source.duration_seconds(),
                                     .has_audio = source.has_audio()};
        const fs::path poster =
            services.media.render_video_poster(artifact, services.paths.previews / "video" / "posters", {});
        Json image = import_poster(services, poster);
        Json video = Json::object();
        video["path"] = file.string();
        // This is the path in the uploads store, the same one the image record carries, not the
        // disposable poster in the previews.
        video["poster_path"] = image.at("path");
        // The probe's duration is not a type JSON can hold, so it becomes a double here, at the
        // last step.
        video["duration"] = source.duration_seconds().convert_to<double>();
        video["width"] = source.width();
        video["height"] = source.height();
        video["has_audio"] = source.has_audio();
        const std::string token = services.proxies.add(file, {file.parent_path()});
        return Json{{"image", std::move(image)}, {"video", std::move(video)}, {"video_url", "/api/proxy/" + token}};
      });
}

}  // namespace

// The last step of the PDF, CSV, plain PNG and timeline exports. The folder comes from the
// settings at each call, so a changed export folder applies to the next export without a restart.
std::string save_storyboard_export(settings::ConfigStore& config_store, const exports::StoryboardExportSource& source,
                                   const std::optional<std::string>& title, std::string_view kind,
                                   const exports::BeforePublish& before_publish,
                                   const std::optional<std::string>& filename) {
  if (!exports::is_storyboard_export_kind(kind)) {
    throw ValueError(std::string(exports::UNSUPPORTED_STORYBOARD_FORMAT));
  }
  const fs::path folder = exports::resolve_export_root("", config_store.load()->default_output_dir);
  return exports::publish_storyboard_export(folder, source, title, kind, before_publish, filename).string();
}

// The PDF and save routes draw on one services source. The video route is registered by its own
// function, so either group can be installed alone.
void install_storyboard_exports(Router& router, const RouteServicesSlot& route_services_slot) {
  const auto services = route_services_slot.family(&media_request_services_of);
  internal::post_json_route(router, "/api/storyboard/pdf", services, &storyboard_pdf);
  internal::post_json_route(router, "/api/storyboard/save", services, &storyboard_save);
}

void install_storyboard_media(Router& router, const RouteServicesSlot& route_services_slot) {
  internal::post_json_route(router, "/api/storyboard/video", route_services_slot.family(&media_request_services_of),
                            &storyboard_video);
}

}  // namespace tessary::server
