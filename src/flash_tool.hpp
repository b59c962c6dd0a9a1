#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace vantrel {

// The fixed launch request.
inline constexpr std::string_view flash_tool_program = "dfu-util";
inline constexpr std::array<std::string_view, 8> flash_tool_arguments = {"-d", "0483:df11",  "-a", "0",
                                                                         "-s", "0x08000000", "-D", "firmware.bin"};

// A run of the tool that started and ended. The streams are the complete,
// undecoded bytes it wrote. (Named *_bytes because stdout and stderr are
// macros of the C library.)
struct CompletedRun {
  std::uint32_t exit_status = 0;
  std::string stdout_bytes;
  std::string stderr_bytes;
};

// A completed run, or the launch error: a system error, or the own error
// "program not found".
using ToolRunResult = std::expected<CompletedRun, Error>;

// Told each piece of the tool's standard output as soon as it is captured, in
// order, while the tool runs. The view holds for the call only; the bytes stay
// in the result as they are.
using OutputObserver = std::function<void(std::string_view)>;

// Looks the tool up, runs it with the fixed command line, standard input on
// the null device and both output streams captured, and waits for its end.
// A failure while the streams are read is a fatal stop; the tool is never
// stopped by the updater. An empty observer is not called.
ToolRunResult run_flash_tool(const OutputObserver& stdout_observer = {});

// The launch error for a tool that is in none of the places searched.
Error program_not_found();

// Splits a PATH value into directories; empty entries are skipped, nothing is
// trimmed or expanded. With `quotes`, a double quote switches a stretch on or
// off in which the separator does not split, and the quotes are dropped.
std::vector<std::string> split_search_path(std::string_view value, char separator, bool quotes);
std::vector<std::u16string> split_search_path(std::u16string_view value, char16_t separator, bool quotes);

// The Windows command line for a program name and its arguments: the name in
// double quotes, then each argument after one space, quoted only when empty or
// holding a space or tab, with backslashes doubled where they precede a quote.
std::string build_command_line(std::string_view program, std::span<const std::string_view> arguments);

// How one system spells the places to search.
template <class Char>
struct SearchStyle {
  Char list_separator;                             // between PATH entries
  bool quotes;                                     // PATH entries may be quoted
  std::basic_string_view<Char> path_separators;    // the first is the one inserted
  std::basic_string_view<Char> program_extension;  // added to a name without a full stop
};
inline constexpr SearchStyle<char16_t> windows_search_style{u';', true, u"\\/", u".exe"};
inline constexpr SearchStyle<char> posix_search_style{':', false, "/", ""};

// The file name looked for: the extension is appended when the program name
// holds no full stop.
std::u16string executable_file_name(std::u16string_view program, const SearchStyle<char16_t>& style);
std::string executable_file_name(std::string_view program, const SearchStyle<char>& style);

// The candidates in the order they are tried: the fixed directories that could
// be obtained, in order, then each PATH entry. A directory that ends in a
// separator gets none added. Relative candidates stay relative here.
std::vector<std::u16string> search_candidates(std::span<const std::optional<std::u16string>> fixed_directories,
                                              const std::optional<std::u16string>& path_value,
                                              std::u16string_view file_name, const SearchStyle<char16_t>& style);
std::vector<std::string> search_candidates(std::span<const std::optional<std::string>> fixed_directories,
                                           const std::optional<std::string>& path_value, std::string_view file_name,
                                           const SearchStyle<char>& style);

}  // namespace vantrel
