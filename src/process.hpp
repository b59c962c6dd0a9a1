#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Process-wide facts and calls of the operating system.
namespace vantrel::os {

// What the process needs before the first print (POSIX: SIGPIPE and SIGXFSZ
// ignored, so a reader that has gone or a file-size limit shows as a failed
// write instead of killing the updater).
void initialize_process();

[[noreturn]] void exit_process(int status);

// Return addresses of the calling thread, innermost first, as "module+0xoffset".
std::vector<std::string> stack_trace();

// The separator the platform's paths use, for source positions in reports.
char native_path_separator();

}  // namespace vantrel::os
