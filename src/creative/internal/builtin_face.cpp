// The built-in text face, DejaVu Sans, placed in the program's read-only data
// at build time (TESSARY_BUILTIN_FACE_FILE names the Debian file).
#include "creative/internal/text_engine.hpp"

#define TESSARY_STRINGIFY_INNER(x) #x
#define TESSARY_STRINGIFY(x) TESSARY_STRINGIFY_INNER(x)

asm(".pushsection .rodata\n"
    ".balign 16\n"
    "tessary_builtin_face_begin:\n"
    ".incbin \"" TESSARY_STRINGIFY(TESSARY_BUILTIN_FACE_FILE) "\"\n"
    "tessary_builtin_face_end:\n"
    ".popsection\n");

extern "C" const unsigned char tessary_builtin_face_begin[];
extern "C" const unsigned char tessary_builtin_face_end[];

namespace tessary::creative::internal {

const unsigned char* builtin_face_data() noexcept { return tessary_builtin_face_begin; }

std::size_t builtin_face_size() noexcept {
  return static_cast<std::size_t>(tessary_builtin_face_end - tessary_builtin_face_begin);
}

}  // namespace tessary::creative::internal
