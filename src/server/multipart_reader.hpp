// multipart_reader.hpp — a multipart/form-data body read as it arrives.
//
// `MultipartReader` is a push parser: the body is fed in pieces of any size
// (a delimiter, a header line or a CRLF may be split anywhere between two
// pieces) and each part is handed on as soon as its bytes are known, so a
// file part of gigabytes never lies in memory. What it keeps between pieces
// is bounded by the longest header block and the delimiter's length.
//
// Every cap is checked while reading, before more is kept: the number of
// parts, the bytes of one part's header block and the bytes of a text field
// (a part without a file name, which the form reader keeps in memory).
// A body that breaks a cap or the framing raises a `MultipartError` carrying
// the service's usual error answer (413 `form_too_large` for a cap, the
// request-shape failure 422 `invalid_request` for a wrong type or broken
// framing); raised while a request body streams, it leaves the rest unread
// and the server closes the connection after the answer.
//
// `read_multipart_form` reads a request's whole multipart body with one
// reader: text fields are collected, file parts go to the sink the caller
// opens for each. A reader belongs to the one thread that feeds it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "server/api_error.hpp"
#include "server/http_message.hpp"

namespace tessary::server {

// A refused multipart body: a request-shape failure (422 `invalid_request`)
// for another type or broken framing, 413 `form_too_large` past a cap.
class MultipartError : public APIError {
 public:
  enum class Reason { shape, too_large };
  MultipartError(Reason reason, const std::string& message)
      : APIError(reason == Reason::shape ? 422 : 413, reason == Reason::shape ? "invalid_request" : "form_too_large",
                 message) {}
  const char* kind() const noexcept override { return "MultipartError"; }
};

struct MultipartLimits {
  std::size_t max_parts = 16;
  // One part's header lines, up to and including their blank line.
  std::size_t max_header_bytes = 8 * 1024;
  // One text field's value.
  std::size_t max_field_bytes = 64 * 1024;
};

// What a part's headers say about it.
struct MultipartPart {
  std::string name;                     // the Content-Disposition `name`
  std::optional<std::string> filename;  // `filename`, when the part is a file
  std::optional<std::string> content_type;
};

// The boundary of a multipart/form-data Content-Type value; a shape
// MultipartError for another type or a missing or invalid boundary.
std::string multipart_boundary(std::string_view content_type);

class MultipartReader {
 public:
  struct Handler {
    std::function<void(const MultipartPart& part)> begin;
    std::function<void(std::string_view bytes)> data;
    std::function<void()> end;
  };

  MultipartReader(std::string_view boundary, MultipartLimits limits, Handler handler);

  // Parses `bytes`; the handler is called for what they complete.
  void feed(std::string_view bytes);
  // The body has ended: a shape MultipartError unless its closing delimiter came.
  void finish();

 private:
  enum class State { preamble, after_delimiter, headers, body, done };
  void parse();
  void read_headers(std::string_view block);

  std::string delimiter_;  // CRLF "--" boundary
  MultipartLimits limits_;
  Handler handler_;
  State state_ = State::preamble;
  std::string pending_;
  std::size_t parts_ = 0;
};

// A file part's receiver, opened per part by the caller.
struct MultipartFileSink {
  std::function<void(std::string_view bytes)> data;
  std::function<void()> end;  // the part is complete
};

struct MultipartForm {
  std::map<std::string, std::string> fields;  // the first value of each text field
};

// Reads `request`'s multipart/form-data body in streamed pieces (the body cap
// `max_body_bytes`): text fields go into the answer, each file part to
// `open_file(part)`, which may throw to refuse it. A part without a file
// name longer than `limits.max_field_bytes` is refused as too large.
MultipartForm read_multipart_form(HttpRequest& request, std::uint64_t max_body_bytes, MultipartLimits limits,
                                  const std::function<MultipartFileSink(const MultipartPart& part)>& open_file);

}  // namespace tessary::server
