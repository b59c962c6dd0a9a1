#include "text.hpp"

#include <cstdint>
#include <cstring>

namespace vantrel {
namespace {

bool is_continuation(unsigned char byte) { return byte >= 0x80 && byte <= 0xbf; }

enum class Scan { well_formed, ill_formed, unfinished };

// The one rule of UTF-8 in the updater. Reads the character at `p` (n > 0
// bytes left). `taken` becomes its length when well formed; when ill formed,
// the length of its maximal subpart (the lead and the continuation bytes
// accepted before the first unacceptable one); when the data ends inside a
// character that is valid so far, the bytes there are.
Scan scan_character(const unsigned char* p, std::size_t n, std::size_t& taken) {
  const unsigned char lead = p[0];
  taken = 1;
  if (lead < 0x80) return Scan::well_formed;
  std::size_t count = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xbf;
  if (lead >= 0xc2 && lead <= 0xdf) {
    count = 1;
  } else if (lead == 0xe0) {
    count = 2, low = 0xa0;
  } else if ((lead >= 0xe1 && lead <= 0xec) || lead == 0xee || lead == 0xef) {
    count = 2;
  } else if (lead == 0xed) {
    count = 2, high = 0x9f;
  } else if (lead == 0xf0) {
    count = 3, low = 0x90;
  } else if (lead >= 0xf1 && lead <= 0xf3) {
    count = 3;
  } else if (lead == 0xf4) {
    count = 3, high = 0x8f;
  } else {
    return Scan::ill_formed;
  }
  for (std::size_t k = 1; k <= count; ++k) {
    if (k >= n) return Scan::unfinished;
    if (p[k] < low || p[k] > high) return Scan::ill_formed;
    low = 0x80, high = 0xbf;
    taken = k + 1;
  }
  return Scan::well_formed;
}

// Whether the eight bytes at `p + i` are there and all ASCII: text is mostly
// ASCII, which the loops below pass over a word at a time.
bool ascii_word_at(const unsigned char* p, std::size_t n, std::size_t i) {
  std::uint64_t word = 0;
  if (n - i < sizeof word) return false;
  std::memcpy(&word, p + i, sizeof word);
  return (word & 0x8080808080808080u) == 0;
}

// Length of the longest prefix that is well-formed UTF-8 (whole characters).
std::size_t well_formed_prefix(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    std::size_t taken = 8;
    if (!ascii_word_at(p, n, i) && scan_character(p + i, n - i, taken) != Scan::well_formed) break;
    i += taken;
  }
  return i;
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
         (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 || cp == 0x2029 || cp == 0x202f || cp == 0x205f || cp == 0x3000;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) { return well_formed_prefix(bytes) == bytes.size(); }

void decode_utf8_lossy_in_pieces(std::string_view bytes, const std::function<void(std::string_view)>& sink) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::string piece(decoded_piece_size, '\0');
  std::size_t used = 0;
  for (std::size_t i = 0; i < n;) {
    // Room for eight ASCII bytes, a character or a replacement.
    if (decoded_piece_size - used < 8) {
      sink(std::string_view(piece.data(), used));
      used = 0;
    }
    std::size_t taken = 8;
    if (ascii_word_at(p, n, i) || scan_character(p + i, n - i, taken) == Scan::well_formed) {
      std::memcpy(piece.data() + used, p + i, taken);
      used += taken;
    } else {
      std::memcpy(piece.data() + used, "\xef\xbf\xbd", 3);  // U+FFFD for the maximal subpart
      used += 3;
    }
    i += taken;
  }
  if (used > 0) sink(std::string_view(piece.data(), used));
}

std::size_t complete_utf8_prefix(std::string_view bytes) {
  // A character is at most four bytes, so only the last three can be an
  // unfinished one.
  const std::size_t from = bytes.size() > 3 ? bytes.size() - 3 : 0;
  for (std::size_t i = from; i < bytes.size(); ++i) {
    const auto byte = static_cast<unsigned char>(bytes[i]);
    if (is_continuation(byte)) continue;
    std::size_t taken = 0;
    if (scan_character(reinterpret_cast<const unsigned char*>(bytes.data()) + i, bytes.size() - i, taken) ==
        Scan::unfinished) {
      return i;
    }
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

}  // namespace vantrel
