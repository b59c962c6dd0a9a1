#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <initializer_list>
#include <source_location>
#include <span>
#include <string>
#include <string_view>

#include "error.hpp"

// The dialogue with the user: texts on standard output, lines from standard
// input, and the fatal stop on standard error.
namespace vantrel {

// Stands for a step's own failure text where the step has none.
inline constexpr std::string_view generic_failure_text = "a step returned an error where a value was expected";

// Writes the whole text; a failure other than a missing stream is a fatal stop.
void write_text(std::string_view text);
// One text given in pieces, written as if concatenated, without joining them.
void write_text(std::initializer_list<std::string_view> pieces);

// Writes a part of a text that a later write_text ends: the part goes to the
// system at once, with whatever is held, line feed or not, so that a text too
// long to be held whole (a report of any length) is written as it is made.
void write_text_part(std::initializer_list<std::string_view> pieces);

// Reads one line from standard input and throws it away; returns the number of
// bytes consumed (0 at the end of input).
std::expected<std::size_t, Error> wait_for_line();

// Writes the fatal-stop report, flushes standard output and ends with 101.
// The position named is that of the call, unless the caller names another.
[[noreturn]] void fatal_stop(std::string_view failure_message,
                             std::source_location where = std::source_location::current());

// The normal end: flushes standard output (ignoring a failure) and ends with 0.
[[noreturn]] void end_normally();

// The report's two lines; `trace` replaces the hint line when not empty.
std::string fatal_stop_report(std::string_view failure_message, std::source_location where, char separator,
                              std::span<const std::string> trace);

// The line buffer in front of standard output: hands the system everything up
// to and including the last line feed, repeats partial hand-overs and turns a
// hand-over that takes nothing into the error "failed to write whole buffer".
class LineWriter {
 public:
  using Sink = std::function<std::expected<std::size_t, Error>(std::string_view)>;
  explicit LineWriter(Sink sink) : sink_(std::move(sink)) {}

  std::expected<void, Error> write(std::span<const std::string_view> pieces);
  std::expected<void, Error> flush();
  // Hands over what is held and then every piece, keeping nothing back.
  std::expected<void, Error> write_through(std::span<const std::string_view> pieces);

 private:
  std::expected<void, Error> hand_over(std::string_view bytes);

  Sink sink_;
  std::string pending_;
};

// The buffered reader behind standard input. Bytes read beyond one line stay
// for the next line.
class LineReader {
 public:
  using Source = std::function<std::expected<std::size_t, Error>(std::span<char>)>;
  LineReader(Source source, std::size_t capacity);

  // Appends one line, line feed included, to `line`; the result counts its bytes.
  std::expected<std::size_t, Error> read_line(std::string& line);

 private:
  Source source_;
  std::string buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// Hands `bytes` over until all are taken, repeating interrupted hand-overs.
std::expected<void, Error> write_all(const LineWriter::Sink& sink, std::string_view bytes);

}  // namespace vantrel
