#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The few calls of the stand-in tool that differ between systems.
namespace standin::os {

// Writes all bytes to standard output (1) or standard error (2), unconverted.
bool write_all(int stream, std::string_view bytes);
// Reads standard input to its end; false when a read fails (the code in `error`).
bool read_all_input(std::string& bytes, std::uint32_t& error);
// The path of the running executable, as the system gives it.
std::string own_path();
// The command line as the system handed it over; empty where argv is all there is.
std::string raw_command_line();
// Starts a process that inherits the standard streams and runs
// grandchild_main(): a copy of this program on Windows, a fork elsewhere.
bool start_grandchild(const std::string& self);
void sleep_ms(unsigned milliseconds);
// Writes what only this system can tell about the start into `record`: on
// POSIX the actions of SIGPIPE, SIGCHLD and SIGXFSZ ("default" or "ignored",
// files sigpipe, sigchld, sigxfsz), the open descriptors (file fds, one a
// line), and the mode of each payload file
// in the working directory (file modes, "firmware.bin 600" a line); nothing
// on Windows.
void record_system_facts(const std::string& record);
[[noreturn]] void exit_with(std::uint32_t code);
// The payload file names of this system: the tool's own and its library's.
std::string_view tool_file_name();
std::string_view library_file_name();

}  // namespace standin::os

namespace standin {
[[noreturn]] void grandchild_main();
}
