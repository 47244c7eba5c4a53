// workflow_png.hpp — the bytes of a small PNG that carries a workflow the
// way exports embed it, built by hand so tests and benchmarks need no codec.
#pragma once

#include <string>

#include "core/json_text.hpp"
#include "image_io/workflow_metadata.hpp"

namespace tessary::test {

// Signature, a header chunk, the workflow's text chunk, `padding` bytes of
// image data and the end chunk.
inline std::string png_with_workflow(const core::Json& workflow, std::size_t padding = 16) {
  std::string bytes("\x89PNG\r\n\x1a\n", 8);
  // 1 x 1, 8-bit RGBA.
  bytes += image_io::serialize_png_chunk({"IHDR", std::string("\0\0\0\1\0\0\0\1\x08\x06\0\0\0", 13)});
  bytes += image_io::serialize_png_chunk(image_io::workflow_png_text_chunk(image_io::workflow_text(workflow)));
  bytes += image_io::serialize_png_chunk({"IDAT", std::string(padding, '\7')});
  bytes += image_io::serialize_png_chunk({"IEND", ""});
  return bytes;
}

}  // namespace tessary::test
