#include "image_io/workflow_metadata.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/byte_encoding.hpp"
#include "core/canonical.hpp"
#include "exports/export_naming.hpp"
#include "exports/portable_media.hpp"
#include "image_io/image_decode.hpp"
#include "image_io/internal/image_codec_io.hpp"
#include "image_io/internal/image_file.hpp"
#include "image_io/internal/image_header_reader.hpp"

namespace tessary::image_io {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view XMP_PREFIX =
    "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">"
    "<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
    "<rdf:Description xmlns:tsary=\"";
constexpr std::string_view XMP_SUFFIX = "\"/></rdf:RDF></x:xmpmeta>";
constexpr std::string_view XMP_ATTRIBUTE = "tsary:Workflow=\"";

constexpr std::size_t PNG_KEYWORD_PROBE = 80;
constexpr std::uint32_t PNG_MAX_CHUNK_LENGTH = 0x7FFFFFFF;

[[noreturn]] void embedded_too_large() { throw ValueError(std::string(EMBEDDED_WORKFLOW_TOO_LARGE_MESSAGE)); }

std::uint32_t read_be32(const char* bytes) {
  const auto* b = reinterpret_cast<const unsigned char*>(bytes);
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}

std::uint32_t read_le32(const char* bytes) {
  const auto* b = reinterpret_cast<const unsigned char*>(bytes);
  return (std::uint32_t{b[3]} << 24) | (std::uint32_t{b[2]} << 16) | (std::uint32_t{b[1]} << 8) | b[0];
}

void append_be32(std::string& out, std::uint32_t value) {
  out.push_back(static_cast<char>((value >> 24) & 0xFF));
  out.push_back(static_cast<char>((value >> 16) & 0xFF));
  out.push_back(static_cast<char>((value >> 8) & 0xFF));
  out.push_back(static_cast<char>(value & 0xFF));
}

// Exactly `count` bytes at `offset`, or fewer when the file ends first. The
// count is a length the file declares, so the buffer is sized by what the
// file holds, never by the count alone.
std::string read_bytes(const ImageFile& file, std::uint64_t offset, std::size_t count) {
  const std::uint64_t available = offset < file.size() ? file.size() - offset : 0;
  std::string out(static_cast<std::size_t>(std::min<std::uint64_t>(count, available)), '\0');
  const long long got = file.read_at(offset, out.data(), out.size());
  if (got < 0) raise_os_error(errno, file.path());
  out.resize(static_cast<std::size_t>(got));
  return out;
}

// Appends the code point as UTF-8.
void append_utf8(std::string& out, char32_t code_point) {
  if (code_point < 0x80) {
    out.push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else if (code_point < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  }
}

bool is_ascii(std::string_view bytes) noexcept {
  return std::all_of(bytes.begin(), bytes.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::string latin1_to_utf8(std::string_view bytes) {
  if (is_ascii(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size());
  for (const char c : bytes) append_utf8(out, static_cast<unsigned char>(c));
  return out;
}

// The Latin-1 bytes of valid UTF-8 text, or nothing when a character lies
// above U+00FF.
std::optional<std::string> utf8_to_latin1(std::string_view text) {
  if (is_ascii(text)) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if ((c == 0xC2 || c == 0xC3) && i + 1 < text.size()) {
      out.push_back(static_cast<char>(((c & 0x1F) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3F)));
      ++i;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

std::string inflate_workflow(std::string_view stream, std::string_view damaged_message) {
  core::InflateResult result = core::zlib_decompress_capped(stream, MAX_EMBEDDED_WORKFLOW_BYTES);
  if (result.status == core::InflateStatus::too_large) embedded_too_large();
  if (result.status != core::InflateStatus::ok) throw ValueError(std::string(damaged_message));
  return std::move(result.bytes);
}

std::string checked_utf8(std::string text, std::string_view message) {
  if (!core::is_valid_utf8(text)) throw ValueError(std::string(message));
  return text;
}

// Replaces XML and HTML character references (&amp; &#38; &#x26; ...) in an
// attribute value. Unknown references stay as they are.
std::string unescape_xml(std::string_view text) {
  if (text.find('&') == std::string_view::npos) return std::string(text);
  static constexpr std::array<std::pair<std::string_view, char>, 5> NAMED = {
      {{"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}}};
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] != '&') {
      out.push_back(text[i++]);
      continue;
    }
    const std::size_t end = text.find(';', i + 1);
    if (end == std::string_view::npos || end - i > 12) {
      out.push_back(text[i++]);
      continue;
    }
    const std::string_view body = text.substr(i + 1, end - i - 1);
    bool replaced = false;
    if (body.size() > 1 && body[0] == '#') {
      const bool hex = body[1] == 'x' || body[1] == 'X';
      const std::string_view digits = body.substr(hex ? 2 : 1);
      char32_t value = 0;
      bool ok = !digits.empty();
      for (const char c : digits) {
        int digit = -1;
        if (c >= '0' && c <= '9')
          digit = c - '0';
        else if (hex && c >= 'a' && c <= 'f')
          digit = c - 'a' + 10;
        else if (hex && c >= 'A' && c <= 'F')
          digit = c - 'A' + 10;
        if (digit < 0 || value > 0x10FFFF) {
          ok = false;
          break;
        }
        value = value * (hex ? 16 : 10) + static_cast<char32_t>(digit);
      }
      if (ok) {
        if (value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) value = 0xFFFD;
        append_utf8(out, value);
        replaced = true;
      }
    } else {
      for (const auto& [name, character] : NAMED) {
        if (body == name) {
          out.push_back(character);
          replaced = true;
          break;
        }
      }
    }
    if (replaced) {
      i = end + 1;
    } else {
      out.push_back(text[i++]);
    }
  }
  return out;
}

core::Json parse_workflow_text(std::string_view text) {
  return core::parse_json(text, core::JsonLimits{MAX_EMBEDDED_WORKFLOW_BYTES, core::MAX_VALUE_DEPTH});
}

// --- PNG: the chunks are walked by their lengths, so the image data is never
// read, let alone inflated.
std::optional<std::string> png_workflow_text(const ImageFile& file) {
  static constexpr std::array<std::string_view, 3> TEXT_TYPES = {"tEXt", "zTXt", "iTXt"};
  std::optional<std::string> found;
  std::uint64_t offset = 8;
  const std::uint64_t size = file.size();
  while (offset + 8 <= size) {
    const std::string header = read_bytes(file, offset, 8);
    if (header.size() < 8) break;
    const std::uint32_t length = read_be32(header.data());
    if (length > PNG_MAX_CHUNK_LENGTH) throw RuntimeError("The PNG image cannot be read: a chunk length is invalid.");
    const std::string type = header.substr(4, 4);
    const std::uint64_t data_offset = offset + 8;
    if (std::find(TEXT_TYPES.begin(), TEXT_TYPES.end(), type) != TEXT_TYPES.end()) {
      const std::string probe = read_bytes(file, data_offset, std::min<std::size_t>(length, PNG_KEYWORD_PROBE));
      const std::size_t nul = probe.find('\0');
      if (nul != std::string::npos && std::string_view(probe).substr(0, nul) == WORKFLOW_PNG_KEYWORD) {
        // Beyond the text limit plus room for the keyword and header fields,
        // a chunk cannot hold a workflow the system accepts.
        if (length > MAX_METADATA_CHUNK_BYTES) embedded_too_large();
        std::string body = read_bytes(file, data_offset, std::size_t{length} + 4);
        if (body.size() < std::size_t{length} + 4) throw RuntimeError("The PNG image is truncated.");
        const std::uint32_t stored_crc = read_be32(body.data() + length);
        body.resize(length);
        const std::uint32_t crc = core::crc32_update(core::crc32_update(0, type), body);
        if (crc != stored_crc) throw ValueError("The embedded workflow chunk of the PNG image is damaged.");
        found = workflow_text_from_png_chunk(PngChunk{type, std::move(body)});
      }
    }
    if (type == "IEND") break;
    offset = data_offset + std::uint64_t{length} + 4;
  }
  return found;
}

// --- JPEG: marker segments up to the start of the scan.
std::optional<std::string> jpeg_xmp(const ImageFile& file) {
  std::uint64_t offset = 2;
  const std::uint64_t size = file.size();
  while (offset < size) {
    std::string marker = read_bytes(file, offset, 2);
    if (marker.size() < 2 || static_cast<unsigned char>(marker[0]) != 0xFF) {
      throw RuntimeError("The JPEG image cannot be read: its marker segments are damaged.");
    }
    // Fill bytes: any number of 0xFF may precede a marker code.
    while (static_cast<unsigned char>(marker[1]) == 0xFF) {
      ++offset;
      marker = read_bytes(file, offset, 2);
      if (marker.size() < 2) return std::nullopt;
    }
    const auto code = static_cast<unsigned char>(marker[1]);
    offset += 2;
    if (code == 0xDA || code == 0xD9) break;                       // start of scan, end of image
    if (code == 0x01 || (code >= 0xD0 && code <= 0xD8)) continue;  // no length field
    const std::string length_bytes = read_bytes(file, offset, 2);
    if (length_bytes.size() < 2) break;
    const std::size_t length =
        (static_cast<unsigned char>(length_bytes[0]) << 8) | static_cast<unsigned char>(length_bytes[1]);
    if (length < 2) throw RuntimeError("The JPEG image cannot be read: its marker segments are damaged.");
    if (code == 0xE1 && length - 2 > JPEG_XMP_SIGNATURE.size()) {
      const std::string signature = read_bytes(file, offset + 2, JPEG_XMP_SIGNATURE.size());
      if (signature == JPEG_XMP_SIGNATURE) {
        return read_bytes(file, offset + 2 + JPEG_XMP_SIGNATURE.size(), length - 2 - JPEG_XMP_SIGNATURE.size());
      }
    }
    offset += length;
  }
  return std::nullopt;
}

// --- WebP: the first "XMP " chunk of the RIFF container.
std::optional<std::string> webp_xmp(const ImageFile& file) {
  const std::string header = read_bytes(file, 0, 12);
  if (header.size() < 12) return std::nullopt;
  const std::uint64_t end = std::min<std::uint64_t>(file.size(), std::uint64_t{read_le32(header.data() + 4)} + 8);
  std::uint64_t offset = 12;
  while (offset + 8 <= end) {
    const std::string chunk = read_bytes(file, offset, 8);
    if (chunk.size() < 8) break;
    const std::uint32_t length = read_le32(chunk.data() + 4);
    if (std::string_view(chunk).substr(0, 4) == "XMP ") {
      if (length > MAX_XMP_PACKET_READ_BYTES) throw ValueError(std::string(XMP_PACKET_TOO_LARGE_MESSAGE));
      return read_bytes(file, offset + 8, length);
    }
    offset += 8 + std::uint64_t{length} + (length & 1);
  }
  return std::nullopt;
}

// --- TIFF: tag 700 of the first directory.
std::optional<std::string> tiff_xmp(const ImageFile& file) {
  TiffSource source{&file, 0, {}};
  TiffHandle tiff = open_tiff(source);
  if (!tiff) {
    throw RuntimeError(source.error.empty() ? std::string("The TIFF image cannot be read.")
                                            : "The TIFF image cannot be read: " + source.error + ".");
  }
  std::uint32_t count = 0;
  void* data = nullptr;
  if (TIFFGetField(tiff.get(), TIFFTAG_XMLPACKET, &count, &data) != 1 || data == nullptr) return std::nullopt;
  if (count > MAX_XMP_PACKET_READ_BYTES) throw ValueError(std::string(XMP_PACKET_TOO_LARGE_MESSAGE));
  return std::string(static_cast<const char*>(data), count);
}

}  // namespace

std::string workflow_text(const core::Json& workflow) {
  std::string text = core::to_canonical_json(workflow);
  if (text.size() > MAX_EMBEDDED_WORKFLOW_BYTES) throw ValueError(std::string(WORKFLOW_TOO_LARGE_TO_EMBED_MESSAGE));
  return text;
}

std::string build_workflow_xmp(std::string_view text) {
  const std::string payload = core::base64_encode(core::zlib_compress(text, 9));
  std::string packet;
  packet.reserve(XMP_PREFIX.size() + WORKFLOW_XMP_NAMESPACE.size() + payload.size() + 128);
  packet.append(XMP_PREFIX);
  packet.append(WORKFLOW_XMP_NAMESPACE);
  packet.append("\" tsary:WorkflowEncoding=\"");
  packet.append(WORKFLOW_XMP_ENCODING);
  packet.append("\" ");
  packet.append(XMP_ATTRIBUTE);
  packet.append(payload);  // base64 text never needs attribute escaping
  packet.append(XMP_SUFFIX);
  if (packet.size() > MAX_WORKFLOW_XMP_BYTES)
    throw WorkflowXmpTooLargeError(std::string(WORKFLOW_XMP_TOO_LARGE_MESSAGE));
  return packet;
}

PngChunk workflow_png_text_chunk(std::string_view text) {
  PngChunk chunk;
  chunk.data.reserve(WORKFLOW_PNG_KEYWORD.size() + text.size() + 5);
  chunk.data.append(WORKFLOW_PNG_KEYWORD);
  chunk.data.push_back('\0');
  if (auto latin1 = utf8_to_latin1(text)) {
    chunk.type = "tEXt";
    chunk.data.append(*latin1);
  } else {
    chunk.type = "iTXt";
    // compression flag 0, method 0, empty language tag, empty translated keyword
    chunk.data.append(std::string_view("\0\0\0\0", 4));
    chunk.data.append(text);
  }
  return chunk;
}

std::string serialize_png_chunk(const PngChunk& chunk) {
  std::string out;
  out.reserve(chunk.data.size() + 12);
  append_be32(out, static_cast<std::uint32_t>(chunk.data.size()));
  out.append(chunk.type);
  out.append(chunk.data);
  append_be32(out, core::crc32_update(core::crc32_update(0, chunk.type), chunk.data));
  return out;
}

std::optional<std::string> workflow_text_from_png_chunk(const PngChunk& chunk) {
  const std::string_view data = chunk.data;
  const std::size_t nul = data.find('\0');
  if (nul == std::string_view::npos || data.substr(0, nul) != WORKFLOW_PNG_KEYWORD) return std::nullopt;
  const std::string_view rest = data.substr(nul + 1);
  constexpr std::string_view DAMAGED = "The embedded workflow chunk of the PNG image is damaged.";
  constexpr std::string_view NOT_UTF8 = "The embedded workflow of the PNG image is not valid UTF-8.";
  std::string text;
  if (chunk.type == "tEXt") {
    if (rest.size() > MAX_EMBEDDED_WORKFLOW_BYTES) embedded_too_large();
    text = latin1_to_utf8(rest);
  } else if (chunk.type == "zTXt") {
    if (rest.empty() || rest[0] != '\0') throw ValueError(std::string(DAMAGED));
    text = latin1_to_utf8(inflate_workflow(rest.substr(1), DAMAGED));
  } else if (chunk.type == "iTXt") {
    if (rest.size() < 2) throw ValueError(std::string(DAMAGED));
    const char compressed = rest[0];
    const char method = rest[1];
    const std::size_t language_end = rest.find('\0', 2);
    if (language_end == std::string_view::npos) throw ValueError(std::string(DAMAGED));
    const std::size_t translated_end = rest.find('\0', language_end + 1);
    if (translated_end == std::string_view::npos) throw ValueError(std::string(DAMAGED));
    const std::string_view payload = rest.substr(translated_end + 1);
    if (compressed == '\0') {
      if (payload.size() > MAX_EMBEDDED_WORKFLOW_BYTES) embedded_too_large();
      text = checked_utf8(std::string(payload), NOT_UTF8);
    } else if (compressed == '\1' && method == '\0') {
      text = checked_utf8(inflate_workflow(payload, DAMAGED), NOT_UTF8);
    } else {
      throw ValueError(std::string(DAMAGED));
    }
  } else {
    return std::nullopt;
  }
  // Latin-1 text grows when it becomes UTF-8; the limit holds for the result.
  if (text.size() > MAX_EMBEDDED_WORKFLOW_BYTES) embedded_too_large();
  return text;
}

std::optional<std::string> workflow_text_from_xmp(std::string_view packet) {
  if (packet.size() > MAX_XMP_PACKET_READ_BYTES) throw ValueError(std::string(XMP_PACKET_TOO_LARGE_MESSAGE));
  if (!core::is_valid_utf8(packet)) throw ValueError("The image's XMP metadata is not valid UTF-8.");
  std::size_t search = 0;
  std::string_view value;
  for (;;) {
    const std::size_t start = packet.find(XMP_ATTRIBUTE, search);
    if (start == std::string_view::npos) return std::nullopt;
    const std::size_t value_start = start + XMP_ATTRIBUTE.size();
    const std::size_t value_end = packet.find('"', value_start);
    if (value_end == std::string_view::npos) return std::nullopt;
    if (value_end > value_start) {
      value = packet.substr(value_start, value_end - value_start);
      break;
    }
    search = start + 1;
  }
  const auto compressed = core::base64_decode_strict(unescape_xml(value));
  if (!compressed) throw ValueError("The embedded workflow in the XMP metadata is not valid base64.");
  return checked_utf8(
      inflate_workflow(*compressed, "The embedded workflow in the XMP metadata is not a valid zlib stream."),
      "The embedded workflow in the XMP metadata is not valid UTF-8.");
}

std::optional<core::Json> read_workflow_metadata(const fs::path& path, bool include_private,
                                                 const std::optional<fs::path>& portable_assets_root) {
  std::error_code error;
  const fs::path resolved = fs::canonical(path, error);
  if (error) raise_os_error(error.value(), path.string());

  const ImageFile file(resolved);
  const std::optional<ImageHeader> header = read_image_header(file);
  if (!header) throw RuntimeError("This file is not a supported image.");
  validate_supported_image_size(header->width, header->height);

  std::optional<std::string> text;
  if (header->format == "PNG") {
    text = png_workflow_text(file);
  } else {
    std::optional<std::string> packet;
    if (header->format == "JPEG") {
      packet = jpeg_xmp(file);
    } else if (header->format == "WEBP") {
      packet = webp_xmp(file);
    } else if (header->format == "TIFF") {
      packet = tiff_xmp(file);
    } else {
      return std::nullopt;
    }
    if (!packet || packet->empty()) return std::nullopt;
    text = workflow_text_from_xmp(*packet);
  }
  if (!text || text->empty()) return std::nullopt;

  core::Json workflow = parse_workflow_text(*text);
  if (!workflow.is_object()) throw ValueError(std::string(WORKFLOW_NOT_OBJECT_MESSAGE));
  if (workflow.contains(std::string(exports::PORTABLE_PACKAGE_MARKER))) {
    workflow = exports::resolve_embedded(workflow, resolved, portable_assets_root);
  }
  if (!include_private && workflow.is_object()) workflow.erase(std::string(exports::EXPORT_PROVENANCE_KEY));
  return workflow;
}

}  // namespace tessary::image_io
