#include "windows_text.hpp"

#include <windows.h>

namespace vantrel::os {

std::optional<std::wstring> utf8_to_utf16(std::string_view bytes) {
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

}  // namespace vantrel::os
