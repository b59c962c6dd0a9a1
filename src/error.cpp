/*
 * Builds error values and turns them into text for messages and fatal-stop reports. The origin set
 * at construction decides later whether a code is printed. The plain form leaves the message as it
 * is, while the detailed form adds the class name and passes the message through the escaping.
 * Nothing here keeps state between calls.
 */
#include "error.hpp"

#include <array>
#include <utility>

namespace vantrel {

std::string_view error_class_name(ErrorClass error_class) {
  switch (error_class) {
    case ErrorClass::NotFound: return "NotFound";
    case ErrorClass::PermissionDenied: return "PermissionDenied";
    case ErrorClass::AlreadyExists: return "AlreadyExists";
    case ErrorClass::BrokenPipe: return "BrokenPipe";
    case ErrorClass::InvalidData: return "InvalidData";
    case ErrorClass::InvalidInput: return "InvalidInput";
    case ErrorClass::InvalidHandle: return "InvalidHandle";
    case ErrorClass::WriteZero: return "WriteZero";
    case ErrorClass::Interrupted: return "Interrupted";
    case ErrorClass::StorageFull: return "StorageFull";
    case ErrorClass::IsADirectory: return "IsADirectory";
    case ErrorClass::ReadOnlyFilesystem: return "ReadOnlyFilesystem";
    case ErrorClass::TimedOut: return "TimedOut";
    case ErrorClass::OutOfMemory: return "OutOfMemory";
    case ErrorClass::Unsupported: return "Unsupported";
    case ErrorClass::Other: return "Other";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "Other";
}

Error Error::system(std::int32_t code, ErrorClass error_class, std::string message) {
  return Error{Origin::system, code, error_class, std::move(message)};
}

// The code stays 0 and is never printed, since both text forms check the origin first.
Error Error::own(ErrorClass error_class, std::string_view text) {
  return Error{Origin::own, 0, error_class, std::string(text)};
}

std::string text_form(const Error& error) {
  if (!error.is_system()) return error.message;
  return error.message + " (os error " + std::to_string(error.code) + ")";
}

std::string escape_for_report(std::string_view text) {
  static constexpr std::array<char, 16> hex = {'0', '1', '2', '3', '4', '5', '6', '7',
                                               '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Where char is signed, bytes from 0x80 up would be negative, pass the test below 0x20 and
    // index outside the table.
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // Byte 0x1b becomes \x1b: the high half gives 1, the low half b. Bytes from 0x80 up pass
        // unchanged, so UTF-8 text survives.
        if (byte < 0x20 || byte == 0x7f) {
          out += "\\x";
          out += hex[byte >> 4];
          out += hex[byte & 0xf];
        } else {
          out += c;
        }
    }
  }
  return out;
}

// An own NotFound error gives: Own error { class: NotFound, message: "program not found" }.
std::string detail_form(const Error& error) {
  std::string out = error.is_system() ? "System error { code: " + std::to_string(error.code) + ", class: "
                                      : std::string("Own error { class: ");
  out += error_class_name(error.error_class);
  out += ", message: \"";
  out += escape_for_report(error.message);
  out += "\" }";
  return out;
}

}  // namespace vantrel
