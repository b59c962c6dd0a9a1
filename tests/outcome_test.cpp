/*
 * Checks how ill-formed UTF-8 becomes text and when a tool's output counts as a success. The
 * decoding tests compare an owned copy of the result, except for the one that needs the returned
 * view itself. The phrase search works on undecoded bytes: a table of chosen outputs fixes its
 * edges, then random texts compare it with a slow reference that lower-cases everything first and
 * searches afterwards.
 */
#include "outcome.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "lossy_decoding.hpp"
#include "utf8_cases.hpp"

namespace vantrel {
namespace {

using test::decode_utf8_lossy;

// Returns a copy because the view may point into the local storage, which is gone once this
// function returns.
std::string decoded(std::string_view bytes) {
  std::string storage;
  return std::string(decode_utf8_lossy(bytes, storage));
}

using test::fffd;

TEST(LossyDecoding, MaximalSubpartsBecomeOneReplacementEach) {
  for (const auto& c : test::utf8_cases()) EXPECT_EQ(decoded(c.bytes), c.text) << c.name;
}

TEST(LossyDecoding, ValidInputIsNotCopied) {
  const std::string bytes = "File downloaded successfully\n\xc3\xa9";
  std::string storage;
  const std::string_view text = decode_utf8_lossy(bytes, storage);
  // Equal text alone would not show that nothing was copied; the same address does, and the
  // untouched storage confirms it.
  EXPECT_EQ(text.data(), bytes.data());
  EXPECT_EQ(text.size(), bytes.size());
  EXPECT_TRUE(storage.empty());
}

TEST(LossyDecoding, TruncationAtEveryPositionOfAFourByteCharacter) {
  const std::string whole = "\xf0\x9f\x98\x80";
  // Cuts of 1, 2 and 3 bytes each leave a valid beginning of one character, so each gives a single
  // U+FFFD, not one per byte. With "z" appended, the decoder must also resume at the byte that
  // broke the sequence instead of swallowing it.
  for (std::size_t cut = 1; cut < whole.size(); ++cut) {
    EXPECT_EQ(decoded(whole.substr(0, cut)), fffd) << cut;
    EXPECT_EQ(decoded(whole.substr(0, cut) + "z"), fffd + "z") << cut;
  }
}

TEST(SuccessPhrase, FoundAnywhereWithoutRegardToAsciiCase) {
  struct Case {
    const char* name;
    std::string output;
    bool success;
  };
  // The phrase has 28 bytes (4 + 1 + 10 + 1 + 12), so the 27-byte row is one letter short of a
  // match.
  const Case cases[] = {
      {"the tool's line among others", "Download\t[=========================] 100%\nFile downloaded successfully\n",
       true},
      {"exactly the phrase", "file downloaded successfully", true},
      {"capitals", "FILE DOWNLOADED SUCCESSFULLY", true},
      {"mixed case", "fIlE DoWnLoAdEd SuCcEsSfUlLy", true},
      {"at the start", "file downloaded successfully!!", true},
      {"inside a word", "xxfile downloaded successfullyxx", true},
      {"at the end", "\n\n\nFile downloaded successfully", true},
      {"twice", "file downloaded successfully file downloaded successfully", true},
      {"27 bytes", "file downloaded successfull", false},
      {"empty", "", false},
      {"tab in place of a space", "file\tdownloaded successfully", false},
      {"two spaces", "file  downloaded successfully", false},
      {"line break inside", "file downloaded\nsuccessfully", false},
      {"ill-formed byte inside", "file down\xefloaded successfully", false},
      {"replacement inside", "file down" + fffd + "loaded successfully", false},
      {"dotless i is not i", "f\xc4\xb1le downloaded successfully", false},
      {"capital I with dot is not i", "F\xc4\xb0LE DOWNLOADED SUCCESSFULLY", false},
      {"Kelvin sign next to the phrase", "\xe2\x84\xaa file downloaded successfully", true},
      {"only an error message", "Error during download", false},
  };
  for (const auto& c : cases) EXPECT_EQ(holds_success_phrase(c.output), c.success) << c.name;
}

// The full lower-case mapping restricted to what can matter for an ASCII
// phrase: ASCII letters, U+0130 (i and a combining dot) and U+212A (k). Every
// other character lower-cases to characters outside ASCII or stays itself.
std::string lower_case_reference(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c + 32);
    } else if (text.substr(i, 2) == "\xc4\xb0") {
      // The combining dot (U+0307) stays behind the i. "F", U+0130, "le" therefore becomes f, i,
      // dot, l, e, which does not contain "file".
      out += "i\xcc\x87";
      ++i;
    } else if (text.substr(i, 3) == "\xe2\x84\xaa") {
      out += "k";
      // With the loop's own step this passes all three bytes of the Kelvin sign.
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

TEST(SuccessPhrase, AgreesWithTheSearchInTheLowerCasedText) {
  // Random texts built from pieces of the phrase, its capitals and the two
  // characters whose lower case holds ASCII letters.
  const std::string pieces[] = {"file",
                                "FILE",
                                "F",
                                "\xc4\xb0",
                                "\xe2\x84\xaa",
                                " ",
                                "downloaded",
                                "DOWNLOADED",
                                "successfully",
                                "SUCCESSFULLY",
                                "l",
                                "i",
                                "k",
                                "K",
                                "\xcc\x87",
                                "\n",
                                "file downloaded",
                                " successfully"};
  // The fixed seed gives the same texts on every run, so a failure can be repeated.
  std::mt19937 random(20261220);
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    // One to eight pieces: enough for "file", " ", "downloaded", " ", "successfully" with
    // neighbours, while two pieces can already form the phrase.
    const int count = 1 + static_cast<int>(random() % 8);
    for (int k = 0; k < count; ++k) text += pieces[random() % std::size(pieces)];
    const bool expected = lower_case_reference(text).find(success_phrase) != std::string::npos;
    // Stops at the first disagreement instead of reporting up to 20000, and prints the text with
    // its unprintable bytes escaped.
    ASSERT_EQ(holds_success_phrase(text), expected) << testing::PrintToString(text);
  }
}

}  // namespace
}  // namespace vantrel
