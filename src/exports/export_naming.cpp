/*
 * Builds the file name stem of an export from a pattern and from what the workflow records about
 * the exported result, and lists or clears the export folders stored in a workflow.
 * export_name_tokens finds the node that produced the result and turns its type, model and
 * parameters into named texts. render_export_name then parses the pattern against those names,
 * fills it in and shortens it to a byte limit. The JSON helpers return pointers into the caller's
 * workflow, so it must stay alive and unchanged while they are in use. The functions that reset or
 * strip a workflow work on a copy and return it.
 */
#include "exports/export_naming.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/path_rules.hpp"
#include "core/text_rules.hpp"

namespace tessary::exports {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view INVALID_TOKEN = "Invalid export filename token: ";

struct NodeLabel {
  std::string_view type;
  std::string_view label;
};

// Types not listed here get a label from display_form, so a row is needed only where that form is
// not the wanted one.
constexpr std::array<NodeLabel, 17> NODE_LABELS = {{
    {"authenticity_grain", "AuthGrain"},
    {"image_to_image", "ImgToImg"},
    {"text_to_image", "TxtToImg"},
    {"skin_openai", "ImgToImg"},
    {"skin_fal", "ImgToImg"},
    {"skin_gemini", "ImgToImg"},
    {"skin_krea", "ImgToImg"},
    {"seedream_image_to_image", "ImgToImg"},
    {"recraft_image_to_image", "ImgToImg"},
    {"restore", "StchRest"},
    {"color_match", "ColorM"},
    {"generate_3d", "Gen3D"},
    {"plugin.storyboard.storyboard", "Storyboard"},
    {"resize_limit", "ResizeLimit"},
    {"plugin.color_ramp.color_ramp", "ColorRamp"},
    {"plugin.color_palette.palette_preview", "Color_PalettePr"},
    {"plugin.color_palette.color_palette", "Color_Palette"},
}};

struct QualityParams {
  std::string_view model;
  std::vector<std::string_view> params;
};

// Rows are matched against the raw model text, not its display form; a generate_3d model without a
// row gets an empty quality token.
const std::vector<QualityParams>& generate_3d_quality() {
  static const std::vector<QualityParams> table = {
      {"rodin-v2", {"generation_tier", "quality_mesh_option"}},
      {"trellis-2", {"trellis_resolution", "texture_size"}},
      {"meshy-6", {"model_type", "topology", "target_polycount"}},
      {"hunyuan3d-v3.1-pro", {"generate_type", "face_count"}},
  };
  return table;
}

constexpr std::array<std::string_view, 4> DEFAULT_QUALITY_PARAMS = {"quality", "resolution", "image_size", "size"};
constexpr std::array<std::string_view, 7> UPPER_WORDS = {"hd", "api", "fal", "gpt", "llm", "uhd", "sdxl"};
// Export node types that take their names from the node wired into them.
constexpr std::array<std::string_view, 3> PASS_THROUGH_EXPORTS = {"export", "video_export", "video_compress_export"};
// Tokens of free text that may be shortened to make a name fit.
constexpr std::array<std::string_view, 5> CUTTABLE_TOKENS = {"workflow", "source", "node", "model", "quality"};

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

using core::next_code_point;

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Consumes one or more digits at text[i]; returns false when there is none.
bool digits(std::string_view text, std::size_t& i) {
  const std::size_t start = i;
  while (i < text.size() && is_ascii_digit(text[i])) ++i;
  return i > start;
}

// v2, v3.1, v1.2.3
bool is_version_word(std::string_view word) {
  if (word.empty() || word[0] != 'v') return false;
  std::size_t i = 1;
  if (!digits(word, i)) return false;
  while (i < word.size()) {
    if (word[i] != '.') return false;
    ++i;
    if (!digits(word, i)) return false;
  }
  return true;
}

// 4k, 1.5k
bool is_size_word(std::string_view word) {
  std::size_t i = 0;
  if (!digits(word, i)) return false;
  if (i < word.size() && word[i] == '.') {
    ++i;
    if (!digits(word, i)) return false;
  }
  // Exactly one character must remain, the k. For "4" the length test fails first, which keeps
  // word[i] from being read past the end.
  return i + 1 == word.size() && (word[i] == 'k' || word[i] == 'K');
}

// 1024x1024
bool is_dimension_word(std::string_view word) {
  std::size_t i = 0;
  if (!digits(word, i)) return false;
  if (i >= word.size() || (word[i] != 'x' && word[i] != 'X')) return false;
  ++i;
  // The second number must reach the end of the word, so "1024x1024px" is not a dimension.
  return digits(word, i) && i == word.size();
}

// The order of the tests decides the casing: "sdxl" gives "SDXL", "v3.1" gives "V3.1", "1.5k"
// gives "1.5K" and "1024X768" gives "1024x768". Any other word has just its first character
// raised, so "proMax" gives "ProMax" and inner capitals survive.
std::string rewrite_word(std::string_view word) {
  const std::string lower = core::ascii_lower(word);
  if (contains(UPPER_WORDS, lower) || is_version_word(word) || is_size_word(word)) return core::to_upper(word);
  if (is_dimension_word(word)) return lower;
  char32_t first = 0;
  const std::size_t length = next_code_point(word, 0, first);
  // A word whose first code point reads as U+FFFD, the replacement character, is passed through
  // unchanged instead of being recased.
  if (first == 0xFFFD) return std::string(word);
  return core::to_upper(word.substr(0, length)) + std::string(word.substr(length));
}

// The value's text: absent and null give "", text stays as it is, anything
// else takes its text form.
std::string value_text(const core::Json* value) {
  if (value == nullptr || value->is_null()) return {};
  if (value->is_string()) return value->get<std::string>();
  return core::text_form(*value);
}

// Accepts null and non-objects and answers null, so lookups can be nested without a check at each
// level, as in member(object_member(entry, "result"), "content_sha256").
const core::Json* member(const core::Json* object, std::string_view key) {
  if (object == nullptr || !object->is_object()) return nullptr;
  const auto found = object->find(key);
  return found == object->end() ? nullptr : &*found;
}

const core::Json* object_member(const core::Json* object, std::string_view key) {
  const core::Json* value = member(object, key);
  return value != nullptr && value->is_object() ? value : nullptr;
}

// Entries that are not objects are dropped, and a missing or non-array list gives an empty result,
// so callers can loop without checking the shape first.
std::vector<const core::Json*> object_entries(const core::Json* list) {
  std::vector<const core::Json*> out;
  if (list == nullptr || !list->is_array()) return out;
  for (const core::Json& entry : *list) {
    if (entry.is_object()) out.push_back(&entry);
  }
  return out;
}

// A generation entry whose result carries the exported digest.
bool generation_matches(const core::Json* entry, const std::string& digest) {
  // Without this test, a result with no digest would match any entry whose stored digest is an
  // empty string.
  if (digest.empty()) return false;
  const core::Json* sha = member(object_member(entry, "result"), "content_sha256");
  return sha != nullptr && sha->is_string() && sha->get_ref<const std::string&>() == digest;
}

// Ids are compared by their text form, so an id need not be stored as a string to be found. An
// empty id finds nothing, which keeps nodes with a null id from matching.
const core::Json* node_with_id(const std::vector<const core::Json*>& nodes, std::string_view id) {
  if (id.empty()) return nullptr;
  for (const core::Json* node : nodes) {
    if (const core::Json* node_id = member(node, "id"); node_id != nullptr && value_text(node_id) == id) return node;
  }
  return nullptr;
}

// The node points into the workflow and is null when no producer was found; params is a copy of
// its own and stays an empty object in that case.
struct Producer {
  const core::Json* node = nullptr;
  core::Json params = core::Json::object();
};

// A digest match on any node outranks the requested node id, because it ties the node to this very
// result. The requested id is a fallback for results that no generation entry records.
Producer find_producer(const core::Json& workflow, std::string_view requested_node_id, const std::string& digest) {
  const std::vector<const core::Json*> nodes = object_entries(member(&workflow, "nodes"));
  Producer out;
  for (const core::Json* node : nodes) {
    for (const core::Json* entry : object_entries(member(node, "generations"))) {
      if (generation_matches(entry, digest)) {
        out.node = node;
        break;
      }
    }
    if (out.node != nullptr) break;
  }
  if (out.node == nullptr) {
    out.node = node_with_id(nodes, requested_node_id);
    // An export node says nothing about how the image was made, so the name is taken from the node
    // feeding it. This goes back one edge only: if that source is itself an export node, it is
    // used as it stands.
    if (out.node != nullptr && contains(PASS_THROUGH_EXPORTS, value_text(member(out.node, "type")))) {
      const std::string target = value_text(member(out.node, "id"));
      for (const core::Json* edge : object_entries(member(&workflow, "edges"))) {
        if (value_text(member(edge, "target")) != target) continue;
        if (const core::Json* source = node_with_id(nodes, value_text(member(edge, "source")))) out.node = source;
        // Only the first edge into the export node is considered. If its source id names no node,
        // the export node itself remains the producer.
        break;
      }
    }
  }
  if (out.node == nullptr) return out;
  // The parameters recorded with the matching generation are preferred, since the node's own
  // params may have been edited since that run. A matching entry without resolved_params is passed
  // over in favour of a later match. A node found by id has no matching entry, so it always falls
  // through to its params.
  for (const core::Json* entry : object_entries(member(out.node, "generations"))) {
    if (!generation_matches(entry, digest)) continue;
    if (const core::Json* resolved = object_member(entry, "resolved_params")) {
      out.params = *resolved;
      return out;
    }
  }
  if (const core::Json* params = object_member(out.node, "params")) out.params = *params;
  return out;
}

std::string param_text(const core::Json& params, std::string_view name) {
  return core::strip_text(value_text(member(&params, name)));
}

// An explicit model wins. Otherwise the provider names the parameter to look in: with provider
// "fal" the text of "fal_model" is used, and if that is blank the result is "fal" itself.
std::string model_value(const core::Json& params) {
  std::string model = param_text(params, "model");
  if (!model.empty()) return model;
  const std::string provider = param_text(params, "provider");
  if (provider.empty()) return {};
  model = param_text(params, provider + "_model");
  return model.empty() ? provider : model;
}

// Joins the display forms of the relevant parameters in table order, leaving out blanks and
// repeats. For example, quality "high", resolution "2k" and size "2K" give "High-2K", because the
// repeat is judged after display_form has made both sizes equal.
std::string quality_text(std::string_view node_type, const std::string& model, const core::Json& params) {
  std::vector<std::string_view> names;
  if (node_type == "generate_3d") {
    for (const auto& row : generate_3d_quality()) {
      if (row.model == model) names = row.params;
    }
  } else {
    names.assign(DEFAULT_QUALITY_PARAMS.begin(), DEFAULT_QUALITY_PARAMS.end());
  }
  std::vector<std::string> parts;
  for (std::string_view name : names) {
    std::string shown = display_form(value_text(member(&params, name)));
    if (!shown.empty() && std::find(parts.begin(), parts.end(), shown) == parts.end()) parts.push_back(shown);
  }
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) out += '-';
    out += part;
  }
  return out;
}

// ---- pattern filling ------------------------------------------------------

struct Segment {
  bool token = false;
  std::string text;  // literal text or token name
};

[[noreturn]] void invalid_token(std::string_view detail) {
  throw ValueError(std::string(INVALID_TOKEN) + std::string(detail));
}

// Splits the pattern into literal and token segments, with doubled braces standing for single
// ones. "{{{node}}}" becomes the literal "{", the token node and the literal "}". Each token name
// is checked against the given tokens here, so fill can use at() with the same set of names and
// not fail.
std::vector<Segment> parse_pattern(std::string_view pattern, const ExportNameTokens& tokens) {
  std::vector<Segment> out;
  auto literal = [&](char c) {
    // Neighbouring literal characters gather in one segment; a new one starts only at the
    // beginning or after a token.
    if (out.empty() || out.back().token) out.push_back({false, {}});
    out.back().text += c;
  };
  for (std::size_t i = 0; i < pattern.size();) {
    const char c = pattern[i];
    if (c == '}') {
      if (i + 1 < pattern.size() && pattern[i + 1] == '}') {
        literal('}');
        i += 2;
        continue;
      }
      invalid_token("Single '}' encountered in format string");
    }
    if (c != '{') {
      literal(c);
      ++i;
      continue;
    }
    if (i + 1 < pattern.size() && pattern[i + 1] == '{') {
      literal('{');
      i += 2;
      continue;
    }
    if (i + 1 == pattern.size()) invalid_token("Single '{' encountered in format string");
    std::size_t end = i + 1;
    while (end < pattern.size() && pattern[end] != '}') {
      if (pattern[end] == '{') invalid_token("unexpected '{' in field name");
      ++end;
    }
    if (end == pattern.size()) invalid_token("expected '}' before end of string");
    const std::string_view field = pattern.substr(i + 1, end - i - 1);
    // Refuses "{}" and "{0}": tokens are found by name only, so a position has no meaning.
    if (field.empty() || std::all_of(field.begin(), field.end(), is_ascii_digit)) {
      invalid_token("Format string contains positional fields");
    }
    // Tested before the name lookup, so "{hash:8}" is reported as an unsupported format and not as
    // an unknown token.
    if (field.find_first_of(":![.") != std::string_view::npos) {
      invalid_token("format specifications, conversions, indexes and attributes are not supported");
    }
    if (tokens.find(std::string(field)) == tokens.end()) invalid_token("'" + std::string(field) + "'");
    out.push_back({true, std::string(field)});
    i = end + 1;
  }
  return out;
}

bool is_edge_char(char c) { return c == ' ' || c == '.' || c == '_' || c == '-'; }

// Only ASCII bytes are removed, and no byte of a multi-byte UTF-8 character is ASCII, so a
// character is never split.
std::string strip_edges(std::string_view text) {
  while (!text.empty() && is_edge_char(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_edge_char(text.back())) text.remove_suffix(1);
  return std::string(text);
}

// Control characters (general category Cc: U+0000-U+001F, U+007F-U+009F).
// None belongs in a file name, and a NUL would cut the name short at the
// system call.
bool is_control(char32_t code_point) { return code_point < 0x20 || (code_point >= 0x7F && code_point <= 0x9F); }

// Separators and control characters become "_", so the stem stays one path
// component whatever the pattern's own text holds; runs of "_" collapse and
// the ends are tidied.
std::string tidy_name(std::string_view filled) {
  std::string out;
  out.reserve(filled.size());
  for (std::size_t i = 0; i < filled.size();) {
    char32_t code_point = 0;
    const std::size_t length = next_code_point(filled, i, code_point);
    const bool separator = code_point == '/' || code_point == '\\' || is_control(code_point);
    if (separator || code_point == '_') {
      // A literal "_" takes the same route as a replaced separator, so both fold into one run.
      // This also closes the gap left by an empty token: "Gen3D__ab12" becomes "Gen3D_ab12".
      if (out.empty() || out.back() != '_') out += '_';
    } else {
      out.append(filled, i, length);
    }
    i += length;
  }
  return strip_edges(out);
}

// Tidying comes after all the parts are joined, so separators brought in by token values are
// replaced as well as those in the pattern's text.
std::string fill(const std::vector<Segment>& segments, const ExportNameTokens& tokens) {
  std::string out;
  for (const auto& segment : segments) out += segment.token ? tokens.at(segment.text) : segment.text;
  return tidy_name(out);
}

std::string rstrip_spaces(std::string_view text) {
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return std::string(text);
}

}  // namespace

std::string file_clean(std::string_view text, std::string_view fallback) {
  const std::string trimmed = core::strip_text(text);
  // Unsafe characters and white space both collapse into single spaces.
  std::string out;
  out.reserve(trimmed.size());
  bool pending_space = false;
  for (std::size_t i = 0; i < trimmed.size();) {
    char32_t code_point = 0;
    const std::size_t length = next_code_point(trimmed, i, code_point);
    // The range test must come before the cast to char. Without it U+013A would shrink to 0x3A,
    // the colon, and a letter would be taken for an unsafe character.
    const bool unsafe = code_point < 0x20 ||
                        (code_point < 0x80 &&
                         std::string_view("<>:\"/\\|?*").find(static_cast<char>(code_point)) != std::string_view::npos);
    if (unsafe || core::is_space(code_point)) {
      pending_space = true;
    } else {
      // The space is written only once a kept character follows, so a run gives one space and a
      // trailing run gives none: "a: b/c" becomes "a b c". A leading space can still arise and is
      // removed by the edge trimming below.
      if (pending_space) out += ' ';
      pending_space = false;
      out.append(trimmed, i, length);
    }
    i += length;
  }
  std::string_view view = out;
  auto edge = [](char c) { return c == ' ' || c == '.' || c == '_'; };
  while (!view.empty() && edge(view.front())) view.remove_prefix(1);
  while (!view.empty() && edge(view.back())) view.remove_suffix(1);
  // The fallback is returned as given, without cleaning, so callers must pass a text that is
  // already fit for a name.
  return view.empty() ? std::string(fallback) : std::string(view);
}

// Splits at hyphens, underscores and white space, recases each word and joins the words with
// single hyphens: "gpt-image_2" becomes "GPT-Image-2". Runs of separators give no empty words. A
// dot does not split, so "v3.1" reaches rewrite_word whole.
std::string display_form(std::string_view text) {
  const std::string trimmed = core::strip_text(text);
  std::string out;
  std::string word;
  auto flush = [&] {
    if (word.empty()) return;
    if (!out.empty()) out += '-';
    out += rewrite_word(word);
    word.clear();
  };
  for (std::size_t i = 0; i < trimmed.size();) {
    char32_t code_point = 0;
    const std::size_t length = next_code_point(trimmed, i, code_point);
    if (code_point == '-' || code_point == '_' || core::is_space(code_point)) {
      flush();
    } else {
      word.append(trimmed, i, length);
    }
    i += length;
  }
  flush();
  return out;
}

ExportNameTokens export_name_tokens(const core::Json& workflow, std::string_view requested_node_id,
                                    const ExportSubject& result) {
  const std::string& digest = result.content_sha256;
  const Producer producer = find_producer(workflow, requested_node_id, digest);
  const std::string node_type = value_text(member(producer.node, "type"));
  const std::string model = model_value(producer.params);

  std::string node_label;
  for (const auto& row : NODE_LABELS) {
    if (row.type == node_type) node_label = row.label;
  }
  // The label falls back in steps: the table, then the display form of the type, then "Image" when
  // there is no producer or it has no type.
  if (node_label.empty()) node_label = display_form(node_type);
  if (node_label.empty()) node_label = "Image";

  // Everything from the last dot goes, a leading one included: a name that is
  // only an extension (".hidden") leaves nothing, and the fallback names it.
  std::string source_stem = result.name;
  if (const std::size_t dot = source_stem.rfind('.'); dot != std::string::npos) source_stem.resize(dot);

  ExportNameTokens tokens;
  tokens["source"] = file_clean(source_stem, "image");
  tokens["workflow"] = file_clean(value_text(member(&workflow, "name")), "Workflow");
  tokens["node"] = node_label;
  // Unlike source and workflow, this value may still hold a slash: "fal-ai/flux" gives
  // "FAL-Ai/flux" here, and tidy_name later turns the slash into "_".
  tokens["model"] = display_form(model);
  // The raw model text is passed, not the token made above, because the generate_3d table is keyed
  // by the raw form.
  tokens["quality"] = quality_text(node_type, model, producer.params);
  tokens["hash"] = digest.substr(0, std::min<std::size_t>(12, digest.size()));
  tokens["hash8"] = digest.substr(0, std::min<std::size_t>(8, digest.size()));
  // A width or height of zero or less counts as unknown and gives an empty token.
  tokens["width"] = result.width > 0 ? std::to_string(result.width) : std::string();
  tokens["height"] = result.height > 0 ? std::to_string(result.height) : std::string();
  return tokens;
}

std::string render_export_name(std::optional<std::string_view> pattern, const ExportNameTokens& tokens,
                               std::size_t max_stem_bytes) {
  // A pattern of white space alone is treated like an absent one, and the default pattern takes
  // its place.
  std::string chosen = pattern ? core::strip_text(*pattern) : std::string();
  if (chosen.empty()) chosen = DEFAULT_EXPORT_FILENAME_PATTERN;
  const std::vector<Segment> segments = parse_pattern(chosen, tokens);

  // Shortening works on a copy, so the full source text remains in tokens for the fallback at the
  // end.
  ExportNameTokens values = tokens;
  std::string stem = fill(segments, values);
  // Too long for a file name: shorten the longest free-text token used, again
  // and again, so the digest tokens and the pattern's own text survive.
  while (stem.size() > max_stem_bytes) {
    std::string* longest = nullptr;
    std::size_t uses = 0;
    for (std::string_view name : CUTTABLE_TOKENS) {
      const auto found = values.find(std::string(name));
      if (found == values.end() || found->second.empty()) continue;
      const auto count = static_cast<std::size_t>(
          std::count_if(segments.begin(), segments.end(), [&](const Segment& s) { return s.token && s.text == name; }));
      // A token the pattern does not use is skipped, since cutting it would not shorten the stem
      // and the loop would make no progress.
      if (count == 0) continue;
      // Tokens are ranked by the length of one use, whatever their number of uses; on a tie the
      // one listed earlier in CUTTABLE_TOKENS is cut.
      if (longest == nullptr || found->second.size() > longest->size()) {
        longest = &found->second;
        uses = count;
      }
    }
    // Every free-text token in use is now empty, so what remains too long is fixed text or
    // digests, and the plain cut after the loop has to deal with it.
    if (longest == nullptr) break;
    const std::size_t excess = stem.size() - max_stem_bytes;
    // Each use of the token shrinks by the same amount, so the excess is divided by the uses and
    // rounded up. With a stem of 130 bytes, a limit of 100 and a 60-byte token used twice, the cut
    // is (30 + 1) / 2 = 15 and 45 bytes are kept, which saves 30. The cut is at least 1, so every
    // round makes progress and the loop ends.
    const std::size_t cut = (excess + uses - 1) / uses;
    const std::size_t keep = longest->size() > cut ? longest->size() - cut : 0;
    *longest = rstrip_spaces(core::cut_utf8_bytes(*longest, keep));
    stem = fill(segments, values);
  }
  // The edges are stripped again because the cut may leave a space, dot, underscore or hyphen at
  // the end.
  if (stem.size() > max_stem_bytes) stem = strip_edges(core::cut_utf8_bytes(stem, max_stem_bytes));
  // The stem can be empty without any cutting, for instance when the pattern is "{model}" and no
  // model is known.
  if (stem.empty()) {
    const auto source = tokens.find("source");
    stem = source != tokens.end() ? std::string(core::cut_utf8_bytes(source->second, max_stem_bytes)) : std::string();
    if (stem.empty()) stem = "image";
  }
  return stem;
}

// The configured folder wins over the default, and one that is blank after trimming counts as
// missing. With neither given it raises ValueError instead of falling back to some folder the user
// did not choose.
fs::path resolve_export_root(std::string_view configured_folder, std::string_view default_folder) {
  std::string chosen = core::strip_text(configured_folder);
  if (chosen.empty()) chosen = core::strip_text(default_folder);
  if (chosen.empty()) throw ValueError("An export folder is required");
  return core::resolve_path(core::expand_user(fs::path(chosen)));
}

namespace {

// The trimmed export folder of an export node, or empty.
std::string node_destination(const core::Json& node) {
  if (!node.is_object()) return {};
  const core::Json* type = member(&node, "type");
  // The type must be a real string here, with no conversion to text. stored_export_destinations
  // relies on that when it reads "type" with at() and get() after a non-empty answer.
  if (type == nullptr || !type->is_string() || !contains(EXPORT_NODE_TYPES, type->get_ref<const std::string&>())) {
    return {};
  }
  const core::Json* folder = member(object_member(&node, "params"), "output_dir");
  if (folder == nullptr || !folder->is_string()) return {};
  return core::strip_text(folder->get_ref<const std::string&>());
}

}  // namespace

std::vector<ExportDestination> stored_export_destinations(const core::Json& workflow) {
  std::vector<ExportDestination> out;
  const core::Json* nodes = member(&workflow, "nodes");
  if (nodes == nullptr || !nodes->is_array()) return out;
  for (const core::Json& node : *nodes) {
    std::string destination = node_destination(node);
    if (destination.empty()) continue;
    out.push_back({value_text(member(&node, "id")), node.at("type").get<std::string>(), std::move(destination)});
  }
  return out;
}

core::Json export_destinations_to_json(const std::vector<ExportDestination>& destinations) {
  // Starting from an explicit array makes an empty list come out as [] and not as null.
  core::Json out = core::Json::array();
  for (const auto& entry : destinations) {
    core::Json item = core::Json::object();
    item["node_id"] = entry.node_id;
    item["node_type"] = entry.node_type;
    item["destination"] = entry.destination;
    out.push_back(std::move(item));
  }
  return out;
}

core::Json reset_export_destinations(const core::Json& workflow) {
  core::Json copy = workflow;
  if (!copy.is_object()) return copy;
  const auto nodes = copy.find("nodes");
  if (nodes == copy.end() || !nodes->is_array()) return copy;
  for (core::Json& node : *nodes) {
    // A non-empty destination proves that params is an object with a text output_dir, so the two
    // index operations overwrite an existing member and never create one. Nodes with a blank or
    // missing folder are left untouched.
    if (!node_destination(node).empty()) node["params"]["output_dir"] = "";
  }
  return copy;
}

core::Json strip_export_provenance(const core::Json& workflow) {
  core::Json copy = workflow;
  // Erasing by key does nothing when the key is absent, so only the object check is needed first.
  if (copy.is_object()) copy.erase(std::string(EXPORT_PROVENANCE_KEY));
  return copy;
}

}  // namespace tessary::exports
