// The streaming multipart reader: every framing read the same whatever the
// pieces it arrives in, each cap at its limit and one past, and damaged
// bodies refused with its own error, never a crash.
#include "server/multipart_reader.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/byte_mutations.hpp"

namespace tessary::server {
namespace {

// What the reader handed on, written out as one text to compare.
struct Seen {
  std::string log;
  // The callbacks hold `this`, so a Seen must outlive its reader and must not move meanwhile. A
  // missing file name or type is written "-" and an empty one as nothing, so "[f|-|-]" and
  // "[f||-]" are different results. Data is appended without separators, so the number of pieces
  // it came in does not show in the log.
  MultipartReader::Handler handler() {
    return {
        .begin =
            [this](const MultipartPart& part) {
              log += "[" + part.name + "|" + part.filename.value_or("-") + "|" + part.content_type.value_or("-") + "]";
            },
        .data = [this](std::string_view bytes) { log.append(bytes); },
        .end = [this] { log += "<end>"; },
    };
  }
};

// Reads `body` in the given pieces; the log, or "error <status>".
std::string read_in_pieces(const std::string& body, const std::vector<std::size_t>& cuts, MultipartLimits limits = {}) {
  Seen seen;
  try {
    MultipartReader reader("XyZ", limits, seen.handler());
    std::size_t from = 0;
    // Cuts are offsets into the body, rising and no larger than its size, since a falling one
    // would wrap `cut - from`. For ten bytes, cuts 3 and 7 feed bytes 0-2, 3-6 and 7-9. A cut at 0
    // or at the end feeds an empty piece, which the reader has to accept.
    for (const std::size_t cut : cuts) {
      reader.feed(std::string_view(body).substr(from, cut - from));
      from = cut;
    }
    reader.feed(std::string_view(body).substr(from));
    // A body that stops inside a part is still a valid beginning, so only finish() can tell that
    // its closing delimiter is missing.
    reader.finish();
  } catch (const MultipartError& error) {
    // What was logged before the error is dropped, because how much was handed on may depend on
    // the cuts. Any exception of another type passes through and fails the test.
    return "error " + std::to_string(error.status_code());
  }
  return seen.log;
}

struct Framing {
  const char* label;
  std::string body;
  std::string expected;  // the log, or "error <status>"
};

// Every refusal in this table is a 422; going past a cap is 413 and is tested apart. The line
// break before a delimiter belongs to the delimiter, so "PNGDATA\r\n--XyZ" yields just "PNGDATA".
// In the lookalike case the first "--XyZ" is data because the break before it already closed the
// headers. Keep two accepted bodies at the front: the damaged-body test takes its input from the
// first two entries.
std::vector<Framing> framings() {
  return {
      {"one file",
       "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.png\"\r\n"
       "Content-Type: image/png\r\n\r\nPNGDATA\r\n--XyZ--\r\n",
       "[file|a.png|image/png]PNGDATA<end>"},
      {"field then file, preamble and epilogue",
       "preamble text\r\n--XyZ\r\nContent-Disposition: form-data; name=quality\r\n\r\nmaster\r\n--XyZ\r\n"
       "content-disposition: FORM-DATA; filename=\"x.webm\"; name=\"file\"\r\n\r\nab\r\n--XyZ--epilogue",
       "[quality|-|-]master<end>[file|x.webm|-]ab<end>"},
      {"a part without header lines", "--XyZ\r\n\r\nbody\r\n--XyZ--", "error 422"},
      {"padding after a delimiter", "--XyZ  \t\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--XyZ--",
       "[a|-|-]1<end>"},
      {"backslashes and a semicolon in a file name, as browsers send them",
       "--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"C:\\d\\a;b%22.txt\"\r\n\r\nz\r\n--XyZ--",
       "[f|C:\\d\\a;b%22.txt|-]z<end>"},
      {"an empty file name", "--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"\"\r\n\r\n\r\n--XyZ--",
       "[f||-]<end>"},
      {"data that looks like the delimiter",
       "--XyZ\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\n--XyZ\r\n-XyZ\r\n--Xy\r\n--XyZ--",
       "[f|-|-]--XyZ\r\n-XyZ\r\n--Xy<end>"},
      {"no closing delimiter", "--XyZ\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\nabc", "error 422"},
      {"only the closing delimiter", "--XyZ--\r\n", "error 422"},
      {"nothing at all", "", "error 422"},
      {"no Content-Disposition", "--XyZ\r\nContent-Type: text/plain\r\n\r\nabc\r\n--XyZ--", "error 422"},
      {"Content-Disposition without a name", "--XyZ\r\nContent-Disposition: form-data\r\n\r\nabc\r\n--XyZ--",
       "error 422"},
      {"another disposition", "--XyZ\r\nContent-Disposition: attachment; name=\"a\"\r\n\r\nabc\r\n--XyZ--",
       "error 422"},
      {"two dispositions",
       "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\nContent-Disposition: form-data; name=\"b\"\r\n\r\n"
       "x\r\n--XyZ--",
       "error 422"},
      {"an unclosed quote", "--XyZ\r\nContent-Disposition: form-data; name=\"a\r\n\r\nabc\r\n--XyZ--", "error 422"},
      {"a header line without a colon", "--XyZ\r\nContent-Disposition: form-data; name=a\r\nbroken\r\n\r\nx\r\n--XyZ--",
       "error 422"},
      {"a longer boundary after the delimiter", "--XyZW\r\nContent-Disposition: form-data; name=a\r\n\r\nx\r\n--XyZ--",
       "error 422"},
      {"line feeds without carriage returns", "--XyZ\nContent-Disposition: form-data; name=a\n\nx\n--XyZ--\n",
       "error 422"},
  };
}

TEST(MultipartReader, ReadsEveryFramingAlikeWhereverThePiecesAreCut) {
  for (const auto& framing : framings()) {
    SCOPED_TRACE(framing.label);
    EXPECT_EQ(read_in_pieces(framing.body, {}), framing.expected);
    // Runs up to and including the size, so the first or the last piece is empty once each. ASSERT
    // stops at the first bad cut instead of reporting one failure per offset.
    for (std::size_t cut = 0; cut <= framing.body.size(); ++cut) {
      ASSERT_EQ(read_in_pieces(framing.body, {cut}), framing.expected) << "cut at " << cut;
    }
    std::vector<std::size_t> every_byte;
    // Cuts at 1 to size - 1 feed single bytes. Counting up from 1 also suits the empty body, where
    // the loop does not run and no size - 1 can wrap.
    for (std::size_t at = 1; at < framing.body.size(); ++at) every_byte.push_back(at);
    EXPECT_EQ(read_in_pieces(framing.body, every_byte), framing.expected);
  }
}

// Each part's closing line break is also the start of the next delimiter, so the parts can simply
// be joined. Zero parts leave only the closing delimiter.
std::string parts_body(std::size_t parts) {
  std::string body;
  for (std::size_t i = 0; i < parts; ++i) body += "--XyZ\r\nContent-Disposition: form-data; name=\"p\"\r\n\r\nv\r\n";
  return body + "--XyZ--";
}

TEST(MultipartReader, ChecksEachCapAtItsLimitAndOnePast) {
  const MultipartLimits limits{.max_parts = 4, .max_header_bytes = 64, .max_field_bytes = 8};
  // The cap is inclusive: four parts pass with max_parts = 4 and the fifth is refused.
  EXPECT_NE(read_in_pieces(parts_body(4), {}, limits), "error 413");
  EXPECT_EQ(read_in_pieces(parts_body(5), {}, limits), "error 413");
  // 1,000 parts against the default cap: refused, and no more is parsed.
  EXPECT_EQ(read_in_pieces(parts_body(1000), {}), "error 413");

  // A header block of exactly 64 bytes (its blank line included), and one more.
  const auto with_header = [](std::size_t block) {
    std::string line = "Content-Disposition: form-data; name=\"a\"";
    // Pads the header to the wanted size. The line has 40 bytes, the two line breaks that end the
    // block take 4, and the text around the padding takes 6, so a block of 64 needs 14 letters and
    // one of 65 needs 15. A block under 50 would wrap the subtraction.
    line += "; x=\"" + std::string(block - line.size() - 4 - 6, 'h') + "\"";
    return "--XyZ\r\n" + line + "\r\n\r\nv\r\n--XyZ--";
  };
  EXPECT_EQ(read_in_pieces(with_header(64), {}, limits), "[a|-|-]v<end>");
  EXPECT_EQ(read_in_pieces(with_header(65), {}, limits), "error 413");
  // A header block that never ends is refused once it passes the cap, not
  // kept waiting for its end.
  Seen seen;
  MultipartReader endless("XyZ", limits, seen.handler());
  // These 40 header bytes are within the cap of 64, so this call must not throw. The next 64 bring
  // the block to 104 with no blank line, and feed() itself has to refuse them without waiting for
  // finish().
  endless.feed("--XyZ\r\nContent-Disposition: form-data; name=\"a\"");
  EXPECT_THROW(endless.feed(std::string(64, 'h')), MultipartError);
}

TEST(MultipartReader, BoundaryComesFromAFormDataContentTypeOnly) {
  struct Case {
    std::string content_type;
    std::string boundary;  // empty: refused
  };
  // Accepted: type and parameter names in any case, other parameters before the boundary, a quoted
  // boundary with inner spaces, and 70 characters. Refused: 71 characters, an empty or missing
  // boundary, a trailing space, a control character, and any type other than multipart/form-data.
  const std::vector<Case> cases = {
      {"multipart/form-data; boundary=XyZ", "XyZ"},
      {"Multipart/Form-Data ; charset=utf-8; BOUNDARY=\"a b'()+_,-./:=?\"", "a b'()+_,-./:=?"},
      {"multipart/form-data; boundary=" + std::string(70, 'b'), std::string(70, 'b')},
      {"multipart/form-data; boundary=" + std::string(71, 'b'), ""},
      {"multipart/form-data", ""},
      {"multipart/form-data; boundary=", ""},
      {"multipart/form-data; boundary=\"trailing \"", ""},
      {"multipart/form-data; boundary=a\x01b", ""},
      {"multipart/mixed; boundary=XyZ", ""},
      {"text/plain; boundary=XyZ", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content_type);
    if (c.boundary.empty()) {
      try {
        // Only the throw matters here, so the result is dropped. A try block is used because the
        // status has to be checked as well as the type.
        multipart_boundary(c.content_type);
        ADD_FAILURE() << "accepted";
      } catch (const MultipartError& error) {
        EXPECT_EQ(error.status_code(), 422);
      }
    } else {
      EXPECT_EQ(multipart_boundary(c.content_type), c.boundary);
    }
  }
}

TEST(MultipartReader, FormKeepsFieldsWithinTheirCapAndStreamsFiles) {
  const auto form_request = [](std::string body) {
    HttpRequest request;
    request.headers = {{"Content-Type", "multipart/form-data; boundary=XyZ"}};
    request.set_body(std::move(body));
    return request;
  };
  // At 3000 bytes the file is far past the field cap of 16 used below, which shows that the cap
  // holds for fields and not for files.
  const std::string file_part = "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"f.bin\"\r\n\r\n" +
                                std::string(3000, 'z') + "\r\n";
  const auto field_part = [](std::size_t size) {
    return "--XyZ\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\n" + std::string(size, 'n') + "\r\n";
  };
  const MultipartLimits limits{.max_parts = 4, .max_header_bytes = 256, .max_field_bytes = 16};

  HttpRequest at_cap = form_request(field_part(16) + file_part + "--XyZ--\r\n");
  std::string file_bytes;
  int files_ended = 0;
  // The callback is asked for a sink when a file part begins. Its data may come in several pieces,
  // so they are appended, and the counter shows that the end is reported exactly once. The sinks
  // refer to the locals above, which must therefore outlive this call.
  const MultipartForm form = read_multipart_form(at_cap, 1 << 20, limits, [&](const MultipartPart& part) {
    EXPECT_EQ(part.filename, "f.bin");
    return MultipartFileSink{.data = [&](std::string_view bytes) { file_bytes.append(bytes); },
                             .end = [&] { ++files_ended; }};
  });
  EXPECT_EQ(form.fields.at("note"), std::string(16, 'n'));
  EXPECT_EQ(file_bytes, std::string(3000, 'z'));
  EXPECT_EQ(files_ended, 1);

  // One byte past the cap of 16. The field has to be refused as a whole, not kept cut short.
  HttpRequest past_cap = form_request(field_part(17) + "--XyZ--\r\n");
  try {
    read_multipart_form(past_cap, 1 << 20, limits, [](const MultipartPart&) { return MultipartFileSink{}; });
    ADD_FAILURE() << "a field past its cap was kept";
  } catch (const MultipartError& error) {
    EXPECT_EQ(error.status_code(), 413);
  }

  HttpRequest text = form_request("x");
  // Replaces the multipart header set by the helper, so the request is refused for its type.
  text.headers = {{"Content-Type", "text/plain"}};
  EXPECT_THROW(read_multipart_form(text, 1 << 20, limits, [](const MultipartPart&) { return MultipartFileSink{}; }),
               MultipartError);
}

TEST(MultipartReader, DamagedBodiesAreReadOrRefusedNeverCrash) {
  test::ByteMutations mutations;
  const std::vector<Framing> all = framings();
  // Both undamaged bodies fit within these caps, so a refusal comes from the damage.
  const MultipartLimits limits{.max_parts = 8, .max_header_bytes = 256, .max_field_bytes = 64};
  for (int i = 0; i < 10000; ++i) {
    // Even rounds damage the first framing and odd rounds the second.
    const std::string& valid = all[static_cast<std::size_t>(i) % 2].body;
    const std::string damaged = mutations.mutated(valid);
    // The + 1 allows a cut at the very end and keeps the divisor above zero when the damage left
    // an empty body.
    const std::size_t cut = mutations.next() % (damaged.size() + 1);
    // Nobody knows the right result for a damaged body, so the test compares two readings of it,
    // one cut and one whole.
    const std::string outcome = read_in_pieces(damaged, {cut}, limits);
    // Read or refused, and the same however the pieces were cut.
    ASSERT_EQ(outcome, read_in_pieces(damaged, {}, limits)) << "input " << i;
  }
}

}  // namespace
}  // namespace tessary::server
