#pragma once

#include <expected>
#include <optional>
#include <source_location>

#include "error.hpp"
#include "flash_tool.hpp"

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

}  // namespace vantrel::os
