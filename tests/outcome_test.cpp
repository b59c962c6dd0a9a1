#include "outcome.hpp"

#include "text.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace vantrel {
namespace {

std::string decoded(std::string_view bytes) {
  std::string storage;
  return std::string(decode_utf8_lossy(bytes, storage));
}

const std::string fffd = "\xef\xbf\xbd";

TEST(LossyDecoding, MaximalSubpartsBecomeOneReplacementEach) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string text;
  };
  const Case cases[] = {
      {"empty", "", ""},
      {"valid mix", "dfu-util 0.11\r\n\xc3\xa9\xf0\x9f\x98\x80", "dfu-util 0.11\r\n\xc3\xa9\xf0\x9f\x98\x80"},
      {"bad second byte", "\xc3\x28", fffd + "("},
      {"truncated at the very end", "ok\xe2\x82", "ok" + fffd},
      {"truncated four-byte then a letter",
       "\xf0\x9f\x98"
       "A",
       fffd + "A"},
      {"surrogate", "\xed\xa0\x80", fffd + fffd + fffd},
      {"overlong slash", "\xc0\xaf", fffd + fffd},
      {"overlong three-byte", "\xe0\x80\xaf", fffd + fffd + fffd},
      {"overlong four-byte", "\xf0\x8f\xbf\xbf", fffd + fffd + fffd + fffd},
      {"above U+10FFFF", "\xf4\x90\x80\x80", fffd + fffd + fffd + fffd},
      {"lead byte F5", "\xf5\x80", fffd + fffd},
      {"lone continuations", "\x80\xbf", fffd + fffd},
      {"0xFF and 0xFE",
       "a\xff\xfe"
       "b",
       "a" + fffd + fffd + "b"},
      {"lead then lead", "\xe2\xe2\x82\xac", fffd + "\xe2\x82\xac"},
      {"NUL passes", std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(decoded(c.bytes), c.text) << c.name;
}

TEST(LossyDecoding, ValidInputIsNotCopied) {
  const std::string bytes = "File downloaded successfully\n\xc3\xa9";
  std::string storage;
  const std::string_view text = decode_utf8_lossy(bytes, storage);
  EXPECT_EQ(text.data(), bytes.data());
  EXPECT_EQ(text.size(), bytes.size());
  EXPECT_TRUE(storage.empty());
}

TEST(LossyDecoding, TruncationAtEveryPositionOfAFourByteCharacter) {
  const std::string whole = "\xf0\x9f\x98\x80";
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
      out += "i\xcc\x87";
      ++i;
    } else if (text.substr(i, 3) == "\xe2\x84\xaa") {
      out += "k";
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
  std::mt19937 random(20261220);
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    const int count = 1 + static_cast<int>(random() % 8);
    for (int k = 0; k < count; ++k) text += pieces[random() % std::size(pieces)];
    const bool expected = lower_case_reference(text).find(success_phrase) != std::string::npos;
    ASSERT_EQ(holds_success_phrase(text), expected) << testing::PrintToString(text);
  }
}

TEST(ByteScans, BothVectorWidthsAgree) {
  // Long well-formed text with one fault or a phrase anywhere, so that every
  // byte position of a vector group is hit; the default width is checked
  // against Python's decoder end to end, the other one here against it.
  if (!has_wide_vectors()) GTEST_SKIP() << "this processor has no AVX2, so only one width runs here";
  const std::string pieces[] = {
      "A", " ", "\xc3\xa9", "\xe2\x82\xac", "\xed\x9f\xbf", "\xf0\x9f\x98\x80", "\xf4\x8f\xbf\xbf", "downloaded", "\n"};
  const std::string faults[] = {"\xff",
                                "\x80",
                                "\xc0\xaf",
                                "\xe0\x80",
                                "\xed\xa0\x80",
                                "\xf0\x8f",
                                "\xf4\x90",
                                "\xc3",
                                "File downloaded successfully",
                                "FILE DOWNLOADED SUCCESSFULL"};
  std::mt19937 random(20261221);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const int count = static_cast<int>(random() % 200);
    for (int k = 0; k < count; ++k) text += pieces[random() % std::size(pieces)];
    if (random() % 8 != 0) text.insert(random() % (text.size() + 1), faults[random() % std::size(faults)]);
    const std::size_t narrow = well_formed_utf8_prefix(text, VectorWidth::narrow);
    ASSERT_EQ(narrow, well_formed_utf8_prefix(text, VectorWidth::wide)) << testing::PrintToString(text);
    ASSERT_EQ(narrow, well_formed_utf8_prefix(text)) << testing::PrintToString(text);
    ASSERT_EQ(holds_success_phrase(text, VectorWidth::narrow), holds_success_phrase(text, VectorWidth::wide))
        << testing::PrintToString(text);
  }
}

TEST(OutputScan, PhraseAndWellFormedPrefixAcrossSlices) {
  // The scan goes through the output in slices of 256 KiB; characters of two
  // and three bytes lie across their ends in every way.
  const std::size_t boundary = 256 * 1024;
  for (const std::string unit : {"\xc3\xa9", "\xe2\x82\xac"}) {
    std::string filler;
    while (filler.size() < 2 * boundary + 100) filler += unit;
    const OutputScan whole = scan_output(filler);
    EXPECT_FALSE(whole.holds_phrase);
    EXPECT_EQ(whole.well_formed, filler.size());
    for (int shift = -40; shift <= 12; ++shift) {
      const std::size_t at = boundary + shift;
      std::string text = filler;
      text.replace(at, 28, "File Downloaded SUCCESSFULLY");
      EXPECT_TRUE(scan_output(text).holds_phrase) << "phrase at " << at;
      text = filler;
      text[at] = '\xff';
      const OutputScan broken = scan_output(text);
      EXPECT_FALSE(broken.holds_phrase);
      EXPECT_EQ(broken.well_formed, well_formed_utf8_prefix(text)) << "fault at " << at;
      EXPECT_LE(broken.well_formed, at);
    }
  }
}

TEST(OutputScan, PartsSideBySideGiveTheScanOfTheWhole) {
  // The phrase and faults around every place where the parts are cut, in
  // text of characters of every length.
  for (const std::string unit : {"a", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80"}) {
    std::string filler;
    while (filler.size() < 3000) filler += unit;
    for (const std::size_t parts : {2u, 3u, 7u}) {
      const OutputScan whole = scan_output(filler, parts);
      EXPECT_FALSE(whole.holds_phrase);
      EXPECT_EQ(whole.well_formed, filler.size()) << parts << " parts";
      for (std::size_t k = 1; k < parts; ++k) {
        const std::size_t cut = filler.size() / parts * k;
        for (const int shift : {-28, -27, -15, -4, -3, -2, -1, 0, 1, 2, 3}) {
          const std::size_t at = cut + shift;
          const std::string where = std::to_string(parts) + " parts, at " + std::to_string(at) + " of " + unit;
          std::string text = filler;
          text.replace(at, 28, "file downloaded successfully");
          EXPECT_TRUE(scan_output(text, parts).holds_phrase) << where;
          // A fault in an earlier part, the phrase in a later one.
          text[3] = '\xff';
          EXPECT_TRUE(scan_output(text, parts).holds_phrase) << where;
          text = filler;
          text[at] = '\x80';
          text[text.size() - 2] = '\xff';  // a later fault changes nothing
          const OutputScan broken = scan_output(text, parts);
          EXPECT_FALSE(broken.holds_phrase) << where;
          EXPECT_EQ(broken.well_formed, scan_output(text, 1).well_formed) << where;
        }
      }
    }
  }
}

}  // namespace
}  // namespace vantrel
