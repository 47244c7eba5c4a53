// error.hpp — the one exception hierarchy of the system.
//
// Every error raised by our code derives from `tessary::Error` and carries a
// kind name ("ValueError", "KeyError", "ExecutorError", ...). Journals, events
// and reports record `kind()`, never the C++ type, so the kind names are part of
// the stored formats. Messages are the user-facing sentences, undecorated.
//
// The operating system kinds mirror the usual errno families: OSError with its
// specialisations PermissionError, FileNotFoundError, TimeoutError and
// ConnectionError; `raise_os_error` picks the right one from an errno value.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace tessary {

class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message) : std::runtime_error(message) {}
  explicit Error(const char* message) : std::runtime_error(message) {}
  // The kind name recorded by journals, events and error bodies.
  virtual const char* kind() const noexcept { return "Error"; }
  std::string message() const { return what(); }
};

// Declares an error kind whose recorded name is the class name.
#define TESSARY_ERROR_KIND(Name, Base)                           \
  class Name : public Base {                                     \
   public:                                                       \
    using Base::Base;                                            \
    const char* kind() const noexcept override { return #Name; } \
  }

TESSARY_ERROR_KIND(ValueError, Error);
TESSARY_ERROR_KIND(TypeError, Error);
TESSARY_ERROR_KIND(KeyError, Error);
TESSARY_ERROR_KIND(RuntimeError, Error);

// An operating-system failure; `error_number()` is the errno value (0 when the
// failure did not come from a system call) and `filename()` the path of the
// file it concerns, as the caller named it (empty when none was given).
class OSError : public Error {
 public:
  explicit OSError(const std::string& message, int error_number = 0, std::string filename = {})
      : Error(message), error_number_(error_number), filename_(std::move(filename)) {}
  const char* kind() const noexcept override { return "OSError"; }
  int error_number() const noexcept { return error_number_; }
  const std::string& filename() const noexcept { return filename_; }

 private:
  int error_number_;
  std::string filename_;
};

TESSARY_ERROR_KIND(PermissionError, OSError);
TESSARY_ERROR_KIND(FileNotFoundError, OSError);
TESSARY_ERROR_KIND(TimeoutError, OSError);
TESSARY_ERROR_KIND(ConnectionError, OSError);

// Throws the OSError kind that matches `error_number`, with the message
// "<what>: <strerror text>" (for a full disk the plain sentence of
// disk_full.hpp instead) and `filename` as the error's file.
[[noreturn]] void raise_os_error(int error_number, std::string_view what, std::string_view filename = {});

// The kind name of any exception: `kind()` for ours, "RuntimeError" for others.
const char* error_kind_of(const std::exception& error) noexcept;

}  // namespace tessary
