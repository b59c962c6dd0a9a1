#include "text.hpp"

#include <gtest/gtest.h>

#include "utf8_cases.hpp"

namespace vantrel {
namespace {

using test::utf8_cases;

TEST(Utf8Validation, AcceptsWellFormedAndRejectsIllFormed) {
  for (const auto& c : utf8_cases()) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid()) << c.name;
  // Long ASCII runs, which are passed over a word at a time, with a fault at
  // every place of a word and after it.
  for (std::size_t at = 0; at < 40; ++at) {
    std::string text(40, 'a');
    EXPECT_TRUE(is_valid_utf8(text));
    text.insert(at, "\xe2\x82\xac");
    EXPECT_TRUE(is_valid_utf8(text)) << at;
    text.erase(at + 2, 1);
    EXPECT_FALSE(is_valid_utf8(text)) << at;
  }
}

TEST(Utf8Piecing, HoldsBackOnlyAnUnfinishedLastCharacter) {
  struct Case {
    std::string bytes;
    std::size_t complete;
  };
  const Case cases[] = {
      {"", 0},
      {"abc\n", 4},
      {"a\xc3", 1},             // first byte of é
      {"a\xe2\x82", 1},         // two of three bytes of €
      {"\xf0\x9f\x98", 0},      // three of four bytes of an emoji
      {"\xf0\x9f\x98\x80", 4},  // whole emoji
      {"x\xc3\xa9", 3},         // whole é
      {"x\xff", 2},             // never valid: not held, validation rejects it
      {"x\xc3\x28", 3},         // a broken character is not held either
      {"\xe2\x82\xac\xe2", 3},  // a whole character, then the start of the next
  };
  for (const auto& c : cases) EXPECT_EQ(complete_utf8_prefix(c.bytes), c.complete) << testing::PrintToString(c.bytes);
}

TEST(Utf8Piecing, CharacterSplitAcrossHandOversIsWrittenWhole) {
  // Feed a text in every possible two-part split; what is complete after the
  // first part plus the second part joined must rebuild the text and never cut
  // a character.
  const std::string text = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80z\n";
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    const std::string first = text.substr(0, cut);
    const std::size_t complete = complete_utf8_prefix(first);
    EXPECT_TRUE(is_valid_utf8(first.substr(0, complete))) << cut;
    const std::string rest = first.substr(complete) + text.substr(cut);
    EXPECT_EQ(complete_utf8_prefix(rest), rest.size()) << cut;
    EXPECT_EQ(first.substr(0, complete) + rest, text);
  }
}

// Decodes in pieces, checking each, and joins them.
std::string decoded_in_pieces(std::string_view bytes) {
  std::string joined;
  decode_utf8_lossy_in_pieces(bytes, [&](std::string_view piece) {
    EXPECT_FALSE(piece.empty());
    EXPECT_LE(piece.size(), decoded_piece_size);
    EXPECT_TRUE(is_valid_utf8(piece)) << "piece at " << joined.size();
    joined += piece;
  });
  return joined;
}

TEST(LossyDecodingInPieces, BoundedPiecesAtCharacterBoundaries) {
  // A long well-formed run, a long stretch where every byte is replaced,
  // short and longer runs between replacements, and a long run after one.
  const std::string run(3 * decoded_piece_size, 'a');
  std::string bytes = run + std::string(decoded_piece_size, '\xff');
  for (int k = 0; k < 40000; ++k) bytes += "\xe2\x82\xac\xc3";  // a euro sign, then a lead without its byte
  for (int k = 0; k < 3000; ++k) bytes += std::string(100, 'b') + "\x80";
  bytes += run + "\xc3";
  std::string expected = run;
  for (std::size_t k = 0; k < decoded_piece_size; ++k) expected += "\xef\xbf\xbd";
  for (int k = 0; k < 40000; ++k) expected += "\xe2\x82\xac\xef\xbf\xbd";
  for (int k = 0; k < 3000; ++k) expected += std::string(100, 'b') + "\xef\xbf\xbd";
  expected += run + "\xef\xbf\xbd";
  EXPECT_TRUE(decoded_in_pieces(bytes) == expected);

  std::size_t calls = 0;
  decode_utf8_lossy_in_pieces("", [&](std::string_view) { ++calls; });
  EXPECT_EQ(calls, 0u);
}

TEST(LossyDecodingInPieces, EveryCaseAcrossTheEndOfAPiece) {
  // Each case, and a well-formed run after it, placed so that the end of the
  // first piece falls before, inside and after it.
  for (const auto& c : utf8_cases()) {
    for (std::size_t shift = 0; shift <= 8; ++shift) {
      const std::string filler(decoded_piece_size - shift, 'a');
      ASSERT_EQ(decoded_in_pieces(filler + c.bytes + "\xe2\x82\xac."), filler + c.text + "\xe2\x82\xac.")
          << c.name << ", " << shift << " bytes before the end of the piece";
    }
  }
}

TEST(Utf16ToUtf8, ConvertsPairsAndRefusesLoneSurrogates) {
  EXPECT_EQ(utf16_to_utf8(u"Access denied."), "Access denied.");
  EXPECT_EQ(utf16_to_utf8(u"\u00e9\u20ac\U0001F600"), "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80");
  EXPECT_EQ(utf16_to_utf8(std::u16string(1, char16_t{0xd800})), std::nullopt);
  EXPECT_EQ(utf16_to_utf8(std::u16string{u'a', char16_t{0xdc00}}), std::nullopt);
  EXPECT_EQ(utf16_to_utf8(std::u16string{char16_t{0xd83d}, u'a'}), std::nullopt);
}

TEST(WhiteSpaceTrimming, CutsUnicodeWhiteSpaceAtTheEndOnly) {
  struct Case {
    std::string text;
    std::string trimmed;
  };
  const Case cases[] = {
      {"Access is denied.\r\n", "Access is denied."},
      {" lead and  inner stay \t\n", " lead and  inner stay"},
      {"no-break\xc2\xa0", "no-break"},                      // U+00A0
      {"ideographic\xe3\x80\x80", "ideographic"},            // U+3000
      {"separators\xe2\x80\xa8\xe2\x80\xa9", "separators"},  // U+2028 U+2029
      {"next line\xc2\x85", "next line"},                    // U+0085
      {"zero width\xe2\x80\x8b", "zero width\xe2\x80\x8b"},  // U+200B is not White_Space
      {"accent\xc3\xa9", "accent\xc3\xa9"},
      {" \r\n", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    std::string text = c.text;
    trim_trailing_white_space(text);
    EXPECT_EQ(text, c.trimmed) << testing::PrintToString(c.text);
  }
}

}  // namespace
}  // namespace vantrel
