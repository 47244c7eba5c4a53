// Portable packages end to end: what the writer makes the reader takes back
// for every intent, protected or not; older versions written by the test;
// hostile archives built byte by byte are refused with the asset root left as
// it was; ZIP64 archives past 4 GiB (sparse files) and past 65,534 entries are
// read, every cap at its value and one past it, and ZIP64 end records that lie
// are refused before anything is allocated by them; 100,000 damaged packages
// are read or refused, never crash; crashes and refusing disks leave nothing
// half-done.
#include "packages/portable_package.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <initializer_list>
#include <iterator>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/digest.hpp"
#include "core/json_text.hpp"
#include "image_io/encoder_options.hpp"
#include "image_io/image_encode.hpp"
#include "image_io/workflow_metadata.hpp"
#include "packages/internal/zip_writer.hpp"
#include "packages/portable_import.hpp"
#include "packages/portable_media_rewrite.hpp"
#include "packages/protected_package.hpp"
#include "support/address_limit.hpp"
#include "support/byte_mutations.hpp"
#include "support/raw_zip.hpp"
#include "support/test_support.hpp"

namespace tessary::packages {
namespace {

namespace fs = std::filesystem;
using core::Json;

// Gives one answer for each text, in the same order. Only an absolute path that exists resolves; a
// relative text stays empty even if such a file sits in the working directory. A folder exists too
// and therefore resolves, which the refusal test for linked folders relies on. The error_code
// overload keeps a failed lookup from throwing.
const MediaResolver LOCAL_FILES = [](const std::vector<std::string>& texts) {
  std::vector<std::optional<fs::path>> out;
  for (const std::string& text : texts) {
    std::error_code error;
    const fs::path path(text);
    out.push_back(path.is_absolute() && fs::exists(path, error) ? std::optional<fs::path>(path) : std::nullopt);
  }
  return out;
};

// The vector is built with its size alone, so it holds one empty optional per text: the answer
// keeps the length of the question while resolving nothing, as on a computer that has none of the
// exporter's files.
const MediaResolver NOTHING_LOCAL = [](const std::vector<std::string>& texts) {
  return std::vector<std::optional<fs::path>>(texts.size());
};

// Encodes a 4 by 4 RGBA image of 8-bit samples (4 * 4 * 4 = 64 values, each 200) with the workflow
// as a text chunk placed before the pixel data.
std::string png_with(const Json& workflow) {
  std::vector<std::uint8_t> samples(4 * 4 * 4, 200);
  const image_io::CodecImage image = image_io::CodecImage::owning(4, 4, 8, image_io::SampleOrder::rgba, samples);
  image_io::SaveOptions options;
  options.png_chunks_before_data.push_back(image_io::workflow_png_text_chunk(image_io::workflow_text(workflow)));
  return image_io::encode_image_bytes(image, "PNG", options);
}

// The keys of extra are assigned last at the top level of the node, beside params. An extra key
// named id, type or params would therefore replace the one set above.
Json node(const std::string& id, const Json& params, const Json& extra = Json::object()) {
  Json n = {{"id", id}, {"type", "image_input"}, {"params", params}};
  for (const auto& [k, v] : extra.items()) n[k] = v;
  return n;
}

// The member order matters: dir must be built first because the other paths are derived from it.
// The constructor creates media and out but not work and assets, so the tests also cover a first
// run in which those two folders do not exist yet.
struct Folders {
  test::TempDir dir;
  fs::path media = dir / "media";
  fs::path work = dir / "work";
  fs::path assets = dir / "Portable Assets";
  fs::path out = dir / "out";
  Folders() {
    fs::create_directories(media);
    fs::create_directories(out);
  }
  PackageOptions export_options(const Json& intent = "full_archive", std::optional<std::string> password = {}) const {
    PackageOptions options;
    options.intent = intent;
    options.password = std::move(password);
    options.work_folder = work;
    return options;
  }
  // Resolves nothing locally unless a test swaps the resolver. A path in an imported workflow then
  // has to point at the imported copy, even though the exporter's files still exist on the same
  // machine.
  ImportOptions import_options(std::optional<std::string> password = {}) const {
    ImportOptions options;
    options.asset_root = assets;
    options.resolver = NOTHING_LOCAL;
    options.password = std::move(password);
    options.work_folder = work;
    return options;
  }
  // An asset root that was never created counts as empty, so a refusal before the folder is made
  // and one after it satisfy the same check.
  std::vector<std::string> asset_root_names() const {
    return fs::exists(assets) ? test::entry_names(assets) : std::vector<std::string>{};
  }
};

// A workflow whose first image carries its own workflow naming a second image
// and a file that is gone; two slots share a path, and two paths share bytes.
struct Scene {
  Json workflow;
  std::string plain_bytes = "plain media bytes";
  // The files are written before the export reads them. c.bin and d.BIN hold the same bytes under
  // extensions that differ in case, and gone.png is named by the inner workflow but never written.
  explicit Scene(const Folders& f) {
    test::spit(f.media / "b.jpg", "not really a jpeg");
    test::spit(f.media / "c.bin", plain_bytes);
    test::spit(f.media / "d.BIN", plain_bytes);
    const Json inner = {{"nodes", Json::array({node("x", {{"path", (f.media / "b.jpg").string()}}),
                                               node("y", {{"mask_path", (f.media / "gone.png").string()}})})}};
    test::spit(f.media / "a.png", png_with(inner));
    // Node 1 has two generations, one batch_id a text and the other a number, with index 0
    // selected. The prompt of node 3 contains the same /x as the output_dir of node 1, so a
    // rewrite that replaced text everywhere would show.
    workflow = {{"nodes", Json::array({node("1", {{"path", (f.media / "a.png").string()}, {"output_dir", "/x"}},
                                            {{"generations", Json::array({{{"batch_id", "b1"}}, {{"batch_id", 7}}})},
                                             {"generation_index", 0}}),
                                       node("2", {{"path", (f.media / "c.bin").string()},
                                                  {"images", Json::array({(f.media / "a.png").string()})}}),
                                       node("3", {{"path", (f.media / "d.BIN").string()}, {"prompt", "keep /x"}})})}};
  }
};

TEST(PortablePackage, EveryIntentRoundTripsProtectedOrNot) {
  // The padded, mixed-case spelling takes the handoff path and proves that intents are normalized.
  // Later comparisons with the raw text still work, because they only ask for full_archive and
  // project, which are spelled exactly.
  for (const char* intent : {"full_archive", "project", " HandOff "}) {
    for (const std::optional<std::string>& password :
         {std::optional<std::string>(), std::optional<std::string>("pw")}) {
      SCOPED_TRACE(std::string(intent) + (password ? " protected" : ""));
      Folders f;
      const Scene scene(f);
      const fs::path target = f.out / "w.kiv";
      write_package("workflow", {scene.workflow}, LOCAL_FILES, target, {}, f.export_options(intent, password));
      EXPECT_EQ(is_protected_package(target), password.has_value());
      // The target is the one name left in its folder and the work folder is empty, so neither the
      // temporary of the package nor any scratch file outlives a successful export.
      EXPECT_EQ(test::entry_names(f.out), std::vector<std::string>{"w.kiv"});
      EXPECT_TRUE(test::entry_names(f.work).empty());

      const ImportedPackage imported = read_package(target, f.import_options(password));
      ASSERT_EQ(imported.graphs.size(), 1u);
      const Json& nodes = imported.graphs[0]["nodes"];
      const fs::path a(nodes[0]["params"]["path"].get<std::string>());
      const fs::path c(nodes[1]["params"]["path"].get<std::string>());
      const fs::path d(nodes[2]["params"]["path"].get<std::string>());
      // Only the folder of this file is checked, not its name: the image is rewritten for the
      // package, so its digest cannot be computed from the bytes in the scene.
      EXPECT_EQ(a.parent_path(), f.assets);
      EXPECT_EQ(nodes[1]["params"]["images"][0], a.string());
      EXPECT_EQ(c, d) << "two paths with the same bytes share one file";
      // An imported file is named by the SHA-256 of its bytes plus the extension in lower case.
      // That is how c.bin and d.BIN can end up as one .bin file.
      EXPECT_EQ(c.filename().string(), core::sha256_hex(scene.plain_bytes) + ".bin");
      EXPECT_EQ(test::slurp(c), scene.plain_bytes);
      EXPECT_EQ(nodes[0]["params"]["output_dir"], "");
      EXPECT_EQ(nodes[2]["params"]["prompt"], "keep /x");
      EXPECT_EQ(imported.export_intent, normalize_export_intent(intent));
      const bool project = std::string(intent) == "project";
      // A project export removes the generations key altogether instead of leaving an empty list.
      // Below, a full archive keeps both generations and a handoff keeps the one selected.
      EXPECT_EQ(nodes[0].contains("generations"), !project);
      if (!project) {
        EXPECT_EQ(nodes[0]["generations"].size(), std::string(intent) == "full_archive" ? 2u : 1u);
      }
      // Imported files are read-only, and the embedded workflow of the
      // rewritten image resolves against this package only.
      EXPECT_EQ(test::mode_of(c) & 0777, 0400u);
      // The embedded workflow is read from the imported image together with the asset root, and
      // its path must lead to a file holding what b.jpg held on the exporting side.
      const Json embedded = *read_embedded(a, f.assets);
      const fs::path b(embedded["nodes"][0]["params"]["path"].get<std::string>());
      EXPECT_EQ(test::slurp(b), "not really a jpeg");
      // The file that was gone at export does not stop it here, because it is named by an embedded
      // workflow and not by the outer one. It travels as a kiv-unavailable reference that still
      // ends in the old file name.
      const std::string gone = embedded["nodes"][1]["params"]["mask_path"];
      EXPECT_TRUE(gone.starts_with("kiv-unavailable:")) << gone;
      EXPECT_TRUE(gone.ends_with("/gone.png"));
      // The whole map is compared, so the reference found inside the image must be its sole entry
      // and carry exactly this reason.
      EXPECT_EQ(imported.unavailable_embedded_media, (Json{{gone, {{"reason", "unavailable_at_export"}}}}));
      EXPECT_EQ(test::files_ending_with(f.assets, ".part"), std::vector<std::string>{});
      // The same package again imports nothing new and rewrites its index.
      const auto before = f.asset_root_names();
      read_package(target, f.import_options(password));
      EXPECT_EQ(f.asset_root_names(), before);
    }
  }
}

TEST(PortablePackage, HandoffKeepsTheSelectedGenerationAndProjectDropsThemAll) {
  const Json generations = Json::array({{{"batch_id", "a"}, {"before_result", 1}},
                                        {{"batch_id", ""}, {"before_result", 2}},
                                        {{"batch_id", 42}, {"before_result", 3}}});
  const struct {
    Json index;
    Json kept;
    Json batch;
  } cases[] = {
      {"2", generations[2], "42"},    {-1, generations[2], "42"}, {99, generations[2], "42"},
      {Json(), generations[2], "42"}, {0, generations[0], "a"},   {1.0, generations[1], nullptr},
  };
  for (const auto& c : cases) {
    Json n = {{"id", "n"}, {"generations", generations}, {"generation_identity", "g"}, {"selected_batch_id", "old"}};
    // A null index in the table means that the key is left out of the node, not that it is written
    // as null.
    if (!c.index.is_null()) n["generation_index"] = c.index;
    const Json projected = project_graph({{"nodes", Json::array({n})}}, "handoff", true)["nodes"][0];
    EXPECT_EQ(projected["generations"], Json::array({c.kept})) << c.index;
    // The kept generation is now alone in its list, so the index must become 0 whatever it was; an
    // old value of 2 would point past the end.
    EXPECT_EQ(projected["generation_index"], 0);
    // The selected batch follows the kept generation, with the number 42 turned into the text
    // "42". For the generation with an empty batch_id the stale "old" must be removed, and an
    // absent key is compared as null.
    EXPECT_EQ(projected.contains("selected_batch_id") ? projected["selected_batch_id"] : Json(), c.batch) << c.index;
    // The same node without compare images: the generation itself survives, but its before_result
    // is taken out.
    const Json no_compare = project_graph({{"nodes", Json::array({n})}}, "handoff", false)["nodes"][0];
    EXPECT_FALSE(no_compare["generations"][0].contains("before_result"));
  }
  // A node whose type the role function below accepts. The project projection empties its
  // checkpoint but keeps the key, drops the generations, and removes text_outputs and
  // video_preview from ui while width stays.
  const Json cache = {{"type", "cache"},
                      {"params", {{"checkpoint", {{"hash", "x"}}}}},
                      {"generations", generations},
                      {"ui", {{"text_outputs", 1}, {"video_preview", 2}, {"width", 3}}}};
  const CheckpointRole checkpoint_role = [](std::string_view type) { return type == "cache"; };
  const Json projected = project_graph({{"nodes", Json::array({cache})}}, "project", true, checkpoint_role)["nodes"][0];
  EXPECT_EQ(projected, (Json{{"type", "cache"}, {"params", {{"checkpoint", Json::object()}}}, {"ui", {{"width", 3}}}}));
  // The intent can overrule the caller: a project refuses compare images although true is passed,
  // and a full archive includes them although false is passed. A handoff given false stays at
  // false.
  EXPECT_FALSE(include_compare_for_intent("project", true));
  EXPECT_TRUE(include_compare_for_intent("full_archive", false));
  EXPECT_FALSE(include_compare_for_intent("handoff", false));
  // A null intent stands for full_archive, whereas an unknown text is an error and does not fall
  // back to that default.
  EXPECT_EQ(normalize_export_intent(nullptr), "full_archive");
  EXPECT_EQ(test::outcome_of([] { normalize_export_intent("archive"); }).message, "Unknown Kiv export intent");
}

// Each case fails for a different reason, and the message is compared in full, so a case that was
// refused by some earlier check would be noticed.
TEST(PortablePackage, ExportsThatCannotTravelAreRefusedAndLeaveNothing) {
  Folders f;
  fs::create_directories(f.media / "folder");
  std::vector<std::uint8_t> samples(4 * 4 * 4, 90);
  const auto image = image_io::CodecImage::owning(4, 4, 8, image_io::SampleOrder::rgba, samples);
  test::spit(f.media / "plain.tif", image_io::encode_image_bytes(image, "TIFF", {}));
  image_io::SaveOptions with_workflow;
  // Puts an empty workflow into the XMP of a TIFF. The pixels equal those of plain.tif, so the
  // workflow is the one thing that makes tiff.tif refused while plain.tif travels.
  with_workflow.xmp = image_io::build_workflow_xmp(image_io::workflow_text(Json{{"nodes", Json::array()}}));
  test::spit(f.media / "tiff.tif", image_io::encode_image_bytes(image, "TIFF", with_workflow));
  // A reference as an earlier import would have left it in a workflow. The expected message names
  // just old.png, the part after the last slash.
  const std::string unavailable = "kiv-unavailable:0123456789abcdef0123456789abcdef/000001/old.png";
  // A kiv-asset reference inside the workflow of an image. The outer workflow names a real file,
  // so the refusal has to come from looking into that image.
  const Json inner_with_reference = {
      {"nodes", Json::array({node("x", {{"path", "kiv-asset:0123456789abcdef0123456789abcdef/000000/a.png"}})})}};
  test::spit(f.media / "refers.png", png_with(inner_with_reference));
  const auto workflow_of = [](const std::string& path) {
    return Json{{"nodes", Json::array({node("1", {{"path", path}})})}};
  };
  // The unknown kind, the unknown intent and the password of 4097 bytes are all tried with the
  // absent gone.png, yet each expects its own message. Those arguments must therefore be checked
  // before the media is resolved; otherwise the message about gone.png would come first.
  const struct {
    std::string kind;
    Json workflow;
    PackageOptions options;
    std::string message;
  } cases[] = {
      {"workflow", workflow_of((f.media / "folder").string()), f.export_options(),
       "Cannot include folder: linked folders cannot travel inside an Kiv package. Select individual media files "
       "before exporting"},
      {"workflow", workflow_of((f.media / "gone.png").string()), f.export_options(),
       "Cannot include gone.png: the referenced file is missing or is not approved on this computer. Reconnect it "
       "before exporting"},
      {"workflow", workflow_of(unavailable), f.export_options(),
       "Cannot include old.png: this input was unavailable in an older embedded workflow. Reconnect it before "
       "exporting"},
      {"workflow", workflow_of((f.media / "tiff.tif").string()), f.export_options(),
       "Cannot prepare tiff.tif without changing its media: tiff.tif: this TIFF contains an embedded Kiv workflow. "
       "Lossless portable TIFF metadata rewriting is not supported yet; export it as PNG first"},
      {"workflow", workflow_of((f.media / "refers.png").string()), f.export_options(),
       "An embedded workflow contains an unresolved portable media reference"},
      // A file whose bytes are not what it said when it was opened (the
      // kernel's files give a size of 0 and then text) changed meanwhile.
      {"workflow", workflow_of("/proc/self/status"), f.export_options(),
       "Cannot include status: the file changed while it was exported"},
      {"album", workflow_of((f.media / "gone.png").string()), f.export_options(), "Unknown Kiv package kind"},
      {"workflow", workflow_of((f.media / "gone.png").string()), f.export_options("x"), "Unknown Kiv export intent"},
      {"workflow", workflow_of((f.media / "gone.png").string()), f.export_options("project", std::string(4097, 'p')),
       "Keep the Kiv package password under 4096 bytes"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(test::outcome_of([&] {
                write_package(c.kind, {c.workflow}, LOCAL_FILES, f.out / "x.kiv", {}, c.options);
              }).message,
              c.message);
    // Checked after each case, since they share one output folder: a target or temporary left by
    // one refusal is reported under that case.
    EXPECT_TRUE(test::entry_names(f.out).empty());
  }
  EXPECT_TRUE(test::entry_names(f.work).empty());
  // A TIFF without a workflow travels unchanged.
  write_package("workflow", {workflow_of((f.media / "plain.tif").string())}, LOCAL_FILES, f.out / "t.kiv", {},
                f.export_options());
  EXPECT_TRUE(fs::exists(f.out / "t.kiv"));
}

TEST(PortablePackage, LargeEntriesThatWouldLookLikeBombsAreStoredPlain) {
  Folders f;
  // 20 MiB of zeros as a pixel record and as another file: deflated 1000:1,
  // which the reader refuses above 10 MiB, so both are stored.
  const std::string zeros(20 * 1024 * 1024, '\0');
  test::spit(f.media / "z.npy", zeros);
  // The extra byte makes the two files differ. With equal bytes they would share one asset, and
  // the package could not reach the size expected below.
  test::spit(f.media / "z.dat", zeros + "x");
  const Json workflow = {{"nodes", Json::array({node("1", {{"path", (f.media / "z.npy").string()}}),
                                                node("2", {{"path", (f.media / "z.dat").string()}})})}};
  write_package("workflow", {workflow}, LOCAL_FILES, f.out / "z.kiv", {}, f.export_options());
  // Two entries of at least 20 MiB stored plain need more than 40 MiB together. If either had been
  // deflated, the package would stay well below that.
  EXPECT_GT(fs::file_size(f.out / "z.kiv"), 2 * zeros.size());
  const ImportedPackage imported = read_package(f.out / "z.kiv", f.import_options());
  EXPECT_EQ(fs::file_size(imported.graphs[0]["nodes"][0]["params"]["path"].get<std::string>()), zeros.size());
  // Made in memory, the same package is read back whole.
  const std::string in_memory = build_package("workflow", {workflow}, LOCAL_FILES, f.export_options());
  EXPECT_GT(in_memory.size(), 2 * zeros.size());
  EXPECT_EQ(read_package_bytes(in_memory, f.import_options()).graphs.size(), 1u);
}

TEST(PortablePackage, LibraryPackagesCarryTheCatalogueAndTheOutputsInOrder) {
  Folders f;
  const Scene scene(f);
  test::spit(f.media / "out1.png", "output one");
  PackageOptions options = f.export_options();
  // The catalogue names a media file of its own, so the import has to rewrite paths in it as well
  // as in the workflow.
  options.asset_catalog = Json{{"version", 2},
                               {"migrations", Json::object()},
                               {"assets", Json::array({{{"value", {{"path", (f.media / "c.bin").string()}}}}})}};
  const std::string bytes = build_package("library", {scene.workflow}, LOCAL_FILES, options);
  ImportOptions import = f.import_options();
  import.expected_kind = "workflow";
  // The package is sound but of the wrong kind for this import. It is refused with the name of the
  // kind that was asked for, and no asset has been placed by then.
  EXPECT_EQ(test::outcome_of([&] { read_package_bytes(bytes, import); }).message, "Choose an Kiv workflow package");
  EXPECT_TRUE(f.asset_root_names().empty());
  import.expected_kind = "library";
  Json validated;
  import.catalog_validator = [&](const Json& catalog) { validated = catalog;
};
// The validator has stored the catalogue it was shown. Since that equals the returned one, whose
// path lies in the asset root, the validator sees the catalogue after its paths were rewritten.
const ImportedPackage imported = read_package_bytes(bytes, import);
EXPECT_EQ(imported.kind, "library");
ASSERT_TRUE(imported.asset_catalog);
EXPECT_EQ(validated, *imported.asset_catalog);
EXPECT_EQ(fs::path((*imported.asset_catalog)["assets"][0]["value"]["path"].get<std::string>()).parent_path(), f.assets);

write_package("library", {scene.workflow}, LOCAL_FILES, f.out / "l.kiv", {f.media / "out1.png"}, options);
const ImportedPackage with_outputs = read_package(f.out / "l.kiv", f.import_options());
ASSERT_EQ(with_outputs.library_outputs.size(), 1u);
// In a package from the present writer, an output is known by its kiv-asset reference. The older
// versions tested further down give the exporter's path here instead.
EXPECT_TRUE(with_outputs.library_outputs[0].original.starts_with("kiv-asset:"));
EXPECT_EQ(test::slurp(with_outputs.library_outputs[0].path), "output one");
}  // namespace

// ---- older versions and hostile archives ---------------------------------

test::RawZipEntry stored(std::string name, std::string plain) {
  return test::RawZipEntry{.name = std::move(name), .plain = std::move(plain)};
}

// Size and digest are computed from the bytes passed in, not from the entry. A test can hand over
// other bytes to get a record that disagrees with its entry, as the catalogue checksum case does.
Json record_of(const std::string& path, const std::string& bytes) {
  return Json{{"path", path}, {"sha256", core::sha256_hex(bytes)}, {"size", bytes.size()}};
}

// The package identity used by the hand-made packages: 32 lower-case hexadecimal digits.
// References must carry the identity of their own package to be accepted.
const std::string ID = "0123456789abcdef0123456789abcdef";
// The form of a media reference: the scheme, the package identity, a six-digit number and a file
// name, divided by slashes.
const std::string REF = "kiv-asset:" + ID + "/000000/a.png";

// A version 4 package with one workflow naming one asset.
struct Package {
  // The constructor computes the records in the manifest from asset and graph. Changing either
  // member afterwards leaves its record stale, so the import would stop at a checksum unless the
  // test refreshes the record too.
  std::string asset = "asset bytes";
  std::string graph;
  Json manifest;
  // Entries placed between the asset and the manifest. They do not appear in the manifest unless a
  // test adds a record for them.
  std::vector<test::RawZipEntry> extra;
  Package() {
    graph = core::to_canonical_json(Json{{"nodes", Json::array({node("1", {{"path", REF}})})}});
    manifest = {{"format", "kiv-portable-package"},
                {"version", 4},
                {"package_id", ID},
                {"kind", "workflow"},
                {"graphs", Json::array({record_of("graphs/000000.json", graph)})},
                {"assets", {{REF, record_of("assets/" + core::sha256_hex(asset) + ".png", asset)}}},
                {"unavailable_embedded_media", Json::object()},
                {"asset_catalog", nullptr},
                {"library_outputs", Json::array()},
                {"export_intent", "full_archive"},
                {"include_compare_images", true}};
  }
  // The order is part of the contract with the tests: entry 0 is the workflow, entry 1 the asset,
  // and the manifest comes last, whatever extra holds. Cases below reach for e[1] and e.back() on
  // that basis. The manifest is serialized here, so earlier changes to it are included.
  std::vector<test::RawZipEntry> entries() const {
    std::vector<test::RawZipEntry> out{stored("graphs/000000.json", graph),
                                       stored("assets/" + core::sha256_hex(asset) + ".png", asset)};
    out.insert(out.end(), extra.begin(), extra.end());
    out.push_back(stored("manifest.json", core::to_canonical_json(manifest)));
    return out;
  }
  std::string zip() const { return test::raw_zip(entries()); }
};

// The refusals that follow differ from this package in one respect each, so it has to be accepted.
// Otherwise they could fail for a reason they share and prove nothing.
TEST(PortablePackage, TheHandMadePackageIsReadSoTheRefusalsBelowMeanSomething) {
  Folders f;
  const ImportedPackage imported = read_package_bytes(Package().zip(), f.import_options());
  const fs::path path(imported.graphs[0]["nodes"][0]["params"]["path"].get<std::string>());
  EXPECT_EQ(test::slurp(path), "asset bytes");
  EXPECT_TRUE(fs::exists(f.assets / ".kiv-packages" / (ID + ".json")));
}

TEST(PortablePackage, HostileArchivesAreRefusedAndTheAssetRootGainsNothing) {
  // Changes the package before it is serialized. A change to the manifest therefore reaches the
  // archive as an intact entry with a correct CRC, and the refusal comes from what the manifest
  // says.
  const auto with = [](const std::function<void(Package&)>& change) {
    Package p;
    change(p);
    return p.zip();
  };
  // Changes the finished entries instead. The ZIP headers or contents can then disagree with a
  // manifest that was written from the sound package.
  const auto entries_changed = [](const std::function<void(std::vector<test::RawZipEntry>&)>& change) {
    std::vector<test::RawZipEntry> entries = Package().entries();
    change(entries);
    return test::raw_zip(entries);
  };
  // The brackets are balanced, so this is well-formed JSON whose one fault is a depth of 100,000.
  // A parser that recursed without a limit could exhaust the stack on it.
  std::string deep_manifest(100'000, '[');
  deep_manifest += std::string(100'000, ']');
  std::vector<test::RawZipEntry> too_many;
  // One entry more than the 100,000 that the test of the caps reads successfully.
  for (int i = 0; i < 100'001; ++i) too_many.push_back(stored("e" + std::to_string(i), ""));
  // 10 MiB and one byte, the smallest size at which the ratio is checked. The same zeros one byte
  // shorter are accepted in the test of the caps.
  const std::string ratio_plain(10'485'761, '\0');
  const struct {
    const char* name;
    std::string bytes;
    std::string message;
  } cases[] = {
      {"empty", "", "Kiv package is empty or exceeds the safety limit"},
      {"not a zip", "PK but nothing else", "This is not a valid Kiv package"},
      {"100,001 entries", test::raw_zip(too_many), "Kiv package contains too many entries"},
      {"absolute name", with([](Package& p) { p.extra.push_back(stored("/manifest.json", "{}")); }),
       "Kiv package contains an unsafe path"},
      {"parent component", with([](Package& p) { p.extra.push_back(stored("a/../b", "")); }),
       "Kiv package contains an unsafe path"},
      {"backslash", with([](Package& p) { p.extra.push_back(stored("a\\b", "")); }),
       "Kiv package contains an unsafe path"},
      {"doubled slash", with([](Package& p) {
         // The two names are different texts but become the same path once the doubled slash
         // collapses, so duplicates have to be looked for after names are normalized. The
         // ./manifest.json case below clashes with the real manifest in the same way.
         p.extra.push_back(stored("a//b", ""));
         p.extra.push_back(stored("a/b", ""));
       }),
       "Kiv package contains duplicate entries"},
      {"dot component", with([](Package& p) { p.extra.push_back(stored("./manifest.json", "")); }),
       "Kiv package contains duplicate entries"},
      {"entry over 2 GiB", with([](Package& p) {
         // Declares 2^31 + 1 bytes, one past the cap, while holding none. The refusal thus rests
         // on the declared size and needs no reading.
         p.extra.push_back(test::RawZipEntry{.name = "big", .plain = "", .size = 2'147'483'649ULL});
       }),
       "Kiv package contains an oversized entry"},
      {"ratio past its cap", with([&](Package& p) {
         p.extra.push_back(test::RawZipEntry{.name = "bomb", .plain = ratio_plain, .method = 8});
       }),
       "Kiv package has an unsafe compression ratio"},
      {"bzip2 method",
       with([](Package& p) { p.extra.push_back(test::RawZipEntry{.name = "m", .plain = "x", .method = 12}); }),
       "Kiv package contains an entry that cannot be read safely"},
      {"encrypted entry", with([](Package& p) {
         // Bit 0 of the flags marks an entry as encrypted and bit 11 marks its name as UTF-8,
         // which together give 0x0801.
         p.extra.push_back(test::RawZipEntry{.name = "e", .plain = "xxxxxxxxxxxxxx", .flags = 0x0801});
       }),
       "Kiv package contains an entry that cannot be read safely"},
      {"asset longer than declared", entries_changed([](auto& e) { e[1].size = e[1].plain.size() - 2; }),
       "Kiv package contains a damaged entry"},
      {"asset shorter than declared", entries_changed([](auto& e) { e[1].size = e[1].plain.size() + 2; }),
       "Kiv package contains a damaged entry"},
      {"asset with a wrong crc", entries_changed([](auto& e) { e[1].crc = 12345; }),
       "Kiv package contains a damaged entry"},
      {"deep manifest", entries_changed([&](auto& e) { e.back().plain = deep_manifest; }),
       "Kiv package manifest is missing or invalid"},
      {"no manifest", entries_changed([](auto& e) { e.pop_back(); }), "Kiv package manifest is missing or invalid"},
      {"manifest a list", entries_changed([](auto& e) { e.back().plain = "[]"; }), "Kiv package manifest is invalid"},
      {"assets a list", with([](Package& p) { p.manifest["assets"] = Json::array(); }),
       "Kiv package manifest is invalid"},
      {"version 0", with([](Package& p) { p.manifest["version"] = 0; }), "Unsupported Kiv package version"},
      {"version 5", with([](Package& p) { p.manifest["version"] = 5; }), "Unsupported Kiv package version"},
      {"version as text", with([](Package& p) { p.manifest["version"] = "4"; }), "Unsupported Kiv package version"},
      {"another format", with([](Package& p) { p.manifest["format"] = "zip"; }), "Unsupported Kiv package version"},
      {"bad identity", with([](Package& p) { p.manifest["package_id"] = "ABC"; }), "Kiv package identity is invalid"},
      {"bad unavailable record", with([](Package& p) {
         // The reference is well formed and carries the right identity. Only the reason differs
         // from unavailable_at_export, the one the exporter writes.
         p.manifest["unavailable_embedded_media"] = {{"kiv-unavailable:" + ID + "/000001/x", {{"reason", "lost"}}}};
       }),
       "The Kiv package's unavailable media record is invalid"},
      {"asset record not an object", with([](Package& p) { p.manifest["assets"][REF] = 1; }),
       "Kiv package asset record is invalid"},
      {"reference of another package", with([](Package& p) {
         // The record is a copy of a good one, so the identity inside the reference is all that
         // can be objected to.
         p.manifest["assets"]["kiv-asset:" + std::string(32, 'f') + "/000000/a.png"] = p.manifest["assets"][REF];
       }),
       "Kiv package contains an invalid media reference"},
      {"reference named ..",
       with([](Package& p) { p.manifest["assets"]["kiv-asset:" + ID + "/000000/.."] = p.manifest["assets"][REF]; }),
       "Kiv package contains an invalid media reference"},
      {"missing asset", with([](Package& p) { p.manifest["assets"][REF]["path"] = "assets/none.png"; }),
       "Kiv package is missing an asset"},
      {"asset path climbing", with([](Package& p) { p.manifest["assets"][REF]["path"] = "../assets/x"; }),
       "Kiv package is missing an asset"},
      {"asset checksum", with([](Package& p) { p.manifest["assets"][REF]["size"] = 3; }),
       "Kiv package asset checksum failed"},
      {"workflow checksum", with([](Package& p) { p.manifest["graphs"][0]["sha256"] = std::string(64, '0'); }),
       "Kiv package workflow checksum failed"},
      {"workflow not an object", with([](Package& p) {
         // The record is computed again for the new text on the next line. Without that the
         // checksum would fail first and the check for a JSON object would not be reached.
         p.graph = "[1]";
         p.manifest["graphs"][0] = record_of("graphs/000000.json", p.graph);
       }),
       "Kiv package workflow must be a JSON object"},
      {"unmapped reference", with([](Package& p) {
         // The number 000009 has no entry among the assets. The record is refreshed here as well,
         // so that the import gets past the checksum and looks the reference up.
         p.graph = core::to_canonical_json(Json{{"path", "kiv-asset:" + ID + "/000009/b.png"}});
         p.manifest["graphs"][0] = record_of("graphs/000000.json", p.graph);
       }),
       "This Kiv package is missing a referenced media asset"},
      {"catalogue checksum", with([](Package& p) {
         // The entry holds two bytes and the record describes the three bytes of "{ }". Both parse
         // to the same empty object, so only a comparison of the raw bytes can tell them apart.
         p.extra.push_back(stored("asset-catalog.json", "{}"));
         p.manifest["asset_catalog"] = record_of("asset-catalog.json", "{ }");
       }),
       "Kiv package Asset catalogue checksum failed"},
      {"catalogue missing",
       with([](Package& p) { p.manifest["asset_catalog"] = record_of("asset-catalog.json", "{}"); }),
       "Kiv package Asset catalogue is missing or oversized"},
      {"sealed twice",
       [] {
         // The leading KIVCRYPT is enough to have the bytes treated as a protected package. The
         // import gives no password, so the answer is that one is needed, not that the bytes are
         // no package.
         const std::string inner = "KIVCRYPT" + std::string(100, 'x');
         return inner;
       }(),
       "This Kiv package is password protected"},
  };
  for (const auto& c : cases) {
    // A new set of folders for each case, so that files placed by one case cannot be blamed on
    // another or hide what it did.
    Folders f;
    EXPECT_EQ(test::outcome_of([&] { read_package_bytes(c.bytes, f.import_options()); }).message, c.message) << c.name;
    EXPECT_TRUE(f.asset_root_names().empty()) << c.name;
  }
}

TEST(PortablePackage, AtTheirCapsArchivesAreRead) {
  Folders f;
  Package p;
  // 100,000 entries in all, one of them a 10 MiB entry of zeros deflated far
  // past 200:1, and a symbolic link entry, which arrives as plain bytes.
  const std::string link_target = "/etc/passwd";
  // Exactly 10 MiB, the largest size that escapes the ratio check, so its extreme ratio is
  // accepted.
  p.extra.push_back(test::RawZipEntry{.name = "ratio", .plain = std::string(10'485'760, '\0'), .method = 8});
  // The upper 16 bits of the external attributes hold the Unix mode, and 0120777 is that of a
  // symbolic link. An extractor that honoured it would create a link to /etc/passwd in the asset
  // root.
  p.extra.push_back(test::RawZipEntry{.name = "assets/link.png", .plain = link_target, .external = 0120777U << 16});
  // Listing the entry as an asset makes the import write it out; an unlisted entry would not show
  // how a link is handled.
  p.manifest["assets"]["kiv-asset:" + ID + "/000001/l.png"] = record_of("assets/link.png", link_target);
  // Starts from the entries already there: workflow, asset, ratio, link and manifest make 5, so
  // 99,995 fillers bring the total to 100,000.
  for (int i = static_cast<int>(p.entries().size()); i < 100'000; ++i)
    p.extra.push_back(stored("f/" + std::to_string(i), ""));
  ASSERT_EQ(p.entries().size(), 100'000u);
  read_package_bytes(p.zip(), f.import_options());
  const fs::path link = f.assets / (core::sha256_hex(link_target) + ".png");
  // Both checks are needed: the file must not be a link, and its content must be the text of the
  // target, not what lies at that target.
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_EQ(test::slurp(link), link_target);
}

TEST(PortablePackage, ExistingImportedFilesThatAreNotTheSameBytesAreDamage) {
  const std::string asset = Package().asset;
  const std::string name = core::sha256_hex(asset) + ".png";
  // Each case occupies the name the import is going to need. The FIFO would block a plain open for
  // reading until a writer came, the other bytes have the right length so that size alone does not
  // give them away, and the link leads to correct bytes yet is still refused.
  const struct {
    const char* what;
    std::function<void(const fs::path&)> plant;
  } cases[] = {
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"other bytes", [&](const fs::path& p) { test::spit(p, std::string(asset.size(), 'x')); }},
      {"link to the same bytes",
       [&](const fs::path& p) {
         // The real file lies beside the link in the asset root, so even a link that stays inside
         // the root is not accepted.
         test::spit(p.parent_path() / "real", asset);
         fs::create_symlink(p.parent_path() / "real", p);
       }},
      {"folder", [](const fs::path& p) { fs::create_directory(p); }},
  };
  for (const auto& c : cases) {
    Folders f;
    fs::create_directories(f.assets);
    c.plant(f.assets / name);
    EXPECT_EQ(test::outcome_of([&] { read_package_bytes(Package().zip(), f.import_options()); }).message,
              "An existing imported media asset is damaged")
        << c.what;
    // Whatever was planted, the temporary of the refused import must be gone.
    EXPECT_EQ(test::files_ending_with(f.assets, ".part"), std::vector<std::string>{}) << c.what;
  }
}

TEST(PortablePackage, OlderVersionsKeepLocalPathsAndOtherwisePointAtTheImportedCopies) {
  Folders f;
  const fs::path exporter_path = f.media / "photo.png";
  test::spit(exporter_path, "photo");
  const std::string photo = "photo";
  // Older graphs name media by the exporter's own path, with no kiv-asset reference, and the
  // manifest uses that same path as the key of the asset.
  const std::string graph = core::to_canonical_json(
      Json{{"nodes", Json::array({node("1", {{"path", exporter_path.string()},
                                             {"images", Json::array({exporter_path.string()})}})})}});
  // All three versions import into the same folders, so from the second round on the copy of the
  // photo is already there and has to be accepted as it is.
  for (const int version : {1, 2, 3}) {
    Json manifest = {{"format", "kiv-portable-package"},
                     {"version", version},
                     {"kind", "library"},
                     {"graphs", Json::array({record_of("graphs/000000.json", graph)})},
                     {"assets", {{exporter_path.string(), record_of("assets/p.png", photo)}}},
                     {"library_outputs", Json::array({exporter_path.string()})}};
    std::vector<test::RawZipEntry> entries{stored("graphs/000000.json", graph), stored("assets/p.png", photo)};
    // Only the version 1 package carries presets, in an entry of their own whose record has a
    // digest but no size.
    if (version == 1) {
      entries.push_back(stored("presets.json", R"({"upscale":[]})"));
      manifest["presets"] = {{"path", "presets.json"}, {"sha256", core::sha256_hex(R"({"upscale":[]})")}};
    }
    entries.push_back(stored("manifest.json", core::to_canonical_json(manifest)));
    const std::string zip = test::raw_zip(entries);
    // Elsewhere: the media field gets the imported copy; "images" entries stay.
    const ImportedPackage elsewhere = read_package_bytes(zip, f.import_options());
    const Json& params = elsewhere.graphs[0]["nodes"][0]["params"];
    EXPECT_EQ(params["path"], (f.assets / (core::sha256_hex(photo) + ".png")).string()) << version;
    EXPECT_EQ(params["images"][0], exporter_path.string());
    // Versions 2 and 3 have no presets here, and the result is then an empty object, not null.
    EXPECT_EQ(elsewhere.presets, (version == 1 ? Json{{"upscale", Json::array()}} : Json::object()));
    ASSERT_EQ(elsewhere.library_outputs.size(), 1u);
    EXPECT_EQ(elsewhere.library_outputs[0].original, exporter_path.string());
    // These manifests have no package_id, and an index file is named after the identity, so none
    // is written.
    EXPECT_FALSE(fs::exists(f.assets / ".kiv-packages"));
    // The workflow check sees the workflow as it is handed over, restored.
    ImportOptions checked = f.import_options();
    std::vector<Json> seen;
    // Records each workflow the validator is given. Comparing the list with the returned graphs
    // shows that it runs once per graph, in order, and after the paths were replaced.
    checked.workflow_validator = [&seen](const Json& workflow) { seen.push_back(workflow); };
    const ImportedPackage imported = read_package_bytes(zip, checked);
    EXPECT_EQ(imported.graphs, seen) << version;
    // Here: the path resolves on this computer and keeps pointing at it.
    ImportOptions here = f.import_options();
    // The exporter's file still exists in the media folder, so this resolver finds it, and the
    // workflow keeps the original path although a copy is in the asset root.
    here.resolver = LOCAL_FILES;
    EXPECT_EQ(read_package_bytes(zip, here).graphs[0]["nodes"][0]["params"]["path"], exporter_path.string());
  }
}

TEST(PortablePackage, ProtectedPackagesAskForTheirPasswordBeforeWritingAnything) {
  Folders f;
  const Scene scene(f);
  write_package("workflow", {scene.workflow}, LOCAL_FILES, f.out / "p.kiv", {}, f.export_options("", "pw"));
  // No password and a wrong one are different kinds of error, so a caller can tell when to ask for
  // the first time and when to ask again. PW differs from pw only in case.
  EXPECT_EQ(test::outcome_of([&] { read_package(f.out / "p.kiv", f.import_options()); }).kind,
            "PortablePackagePasswordRequired");
  EXPECT_EQ(test::outcome_of([&] { read_package(f.out / "p.kiv", f.import_options("PW")); }).kind,
            "PortablePackageUnlockError");
  EXPECT_TRUE(f.asset_root_names().empty());
  // A sealed package whose payload is sealed again is no package.
  const core::UniqueFd zip = core::open_file(f.out / "p.kiv", O_RDONLY);
  core::UniqueFd twice = core::open_file(f.out / "twice.kiv", O_WRONLY | O_CREAT | O_TRUNC);
  // Seals the already protected file a second time under the same password, so the outer layer
  // opens and the import meets another sealed package where a ZIP should be.
  seal_package(zip.get(), twice.get(), "pw");
  // Closed before the import opens the file by its path.
  twice.close();
  EXPECT_EQ(test::outcome_of([&] { read_package(f.out / "twice.kiv", f.import_options("pw")); }).message,
            "This is not a valid Kiv package");
}

TEST(PortablePackage, CrashesAndRefusingDisksLeaveNothingHalfDone) {
  Folders f;
  const Scene scene(f);
  // Bytes that do not compress, so the package outgrows the limits below.
  std::string big(3 * 1024 * 1024, '\0');
  // A xorshift generator with a fixed seed: the bytes hardly compress and are the same in every
  // run. They fill 3 MiB, three times the limit of 1 MiB used below, so both the package and the
  // imported asset run into it.
  std::uint32_t state = 2463534242U;
  for (char& c : big) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    c = static_cast<char>(state);
  }
  test::spit(f.media / "big.bin", big);
  Json workflow = scene.workflow;
  workflow["nodes"].push_back(node("4", {{"path", (f.media / "big.bin").string()}}));
  // An older file at the target. It has to survive the killed export and the refused one byte for
  // byte, which shows that the new package is built elsewhere and takes the name once it is
  // complete.
  test::spit(f.out / "w.kiv", "the previous package");
  // Killed inside the write of the package (the rewritten image is far
  // smaller than the limit): the target stays; the next export sweeps the part.
  {
    test::WriterInsideWrite writer(
        [&] { write_package("workflow", {workflow}, LOCAL_FILES, f.out / "w.kiv", {}, f.export_options()); },
        1024 * 1024);
    ASSERT_TRUE(writer.inside_write());
    writer.kill();
  }
  EXPECT_EQ(test::slurp(f.out / "w.kiv"), "the previous package");
  EXPECT_EQ(test::files_ending_with(f.out, ".part").size(), 1u);
  // The same limit, but now the write fails with an error instead of the process being killed, so
  // the exporter gets the chance to report it.
  const test::Outcome refused = test::outcome_with_file_size_limit(1024 * 1024, [&] {
    write_package("workflow", {workflow}, LOCAL_FILES, f.out / "w.kiv", {}, f.export_options());
  });
  EXPECT_EQ(refused.kind, "OSError") << refused;
  EXPECT_EQ(test::slurp(f.out / "w.kiv"), "the previous package");
  write_package("workflow", {workflow}, LOCAL_FILES, f.out / "w.kiv", {}, f.export_options());
  // The target is the one name in the folder, so the successful export also removed the temporary
  // that the killed one had left.
  EXPECT_EQ(test::entry_names(f.out), std::vector<std::string>{"w.kiv"});

  // An import killed inside an asset's write leaves only its temporary.
  {
    test::WriterInsideWrite reader([&] { read_package(f.out / "w.kiv", f.import_options()); }, 1024 * 1024);
    ASSERT_TRUE(reader.inside_write());
    reader.kill();
  }
  EXPECT_FALSE(test::files_ending_with(f.assets, ".part").empty());
  // Files with final names are absent, and so is the index folder. What an interrupted import
  // leaves can be recognised by the .import. prefix.
  for (const std::string& name : f.asset_root_names()) EXPECT_TRUE(name.starts_with(".import.")) << name;
  const test::Outcome full =
      test::outcome_with_file_size_limit(1024 * 1024, [&] { read_package(f.out / "w.kiv", f.import_options()); });
  // Only the failure itself is required here; its kind is left open, unlike that of the refused
  // export above.
  EXPECT_FALSE(full.kind.empty()) << full;
  for (const std::string& name : f.asset_root_names()) EXPECT_TRUE(name.starts_with(".import.")) << name;
  // With the limit gone the same import succeeds over the leftovers, and the following line shows
  // that it cleared them away.
  read_package(f.out / "w.kiv", f.import_options());
  EXPECT_EQ(test::files_ending_with(f.assets, ".part"), std::vector<std::string>{});
}

// An import refused because its identity's index here names other contents
// places none of its assets: the refusal comes before anything lands.
TEST(PortablePackage, AnImportRefusedForItsIdentityPlacesNoAsset) {
  Folders f;
  const Scene scene(f);
  write_package("workflow", {scene.workflow}, LOCAL_FILES, f.out / "w.kiv", {}, f.export_options());
  read_package(f.out / "w.kiv", f.import_options());
  const std::vector<std::string> indexes = test::names_like(f.assets / ".kiv-packages", "", ".json");
  ASSERT_EQ(indexes.size(), 1u);
  const fs::path index_path = f.assets / ".kiv-packages" / indexes.front();
  // The index keeps one asset, intact; the others leave the folder.
  Json index = core::parse_json(test::slurp(index_path));
  // With a single asset there would be nothing to remove, and the changed index would equal the
  // original.
  ASSERT_GT(index["assets"].size(), 1u);
  const auto first = index["assets"].begin();
  const std::string kept_name = first.value()["name"];
  Json kept = Json::object();
  kept[first.key()] = first.value();
  // Compares file names, not references: c.bin and d.BIN are two references to one file, so
  // another reference may share the kept file. A shared file may also be removed twice, which does
  // no harm because fs::remove just returns false the second time.
  for (const auto& [key, entry] : index["assets"].items()) {
    if (entry["name"] != kept_name) fs::remove(f.assets / entry["name"].get<std::string>());
  }
  // Replaced after the loop, which is still walking the old object; assigning earlier would
  // invalidate its iterators and the one held in first.
  index["assets"] = kept;
  fs::remove(index_path);
  test::spit(index_path, core::to_compact_json(index));
  // Taken after the files were removed. The import still carries those assets, so placing them
  // before comparing the index would make them reappear and change this list.
  const std::vector<std::string> before = f.asset_root_names();

  EXPECT_EQ(test::outcome_of([&] { read_package(f.out / "w.kiv", f.import_options()); }).message,
            "An imported Kiv package identity has conflicting contents");
  EXPECT_EQ(f.asset_root_names(), before);
  EXPECT_EQ(test::files_ending_with(f.assets, ".part"), std::vector<std::string>{});
}

// ---- ZIP64 --------------------------------------------------------------------

// The hand-made package behind runs of zeros, which a file written with
// write_raw_zip holds as holes.
std::vector<test::RawZipEntry> behind_zeros(const std::vector<std::uint64_t>& runs) {
  // The runs come first so that the package's own entries, and the directory after them, are
  // pushed to high offsets. The runs are not in the manifest, and the package stays readable.
  std::vector<test::RawZipEntry> entries;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    entries.push_back(test::RawZipEntry{.name = "padding/" + std::to_string(i), .zeros = runs[i]});
  }
  const std::vector<test::RawZipEntry> own = Package().entries();
  entries.insert(entries.end(), own.begin(), own.end());
  return entries;
}

// Runs the emitter with callbacks that discard both the bytes and the runs of zeros, so the length
// of an archive of several gigabytes is known without writing it.
std::uint64_t length_of(const std::vector<test::RawZipEntry>& entries, const test::RawZipOptions& options = {}) {
  return test::emit_raw_zip(
      entries, options, [](std::string_view) {}, [](std::uint64_t) {});
}

// The descriptor is closed when the function returns, so a caller may open the path at once.
fs::path sparse_package(const fs::path& path, const std::vector<test::RawZipEntry>& entries,
                        const test::RawZipOptions& options = {}) {
  const core::UniqueFd fd = core::open_file(path, O_RDWR | O_CREAT | O_TRUNC);
  test::write_raw_zip(fd.get(), entries, options);
  return path;
}

std::string imported_asset(const ImportedPackage& imported) {
  return test::slurp(imported.graphs.at(0)["nodes"][0]["params"]["path"].get<std::string>());
}

TEST(PortablePackage, PastFourGibEntriesAndTheDirectoryAreFoundThroughZip64Fields) {
  Folders f;
  // Two entries at the 2 GiB cap put the package's own entries, and its
  // directory, past 4 GiB.
  const fs::path path = sparse_package(f.out / "big.kiv", behind_zeros({MAX_ENTRY_BYTES, MAX_ENTRY_BYTES}));
  // st_blocks counts units of 512 bytes, so less than 1 MiB is really on disk although the
  // apparent size is above 4 GiB.
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  ASSERT_GT(static_cast<std::uint64_t>(info.st_size), 4ULL << 30);
  EXPECT_LT(info.st_blocks * 512, 1 << 20) << "the gigabytes are holes";
  EXPECT_EQ(imported_asset(read_package(path, f.import_options())), "asset bytes");

  // A size in ZIP64 fields counts whole: 4 GiB and 5 bytes is no 5-byte entry.
  Package p;
  // The low 32 bits of the size are 5, exactly the length of the data. A reader that cut the size
  // to 32 bits would find nothing wrong with this entry.
  p.extra.push_back(test::RawZipEntry{.name = "wide", .plain = "12345", .size = (1ULL << 32) + 5});
  EXPECT_EQ(test::outcome_of([&] { read_package_bytes(p.zip(), f.import_options()); }).message,
            "Kiv package contains an oversized entry");
}

TEST(PortablePackage, AtTheByteCapsPackagesAreReadAndOneBytePastRefused) {
  // The file: 8 GiB at most. Entries at the 2 GiB cap and one that fills the
  // rest, all holes.
  const std::vector<std::uint64_t> runs = {MAX_ENTRY_BYTES, MAX_ENTRY_BYTES, MAX_ENTRY_BYTES, 1};
  // Measured with a last run of 1 byte; each further byte lengthens the file by one. If that
  // length were 10 short of the cap, the last run would be 11. Three runs take 6 GiB, so the last
  // is a little under 2 GiB and stays within the cap for entries even with one byte more.
  const std::uint64_t last = 1 + MAX_PACKAGE_BYTES - length_of(behind_zeros(runs));
  for (const std::uint64_t past : {0, 1}) {
    Folders f;
    const fs::path path = sparse_package(f.out / "full.kiv", behind_zeros({runs[0], runs[1], runs[2], last + past}));
    ASSERT_EQ(fs::file_size(path), MAX_PACKAGE_BYTES + past);
    const test::Outcome outcome = test::outcome_of([&] { read_package(path, f.import_options()); });
    EXPECT_EQ(outcome.message, past == 0 ? "" : "Kiv package is empty or exceeds the safety limit") << past;
  }

  // The declared sizes: 8 GiB in all at most. Entries of 10 MiB are below
  // the ratio check, so their zeros deflate to a few kilobytes each.
  const std::string piece = test::raw_deflate(std::string(RATIO_CHECKED_BYTES, '\0'));
  const std::uint32_t piece_crc = test::crc32_of_zeros(RATIO_CHECKED_BYTES);
  // The package's own entries count towards the total as well, so their sizes are taken off before
  // the remainder is divided up.
  std::uint64_t own = 0;
  for (const test::RawZipEntry& entry : Package().entries()) own += entry.plain.size();
  // 8 GiB is 819.2 times 10 MiB, so this gives 819 pieces. They cover 8190 MiB, and the rest is 2
  // MiB less the package's own bytes.
  const std::uint64_t pieces = (MAX_PACKAGE_BYTES - own) / RATIO_CHECKED_BYTES;
  const std::uint64_t rest = MAX_PACKAGE_BYTES - own - pieces * RATIO_CHECKED_BYTES;
  for (const std::uint64_t past : {0, 1}) {
    Package p;
    for (std::uint64_t i = 0; i < pieces; ++i) {
      p.extra.push_back(test::RawZipEntry{.name = "pieces/" + std::to_string(i),
                                          .method = 8,
                                          .data = piece,
                                          .size = RATIO_CHECKED_BYTES,
                                          .crc = piece_crc});
    }
    // The rest takes the total exactly to the cap, or one byte past it in the second round. It is
    // far below 10 MiB, so the ratio check does not apply to it.
    p.extra.push_back(test::RawZipEntry{.name = "rest", .plain = std::string(rest + past, '\0'), .method = 8});
    Folders f;
    const test::Outcome outcome = test::outcome_of([&] { read_package_bytes(p.zip(), f.import_options()); });
    EXPECT_EQ(outcome.message, past == 0 ? "" : "Kiv package expands beyond the safety limit") << past;
  }
}

TEST(PortablePackage, TheWriterTakesZip64EndRecordsFrom65535EntriesOnAndTheReaderFollows) {
  // The classic end record counts entries in 16 bits, and 0xFFFF (65,535) is the value that sends
  // a reader to the ZIP64 record. 65,534 is therefore the last count that can be written the
  // classic way.
  for (const std::size_t count : {65'534, 65'535}) {
    SCOPED_TRACE(count);
    const core::UniqueFd fd(::memfd_create("package", MFD_CLOEXEC));
    ASSERT_TRUE(fd);
    std::vector<test::RawZipEntry> entries = Package().entries();
    internal::ZipWriter zip(fd.get(), MAX_PACKAGE_BYTES, [] {});
    // Starts at the number of the package's own entries, which are added afterwards, so the
    // archive holds exactly count entries.
    for (std::size_t i = entries.size(); i < count; ++i)
      zip.add("f/" + std::to_string(i), "", internal::ZipMethod::stored);
    for (const test::RawZipEntry& entry : entries) zip.add(entry.name, entry.plain, internal::ZipMethod::stored);
    const std::uint64_t length = zip.close();
    std::string locator(4, '\0');
    // Without an archive comment the classic end record takes the last 22 bytes and a ZIP64
    // locator the 20 before it, so the locator's signature would begin 42 bytes from the end. In
    // the smaller archive other bytes lie there.
    ASSERT_EQ(::pread(fd.get(), locator.data(), 4, static_cast<off_t>(length - 42)), 4);
    EXPECT_EQ(locator == "PK\x06\x07", count >= 0xFFFF);
    Folders f;
    EXPECT_EQ(imported_asset(read_package(fd.get(), f.import_options())), "asset bytes");
  }
}

// The end records of a package written with ZIP64 ones: the ZIP64 record
// (56 bytes), its locator (20) and the classic end record (22).
struct Zip64End {
  // The three members must keep this order, since locator is computed from bytes and record from
  // locator. The offsets count back from the end, which works because the archive has no comment.
  std::string bytes = test::raw_zip(Package().entries(), {.zip64 = true});
  std::size_t locator = bytes.size() - 22 - 20;
  std::size_t record = locator - 56;

  // Reads eight little-endian bytes starting with the most significant, the one at offset + 7. The
  // bytes 2C 00 00 00 00 00 00 00 give 44.
  std::uint64_t at(std::size_t offset) const {
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[offset + i]);
    return value;
  }
  // The bytes with `values` written little-endian at their offsets.
  std::string with(std::initializer_list<std::tuple<std::size_t, std::uint64_t, int>> values) const {
    std::string out = bytes;
    for (const auto& [offset, value, width] : values) {
      for (int i = 0; i < width; ++i) out[offset + i] = static_cast<char>((value >> (8 * i)) & 0xff);
    }
    return out;
  }
};

TEST(PortablePackage, Zip64EndRecordsThatLieAreRefusedAsNoPackage) {
  const Zip64End z;
  {
    Folders f;
    EXPECT_EQ(imported_asset(read_package_bytes(z.bytes, f.import_options())), "asset bytes");
  }
  // Places within the ZIP64 record: the entries on this disk at 24, the entries in all at 32, the
  // size of the directory at 40 and its offset at 48, eight bytes each.
  const std::size_t count_here = z.record + 24, count_all = z.record + 32;
  const std::size_t directory_size = z.record + 40, directory_offset = z.record + 48;
  const std::uint64_t entries = z.at(count_all), size = z.at(directory_size), offset = z.at(directory_offset);
  // Changes both counts together, so that they agree with each other and only the directory itself
  // can contradict them.
  const auto counts = [&](std::uint64_t n) { return z.with({{count_here, n, 8}, {count_all, n, 8}}); };
  std::string cut_record = z.bytes;
  // Takes the last 8 bytes off the 56-byte record. The locator still points at its true start, but
  // the locator now follows after only 48 bytes.
  cut_record.erase(z.record + 48, 8);
  const std::string invalid(NOT_A_PACKAGE_MESSAGE);
  const std::string too_many = "Kiv package contains too many entries";
  // In the locator, offset 8 holds the position of the record. In the record, offset 4 holds its
  // own size without the first 12 bytes, 56 - 12 = 44, hence the 45. The two excessive counts
  // expect the message about entries, so the count is judged before the mismatch with the
  // directory.
  const struct {
    const char* name;
    std::string bytes;
    std::string message;
  } cases[] = {
      {"locator one byte early", z.with({{z.locator + 8, z.record - 1, 8}}), invalid},
      {"locator one byte late", z.with({{z.locator + 8, z.record + 1, 8}}), invalid},
      {"locator past the end", z.with({{z.locator + 8, z.bytes.size() + 100, 8}}), invalid},
      {"locator on the directory", z.with({{z.locator + 8, offset, 8}}), invalid},
      {"locator on the start", z.with({{z.locator + 8, 0, 8}}), invalid},
      {"one entry more", counts(entries + 1), invalid},
      {"one entry fewer", counts(entries - 1), invalid},
      {"counts that disagree", z.with({{count_here, entries + 1, 8}}), invalid},
      {"directory one byte longer", z.with({{directory_size, size + 1, 8}}), invalid},
      {"directory one byte shorter", z.with({{directory_size, size - 1, 8}}), invalid},
      {"directory one byte later", z.with({{directory_offset, offset + 1, 8}}), invalid},
      {"directory one byte earlier", z.with({{directory_offset, offset - 1, 8}}), invalid},
      {"directory far past the end", z.with({{directory_offset, 1ULL << 62, 8}}), invalid},
      {"record size one more", z.with({{z.record + 4, 45, 8}}), invalid},
      {"record size past any file", z.with({{z.record + 4, 1ULL << 60, 8}}), invalid},
      {"record signature", z.with({{z.record, 0x06064b51, 4}}), invalid},
      {"record cut short", cut_record, invalid},
      {"file cut inside the record", z.bytes.substr(0, z.record + 30), invalid},
      {"100,001 entries", counts(MAX_ENTRIES + 1), too_many},
      {"2^63 entries", counts(1ULL << 63), too_many},
  };
  for (const auto& c : cases) {
    Folders f;
    EXPECT_EQ(test::outcome_of([&] { read_package_bytes(c.bytes, f.import_options()); }).message, c.message) << c.name;
    EXPECT_TRUE(f.asset_root_names().empty()) << c.name;
  }
}

// A ZIP64 record, its locator and a classic end record for a record at
// `record`, declaring `entries` in the directory [`directory`, `record`).
std::string zip64_end(std::uint64_t record, std::uint64_t entries, std::uint64_t directory) {
  // The fields come to 56 bytes for the record, 20 for the locator and 22 for the classic end. In
  // the classic part the counts, size and offset have all their bits set, which tells a reader to
  // take the values from the ZIP64 record.
  std::string out;
  const auto le = [&out](std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
  };
  for (const auto& [value, bytes] :
       std::initializer_list<std::pair<std::uint64_t, int>>{{0x06064b50, 4}, {44, 8},         {45, 2},
                                                            {45, 2},         {0, 4},          {0, 4},
                                                            {entries, 8},    {entries, 8},    {record - directory, 8},
                                                            {directory, 8},  {0x07064b50, 4}, {0, 4},
                                                            {record, 8},     {1, 4},          {0x06054b50, 4},
                                                            {0, 4},          {0xFFFF, 2},     {0xFFFF, 2},
                                                            {0xFFFFFFFF, 4}, {0xFFFFFFFF, 4}, {0, 2}}) {
    le(value, bytes);
  }
  return out;
}

// libzip sizes its entry table by the count of any ZIP64 record it finds
// before it reads a single directory record: 80 million entries over a
// directory of holes would have it fill 2.5 GB. Such a record, at the end of
// a sparse file or hidden in the comment of a sound package, is refused
// before anything is allocated, in a child whose address space could not
// hold that table.
TEST(PortablePackage, AZip64RecordDeclaringMillionsOfEntriesIsRefusedBeforeAnyAllocation) {
  constexpr std::uint64_t MILLIONS = 80'000'000;
  Folders f;
  const fs::path bare = f.out / "bare.kiv";
  {
    const core::UniqueFd fd = core::open_file(bare, O_RDWR | O_CREAT | O_TRUNC);
    // The directory claims the bytes from 0 up to the record, so 4,000,000,000 / 80,000,000 leaves
    // 50 bytes per entry. A directory record needs at least 46, so the count is plausible for that
    // size and cannot be dismissed by comparing the two.
    const std::uint64_t record = 4'000'000'000ULL;
    const std::string end = zip64_end(record, MILLIONS, 0);
    ASSERT_EQ(::pwrite(fd.get(), end.data(), end.size(), static_cast<off_t>(record)), static_cast<ssize_t>(end.size()));
  }
  const std::vector<test::RawZipEntry> sound = behind_zeros({MAX_ENTRY_BYTES, MAX_ENTRY_BYTES});
  // The comment is the last field of the classic end record, so it begins where the archive
  // without a comment ends. The hidden record can thus state its own position correctly.
  const std::uint64_t comment_at = length_of(sound);
  const fs::path hidden = sparse_package(f.out / "hidden.kiv", sound, {.comment = zip64_end(comment_at, MILLIONS, 0)});
  for (const fs::path& path : {bare, hidden}) {
    // Runs in a child process and brings back the error as text along with the largest single
    // allocation that was requested.
    const fixtures::LimitedOutcome outcome =
        fixtures::run_with_address_limit([&] { read_package(path, f.import_options()); });
    EXPECT_EQ(outcome.text, "PortablePackageError: Kiv package contains too many entries") << path;
    // The right message alone would not show when the refusal came. The bound of 64 MiB is far
    // below the 2.5 GB that the entry table would need.
    EXPECT_LT(outcome.largest_request, 64u << 20) << path;
  }
  EXPECT_TRUE(f.asset_root_names().empty());
}

// A metadata entry is gathered as its bytes arrive: a manifest that declares
// 50 MiB (its cap, and a ratio of 200 over the bytes it holds) but holds less
// is refused as damaged without the 50 MiB ever being asked for.
TEST(PortablePackage, AManifestIsNeverAllocatedByItsDeclaredSize) {
  Folders f;
  std::vector<test::RawZipEntry> entries = Package().entries();
  // 50 MiB / 200 gives 262,144 spaces. The declared size is at its cap and the ratio is exactly
  // 200, so neither limit is exceeded and the shortfall shows up only while the entry is read.
  entries.back() = test::RawZipEntry{.name = "manifest.json",
                                     .data = std::string(MAX_METADATA_BYTES / MAX_COMPRESSION_RATIO, ' '),
                                     .size = MAX_METADATA_BYTES};
  test::spit(f.out / "lying.kiv", test::raw_zip(entries));
  const fixtures::LimitedOutcome outcome =
      fixtures::run_with_address_limit([&] { read_package(f.out / "lying.kiv", f.import_options()); });
  EXPECT_EQ(outcome.text, "PortablePackageError: Kiv package contains a damaged entry");
  // A buffer of the declared 50 MiB would break this bound, while the 256 KiB that are really
  // there fit easily.
  EXPECT_LT(outcome.largest_request, 4u << 20);
}

// ---- damaged packages -----------------------------------------------------------

TEST(PortablePackage, RandomMutationsAreRefusedOrReadNeverCrash) {
  const Package p;
  // The inputs alternate between the classic and the ZIP64 form, so each form gets 50,000 of the
  // 100,000 mutations.
  const std::string originals[] = {p.zip(), test::raw_zip(p.entries(), {.zip64 = true})};
  // In memory when the machine has a memory file system: the imports that
  // succeed sync their files, and the reader is what is tested, not the disk.
  test::ScopedEnvironment environment;
  // Set before Folders is constructed, because its temporary directory is created at that moment.
  if (fs::is_directory("/dev/shm")) environment.set("TMPDIR", "/dev/shm");
  Folders f;
  // All runs import into one asset root, so a file left there by one input is met again by later
  // ones and is still present for the check at the end.
  const ImportOptions options = f.import_options();
  // One file in memory holds each input in turn.
  const core::UniqueFd input(::memfd_create("mutated", MFD_CLOEXEC));
  ASSERT_TRUE(input);
  test::ByteMutations mutations;
  int read = 0;
  for (int i = 0; i < 100'000; ++i) {
    const std::string bytes = mutations.mutated(originals[i % std::size(originals)]);
    // Emptied first, because a shorter input would otherwise keep the tail of the longer one
    // before it. ZIP is read from the end, so that tail would be taken for the end of the package.
    ASSERT_EQ(::ftruncate(input.get(), 0), 0);
    ASSERT_EQ(::pwrite(input.get(), bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    // Only a ValueError counts as a refusal. An exception of another type leaves the loop and
    // fails the test, as a crash would.
    try {
      read_package(input.get(), options);
      ++read;
    } catch (const ValueError&) {
    }
  }
  // Some mutations land in bytes the reader never looks at (times, attributes).
  EXPECT_GT(read, 0);
  // Nothing half-done: no temporary is left, every file is named after its bytes.
  for (const std::string& name : f.asset_root_names()) {
    // The index folder is skipped because it is not an asset. Any other name must begin with the
    // digest of its content, so a leftover .import. temporary or a file with damaged bytes would
    // be reported here.
    if (name == ".kiv-packages") continue;
    EXPECT_TRUE(name.starts_with(core::sha256_hex(test::slurp(f.assets / name)))) << name;
  }
}

}  // namespace tessary::packages
}  // namespace tessary::packages
