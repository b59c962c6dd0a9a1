// The stand-in tool's system calls on Windows: raw WriteFile and ReadFile on
// the standard handles, so that no C runtime translates line ends.
#include <windows.h>

#include <string>

#include "stand_in.hpp"

namespace standin::os {
namespace {

// Converts in two passes: the first call, given no buffer, returns the size in bytes, and the
// second fills a string of that size.
std::string narrow(const wchar_t* text, int length) {
  // The system call treats a length of zero as an error, so empty text is answered here.
  if (length == 0) return {};
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
  std::string bytes(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, length, bytes.data(), size, nullptr, nullptr);
  return bytes;
}

}  // namespace

bool write_all(int stream, std::string_view bytes) {
  HANDLE handle = GetStdHandle(stream == 1 ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  while (!bytes.empty()) {
    DWORD written = 0;
    if (!WriteFile(handle, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr)) return false;
    // Moves past what was accepted, so a partial write goes on with the rest.
    bytes.remove_prefix(written);
  }
  return true;
}

bool read_all_input(std::string& bytes, std::uint32_t& error) {
  HANDLE handle = GetStdHandle(STD_INPUT_HANDLE);
  char buffer[65536];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(handle, buffer, sizeof buffer, &got, nullptr)) {
      const DWORD code = GetLastError();
      // A pipe whose writing end is closed makes ReadFile fail with this code, which is the normal
      // end of input, not an error.
      if (code == ERROR_BROKEN_PIPE) return true;
      error = code;
      return false;
    }
    if (got == 0) return true;
    bytes.append(buffer, got);
  }
}

std::string own_path() {
  wchar_t path[32768];
  const DWORD length = GetModuleFileNameW(nullptr, path, 32768);
  return narrow(path, static_cast<int>(length));
}

std::string raw_command_line() {
  const wchar_t* line = GetCommandLineW();
  return narrow(line, lstrlenW(line));
}

bool start_grandchild(const std::string& self) {
  // UTF-8 never has fewer bytes than the text has UTF-16 units (é is 2 bytes and 1 unit), so this
  // size is enough; the resize then cuts to the units written.
  std::wstring path(self.size() + 1, L'\0');
  path.resize(static_cast<std::size_t>(MultiByteToWideChar(CP_UTF8, 0, self.data(), static_cast<int>(self.size()),
                                                           path.data(), static_cast<int>(path.size()))));
  // The new process gets a copy of this environment, so the role must be set before
  // CreateProcessW.
  SetEnvironmentVariableW(L"VANTREL_STANDIN_ROLE", L"grandchild");
  // CreateProcessW may write into the command line, so it needs a modifiable buffer. The program
  // to run comes from path, not from this text.
  std::wstring command_line = L"dfu-util-grandchild";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  // Without this flag the three handles below would be ignored.
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION started{};
  const BOOL ok = CreateProcessW(path.c_str(), command_line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                                 &startup, &started);
  // A null value removes the variable, also after a failed start, so that processes started later
  // do not take on the role.
  SetEnvironmentVariableW(L"VANTREL_STANDIN_ROLE", nullptr);
  if (!ok) return false;
  // Closing these handles does not end the new process, which runs on by itself.
  CloseHandle(started.hThread);
  CloseHandle(started.hProcess);
  return true;
}

void record_system_facts(const std::string&) {}

void sleep_ms(unsigned milliseconds) { Sleep(milliseconds); }

// The whole 32-bit code is passed on, where POSIX keeps 8 bits.
void exit_with(std::uint32_t code) { ExitProcess(code); }

std::string_view tool_file_name() { return "dfu-util.exe"; }
std::string_view library_file_name() { return "libusb-1.0.dll"; }

}  // namespace standin::os
