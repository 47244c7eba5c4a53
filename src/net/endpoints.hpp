// endpoints.hpp — where the outside services live and how they are reached.
//
// Every outside origin the program talks to is compiled in (`Origins`). The
// one way to change them, or to reach them somewhere else, is a value a
// caller builds: the application's options or a test. Settings and the
// environment never redirect a request carrying a key, with one exception:
// the model hub, whose address a user may point at a mirror
// (MODEL_HUB_ENDPOINT_VARIABLE, read by the caller and handed to
// `compiled_in`): every file taken from it is checked against its pinned
// size and digest, so a mirror can withhold a model but never change one.
//
// Besides the origins an `Endpoints` holds the trust store (a CA file; empty
// means the system's) and a connect-to map that sends a host and port to
// another address without changing the name the TLS handshake checks — how
// tests reach their loopback fakes under the real host names. Plain HTTP is
// spoken only to a loopback host and only when `allow_loopback_http` says so;
// everything else is HTTPS.
//
// A plain value: copy it freely, read it from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessary::net {

// The compiled-in origins ("https://host", no trailing "/").
struct Origins {
  std::string fal_queue = "https://queue.fal.run";
  std::string fal_run = "https://fal.run";
  std::string fal_rest = "https://rest.alpha.fal.ai";
  std::string openai = "https://api.openai.com";
  std::string gemini = "https://generativelanguage.googleapis.com";
  std::string anthropic = "https://api.anthropic.com";
  std::string recraft = "https://external.api.recraft.ai";
  std::string magnific = "https://api.magnific.com";
  std::string krea = "https://api.krea.ai";
  std::string byteplus = "https://ark.ap-southeast.bytepluses.com";
  std::string model_hub = "https://huggingface.co";
  // GitHub's large-file media host: model files a repository keeps in Git
  // LFS (the face detector) are fetched from here, pinned like the hub's.
  std::string github_media = "https://media.githubusercontent.com";
  // fal's media delivery host: generated files are fetched from here only.
  std::string fal_media = "https://v3.fal.media";
  // Weave's media host: images pasted from a Weave workspace are fetched
  // from here only.
  std::string weave_media = "https://media.weave.ai";
};

// The product's account service and what its contract fixes. Build options
// (TESSARY_KIV_ACCOUNT_ORIGIN and its siblings in net/CMakeLists.txt), empty
// unless a release build sets them; with no account origin the account client
// sends nothing at all.
struct AccountService {
  // "https://host" of the account service API and of the product website.
  std::string origin;
  std::string website_origin;
  // The cloud blob store managed inputs are uploaded to: a host suffix
  // beginning with "." (its sub-domains only) and its upload-API host.
  std::string blob_host_suffix;
  std::string blob_upload_host;
  // The fixed prefixes of refresh tokens and device codes (seven ASCII
  // characters ending in "_").
  std::string refresh_token_prefix;
  std::string device_code_prefix;

  bool configured() const noexcept { return !origin.empty(); }
};

// Connections to `host`:`port` go to `address`:`to_port` instead; the TLS
// handshake still checks the certificate against `host`.
struct ConnectTo {
  std::string host;
  int port = 443;
  std::string address = "127.0.0.1";
  int to_port = 443;
};

// The environment variable that names a model hub mirror.
inline constexpr std::string_view MODEL_HUB_ENDPOINT_VARIABLE = "KIV_MODEL_HUB_ENDPOINT";

struct Endpoints {
  Origins origins;
  // Empty in a default value; `compiled_in` fills it from the build.
  AccountService account;
  // A PEM file of the certificate authorities trusted; empty: the system's.
  std::filesystem::path ca_file;
  std::vector<ConnectTo> connect_to;
  // Plain http:// addresses are allowed for loopback hosts (127.0.0.1,
  // localhost, [::1]); never for any other host.
  bool allow_loopback_http = false;
  // The hosts Local Upscale model files are fetched from: the code host of
  // the model source, its raw-file host and the two hosts its downloads
  // redirect to. Every model file is checked against its pinned size and
  // digest as well.
  std::vector<std::string> model_source_hosts = {"github.com", "raw.githubusercontent.com",
                                                 "objects.githubusercontent.com", "media.githubusercontent.com"};

  // The compiled-in endpoints. `model_hub` replaces the model hub's origin
  // when it is an https:// origin, or an http:// origin on a loopback host
  // (a local mirror); a path after the host is kept, a trailing "/" dropped;
  // anything else is ignored. Only the model hub's own client speaks plain
  // HTTP to such a mirror; `allow_loopback_http` stays as it is.
  static Endpoints compiled_in(const std::optional<std::string>& model_hub = std::nullopt);

  // Whether `host` (lower-case, IPv6 in brackets or not) is a loopback name.
  static bool is_loopback_host(std::string_view host);
};

}  // namespace tessary::net
