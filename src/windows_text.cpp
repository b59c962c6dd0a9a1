/*
 * Converts text between UTF-8 and Windows' UTF-16, and cuts UTF-16 without separating surrogate
 * pairs. Ill-formed UTF-8 gives no value, while a failed message lookup still yields a text with
 * its number. The functions share no state.
 */
#include "windows_text.hpp"

#include <windows.h>

#include <utility>

#include "text.hpp"

namespace vantrel::os {

std::optional<std::wstring> utf8_to_utf16(std::string_view bytes) {
  // MultiByteToWideChar fails on a length of zero, which would pass for ill-formed input.
  if (bytes.empty()) return std::wstring();
  const int size = static_cast<int>(bytes.size());
  const int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, bytes.data(), size, nullptr, 0);
  if (length == 0) return std::nullopt;
  std::wstring units(static_cast<std::size_t>(length), L'\0');
  if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, bytes.data(), size, units.data(), length) != length) {
    return std::nullopt;
  }
  return units;
}

ConsoleReadSplit split_console_read(std::u16string_view units) {
  // Ctrl+Z goes first, so that a high surrogate just before it is still found and returned
  // separately.
  if (!units.empty() && units.back() == u'\x1a') units.remove_suffix(1);
  if (!units.empty() && units.back() >= 0xd800 && units.back() <= 0xdbff) {
    return {units.substr(0, units.size() - 1), units.back()};
  }
  return {units, std::nullopt};
}

// The limit must be at least 1, as the unit before it is read. With 10 units and a limit of 4, a
// high surrogate at index 3 gives 3.
std::size_t console_piece_length(std::u16string_view units, std::size_t limit) {
  if (units.size() <= limit) return units.size();
  const char16_t last = units[limit - 1];
  return last >= 0xd800 && last <= 0xdbff ? limit - 1 : limit;
}

std::string message_text_from_lookup(const MessageLookup& lookup) {
  const std::string number = std::to_string(static_cast<std::int32_t>(lookup.number_passed));
  if (!lookup.found) {
    return "OS Error " + number + " (FormatMessageW() returned error " +
           std::to_string(static_cast<std::int32_t>(lookup.lookup_error)) + ")";
  }
  auto text = utf16_to_utf8(lookup.units);
  if (!text) return "OS Error " + number + " (FormatMessageW() returned invalid UTF-16)";
  trim_trailing_white_space(*text);
  return std::move(*text);
}

}  // namespace vantrel::os
