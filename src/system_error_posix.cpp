// System error texts and classes on POSIX systems: errno values.
#include <cerrno>
#include <cstring>

#include "system_error.hpp"
#include "text.hpp"

namespace vantrel::os {
namespace {

// strerror_r comes in two shapes; both overloads take what the C library gives.
[[maybe_unused]] const char* message_of(int result, const char* buffer) { return result == 0 ? buffer : nullptr; }
// The GNU form returns the text's address, which may be a fixed string outside the buffer, so the
// buffer is ignored. The return type of strerror_r picks the overload and leaves the other unused.
[[maybe_unused]] const char* message_of(const char* result, const char*) { return result; }

}  // namespace

ErrorClass system_error_class(std::int32_t code) {
  switch (code) {
    case ENOENT: return ErrorClass::NotFound;
    case EACCES:
    case EPERM: return ErrorClass::PermissionDenied;
    case EEXIST: return ErrorClass::AlreadyExists;
    case EPIPE: return ErrorClass::BrokenPipe;
    case EBADF: return ErrorClass::InvalidHandle;
    case ENOSPC:
    case EDQUOT: return ErrorClass::StorageFull;
    case EISDIR: return ErrorClass::IsADirectory;
    case EROFS: return ErrorClass::ReadOnlyFilesystem;
    case EINVAL:
    // A file the system cannot run as a program counts as bad input, as ERROR_BAD_EXE_FORMAT does
    // on Windows.
    case ENOEXEC: return ErrorClass::InvalidInput;
    case EINTR: return ErrorClass::Interrupted;
    case ETIMEDOUT: return ErrorClass::TimedOut;
    case ENOMEM: return ErrorClass::OutOfMemory;
    case ENOSYS:
    case EOPNOTSUPP: return ErrorClass::Unsupported;
    default: return ErrorClass::Other;
  }
}

std::int32_t out_of_memory_code() { return ENOMEM; }

std::string system_message_text(std::int32_t code) {
  char buffer[512] = {};
  const char* text = message_of(strerror_r(code, buffer, sizeof buffer), buffer);
  std::string message = text != nullptr ? text : "Unknown error " + std::to_string(code);
  // This check comes before the trim, which walks back over whole characters and relies on valid
  // UTF-8. Text in another encoding gives way to the number, for example "OS Error 2" for code 2.
  if (!is_valid_utf8(message)) message = "OS Error " + std::to_string(code);
  trim_trailing_white_space(message);
  return message;
}

}  // namespace vantrel::os
