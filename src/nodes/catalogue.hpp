// catalogue.hpp — the built-in node types, registered in one fixed order.
//
// `build_registry` is the one place that says which node types the
// application has. Each node family file (image_source.cpp, export_node.cpp,
// ...) declares its types with a builder that takes no service and reads only
// packaged data (node_builder.hpp); `REGISTRATION_ORDER` is the one table of
// the types, each entry with its group, whether it is a palette-hidden copy
// and its builder. The catalogue loads the packaged documents the builders
// need, calls the builders in that order, passes every definition through the
// provider-requirement and item-parallelism decorators (provider_tables.hpp)
// and registers it in a fresh registry.
//
// Built once per process, on the start-up thread, before the plug-ins are
// loaded into the same registry; never rebuilt while the process runs. The
// published schema of a registry built from the same inputs is the same byte
// for byte in every process.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "graph/node_registry.hpp"
#include "models/local_image_models.hpp"
#include "net/http_client.hpp"
#include "storage/packaged_contracts.hpp"

namespace tessary::nodes {

// What the declarations are built from: the packaged documents and the
// options, loaded once per registry (catalogue.cpp).
struct CatalogueInputs;

using CatalogueBuildFunction = graph::NodeDefinitionPtr (*)(const CatalogueInputs& inputs, std::string_view type_id);

// The builder of one entry, made only from a function (a null pointer
// constant does not convert). Whether an entry was given one is therefore
// known at compile time; the function's address is not: when null-pointer
// checks are kept (the undefined-behaviour sanitizer keeps them) the compiler
// cannot treat a function's address as non-null in a constant expression.
class CatalogueBuilder {
 public:
  constexpr CatalogueBuilder() = default;
  template <typename Function>
  requires(std::is_convertible_v<Function, CatalogueBuildFunction> &&
           !std::is_null_pointer_v<Function>) constexpr CatalogueBuilder(Function function)
      : function_(function), given_(true) {}  // NOLINT(google-explicit-constructor)

  constexpr bool given() const { return given_; }
  graph::NodeDefinitionPtr operator()(const CatalogueInputs& inputs, std::string_view type_id) const {
    return function_(inputs, type_id);
  }

 private:
  CatalogueBuildFunction function_ = nullptr;
  bool given_ = false;
};

// One built-in node type: its place in the registration order and the
// builder that declares it. A builder declares exactly the type it is given.
struct CatalogueEntry {
  std::string_view type_id;
  int group = 0;        // the order's group, 1 to 15
  bool hidden = false;  // registered as a palette-hidden copy
  CatalogueBuilder build;
};

// The 100 built-in types in registration order, in 15 groups.
extern const std::array<CatalogueEntry, 100> REGISTRATION_ORDER;

struct CatalogueOptions {
  // Names of the installed local upscale models; nothing makes the catalogue
  // look the engine and its models up itself, an empty list means none.
  std::optional<std::vector<std::string>> upscale_models = std::nullopt;
  // Becomes the Upscale node's default model when it is one of its choices.
  std::optional<std::string> upscale_default = std::nullopt;
  // The packaged documents the declarations read; null: the running
  // program's interface contracts. Not owned.
  storage::PackagedContracts* contracts = nullptr;
  // The local models the mask and Upscale nodes call (and that find an
  // installed engine when no model list is given); null: none are
  // available, and those nodes fail their items saying so.
  std::shared_ptr<const models::LocalImageModels> local_models = nullptr;
  // The HTTP client the provider nodes reach their services through; null:
  // a client over the compiled-in endpoints.
  std::shared_ptr<const net::HttpClient> http_client = nullptr;
};

// Builds the registry of the 100 built-in types. A declaration
// that breaks the schema rules, a type registered twice ("Node type <id> is
// already registered") or a packaged document that cannot be loaded raises
// and no registry is returned.
std::unique_ptr<graph::NodeRegistry> build_registry(const CatalogueOptions& options = {});

// The type ids of REGISTRATION_ORDER, in order.
std::vector<std::string> built_in_type_ids();

}  // namespace tessary::nodes
