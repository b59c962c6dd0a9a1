#pragma once

#include <string>
#include <string_view>

#include "flash_tool.hpp"

namespace vantrel {

// The settings fixed when the updater is built.
struct BuildSettings {
  std::string_view firmware_version;
  std::string_view support_address;
  std::string_view driver_tool_address;
};

// The 28 bytes whose presence in the tool's standard output, compared without
// regard to ASCII case, means the download succeeded.
inline constexpr std::string_view success_phrase = "file downloaded successfully";

// Judges the tool's result and prints exactly one report: success, failure
// with the tool's standard output, or launch failure with the launch error.
// The exit status and the standard-error bytes are released unread.
void report_outcome(ToolRunResult result, const BuildSettings& settings);

// Whether `output` holds the success phrase anywhere, the 26 ASCII letters
// compared without regard to case and every other byte exactly. Decoding and
// lower-casing never move an ASCII byte and no character outside ASCII
// lower-cases to the phrase's letters, so this is the same judgement as a
// search in the lower-cased text.
bool holds_success_phrase(std::string_view output);

}  // namespace vantrel
