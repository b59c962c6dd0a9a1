#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string_view>

#include "error.hpp"

// The standard streams as the operating system offers them: one hand-over or
// one read at a time. Buffering, retries and policies live in console.cpp.
namespace vantrel::os {

enum class Channel { output, error };

// Hands `bytes` to standard output or standard error; returns how many the
// system accepted. A stream that does not exist, or whose handle the system
// reports as invalid, takes everything silently. An interrupted write comes
// back as an error of class Interrupted.
std::expected<std::size_t, Error> write_some(Channel channel, std::string_view bytes);

// Whether the stream is a console (Windows: GetConsoleMode succeeds on it) or
// a terminal (POSIX), as opposed to a file, a pipe or nothing.
bool writes_to_console(Channel channel);

// The width in columns of the console or terminal that the stream shows on;
// 0 when it is none, or when the system does not tell.
std::size_t console_width(Channel channel);

// One read from standard input. 0 is the end of input, which is also what a
// missing or invalid stream and a broken pipe give.
std::expected<std::size_t, Error> read_some(std::span<char> buffer);

// When standard input is a console or terminal, throws away the input typed
// and not yet read, with whatever of it this layer holds itself, and gives
// true; gives false, and does nothing, for any other standard input.
std::expected<bool, Error> discard_console_input();

}  // namespace vantrel::os
