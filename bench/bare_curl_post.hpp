// bare_curl_post.hpp — the anchor the paid-request benchmarks measure
// against: one exchange made with bare libcurl and the options the sent-once
// POST uses (a fresh connection never reused, HTTP/1.1, an empty Expect, the
// 300 s time-out, a 256 KiB buffer), sent to a loopback fake under the
// compiled-in host names through the same connect-to map and trust store.
//
// With neither a JSON body nor form parts it is a GET. Any failure aborts:
// an anchor that did not run must never print a ratio.
#pragma once

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <curl/curl.h>

#include "net/endpoints.hpp"

namespace tessary::bench {

struct BareFilePart {
  std::string name;
  std::string filename;
  std::string content_type;
  const std::string* data = nullptr;
};

struct BareRequest {
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  const std::string* json = nullptr;
  // A multipart form when either is not empty: the fields, then the files.
  std::vector<std::pair<std::string, std::string>> fields{};
  std::vector<BareFilePart> files{};
};

inline std::size_t bare_append(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// The CURLOPT_CONNECT_TO list that sends each mapped host to its loopback fake.
inline curl_slist* bare_connect_to(const net::Endpoints& endpoints) {
  curl_slist* connect_to = nullptr;
  for (const auto& entry : endpoints.connect_to) {
    connect_to = curl_slist_append(connect_to, (entry.host + ":" + std::to_string(entry.port) + ":" + entry.address +
                                                ":" + std::to_string(entry.to_port))
                                                   .c_str());
  }
  return connect_to;
}

// The answer's body.
inline std::string bare_curl_exchange(const net::Endpoints& endpoints, const BareRequest& request) {
  CURL* curl = curl_easy_init();
  std::string body;
  curl_slist* connect_to = bare_connect_to(endpoints);
  curl_slist* headers = curl_slist_append(nullptr, "Expect:");
  for (const auto& header : request.headers) headers = curl_slist_append(headers, header.c_str());
  if (request.json != nullptr) headers = curl_slist_append(headers, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  if (!endpoints.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, endpoints.ca_file.c_str());
  curl_easy_setopt(curl, CURLOPT_CONNECT_TO, connect_to);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 300000L);
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 256L * 1024L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &bare_append);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_mime* mime = nullptr;
  if (!request.fields.empty() || !request.files.empty()) {
    mime = curl_mime_init(curl);
    for (const auto& [name, value] : request.fields) {
      curl_mimepart* field = curl_mime_addpart(mime);
      curl_mime_name(field, name.c_str());
      curl_mime_data(field, value.data(), value.size());
    }
    for (const auto& file : request.files) {
      curl_mimepart* part = curl_mime_addpart(mime);
      curl_mime_name(part, file.name.c_str());
      curl_mime_filename(part, file.filename.c_str());
      curl_mime_type(part, file.content_type.c_str());
      curl_mime_data(part, file.data->data(), file.data->size());
    }
    curl_easy_setopt(curl, CURLOPT_MIMEPOST, mime);
  } else if (request.json != nullptr) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.json->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.json->size()));
  }
  if (curl_easy_perform(curl) != CURLE_OK) std::abort();
  curl_mime_free(mime);
  curl_slist_free_all(headers);
  curl_slist_free_all(connect_to);
  curl_easy_cleanup(curl);
  return body;
}

}  // namespace tessary::bench
