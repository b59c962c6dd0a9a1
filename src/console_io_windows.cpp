// Standard streams on Windows. A console takes and gives UTF-16, so text for
// it is converted; files and pipes get the UTF-8 bytes as they are. The
// handles are asked for at each call, as a process may have none of them.
#include <windows.h>

#include <array>
#include <string>

#include "console_io.hpp"
#include "system_error.hpp"
#include "text.hpp"
#include "windows_text.hpp"

namespace vantrel::os {
namespace {

// Bytes of a character whose remaining bytes come with a later hand-over.
std::array<std::string, 2> incomplete_tail;

bool is_missing(HANDLE handle) { return handle == nullptr || handle == INVALID_HANDLE_VALUE; }

bool is_console(HANDLE handle) {
  DWORD mode = 0;
  return GetConsoleMode(handle, &mode) != 0;
}

std::expected<std::size_t, Error> write_console(HANDLE handle, std::string& held, std::string_view bytes) {
  // WriteConsoleW needs whole characters, so an unfinished one waits for the
  // next hand-over; a long text goes in slices to keep the UTF-16 copy small.
  constexpr std::size_t slice_size = 64 * 1024;
  std::size_t taken = 0;
  while (taken < bytes.size()) {
    const std::size_t count = std::min(slice_size, bytes.size() - taken);
    std::string slice = held + std::string(bytes.substr(taken, count));
    taken += count;
    const std::size_t complete = complete_utf8_prefix(slice);
    auto units = utf8_to_utf16(std::string_view(slice).substr(0, complete));
    if (!units) return std::unexpected(Error::own(ErrorClass::InvalidData, "console output was not valid UTF-8"));
    held.assign(slice, complete);
    std::size_t done = 0;
    while (done < units->size()) {
      DWORD written = 0;
      // A piece never ends between the two units of a surrogate pair: the
      // console would show each half as a replacement character.
      const std::u16string_view rest(reinterpret_cast<const char16_t*>(units->data()) + done, units->size() - done);
      const DWORD chunk = static_cast<DWORD>(console_piece_length(rest, 8192));
      if (!WriteConsoleW(handle, units->data() + done, chunk, &written, nullptr)) {
        const DWORD code = GetLastError();
        if (code == ERROR_INVALID_HANDLE) return bytes.size();
        return std::unexpected(system_error(static_cast<std::int32_t>(code)));
      }
      if (written == 0) return 0;
      done += written;
    }
  }
  return bytes.size();
}

}  // namespace

std::expected<std::size_t, Error> write_some(Channel channel, std::string_view bytes) {
  HANDLE handle = GetStdHandle(channel == Channel::output ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  if (is_missing(handle)) return bytes.size();
  if (is_console(handle)) return write_console(handle, incomplete_tail[channel == Channel::output ? 0 : 1], bytes);
  DWORD written = 0;
  const DWORD count = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), MAXDWORD));
  if (!WriteFile(handle, bytes.data(), count, &written, nullptr)) {
    const DWORD code = GetLastError();
    if (code == ERROR_INVALID_HANDLE) return bytes.size();
    return std::unexpected(system_error(static_cast<std::int32_t>(code)));
  }
  return written;
}

bool writes_to_console(Channel channel) {
  HANDLE handle = GetStdHandle(channel == Channel::output ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  return !is_missing(handle) && is_console(handle);
}

// Lines wrap at the width of the screen buffer, whatever part of it the
// window shows.
std::size_t console_width(Channel channel) {
  HANDLE handle = GetStdHandle(channel == Channel::output ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  CONSOLE_SCREEN_BUFFER_INFO screen{};
  if (is_missing(handle) || !GetConsoleScreenBufferInfo(handle, &screen) || screen.dwSize.X <= 0) return 0;
  return static_cast<std::size_t>(screen.dwSize.X);
}

namespace {

// A high surrogate that ended the previous console read.
std::optional<char16_t> held_surrogate;
// Converted bytes that did not fit into the caller's buffer.
std::string converted_rest;

std::expected<std::size_t, Error> read_console(HANDLE handle, std::span<char> buffer) {
  if (!converted_rest.empty()) {
    const std::size_t n = std::min(buffer.size(), converted_rest.size());
    converted_rest.copy(buffer.data(), n);
    converted_rest.erase(0, n);
    return n;
  }
  for (;;) {
    // A UTF-16 unit becomes at most three UTF-8 bytes.
    std::u16string units(std::max<std::size_t>(buffer.size() / 3, 2), u'\0');
    std::size_t start = 0;
    if (held_surrogate) {
      units[0] = *held_surrogate;
      held_surrogate.reset();
      start = 1;
    }
    CONSOLE_READCONSOLE_CONTROL control{};
    control.nLength = sizeof control;
    control.dwCtrlWakeupMask = 1u << 0x1a;  // also return as soon as Ctrl+Z is typed
    DWORD got = 0;
    // A successful read leaves the last error as it was; cleared here, it can
    // only say something about this read.
    SetLastError(ERROR_SUCCESS);
    if (!ReadConsoleW(handle, units.data() + start, static_cast<DWORD>(units.size() - start), &got, &control)) {
      const DWORD code = GetLastError();
      if (code == ERROR_INVALID_HANDLE) return 0;
      return std::unexpected(system_error(static_cast<std::int32_t>(code)));
    }
    // A read that succeeds with nothing while the system says the operation
    // was aborted (Ctrl+C arriving during it) is made again; that is the only
    // place where this error means "try again".
    if (got == 0 && GetLastError() == ERROR_OPERATION_ABORTED) {
      if (start == 1) held_surrogate = units[0];
      continue;
    }
    units.resize(start + got);
    if (got == 0 && start == 1) {
      return std::unexpected(Error::own(ErrorClass::InvalidData, "console input held an unpaired surrogate"));
    }
    const ConsoleReadSplit split = split_console_read(units);
    held_surrogate = split.carry;
    if (split.ready.empty() && split.carry) continue;
    auto text = utf16_to_utf8(split.ready);
    if (!text) return std::unexpected(Error::own(ErrorClass::InvalidData, "console input held an unpaired surrogate"));
    const std::size_t n = std::min(buffer.size(), text->size());
    text->copy(buffer.data(), n);
    converted_rest.assign(*text, n);
    return n;
  }
}

}  // namespace

std::expected<bool, Error> discard_console_input() {
  HANDLE handle = GetStdHandle(STD_INPUT_HANDLE);
  if (is_missing(handle) || !is_console(handle)) return false;
  // What was read from the console already but not yet handed on goes too.
  converted_rest.clear();
  held_surrogate.reset();
  if (!FlushConsoleInputBuffer(handle)) {
    return std::unexpected(system_error(static_cast<std::int32_t>(GetLastError())));
  }
  return true;
}

std::expected<std::size_t, Error> read_some(std::span<char> buffer) {
  HANDLE handle = GetStdHandle(STD_INPUT_HANDLE);
  if (is_missing(handle)) return 0;
  if (is_console(handle)) return read_console(handle, buffer);
  DWORD got = 0;
  const DWORD count = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), MAXDWORD));
  if (!ReadFile(handle, buffer.data(), count, &got, nullptr)) {
    const DWORD code = GetLastError();
    if (code == ERROR_INVALID_HANDLE || code == ERROR_BROKEN_PIPE) return 0;
    return std::unexpected(system_error(static_cast<std::int32_t>(code)));
  }
  return got;
}

}  // namespace vantrel::os
