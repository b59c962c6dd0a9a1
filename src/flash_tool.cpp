// The parts of the flash tool launch that are the same on every system: what
// a failed launch gives, and how a Windows command line is quoted. How the
// places to search are listed is in search_list.hpp; the launch itself is in
// flash_tool_windows.cpp and flash_tool_posix.cpp.
#include "flash_tool.hpp"

#include "console.hpp"
#include "flash_tool_launch.hpp"
#include "memory_failure.hpp"
#include "system_error.hpp"

namespace vantrel {

namespace {

// A failure while the tool's streams are read: the drain has no failure text
// of its own.
[[noreturn]] void stop_for_capture_failure(const Error& error, std::source_location where) {
  fatal_stop(std::string(generic_failure_text) + ": " + detail_form(error), where);
}

[[noreturn]] void stop_for_capture_out_of_memory(std::source_location where) {
  stop_for_capture_failure(os::system_error(os::out_of_memory_code()), where);
}

}  // namespace

ToolRunResult run_flash_tool(const OutputObserver& stdout_observer) {
  auto launched = os::launch_flash_tool(stdout_observer);
  if (launched) return std::move(*launched);
  os::LaunchFailure& failure = launched.error();
  if (failure.capture_failed_at) stop_for_capture_failure(failure.error, *failure.capture_failed_at);
  return std::unexpected(std::move(failure.error));
}

namespace os {

void append_captured(std::string& bytes, std::string_view piece, std::source_location where) {
  const StepOutOfMemory capture(stop_for_capture_out_of_memory, where);
  bytes.append(piece);
}

}  // namespace os

Error program_not_found() { return Error::own(ErrorClass::NotFound, "program not found"); }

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
