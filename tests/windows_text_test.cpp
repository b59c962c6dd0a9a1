// The conversions as the Windows console code uses them: the system's own
// towards UTF-16, the shared one back.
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
