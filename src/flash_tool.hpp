#pragma once

#include <array>
#include <span>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "byte_buffer.hpp"
#include "error.hpp"

namespace vantrel {

// The fixed launch request.
inline constexpr std::string_view flash_tool_program = "dfu-util";
inline constexpr std::array<std::string_view, 8> flash_tool_arguments = {
    "-d", "0483:df11", "-a", "0", "-s", "0x08000000", "-D", "firmware.bin"};

// A run of the tool that started and ended. The streams are the complete,
// undecoded bytes it wrote. (Named *_bytes because stdout and stderr are
// macros of the C library.)
struct CompletedRun {
  std::uint32_t exit_status = 0;
  ByteBuffer stdout_bytes;
  ByteBuffer stderr_bytes;
};

// A completed run, or the launch error: a system error, or the own error
// "program not found".
using ToolRunResult = std::expected<CompletedRun, Error>;

// Looks the tool up, runs it with the fixed command line, standard input on
// the null device and both output streams captured, and waits for its end.
// A failure while the streams are read is a fatal stop.
ToolRunResult run_flash_tool();

// Splits a PATH value into directories; empty entries are skipped, nothing is
// trimmed or expanded. With `quotes`, a double quote switches a stretch on or
// off in which the separator does not split, and the quotes are dropped.
std::vector<std::string> split_search_path(std::string_view value, char separator, bool quotes);

// The Windows command line for a program name and its arguments: the name in
// double quotes, then each argument after one space, quoted only when empty or
// holding a space or tab, with backslashes doubled where they precede a quote.
std::string build_command_line(std::string_view program, std::span<const std::string_view> arguments);

}  // namespace vantrel
