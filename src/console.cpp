#include "console.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "console_io.hpp"
#include "key_echo.hpp"
#include "process.hpp"
#include "text.hpp"

namespace vantrel {
namespace {

constexpr std::string_view stream_name = "stdout";
constexpr std::string_view diagnostic_variable = "VANTREL_BACKTRACE";
// Reads larger than a console line are rare; the size only bounds one refill.
constexpr std::size_t input_buffer_size = 8 * 1024;

LineWriter& standard_output() {
  static LineWriter writer([](std::string_view bytes) { return os::write_some(os::Channel::output, bytes); });
  return writer;
}

// Drawn on standard output past its line buffer: the line has no line feed,
// and every text before it ended with one, so nothing is held back there.
StatusLine& status_line() {
  static StatusLine line([](std::string_view bytes) { return os::write_some(os::Channel::output, bytes); },
                         [] { return os::console_width(os::Channel::output); });
  return line;
}

LineReader& standard_input() {
  static LineReader reader([](std::span<char> buffer) { return os::read_some(buffer); }, input_buffer_size);
  return reader;
}

// Checks UTF-8 that arrives in pieces, holding at most the first bytes of one
// character that a piece cut off.
class Utf8Stream {
 public:
  void feed(std::string_view piece) {
    if (!valid_) return;
    // Complete the character cut off before, one byte at a time, so that the
    // held bytes never hold more than that one character.
    while (held_size_ > 0 && !piece.empty()) {
      held_[held_size_++] = piece.front();
      piece.remove_prefix(1);
      const std::string_view held(held_.data(), held_size_);
      const std::size_t complete = complete_utf8_prefix(held);
      if (complete == 0) continue;
      valid_ = complete == held.size() && is_valid_utf8(held);
      held_size_ = 0;
      if (!valid_) return;
    }
    if (held_size_ > 0) return;  // the piece ended inside that character
    const std::size_t complete = complete_utf8_prefix(piece);
    if (!is_valid_utf8(piece.substr(0, complete))) {
      valid_ = false;
      return;
    }
    held_size_ = piece.copy(held_.data(), held_.size(), complete);
  }

  // Whether everything fed was valid UTF-8, with no character left unfinished.
  bool valid() const { return valid_ && held_size_ == 0; }

 private:
  std::array<char, 4> held_{};
  std::size_t held_size_ = 0;
  bool valid_ = true;
};

bool wants_stack_trace() {
  const char* value = std::getenv(diagnostic_variable.data());
  return value != nullptr && *value != '\0' && std::string_view(value) != "0";
}

}  // namespace

std::expected<void, Error> write_all(const LineWriter::Sink& sink, std::string_view bytes) {
  while (!bytes.empty()) {
    auto accepted = sink(bytes);
    if (!accepted) {
      if (accepted.error().error_class == ErrorClass::Interrupted) continue;
      return std::unexpected(std::move(accepted.error()));
    }
    if (*accepted == 0) return std::unexpected(Error::own(ErrorClass::WriteZero, "failed to write whole buffer"));
    bytes.remove_prefix(std::min(*accepted, bytes.size()));
  }
  return {};
}

std::expected<void, Error> LineWriter::hand_over(std::string_view bytes) { return write_all(sink_, bytes); }

std::expected<void, Error> LineWriter::write(std::span<const std::string_view> pieces) {
  // Find the piece holding the last line feed; everything before it goes out
  // now, straight from the caller's memory when nothing is pending.
  std::size_t last_piece = pieces.size();
  std::size_t last_feed = 0;
  for (std::size_t i = pieces.size(); i-- > 0;) {
    if (auto at = pieces[i].rfind('\n'); at != std::string_view::npos) {
      last_piece = i;
      last_feed = at;
      break;
    }
  }
  if (last_piece == pieces.size()) {
    for (auto piece : pieces) pending_ += piece;
    return {};
  }
  std::expected<void, Error> result;
  if (!pending_.empty()) {
    std::string held = std::move(pending_);
    pending_.clear();
    result = hand_over(held);
  }
  for (std::size_t i = 0; result && i < last_piece; ++i) result = hand_over(pieces[i]);
  if (result) result = hand_over(pieces[last_piece].substr(0, last_feed + 1));
  pending_.assign(pieces[last_piece].substr(last_feed + 1));
  for (std::size_t i = last_piece + 1; i < pieces.size(); ++i) pending_ += pieces[i];
  return result;
}

std::expected<void, Error> LineWriter::flush() {
  std::string held = std::move(pending_);
  pending_.clear();
  return hand_over(held);
}

std::expected<void, Error> LineWriter::write_through(std::span<const std::string_view> pieces) {
  auto result = flush();
  for (std::size_t i = 0; result && i < pieces.size(); ++i) result = hand_over(pieces[i]);
  return result;
}

LineReader::LineReader(Source source, std::size_t capacity) : source_(std::move(source)), buffer_(capacity, '\0') {}

std::expected<std::size_t, Error> LineReader::skip_line() {
  std::size_t consumed = 0;
  Utf8Stream check;
  for (;;) {
    if (begin_ == end_) {
      auto got = source_(std::span<char>(buffer_.data(), buffer_.size()));
      if (!got) {
        if (got.error().error_class == ErrorClass::Interrupted) continue;
        return std::unexpected(std::move(got.error()));
      }
      if (*got == 0) break;
      begin_ = 0;
      end_ = *got;
    }
    const std::string_view unread(buffer_.data() + begin_, end_ - begin_);
    const auto feed = unread.find('\n');
    const std::size_t take = feed == std::string_view::npos ? unread.size() : feed + 1;
    check.feed(unread.substr(0, take));
    consumed += take;
    begin_ += take;
    if (feed != std::string_view::npos) break;
  }
  if (!check.valid()) {
    return std::unexpected(Error::own(ErrorClass::InvalidData, "stream did not contain valid UTF-8"));
  }
  return consumed;
}

std::size_t StatusLine::room() const {
  const std::size_t columns = console_width_();
  return columns > 0 ? columns - 1 : 0;
}

std::optional<StatusLine::Drawing> StatusLine::fit(std::span<const std::string> forms) const {
  const std::size_t room_now = room();
  for (const std::string& form : forms) {
    // What was drawn beyond the room (before the console narrowed) is not
    // padded over: the console has cut or wrapped it already.
    if (!form.empty() && form.size() <= room_now) {
      return Drawing{form, std::max(form.size(), std::min(width_, room_now))};
    }
  }
  return std::nullopt;
}

void StatusLine::draw(const Drawing& drawing) {
  if (width_ != 0 && drawing.text == shown_ && drawing.columns == width_) return;
  std::string bytes = "\r";
  bytes += drawing.text;
  bytes.append(drawing.columns - drawing.text.size(), ' ');
  (void)write_all(sink_, bytes);
  shown_.assign(drawing.text);
  width_ = drawing.columns;
}

void StatusLine::forget() {
  shown_.clear();
  width_ = 0;
}

void StatusLine::clear() {
  if (width_ == 0) return;
  const std::size_t room_now = room();
  std::string bytes = "\r";
  bytes.append(room_now > 0 ? std::min(width_, room_now) : width_, ' ');
  bytes += '\r';
  (void)write_all(sink_, bytes);
  shown_.clear();
  width_ = 0;
}

bool can_show_status_line() { return os::writes_to_console(os::Channel::output); }

namespace {

void blank_status_line() {
  if (os::line_taken_by_stop()) status_line().forget();
  status_line().clear();
  os::resume_key_echo();
}

}  // namespace

void show_status_line(std::span<const std::string> forms) {
  if (!can_show_status_line()) return;
  if (os::line_taken_by_stop()) status_line().forget();
  const auto drawing = status_line().fit(forms);
  if (!drawing) {
    blank_status_line();
    return;
  }
  // A key echoed meanwhile would land after the line, and an echoed Enter
  // would take the cursor off it, so that the blanking missed the line. In
  // the background the line would land in the shell's lines.
  if (!os::stop_key_echo(drawing->columns)) return;
  status_line().draw(*drawing);
}

void write_text(std::string_view text) { write_text({text}); }

namespace {

// The one place where a failed print ends the run.
void stop_unless_written(const std::expected<void, Error>& written) {
  if (!written) {
    fatal_stop("failed printing to " + std::string(stream_name) + ": " + text_form(written.error()));
  }
}

}  // namespace

void write_text(std::initializer_list<std::string_view> pieces) {
  blank_status_line();
  stop_unless_written(standard_output().write(std::span<const std::string_view>(pieces.begin(), pieces.size())));
}

void write_text_part(std::initializer_list<std::string_view> pieces) {
  blank_status_line();
  stop_unless_written(
      standard_output().write_through(std::span<const std::string_view>(pieces.begin(), pieces.size())));
}

std::expected<std::size_t, Error> wait_for_line() { return standard_input().skip_line(); }

void discard_typed_ahead() {
  // A discard that fails leaves the typed keys where they are, as if there
  // had been no discard: nothing the owner needs is lost, so the run goes on.
  auto console = os::discard_console_input();
  if (console && *console) standard_input().discard_buffered();
}

namespace {

// A number as decimal digits, without the heap.
class Decimal {
 public:
  explicit Decimal(std::uint_least64_t number)
      : end_(std::to_chars(digits_.data(), digits_.data() + digits_.size(), number).ptr) {}
  std::string_view text() const { return {digits_.data(), static_cast<std::size_t>(end_ - digits_.data())}; }

 private:
  std::array<char, 20> digits_{};
  char* end_;
};

// The report on its way to standard error: pieces gather in a buffer of fixed
// size, which goes out whenever it is full and at the end (standard error
// itself is unbuffered).
class ReportWriter {
 public:
  void put(std::string_view piece) {
    while (!piece.empty()) {
      if (used_ == buffer_.size()) flush();
      const std::size_t taken = piece.copy(buffer_.data() + used_, buffer_.size() - used_);
      used_ += taken;
      piece.remove_prefix(taken);
    }
  }
  // A report that cannot be written is lost.
  void flush() {
    (void)write_all([](std::string_view bytes) { return os::write_some(os::Channel::error, bytes); },
                    std::string_view(buffer_.data(), used_));
    used_ = 0;
  }

 private:
  std::array<char, 512> buffer_{};
  std::size_t used_ = 0;
};

}  // namespace

void put_fatal_stop_line(std::string_view failure_message, std::source_location where, char separator,
                         const ReportSink& put) {
  put("thread 'main' failed at '");
  put(failure_message);
  put("', ");
  std::string_view file = where.file_name();
  for (std::size_t at; (at = file.find_first_of("/\\")) != std::string_view::npos; file.remove_prefix(at + 1)) {
    put(file.substr(0, at));
    put(std::string_view(&separator, 1));
  }
  put(file);
  put(":");
  put(Decimal(where.line()).text());
  put(":");
  put(Decimal(where.column()).text());
  put("\n");
}

void put_trace_or_hint(std::span<const std::string> trace, const ReportSink& put) {
  if (trace.empty()) {
    put("note: run with `");
    put(diagnostic_variable);
    put("=1` environment variable to display a call-stack trace\n");
    return;
  }
  put("call-stack trace:\n");
  for (std::size_t i = 0; i < trace.size(); ++i) {
    put("  ");
    put(Decimal(i).text());
    put(": ");
    put(trace[i]);
    put("\n");
  }
}

std::string fatal_stop_report(std::string_view failure_message, std::source_location where, char separator,
                              std::span<const std::string> trace) {
  std::string report;
  const ReportSink append = [&report](std::string_view piece) { report += piece; };
  put_fatal_stop_line(failure_message, where, separator, append);
  put_trace_or_hint(trace, append);
  return report;
}

void fatal_stop(std::string_view failure_message, std::source_location where) {
  // A second failure while the report is made (memory running out again, in
  // the allocation functions of runtime_failures.cpp) ends the process at once.
  static bool under_way = false;
  if (under_way) os::exit_process(101);
  under_way = true;
  // The report goes to standard error, which shares the screen with standard output.
  blank_status_line();
  // The report needs no memory of its own: the failure may be that memory ran
  // out. Its first line goes out before the trace is made, which needs some.
  ReportWriter writer;
  const ReportSink put = [&writer](std::string_view piece) { writer.put(piece); };
  put_fatal_stop_line(failure_message, where, os::native_path_separator(), put);
  std::vector<std::string> trace;
  if (wants_stack_trace()) {
    writer.flush();
    trace = os::stack_trace();
  }
  put_trace_or_hint(trace, put);
  writer.flush();
  (void)standard_output().flush();
  os::exit_process(101);
}

void end_normally() {
  (void)standard_output().flush();
  os::exit_process(0);
}

}  // namespace vantrel
