/*
 * Keeps one constant table of fal models and answers lookups from it. A row ties an id to its kind
 * and, where they apply, to its routes, reference and image limits, edit unit, LoRA family,
 * retirement text or the id it runs as. `fal_model` is the lookup that `fal_runs_as` and
 * `fal_tool_route` build on, while `fal_model_choices` copies the ordered id lists of `run_ids`.
 * Those lists are written by hand except the 3D one, which is read from the table, so a new row of
 * another kind is not offered as a choice until its id is added there too. Nothing changes after
 * compilation, so lookups need no lock.
 */
#include "providers/fal_model_table.hpp"

#include <algorithm>
#include <array>

#include "core/assert.hpp"

namespace tessary::providers {
namespace {

using K = FalModelKind;

// Held by the `retired` field of the "fal-ai/qwen-image-2/edit" row. The row stays in the table,
// so a saved workflow naming that id can still be looked up.
constexpr std::string_view QWEN_RETIRED =
    "FAL has deprecated Qwen Image 2 Edit. New generation is unavailable; existing workflows and outputs are "
    "preserved.";

// Ids must be unique, because `fal_model` stops at the first match and a second row with the same
// id would never be found. A field that a row leaves out keeps the default FalModel gives it, and
// the designated initialisers must follow the order in which FalModel declares its fields. A row
// with `runs_as` carries no routes: they are on the row it names, which must exist and must not
// have a `runs_as` of its own, since `fal_runs_as` takes only one step. The order of rows matters
// for the 3D models, whose choices are listed as they stand here.
constexpr std::array ROWS = std::to_array<FalModel>({
    // Nano Banana
    {.id = "nano-banana-2",
     .kind = K::NANO_BANANA,
     .text_route = "fal-ai/nano-banana-2",
     .image_route = "fal-ai/nano-banana-2/edit"},
    {.id = "nano-banana-pro",
     .kind = K::NANO_BANANA,
     .text_route = "fal-ai/nano-banana-pro",
     .image_route = "fal-ai/nano-banana-pro/edit"},
    {.id = "nano-banana",
     .kind = K::NANO_BANANA,
     .text_route = "fal-ai/nano-banana",
     .image_route = "fal-ai/nano-banana/edit"},
    {.id = "nano-banana-lite",
     .kind = K::NANO_BANANA,
     .text_route = "google/nano-banana-lite",
     .image_route = "google/nano-banana-lite/edit"},
    {.id = "fal-ai/nano-banana-2/edit", .kind = K::NANO_BANANA, .runs_as = "nano-banana-2"},
    {.id = "fal-ai/nano-banana-pro/edit", .kind = K::NANO_BANANA, .runs_as = "nano-banana-pro"},
    // GPT Image (the 2.5 models come from the registry)
    {.id = "gpt-image-2",
     .kind = K::GPT_IMAGE,
     .text_route = "openai/gpt-image-2",
     .image_route = "openai/gpt-image-2/edit"},
    {.id = "gpt-image-1.5",
     .kind = K::GPT_IMAGE,
     .text_route = "fal-ai/gpt-image-1.5",
     .image_route = "fal-ai/gpt-image-1.5/edit"},
    {.id = "gpt-image-1",
     .kind = K::GPT_IMAGE,
     .text_route = "fal-ai/gpt-image-1/text-to-image",
     .image_route = "fal-ai/gpt-image-1/edit-image"},
    {.id = "gpt-image-1-mini",
     .kind = K::GPT_IMAGE,
     .text_route = "fal-ai/gpt-image-1-mini",
     .image_route = "fal-ai/gpt-image-1-mini/edit"},
    {.id = "fal-ai/gpt-image-1.5/edit", .kind = K::GPT_IMAGE, .runs_as = "gpt-image-1.5"},
    // Seedream (the models themselves are the registry's)
    {.id = "seedream-v5-pro",
     .kind = K::SEEDREAM,
     .text_route = "bytedance/seedream/v5/pro/text-to-image",
     .image_route = "bytedance/seedream/v5/pro/edit",
     .references = 9},
    {.id = "seedream-v5-lite",
     .kind = K::SEEDREAM,
     .text_route = "bytedance/seedream/v5/lite/text-to-image",
     .image_route = "bytedance/seedream/v5/lite/edit",
     .references = 9},
    {.id = "seedream-v4.5",
     .kind = K::SEEDREAM,
     .text_route = "fal-ai/bytedance/seedream/v4.5/text-to-image",
     .image_route = "fal-ai/bytedance/seedream/v4.5/edit",
     .references = 9},
    {.id = "seedream-v4",
     .kind = K::SEEDREAM,
     .text_route = "fal-ai/bytedance/seedream/v4/text-to-image",
     .image_route = "fal-ai/bytedance/seedream/v4/edit",
     .references = 9},
    // Two saved endpoint names kept their own capacity rows.
    {.id = "fal-ai/bytedance/seedream/v4.5/edit", .kind = K::SEEDREAM, .runs_as = "seedream-v4.5", .references = 9},
    {.id = "fal-ai/bytedance/seedream/v5/lite/edit",
     .kind = K::SEEDREAM,
     .runs_as = "seedream-v5-lite",
     .references = 9},
    // Image editors
    {.id = FAL_KONTEXT, .kind = K::IMAGE_EDITOR, .image_route = FAL_KONTEXT, .references = 0, .edit_unit = "0.04"},
    {.id = FAL_FLUX2_EDIT,
     .kind = K::IMAGE_EDITOR,
     .image_route = FAL_FLUX2_EDIT,
     .references = 8,
     .edit_unit = "0.03",
     .per_megapixel = true},
    {.id = "fal-ai/qwen-image-2/edit",
     .kind = K::IMAGE_EDITOR,
     .image_route = "fal-ai/qwen-image-2/edit",
     .references = 2,
     .retired = QWEN_RETIRED},
    {.id = "fal-ai/qwen-image-edit-2511",
     .kind = K::IMAGE_EDITOR,
     .image_route = "fal-ai/qwen-image-edit-2511",
     .references = UNLIMITED_REFERENCES,
     .edit_unit = "0.03",
     .per_megapixel = true},
    {.id = FAL_GROK_EDIT, .kind = K::IMAGE_EDITOR, .image_route = FAL_GROK_EDIT, .references = 2, .edit_unit = "0.022"},
    {.id = FAL_FIRERED_EDIT,
     .kind = K::IMAGE_EDITOR,
     .image_route = "fal-ai/firered-image-edit-v1.1",
     .references = UNLIMITED_REFERENCES,
     .edit_unit = "0.0325",
     .per_megapixel = true},
    {.id = "muse-image",
     .kind = K::IMAGE_EDITOR,
     .text_route = "meta/muse-image/text-to-image",
     .image_route = "muse-image",
     .references = 9},
    {.id = FAL_FLUX_FILL,
     .kind = K::FLUX_FILL,
     .image_route = FAL_FLUX_FILL,
     .references = 0,
     .edit_unit = "0.05",
     .per_megapixel = true},
    // FLUX LoRA
    {.id = "fal-ai/flux-lora", .kind = K::FLUX_LORA, .text_route = "fal-ai/flux-lora", .lora_family = "flux1-dev"},
    {.id = FAL_FLUX_LORA_EDIT, .kind = K::FLUX_LORA, .image_route = FAL_FLUX_LORA_EDIT, .lora_family = "flux1-dev"},
    {.id = FAL_KONTEXT_LORA_TEXT,
     .kind = K::FLUX_LORA,
     .text_route = FAL_KONTEXT_LORA_TEXT,
     .lora_family = "flux1-kontext-dev"},
    {.id = "fal-ai/flux-kontext-lora",
     .kind = K::FLUX_LORA,
     .image_route = "fal-ai/flux-kontext-lora",
     .lora_family = "flux1-kontext-dev"},
    // Recraft
    {.id = "recraft-v3",
     .kind = K::RECRAFT,
     .text_route = "fal-ai/recraft/v3/text-to-image",
     .image_route = "fal-ai/recraft/v3/image-to-image"},
    {.id = "recraft-v4", .kind = K::RECRAFT, .text_route = "fal-ai/recraft/v4/text-to-image"},
    {.id = "recraft-v4-pro", .kind = K::RECRAFT, .text_route = "fal-ai/recraft/v4/pro/text-to-image"},
    {.id = "recraft-v4.1", .kind = K::RECRAFT, .text_route = "fal-ai/recraft/v4.1/text-to-image"},
    {.id = "recraft-v4.1-pro", .kind = K::RECRAFT, .text_route = "fal-ai/recraft/v4.1/pro/text-to-image"},
    {.id = "recraft-v4.1-utility", .kind = K::RECRAFT, .text_route = "fal-ai/recraft/v4.1/utility/text-to-image"},
    {.id = "recraft-v4.1-utility-pro",
     .kind = K::RECRAFT,
     .text_route = "fal-ai/recraft/v4.1/utility/pro/text-to-image"},
    // Krea 2
    {.id = "krea-2-medium", .kind = K::KREA, .text_route = "krea/v2/medium/text-to-image"},
    {.id = "krea-2-large", .kind = K::KREA, .text_route = "krea/v2/large/text-to-image"},
    {.id = "krea-2-medium-turbo", .kind = K::KREA, .text_route = "krea/v2/medium/turbo/text-to-image"},
    {.id = "krea-2-turbo-open", .kind = K::KREA, .text_route = "fal-ai/krea-2/turbo"},
    // Video
    {.id = "seedance-2.5",
     .kind = K::VIDEO,
     .text_route = "bytedance/seedance-2.5/text-to-video",
     .image_route = "bytedance/seedance-2.5/image-to-video",
     .extra_route = "bytedance/seedance-2.5/reference-to-video"},
    {.id = "seedance-2",
     .kind = K::VIDEO,
     .text_route = "bytedance/seedance-2.0/text-to-video",
     .image_route = "bytedance/seedance-2.0/image-to-video",
     .extra_route = "bytedance/seedance-2.0/reference-to-video"},
    {.id = "seedance-2-fast",
     .kind = K::VIDEO,
     .text_route = "bytedance/seedance-2.0/fast/text-to-video",
     .image_route = "bytedance/seedance-2.0/fast/image-to-video",
     .extra_route = "bytedance/seedance-2.0/fast/reference-to-video"},
    {.id = "seedance-2-mini",
     .kind = K::VIDEO,
     .text_route = "bytedance/seedance-2.0/mini/text-to-video",
     .image_route = "bytedance/seedance-2.0/mini/image-to-video",
     .extra_route = "bytedance/seedance-2.0/mini/reference-to-video"},
    {.id = "kling-o3-standard",
     .kind = K::VIDEO,
     .text_route = "fal-ai/kling-video/o3/standard/text-to-video",
     .image_route = "fal-ai/kling-video/o3/standard/image-to-video"},
    {.id = "kling-o3-pro",
     .kind = K::VIDEO,
     .text_route = "fal-ai/kling-video/o3/pro/text-to-video",
     .image_route = "fal-ai/kling-video/o3/pro/image-to-video"},
    {.id = "kling-v3-pro",
     .kind = K::VIDEO,
     .text_route = "fal-ai/kling-video/v3/pro/text-to-video",
     .image_route = "fal-ai/kling-video/v3/pro/image-to-video"},
    {.id = "veo-3.1", .kind = K::VIDEO, .image_route = "fal-ai/veo3.1/image-to-video"},
    // 3D, in the order the node offers them
    {.id = "rodin-v2", .kind = K::MODEL_3D, .image_route = "fal-ai/hyper3d/rodin/v2", .max_images = 5},
    {.id = "trellis-2", .kind = K::MODEL_3D, .image_route = "fal-ai/trellis-2", .max_images = 4},
    {.id = "meshy-6",
     .kind = K::MODEL_3D,
     .image_route = "fal-ai/meshy/v6/image-to-3d",
     .extra_route = "fal-ai/meshy/v6/multi-image-to-3d",
     .max_images = 4},
    {.id = "hunyuan3d-v3.1-pro",
     .kind = K::MODEL_3D,
     .image_route = "fal-ai/hunyuan-3d/v3.1/pro/image-to-3d",
     .max_images = 8},
    {.id = "hunyuan3d-v3.1-rapid", .kind = K::MODEL_3D, .image_route = "fal-ai/hunyuan-3d/v3.1/rapid/image-to-3d"},
    {.id = "sam-3d", .kind = K::MODEL_3D, .image_route = "fal-ai/sam-3/3d-objects"},
    {.id = "tripo-h3.1", .kind = K::MODEL_3D, .image_route = "tripo3d/h3.1/image-to-3d"},
    // Single-purpose endpoints
    {.id = FAL_SAM3_IMAGE, .kind = K::TOOL, .image_route = "fal-ai/sam-3/image"},
    {.id = FAL_BRIA_EXPAND, .kind = K::TOOL, .image_route = "fal-ai/bria/expand"},
    {.id = FAL_FLUX2_OUTPAINT, .kind = K::TOOL, .image_route = "fal-ai/flux-2-pro/outpaint"},
    {.id = FAL_VIDEO_UPSCALER, .kind = K::TOOL, .image_route = "fal-ai/video-upscaler"},
    {.id = FAL_FILM_INTERPOLATION, .kind = K::TOOL, .image_route = "fal-ai/film/video"},
});

// The choice runs name rows by id; the table test checks each has its row.
std::vector<std::string_view> run_ids(FalChoiceRun run) {
  // The order inside each list is the order callers receive. There is no default case, so a
  // compiler that checks switches over enumerations can point out a new run that has no list yet.
  switch (run) {
    case FalChoiceRun::NANO_BANANA: return {"nano-banana-2", "nano-banana-pro", "nano-banana", "nano-banana-lite"};
    // Both ids are alias rows without routes of their own. A caller that needs a route first
    // passes the id through `fal_runs_as`, which gives "nano-banana-2" or "nano-banana-pro".
    case FalChoiceRun::NANO_EDIT_SAVED: return {"fal-ai/nano-banana-2/edit", "fal-ai/nano-banana-pro/edit"};
    // Not every GPT Image row is in this run: "gpt-image-2" is in the table but is not listed
    // here.
    case FalChoiceRun::GPT_IMAGE: return {"gpt-image-1.5", "gpt-image-1", "gpt-image-1-mini"};
    // This run mixes row types: its first id is an alias that runs as "gpt-image-1.5", the others
    // are rows with their own image route. The retired "fal-ai/qwen-image-2/edit" is among them,
    // so being listed does not mean a model can still generate; the row's `retired` text tells.
    case FalChoiceRun::EDIT_SAVED_AND_EDITORS:
      return {"fal-ai/gpt-image-1.5/edit",  FAL_KONTEXT, FAL_FLUX2_EDIT, FAL_FLUX_FILL, "fal-ai/qwen-image-2/edit",
              "fal-ai/qwen-image-edit-2511"};
    // "muse-image" and "recraft-v3" are in this run and in the text run as well, because their
    // rows have both an image route and a text route. Joining the two runs would therefore give
    // duplicates.
    case FalChoiceRun::EDIT_TAIL:
      return {FAL_GROK_EDIT, FAL_FIRERED_EDIT,   "muse-image",
              "recraft-v3",  FAL_FLUX_LORA_EDIT, "fal-ai/flux-kontext-lora"};
    // The ids here are meant for text requests, so a row behind one needs a `text_route`; the FLUX
    // LoRA editors, which have only an image route, are in the edit run instead.
    case FalChoiceRun::TEXT_TAIL:
      return {"recraft-v2",    "recraft-v3",       "recraft-v4",           "recraft-v4-pro",
              "recraft-v4.1",  "recraft-v4.1-pro", "recraft-v4.1-utility", "recraft-v4.1-utility-pro",
              "krea-2-medium", "krea-2-large",     "krea-2-medium-turbo",  "krea-2-turbo-open",
              "muse-image",    "fal-ai/flux-lora", FAL_KONTEXT_LORA_TEXT};
    case FalChoiceRun::MODEL_3D: {
      // Built from the table, so a new 3D row becomes a choice without a change here, and moving a
      // row moves the choice. As the table stands, the list starts with "rodin-v2" and "trellis-2"
      // and ends with "tripo-h3.1".
      std::vector<std::string_view> ids;
      for (const FalModel& row : ROWS) {
        if (row.kind == K::MODEL_3D) ids.push_back(row.id);
      }
      return ids;
    }
  }
  // Every case above returns, so only a value outside the listed runs gets here. The empty list
  // gives the function a result on this path too.
  TESSARY_ASSERT(false, "every choice run is listed");
  return {};
}

}  // namespace

// The span refers to the constant table itself, so it stays valid for the whole run of the program
// and may be kept.
std::span<const FalModel> fal_models() noexcept { return ROWS; }

const FalModel* fal_model(std::string_view id) noexcept {
  // A plain scan from the front with an exact, case-sensitive comparison. An alias id finds its
  // own row, not the row it runs as, so a caller after routes resolves it with `fal_runs_as`
  // first. The returned pointer refers into the table and stays valid; an unknown id gives null,
  // which callers have to check.
  const auto found = std::find_if(ROWS.begin(), ROWS.end(), [id](const FalModel& row) { return row.id == id; });
  return found != ROWS.end() ? &*found : nullptr;
}

std::string fal_runs_as(std::string_view id) {
  const FalModel* row = fal_model(id);
  // "fal-ai/gpt-image-1.5/edit" gives "gpt-image-1.5", while "gpt-image-1.5" has no `runs_as` and
  // comes back as it is. An unknown id also comes back unchanged, so a result does not prove that
  // the model exists. The null check has to come first, as the rest reads the row. Returning a
  // string of its own keeps the result independent of the caller's `id`, which is only a view.
  return std::string(row != nullptr && !row->runs_as.empty() ? row->runs_as : id);
}

std::string_view fal_tool_route(std::string_view id) noexcept {
  const FalModel* row = fal_model(id);
  // Callers must pass the id of a TOOL row; an unknown id or a model of another kind is a
  // programming error here, not a refusal to report to the user.
  TESSARY_ASSERT(row != nullptr && row->kind == K::TOOL, "a tool id names a tool row");
  // Tool rows keep their single endpoint in `image_route` even when they work on video:
  // FAL_FILM_INTERPOLATION gives "fal-ai/film/video". The view points at constant text and does
  // not depend on `id`.
  return row->image_route;
}

std::vector<std::string> fal_model_choices(FalChoiceRun run) {
  std::vector<std::string> out;
  // emplace_back is needed because a string_view does not convert to std::string implicitly. The
  // order is kept and each id is copied, so the caller may change the list freely.
  for (std::string_view id : run_ids(run)) out.emplace_back(id);
  return out;
}

}  // namespace tessary::providers
