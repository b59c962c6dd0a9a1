#include "text.hpp"

#include <array>
#include <cstdint>

namespace vantrel {
namespace {

// Number of continuation bytes after a lead byte, and the accepted range of the
// first of them; 0 continuation bytes with lead 0x00..0x7f, -1 for bytes that
// cannot start a character.
struct LeadRule {
  int continuation_count;
  unsigned char first_low;
  unsigned char first_high;
};

LeadRule lead_rule(unsigned char lead) {
  if (lead < 0x80) return {0, 0, 0};
  if (lead >= 0xc2 && lead <= 0xdf) return {1, 0x80, 0xbf};
  if (lead == 0xe0) return {2, 0xa0, 0xbf};
  if ((lead >= 0xe1 && lead <= 0xec) || lead == 0xee || lead == 0xef) return {2, 0x80, 0xbf};
  if (lead == 0xed) return {2, 0x80, 0x9f};
  if (lead == 0xf0) return {3, 0x90, 0xbf};
  if (lead >= 0xf1 && lead <= 0xf3) return {3, 0x80, 0xbf};
  if (lead == 0xf4) return {3, 0x80, 0x8f};
  return {-1, 0, 0};
}

bool is_continuation(unsigned char byte) { return byte >= 0x80 && byte <= 0xbf; }

// Length of the well-formed character at `bytes[i]`, 0 when ill-formed, or
// -(bytes seen) when the data ends inside a character that is so far valid.
int character_length(std::string_view bytes, std::size_t i) {
  const auto lead = static_cast<unsigned char>(bytes[i]);
  const LeadRule rule = lead_rule(lead);
  if (rule.continuation_count < 0) return 0;
  for (int k = 1; k <= rule.continuation_count; ++k) {
    if (i + k >= bytes.size()) return -k;
    const auto byte = static_cast<unsigned char>(bytes[i + k]);
    const bool ok = k == 1 ? (byte >= rule.first_low && byte <= rule.first_high) : is_continuation(byte);
    if (!ok) return 0;
  }
  return rule.continuation_count + 1;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0d) || cp == 0x20 || cp == 0x85 || cp == 0xa0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 || cp == 0x2029 || cp == 0x202f || cp == 0x205f ||
         cp == 0x3000;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    const int length = character_length(bytes, i);
    if (length <= 0) return false;
    i += static_cast<std::size_t>(length);
  }
  return true;
}

std::size_t complete_utf8_prefix(std::string_view bytes) {
  // A character is at most four bytes, so only the last three can be an
  // unfinished one.
  const std::size_t from = bytes.size() > 3 ? bytes.size() - 3 : 0;
  for (std::size_t i = from; i < bytes.size(); ++i) {
    const auto byte = static_cast<unsigned char>(bytes[i]);
    if (is_continuation(byte)) continue;
    if (character_length(bytes, i) < 0) return i;
  }
  return bytes.size();
}

std::optional<std::string> utf16_to_utf8(std::u16string_view units) {
  std::string out;
  out.reserve(units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char16_t unit = units[i];
    if (unit >= 0xd800 && unit <= 0xdbff) {
      if (i + 1 >= units.size() || units[i + 1] < 0xdc00 || units[i + 1] > 0xdfff) return std::nullopt;
      const char32_t cp = 0x10000 + ((static_cast<char32_t>(unit) - 0xd800) << 10) + (units[i + 1] - 0xdc00);
      append_utf8(out, cp);
      ++i;
    } else if (unit >= 0xdc00 && unit <= 0xdfff) {
      return std::nullopt;
    } else {
      append_utf8(out, unit);
    }
  }
  return out;
}

void trim_trailing_white_space(std::string& text) {
  // Walk back over whole characters; the text is valid UTF-8.
  std::size_t end = text.size();
  while (end > 0) {
    std::size_t start = end - 1;
    while (start > 0 && is_continuation(static_cast<unsigned char>(text[start]))) --start;
    const auto lead = static_cast<unsigned char>(text[start]);
    char32_t cp = 0;
    const std::size_t length = end - start;
    if (length == 1) {
      cp = lead;
    } else {
      cp = lead & (0x7f >> length);
      for (std::size_t k = start + 1; k < end; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[k]) & 0x3f);
    }
    if (!is_white_space(cp)) break;
    end = start;
  }
  text.resize(end);
}

ConsoleReadSplit split_console_read(std::u16string_view units) {
  if (!units.empty() && units.back() == u'\x1a') units.remove_suffix(1);
  if (!units.empty() && units.back() >= 0xd800 && units.back() <= 0xdbff) {
    return {units.substr(0, units.size() - 1), units.back()};
  }
  return {units, std::nullopt};
}

}  // namespace vantrel
