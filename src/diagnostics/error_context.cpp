/*
 * Reduces a caught exception and the errors nested in it to a small JSON object of kind names,
 * codes and source positions, leaving out message text. automatic_exception_context builds one
 * ChainWalk per call: walk rethrows each link to inspect it, visit records its cause and
 * validation facts, and add_frames turns its call sites into paths relative to the application
 * root. Kinds, codes, categories, operations and paths are checked against the contract's lists on
 * the way. An exception thrown during the walk gives the empty context instead.
 */
#include "diagnostics/error_context.hpp"

#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"

namespace tessary::diagnostics {

namespace {

using core::Json;

constexpr std::size_t MAX_CHAIN = 4;
// Shared by the whole chain: outer errors are visited first, so their frames use up the limit
// before those of nested errors.
constexpr std::size_t MAX_FRAMES = 8;

// Lexical normal form: "/" separators, no "." parts, ".." folded where a
// named part precedes it; leading ".." parts of a relative path stay.
std::string normalised(std::string_view path) {
  const bool absolute = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const auto part = path.substr(start, end - start);
    if (part == "..") {
      // At the top of an absolute path ".." is dropped, as nothing lies above "/". "/a/b/../c"
      // pops "b" and gives "/a/c", while "../../x" keeps both leading parts.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!absolute) {
        parts.push_back(part);
      }
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string out = absolute ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out;
}

// "/w/src/diagnostics/error_context.cpp" gives "/w/src". If this file is moved or renamed, tail
// must follow, or the root is empty and add_frames records nothing.
std::string compute_source_root() {
  // This file is <root>/diagnostics/error_context.cpp; the compiler names every
  // other source of the tree the same way.
  const std::string self = normalised(std::source_location::current().file_name());
  constexpr std::string_view tail = "/diagnostics/error_context.cpp";
  if (self.size() <= tail.size() || self.compare(self.size() - tail.size(), tail.size(), tail) != 0) return {};
  return self.substr(0, self.size() - tail.size());
}

const NameSet* listed_in(const DiagnosticContract& contract, std::string_view field) noexcept {
  return contract.diagnostic_enum(field);
}

// Accumulates the result of one walk. walk moves the arrays out at its end, so an instance serves
// a single call, and the referenced contract must outlive it.
struct ChainWalk {
  explicit ChainWalk(const DiagnosticContract& walked_contract) : contract(walked_contract) {}

  const DiagnosticContract& contract;
  Json causes = Json::array();
  Json frames = Json::array();
  Json facts = Json::object();
  std::vector<const void*> visited;

  // Records one error; answers the next error of the chain, or null.
  std::exception_ptr visit(const std::exception& error) {
    const char* type = error_kind_of(error);
    const auto* details = dynamic_cast<const ErrorDiagnostics*>(&error);

    Json* cause = nullptr;
    if (contract.error_types.contains(std::string_view(type))) {
      std::string code = "unexpected_error";
      if (details != nullptr) {
        const auto own = details->diagnostic_code();
        if (own && contract.codes.contains(*own)) code = *own;
      }
      causes.push_back(Json{{"type", type}, {"code", code}});
      // The pointer stays valid because nothing else is appended to causes during this visit.
      cause = &causes.back();
    }

    if (details != nullptr) {
      const auto category = details->diagnostic_validation_category();
      const NameSet* categories = listed_in(contract, "validation_category");
      if (category && categories != nullptr && categories->contains(*category)) {
        if (cause != nullptr) (*cause)["code"] = "invalid_request";
        // The first error with a listed category fixes the facts; later ones change only the code
        // of their own cause.
        if (facts.empty()) {
          const auto operation = details->diagnostic_operation();
          facts["category"] = "validation";
          facts["code"] = "invalid_request";
          facts["validation_category"] = *category;
          facts["operation"] = operation && contract.operations.contains(*operation) ? *operation : "unknown";
        }
      }
      add_frames(*details);
    }

    const auto* nested = dynamic_cast<const std::nested_exception*>(&error);
    return nested != nullptr ? nested->nested_ptr() : nullptr;
  }

  void add_frames(const ErrorDiagnostics& details) {
    const std::string_view root = application_source_root();
    if (root.empty()) return;
    const std::size_t count = details.trace_frame_count();
    const std::size_t first = count > MAX_FRAMES ? count - MAX_FRAMES : 0;
    for (std::size_t i = first; i < count && frames.size() < MAX_FRAMES; ++i) {
      const TraceFrame& frame = details.trace_frame(i);
      if (frame.line < 1) continue;
      const auto path = relative_source_path(frame.file, root);
      if (!path || !contract.source_paths.contains(*path)) continue;
      frames.push_back(Json{{"path", *path}, {"line", frame.line}, {"column", 0}});
    }
  }

  Json walk(std::exception_ptr error) {
    std::exception_ptr current = std::move(error);
    while (current && visited.size() < MAX_CHAIN) {
      std::exception_ptr next;
      try {
        std::rethrow_exception(current);
      } catch (const std::exception& caught) {
        const void* identity = &caught;
        bool seen = false;
        for (const void* earlier : visited) seen = seen || earlier == identity;
        if (seen) break;
        visited.push_back(identity);
        // An exception from visit starts inside this handler, so the catch (...) below does not
        // take it; it leaves walk and becomes the empty context.
        next = visit(caught);
      } catch (...) {
        // Not one of ours nor a standard error: nothing about it can be told.
        break;
      }
      current = std::move(next);
    }
    Json result = Json::object();
    result["causes"] = std::move(causes);
    result["frames"] = std::move(frames);
    for (auto& [name, value] : facts.items()) result[name] = value;
    return result;
  }
};

Json empty_context() noexcept {
  try {
    return Json{{"causes", Json::array()}, {"frames", Json::array()}};
  } catch (...) {
    return Json();
  }
}

}  // namespace

ErrorDiagnostics::ErrorDiagnostics(std::source_location raised_at) noexcept {
  frames_[0] = TraceFrame{raised_at.file_name(), raised_at.line()};
  count_ = 1;
}

void ErrorDiagnostics::add_outer_frame(std::source_location where) noexcept {
  add_outer_frame(TraceFrame{where.file_name(), where.line()});
}

void ErrorDiagnostics::add_outer_frame(TraceFrame frame) noexcept {
  if (count_ == MAX_TRACE_FRAMES) return;  // only the innermost frames are kept
  // Shifts from the back so that no frame is overwritten before it is copied; the raise site stays
  // last.
  for (std::size_t i = count_; i > 0; --i) frames_[i] = frames_[i - 1];
  frames_[0] = frame;
  ++count_;
}

std::string_view application_source_root() noexcept {
  // Computed once, on first use. The returned view points into this static string, and a failure
  // is remembered as an empty root.
  static const std::string root = [] {
    try {
      return compute_source_root();
    } catch (...) {
      return std::string();
    }
  }();
  return root;
}

std::optional<std::string> relative_source_path(std::string_view file, std::string_view root) {
  if (file.empty() || root.empty()) return std::nullopt;
  const std::string base = normalised(root);
  const std::string path = normalised(file);
  // With base "/w/src", "/w/src/jobs/a.cpp" passes and gives "jobs/a", but "/w/srcs/a.cpp" fails
  // because the character after the base is not "/".
  if (base.empty() || path.size() <= base.size() + 1 || path.compare(0, base.size(), base) != 0 ||
      (base != "/" && path[base.size()] != '/')) {
    return std::nullopt;
  }
  std::string relative = path.substr(base == "/" ? 1 : base.size() + 1);
  // Possible with a relative root: base ".." and path "../../x/a.cpp" leave "../x/a.cpp", which
  // lies outside the root.
  if (relative.starts_with("../")) return std::nullopt;
  const auto slash = relative.rfind('/');
  const auto dot = relative.rfind('.');
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash + 1)) relative.resize(dot);
  return relative;
}

Json automatic_exception_context(std::exception_ptr error, const DiagnosticContract& contract) noexcept {
  try {
    // A null error skips the loop and gives empty causes and frames.
    return ChainWalk(contract).walk(std::move(error));
  } catch (...) {
    return empty_context();
  }
}

Json automatic_exception_context(std::exception_ptr error) noexcept {
  return automatic_exception_context(std::move(error), *packaged_diagnostic_contract());
}

}  // namespace tessary::diagnostics
