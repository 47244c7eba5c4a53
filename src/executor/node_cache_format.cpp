/*
 * Turns cached values into tagged JSON text and back, and checks the records inside them against a
 * table of declared fields. Encoding and decoding mirror each other: plain scalars stay bare JSON,
 * while the other supported kinds become small objects whose "type" member picks the branch that
 * rebuilds them. Decoding only restores structure; whether a record has the right fields is
 * settled by a separate walk over the value, which either refuses missing fields or fills in
 * declared defaults. Two further walks report the first missing field and gather the files that
 * records point to. The walks, the writer and the reader share one nesting limit, and nothing here
 * keeps state beyond the declaration table, which is built once.
 */
#include "executor/node_cache_format.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "core/canonical.hpp"
#include "core/error.hpp"
#include "core/fraction.hpp"
#include "core/json_text.hpp"
#include "core/value_shapes.hpp"
#include "image_io/image_result.hpp"
#include "media/clip.hpp"

namespace tessary::executor {

using core::Json;
using core::Value;

namespace {

constexpr std::string_view MALFORMED = "Cached value is malformed";
// Longest digit string of a fraction term; far beyond any real time base.
constexpr std::size_t MAX_FRACTION_DIGITS = 4096;

// Shared by the reader for text that does not have the written form. Being [[noreturn]], it can
// end a branch of a value-returning function without a return statement after it.
[[noreturn]] void malformed() { throw ValueError(std::string(MALFORMED)); }

// Depth counts nested values, not JSON brackets: the root is 0 and each child adds 1, so a value
// at exactly MAX_VALUE_DEPTH still passes. Each recursive function calls this first, which bounds
// the recursion.
void check_depth(std::size_t depth) {
  if (depth > core::MAX_VALUE_DEPTH) throw ValueError("Value is nested too deeply");
}

// ---------------------------------------------------------------------------
// Writing

void write_value(std::string& out, const Value& value, std::size_t depth);

void write_items(std::string& out, const std::vector<Value>& items, std::size_t depth) {
  out += '[';
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    write_value(out, items[i], depth + 1);
  }
  out += ']';
}

// Members are written as [key, value] arrays, not as JSON object members. This keeps their order,
// and a key such as "type" cannot be mistaken for the tag of the enclosing object.
void write_pairs(std::string& out, const core::Pairs& pairs, std::size_t depth) {
  out += '[';
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (i > 0) out += ',';
    out += '[';
    core::append_json_string(out, pairs[i].first, false);
    out += ',';
    write_value(out, pairs[i].second, depth + 1);
    out += ']';
  }
  out += ']';
}

// Appends one value to the text. A tuple of 1 and "a" becomes {"type":"tuple","value":[1,"a"]},
// and a mapping of a to 1 becomes {"type":"mapping","value":[["a",1]]}. Because lists are tagged
// too, a bare JSON array never stands for a value. A new kind needs a case here and a matching
// branch in read_value.
void write_value(std::string& out, const Value& value, std::size_t depth) {
  check_depth(depth);
  switch (value.kind()) {
    case Value::Kind::Null: out += "null"; return;
    case Value::Kind::Bool: out += value.as_bool() ? "true" : "false"; return;
    case Value::Kind::Int: out += std::to_string(value.as_int()); return;
    case Value::Kind::Float: core::append_json_float(out, value.as_float()); return;
    case Value::Kind::Text: core::append_json_string(out, value.as_text(), false); return;
    // The terms are written as decimal text because they are big integers that need not fit a JSON
    // number. The slash is always present: three is written as "3/1", and read_fraction refuses
    // text without one.
    case Value::Kind::Fraction: {
      const core::Rational& q = core::fraction_of(value);
      out += R"({"type":"fraction","value":")";
      out += boost::multiprecision::numerator(q).str() + "/" + boost::multiprecision::denominator(q).str();
      out += "\"}";
      return;
    }
    case Value::Kind::Path:
      out += R"({"type":"path","value":)";
      core::append_json_string(out, value.as_path().text, false);
      out += '}';
      return;
    case Value::Kind::Tuple:
      out += R"({"type":"tuple","value":)";
      write_items(out, value.as_tuple().items, depth);
      out += '}';
      return;
    case Value::Kind::List:
      out += R"({"type":"list","value":)";
      write_items(out, value.as_list(), depth);
      out += '}';
      return;
    case Value::Kind::Mapping:
      out += R"({"type":"mapping","value":)";
      write_pairs(out, value.as_mapping().items, depth);
      out += '}';
      return;
    case Value::Kind::FrozenDict:
      out += R"({"type":"frozendict","value":)";
      write_pairs(out, value.as_frozen().items_tuple(), depth);
      out += '}';
      return;
    // Records differ from the other tagged kinds in having three members, "type", "name" and
    // "fields". The type name and fields are written as they stand, without a look at the
    // declarations.
    case Value::Kind::Record:
      out += R"({"type":"record","name":)";
      core::append_json_string(out, value.as_record().type_name, false);
      out += R"(,"fields":)";
      write_pairs(out, value.as_record().fields, depth);
      out += '}';
      return;
  }
  // Reached by a kind that has no case above; the cases all return.
  throw TypeError("Unsupported cached value: " + core::type_name(value));
}

// ---------------------------------------------------------------------------
// Reading

Value read_value(const Json& node, std::size_t depth);

// The digits are checked before the big integer is built, so its own parser never sees an empty
// string, "-", "+5" or "0x10". One leading minus is allowed and does not count towards the length
// limit.
core::BigInt read_integer(std::string_view digits) {
  std::string_view body = digits;
  if (!body.empty() && body.front() == '-') body.remove_prefix(1);
  if (body.empty() || body.size() > MAX_FRACTION_DIGITS ||
      !std::all_of(body.begin(), body.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    malformed();
  }
  return core::BigInt(std::string(digits));
}

Value read_fraction(const Json& payload) {
  if (!payload.is_string()) malformed();
  const auto& text = payload.get_ref<const std::string&>();
  const auto slash = text.find('/');
  if (slash == std::string::npos) malformed();
  const core::BigInt numerator = read_integer(std::string_view(text).substr(0, slash));
  const core::BigInt denominator = read_integer(std::string_view(text).substr(slash + 1));
  // Must come before the Rational is built, since a zero denominator has no value there. The sign
  // belongs to the numerator, so "1/-2" is refused while "-1/2" is read.
  if (denominator <= 0) malformed();
  // Construction reduces the terms, which the comparison below relies on: "2/4" becomes 1/2, whose
  // numerator 1 differs from the stored 2, so the text is refused.
  core::Rational q(numerator, denominator);
  // Only the normalised form is ever written.
  if (boost::multiprecision::numerator(q) != numerator) malformed();
  return core::make_fraction(q);
}

std::vector<Value> read_items(const Json& payload, std::size_t depth) {
  if (!payload.is_array()) malformed();
  std::vector<Value> items;
  items.reserve(payload.size());
  for (const auto& item : payload) items.push_back(read_value(item, depth + 1));
  return items;
}

// Reads the [key, value] arrays back in stored order. A repeated key is malformed, so the
// mappings, frozen dicts and records built from the result have unique names and field_of can stop
// at its first match.
core::Pairs read_pairs(const Json& payload, std::size_t depth) {
  if (!payload.is_array()) malformed();
  core::Pairs pairs;
  pairs.reserve(payload.size());
  std::set<std::string> seen;
  for (const auto& pair : payload) {
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string()) malformed();
    const auto& key = pair[0].get_ref<const std::string&>();
    if (!seen.insert(key).second) malformed();
    pairs.push_back(core::Member{key, read_value(pair[1], depth + 1)});
  }
  return pairs;
}

// The inverse of write_value. The JSON type settles the scalars; an object is then told apart by
// its "type" tag. Objects must have exactly the expected number of members, so an extra one is
// refused, not ignored. Records of any name are accepted here, since declarations are applied
// later by walk_records.
Value read_value(const Json& node, std::size_t depth) {
  check_depth(depth);
  switch (node.type()) {
    case Json::value_t::null: return Value();
    case Json::value_t::boolean: return Value(node.get<bool>());
    // The JSON library reports negative integers as signed and non-negative ones as unsigned, so
    // -5 arrives here and 5 in the next case; both become Int. A literal with a decimal point,
    // such as 1.0, stays a Float.
    case Json::value_t::number_integer: return Value(node.get<std::int64_t>());
    case Json::value_t::number_unsigned: return Value(static_cast<std::int64_t>(node.get<std::uint64_t>()));
    case Json::value_t::number_float: return Value(node.get<double>());
    case Json::value_t::string: return Value(node.get<std::string>());
    case Json::value_t::object: break;
    default: malformed();
  }
  const auto type = node.find("type");
  if (type == node.end() || !type->is_string()) malformed();
  const auto& tag = type->get_ref<const std::string&>();
  if (tag == "record") {
    const auto name = node.find("name");
    const auto fields = node.find("fields");
    if (node.size() != 3 || name == node.end() || !name->is_string() || fields == node.end()) malformed();
    return Value(core::Record{name->get<std::string>(), read_pairs(*fields, depth)});
  }
  const auto payload = node.find("value");
  if (node.size() != 2 || payload == node.end()) malformed();
  if (tag == "fraction") return read_fraction(*payload);
  if (tag == "path") {
    if (!payload->is_string()) malformed();
    return Value(core::Path{payload->get<std::string>()});
  }
  if (tag == "tuple") return Value(core::Tuple{read_items(*payload, depth)});
  if (tag == "list") return Value(read_items(*payload, depth));
  if (tag == "mapping") return Value(core::Mapping{read_pairs(*payload, depth)});
  if (tag == "frozendict") {
    core::Pairs pairs = read_pairs(*payload, depth);
    // Entries must already be in key order, so "b" before "a" is refused instead of being silently
    // reordered. The constructor below may still reject the contents, and that error is turned
    // into the common malformed one.
    if (!std::is_sorted(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; })) {
      malformed();
    }
    try {
      return Value(core::FrozenDict(std::move(pairs)));
    } catch (const Error&) {
      malformed();
    }
  }
  malformed();
}

// ---------------------------------------------------------------------------
// Record declarations

struct FieldDecl {
  // Only a view, so the name must outlive the static table; the string literals used below do.
  std::string_view name;
  std::optional<Value> fallback;  // none: the field is required
};

// What a stored record of one type must look like. The order of `fields` matters: walk_records
// rebuilds records in this order, whatever order they were stored in.
struct RecordDecl {
  std::vector<FieldDecl> fields;
  std::function<void(const Value&)> validate;
};

FieldDecl required(std::string_view name) { return {name, std::nullopt}; }
// A null Value is a real default and differs from having none: an absent "icc_path" can be filled
// with null, whereas an absent "width" can only be refused.
FieldDecl with_default(std::string_view name, Value fallback) { return {name, std::move(fallback)}; }

// Runs the type's own from_value and drops the result; only whether it throws matters. Checks of
// values and field kinds thus stay with the type and are not repeated in the table.
template <typename T>
std::function<void(const Value&)> reader() {
  return [](const Value& value) { (void)T::from_value(value); };
}

// The table is a function-local static, so its first use builds it once, even with several
// threads, and later calls only read it. Pointers into it stay valid. When a type gains a field,
// it must be added here too, or records carrying it are refused as having an unknown field.
// Declaring it with a default lets complete_records accept records stored without it; declaring it
// as required does not.
const std::map<std::string, RecordDecl, std::less<>>& record_declarations() {
  static const std::map<std::string, RecordDecl, std::less<>> table = [] {
    std::map<std::string, RecordDecl, std::less<>> t;
    t[std::string(image_io::ImageResult::TYPE_NAME)] = {
        {required("path"), required("content_sha256"), required("width"), required("height"), required("bit_depth"),
         required("space"), required("has_alpha"), with_default("uses_alpha", Value(false)),
         with_default("icc_path", Value()), with_default("name", Value("")), with_default("provider_format", Value()),
         with_default("lossless", Value(false)), with_default("source_size", Value()),
         with_default("source_mtime_ns", Value())},
        reader<image_io::ImageResult>()};
    t[std::string(image_io::ReferenceCollection::TYPE_NAME)] = {
        {with_default("items", Value(core::Tuple{})), with_default("name", Value("references"))},
        reader<image_io::ReferenceCollection>()};
    t[std::string(image_io::Model3DResult::TYPE_NAME)] = {
        {required("path"), required("content_sha256"), required("name"), required("provider"), required("model"),
         with_default("format", Value("glb")), with_default("byte_size", Value(0))},
        reader<image_io::Model3DResult>()};
    t[std::string(media::MediaSource::TYPE_NAME)] = {
        {required("path"), required("content_sha256"), required("video_stream_index"), required("video_time_base"),
         required("video_start_ticks"), required("duration_ticks"), required("width"), required("height"),
         required("fps"), with_default("audio_stream_index", Value()), with_default("display_rotation", Value(0)),
         with_default("container_format", Value()), with_default("video_codec", Value()),
         with_default("audio_codec", Value())},
        reader<media::MediaSource>()};
    t[std::string(media::Segment::TYPE_NAME)] = {{required("source"), required("start_ticks"), required("end_ticks")},
                                                 reader<media::Segment>()};
    t[std::string(media::SourcePlan::TYPE_NAME)] = {{required("segments")}, reader<media::SourcePlan>()};
    t[std::string(media::ConcatPlan::TYPE_NAME)] = {{required("inputs")}, reader<media::ConcatPlan>()};
    // The default scale is a Fraction, not the integer 1, so a filled-in field has the same kind
    // as a scale read from "1/1".
    t[std::string(media::EffectPlan::TYPE_NAME)] = {
        {required("input"), with_default("video_filters", Value(core::Tuple{})),
         with_default("audio_filters", Value(core::Tuple{})),
         with_default("duration_scale", core::make_fraction(1, 1))},
        reader<media::EffectPlan>()};
    t[std::string(media::SlicePlan::TYPE_NAME)] = {{required("input"), required("start"), required("end")},
                                                   reader<media::SlicePlan>()};
    t[std::string(media::OverlayPlan::TYPE_NAME)] = {
        {required("input"), required("image_path"), required("content_sha256"),
         with_default("x", Value(std::string(media::DEFAULT_OVERLAY_X))),
         with_default("y", Value(std::string(media::DEFAULT_OVERLAY_Y)))},
        reader<media::OverlayPlan>()};
    t[std::string(media::Clip::TYPE_NAME)] = {
        {required("item_id"), required("name"), required("plan"), required("width"), required("height"),
         required("fps"), required("timeline_time_base"), required("duration_ticks"),
         with_default("meta", Value(core::FrozenDict()))},
        reader<media::Clip>()};
    return t;
  }();
  return table;
}

// Null means the type has no declaration. Callers then leave the record's own fields unchecked but
// still visit the values inside it.
const RecordDecl* declaration_of(const core::Record& record) {
  const auto& table = record_declarations();
  const auto found = table.find(record.type_name);
  return found == table.end() ? nullptr : &found->second;
}

const Value* field_of(const core::Record& record, std::string_view name) {
  for (const auto& field : record.fields) {
    if (field.first == name) return &field.second;
  }
  return nullptr;
}

[[noreturn]] void missing(const core::Record& record, std::string_view field) {
  throw ValueError("Cached " + core::short_type_name(record.type_name) + " is missing field " + std::string(field));
}

// Applies in both modes of walk_records: defaults can make up for a field that is absent, but
// nothing makes up for one the table does not know.
void refuse_unknown_fields(const core::Record& record, const RecordDecl& declaration) {
  for (const auto& field : record.fields) {
    const bool declared = std::any_of(declaration.fields.begin(), declaration.fields.end(),
                                      [&](const FieldDecl& decl) { return decl.name == field.first; });
    if (!declared) {
      throw ValueError("Cached " + core::short_type_name(record.type_name) + " has unknown field " + field.first);
    }
  }
}

// What rebuilding does with a record field that is not stored.
enum class MissingField {
  refuse,             // the record is refused
  fill_from_default,  // the declared default takes its place, when there is one
};

// Rebuilds containers and records bottom-up, treating missing fields as
// `fill` says.
Value walk_records(const Value& value, MissingField fill, std::size_t depth) {
  check_depth(depth);
  switch (value.kind()) {
    case Value::Kind::Tuple: {
      core::Tuple out;
      for (const auto& item : value.as_tuple().items) out.items.push_back(walk_records(item, fill, depth + 1));
      return Value(std::move(out));
    }
    case Value::Kind::List: {
      core::List out;
      for (const auto& item : value.as_list()) out.push_back(walk_records(item, fill, depth + 1));
      return Value(std::move(out));
    }
    case Value::Kind::Mapping: {
      core::Mapping out;
      for (const auto& [key, item] : value.as_mapping().items) {
        out.items.push_back(core::Member{key, walk_records(item, fill, depth + 1)});
      }
      return Value(std::move(out));
    }
    case Value::Kind::Record: {
      const core::Record& record = value.as_record();
      core::Record rebuilt{record.type_name, {}};
      for (const auto& [name, item] : record.fields) {
        rebuilt.fields.push_back(core::Member{name, walk_records(item, fill, depth + 1)});
      }
      const RecordDecl* declaration = declaration_of(record);
      // A record of an undeclared type passes with its children rebuilt, but without field checks,
      // reordering or validation.
      if (declaration == nullptr) return Value(std::move(rebuilt));
      refuse_unknown_fields(rebuilt, *declaration);
      // Copies the fields in declaration order, so records that differ only in stored order come
      // out alike. A MediaSource without "display_rotation" gets 0 when filling and is refused
      // otherwise; one without "fps" is refused in both modes, having no fallback.
      core::Record ordered{record.type_name, {}};
      for (const auto& decl : declaration->fields) {
        if (const Value* stored = field_of(rebuilt, decl.name)) {
          ordered.fields.push_back(core::Member{std::string(decl.name), *stored});
        } else if (fill == MissingField::fill_from_default && decl.fallback) {
          ordered.fields.push_back(core::Member{std::string(decl.name), *decl.fallback});
        } else {
          missing(record, decl.name);
        }
      }
      // Validation comes last because the reader needs the full set of fields, defaults included.
      // Its error is replaced by one that names only the record type, so the detail of what was
      // wrong is not passed on.
      Value result(std::move(ordered));
      try {
        declaration->validate(result);
      } catch (const Error&) {
        throw ValueError("Cached " + core::short_type_name(record.type_name) + " is invalid");
      }
      return result;
    }
    default: return value;  // scalars, and FrozenDicts, which hold no records
  }
}

// Depth-first search that returns (short type name, field name) for the first gap, or nothing. A
// record's own fields are checked before its children, the reverse of walk_records, so an outer
// gap is reported first. A field with a default still counts as missing when absent. A gap is
// returned, not thrown; only excessive nesting throws.
std::optional<std::pair<std::string, std::string>> find_missing(const Value& value, std::size_t depth) {
  check_depth(depth);
  if (const auto* items = core::list_items(value)) {
    for (const auto& item : *items) {
      if (auto found = find_missing(item, depth + 1)) return found;
    }
    return std::nullopt;
  }
  if (const auto* mapping = value.get_if<core::Mapping>()) {
    for (const auto& [key, item] : mapping->items) {
      if (auto found = find_missing(item, depth + 1)) return found;
    }
    return std::nullopt;
  }
  if (const auto* record = value.get_if<core::Record>()) {
    if (const RecordDecl* declaration = declaration_of(*record)) {
      for (const auto& decl : declaration->fields) {
        if (field_of(*record, decl.name) == nullptr) {
          return std::pair{core::short_type_name(record->type_name), std::string(decl.name)};
        }
      }
    }
    for (const auto& [name, item] : record->fields) {
      if (auto found = find_missing(item, depth + 1)) return found;
    }
  }
  return std::nullopt;
}

// Appends to `files` in visiting order and keeps duplicates, so a file used by two records is
// listed twice. Nothing here touches the disk.
void collect_files(const Value& value, std::vector<std::filesystem::path>& files, std::size_t depth) {
  check_depth(depth);
  if (const auto* items = core::list_items(value)) {
    for (const auto& item : *items) collect_files(item, files, depth + 1);
  } else if (const auto* mapping = value.get_if<core::Mapping>()) {
    for (const auto& [key, item] : mapping->items) collect_files(item, files, depth + 1);
  } else if (const auto* record = value.get_if<core::Record>()) {
    for (const auto& [name, item] : record->fields) {
      // Only a record field with this exact name counts, and only when it holds a Path; the same
      // key in a mapping is walked like any other. A "path" field of another kind is passed over
      // without being descended into.
      if (name == "path") {
        if (const auto* path = item.get_if<core::Path>()) files.emplace_back(path->text);
      } else {
        collect_files(item, files, depth + 1);
      }
    }
  }
}

}  // namespace

// Does not check records against their declarations; check_records and first_missing_field do
// that. If a value cannot be written, the exception discards the local string, so the caller never
// receives partial text.
std::string encode_cache_value(const Value& value) {
  std::string out;
  write_value(out, value, 0);
  return out;
}

Value decode_cache_value(std::string_view text) {
  Json document;
  try {
    // The JSON depth limit is larger than the value limit because one mapping or record level
    // takes up to three JSON levels: the tagged object, the array of pairs and the pair itself.
    // With a limit equal to MAX_VALUE_DEPTH, deeply nested but valid values could be written and
    // then not read. Parse errors of the library become the common malformed error.
    document = core::parse_json(
        text, core::JsonLimits{.max_bytes = 256u * 1024u * 1024u, .max_depth = 3 * core::MAX_VALUE_DEPTH + 8});
  } catch (const Error&) {
    malformed();
  }
  return read_value(document, 0);
}

std::optional<std::pair<std::string, std::string>> first_missing_field(const Value& value) {
  return find_missing(value, 0);
}

// For entries written with fewer fields: the result has the declared fields in declared order,
// with defaults where they were absent. Throws ValueError when a required field is absent, a field
// is unknown or a record fails validation.
Value complete_records(const Value& value) { return walk_records(value, MissingField::fill_from_default, 0); }

// The same walk, run only for its errors: the rebuilt value is dropped, and even a field with a
// default must be present.
void check_records(const Value& value) { (void)walk_records(value, MissingField::refuse, 0); }

std::vector<std::filesystem::path> file_backed_paths(const Value& value) {
  std::vector<std::filesystem::path> files;
  collect_files(value, files, 0);
  return files;
}

}  // namespace tessary::executor
