#include "text.hpp"

#include <cpuid.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>

#include "byte_vectors.hpp"

namespace vantrel {
namespace {

bool is_continuation(unsigned char byte) { return byte >= 0x80 && byte <= 0xbf; }

enum class Scan { well_formed, ill_formed, unfinished };

// Reads the character at `p` (n > 0 bytes left). `taken` becomes its length
// when well formed; when ill formed, the length of its maximal subpart (the
// lead and the continuation bytes accepted before the first unacceptable
// one); when the data ends inside a character that is valid so far, the bytes
// there are.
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

// Where the well-formed run that starts at character boundary `i` ends, or
// `stop` if it reaches a character boundary at or after `stop` first. Used
// only for a few bytes at the ends of the vector scans.
std::size_t well_formed_run(const unsigned char* p, std::size_t n, std::size_t i, std::size_t stop) {
  std::size_t taken = 0;
  while (i < n && i < stop && scan_character(p + i, n - i, taken) == Scan::well_formed) i += taken;
  return i;
}

// Marks the bytes among those at `p` (a vector's width) that break a rule,
// given that the bytes before them (the three at p - 3 are read) hold
// complete characters or the start of one that these bytes go on with. The
// rules, per byte: it is a continuation byte exactly when one of the three
// before it is a lead that asks for it; it is no lead that never occurs (0xC0,
// 0xC1, 0xF5-0xFF); and after the leads 0xE0, 0xED, 0xF0 and 0xF4 it lies in
// their narrower range. Together they are the rule of scan_character.
template <class Bytes, class Mask>
[[gnu::always_inline]] inline void mark_broken_bytes(const unsigned char* p, Mask& broken) {
  Bytes c, p1, p2, p3;
  load(c, p);
  load(p1, p - 1);
  load(p2, p - 2);
  load(p3, p - 3);
  const Mask continuation = (c & 0xc0) == 0x80;
  const Mask asked_for = (p1 >= 0xc0) | (p2 >= 0xe0) | (p3 >= 0xf0);
  broken |= continuation ^ asked_for;
  broken |= ((c & 0xfe) == 0xc0) | (c >= 0xf5);
  // A continuation byte has its range in bits 5 and 4: 0xA0-0xBF have bit 5,
  // 0x90-0xBF bit 5 or 4.
  broken |= ((p1 == 0xe0) & ((c & 0x20) == 0)) | ((p1 == 0xed) & ((c & 0x20) != 0)) |
            ((p1 == 0xf0) & ((c & 0x30) == 0)) | ((p1 == 0xf4) & ((c & 0x30) != 0));
}

// From character boundary i (at least 3), checks four vectors' widths at a
// time (runs of ASCII after a complete character with one test) and returns
// where it stopped: before the first group that breaks a rule, or fewer than
// four widths before the end.
template <class Bytes, class Mask>
[[gnu::always_inline]] inline std::size_t check_groups(const unsigned char* p, std::size_t n, std::size_t i) {
  constexpr std::size_t group = 4 * sizeof(Bytes);
  while (i + group <= n) {
    Bytes a, b, c, d;
    load(a, p + i);
    load(b, p + i + sizeof(Bytes));
    load(c, p + i + 2 * sizeof(Bytes));
    load(d, p + i + 3 * sizeof(Bytes));
    const Mask high = ((a | b | c | d) & 0x80) != 0;
    if (!any_set(high) && p[i - 1] < 0xc0 && p[i - 2] < 0xe0 && p[i - 3] < 0xf0) {
      i += group;
      continue;
    }
    Mask broken{};
    for (std::size_t k = 0; k < group; k += sizeof(Bytes)) mark_broken_bytes<Bytes>(p + i + k, broken);
    if (any_set(broken)) break;
    i += group;
  }
  return i;
}

[[gnu::target("avx2")]] std::size_t check_groups_wide(const unsigned char* p, std::size_t n, std::size_t i) {
  return check_groups<Bytes32, Mask32>(p, n, i);
}

std::size_t check_groups_narrow(const unsigned char* p, std::size_t n, std::size_t i) {
  return check_groups<Bytes16, Mask16>(p, n, i);
}

// Length of the longest well-formed prefix: many bytes are checked side by
// side, and only where a group of them breaks a rule (and at the end) is the
// exact place found byte by byte, from the character boundary before it.
std::size_t well_formed_prefix(std::string_view bytes, VectorWidth width = VectorWidth::best) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  // The vectors read three bytes before themselves.
  std::size_t i = well_formed_run(p, n, 0, 3);
  if (i < 3) return i;
  i = scan_wide(width) ? check_groups_wide(p, n, i) : check_groups_narrow(p, n, i);
  // The character before byte i may go on into the bytes not yet checked:
  // byte by byte from its start (at most three bytes back, as the bytes
  // before i are checked).
  std::size_t start = i - 1;
  while (is_continuation(p[start])) --start;
  return well_formed_run(p, n, start, n);
}

}  // namespace

bool has_wide_vectors() {
  static const bool wide = [] {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    // Leaf 1: AVX (ECX bit 28) and XSAVE enabled by the system (ECX bit 27).
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0 || (ecx & (3u << 27)) != (3u << 27)) return false;
    // The system saves the SSE and AVX registers (XCR0 bits 1 and 2).
    unsigned xcr0 = 0, high = 0;
    asm("xgetbv" : "=a"(xcr0), "=d"(high) : "c"(0));
    if ((xcr0 & 6u) != 6u) return false;
    // Leaf 7, subleaf 0: AVX2 (EBX bit 5).
    if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) return false;
    return (ebx & (1u << 5)) != 0;
  }();
  return wide;
}

namespace {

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

std::size_t well_formed_utf8_prefix(std::string_view bytes, VectorWidth width) {
  return well_formed_prefix(bytes, width);
}

std::string_view decode_utf8_lossy(std::string_view bytes, std::string& storage) {
  // Well-formed input, the usual case, is passed on as it lies.
  if (well_formed_prefix(bytes) == bytes.size()) return bytes;
  storage.clear();
  storage.reserve(bytes.size() + bytes.size() / 8);
  decode_utf8_lossy_in_pieces(bytes, [&storage](std::string_view piece) { storage += piece; });
  return storage;
}

namespace {

// Decodes the unit at p[i] (n > i) into out + used: a character as it is, an
// ill-formed sequence (its maximal subpart) as U+FFFD. Returns the bytes taken.
std::size_t decode_unit(const unsigned char* p, std::size_t n, std::size_t i, char* out, std::size_t& used) {
  std::size_t taken = 0;
  if (scan_character(p + i, n - i, taken) == Scan::well_formed) {
    // Four bytes at once where the input has them (no call of memcpy for a
    // length not known); what lies past the character is overwritten next.
    if (n - i >= 4) {
      std::memcpy(out + used, p + i, 4);
    } else {
      std::memcpy(out + used, p + i, taken);
    }
    used += taken;
  } else {
    std::memcpy(out + used, "\xef\xbf\xbd", 3);
    used += 3;
  }
  return taken;
}

// The output of the windows below may end inside a character whose first
// bytes were copied as they lie: how many bytes of it there are.
std::size_t unfinished_tail(const char* out, std::size_t used) {
  return used - complete_utf8_prefix(std::string_view(out, used));
}

// Room the windows leave in the buffer: one window of 32 bytes writes at most
// three bytes per byte, and copies read and write a window's width past that.
constexpr std::size_t window_room = 4 * 32 + 8;

// Marks the bytes that are no lead (0xC0, 0xC1, 0xF5-0xFF) and the leads of
// narrower range (0xE0, 0xED, 0xF0, 0xF4).
template <class Bytes, class Mask>
[[gnu::always_inline]] inline void mark_special_bytes(const Bytes& bytes, Mask& special) {
  special |= ((bytes & 0xfe) == 0xc0) | ((bytes & 0xef) == 0xe0) | (bytes == 0xed) | (bytes == 0xf4) | (bytes >= 0xf5);
}

std::size_t decode_characters(const unsigned char* p, std::size_t n, std::size_t i, std::size_t end, char* out,
                              std::size_t& used, std::size_t limit);

enum class WindowStop { buffer_full, fault_free_stretch, near_end };

// Decodes window after window of a vector's width from byte i (at least 3,
// the bytes before are read) into out + used, while `used` is at most `limit`
// (the buffer's size less window_room), and returns where it stopped (`stop`
// says why). Whether a byte is a continuation that the character
// before it takes in, and whether a lead is followed by all the bytes it asks
// for, depends only on the three bytes on either side, so both are found for
// a whole window at once: the ill-formed sequences start at the non-ASCII
// bytes that are neither; each becomes U+FFFD, running up to the next byte
// that is not taken in, and the bytes between them are copied as they lie.
// This holds where every lead asks only for continuation bytes of the full
// range (0x80-0xBF); a window with a byte that is no lead (0xC0, 0xC1,
// 0xF5-0xFF) or a lead of narrower range (0xE0, 0xED, 0xF0, 0xF4), or such a
// byte just before it, is decoded character by character instead.
template <class Bytes, class Mask>
[[gnu::always_inline]] inline std::size_t decode_windows(const unsigned char* p, std::size_t n, std::size_t i,
                                                         char* out, std::size_t& used_out, std::size_t limit,
                                                         WindowStop& stop) {
  constexpr std::size_t width = sizeof(Bytes);
  std::size_t used = used_out;  // kept in a register: `out` could alias the caller's count
  std::size_t cursor = i;       // the next byte to decode or copy
  bool special_before = true;   // the bytes before the first window are not looked at
  bool fast_before = true;      // nor where the last window left off
  std::size_t fault_free = 0;
  stop = WindowStop::near_end;
  for (; i + 2 * width <= n; i += width) {
    if (used > limit) {
      stop = WindowStop::buffer_full;
      break;
    }
    Bytes c, b1, b2, b3, a1, a2, a3;  // the window, the bytes 1-3 before it, 1-3 after it
    load(c, p + i);
    load(b1, p + i - 1), load(b2, p + i - 2), load(b3, p + i - 3);
    load(a1, p + i + 1), load(a2, p + i + 2), load(a3, p + i + 3);
    Mask special_bytes{};
    mark_special_bytes<Bytes>(c, special_bytes);
    const std::uint32_t special = bit_mask(special_bytes);
    if (special != 0 || special_before) {
      special_before = (special >> (width - 3)) != 0;
      // From the start of the character the last window may have cut (a
      // window decoded character by character cuts none).
      const std::size_t back = fast_before ? unfinished_tail(out, used) : 0;
      used -= back, cursor -= back;
      fast_before = false;
      cursor = decode_characters(p, n, cursor, i + width, out, used, limit);  // may stop early when the buffer is full
      fault_free = 0;
      continue;
    }
    // Continuation bytes are 0x80-0xBF, -128 to -65 as signed bytes.
    const Mask continuation_b2 = Mask(b2) < -64, continuation_b1 = Mask(b1) < -64, continuation_c = Mask(c) < -64;
    const Mask continuation_a1 = Mask(a1) < -64, continuation_a2 = Mask(a2) < -64, continuation_a3 = Mask(a3) < -64;
    const Mask taken_in = continuation_c & (((b1 & 0xc0) == 0xc0) | (((b2 & 0xe0) == 0xe0) & continuation_b1) |
                                            (((b3 & 0xf0) == 0xf0) & continuation_b2 & continuation_b1));
    const Mask whole = ((c & 0xc0) == 0xc0) & continuation_a1 &
                       (((c & 0xe0) != 0xe0) | (continuation_a2 & (((c & 0xf0) != 0xf0) | continuation_a3)));
    std::uint32_t faults = bit_mask(Mask(Mask(c) < 0) & ~taken_in & ~whole);
    const std::uint64_t starts = bit_mask(Mask(~taken_in));
    fault_free = faults == 0 ? fault_free + 1 : 0;
    fast_before = true;
    for (; faults != 0; faults &= faults - 1) {
      const std::size_t at = static_cast<std::size_t>(std::countr_zero(faults));
      // Everything from the cursor up to the fault, a window's width at once.
      std::memcpy(out + used, p + cursor, width);
      used += i + at - cursor;
      std::memcpy(out + used, "\xef\xbf\xbd", 4);  // one store; the fourth byte is overwritten
      used += 3;
      const std::uint64_t later = starts >> (at + 1);
      std::size_t taken = 0;
      if (later == 0) scan_character(p + i + at, n - i - at, taken);  // it ends in the next window
      cursor = later != 0 ? i + at + 1 + static_cast<std::size_t>(std::countr_zero(later)) : i + at + taken;
    }
    if (cursor < i + width) {
      std::memcpy(out + used, p + cursor, width);
      used += i + width - cursor;
      cursor = i + width;
    }
    if (fault_free * width >= 32) {
      stop = WindowStop::fault_free_stretch;
      break;
    }
  }
  used_out = used;
  return cursor;
}

[[gnu::target("avx2")]] std::size_t decode_windows_wide(const unsigned char* p, std::size_t n, std::size_t i, char* out,
                                                        std::size_t& used, std::size_t limit, WindowStop& stop) {
  return decode_windows<Bytes32, Mask32>(p, n, i, out, used, limit, stop);
}

// Decodes character by character from byte i up to `end` (or the end of the
// character that goes past it), or until `used` passes `limit`; returns
// where it stopped. Without AVX2 all the bytes but long well-formed runs go
// this way: processors that lack it are rare, and a second width of windows
// would not fit the size of the updater.
[[gnu::noinline]] std::size_t decode_characters(const unsigned char* p, std::size_t n, std::size_t i, std::size_t end,
                                                char* out, std::size_t& used, std::size_t limit) {
  while (i < end && used <= limit) i += decode_unit(p, n, i, out, used);
  return i;
}

// Hands on all of the buffer but an unfinished character at its end, which
// moves to the front.
[[gnu::noinline]] void hand_on_whole(char* out, std::size_t& used, const std::function<void(std::string_view)>& sink) {
  const std::size_t whole = used - unfinished_tail(out, used);
  if (whole > 0) sink(std::string_view(out, whole));
  std::memmove(out, out + whole, used - whole);
  used -= whole;
}

// Decodes `bytes` into `out`, which holds `size` bytes. With a sink the
// well-formed start and long well-formed runs go to it as they lie, and the
// buffer whenever it is nearly full; without one everything is written into
// `out` (size >= lossy_decoding_room(bytes.size()), so it never fills).
// Returns the bytes in `out` not handed on.
std::size_t decode_lossy(std::string_view bytes, const std::function<void(std::string_view)>* sink, VectorWidth width,
                         char* out, std::size_t size) {
  // A well-formed start (all of it, in the usual case) goes out as it lies.
  const std::size_t start = well_formed_prefix(bytes, width);
  std::size_t used = 0;
  if (sink == nullptr) {
    std::memcpy(out, bytes.data(), start);
    used = start;
  } else if (start > 0) {
    (*sink)(std::string_view(bytes.data(), start));
  }
  if (start == bytes.size()) return used;
  // The rest goes through the buffer, window by window (see decode_windows),
  // and is handed on whenever the buffer is nearly full, up to the last whole
  // character. Where 32 bytes of windows hold no fault, the run they start is
  // measured many bytes at a time and copied whole, or, when long, handed on
  // as it lies.
  const std::size_t limit = size - window_room;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  const bool wide = scan_wide(width);
  // The windows read three bytes back.
  std::size_t i = decode_characters(p, n, start, std::min<std::size_t>(n, 3), out, used, limit);
  for (;;) {
    WindowStop stop = WindowStop::near_end;
    if (wide) {
      i = decode_windows_wide(p, n, i, out, used, limit, stop);
    } else if (i < n) {
      // Without AVX2 32 bytes character by character, then the run there measured.
      i = decode_characters(p, n, i, std::min(n, i + 32), out, used, limit);
      stop = used > limit ? WindowStop::buffer_full : WindowStop::fault_free_stretch;
    }
    if (stop != WindowStop::buffer_full) {
      // From the start of the character the last window may have cut.
      const std::size_t back = unfinished_tail(out, used);
      used -= back, i -= back;
    }
    if (stop == WindowStop::fault_free_stretch) {
      const std::size_t run = well_formed_prefix(std::string_view(bytes.data() + i, n - i), width);
      if (sink != nullptr && run >= decoded_piece_size / 2) {
        hand_on_whole(out, used, *sink);
        (*sink)(std::string_view(bytes.data() + i, run));
        i += run;
        continue;
      }
      if (used + run <= limit) {
        std::memcpy(out + used, p + i, run);
        used += run;
        i += run;
        continue;
      }
    }
    // The last bytes (fewer than two windows).
    if (stop == WindowStop::near_end) {
      i = decode_characters(p, n, i, n, out, used, limit);
      if (i == n) break;
    }
    // Only with a sink: without one the buffer has room for three bytes per
    // input byte, more than the decoding can make.
    if (sink == nullptr) break;
    hand_on_whole(out, used, *sink);
  }
  if (sink != nullptr) hand_on_whole(out, used, *sink);
  return used;
}

}  // namespace

void decode_utf8_lossy_in_pieces(std::string_view bytes, const std::function<void(std::string_view)>& sink,
                                 VectorWidth width) {
  const std::unique_ptr<char[]> buffer(new char[decoded_piece_size]);
  decode_lossy(bytes, &sink, width, buffer.get(), decoded_piece_size);
}

std::size_t lossy_decoding_room(std::size_t size) { return 3 * size + window_room; }

std::size_t decode_utf8_lossy_into(std::string_view bytes, char* out, VectorWidth width) {
  return decode_lossy(bytes, nullptr, width, out, lossy_decoding_room(bytes.size()));
}

std::size_t utf8_cut_at_or_after(std::string_view bytes, std::size_t at) {
  // A character or an ill-formed sequence starts at a byte that is no
  // continuation byte and takes at most three continuation bytes after it, so
  // none reaches across such a byte, nor across the place after three
  // continuation bytes in a row.
  for (int step = 0; step < 3 && at < bytes.size() && is_continuation(static_cast<unsigned char>(bytes[at])); ++step) {
    ++at;
  }
  return std::min(at, bytes.size());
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
  text.erase(end);  // end <= size: no fill code, as resize would bring
}

ConsoleReadSplit split_console_read(std::u16string_view units) {
  if (!units.empty() && units.back() == u'\x1a') units.remove_suffix(1);
  if (!units.empty() && units.back() >= 0xd800 && units.back() <= 0xdbff) {
    return {units.substr(0, units.size() - 1), units.back()};
  }
  return {units, std::nullopt};
}

std::size_t console_piece_length(std::u16string_view units, std::size_t limit) {
  if (units.size() <= limit) return units.size();
  const char16_t last = units[limit - 1];
  return last >= 0xd800 && last <= 0xdbff ? limit - 1 : limit;
}

}  // namespace vantrel
