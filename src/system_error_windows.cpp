// System error texts and classes on Windows.
#include <windows.h>

#include "system_error.hpp"
#include "windows_text.hpp"

namespace vantrel::os {

ErrorClass system_error_class(std::int32_t code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return ErrorClass::NotFound;
    case ERROR_ACCESS_DENIED: return ErrorClass::PermissionDenied;
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS: return ErrorClass::AlreadyExists;
    case ERROR_BROKEN_PIPE:
    // A write to a pipe whose other end is closing gives this code instead of ERROR_BROKEN_PIPE.
    case ERROR_NO_DATA:
    case ERROR_PIPE_NOT_CONNECTED: return ErrorClass::BrokenPipe;
    case ERROR_INVALID_HANDLE: return ErrorClass::InvalidHandle;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return ErrorClass::StorageFull;
    case ERROR_WRITE_PROTECT: return ErrorClass::ReadOnlyFilesystem;
    case ERROR_DIRECTORY: return ErrorClass::IsADirectory;
    case ERROR_INVALID_PARAMETER:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_EXE_FORMAT: return ErrorClass::InvalidInput;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY: return ErrorClass::OutOfMemory;
    case ERROR_TIMEOUT:
    case WAIT_TIMEOUT: return ErrorClass::TimedOut;
    case ERROR_NOT_SUPPORTED:
    case ERROR_CALL_NOT_IMPLEMENTED: return ErrorClass::Unsupported;
    default: return ErrorClass::Other;
  }
}

std::int32_t out_of_memory_code() { return ERROR_NOT_ENOUGH_MEMORY; }

std::string system_message_text(std::int32_t code) {
  constexpr DWORD ntstatus_facility_bit = 0x10000000;
  DWORD number = static_cast<DWORD>(code);
  // No arguments are passed below, so placeholders such as %1 must stay as they are instead of
  // being filled in.
  DWORD flags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  HMODULE source = nullptr;
  // Codes with this bit are NTSTATUS values; their texts live in NTDLL's table.
  if (number & ntstatus_facility_bit) {
    source = GetModuleHandleW(L"NTDLL.DLL");
    // Clearing the bit gives back the plain NTSTATUS: 0xD0000022 becomes 0xC0000022. The system
    // flag stays set, so a number that NTDLL does not know is still sought in the system's table.
    // Without a module handle the number keeps its bit.
    if (source != nullptr) {
      flags |= FORMAT_MESSAGE_FROM_HMODULE;
      number &= ~ntstatus_facility_bit;
    }
  }
  wchar_t buffer[2048];
  const DWORD length = FormatMessageW(flags, source, number, MAKELANGID(LANG_NEUTRAL, SUBLANG_SYS_DEFAULT), buffer,
                                      static_cast<DWORD>(std::size(buffer)), nullptr);
  MessageLookup lookup;
  // The fallback text names the number that was looked up, so an NTSTATUS appears there without
  // its facility bit.
  lookup.number_passed = number;
  if (length == 0) {
    // Read before the text is built, since later calls may overwrite the thread's last error.
    lookup.lookup_error = GetLastError();
  } else {
    lookup.found = true;
    // wchar_t has 16 bits on Windows, and the length leaves out the terminating null.
    lookup.units.assign(reinterpret_cast<const char16_t*>(buffer), length);
  }
  return message_text_from_lookup(lookup);
}

}  // namespace vantrel::os
