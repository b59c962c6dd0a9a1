#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <initializer_list>
#include <optional>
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

// When standard input is a console or terminal: throws away what was typed
// and not yet read (the system's input queue and the bytes of the line buffer),
// so that the next wait needs a fresh Enter. Input from a pipe or file is left
// as it is.
void discard_typed_ahead();

// Writes the fatal-stop report, flushes standard output and ends with 101.
// The position named is that of the call, unless the caller names another.
[[noreturn]] void fatal_stop(std::string_view failure_message,
                             std::source_location where = std::source_location::current());

// The normal end: flushes standard output (ignoring a failure) and ends with 0.
[[noreturn]] void end_normally();

// A transient line under the last text, on a console only (never in a file or
// pipe): each text replaces the one before in place, and the line is blanked
// before the next text or a fatal-stop report, so that the screen ends up as
// if it had never been there. Failing to draw it is passed over. The text is
// given in its forms, widest first: the first that fits the console's width
// is drawn; where none does (or the width is not known), no line is drawn,
// and one drawn before is blanked.
bool can_show_status_line();
void show_status_line(std::span<const std::string> forms);

// Takes the pieces of a report in order; nothing of the report is copied on
// the way, so that memory running out still leaves room for it.
using ReportSink = std::function<void(std::string_view)>;

// The report's first line: the thread, the failure message and the position.
void put_fatal_stop_line(std::string_view failure_message, std::source_location where, char separator,
                         const ReportSink& put);
// The report's second line, the hint, or in its place the call-stack trace.
void put_trace_or_hint(std::span<const std::string> trace, const ReportSink& put);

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

  // Consumes one line, line feed included, and counts its bytes. The line is
  // checked for UTF-8 as it streams through the buffer and never kept, so a
  // line of any length needs no more memory than the buffer.
  std::expected<std::size_t, Error> skip_line();

  // Forgets the bytes read but not yet consumed.
  void discard_buffered() { begin_ = end_ = 0; }

 private:
  Source source_;
  std::string buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// The drawing behind show_status_line(): a carriage return and the text,
// padded with spaces over whatever was drawn since the line was last blank;
// blanking covers all of it and goes back to the line's start. The text is
// ASCII without line ends. The line stays off the console's last column: once
// that is written, a console moves the cursor to the next row (Windows) or
// does so with the next character, and a carriage return would then miss
// the line, which stays on the screen wrapped. Nothing is written for the
// text already shown, and failed writes are passed over (the columns count as
// drawn all the same).
class StatusLine {
 public:
  // The console's width in columns now; 0 when it is not known.
  using Width = std::function<std::size_t()>;
  StatusLine(LineWriter::Sink sink, Width width) : sink_(std::move(sink)), console_width_(std::move(width)) {}

  // A text to draw and the columns that drawing it covers (the text, and
  // what it pads over).
  struct Drawing {
    std::string_view text;
    std::size_t columns;
  };
  // The first of `forms` that fits the console now; none if none does.
  std::optional<Drawing> fit(std::span<const std::string> forms) const;
  void draw(const Drawing& drawing);
  void clear();
  // The line was blanked by other means: nothing of it is on the screen now.
  void forget();

 private:
  // The columns the line may cover, 0 when the width is not known.
  std::size_t room() const;

  LineWriter::Sink sink_;
  Width console_width_;
  std::string shown_;
  std::size_t width_ = 0;  // columns drawn since the line was last blank
};

// Hands `bytes` over until all are taken, repeating interrupted hand-overs.
std::expected<void, Error> write_all(const LineWriter::Sink& sink, std::string_view bytes);

}  // namespace vantrel
