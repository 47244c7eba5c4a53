/*
 * Checks how node plug-ins are loaded from shared objects, registered under ids derived from their
 * file names, called and unloaded. The fixture gives each of its tests an empty temporary folder.
 * A typical test sets environment variables that script the built plug-in, copies that plug-in in
 * under a chosen name, loads the folder into a fresh registry and compares the issues and
 * registered types. The variables belong to the whole process, so they must be set before the load
 * and cleared between tests. Unload hooks are also kept outside the registries, and each new load
 * replaces their list.
 */
#include "plugin_host/plugin_loader.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <elf.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/path_rules.hpp"
#include "core/value_json.hpp"
#include "graph/node_definition.hpp"
#include "plugin_host/plugin_api.h"
#include "support/test_support.hpp"

// Handlers only pass the context through; core tests never look inside it.
namespace tessary::executor {
// An empty definition is enough: `call` only needs an object to which the handler's context
// reference can be bound.
class NodeContext {};
}  // namespace tessary::executor

namespace tessary::plugin_host {

// Readable failure output for issue lists.
void PrintTo(const PluginIssue& issue, std::ostream* out) { *out << issue.filename << " -> " << issue.reason; }

namespace {

namespace fs = std::filesystem;

// The path is set by the build. The folder must already hold scripted.so and no_entry.so when the
// tests run, since `install` copies from it.
const fs::path BUILT_PLUGINS = TESSARY_TEST_PLUGIN_DIR;

// `clear_environment` unsets exactly these names. A variable that a test sets but that is not
// listed here would leak into the tests that run after it in the same process.
constexpr const char* ENVIRONMENT[] = {"TESSARY_TEST_PLUGIN_DECLARATIONS", "TESSARY_TEST_PLUGIN_FAIL",
                                       "TESSARY_TEST_PLUGIN_API_VERSION", "TESSARY_TEST_PLUGIN_NO_HANDLER"};

// Two node types (one under a dotted id, one with version "2"), a single
// definition that the list overrides, and two unload hooks.
constexpr const char* GOOD_DECLARATIONS = R"({
  "NODE_DEFINITIONS": [
    {"type_id": "demo.color_ramp", "label": "ColorRamp", "category": "Custom",
     "inputs": [{"name": "image", "port_type": "Image", "label": "Image"}],
     "outputs": [{"name": "image", "port_type": "Image", "label": "Image"}],
     "params": [{"name": "stops", "label": "Stops", "kind": "integer", "default": 2}]},
    {"type_id": "alpha", "label": "Alpha Convert", "category": "Mask", "version": "2",
     "outputs": [{"name": "mask", "port_type": "Mask", "label": "Mask"}]}
  ],
  "NODE_DEFINITION": {"type_id": "ignored", "label": "Ignored", "category": "Custom",
                      "outputs": [{"name": "out", "port_type": "Any", "label": "Out"}]},
  "UNLOAD_HOOKS": ["release_cache", "idle_check"]
})";

// One node type per misbehaving handler, plus a well-behaved one.
std::string nodes_declaration(const std::vector<std::string>& ids, const std::string& extra = "") {
  // The JSON is pasted together without escaping, so ids must not contain quotes or backslashes.
  // `extra` goes in after the closing bracket of the list and has to bring its own leading comma,
  // as in `, "UNLOAD_HOOKS": ["free"]`.
  std::string nodes;
  for (const std::string& id : ids) {
    if (!nodes.empty()) nodes += ",";
    nodes += R"({"type_id": ")" + id + R"(", "label": "L", "category": "C",
                 "outputs": [{"name": "out", "port_type": "Any", "label": "Out"}]})";
  }
  return "{\"NODE_DEFINITIONS\": [" + nodes + "]" + extra + "}";
}

// Looks at the entry itself and does not follow a symbolic link. The mask drops the file type and
// keeps the permission bits with setuid, setgid and sticky. If lstat fails, the test is marked as
// failed and the zeroed struct gives 0.
unsigned mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// The bytes of a file; empty when it cannot be read.
std::string file_bytes(const fs::path& path) { return test::slurp(path); }

// The places in a built plug-in where an interrupted copy is worth cutting.
struct ElfLayout {
  // Byte offsets from the start of the file; the end is one past the last byte of the table.
  std::size_t program_headers_begin = 0;
  std::size_t program_headers_end = 0;
  std::size_t last_load_end = 0;  // the furthest end of a PT_LOAD segment's file bytes
};

// Meant for an intact plug-in: apart from the size of the ELF header, no offset is checked against
// the length of `bytes`. Structures are copied out with memcpy because the string's data need not
// be aligned for them.
ElfLayout elf_layout(const std::string& bytes) {
  ElfLayout layout;
  Elf64_Ehdr header{};
  EXPECT_GE(bytes.size(), sizeof header);
  // EXPECT_GE only records the failure and goes on, so this return is what keeps the copy below
  // from reading past a short string. The caller then gets a layout of zeros.
  if (bytes.size() < sizeof header) return layout;
  std::memcpy(&header, bytes.data(), sizeof header);
  layout.program_headers_begin = header.e_phoff;
  // With a table at offset 64 and nine entries of 56 bytes each, the end is 64 + 9 * 56 = 568.
  layout.program_headers_end = header.e_phoff + std::size_t{header.e_phnum} * header.e_phentsize;
  for (std::size_t i = 0; i < header.e_phnum; ++i) {
    Elf64_Phdr segment{};
    std::memcpy(&segment, bytes.data() + header.e_phoff + i * header.e_phentsize, sizeof segment);
    if (segment.p_type == PT_LOAD) {
      // Counts p_filesz, not p_memsz, because zero-filled memory after a segment takes no bytes in
      // the file. The maximum is kept so that the result does not depend on the order of the
      // segments.
      layout.last_load_end = std::max<std::size_t>(layout.last_load_end, segment.p_offset + segment.p_filesz);
    }
  }
  return layout;
}

// What a load in a child process did: the signal that ended it (0 when it
// finished), and its issues and registered type ids as text.
struct ChildLoad {
  int signal = 0;
  std::vector<PluginIssue> issues;
  std::vector<std::string> type_ids;
};

// Loads `folder` in a child process, so that a plug-in file that crashes the
// loader fails the test instead of ending the test program.
ChildLoad load_in_child(const fs::path& folder) {
  ChildLoad result;
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) {
    ADD_FAILURE() << "pipe failed";
    return result;
  }
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    // The report is text with one finding per line and tabs between the fields, since only bytes
    // can cross the pipe. File names and reasons must therefore contain no line break, and a file
    // name no tab.
    std::string report;
    // An exception must not leave this block, or the child would unwind into its copy of the test
    // program and go on running tests. It becomes a `raised` line instead, which the parent turns
    // into a test failure.
    try {
      graph::NodeRegistry registry;
      for (const PluginIssue& issue : load_external_plugins(registry, folder)) {
        report += "issue\t" + issue.filename + "\t" + issue.reason + "\n";
      }
      for (const graph::NodeDefinitionPtr& definition : registry.definitions()) {
        report += "type\t" + std::string(definition->type_id()) + "\n";
      }
    } catch (const std::exception& error) {
      report += std::string("raised\t") + error.what() + "\n";
    }
    const char* cursor = report.data();
    std::size_t left = report.size();
    // A pipe may take only part of a long report in one write, so the cursor moves on by what was
    // accepted. The child leaves through _exit, which skips the exit handlers and stream buffers
    // it inherited from the parent.
    while (left > 0) {
      const ssize_t written = ::write(pipe_fds[1], cursor, left);
      if (written <= 0) ::_exit(2);
      cursor += written;
      left -= static_cast<std::size_t>(written);
    }
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  if (child < 0) {
    ::close(pipe_fds[0]);
    ADD_FAILURE() << "fork failed";
    return result;
  }
  std::string report;
  char buffer[4096];
  // The read returns 0 only when no write end is open any more, which is why the parent has closed
  // its own copy. Draining the pipe comes before waitpid: with a report larger than the pipe's
  // buffer, the child would otherwise block in write while the parent waited for it to end.
  for (;;) {
    const ssize_t got = ::read(pipe_fds[0], buffer, sizeof buffer);
    if (got <= 0) break;
    report.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  std::istringstream lines(report);
  // The line `issue`, tab, `a.so`, tab, `ValueError: x` is cut at its first tab into `issue` and
  // the rest, and the rest at its first tab into file name and reason. Any later tab stays in the
  // reason.
  for (std::string line; std::getline(lines, line);) {
    const std::size_t tab = line.find('\t');
    const std::string what = line.substr(0, tab);
    const std::string rest = tab == std::string::npos ? "" : line.substr(tab + 1);
    if (what == "issue") {
      const std::size_t second = rest.find('\t');
      result.issues.push_back({rest.substr(0, second), second == std::string::npos ? "" : rest.substr(second + 1)});
    } else if (what == "type") {
      result.type_ids.push_back(rest);
    } else {
      ADD_FAILURE() << "the child load failed: " << line;
    }
  }
  return result;
}

// Keeps tests apart: each one starts without any of the scripting variables and with a folder of
// its own, and both are cleaned up afterwards.
class PluginLoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Also needed before the first test, as the variables could be inherited from the shell that
    // started the program.
    clear_environment();
    std::string pattern = (fs::temp_directory_path() / "tessary-plugins-XXXXXX").string();
    // mkdtemp writes the name it chose over the six X characters, so `pattern` holds the real path
    // afterwards. Resolving it removes any symbolic link in the path of the temporary directory.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = fs::canonical(pattern);
  }
  void TearDown() override {
    clear_environment();
    fs::remove_all(dir_);
  }
  static void clear_environment() {
    for (const char* name : ENVIRONMENT) ::unsetenv(name);
  }
  // Replaces an earlier value. The text takes effect at the next load, so it may be set before or
  // after the plug-in is installed, and one call serves every scripted plug-in of that load.
  static void declare(const std::string& declarations) {
    ::setenv("TESSARY_TEST_PLUGIN_DECLARATIONS", declarations.c_str(), 1);
  }

  // A folder of ours, writable by us only.
  fs::path folder(const std::string& name) {
    const fs::path path = dir_ / name;
    // The mode of a new directory depends on the umask: with 002 it would be 0775, which the
    // loader refuses as writable by the group. The chmod after it makes the result the same
    // everywhere.
    fs::create_directories(path);
    ::chmod(path.c_str(), 0755);
    return path;
  }
  // Copies a built plug-in ("scripted" or "no_entry") into `folder` as `name`.
  static fs::path install(const fs::path& folder, const std::string& name, const std::string& built = "scripted",
                          unsigned mode = 0755) {
    const fs::path target = folder / name;
    // Throws if the target exists, so a name can be installed only once per folder. The mode is
    // set after the copy, where no umask applies, and the returned path lets callers digest, link
    // or alter the file.
    fs::copy_file(BUILT_PLUGINS / (built + ".so"), target);
    EXPECT_EQ(::chmod(target.c_str(), mode), 0);
    return target;
  }

  // Goes through the registered handler, so the values make the whole trip into the plug-in and
  // back. Errors from the handler are left to reach the test.
  static core::Value call(const graph::NodeRegistry& registry, const std::string& type_id, const core::Mapping& params,
                          const core::Mapping& inputs = {}) {
    executor::NodeContext context;
    return registry.get(type_id)->handler()(context, params, inputs);
  }

  fs::path dir_;
};

TEST(PluginNames, NamespaceFollowsTheFileName) {
  // The cases fix the rule: the last extension goes, letters become lower case, each run of other
  // characters becomes one underscore, and underscores at the ends are dropped. `---` leaves
  // nothing and falls back to `custom`. The bytes of `Ä` are not ASCII letters, so they count as a
  // separator. `.so` has no extension and is taken whole.
  const std::pair<const char*, const char*> cases[] = {
      {"Color Ramp.so", "color_ramp"},
      {"---.so", "custom"},
      {"compositor.so", "compositor"},
      {"My-Plugin  2.so", "my_plugin_2"},
      {"archive.tar.so", "archive_tar"},
      {"__x__.so", "x"},
      {"ÄBC.so", "bc"},
      {".so", "so"},
      {"scribble", "scribble"},
  };
  for (const auto& [name, space] : cases) EXPECT_EQ(plugin_namespace(name), space) << name;
}

TEST(PluginNames, VersionBindsTheFileDigest) {
  // As long as a SHA-256 digest in hexadecimal. An empty declared version and `1` add nothing to
  // it, while any other text is appended after a hyphen, so a change to either the file or its
  // declared version gives a new version.
  const std::string digest(64, 'e');
  EXPECT_EQ(plugin_version(digest, ""), "plugin-" + digest);
  EXPECT_EQ(plugin_version(digest, "1"), "plugin-" + digest);
  EXPECT_EQ(plugin_version(digest, "2"), "plugin-" + digest + "-2");
  EXPECT_EQ(plugin_version(digest, "6-paint-ab"), "plugin-" + digest + "-6-paint-ab");
}

TEST(PluginNames, IssuePublicForm) {
  const PluginIssue issue{"x.so", "ValueError: The plugin declares no nodes"};
  EXPECT_EQ(core::to_compact_json(issue.to_public_dict()),
            R"({"filename":"x.so","reason":"ValueError: The plugin declares no nodes"})");
}

TEST_F(PluginLoaderTest, GoodPluginRegistersNamespacedTypesWithContentBoundVersions) {
  declare(GOOD_DECLARATIONS);
  const fs::path plugins = folder("plugins");
  // The digest is taken from the installed copy, the same bytes the loader sees, so the expected
  // versions below are worked out independently of the loader.
  const std::string digest = core::digest_file(install(plugins, "Color Ramp.so")).sha256;
  graph::NodeRegistry registry;
  EXPECT_TRUE(load_external_plugins(registry, plugins).empty());

  ASSERT_EQ(registry.size(), 2u);
  // The part of the declared id before the dot is replaced by the file's namespace:
  // `demo.color_ramp` in `Color Ramp.so` becomes `plugin.color_ramp.color_ramp`. An id without a
  // dot, such as `alpha`, simply gets the prefix.
  const graph::NodeDefinitionPtr& ramp = registry.get("plugin.color_ramp.color_ramp");
  EXPECT_EQ(ramp->version(), "plugin-" + digest);
  EXPECT_EQ(ramp->label(), "ColorRamp");
  EXPECT_EQ(ramp->category(), "Custom");
  EXPECT_EQ(ramp->params().at(0).name(), "stops");
  EXPECT_EQ(ramp->inputs().at(0).port_type(), graph::PortType::IMAGE);
  EXPECT_EQ(registry.get("plugin.color_ramp.alpha")->version(), "plugin-" + digest + "-2");
  EXPECT_FALSE(registry.contains("plugin.color_ramp.ignored"));

  core::Mapping params;
  params.set("stops", 3);
  core::Mapping inputs;
  inputs.set("image", "text stands in for an image");
  // The answer names the node by its declared id, `demo.color_ramp`, so the plug-in is not
  // addressed by the id under which the registry knows the type.
  const core::Value result = call(registry, "plugin.color_ramp.color_ramp", params, inputs);
  EXPECT_EQ(core::to_compact_json(core::json_ready(result)),
            R"({"node":"demo.color_ramp","params":{"stops":3},"inputs":{"image":"text stands in for an image"},)"
            R"("unload_runs":0})");
}

TEST_F(PluginLoaderTest, HandlerFailuresComeBackAsErrors) {
  // The part after `x.` selects how the scripted handler behaves. All of these types must load
  // without an issue, as the failures are to appear only when a handler is called.
  declare(nodes_declaration({"x.refuses", "x.odd_kind", "x.oversized", "x.garbled", "x.silent", "x.echo"}));
  const fs::path plugins = folder("plugins");
  install(plugins, "misc.so");
  graph::NodeRegistry registry;
  ASSERT_TRUE(load_external_plugins(registry, plugins).empty());

  struct Case {
    const char* id;
    const char* kind;  // null: no error
    const char* message;
  };
  const Case cases[] = {
      {"plugin.misc.refuses", "ValueError", "The demo node refuses this input"},
      {"plugin.misc.odd_kind", "RuntimeError", "Odd failure"},
      {"plugin.misc.oversized", "RuntimeError", "The plugin node's result is too large"},
      {"plugin.misc.garbled", "RuntimeError", "The plugin node returned an invalid result"},
      {"plugin.misc.silent", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    try {
      const core::Value result = call(registry, c.id, {});
      // Reached only if the handler returned, so it fails every row that expects an error. The
      // assertion in the catch block does the opposite for rows that expect none.
      EXPECT_EQ(c.kind, nullptr) << c.id;
      EXPECT_TRUE(result.is_null()) << c.id;
    } catch (const Error& error) {
      ASSERT_NE(c.kind, nullptr) << c.id << ": " << error.what();
      EXPECT_STREQ(error.kind(), c.kind) << c.id;
      EXPECT_STREQ(error.what(), c.message) << c.id;
    }
  }
  // Values without a JSON form never reach the plug-in.
  core::Mapping inputs;
  inputs.set("image", core::Record{"ImageResult", {}});
  EXPECT_THROW(call(registry, "plugin.misc.echo", {}, inputs), TypeError);
}

TEST_F(PluginLoaderTest, CacheRetentionIsReadFromItsText) {
  // Also covers the single NODE_DEFINITION form: with no list beside it, the one definition is
  // registered.
  declare(R"({"NODE_DEFINITION": {"type_id": "keeps", "label": "L", "category": "C",
                                   "cache_retention": "latest_terminal_per_node",
                                   "outputs": [{"name": "out", "port_type": "Any", "label": "Out"}]}})");
  const fs::path plugins = folder("plugins");
  install(plugins, "live.so");
  graph::NodeRegistry registry;
  ASSERT_TRUE(load_external_plugins(registry, plugins).empty());
  // Checks both directions, from the declared text to the enum value and from there back to the
  // same text in the public form.
  EXPECT_EQ(registry.get("plugin.live.keeps")->cache_retention(), graph::CacheRetention::LATEST_TERMINAL_PER_NODE);
  EXPECT_EQ(registry.get("plugin.live.keeps")->to_public_dict()["cache_retention"], "latest_terminal_per_node");
}

// Declarations carry no graph roles; a plug-in type takes those of its
// registered id.
TEST_F(PluginLoaderTest, RegisteredIdsGiveTheirGraphRoles) {
  // Both files get the same nine declarations, which gives 2 * 9 = 18 types. Each last part of an
  // id thus exists in both namespaces, and the table can tell roles tied to a full id from those
  // tied to its last part.
  declare(nodes_declaration({"compositor", "storyboard", "x.prompt_array", "array_output", "flux_text_to_image",
                             "text_to_image", "prompt_arrays", "color_palette", "palette_preview"}));
  const fs::path plugins = folder("plugins");
  install(plugins, "compositor.so");
  install(plugins, "storyboard.so");
  graph::NodeRegistry registry;
  ASSERT_TRUE(load_external_plugins(registry, plugins).empty());
  ASSERT_EQ(registry.size(), 18u);
  using graph::StoryboardInputs;
  struct Case {
    std::string id;
    StoryboardInputs storyboard_inputs;
    bool passes_text_through;
    bool blank_prompt_allowed;
    // The defaults let rows leave out the two preview flags when both are false.
    bool full_size_preview = false;
    bool previews_swatches = false;
  };
  // Storyboard inputs follow the full id: `plugin.storyboard.compositor` gets NONE although its
  // last part is `compositor`. The full-size preview follows the last part, so that same type has
  // it. Last parts must match whole, as `prompt_arrays` does not get the text role of
  // `prompt_array`, nor `text_to_image` the blank prompt of `flux_text_to_image`.
  const Case cases[] = {
      {std::string(COMPOSITOR_NODE_TYPE), StoryboardInputs::IMAGE, false, false, true},
      {std::string(STORYBOARD_NODE_TYPE), StoryboardInputs::MEDIA, false, false},
      {"plugin.storyboard.compositor", StoryboardInputs::NONE, false, false, true},
      {"plugin.compositor.storyboard", StoryboardInputs::NONE, false, false},
      {"plugin.compositor.prompt_array", StoryboardInputs::NONE, true, false},
      {"plugin.storyboard.array_output", StoryboardInputs::NONE, true, false},
      {"plugin.compositor.prompt_arrays", StoryboardInputs::NONE, false, false},
      {"plugin.compositor.flux_text_to_image", StoryboardInputs::NONE, false, true},
      {"plugin.compositor.text_to_image", StoryboardInputs::NONE, false, false},
      {"plugin.compositor.color_palette", StoryboardInputs::NONE, false, false, false, true},
      {"plugin.storyboard.palette_preview", StoryboardInputs::NONE, false, false, true},
  };
  for (const Case& c : cases) {
    const graph::NodeDefinition::Fields& roles = registry.get(c.id)->fields();
    EXPECT_EQ(roles.storyboard_inputs, c.storyboard_inputs) << c.id;
    EXPECT_EQ(roles.passes_text_through, c.passes_text_through) << c.id;
    EXPECT_EQ(roles.blank_prompt_allowed, c.blank_prompt_allowed) << c.id;
    EXPECT_EQ(roles.routing, graph::ValueRouting::NONE) << c.id;
    EXPECT_EQ(roles.full_size_preview, c.full_size_preview) << c.id;
    EXPECT_EQ(roles.previews_swatches, c.previews_swatches) << c.id;
    EXPECT_TRUE(roles.partial_outputs.empty()) << c.id;
  }
}

// The packaged frame capture may answer its references and video alone, but
// only while it declares exactly its three outputs.
TEST_F(PluginLoaderTest, TheFrameCaptureMayLeaveOutItsImage) {
  const auto capture = [](const std::string& outputs) {
    return R"({"NODE_DEFINITIONS": [{"type_id": "frame_capture", "label": "L", "category": "C", "outputs": [)" +
           outputs + "]}]}";
  };
  const std::string image = R"({"name": "image", "port_type": "Image", "label": "I"})";
  const std::string video = R"({"name": "video", "port_type": "Video", "label": "V"})";
  const std::string references = R"({"name": "references", "port_type": "References", "label": "R"})";
  // With all three outputs there is one permitted partial answer, made of references and video.
  // The comparison is exact, so the order of names inside it matters too: `references` comes first
  // although `video` is declared before it. Without the image output the list is empty.
  const struct {
    std::string outputs;
    std::vector<std::vector<std::string>> partial;
  } cases[] = {
      {image + "," + video + "," + references, {{"references", "video"}}},
      {video + "," + references, {}},
  };
  for (const auto& c : cases) {
    declare(capture(c.outputs));
    // Named after the size of the expected list, giving `capture1` and `capture0`. Each case needs
    // a folder of its own because `install` does not overwrite; a new case with an equal size
    // would collide.
    const fs::path plugins = folder("capture" + std::to_string(c.partial.size()));
    install(plugins, "frame_capture.so");
    graph::NodeRegistry registry;
    ASSERT_TRUE(load_external_plugins(registry, plugins).empty());
    EXPECT_EQ(registry.get(FRAME_CAPTURE_NODE_TYPE)->fields().partial_outputs, c.partial) << c.outputs;
  }
}

TEST_F(PluginLoaderTest, SkippedEntriesAreNeitherLoadedNorReported) {
  declare(GOOD_DECLARATIONS);
  const fs::path plugins = folder("plugins");
  const fs::path elsewhere = folder("elsewhere");
  // Every copy placed here is a working plug-in with valid declarations, so one that was loaded by
  // mistake would register types and be noticed. What rules them out is a leading underscore,
  // being a link, another extension, or lying in a subfolder.
  install(plugins, "_helpers.so");
  fs::create_symlink(install(elsewhere, "target.so"), plugins / "link.so");
  fs::create_directory(plugins / "folder.so");
  install(plugins, "notes.txt");
  fs::create_directory(plugins / "nested");
  install(plugins / "nested", "deep.so");
  graph::NodeRegistry registry;
  EXPECT_TRUE(load_external_plugins(registry, plugins).empty());
  EXPECT_EQ(registry.size(), 0u);
}

TEST_F(PluginLoaderTest, EachFailureBecomesOneIssueForItsFile) {
  struct Case {
    const char* name;
    std::string declarations;
    // Set in addition to the declarations, to make the scripted plug-in misbehave in ways that its
    // declarations cannot express.
    std::map<std::string, std::string> environment;
    const char* built;
    std::string reason;
  };
  const std::string outputs = R"("outputs": [{"name": "out", "port_type": "Any", "label": "Out"}])";
  // Some rows also fix the order of checks. The one without a label lacks outputs as well, yet the
  // label is reported. The oversized text is all spaces and so no valid JSON either, yet its size
  // is reported, which puts the size check before parsing.
  const std::vector<Case> cases = {
      {"no entry point",
       GOOD_DECLARATIONS,
       {},
       "no_entry",
       "RuntimeError: The plugin has no entry point tessary_plugin_entry"},
      {"no outputs",
       R"({"NODE_DEFINITION": {"type_id": "a", "label": "A", "category": "C"}})",
       {},
       "scripted",
       "ValueError: Nodes require at least one output"},
      {"id breaks the name rule",
       R"({"NODE_DEFINITION": {"type_id": "x.Bad Id", "label": "A", "category": "C", )" + outputs + "}}",
       {},
       "scripted",
       "ValueError: Node type identifiers have invalid syntax"},
      {"unknown field",
       R"({"NODE_DEFINITION": {"type_id": "a", "label": "A", "category": "C", "colour": 1, )" + outputs + "}}",
       {},
       "scripted",
       "TypeError: Node definition declarations have no field 'colour'"},
      {"missing label",
       R"({"NODE_DEFINITION": {"type_id": "a", "category": "C"}})",
       {},
       "scripted",
       "TypeError: Node definition declarations require the field 'label'"},
      {"bad port",
       R"({"NODE_DEFINITION": {"type_id": "a", "label": "A", "category": "C", "outputs": [1]}})",
       {},
       "scripted",
       "TypeError: Port declarations must be objects"},
      {"unknown cache retention",
       R"({"NODE_DEFINITION": {"type_id": "a", "label": "A", "category": "C", "cache_retention": "forever", )" +
           outputs + "}}",
       {},
       "scripted",
       "ValueError: Node cache retention must be content, latest_per_node, or latest_terminal_per_node"},
      {"cache retention that is not text",
       R"({"NODE_DEFINITION": {"type_id": "a", "label": "A", "category": "C", "cache_retention": 1, )" + outputs + "}}",
       {},
       "scripted",
       "TypeError: Node definition field 'cache_retention' must be text"},
      {"duplicate ids",
       nodes_declaration({"a.blur", "b.blur"}),
       {},
       "scripted",
       "ValueError: The plugin declares duplicate node identifiers"},
      {"nothing declared",
       R"({"UNLOAD_HOOKS": []})",
       {},
       "scripted",
       "ValueError: Declare NODE_DEFINITION or NODE_DEFINITIONS"},
      {"empty declarations", "", {}, "scripted", "ValueError: Declare NODE_DEFINITION or NODE_DEFINITIONS"},
      {"list is an object",
       R"({"NODE_DEFINITIONS": {"a": 1}})",
       {},
       "scripted",
       "TypeError: NODE_DEFINITIONS must be iterable"},
      {"empty list", R"({"NODE_DEFINITIONS": []})", {}, "scripted", "ValueError: The plugin declares no nodes"},
      {"entry not an object",
       R"({"NODE_DEFINITIONS": [1]})",
       {},
       "scripted",
       "TypeError: Every plugin entry must be a NodeDefinition"},
      {"hooks not a list",
       nodes_declaration({"a"}, R"(, "UNLOAD_HOOKS": "free")"),
       {},
       "scripted",
       "TypeError: UNLOAD_HOOKS must be iterable"},
      {"hook not a name",
       nodes_declaration({"a"}, R"(, "UNLOAD_HOOKS": ["free", 3])"),
       {},
       "scripted",
       "TypeError: Every UNLOAD_HOOKS entry must be callable"},
      {"not JSON",
       "{\"NODE_DEFINITIONS\": [",
       {},
       "scripted",
       "ValueError: The plugin's declarations are not valid JSON"},
      {"not an object", "[1, 2]", {}, "scripted", "TypeError: The plugin's declarations must be a JSON object"},
      {"too large",
       std::string(TESSARY_PLUGIN_MAX_DECLARATION_BYTES + 1, ' '),
       {},
       "scripted",
       "ValueError: The plugin's declarations are too large"},
      {"start-up fails",
       GOOD_DECLARATIONS,
       {{"TESSARY_TEST_PLUGIN_FAIL", "Needs a licence file"}},
       "scripted",
       "ValueError: Needs a licence file"},
      {"other interface version",
       GOOD_DECLARATIONS,
       {{"TESSARY_TEST_PLUGIN_API_VERSION", "2"}},
       "scripted",
       "RuntimeError: The plugin was built for plug-in interface version 2; this application supports version 1"},
      {"no handler",
       GOOD_DECLARATIONS,
       {{"TESSARY_TEST_PLUGIN_NO_HANDLER", "1"}},
       "scripted",
       "TypeError: Node handlers must be callable"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    // Without this, a variable set for one case, such as the start-up failure, would still be in
    // force for the next and hide its reason.
    clear_environment();
    declare(c.declarations);
    for (const auto& [name, value] : c.environment) ::setenv(name.c_str(), value.c_str(), 1);
    const fs::path plugins = folder("case" + std::to_string(i));
    install(plugins, "demo.so", c.built);
    graph::NodeRegistry registry;
    // Compares the whole list, so a second issue for the same file or a different wording fails
    // the case.
    EXPECT_EQ(load_external_plugins(registry, plugins), (std::vector<PluginIssue>{{"demo.so", c.reason}})) << c.name;
    EXPECT_EQ(registry.size(), 0u) << c.name;
    // A plug-in that was refused must leave no hooks behind. This counts for the rows that use
    // GOOD_DECLARATIONS, which do name unload hooks.
    EXPECT_TRUE(unload_external_models().empty()) << c.name;
  }
}

TEST_F(PluginLoaderTest, FilesThatAreNotSharedObjectsAreReportedByName) {
  declare(GOOD_DECLARATIONS);
  const fs::path plugins = folder("plugins");
  // The temporary stream is closed at the end of the statement, so the text is on file before the
  // loader opens it.
  std::ofstream(plugins / "junk.so") << "not an object file";
  ::chmod((plugins / "junk.so").c_str(), 0644);
  // A complete object that the system loader itself refuses (an operating
  // system ABI it does not know): its error names the file, not the
  // descriptor path the object was loaded through.
  std::string foreign = file_bytes(BUILT_PLUGINS / "scripted.so");
  foreign[EI_OSABI] = static_cast<char>(ELFOSABI_ARM);
  std::ofstream(plugins / "foreign_abi.so", std::ios::binary) << foreign;
  ::chmod((plugins / "foreign_abi.so").c_str(), 0644);
  graph::NodeRegistry registry;
  const std::vector<PluginIssue> issues = load_external_plugins(registry, plugins);
  ASSERT_EQ(issues.size(), 2u);
  EXPECT_EQ(issues[0].filename, "foreign_abi.so");
  // `rfind` with position 0 matches only at the beginning, making this a prefix check. What
  // follows the file name is the system loader's own wording and is left open.
  EXPECT_EQ(issues[0].reason.rfind("RuntimeError: The plugin could not be loaded: foreign_abi.so", 0), 0u)
      << issues[0].reason;
  EXPECT_EQ(issues[1], (PluginIssue{"junk.so", "ValueError: " + std::string(DAMAGED_PLUGIN_FILE_MESSAGE)}));
  for (const PluginIssue& issue : issues) EXPECT_EQ(issue.reason.find("/proc/"), std::string::npos) << issue.reason;
  EXPECT_EQ(registry.size(), 0u);
}

TEST_F(PluginLoaderTest, TruncatedAndForeignFilesAreIssuesAndNeverReachTheSystemLoader) {
  declare(GOOD_DECLARATIONS);
  const std::string whole = file_bytes(BUILT_PLUGINS / "scripted.so");
  const ElfLayout layout = elf_layout(whole);
  // Makes sure that the cut at 1500 bytes below really removes part of a segment, whatever size
  // the build gave the plug-in.
  ASSERT_GT(layout.last_load_end, 1500u);
  ASSERT_LT(layout.program_headers_begin + 8, layout.program_headers_end);

  std::string wrong_magic = whole;
  // Byte 1 is the `E` of the ELF magic.
  wrong_magic[1] = 'X';
  std::string other_class = whole;
  other_class[EI_CLASS] = ELFCLASS32;
  std::string other_machine = whole;
  Elf64_Half own_machine = 0;
  std::memcpy(&own_machine, whole.data() + offsetof(Elf64_Ehdr, e_machine), sizeof own_machine);
  // Picks a machine that differs from the one the tests were built for: AArch64 on x86-64, and
  // x86-64 on everything else.
  const Elf64_Half foreign_machine = own_machine == EM_X86_64 ? EM_AARCH64 : EM_X86_64;
  std::memcpy(other_machine.data() + offsetof(Elf64_Ehdr, e_machine), &foreign_machine, sizeof foreign_machine);
  std::string executable_type = whole;
  const Elf64_Half exec_type = ET_EXEC;
  std::memcpy(executable_type.data() + offsetof(Elf64_Ehdr, e_type), &exec_type, sizeof exec_type);

  // Without a section header table (which the system loader never reads) a
  // cut inside the segments is found by the segment check alone.
  std::string sectionless = whole;
  const Elf64_Off no_offset = 0;
  const Elf64_Half no_count = 0;
  // Offset, count and name index are cleared together, so that the header consistently says there
  // is no section table.
  std::memcpy(sectionless.data() + offsetof(Elf64_Ehdr, e_shoff), &no_offset, sizeof no_offset);
  std::memcpy(sectionless.data() + offsetof(Elf64_Ehdr, e_shnum), &no_count, sizeof no_count);
  std::memcpy(sectionless.data() + offsetof(Elf64_Ehdr, e_shstrndx), &no_count, sizeof no_count);

  struct Case {
    const char* name;
    std::string bytes;
  };
  // The cuts sit close to the limits: `last_load_end - 1` loses just the final byte of the
  // furthest segment. The midpoint cut lands inside the table: for one from 64 to 568 it is 316 +
  // 3 = 319, within the fifth 56-byte entry. Forty bytes are less than the 64-byte ELF header.
  const Case cases[] = {
      {"a_cut_at_1500.so", whole.substr(0, 1500)},
      {"a_sectionless_cut_before_last_segment_end.so", sectionless.substr(0, layout.last_load_end - 1)},
      {"a_sectionless_cut_in_program_headers.so", sectionless.substr(0, layout.program_headers_end - 1)},
      {"a_cut_before_last_segment_end.so", whole.substr(0, layout.last_load_end - 1)},
      {"a_cut_in_program_headers.so",
       whole.substr(0, (layout.program_headers_begin + layout.program_headers_end) / 2 + 3)},
      {"a_cut_in_elf_header.so", whole.substr(0, 40)},
      {"a_empty.so", ""},
      {"a_wrong_magic.so", wrong_magic},
      {"a_32_bit.so", other_class},
      {"a_other_machine.so", other_machine},
      {"a_executable.so", executable_type},
  };
  const fs::path plugins = folder("plugins");
  std::vector<PluginIssue> expected;
  for (const Case& c : cases) {
    const fs::path path = plugins / c.name;
    std::ofstream(path, std::ios::binary) << c.bytes;
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
    expected.push_back({c.name, "ValueError: Plug-in file is truncated or is not a valid shared object"});
  }
  // Issues come in file-name order.
  std::sort(expected.begin(), expected.end(),
            [](const PluginIssue& a, const PluginIssue& b) { return a.filename < b.filename; });
  // Shows that loading goes on after a whole series of refused files.
  install(plugins, "b_good.so");  // sorts after every damaged file
  // The uncut file without a section table has to load. That proves the missing table is no reason
  // for refusal, so the sectionless cases above fail because of their cuts.
  std::ofstream(plugins / "c_sectionless.so", std::ios::binary) << sectionless;
  ASSERT_EQ(::chmod((plugins / "c_sectionless.so").c_str(), 0755), 0);

  // Only the child's registry receives the types, so they are compared as text.
  const ChildLoad load = load_in_child(plugins);
  ASSERT_EQ(load.signal, 0) << "the loader died of " << ::strsignal(load.signal);
  EXPECT_EQ(load.issues, expected);
  // `alpha` comes before `color_ramp` although it is declared after it, so the registry lists its
  // definitions by id, not in order of declaration.
  EXPECT_EQ(load.type_ids, (std::vector<std::string>{"plugin.b_good.alpha", "plugin.b_good.color_ramp",
                                                     "plugin.c_sectionless.alpha", "plugin.c_sectionless.color_ramp"}));
}

TEST_F(PluginLoaderTest, FilesAndFoldersOthersCanWriteAreRefused) {
  declare(GOOD_DECLARATIONS);
  struct Case {
    const char* name;
    unsigned file_mode;
    unsigned folder_mode;
    const char* reason;
  };
  const Case cases[] = {
      {"world-writable file", 0757, 0755, "PermissionError: The plugin file can be written by other users"},
      {"group-writable file", 0775, 0755, "PermissionError: The plugin file can be written by other users"},
      {"group-writable folder", 0755, 0775, "PermissionError: The plugin folder can be written by other users"},
      {"world-writable folder", 0755, 0777, "PermissionError: The plugin folder can be written by other users"},
  };
  for (const Case& c : cases) {
    // The distance of `c` from the start of the array is its index, which gives each case a folder
    // of its own, from `unsafe-0` to `unsafe-3`.
    const fs::path plugins = folder(std::string("unsafe-") + std::to_string(&c - cases));
    install(plugins, "demo.so", "scripted", c.file_mode);
    // Has the same mode as demo.so but must not appear among the issues: a skipped name is not
    // reported even when its permissions are wrong.
    install(plugins, "_helpers.so", "scripted", c.file_mode);
    // Set only now because `folder` always leaves 0755 behind.
    ASSERT_EQ(::chmod(plugins.c_str(), c.folder_mode), 0);
    graph::NodeRegistry registry;
    EXPECT_EQ(load_external_plugins(registry, plugins), (std::vector<PluginIssue>{{"demo.so", c.reason}})) << c.name;
    EXPECT_EQ(registry.size(), 0u) << c.name;
    ::chmod(plugins.c_str(), 0700);
  }
}

TEST_F(PluginLoaderTest, FilesOfAnotherUserAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing a file's owner needs root";
  declare(GOOD_DECLARATIONS);
  const fs::path plugins = folder("plugins");
  const fs::path file = install(plugins, "demo.so");
  // Changes the owner after the copy and leaves the mode at 0755, so ownership is the only thing
  // left to object to.
  ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
  graph::NodeRegistry registry;
  EXPECT_EQ(load_external_plugins(registry, plugins),
            (std::vector<PluginIssue>{{"demo.so", "PermissionError: The plugin file belongs to another user"}}));
}

TEST_F(PluginLoaderTest, OneFailureDoesNotStopTheOthers) {
  declare(GOOD_DECLARATIONS);
  const fs::path plugins = folder("plugins");
  // Its name sorts before b_ramp.so, so the failure happens first and the loader has to carry on
  // past it.
  install(plugins, "a_broken.so", "no_entry");
  install(plugins, "b_ramp.so");
  graph::NodeRegistry registry;
  const std::vector<PluginIssue> issues = load_external_plugins(registry, plugins);
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(issues[0].filename, "a_broken.so");
  EXPECT_TRUE(registry.contains("plugin.b_ramp.color_ramp"));
  EXPECT_TRUE(registry.contains("plugin.b_ramp.alpha"));
}

TEST_F(PluginLoaderTest, CollidingIdsAreRefusedWithoutProtection) {
  declare(GOOD_DECLARATIONS);
  const fs::path first = folder("first");
  const fs::path second = folder("second");
  install(first, "ramp.so");
  install(second, "ramp.so");
  graph::NodeRegistry registry;
  // Given as a plain list, the folders have no precedence that would turn the clash into a notice.
  // The second ramp.so is refused with both of its ids named in declaration order, and the
  // registry keeps the two types of the first.
  EXPECT_EQ(load_external_plugins(registry, {first, second}),
            (std::vector<PluginIssue>{
                {"ramp.so", "ValueError: Node already registered: plugin.ramp.color_ramp, plugin.ramp.alpha"}}));
  EXPECT_EQ(registry.size(), 2u);
}

TEST_F(PluginLoaderTest, FirstSourceProtectionKeepsThePackagedCopy) {
  declare(GOOD_DECLARATIONS);
  const fs::path packaged = folder("packaged");
  const fs::path profile = folder("profile");
  const std::string packaged_digest = core::digest_file(install(packaged, "color_ramp.so")).sha256;
  install(profile, "color_ramp.so");

  graph::NodeRegistry identical;
  // The profile copy has the same bytes as the packaged one, so it is passed over without an
  // issue.
  EXPECT_TRUE(load_application_plugins(identical, packaged, profile).empty());
  EXPECT_EQ(identical.size(), 2u);

  { std::ofstream(profile / "color_ramp.so", std::ios::binary | std::ios::app) << "edited"; }
  graph::NodeRegistry modified;
  // The text appended to the profile copy changes its digest but none of its segments. It is still
  // a loadable file, and is turned down only because the packaged copy comes first; the version
  // below shows whose bytes were registered.
  EXPECT_EQ(load_application_plugins(modified, packaged, profile),
            (std::vector<PluginIssue>{{"color_ramp.so", std::string(FIRST_SOURCE_NOTICE)}}));
  EXPECT_EQ(modified.get("plugin.color_ramp.color_ramp")->version(), "plugin-" + packaged_digest);
}

TEST_F(PluginLoaderTest, ProfileCopyLoadsWhenThePackagedOneFailed) {
  declare(GOOD_DECLARATIONS);
  const fs::path packaged = folder("packaged");
  const fs::path profile = folder("profile");
  // A packaged file that fails to load does not claim its name, so the profile copy of the same
  // name gets its turn. The failure is still reported.
  install(packaged, "color_ramp.so", "no_entry");
  const std::string profile_digest = core::digest_file(install(profile, "color_ramp.so")).sha256;
  graph::NodeRegistry registry;
  const std::vector<PluginIssue> issues = load_application_plugins(registry, packaged, profile);
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(issues[0].reason, "RuntimeError: The plugin has no entry point tessary_plugin_entry");
  EXPECT_EQ(registry.get("plugin.color_ramp.color_ramp")->version(), "plugin-" + profile_digest);
}

TEST_F(PluginLoaderTest, AFolderIsLoadedOnceAndCreatedWhenMissing) {
  declare(GOOD_DECLARATIONS);
  const fs::path plugins = folder("plugins");
  install(plugins, "ramp.so");
  graph::NodeRegistry registry;
  // The same folder in three places, once spelled with a trailing dot. Loading it twice would show
  // up as issues about ids that are already registered.
  EXPECT_TRUE(load_external_plugins(registry, {plugins, dir_ / "plugins" / ".", plugins}).empty());
  EXPECT_EQ(registry.size(), 2u);

  graph::NodeRegistry same;
  // The packaged and the profile folder may be one and the same.
  EXPECT_TRUE(load_application_plugins(same, plugins, plugins).empty());
  EXPECT_EQ(same.size(), 2u);

  const fs::path missing = dir_ / "new" / "profile" / "plugins";
  graph::NodeRegistry empty;
  // A packaged folder that does not exist is no issue, while the profile folder is created along
  // with its missing parents. Both the outermost and the innermost new folder must be open to
  // their owner alone.
  EXPECT_TRUE(load_application_plugins(empty, plugins / "_none", missing).empty());
  EXPECT_EQ(mode_of(missing), 0700u);
  EXPECT_EQ(mode_of(dir_ / "new"), 0700u);
}

TEST_F(PluginLoaderTest, FolderThatCannotBeCreatedStopsLoading) {
  // A regular file where a parent folder is needed makes creation fail. There is no plug-in file
  // to which an issue could be attached, so the error is thrown to the caller.
  std::ofstream(dir_ / "file") << "x";
  graph::NodeRegistry registry;
  EXPECT_THROW(load_external_plugins(registry, dir_ / "file" / "plugins"), OSError);
}

TEST_F(PluginLoaderTest, ClosedRegistryIsAnIssue) {
  declare(GOOD_DECLARATIONS);
  const fs::path plugins = folder("plugins");
  install(plugins, "ramp.so");
  graph::NodeRegistry registry;
  registry.close();
  // The refusal by the closed registry is caught per file and reported like other load failures.
  // The plug-in's declared hooks must not be kept either, as the empty unload result shows.
  const std::vector<PluginIssue> issues = load_external_plugins(registry, plugins);
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(issues[0].reason.rfind("RuntimeError: ", 0), 0u) << issues[0].reason;
  EXPECT_TRUE(unload_external_models().empty());
}

TEST_F(PluginLoaderTest, UnloadHooksRunLatestFirstAndReportFailuresTogether) {
  const fs::path plugins = folder("plugins");
  install(plugins, "models.so");
  graph::NodeRegistry registry;

  declare(nodes_declaration({"x.echo"}, R"(, "UNLOAD_HOOKS": ["release_cache", "idle_check"])"));
  ASSERT_TRUE(load_external_plugins(registry, plugins).empty());
  // Two hooks are declared but the result names only `release_cache`, so it is not a mere list of
  // the hooks that were run.
  EXPECT_EQ(unload_external_models(), std::vector<std::string>{"models.so:release_cache"});

  // A second load replaces the hook list; the failing hook is registered last.
  const fs::path more = folder("more");
  install(more, "busy.so");
  // Hooks run in reverse order, so `fail_busy` goes first and `release_cache` has to run after the
  // failure. The error is thrown only at the end, with file, hook, kind and message joined by
  // colons.
  declare(nodes_declaration({"x.echo"}, R"(, "UNLOAD_HOOKS": ["release_cache", "fail_busy"])"));
  graph::NodeRegistry second;
  ASSERT_TRUE(load_external_plugins(second, more).empty());
  try {
    (void)unload_external_models();
    ADD_FAILURE();
  } catch (const RuntimeError& error) {
    EXPECT_STREQ(error.what(), "busy.so:fail_busy: RuntimeError: The model is busy");
  }
  // Both hooks ran once although the later one failed.
  EXPECT_EQ(core::json_ready(call(second, "plugin.busy.echo", {})).at("unload_runs"), 2);
}

}  // namespace
}  // namespace tessary::plugin_host

namespace tessary::plugin_host {
namespace {

// A registry holding the application's own Compositor type, built in.
void register_built_in_compositor(graph::NodeRegistry& registry) {
  // The id has the form that a `compositor` type from a file named compositor.so would get, so the
  // built-in type occupies that file's namespace. The handler is needed because definitions
  // without a callable one are refused; it just returns a null value.
  graph::NodeDefinition::Fields fields;
  fields.type_id = "plugin.compositor.compositor";
  fields.label = "Compositor";
  fields.category = "Compositor";
  fields.outputs = {
      graph::PortSchema(graph::PortFields{.name = "image", .port_type = graph::PortType::IMAGE, .label = "Image"})};
  fields.handler = [](graph::NodeContext&, const core::Mapping&, const core::Mapping&) { return core::Value(); };
  registry.register_definition(graph::NodeDefinition::create(std::move(fields)));
}

// The application's own plug-in types are built in before the folders are
// read: a profile file of their namespace does not load, whatever it declares.
TEST_F(PluginLoaderTest, BuiltInNamespacesAreNotReplaced) {
  declare(GOOD_DECLARATIONS);
  const fs::path plugins = folder("plugins");
  install(plugins, "compositor.so");
  install(plugins, "ramp.so");
  graph::NodeRegistry registry;
  register_built_in_compositor(registry);
  // The packaged folder is empty, so the notice for compositor.so can come only from the built-in
  // type. Its declared ids, `color_ramp` and `alpha`, clash with nothing: the namespace alone
  // decides. ramp.so, in a free namespace, loads as usual.
  EXPECT_EQ(load_application_plugins(registry, folder("packaged"), plugins),
            (std::vector<PluginIssue>{{"compositor.so", std::string(FIRST_SOURCE_NOTICE)}}));
  EXPECT_FALSE(registry.contains("plugin.compositor.color_ramp"));
  EXPECT_TRUE(registry.contains("plugin.ramp.color_ramp"));
}

// A packaged plug-in is no profile copy: one that duplicates a built-in type
// fails on the duplicated id, as any packaged file would, and its profile
// copy still gets the notice.
TEST_F(PluginLoaderTest, APackagedPluginDuplicatingABuiltInTypeFailsOnTheDuplicatedId) {
  // Only `compositor` clashes with the built-in type. `x.extra` is there to show that a plug-in is
  // registered as a whole or not at all: its id is free, yet it must be absent, which leaves the
  // one built-in definition.
  declare(nodes_declaration({"compositor", "x.extra"}));
  const fs::path packaged = folder("packaged");
  const fs::path profile = folder("profile");
  install(packaged, "compositor.so");
  { std::ofstream(install(profile, "compositor.so"), std::ios::binary | std::ios::app) << "edited"; }
  graph::NodeRegistry registry;
  register_built_in_compositor(registry);
  EXPECT_EQ(
      load_application_plugins(registry, packaged, profile),
      (std::vector<PluginIssue>{{"compositor.so", "ValueError: Node already registered: plugin.compositor.compositor"},
                                {"compositor.so", std::string(FIRST_SOURCE_NOTICE)}}));
  EXPECT_FALSE(registry.contains("plugin.compositor.extra"));
  EXPECT_EQ(registry.size(), 1u);
}

}  // namespace
}  // namespace tessary::plugin_host
