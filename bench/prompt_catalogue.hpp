// prompt_catalogue.hpp — a reusable asset catalogue document of `count`
// prompt assets of about 2 KB each (one revision), the fixture of the
// benchmarks that measure the catalogue and its routes.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "core/json_text.hpp"
#include "workflows/asset_catalog.hpp"

namespace tessary::bench {

inline core::Json prompt_catalogue(int count) {
  core::Json document = workflows::empty_asset_catalog();
  const std::string text(1800, 'p');
  for (int i = 0; i < count; ++i) {
    document["assets"].push_back({{"id", "asset-" + std::to_string(i)},
                                  {"type", "prompt"},
                                  {"name", "Prompt " + std::to_string(i)},
                                  {"scope", "my"},
                                  {"current_revision", 1},
                                  {"created_at", "2026-01-01T00:00:00+00:00"},
                                  {"updated_at", "2026-01-01T00:00:00+00:00"},
                                  {"revisions",
                                   {{{"revision", 1},
                                     {"saved_at", "2026-01-01T00:00:00+00:00"},
                                     {"value", {{"text", text}, {"content_sha256", std::string(64, 'a')}}}}}}});
  }
  return document;
}

}  // namespace tessary::bench
