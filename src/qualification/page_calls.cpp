/*
 * Supplies the JavaScript that page scripts paste in to read a response body: it adds up chunk
 * sizes before keeping each chunk, then joins the kept chunks once the stream has ended.
 */
#include "qualification/page_calls.hpp"

namespace tessary::qualification {

std::string_view bounded_body_reader_script() noexcept {
  return R"JS(
const readBounded = async (response, bound) => {
  const reader = response.body.getReader();
  const chunks = [];
  let size = 0;
  for (;;) {
    const {done, value} = await reader.read();
    if (done) break;
    size += value.byteLength;
    if (size > bound) {
      reader.cancel();
      throw new Error('bound');
    }
    chunks.push(value);
  }
  const bytes = new Uint8Array(size);
  let at = 0;
  for (const chunk of chunks) {
    bytes.set(chunk, at);
    at += chunk.byteLength;
  }
  return bytes;
};
)JS";
}

}  // namespace tessary::qualification
