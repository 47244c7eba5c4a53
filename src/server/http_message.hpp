// http_message.hpp — one HTTP request and its answer, as our layers see them.
//
// The HTTP server (http_server.hpp) turns each request it reads into an
// `HttpRequest`, runs the application's layers and router on it, and writes
// the `HttpResponse` they return. Neither type knows the socket library, so
// layers, routes and tests are written against these alone.
//
// A request body is read only when a route asks for it (`body()`), through a
// reader the server installs: the body cap, the refusal of request content
// encodings and the framing checks happen there and surface as `HTTPError`s.
// Header names are compared without regard to case; `headers` keeps every
// header as received, duplicates included, so security checks can tell one
// header from two.
//
// A request and its answer belong to the one worker thread that handles them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessary::server {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The largest piece a streamed request body is handed on in.
inline constexpr std::size_t BODY_PIECE_BYTES = std::size_t{1} << 20;

// True when `a` and `b` are equal ignoring ASCII case.
bool header_name_equal(std::string_view a, std::string_view b) noexcept;

struct HttpRequest {
  std::string method;  // upper case as sent: "GET", "POST", ...
  std::string path;    // the target's path, percent-encoded as sent
  std::string query;   // the target's query text without "?", as sent
  HeaderList headers;  // every header, in arrival order
  // The peer address of the connection, from the socket itself; empty when
  // the server reports none.
  std::string client_address;

  // Set by the router: the template of the matched route (empty when none
  // matched or the match is a mount) and its decoded path parameters.
  std::string route_template;
  std::map<std::string, std::string> path_params;
  // Set by the request-diagnostics layer; empty before it ran.
  std::string diagnostic_request_id;

  // Reads the whole body (once; later calls return the same bytes). Throws
  // HTTPError 413 past the body cap and 415 for a request content encoding.
  // `max_bytes` lowers the cap for a route with a smaller limit: reading
  // stops as soon as more has arrived (chunked bodies too) and answers 413.
  // The bytes live as long as the request.
  std::string_view body(std::uint64_t max_bytes = UINT64_MAX);
  // True once the body was read (or there was none to read).
  bool body_consumed() const noexcept { return body_.has_value(); }
  // A body's bytes and what keeps them alive (null for no bytes).
  struct Body {
    std::string_view bytes;
    std::shared_ptr<const void> owner;
  };
  // Installed by the server, given the route's cap; tests may install their
  // own or set the body.
  std::function<Body(std::uint64_t max_bytes)> body_reader;
  void set_body(std::string bytes);

  // Reads the body in pieces of at most `BODY_PIECE_BYTES`, handing each to
  // `sink` as it arrives and keeping none of it, for bodies too large to
  // hold (uploads). Throws HTTPError 413 once more than `max_bytes` has
  // arrived (a declared length past it before any byte is read), 400 when
  // the body breaks off and 415 for a request content encoding. A read that
  // fails, or a sink that throws, leaves the rest of the body unread, and the
  // connection closes after the answer. Once per request, instead of `body`.
  using BodySink = std::function<void(std::string_view piece)>;
  void read_body_stream(std::uint64_t max_bytes, const BodySink& sink);
  // Installed by the server; absent (tests), the body is read whole and
  // handed on in pieces.
  std::function<void(std::uint64_t max_bytes, const BodySink& sink)> body_stream_reader;
  // Installed by the server: false once the client has gone away or the
  // server is stopping, for a route whose work outlasts its interest.
  // Absent (tests): always connected.
  std::function<bool()> client_connected;
  bool connected() const { return !client_connected || client_connected(); }

  // The value of the first header named `name`, if any.
  std::optional<std::string_view> header(std::string_view name) const;
  // How many headers are named `name`.
  std::size_t header_count(std::string_view name) const;

 private:
  std::optional<Body> body_;
};

// A body written in pieces, for files: `length` bytes in total, produced by
// `read`, which is called with the offset reached and the room left and
// hands `write` the next piece; it returns false to abort the answer.
struct StreamedBody {
  using Write = std::function<bool(const char* data, std::size_t size)>;
  std::uint64_t length = 0;
  std::function<bool(std::uint64_t offset, std::uint64_t room, const Write& write)> read;
};

// A body of unknown length sent in chunks as it comes about (an event
// stream). `produce` is called again and again with `write` and `connected`
// until it returns false, which ends the body. `connected` answers false
// once the client has gone away or the server is stopping; a producer that
// waits should ask it at each wake-up. `produce` must not throw.
struct OpenEndedBody {
  using Write = StreamedBody::Write;
  using Connected = std::function<bool()>;
  std::function<bool(const Write& write, const Connected& connected)> produce;
};

struct HttpResponse {
  int status = 200;
  HeaderList headers;  // written in this order; Content-Type and Content-Length come from below
  std::string content_type;
  std::string body;
  std::optional<StreamedBody> stream;        // when set, `body` is ignored
  std::optional<OpenEndedBody> open_stream;  // when set, `body` and `stream` are ignored
  // Close the connection after this answer (set by the server when a request
  // body could not be drained).
  bool close_connection = false;
  // Called once, on the request's thread, after the last byte of the answer
  // (whatever its body kind) went out; never when writing it failed. An
  // observer's hook: it must not throw.
  std::function<void()> sent;

  bool has_header(std::string_view name) const;
  std::optional<std::string_view> header(std::string_view name) const;
  void set_header(std::string name, std::string value);  // replaces every header of that name
  void add_header(std::string name, std::string value);
  void remove_header(std::string_view name);
};

// An answer of `status` with a compact JSON text body.
HttpResponse json_response(int status, std::string json_text);

}  // namespace tessary::server
