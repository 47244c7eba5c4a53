// shared_object_check.hpp — whether a file can be handed to the system loader.
//
// The loader maps every PT_LOAD segment's file range straight from the file;
// a range that runs past the end (what an interrupted copy or update leaves)
// maps pages with no file behind them, and the first touch of one raises
// SIGBUS inside dlopen, killing the process instead of failing the call. So
// a file is opened only once it is a complete 64-bit shared object for this
// processor: a sound ELF header, a program header table inside the file,
// every segment's file bytes inside the file (each PT_LOAD no larger on file
// than in memory, at least one of them), and the section header table inside
// the file too (the loader never reads it, but a copy cut anywhere loses its
// end, which is where it lies). Whatever else is wrong is left to dlopen,
// which reports it as an error.
#pragma once

#include <string>
#include <string_view>

namespace tessary::core {

// Why `bytes`, a whole file, is no complete shared object ("not a 64-bit ELF
// file", "not built for this processor", "not a shared library", "its program
// headers lie beyond its end", "the file is cut short"), or empty when it is
// one.
std::string incomplete_shared_object(std::string_view bytes);

}  // namespace tessary::core
