// The parts of the flash tool launch that are the same on every system: how
// the places to search are listed and how a Windows command line is quoted.
// The launch itself is in flash_tool_windows.cpp and flash_tool_posix.cpp.
#include "flash_tool.hpp"

#include "console.hpp"
#include "flash_tool_launch.hpp"

namespace vantrel {
namespace {

template <class Char>
std::vector<std::basic_string<Char>> split(std::basic_string_view<Char> value, Char separator, bool quotes) {
  std::vector<std::basic_string<Char>> entries;
  std::basic_string<Char> entry;
  bool quoted = false;
  for (Char c : value) {
    if (quotes && c == Char('"')) {
      quoted = !quoted;
    } else if (c == separator && !quoted) {
      if (!entry.empty()) entries.push_back(std::move(entry));
      entry.clear();
    } else {
      entry += c;
    }
  }
  if (!entry.empty()) entries.push_back(std::move(entry));
  return entries;
}

template <class Char>
std::basic_string<Char> file_name_for(std::basic_string_view<Char> program, const SearchStyle<Char>& style) {
  std::basic_string<Char> name(program);
  if (name.find(Char('.')) == std::basic_string<Char>::npos) name += style.program_extension;
  return name;
}

template <class Char>
std::vector<std::basic_string<Char>> candidates(std::span<const std::optional<std::basic_string<Char>>> fixed,
                                                const std::optional<std::basic_string<Char>>& path_value,
                                                std::basic_string_view<Char> file_name,
                                                const SearchStyle<Char>& style) {
  std::vector<std::basic_string<Char>> directories;
  for (const auto& directory : fixed) {
    if (directory && !directory->empty()) directories.push_back(*directory);
  }
  if (path_value) {
    for (auto& entry : split<Char>(*path_value, style.list_separator, style.quotes)) {
      directories.push_back(std::move(entry));
    }
  }
  std::vector<std::basic_string<Char>> result;
  result.reserve(directories.size());
  for (auto& directory : directories) {
    if (style.path_separators.find(directory.back()) == std::basic_string_view<Char>::npos) {
      directory += style.path_separators.front();
    }
    directory += file_name;
    result.push_back(std::move(directory));
  }
  return result;
}

}  // namespace

ToolRunResult run_flash_tool(const OutputObserver& stdout_observer) {
  auto launched = os::launch_flash_tool(stdout_observer);
  if (launched) return std::move(*launched);
  os::LaunchFailure& failure = launched.error();
  if (failure.capture_failed_at) {
    fatal_stop(std::string(generic_failure_text) + ": " + detail_form(failure.error), *failure.capture_failed_at);
  }
  return std::unexpected(std::move(failure.error));
}

Error program_not_found() { return Error::own(ErrorClass::NotFound, "program not found"); }

std::vector<std::string> split_search_path(std::string_view value, char separator, bool quotes) {
  return split<char>(value, separator, quotes);
}

std::vector<std::u16string> split_search_path(std::u16string_view value, char16_t separator, bool quotes) {
  return split<char16_t>(value, separator, quotes);
}

std::u16string executable_file_name(std::u16string_view program, const SearchStyle<char16_t>& style) {
  return file_name_for<char16_t>(program, style);
}

std::string executable_file_name(std::string_view program, const SearchStyle<char>& style) {
  return file_name_for<char>(program, style);
}

std::vector<std::u16string> search_candidates(std::span<const std::optional<std::u16string>> fixed_directories,
                                              const std::optional<std::u16string>& path_value,
                                              std::u16string_view file_name, const SearchStyle<char16_t>& style) {
  return candidates<char16_t>(fixed_directories, path_value, file_name, style);
}

std::vector<std::string> search_candidates(std::span<const std::optional<std::string>> fixed_directories,
                                           const std::optional<std::string>& path_value, std::string_view file_name,
                                           const SearchStyle<char>& style) {
  return candidates<char>(fixed_directories, path_value, file_name, style);
}

std::string build_command_line(std::string_view program, std::span<const std::string_view> arguments) {
  std::string line = "\"";
  line += program;
  line += '"';
  for (std::string_view argument : arguments) {
    line += ' ';
    const bool enclose = argument.empty() || argument.find_first_of(" \t") != std::string_view::npos;
    if (enclose) line += '"';
    // The parser of the C runtime and CommandLineToArgvW reads backslashes
    // literally unless they run up to a double quote: then each pair is one
    // backslash and an odd one escapes the quote.
    std::size_t backslashes = 0;
    for (char c : argument) {
      if (c == '\\') {
        ++backslashes;
        continue;
      }
      if (c == '"') {
        line.append(2 * backslashes + 1, '\\');
      } else {
        line.append(backslashes, '\\');
      }
      backslashes = 0;
      line += c;
    }
    line.append(enclose ? 2 * backslashes : backslashes, '\\');
    if (enclose) line += '"';
  }
  return line;
}

}  // namespace vantrel
