#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

// How the flash tool's launch lists the places to look for the tool, the same
// on every system but for its spelling: each system's launch uses these with
// its own style and character type. (Only the style's argument decides the
// character type; the others convert to it.)
namespace vantrel {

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

// Splits a PATH value into directories; empty entries are skipped, nothing is
// trimmed or expanded. With `quotes`, a double quote switches a stretch on or
// off in which the separator does not split, and the quotes are dropped.
template <class Char>
std::vector<std::basic_string<Char>> split_search_path(std::type_identity_t<std::basic_string_view<Char>> value,
                                                       Char separator, bool quotes) {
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

// The file name looked for: the extension is appended when the program name
// holds no full stop.
template <class Char>
std::basic_string<Char> executable_file_name(std::type_identity_t<std::basic_string_view<Char>> program,
                                             const SearchStyle<Char>& style) {
  std::basic_string<Char> name(program);
  if (name.find(Char('.')) == std::basic_string<Char>::npos) name += style.program_extension;
  return name;
}

// The candidates in the order they are tried: the fixed directories that could
// be obtained, in order, then each PATH entry. A directory that ends in a
// separator gets none added. Relative candidates stay relative here.
template <class Char>
std::vector<std::basic_string<Char>> search_candidates(
    std::type_identity_t<std::span<const std::optional<std::basic_string<Char>>>> fixed_directories,
    const std::type_identity_t<std::optional<std::basic_string<Char>>>& path_value,
    std::type_identity_t<std::basic_string_view<Char>> file_name, const SearchStyle<Char>& style) {
  std::vector<std::basic_string<Char>> directories;
  for (const auto& directory : fixed_directories) {
    if (directory && !directory->empty()) directories.push_back(*directory);
  }
  if (path_value) {
    for (auto& entry : split_search_path<Char>(*path_value, style.list_separator, style.quotes)) {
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

}  // namespace vantrel
