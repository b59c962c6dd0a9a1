// Windows' UTF-16 text: the conversions as the console code uses them (the
// system's own towards UTF-16, the shared one back), the console's pieces, and
// the system's message texts.
#include "windows_text.hpp"

#include <windows.h>

#include <gtest/gtest.h>

#include "system_error.hpp"
#include "text.hpp"

namespace vantrel {
namespace {

TEST(WindowsText, ConvertsBothWaysAndRefusesIllFormedInput) {
  EXPECT_EQ(os::utf8_to_utf16("\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"), std::wstring(L"\u00e9\u20ac\U0001F600"));
  EXPECT_EQ(os::utf8_to_utf16("\xc3\x28"), std::nullopt);
  EXPECT_EQ(os::utf8_to_utf16(""), std::wstring());
  EXPECT_EQ(utf16_to_utf8(u"\u00e9\U0001F600"), "\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_EQ(utf16_to_utf8(std::u16string{u'a', char16_t{0xd800}}), std::nullopt);
}

TEST(ConsoleRead, CtrlZAndSurrogatesAtTheEnd) {
  struct Case {
    const char* name;
    std::u16string units;
    std::u16string ready;
    std::optional<char16_t> carry;
  };
  const Case cases[] = {
      {"a line", u"yes\r\n", u"yes\r\n", std::nullopt},
      {"Ctrl+Z alone is the end of input", u"\x1a", u"", std::nullopt},
      {"Ctrl+Z after text hands the text on", u"abc\x1a", u"abc", std::nullopt},
      {"Ctrl+Z inside the text stays",
       u"a\x1a"
       u"b",
       u"a\x1a"
       u"b",
       std::nullopt},
      {"high surrogate waits for the next read", std::u16string{u'a', char16_t{0xd83d}}, u"a", char16_t{0xd83d}},
      {"whole pair passes", std::u16string{char16_t{0xd83d}, char16_t{0xde00}},
       std::u16string{char16_t{0xd83d}, char16_t{0xde00}}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto split = os::split_console_read(c.units);
    EXPECT_EQ(std::u16string(split.ready), c.ready) << c.name;
    EXPECT_EQ(split.carry, c.carry) << c.name;
  }
}

TEST(ConsolePiecing, PiecesNeverSplitASurrogatePair) {
  const std::u16string emoji = u"\U0001F600";  // two units
  const struct {
    std::u16string units;
    std::size_t limit;
    std::size_t length;
  } cases[] = {
      {u"abc", 8, 3},  // all fits
      {u"abcdefgh"
       u"ij",
       8, 8},                             // a cut between two plain units
      {u"abcdef" + emoji, 8, 8},          // all fits exactly
      {u"abcdefg" + emoji, 7, 7},         // the cut falls just before the pair
      {u"abcdef" + emoji + u"x", 8, 8},   // the pair ends at the limit
      {u"abcdefg" + emoji + u"x", 8, 7},  // the cut would fall inside the pair
      {emoji + emoji, 3, 2},
      {emoji + emoji, 2, 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(os::console_piece_length(c.units, c.limit), c.length) << c.units.size() << " units, limit " << c.limit;
  }
  // Pieced at a small limit, a text of pairs comes out as whole pairs only.
  std::u16string text = u"a";
  for (int i = 0; i < 50; ++i) text += emoji;
  std::u16string_view rest = text;
  while (!rest.empty()) {
    const std::size_t length = os::console_piece_length(rest, 5);
    ASSERT_GT(length, 0u);
    ASSERT_TRUE(utf16_to_utf8(rest.substr(0, length))) << "a piece ends inside a pair";
    rest.remove_prefix(length);
  }
}

TEST(MessageLookup, TrimsTheTextOrFallsBack) {
  os::MessageLookup found{5, true, u"Access is denied.\r\n", 0};
  EXPECT_EQ(os::message_text_from_lookup(found), "Access is denied.");

  os::MessageLookup failed{0x1234, false, u"", 317};
  EXPECT_EQ(os::message_text_from_lookup(failed), "OS Error 4660 (FormatMessageW() returned error 317)");

  os::MessageLookup unpaired{77, true, std::u16string{u'o', u'k', char16_t{0xd800}, u'\n'}, 0};
  EXPECT_EQ(os::message_text_from_lookup(unpaired), "OS Error 77 (FormatMessageW() returned invalid UTF-16)");

  // Numbers are written in signed decimal.
  os::MessageLookup high{0xC0000022u, false, u"", 0xFFFFFFFFu};
  EXPECT_EQ(os::message_text_from_lookup(high), "OS Error -1073741790 (FormatMessageW() returned error -1)");

  os::MessageLookup spaces{1, true, u"text\u3000\u00a0 ", 0};
  EXPECT_EQ(os::message_text_from_lookup(spaces), "text");
}

std::string format_message(DWORD flags, HMODULE source, DWORD number) {
  wchar_t buffer[2048];
  const DWORD length =
      FormatMessageW(flags, source, number, MAKELANGID(LANG_NEUTRAL, SUBLANG_SYS_DEFAULT), buffer, 2048, nullptr);
  if (length == 0) return {};
  std::string text = *utf16_to_utf8(std::u16string_view(reinterpret_cast<const char16_t*>(buffer), length));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

TEST(WindowsMessages, SystemTextsAndNtStatusTexts) {
  for (DWORD code : {2u, 5u, 109u, 112u, 193u}) {
    const std::string expected =
        format_message(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code);
    ASSERT_FALSE(expected.empty()) << code;
    EXPECT_EQ(os::system_message_text(static_cast<std::int32_t>(code)), expected) << code;
  }
  // A code with the NTSTATUS bit comes from NTDLL's table, under the code without it.
  const DWORD status = 0xC0000022;  // access denied
  const std::string from_ntdll =
      format_message(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_FROM_HMODULE,
                     GetModuleHandleW(L"NTDLL.DLL"), status);
  const std::string text = os::system_message_text(static_cast<std::int32_t>(status | 0x10000000));
  if (from_ntdll.empty()) {
    EXPECT_EQ(text.rfind("OS Error -1073741790 (FormatMessageW() returned error ", 0), 0u) << text;
  } else {
    EXPECT_EQ(text, from_ntdll);
  }
  // A number the system has no text for gives the fallback with the lookup's own error.
  EXPECT_EQ(os::system_message_text(0x0000ABCD).rfind("OS Error 43981 (FormatMessageW() returned error ", 0), 0u);
}

}  // namespace
}  // namespace vantrel
