#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

#include "error.hpp"
#include "payload_names.hpp"

namespace vantrel {

// The fixed launch request: flash_tool_program with these arguments.
inline constexpr std::array<std::string_view, 8> flash_tool_arguments = {"-d", "0483:df11",  "-a", "0",
                                                                         "-s", "0x08000000", "-D", firmware_file_name};

// A run of the tool that started and ended. The streams are the complete,
// undecoded bytes it wrote. (Named *_bytes because stdout and stderr are
// macros of the C library.)
struct CompletedRun {
  std::uint32_t exit_status = 0;
  std::string stdout_bytes;
  std::string stderr_bytes;
};

// Told each piece of the tool's standard output as soon as it is captured, in
// order, while the tool runs. The view holds for the call only; the bytes stay
// in the result as they are.
using OutputObserver = std::function<void(std::string_view)>;

// The launch error for a tool that is in none of the places searched.
Error program_not_found();

}  // namespace vantrel

// The operating system's side of the flash tool launch, behind run_flash_tool().
namespace vantrel::os {

// Why no completed run came back: a launch error, or a failure while the
// streams were read, which names the place in the drain where it happened and
// is reported as a fatal stop once every handle of the launch is closed.
struct LaunchFailure {
  Error error;
  std::optional<std::source_location> capture_failed_at;
};

std::expected<CompletedRun, LaunchFailure> launch_flash_tool(const OutputObserver& stdout_observer);

// Appends a piece of a stream to the bytes captured of it. Memory running out
// meanwhile is a capture failure like any other of the drain: the fatal stop,
// named at `where`, with the system's out-of-memory error.
void append_captured(std::string& bytes, std::string_view piece,
                     std::source_location where = std::source_location::current());

inline std::unexpected<LaunchFailure> launch_error(Error error) {
  return std::unexpected(LaunchFailure{std::move(error), {}});
}

inline std::unexpected<LaunchFailure> capture_failure(Error error,
                                                      std::source_location where = std::source_location::current()) {
  return std::unexpected(LaunchFailure{std::move(error), where});
}

}  // namespace vantrel::os
