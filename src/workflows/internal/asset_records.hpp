// asset_records.hpp — the catalogue's document in memory and the public form
// of a stored asset record, shared by the catalogue's asset and preset
// operations.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <vector>

#include "core/json_text.hpp"
#include "core/outside_file.hpp"
#include "workflows/asset_catalog.hpp"

namespace tessary::workflows {

// The validated document: its migrations and its records in stored order.
struct ReusableAssetCatalog::Document {
  core::Json migrations;
  std::vector<core::Json> assets;
};

// The document last read or written, and the version of the primary it
// stands for (none: not to be trusted, read again at the next call).
struct ReusableAssetCatalog::Held {
  Document document;
  std::optional<core::FileVersion> version;
};

// Held by every change for its whole length: when the change leaves by an
// exception, the document in memory may be half changed, so it is dropped
// and the next call reads the files again.
class ReusableAssetCatalog::ChangeScope {
 public:
  explicit ChangeScope(std::unique_ptr<Held>& held) : held_(held), exceptions_(std::uncaught_exceptions()) {}
  ~ChangeScope() {
    if (std::uncaught_exceptions() > exceptions_) held_.reset();
  }
  ChangeScope(const ChangeScope&) = delete;
  ChangeScope& operator=(const ChangeScope&) = delete;

 private:
  std::unique_ptr<Held>& held_;
  int exceptions_;
};

namespace internal {

// Every stored member except `revisions`, plus `value` (the current
// revision's), `revision_history` (newest first) and `source` "native".
core::Json public_asset_record(const core::Json& record);

}  // namespace internal
}  // namespace tessary::workflows
