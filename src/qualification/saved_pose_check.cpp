/*
 * Checks that two saved pose nodes still match their fixture after a restart, on disk as well as
 * in the page. `check_saved_pose_persistence` goes from the profile folder, which yields a nonce,
 * to the fixture file, then to the saved nodes with their stored results, and last to a script
 * that asks the service for the same graph and previews. The order matters: each step relies on
 * what the one before has proved, such as `check_pose_nodes` reading members that
 * `check_pose_fixture` has found present. A mismatch is thrown as a `RuntimeError` whose fixed
 * text names the failed step but no path or value.
 */
#include "qualification/saved_pose_check.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "core/digest.hpp"
#include "core/error.hpp"
#include "core/json_members.hpp"
#include "core/outside_file.hpp"
#include "graph/node_registry.hpp"
#include "qualification/page_calls.hpp"

#ifndef TESSARY_POSE_OLD_PLUGIN_SHA256
#error "TESSARY_POSE_OLD_PLUGIN_SHA256 is an option of the build"
#endif
#ifndef TESSARY_POSE_CURRENT_PLUGIN_SHA256
#error "TESSARY_POSE_CURRENT_PLUGIN_SHA256 is an option of the build"
#endif

namespace tessary::qualification {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using core::Json;

// Pairs a saved node id with the node type it must have. The size of this table is also the number
// of entries demanded of `nodes`, `previews` and `stored_files`.
constexpr std::array<std::pair<std::string_view, std::string_view>, 2> POSE_NODES = {{
    {"pose_extract", "plugin.controlnet_pose.pose_extract"},
    {"pose_render", "plugin.controlnet_pose.pose_render"},
}};

[[noreturn]] void fail(const char* message) { throw RuntimeError(message); }

// Capital letters are refused because digests are compared as plain text further on, where "AB"
// and "ab" would differ.
bool is_lower_hex(std::string_view text, std::size_t length) {
  return text.size() == length && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

bool is_hex_digest(const Json* value) {
  return value != nullptr && value->is_string() && is_lower_hex(value->get_ref<const std::string&>(), 64);
}

// A float such as 1.0 is not accepted as an integer. An unsigned number beyond the signed range
// converts to a negative one and so falls below a `low` of 1.
bool integer_within(const Json* value, std::int64_t low, std::int64_t high) {
  return value != nullptr && value->is_number_integer() && value->get<std::int64_t>() >= low &&
         value->get<std::int64_t>() <= high;
}

// An object with exactly the two node ids as keys, each passing `entry`.
template <typename Entry>
bool per_node_object(const Json* value, Entry entry) {
  // Equal size together with both ids being found leaves no room for a third key.
  if (value == nullptr || !value->is_object() || value->size() != POSE_NODES.size()) return false;
  return std::all_of(POSE_NODES.begin(), POSE_NODES.end(), [&](const auto& node) {
    const Json* item = core::find_member(*value, node.first);
    return item != nullptr && item->is_object() && entry(*item);
  });
}

// Whether every member of `object` is one of `keys`.
bool only_keys(const Json& object, std::initializer_list<std::string_view> keys) {
  // This refuses extra members only; a missing one is caught by the value checks, which fail on a
  // null pointer.
  for (const auto& [key, value] : object.items()) {
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) return false;
  }
  return true;
}

// The empty answer for an unknown id doubles as the membership test in `check_pose_fixture`.
std::string_view type_of_node(std::string_view id) {
  for (const auto& [node_id, type] : POSE_NODES) {
    if (node_id == id) return type;
  }
  return {};
}

// A path that cannot be examined counts as no link, so callers need another test that the path
// exists.
bool is_link(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

// Whether `path` or any of its ancestors is a symbolic link.
bool link_on_the_way(const fs::path& path) {
  // Tests each prefix from the front: "/a/b/c" is examined as "/", "/a", "/a/b" and "/a/b/c". Both
  // callers make sure the path is absolute first, since a relative one would leave the folders
  // above the working directory unexamined.
  fs::path walked;
  for (const fs::path& part : path) {
    walked /= part;
    if (is_link(walked)) return true;
  }
  return false;
}

bool lexically_inside(const fs::path& path, const fs::path& folder) {
  // For the folder "/store", "/store/x.png" gives "x.png" and passes, "/other/x.png" gives
  // "../other/x.png" and fails, and "/store" itself gives "." and fails. Both paths should be
  // normalised beforehand, as the comparison is purely textual.
  const fs::path relative = path.lexically_relative(folder);
  return !relative.empty() && *relative.begin() != ".." && *relative.begin() != ".";
}

// Mode 0700 passes, while 0750 leaves 050 after the mask and is reported. A path that is missing,
// unreadable or no directory is reported too, so doubt ends in refusal.
bool grants_others(const fs::path& folder) {
  struct stat info {};
  return ::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || (info.st_mode & 077) != 0;
}

// The stored result of one node: inside the image store as written and
// resolved, with no link anywhere on its way.
fs::path checked_stored_path(const std::string& written, const fs::path& image_store) {
  constexpr const char* ESCAPED = "Saved Pose fixture result escaped its actual image store";
  const fs::path path(written);
  // Links are looked for before `canonical` runs, because the resolved path no longer shows them.
  if (!path.is_absolute() || link_on_the_way(path)) fail(ESCAPED);
  // Has to look at the path as written: `lexically_normal` below would fold "/store/../x" into
  // "/x" and hide the step upwards.
  for (const fs::path& part : path) {
    if (part == "..") fail(ESCAPED);
  }
  std::error_code path_error;
  std::error_code store_error;
  // `canonical` fails for a path that does not exist, so a missing result is refused here with the
  // same text as one outside the store.
  const fs::path resolved = fs::canonical(path, path_error);
  const fs::path store = fs::canonical(image_store, store_error);
  if (path_error || store_error || !lexically_inside(path.lexically_normal(), image_store.lexically_normal()) ||
      !lexically_inside(resolved, store)) {
    fail(ESCAPED);
  }
  return path;
}

}  // namespace

// Carries the "plugin-" prefix of a definition's version, whereas `pose_current_plugin_sha256`
// returns the bare digest; `check_pose_nodes` adds the prefix itself.
std::string pose_old_plugin_version() { return "plugin-" + std::string(TESSARY_POSE_OLD_PLUGIN_SHA256); }
std::string pose_current_plugin_sha256() { return TESSARY_POSE_CURRENT_PLUGIN_SHA256; }

// Reads the whole fixture and proves that the bytes come from one unchanged file, by comparing
// what the name held before the open, what was opened, and what both hold after the read.
// `between_reads`, when given, runs after the open and before the first byte is read, so a change
// it makes to the file meets the closing comparison.
std::string read_pose_fixture(const fs::path& path, const std::function<void()>& between_reads) {
  const core::OutsideFileLimits limits{.max_bytes = MAX_POSE_FIXTURE_BYTES};
  std::optional<core::FileVersion> named;
  try {
    named = core::file_version(path, core::Links::refuse);
  } catch (const OSError&) {
    // Failing to get a version is treated like a missing file, so the caller sees one error for
    // both.
    named.reset();
  }
  struct stat first {};
  if (!named || ::lstat(path.c_str(), &first) != 0 || !S_ISREG(first.st_mode) || named->size < 1 ||
      named->size > static_cast<std::int64_t>(MAX_POSE_FIXTURE_BYTES)) {
    fail("Saved Pose qualification fixture is missing or unbounded");
  }
  // Opened read-only without following a link; the descriptor closes on
  // every path when `file` goes.
  core::OutsideFile file = core::open_outside_file(path, limits);
  // The questions asked of the name are asked again of the descriptor, since another file could
  // have taken the name between `lstat` and the open. The owner must be the effective user of this
  // process.
  struct stat opened {};
  if (!file || ::fstat(file.fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_uid != ::geteuid() ||
      file.version.size < 1 || file.version.size > static_cast<std::int64_t>(MAX_POSE_FIXTURE_BYTES)) {
    fail("Saved Pose qualification fixture ownership or bound differs");
  }
  if (between_reads) between_reads();
  // One byte past the bound: a file that grew is seen as longer.
  std::string bytes(MAX_POSE_FIXTURE_BYTES + 1, '\0');
  std::size_t got = 0;
  // `pread` may return less than asked for, so the loop goes on until the buffer is full or a read
  // gives nothing. An interrupted call is repeated; any other read error just ends the loop, and
  // the bytes missing then show as a length that differs from the opened size.
  while (got < bytes.size()) {
    const ssize_t read = ::pread(file.fd.get(), bytes.data() + got, bytes.size() - got, static_cast<off_t>(got));
    if (read < 0 && errno == EINTR) continue;
    if (read <= 0) break;
    got += static_cast<std::size_t>(read);
  }
  bytes.resize(got);
  core::FileVersion after;
  try {
    after = core::file_version(file.fd.get());
  } catch (const OSError&) {
    fail("Saved Pose qualification fixture changed during its bounded read");
  }
  // The length read and the later version are both held against the state at opening. A file
  // opened at 900 bytes that grows to 950 during the read gives `got` as 950 and fails; one that
  // grows after its last read fails on `after.size`; one rewritten at the same length is left to
  // the modification time.
  const core::FileVersion& before = file.version;
  // The name must still hold this very file: one renamed over it meanwhile
  // is another fixture, whatever the open descriptor still reads.
  if (static_cast<std::int64_t>(got) != before.size || !after.same_file(before) || after.size != before.size ||
      after.modified_ns != before.modified_ns || !named->same_file(before) || !core::unchanged(file, path, limits)) {
    fail("Saved Pose qualification fixture changed during its bounded read");
  }
  return bytes;
}

// Accepts only a folder of the form "<prefix><32 hex digits>/profile/ui-connected" below an
// absolute path, and returns the 32 digits. The fixture must repeat them, which binds it to this
// one profile.
std::string check_pose_profile(const fs::path& given) {
  constexpr const char* NOT_OWNED = "Saved Pose qualification requires its owned connected profile";
  fs::path mode_folder = given.lexically_normal();
  // A trailing slash leaves an empty last component after normalising, so
  // "/x/profile/ui-connected/" is first cut back to "/x/profile/ui-connected".
  if (!mode_folder.has_filename()) mode_folder = mode_folder.parent_path();
  const fs::path profile = mode_folder.parent_path();
  const fs::path nonce_folder = profile.parent_path();
  const std::string nonce_name = nonce_folder.filename().string();
  if (!mode_folder.is_absolute() || mode_folder.filename() != "ui-connected" || profile.filename() != "profile" ||
      !nonce_name.starts_with(POSE_NONCE_PREFIX) || nonce_name.size() != POSE_NONCE_PREFIX.size() + 32) {
    fail(NOT_OWNED);
  }
  const std::string nonce = nonce_name.substr(POSE_NONCE_PREFIX.size());
  // Runs after the shape test, which has already established an absolute path and a name long
  // enough for `substr`. The two `grants_others` calls also prove that both folders exist, which
  // the link walk does not.
  if (!is_lower_hex(nonce, 32) || link_on_the_way(mode_folder) || grants_others(mode_folder) ||
      grants_others(nonce_folder)) {
    fail(NOT_OWNED);
  }
  return nonce;
}

Json check_pose_fixture(std::string_view bytes, std::string_view expected_sha256, std::string_view nonce) {
  // The digest is compared before parsing, so the JSON parser only sees bytes the caller has named
  // by their hash.
  if (core::sha256_hex(bytes) != expected_sha256) fail("Saved Pose qualification fixture hash differs");
  Json fixture;
  try {
    fixture = core::parse_json(bytes, {.max_bytes = MAX_POSE_FIXTURE_BYTES, .max_depth = 64});
  } catch (const ValueError&) {
    // Malformed JSON becomes null, which fails the `is_object` test below and is reported as a
    // differing identity.
    fixture = nullptr;
  }
  const auto text_is = [&](std::string_view key, std::string_view expected) {
    const Json* value = core::find_member(fixture, key);
    return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == expected;
  };
  if (!fixture.is_object() || !text_is("schema", POSE_FIXTURE_SCHEMA) || !text_is("graph_id", POSE_GRAPH_ID) ||
      !text_is("nonce", nonce) || !text_is("old_plugin_version", pose_old_plugin_version()) ||
      !text_is("current_plugin_sha256", pose_current_plugin_sha256())) {
    fail("Saved Pose qualification identity differs");
  }
  const Json* nodes = core::find_member(fixture, "nodes");
  // A set, so that a repeated id shows: two nodes both called "pose_extract" give an array of two
  // but only one id, and are refused. The array size in turn rules out additional nodes with
  // unknown ids.
  std::set<std::string> ids;
  if (nodes != nullptr && nodes->is_array()) {
    for (const Json& node : *nodes) {
      const Json* id = core::find_member(node, "id");
      if (id != nullptr && id->is_string() && !type_of_node(id->get<std::string>()).empty()) {
        ids.insert(id->get<std::string>());
      }
    }
  }
  if (nodes == nullptr || !nodes->is_array() || nodes->size() != POSE_NODES.size() || ids.size() != POSE_NODES.size()) {
    fail("Saved Pose qualification requires both saved nodes");
  }
  // Only the shape and the bounds are judged here; the page script later compares the real
  // previews with these numbers and digests.
  const bool previews = per_node_object(core::find_member(fixture, "previews"), [](const Json& preview) {
    const Json* type = core::find_member(preview, "content_type");
    return only_keys(preview, {"content_type", "bytes", "sha256"}) && type != nullptr &&
           (*type == "image/png" || *type == "image/jpeg") &&
           integer_within(core::find_member(preview, "bytes"), 1, MAX_POSE_PREVIEW_BYTES) &&
           is_hex_digest(core::find_member(preview, "sha256"));
  });
  if (!previews) fail("Saved Pose qualification preview identities differ");
  // Must be text that is not empty, because both nodes' saved keypoints are compared with it and
  // an empty one would prove nothing.
  const Json* keypoints = core::find_member(fixture, "keypoints_json");
  const bool stored = per_node_object(core::find_member(fixture, "stored_files"), [](const Json& file) {
    return only_keys(file, {"bytes", "sha256"}) &&
           integer_within(core::find_member(file, "bytes"), 1, MAX_POSE_STORED_BYTES) &&
           is_hex_digest(core::find_member(file, "sha256"));
  });
  if (keypoints == nullptr || !keypoints->is_string() || keypoints->get_ref<const std::string&>().empty() ||
      keypoints->get_ref<const std::string&>().size() > MAX_POSE_KEYPOINT_BYTES || !stored) {
    fail("Saved Pose qualification stored identities differ");
  }
  return fixture;
}

// Expects a fixture that `check_pose_fixture` has returned; the `at` calls below would throw for
// one lacking those members. Returns the loaded definition's version for each node id, which ends
// up in the receipt.
Json check_pose_nodes(const Json& fixture, const graph::NodeRegistry& registry, const fs::path& image_store) {
  Json versions = Json::object();
  const Json& keypoints = fixture.at("keypoints_json");
  for (const Json& node : fixture.at("nodes")) {
    const std::string id = node.at("id").get<std::string>();
    const Json* generations = core::find_member(node, "generations");
    // Exactly one generation is accepted. With none or two, `result` stays null, `path` stays null
    // with it, and the node fails below.
    const Json* result = generations != nullptr && generations->is_array() && generations->size() == 1
                             ? core::find_member((*generations)[0], "result")
                             : nullptr;
    const Json* path = result != nullptr && result->is_object() ? core::find_member(*result, "path") : nullptr;
    // The saved text output of each node is compared with the fixture's single keypoint text, so
    // the two nodes must also agree with each other.
    const Json* ui = core::find_member(node, "ui");
    const Json* outputs = ui != nullptr ? core::find_member(*ui, "textOutputs") : nullptr;
    const Json* text = outputs != nullptr ? core::find_member(*outputs, "keypoints") : nullptr;
    if (path == nullptr || !path->is_string() || text == nullptr || *text != keypoints) {
      fail("Saved Pose qualification nested values differ");
    }
    const Json* type = core::find_member(node, "type");
    // The type is looked up by id, so two nodes with their types swapped are refused even though
    // both types are known.
    if (type == nullptr || !type->is_string() || type->get_ref<const std::string&>() != type_of_node(id)) {
      fail("Saved Pose qualification node type differs");
    }
    const graph::NodeDefinition* definition = registry.find(type->get<std::string>());
    // Compares what the registry holds now rather than what was saved, which shows that the graph
    // is being opened with the current plugin while its results date from before.
    if (definition == nullptr || definition->version() != "plugin-" + pose_current_plugin_sha256()) {
      fail("Saved Pose qualification did not load the current plugin identity");
    }
    versions[id] = definition->version();
    // The path comes out of the fixture, so it is confined to the image store before anything is
    // opened.
    const fs::path stored = checked_stored_path(path->get<std::string>(), image_store);
    const Json& expected = fixture.at("stored_files").at(id);
    const core::OutsideFileBytes file =
        core::read_outside_file(stored, {.max_bytes = static_cast<std::uint64_t>(MAX_POSE_STORED_BYTES)});
    // The exact size is tested before the hash is computed, so a truncated or longer file gets an
    // error of its own.
    if (file.status != core::OutsideFileStatus::opened ||
        static_cast<std::int64_t>(file.bytes.size()) != expected.at("bytes").get<std::int64_t>()) {
      fail("Saved Pose stored-result bytes differ");
    }
    if (core::sha256_hex(file.bytes) != expected.at("sha256").get<std::string>()) {
      fail("Saved Pose stored-result hash differs");
    }
  }
  return versions;
}

// Gives the page what is left until the deadline, capped at `MAX_POSE_ROUTE_BUDGET`. The
// conversion cuts off fractions, so 0.9 ms left counts as none and fails.
std::chrono::milliseconds pose_route_budget(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) fail("Saved Pose check has no remaining original observer budget");
  return std::min(left, MAX_POSE_ROUTE_BUDGET);
}

// Builds a function body that fetches the graph, then image specs and a preview for each node. One
// abort timer covers all requests and image decoding, so a slow answer spends the time of those
// after it. `same` ignores the order of object keys but not of array items, so nodes must come
// back in the fixture's order; edges must be absent or an empty array. Previews are fetched only
// from a `/api/proxy/` path and must match in type, length and digest and decode to 512 by 512.
// The `finally` block stops whatever is still running.
std::string pose_route_script() {
  // Runs with `fixture` and `budget_ms`; answers one record. Only the fixed
  // failure text leaves the page.
  return std::string(bounded_body_reader_script()) + R"JS(
const controller = new AbortController();
const timer = setTimeout(() => controller.abort(), budget_ms);
const requests = [];
const origin = window.location.origin;
const safe = (path) => typeof path === 'string' && path.startsWith('/api/') && !path.includes('..') &&
  !path.includes(':') && !path.includes('\\');
const same = (a, b) => {
  if (Array.isArray(a)) return Array.isArray(b) && a.length === b.length && a.every((x, i) => same(x, b[i]));
  if (a !== null && typeof a === 'object') {
    if (b === null || typeof b !== 'object' || Array.isArray(b)) return false;
    const keys = Object.keys(a);
    return keys.length === Object.keys(b).length &&
      keys.every((k) => Object.prototype.hasOwnProperty.call(b, k) && same(a[k], b[k]));
  }
  return a === b;
};
const route = async (method, path, body, bound) => {
  if (!safe(path)) throw new Error('path');
  const init = {method, credentials: 'same-origin', cache: 'no-store', redirect: 'error', signal: controller.signal};
  if (method === 'POST') {
    init.headers = {'Content-Type': 'application/json'};
    init.body = JSON.stringify(body);
  }
  const response = await fetch(path, init);
  requests.push({method, path, status: response.status});
  if (!response.ok || new URL(response.url).origin !== origin || !response.body) throw new Error('answer');
  const bytes = await readBounded(response, bound);
  return {response, bytes};
};
const json = (bytes) => JSON.parse(new TextDecoder('utf-8', {fatal: true}).decode(bytes));
const hex = async (bytes) => Array.from(new Uint8Array(await crypto.subtle.digest('SHA-256', bytes)),
  (b) => b.toString(16).padStart(2, '0')).join('');
const decode = (bytes, type) => new Promise((resolve, reject) => {
  const url = URL.createObjectURL(new Blob([bytes], {type}));
  const image = new Image();
  const finish = (settle) => {
    controller.signal.removeEventListener('abort', aborted);
    image.onload = null;
    image.onerror = null;
    URL.revokeObjectURL(url);
    settle();
  };
  const aborted = () => finish(() => reject(new Error('abort')));
  image.onload = () => finish(() => resolve([image.naturalWidth, image.naturalHeight]));
  image.onerror = () => finish(() => reject(new Error('decode')));
  if (controller.signal.aborted) return aborted();
  controller.signal.addEventListener('abort', aborted);
  image.src = url;
});
try {
  const id = fixture.graph_id;
  const graph = json((await route('GET', '/api/graphs/' + encodeURIComponent(id), null, 65536)).bytes).graph;
  const edges = graph ? graph.edges : null;
  if (!graph || graph.id !== id || !same(graph.nodes, fixture.nodes) ||
      !(edges === undefined || (Array.isArray(edges) && edges.length === 0))) {
    throw new Error('graph');
  }
  const observed = {};
  for (const node of fixture.nodes) {
    const saved = node.generations[0].result;
    const specs = json((await route('POST', '/api/image/specs', {result: saved, preview_tier: 'zoom'}, 65536)).bytes);
    const answer = specs && specs.result;
    if (!answer || typeof saved.content_sha256 !== 'string' || answer.content_sha256 !== saved.content_sha256 ||
        typeof specs.preview_url !== 'string' || !/^\/api\/proxy\/[A-Za-z0-9_-]+$/.test(specs.preview_url)) {
      throw new Error('specs');
    }
    const preview = fixture.previews[node.id];
    const shown = await route('GET', specs.preview_url, null, 262144);
    const mediaType = (shown.response.headers.get('Content-Type') || '').split(';')[0].trim().toLowerCase();
    const previewSha = await hex(shown.bytes);
    if (mediaType !== preview.content_type || shown.bytes.byteLength !== preview.bytes || previewSha !== preview.sha256) {
      throw new Error('preview');
    }
    const [width, height] = await decode(shown.bytes, mediaType);
    if (width !== 512 || height !== 512) throw new Error('size');
    const keypoints = node.ui.textOutputs.keypoints;
    if (keypoints !== fixture.keypoints_json) throw new Error('keypoints');
    observed[node.id] = {type: node.type, content_sha256: answer.content_sha256, preview_bytes: shown.bytes.byteLength,
      preview_sha256: previewSha, decoded_width: width, decoded_height: height,
      keypoints_sha256: await hex(new TextEncoder().encode(keypoints))};
  }
  return {ok: true, graph_id: id, observed, requests};
} catch (error) {
  return {ok: false, error: 'Bounded saved Pose route check failed'};
} finally {
  clearTimeout(timer);
  controller.abort();
}
)JS";
}

Json check_saved_pose_persistence(const SavedPoseInputs& inputs) {
  if (inputs.mode != "ui-connected") fail("Saved Pose qualification requires its owned connected profile");
  // The profile is proved before the fixture is read, as the path of the fixture is built from
  // that folder.
  const std::string nonce = check_pose_profile(inputs.mode_folder);
  const std::string bytes = read_pose_fixture(inputs.mode_folder / POSE_FIXTURE_FILE);
  Json fixture = check_pose_fixture(bytes, inputs.expected_fixture_sha256, nonce);
  // A missing registry gets the same error as a plugin of the wrong version, since neither shows
  // the current one loaded.
  if (inputs.registry == nullptr) fail("Saved Pose qualification did not load the current plugin identity");
  Json versions = check_pose_nodes(fixture, *inputs.registry, inputs.image_store);
  const std::chrono::milliseconds budget = pose_route_budget(inputs.deadline);
  // The clock has moved on since the budget was computed, so adding the budget to the present time
  // could end slightly past the deadline; the minimum prevents that.
  const Clock::time_point wait_until = std::min(inputs.deadline, Clock::now() + budget);
  Json arguments = {{"fixture", fixture}, {"budget_ms", budget.count()}};
  std::vector<Json> values;
  // Without an evaluator `values` stays empty and the check fails below instead of passing
  // unasked.
  if (inputs.evaluate) values = inputs.evaluate(pose_route_script(), arguments, wait_until);
  // Exactly one record is accepted, and its `ok` must be the boolean true; the text "true" does
  // not compare equal.
  if (values.size() != 1 || !values[0].is_object() || core::find_member(values[0], "ok") == nullptr ||
      *core::find_member(values[0], "ok") != true) {
    fail("Saved Pose native route check did not finish successfully");
  }
  // The page's own record is kept whole, with its observed values and request list, and the
  // members added below supply what only the native side knows.
  Json result = values[0];
  result["fixture_sha256"] = core::sha256_hex(bytes);
  result["current_definition_versions"] = std::move(versions);
  result["original_observer_budget_preserved"] = true;
  result["models_or_generations_run"] = false;
  return result;
}

}  // namespace tessary::qualification
