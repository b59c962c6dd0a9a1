// The command line the launch builds, read back by CommandLineToArgvW: every
// argument must arrive as it was given, however awkward.
#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "flash_tool.hpp"
#include "text.hpp"
#include "windows_text.hpp"

namespace vantrel {
namespace {

// Splits a command line the way Windows does. The checks are EXPECTs because an ASSERT returns
// without a value, which a function with a result cannot do.
std::vector<std::string> parse_back(const std::string& line) {
  const auto wide = os::utf8_to_utf16(line);
  EXPECT_TRUE(wide.has_value());
  int count = 0;
  LPWSTR* words = CommandLineToArgvW(wide->c_str(), &count);
  EXPECT_NE(words, nullptr);
  std::vector<std::string> result;
  for (int i = 0; words != nullptr && i < count; ++i) {
    // wchar_t is 16 bits wide on Windows, so a word can be viewed as UTF-16 units up to its
    // terminating null.
    const std::u16string_view word(reinterpret_cast<const char16_t*>(words[i]));
    // A word that cannot be converted becomes a marker instead of vanishing, so the words after it
    // keep their places in the comparison.
    result.push_back(utf16_to_utf8(word).value_or("<invalid>"));
  }
  // One call frees the array and its words, which CommandLineToArgvW puts in a single block;
  // LocalFree accepts null too.
  LocalFree(words);
  return result;
}

struct RoundTrip {
  const char* name;
  std::vector<std::string_view> arguments;
};

const RoundTrip round_trips[] = {
    {"the fixed request", {flash_tool_arguments.begin(), flash_tool_arguments.end()}},
    {"spaces", {"a b", " leading", "trailing ", "  "}},
    {"tabs", {"\t", "a\tb"}},
    {"empty", {"", "x", ""}},
    {"quotes", {"\"", "a\"b", "\"quoted\"", "x\"\"y", "\"\""}},
    {"backslashes before a quote", {R"(\")", R"(a\\\"b)", R"(\\\\")"}},
    {"backslashes at the end", {R"(ends\)", R"(ends with space\\)", R"(\\server\share\)", R"(\)"}},
    {"backslashes inside", {R"(C:\Program Files\x)", R"(a\\b c)", R"(\\\\)"}},
    {"mixed", {"a \\\"b\\\" c\\", "\t\"\\", "é ü"}},
};

TEST(CommandLineRoundTrip, CommandLineToArgvWGivesTheArgumentsBack) {
  for (const RoundTrip& c : round_trips) {
    SCOPED_TRACE(c.name);
    const std::string line = build_command_line("dfu-util", c.arguments);
    SCOPED_TRACE(line);
    // The program name comes back as the first word, without the quotes it is built with.
    std::vector<std::string> expected = {"dfu-util"};
    expected.insert(expected.end(), c.arguments.begin(), c.arguments.end());
    EXPECT_EQ(parse_back(line), expected);
  }
}

}  // namespace
}  // namespace vantrel
