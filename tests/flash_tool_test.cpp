// The launch's rules that are the same on every system: PATH splitting, the
// order of the places searched, and the quoting of the Windows command line.
#include "flash_tool.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "search_list.hpp"

namespace vantrel {
namespace {

// Turns each char into one unit, which is right for ASCII alone: the two UTF-8 bytes of é would
// become two wrong units.
std::u16string widen(std::string_view ascii) { return std::u16string(ascii.begin(), ascii.end()); }

std::vector<std::u16string> widen_all(const std::vector<std::string>& texts) {
  std::vector<std::u16string> wide;
  wide.reserve(texts.size());
  for (const auto& text : texts) wide.push_back(widen(text));
  return wide;
}

// One row serves both character types: it is written in ASCII and widened for the 16-bit run.
struct SplitCase {
  const char* name;
  std::string_view value;
  char separator;
  // Whether a double quote switches quoting on and off and is dropped, or counts as an ordinary
  // character of the entry.
  bool quotes;
  std::vector<std::string> expected;
};

// A quote may open anywhere in an entry. In C:\x"y;z"w;v the first semicolon falls between quotes
// and stays, the second splits, which gives C:\xy;zw and v. Entries are tested for emptiness after
// their quotes are dropped, so "" is skipped like nothing at all.
const SplitCase split_cases[] = {
    {"plain entries", "C:\\a;D:\\b", ';', true, {"C:\\a", "D:\\b"}},
    {"empty entries are skipped", ";;C:\\a;;;D:\\b;", ';', true, {"C:\\a", "D:\\b"}},
    {"only separators", ";;;", ';', true, {}},
    {"empty value", "", ';', true, {}},
    {"a quoted semicolon does not split", "\"C:\\a;b\";D:\\c", ';', true, {"C:\\a;b", "D:\\c"}},
    {"quotes inside an entry switch and are dropped", "C:\\x\"y;z\"w;v", ';', true, {"C:\\xy;zw", "v"}},
    {"an entry of quotes alone is empty", "\"\";a;\"\"\"\"", ';', true, {"a"}},
    {"an open quote runs to the end", "a;\"b;c", ';', true, {"a", "b;c"}},
    {"nothing is trimmed", " a ; b\t", ';', true, {" a ", " b\t"}},
    {"nothing is expanded", "%SystemRoot%\\x;~\\y", ';', true, {"%SystemRoot%\\x", "~\\y"}},
    {"colons do not split a Windows list", "C:\\a:b", ';', true, {"C:\\a:b"}},
    {"relative entries stay relative", ".;..\\bin", ';', true, {".", "..\\bin"}},
    {"colon list with empty entries", "/usr/bin::/bin:", ':', false, {"/usr/bin", "/bin"}},
    {"quotes are plain characters in a colon list", "\"/a:b\":/c", ':', false, {"\"/a", "b\"", "/c"}},
    {"semicolons do not split a colon list", "/a;b:/c", ':', false, {"/a;b", "/c"}},
};

TEST(SplitSearchPath, Table) {
  for (const SplitCase& c : split_cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(split_search_path(c.value, c.separator, c.quotes), c.expected);
    // The same row again in 16-bit units, the form in which Windows gives its PATH.
    EXPECT_EQ(split_search_path(widen(c.value), static_cast<char16_t>(c.separator), c.quotes), widen_all(c.expected));
  }
}

TEST(SplitSearchPath, UnitsBeyondAsciiPassUnchanged) {
  // Holds an unpaired high surrogate, which Windows allows in file names. Splitting has to work on
  // bare units, since a conversion to UTF-8 would refuse this value.
  const std::u16string value = u"C:\\Pr\u00fcfung;\xD800x;\u6F22";
  EXPECT_EQ(split_search_path(value, u';', true),
            (std::vector<std::u16string>{u"C:\\Pr\u00fcfung", u"\xD800x", u"\u6F22"}));
}

TEST(ExecutableFileName, ExtensionOnlyWithoutAFullStop) {
  EXPECT_EQ(executable_file_name(u"dfu-util", windows_search_style), u"dfu-util.exe");
  // A full stop anywhere in the name suppresses the extension, even one at the very end.
  EXPECT_EQ(executable_file_name(u"dfu.util", windows_search_style), u"dfu.util");
  EXPECT_EQ(executable_file_name(u"tool.", windows_search_style), u"tool.");
  EXPECT_EQ(executable_file_name("dfu-util", posix_search_style), "dfu-util");
}

TEST(SearchCandidates, WindowsOrderAndJoining) {
  const std::vector<std::optional<std::u16string>> fixed = {u"C:\\app", u"C:\\Windows\\system32", u"C:\\Windows"};
  // Covers the ways an entry can end. A trailing backslash or slash gets no second separator, and
  // a bare drive "C:" does get one: without it, C:dfu-util.exe would mean the current directory of
  // that drive.
  const std::u16string path = u"D:\\tools\\;\"E:\\a;b\";;relative;F:/x/;C:";
  const std::vector<std::u16string> expected = {
      u"C:\\app\\dfu-util.exe",     u"C:\\Windows\\system32\\dfu-util.exe",
      u"C:\\Windows\\dfu-util.exe", u"D:\\tools\\dfu-util.exe",
      u"E:\\a;b\\dfu-util.exe",     u"relative\\dfu-util.exe",
      u"F:/x/dfu-util.exe",         u"C:\\dfu-util.exe",
  };
  EXPECT_EQ(search_candidates(fixed, path, u"dfu-util.exe", windows_search_style), expected);
}

TEST(SearchCandidates, PlacesThatCannotBeObtainedArePassedOver) {
  // A place that is missing and one that is an empty text are both skipped; an empty one must not
  // turn into a candidate at the root.
  const std::vector<std::optional<std::u16string>> some = {std::nullopt, u"C:\\Windows\\system32", u""};
  EXPECT_EQ(search_candidates(some, std::nullopt, u"dfu-util.exe", windows_search_style),
            (std::vector<std::u16string>{u"C:\\Windows\\system32\\dfu-util.exe"}));
  const std::vector<std::optional<std::u16string>> none = {std::nullopt, std::nullopt, std::nullopt};
  // Nothing to search is an empty list, not an error.
  EXPECT_TRUE(search_candidates(none, u";;", u"dfu-util.exe", windows_search_style).empty());
}

TEST(SearchCandidates, PosixOrderAndJoining) {
  const std::vector<std::optional<std::string>> own = {"/opt/app"};
  // The backslash is an ordinary character here, so "/a\" still gets its slash. The empty entry is
  // skipped instead of standing for the current directory, which is searched only where "." names
  // it.
  EXPECT_EQ(search_candidates(own, std::string("/usr/bin/::.:/a\\"), "dfu-util", posix_search_style),
            (std::vector<std::string>{"/opt/app/dfu-util", "/usr/bin/dfu-util", "./dfu-util", "/a\\/dfu-util"}));
  // The root already ends in a separator, so the result must not begin with two.
  const std::vector<std::optional<std::string>> root = {"/"};
  EXPECT_EQ(search_candidates(root, std::nullopt, "dfu-util", posix_search_style),
            (std::vector<std::string>{"/dfu-util"}));
}

TEST(ProgramNotFound, IsAnOwnErrorWithItsText) {
  const Error error = program_not_found();
  EXPECT_FALSE(error.is_system());
  EXPECT_EQ(error.error_class, ErrorClass::NotFound);
  // An own error has no number, so no "(os error ...)" follows the text.
  EXPECT_EQ(text_form(error), "program not found");
}

struct QuoteCase {
  const char* name;
  std::vector<std::string_view> arguments;
  std::string expected;
};

// Blanks, tabs and emptiness cause an argument to be enclosed; a quote alone does not and is just
// escaped. Backslashes double only ahead of a quote: the two in a\\"b become four, plus one that
// escapes the quote. At the end of an enclosed argument they double as well, because the closing
// quote follows them.
const QuoteCase quote_cases[] = {
    {"the fixed request encloses nothing",
     {flash_tool_arguments.begin(), flash_tool_arguments.end()},
     R"("dfu-util" -d 0483:df11 -a 0 -s 0x08000000 -D firmware.bin)"},
    {"no arguments", {}, R"("dfu-util")"},
    {"empty argument", {""}, R"("dfu-util" "")"},
    {"space", {"a b"}, R"("dfu-util" "a b")"},
    {"tab", {"a\tb"}, "\"dfu-util\" \"a\tb\""},
    {"quote", {"a\"b"}, R"("dfu-util" a\"b)"},
    {"lone quote", {"\""}, R"("dfu-util" \")"},
    {"backslashes before a quote", {R"(a\\"b)"}, R"("dfu-util" a\\\\\"b)"},
    {"backslashes elsewhere stay", {R"(C:\a\\b)"}, R"("dfu-util" C:\a\\b)"},
    {"trailing backslashes of an unenclosed argument stay", {R"(a\\)"}, R"("dfu-util" a\\)"},
    {"trailing backslashes of an enclosed argument double", {R"(a b\\)"}, R"("dfu-util" "a b\\\\")"},
    {"quotes in an enclosed argument", {R"(say "hi")"}, R"("dfu-util" "say \"hi\"")"},
    {"several", {"x", "", "y z"}, R"("dfu-util" x "" "y z")"},
};

TEST(BuildCommandLine, Table) {
  for (const QuoteCase& c : quote_cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(build_command_line("dfu-util", c.arguments), c.expected);
  }
}

// The name is enclosed with or without a blank in it, as the row without arguments shows, and gets
// no extension.
TEST(BuildCommandLine, ProgramNameAsRequested) { EXPECT_EQ(build_command_line("my tool", {}), R"("my tool")"); }

}  // namespace
}  // namespace vantrel
