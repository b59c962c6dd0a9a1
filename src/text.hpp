#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// UTF-8 and UTF-16 helpers shared by the console, the error texts and the
// outcome judgement.
namespace vantrel {

bool is_valid_utf8(std::string_view bytes);

// Output of another program as text, handed to `sink` in pieces of at most
// decoded_piece_size bytes, each ending at a character boundary, so that no
// copy of the whole text is ever made: valid UTF-8 is taken as it is;
// otherwise every ill-formed subsequence becomes one U+FFFD by the
// substitution of maximal subparts.
inline constexpr std::size_t decoded_piece_size = 64 * 1024;
void decode_utf8_lossy_in_pieces(std::string_view bytes, const std::function<void(std::string_view)>& sink);

// Length of the longest prefix of `bytes` that does not end inside a character:
// the lead byte and continuation bytes of a character whose remaining bytes
// have not arrived yet are left out. Bytes that can never form a character are
// not held back; validation reports them.
std::size_t complete_utf8_prefix(std::string_view bytes);

// Strict conversion; nothing when the input holds an unpaired surrogate.
std::optional<std::string> utf16_to_utf8(std::u16string_view units);

// Cuts every trailing character with the Unicode White_Space property.
void trim_trailing_white_space(std::string& text);

}  // namespace vantrel
