#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Text as Windows' wide-character calls take and give it: UTF-16.
namespace vantrel::os {

// UTF-8 to UTF-16, done by the system's own converter; it refuses ill-formed
// input. The way back is utf16_to_utf8 of text.hpp, the one conversion for
// both systems.
std::optional<std::wstring> utf8_to_utf16(std::string_view bytes);

// What one console read delivered, split into the units to convert now and a
// trailing high surrogate that has to wait for the next read. A Ctrl+Z at the
// very end is dropped: alone it means the end of input, after other text it
// hands that text on without a line feed.
struct ConsoleReadSplit {
  std::u16string_view ready;
  std::optional<char16_t> carry;
};
ConsoleReadSplit split_console_read(std::u16string_view units);

// Length of the next piece of `units` for one console write: all of them when
// they fit in `limit` (at least 2), else `limit` less one where the cut would
// fall between the two units of a surrogate pair.
std::size_t console_piece_length(std::u16string_view units, std::size_t limit);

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

}  // namespace vantrel::os
