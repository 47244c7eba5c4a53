// portable_import.hpp — reading a portable `.kiv` package of format version 1
// to 4, protected or not, from a source nobody vouches for.
//
// `read_package` checks the archive against the package limits before any
// entry is expanded, copies the media into the Portable Assets folder under
// content names ("<sha256><ext>", mode 0400, shared by every package that
// holds the same bytes), verifies every checksum, turns the package's
// references back into local paths and hands the workflows, the catalogue and
// the Library outputs to the caller. Saving them is the caller's work.
//
// What a hostile archive cannot do:
// - expand before it is judged: the entry count, unsafe names ("/x", "a/../b",
//   backslashes), duplicates after normalising ("a//b" beside "a/b"),
//   declared sizes (2 GiB each, 8 GiB in all), compression ratios above 200
//   for entries above 10 MiB, encrypted entries and methods other than stored
//   and deflate are refused in whole passes over the directory first;
// - make libzip allocate by a declared count: every ZIP64 end record in the
//   archive's tail must end where its locator begins, follow a directory that
//   ends where it begins and can hold its entries, and declare at most the
//   entry cap, before libzip opens the archive;
// - lie about a size: an entry is never read past its declared size, nor
//   allocated by it; a longer or shorter stream or a wrong CRC ends the
//   import;
// - plant files: assets are streamed (and hashed) into ".import.<random>.part"
//   temporaries of the asset root and only renamed into place, never over an
//   existing name, once every check passed; an existing name that is not the
//   same regular file (a link, a FIFO, other bytes) is refused as damaged;
//   a symbolic-link entry is read as bytes and never made a link;
// - nest JSON without bound: every JSON entry goes through the bounded reader.
// A failure leaves only temporaries, which are removed on the way out (a
// killed import's are swept by the next); files committed by an earlier
// import stay, since other packages may share them. A protected package is
// unlocked into an anonymous file of the work folder, gone when the read ends.
//
// No state of its own: any thread, concurrently.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_text.hpp"
#include "packages/portable_package.hpp"
#include "packages/portable_package_format.hpp"

namespace tessary::packages {

struct ImportOptions {
  std::filesystem::path asset_root;  // the Portable Assets folder
  MediaResolver resolver;            // approves local paths of older packages
  // Each refuses a value by raising, before any asset is committed. The
  // workflow validator sees every workflow once, in the package's order, as
  // `ImportedPackage::graphs` will hold it.
  std::function<void(const core::Json&)> workflow_validator;
  std::function<void(const core::Json&)> catalog_validator;
  std::optional<std::string> expected_kind;  // "workflow" or "library"
  std::optional<std::string> password;
  // The transient work folder: a protected package is unlocked here.
  std::filesystem::path work_folder;
};

struct LibraryOutput {
  std::string original;  // the package key
  std::filesystem::path path;
};

struct ImportedPackage {
  std::string kind;
  std::vector<core::Json> graphs;
  core::Json presets = core::Json::object();  // version 1 only
  std::optional<core::Json> asset_catalog;
  std::vector<LibraryOutput> library_outputs;
  core::Json unavailable_embedded_media = core::Json::object();
  std::string export_intent = "full_archive";
  bool include_compare_images = true;
};

ImportedPackage read_package(const std::filesystem::path& package, const ImportOptions& options);
ImportedPackage read_package(int package_fd, const ImportOptions& options);
ImportedPackage read_package_bytes(std::string_view package, const ImportOptions& options);

}  // namespace tessary::packages
