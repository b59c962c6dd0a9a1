#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vantrel {

// The class a failure falls into, named as it is shown in fatal-stop reports.
enum class ErrorClass {
  NotFound,
  PermissionDenied,
  AlreadyExists,
  BrokenPipe,
  InvalidData,
  InvalidInput,
  InvalidHandle,
  WriteZero,
  Interrupted,
  StorageFull,
  IsADirectory,
  ReadOnlyFilesystem,
  TimedOut,
  OutOfMemory,
  Unsupported,
  Other,
};

std::string_view error_class_name(ErrorClass error_class);

// What a failing step yields: either an operating-system error (its code, its
// class and the system's message text for it) or one of the updater's own
// errors (a class and a fixed English text, no code).
struct Error {
  enum class Origin { system, own };

  Origin origin = Origin::own;
  std::int32_t code = 0;
  ErrorClass error_class = ErrorClass::Other;
  std::string message;

  // A system error as the platform layer found it (see os::system_error).
  static Error system(std::int32_t code, ErrorClass error_class, std::string message);
  static Error own(ErrorClass error_class, std::string_view text);

  bool is_system() const { return origin == Origin::system; }
};

// "<message> (os error <code>)" for a system error, the text alone for an own one.
std::string text_form(const Error& error);

// One line naming the kind, code, class and the escaped message, for fatal stops.
std::string detail_form(const Error& error);

// Escapes control characters, double quotes and backslashes so that a message
// stays on one line between double quotes.
std::string escape_for_report(std::string_view text);

}  // namespace vantrel
