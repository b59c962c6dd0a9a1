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

  // The system's error for `code`, with its class and message text looked up
  // by the platform layer.
  static Error system(std::int32_t code);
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

// What the system's message lookup gave for a message number: the UTF-16 text,
// or nothing and the error code that the lookup itself left behind.
struct MessageLookup {
  std::uint32_t number_passed = 0;
  bool found = false;
  std::u16string units;
  std::uint32_t lookup_error = 0;
};

// The message text made from a lookup: trailing white space cut, or one of the
// two fallback texts when the lookup failed or gave unpaired surrogates.
std::string message_text_from_lookup(const MessageLookup& lookup);

}  // namespace vantrel
