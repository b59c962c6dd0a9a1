#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "byte_vectors.hpp"

// UTF-8 and UTF-16 helpers shared by the console, the error texts and the
// outcome judgement.
namespace vantrel {

bool is_valid_utf8(std::string_view bytes);
// Length of the longest prefix that is well-formed UTF-8 (whole characters).
std::size_t well_formed_utf8_prefix(std::string_view bytes, VectorWidth width = VectorWidth::best);

// Output of another program as text: valid UTF-8 is taken as it is (the view
// points into `bytes`); otherwise every ill-formed subsequence becomes one
// U+FFFD by the substitution of maximal subparts, in `storage`.
std::string_view decode_utf8_lossy(std::string_view bytes, std::string& storage);

// The same decoding, handed to `sink` in pieces as it goes: runs of
// well-formed bytes straight from `bytes` where they are long, everything else
// through a buffer of at most decoded_piece_size bytes, so that no copy of the
// whole text is ever made. Every piece ends at a character boundary.
inline constexpr std::size_t decoded_piece_size = 64 * 1024;
void decode_utf8_lossy_in_pieces(std::string_view bytes, const std::function<void(std::string_view)>& sink,
                                 VectorWidth width = VectorWidth::best);

// The same decoding written whole into `out`, which has room for
// lossy_decoding_room(bytes.size()) bytes (three per input byte, and a little
// that the decoding writes past its end); returns the decoded length.
std::size_t lossy_decoding_room(std::size_t size);
std::size_t decode_utf8_lossy_into(std::string_view bytes, char* out, VectorWidth width = VectorWidth::best);

// The first place at or after `at` (at most three bytes on) where `bytes` can
// be cut in two whose decodings, validations and searches for ASCII text, one
// after the other, are those of the whole: no character or ill-formed sequence
// reaches across it.
std::size_t utf8_cut_at_or_after(std::string_view bytes, std::size_t at);

// Length of the longest prefix of `bytes` that does not end inside a character:
// the lead byte and continuation bytes of a character whose remaining bytes
// have not arrived yet are left out. Bytes that can never form a character are
// not held back; validation reports them.
std::size_t complete_utf8_prefix(std::string_view bytes);

// Strict conversion; nothing when the input holds an unpaired surrogate.
std::optional<std::string> utf16_to_utf8(std::u16string_view units);

// Cuts every trailing character with the Unicode White_Space property.
void trim_trailing_white_space(std::string& text);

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

}  // namespace vantrel
