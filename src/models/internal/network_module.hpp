// network_module.hpp — the local networks behind a narrow interface, in a
// module of their own that is opened on first use.
//
// The networks compute on libtorch, whose ~150 shared libraries and static
// operator registration cost every process a second of CPU at start. So
// nothing the program links includes or calls libtorch: the networks, their
// weight readers and libtorch's thread settings live in the module
// "libtessary_local_networks.so", which `network_module()` opens with dlopen
// the first time a local network is needed, once for the process, and never
// closes. The module is looked for in exactly one place, beside the running
// program (the folder of /proc/self/exe): never the working directory, an
// environment variable or anything a request names, so no outside input
// chooses the code that runs.
//
// A module that is missing or cannot be opened makes each call that needs it
// throw `RuntimeError` with the reason; nothing else in the program depends
// on it.
//
// The interface passes only standard and OpenCV types, so this header
// includes nothing of libtorch. Exceptions cross it as they are (the module
// is built by the same compiler against the same libraries): the library's
// own error kinds, `std::bad_alloc`; libtorch's own errors are translated
// into `RuntimeError` inside the module.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <opencv2/core/mat.hpp>

#include "models/inference_threads.hpp"

namespace tessary::models {

// One loaded network, frozen for inference; shared by many threads.
class LocalNetwork {
 public:
  virtual ~LocalNetwork() = default;
  // One forward pass of a CV_32FC3 image (channels in the network's order)
  // into a CV_32FC1 plane of the network's output size: the subject
  // network's mask probabilities, the depth network's relative depth, the
  // line-art generator's lines from 0 (ink) to 255 (paper). Passes take
  // turns, one at a time in the process.
  virtual cv::Mat run(const cv::Mat& image) const = 0;
};

// What the module offers: plain loads and libtorch's thread settings.
class LocalNetworkModule {
 public:
  // libtorch's own intra-op default (one per physical core).
  virtual int default_intra_op_threads() const = 0;
  // Applies the counts to libtorch and OpenBLAS; `first` also keeps
  // libtorch's inter-op pool from ever starting.
  virtual void apply_threads(const InferenceThreads& threads, bool first) const = 0;
  // The subject network of `variant` ("fast" or the high architecture)
  // filled strictly from a safetensors file.
  virtual std::unique_ptr<LocalNetwork> load_subject(std::string_view variant,
                                                     const std::filesystem::path& weights) const = 0;
  // Depth Anything V2 of a snapshot folder (config.json, model.safetensors).
  virtual std::unique_ptr<LocalNetwork> load_depth(const std::filesystem::path& snapshot) const = 0;
  // The line-art generator of a checkpoint file.
  virtual std::unique_ptr<LocalNetwork> load_lineart(const std::filesystem::path& checkpoint) const = 0;
  // The tensor runtime's version text ("2.1.2").
  virtual std::string runtime_version() const = 0;
  // A one-element 32-bit float zero tensor made on the CPU, read back.
  virtual float cpu_zero_tensor() const = 0;

 protected:
  ~LocalNetworkModule() = default;
};

// The module's file name, and the one C symbol it exports: a function that
// answers the module's table, which lives as long as the process.
inline constexpr std::string_view NETWORK_MODULE_FILE = "libtessary_local_networks.so";
inline constexpr const char* NETWORK_MODULE_ENTRY = "tessary_local_network_module";
using NetworkModuleEntry = const LocalNetworkModule* (*)();

// Where the module must be: beside the running program.
std::filesystem::path network_module_path();

// The module beside the program, opened on the first call; a failed open is
// remembered and answered again (as the same `RuntimeError`) to every later
// call.
const LocalNetworkModule& network_module();

// Opens the module at `file` (dlopen keeps one copy of a file however often
// it is opened); throws `RuntimeError` naming the file and the reason when it
// is missing, is no loadable library, or lacks the entry. The program calls
// it only with `network_module_path()`.
const LocalNetworkModule& open_network_module(const std::filesystem::path& file);

}  // namespace tessary::models
