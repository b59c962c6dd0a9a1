#pragma once

#include <string_view>

// The names of the files that the updater writes beside itself: the payload
// table writes them under these names, and the flash tool's launch finds and
// runs them by the same.
namespace vantrel {

inline constexpr std::string_view firmware_file_name = "firmware.bin";

// The tool as the launch names it; its file adds the system's program
// extension (os::flash_tool_file_name).
inline constexpr std::string_view flash_tool_program = "dfu-util";

}  // namespace vantrel

namespace vantrel::os {

// The tool's file name as this system's launch looks for it.
std::string_view flash_tool_file_name();

// The USB library's file name as this system's loader looks for it beside
// the tool.
std::string_view usb_library_file_name();

}  // namespace vantrel::os
