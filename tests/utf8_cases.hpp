#pragma once

#include <string>
#include <vector>

// Well-formed and ill-formed UTF-8, each with the text the updater makes of
// it: the bytes themselves when well formed, otherwise one U+FFFD for each
// maximal subpart of an ill-formed sequence. A case is valid exactly when its
// text equals its bytes. No case holds a line feed, so that the console's
// tests can make lines of them.
namespace vantrel::test {

struct Utf8Case {
  const char* name;
  std::string bytes;
  std::string text;

  bool valid() const { return text == bytes; }
};

inline const std::string fffd = "\xef\xbf\xbd";

inline const std::vector<Utf8Case>& utf8_cases() {
  static const std::vector<Utf8Case> cases = {
      {"empty", "", ""},
      {"ascii", "Enter\r", "Enter\r"},
      {"two-byte", "\xc3\xa9", "\xc3\xa9"},
      {"three-byte", "\xe2\x82\xac", "\xe2\x82\xac"},
      {"four-byte", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"highest code point", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
      {"last before the surrogates", "\xed\x9f\xbf", "\xed\x9f\xbf"},
      {"valid mix", "dfu-util 0.11 \xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
       "dfu-util 0.11 \xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
      {"NUL passes", std::string("a\0b", 3), std::string("a\0b", 3)},
      {"bad second byte", "\xc3\x28", fffd + "("},
      {"truncated at the very end", "ok\xe2\x82", "ok" + fffd},
      {"truncated four-byte then a letter",
       "\xf0\x9f\x98"
       "A",
       fffd + "A"},
      {"surrogate", "\xed\xa0\x80", fffd + fffd + fffd},
      {"overlong two-byte", "\xc0\xaf", fffd + fffd},
      {"overlong three-byte", "\xe0\x80\xaf", fffd + fffd + fffd},
      {"overlong four-byte", "\xf0\x8f\xbf\xbf", fffd + fffd + fffd + fffd},
      {"above U+10FFFF", "\xf4\x90\x80\x80", fffd + fffd + fffd + fffd},
      {"lead byte F5", "\xf5\x80", fffd + fffd},
      {"lone continuation", "\x80", fffd},
      {"lone continuations", "\x80\xbf", fffd + fffd},
      {"0xFF and 0xFE",
       "a\xff\xfe"
       "b",
       "a" + fffd + fffd + "b"},
      {"lead then lead", "\xe2\xe2\x82\xac", fffd + "\xe2\x82\xac"},
      {"lead where a continuation belongs", "\xc3\xc3\xa9", fffd + "\xc3\xa9"},
  };
  return cases;
}

}  // namespace vantrel::test
