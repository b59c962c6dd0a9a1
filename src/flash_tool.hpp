#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "error.hpp"
#include "flash_tool_launch.hpp"

namespace vantrel {

// A completed run, or the launch error: a system error, or the own error
// "program not found".
using ToolRunResult = std::expected<CompletedRun, Error>;

// Looks the tool up, runs it with the fixed command line, standard input on
// the null device and both output streams captured, and waits for its end.
// A failure while the streams are read is a fatal stop; the tool is never
// stopped by the updater. An empty observer is not called.
ToolRunResult run_flash_tool(const OutputObserver& stdout_observer = {});

// The Windows command line for a program name and its arguments: the name in
// double quotes, then each argument after one space, quoted only when empty or
// holding a space or tab, with backslashes doubled where they precede a quote.
std::string build_command_line(std::string_view program, std::span<const std::string_view> arguments);

}  // namespace vantrel
