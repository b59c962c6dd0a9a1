#include "console.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "system_error.hpp"
#include "utf8_cases.hpp"

namespace vantrel {
namespace {

// A standard input that delivers prepared chunks, then errors or the end.
struct ScriptedInput {
  // One entry is one read outcome, a chunk or a failure. A chunk larger than the caller's buffer
  // is spread over several reads.
  std::deque<std::expected<std::string, Error>> reads;
  int calls = 0;

  std::expected<std::size_t, Error> operator()(std::span<char> buffer) {
    ++calls;
    // An exhausted script reports the end of input, and goes on doing so however often it is
    // asked.
    if (reads.empty()) return 0;
    auto next = std::move(reads.front());
    reads.pop_front();
    if (!next) return std::unexpected(next.error());
    // Deliver at most what fits; the rest comes with the next read.
    const std::size_t n = std::min(buffer.size(), next->size());
    next->copy(buffer.data(), n);
    // The undelivered rest goes back to the front, ahead of later entries. With room for four
    // bytes, "first li" arrives as "firs" and then "t li".
    if (n < next->size()) reads.push_front(next->substr(n));
    return n;
  }
};

// The two failures differ in class: the tests expect a reader to repeat the call after the first
// and to hand the second to its caller.
Error interrupted() { return Error{Error::Origin::system, 4, ErrorClass::Interrupted, "Interrupted system call"}; }
Error io_error() { return Error{Error::Origin::system, 5, ErrorClass::Other, "Input/output error"}; }

// `capacity` sets the size of the reader's buffer, and with it how much one refill can bring.
LineReader reader_over(ScriptedInput& input, std::size_t capacity) {
  return LineReader([&input](std::span<char> buffer) { return input(buffer); }, capacity);
}

TEST(LineReader, LinesAcrossRefillsAndLeftoversForTheNextLine) {
  ScriptedInput input;
  input.reads = {std::string("first li"), std::string("ne\nsecond\nthi"), std::string("rd")};
  auto reader = reader_over(input, 4);  // smaller than any line
  EXPECT_EQ(reader.skip_line(), 11u);   // "first line\n"
  EXPECT_EQ(reader.skip_line(), 7u);    // "second\n"
  EXPECT_EQ(reader.skip_line(), 5u);    // the end of input ends the last line, "third"
  EXPECT_EQ(reader.skip_line(), 0u);
}

TEST(LineReader, CarriageReturnBelongsToTheLine) {
  ScriptedInput input;
  input.reads = {std::string("\r\n\r\n")};
  auto reader = reader_over(input, 64);
  // Two bytes for an empty line: the carriage return is counted along with the line feed.
  EXPECT_EQ(reader.skip_line(), 2u);
  EXPECT_EQ(reader.skip_line(), 2u);
  EXPECT_EQ(input.calls, 1);  // the second line came from the buffer
}

TEST(LineReader, InterruptedReadsAreMadeAgain) {
  ScriptedInput input;
  input.reads = {std::string("a"), std::unexpected(interrupted()), std::string("b\n")};
  auto reader = reader_over(input, 8);
  // Both chunks count towards one line, "ab\n", although a failed read lies between them. The
  // three calls include the failed one.
  EXPECT_EQ(reader.skip_line(), 3u);
  EXPECT_EQ(input.calls, 3);
}

// Windows' ERROR_OPERATION_ABORTED (995) says "try again" only for a console
// read that succeeds empty (handled where the console is read); a read or
// write that fails with it is a failure like any other, never an endless retry.
TEST(ConsoleRetries, AnAbortedReadOrWriteIsNotMadeAgain) {
  ScriptedInput input;
  // A good line waits behind the failure, so a reader that tried again would succeed and be caught
  // by the checks below.
  input.reads = {std::unexpected(os::system_error(995)), std::string("ok\n")};
  auto reader = reader_over(input, 8);
  auto read = reader.skip_line();
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().code, 995);
  EXPECT_EQ(input.calls, 1);

  int calls = 0;
  auto written = write_all(
      [&calls](std::string_view bytes) -> std::expected<std::size_t, Error> {
        // Fails the first call alone; a second attempt would be accepted and turn the expected
        // failure into success.
        if (++calls == 1) return std::unexpected(os::system_error(995));
        return bytes.size();
      },
      "text\n");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().code, 995);
  EXPECT_EQ(calls, 1);
}

TEST(LineReader, ReadFailureEndsTheWaitAndKeepsBytesConsumed) {
  ScriptedInput input;
  input.reads = {std::string("par"), std::unexpected(io_error()), std::string("rest\n")};
  auto reader = reader_over(input, 8);
  auto result = reader.skip_line();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, 5);
  // Counts "rest\n" alone. Had the three bytes before the failure been kept, the result would be
  // 8.
  EXPECT_EQ(reader.skip_line(), 5u);
}

TEST(LineReader, InvalidUtf8IsAnErrorAndTheLineStaysConsumed) {
  ScriptedInput input;
  // 0xc3 opens a two-byte sequence, but 0x28 is no continuation byte. The reader still has to go
  // on to the line feed, or the next call would not start at "ok\n".
  input.reads = {std::string("\xc3\x28\nok\n")};
  auto reader = reader_over(input, 64);
  auto result = reader.skip_line();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().error_class, ErrorClass::InvalidData);
  EXPECT_EQ(text_form(result.error()), "stream did not contain valid UTF-8");
  EXPECT_EQ(reader.skip_line(), 3u);
}

// The line is checked as it streams through the buffer, so every cut between
// two refills has to give the answer of the whole line.
TEST(LineReader, ValidationDoesNotDependOnWhereRefillsCut) {
  // Each case as a line ending in a line feed, and as the last bytes of the
  // input without one.
  for (const auto& c : test::utf8_cases()) {
    for (const bool ends_with_feed : {true, false}) {
      const std::string line = c.bytes + (ends_with_feed ? "\n" : "");
      // An empty case without a line feed leaves no line to read.
      if (line.empty()) continue;
      // Goes from one byte per refill up to the whole line at once, so that each multi-byte
      // sequence gets cut at every inner position.
      for (std::size_t capacity = 1; capacity <= line.size(); ++capacity) {
        ScriptedInput input;
        // The following line is added only behind a line feed; without one it would run into the
        // bytes being tested.
        input.reads = {line + (ends_with_feed ? "next\n" : "")};
        auto reader = reader_over(input, capacity);
        auto result = reader.skip_line();
        if (c.valid()) {
          EXPECT_EQ(result, line.size()) << c.name << " in refills of " << capacity;
        } else {
          EXPECT_FALSE(result) << c.name << " in refills of " << capacity;
        }
        if (ends_with_feed) {
          // Checked for ill-formed lines as well: after an error the reader must stand at the
          // first byte of "next\n".
          EXPECT_EQ(reader.skip_line(), 5u) << c.name << " in refills of " << capacity;
        }
      }
    }
  }
}

TEST(LineReader, DiscardForgetsWhatWasReadAhead) {
  ScriptedInput input;
  // The first chunk fits the buffer of 64 whole, so its second line is already read ahead when the
  // first is returned. Without the discard the next result would be 12, not the 6 of "fresh\n".
  input.reads = {std::string("\ntyped ahead\n"), std::string("fresh\n")};
  auto reader = reader_over(input, 64);
  EXPECT_EQ(reader.skip_line(), 1u);
  reader.discard_buffered();
  EXPECT_EQ(reader.skip_line(), 6u);
}

// A standard output that records hand-overs and accepts as scripted.
struct ScriptedOutput {
  // Holds the accepted bytes of each call. A failed call adds nothing, while one that accepts zero
  // bytes adds an empty string.
  std::vector<std::string> hand_overs;
  std::deque<std::expected<std::size_t, Error>> answers;  // empty: accept everything

  std::expected<std::size_t, Error> operator()(std::string_view bytes) {
    std::expected<std::size_t, Error> answer = bytes.size();
    if (!answers.empty()) {
      answer = answers.front();
      answers.pop_front();
    }
    // A scripted answer may exceed what was offered, such as 100 for the last few bytes of a text.
    // The record is cut to the offered bytes, but the answer goes back as scripted.
    if (answer) hand_overs.emplace_back(bytes.substr(0, std::min(*answer, bytes.size())));
    return answer;
  }
};

LineWriter writer_over(ScriptedOutput& output) {
  return LineWriter([&output](std::string_view bytes) { return output(bytes); });
}

// For tests that care about the bytes and their order, not about how the writer divides them into
// calls.
std::string joined(const std::vector<std::string>& parts) {
  std::string all;
  for (const auto& part : parts) all += part;
  return all;
}

TEST(LineWriter, HandsOverUpToTheLastLineFeedAndHoldsTheRest) {
  ScriptedOutput output;
  auto writer = writer_over(output);
  const std::string_view first[] = {"no line end yet"};
  ASSERT_TRUE(writer.write(first));
  EXPECT_TRUE(output.hand_overs.empty());
  // The last line feed lies inside the first piece, so what is held back, "and a tail", comes from
  // two pieces.
  const std::string_view second[] = {", then one\nand a ", "tail"};
  ASSERT_TRUE(writer.write(second));
  EXPECT_EQ(joined(output.hand_overs), "no line end yet, then one\n");
  ASSERT_TRUE(writer.flush());
  EXPECT_EQ(joined(output.hand_overs), "no line end yet, then one\nand a tail");
}

TEST(LineWriter, PiecesAreWrittenAsOneTextInOrder) {
  ScriptedOutput output;
  auto writer = writer_over(output);
  // Has an empty piece, line feeds at the start and in the middle, and one at the very end, so
  // that nothing stays held and no flush is needed.
  const std::string_view pieces[] = {"\nFirst ", "", "middle\n\n ", "output", ". \n"};
  ASSERT_TRUE(writer.write(pieces));
  EXPECT_EQ(joined(output.hand_overs), "\nFirst middle\n\n output. \n");
}

TEST(LineWriter, PartsOfATextGoOutAtOnceAfterWhatIsHeld) {
  ScriptedOutput output;
  auto writer = writer_over(output);
  const std::string_view held[] = {"held"};
  ASSERT_TRUE(writer.write(held));
  const std::string_view part[] = {" and a part", " without a line end"};
  ASSERT_TRUE(writer.write_through(part));
  EXPECT_EQ(joined(output.hand_overs), "held and a part without a line end");
  const std::string_view end[] = {", then the end\n"};
  // Shows that the held text was given up by the write before: it would appear twice if it were
  // still there.
  ASSERT_TRUE(writer.write(end));
  EXPECT_EQ(joined(output.hand_overs), "held and a part without a line end, then the end\n");
}

TEST(LineWriter, PartialAndInterruptedHandOversAreRepeated) {
  ScriptedOutput output;
  // Of the 12 bytes, 3 are taken, the interruption takes none, 1 is taken, and the last answer
  // covers the remaining 8. Each call must therefore resume right after the bytes accepted so far.
  output.answers = {3, std::unexpected(interrupted()), 1, 100};
  auto writer = writer_over(output);
  const std::string_view text[] = {"Updating...\n"};
  ASSERT_TRUE(writer.write(text));
  EXPECT_EQ(output.hand_overs, (std::vector<std::string>{"Upd", "a", "ting...\n"}));
}

TEST(LineWriter, AHandOverThatTakesNothingIsWriteZero) {
  ScriptedOutput output;
  // Two bytes go out, then none. Repeating a call that makes no progress could go on forever, so
  // it has to end as an error.
  output.answers = {2, 0};
  auto writer = writer_over(output);
  const std::string_view text[] = {"text\n"};
  auto result = writer.write(text);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().error_class, ErrorClass::WriteZero);
  EXPECT_EQ(text_form(result.error()), "failed to write whole buffer");
}

TEST(LineWriter, OtherFailuresReachTheCaller) {
  ScriptedOutput output;
  output.answers = {std::unexpected(Error{Error::Origin::system, 32, ErrorClass::BrokenPipe, "Broken pipe"})};
  auto writer = writer_over(output);
  const std::string_view text[] = {"text\n"};
  auto result = writer.write(text);
  ASSERT_FALSE(result);
  EXPECT_EQ(text_form(result.error()), "Broken pipe (os error 32)");
}

// A console whose width a test changes as it goes.
struct ScriptedWidth {
  std::size_t columns = 80;
};

StatusLine status_line_over(ScriptedOutput& output, const ScriptedWidth& width) {
  return StatusLine([&output](std::string_view bytes) { return output(bytes); }, [&width] { return width.columns; });
}

// Draws the first of `forms` that fits, as show_status_line() does; false
// when none fits.
bool show(StatusLine& line, std::initializer_list<std::string> forms) {
  const std::vector<std::string> all(forms);
  const auto drawing = line.fit(all);
  if (drawing) line.draw(*drawing);
  return drawing.has_value();
}

TEST(StatusLine, DrawsInPlaceCoversLongerTextsAndBlanksItself) {
  ScriptedOutput output;
  const ScriptedWidth width;
  auto line = status_line_over(output, width);
  line.clear();  // nothing drawn yet: nothing to blank
  show(line, {"Erasing 5%"});
  show(line, {"Erasing 5%"});  // the same text again is not redrawn
  show(line, {"Writing 100%, keep it"});
  show(line, {"Writing 7%"});
  line.clear();
  line.clear();
  show(line, {"Erasing 9%"});
  EXPECT_EQ(output.hand_overs,
            (std::vector<std::string>{"\rErasing 5%", "\rWriting 100%, keep it", "\rWriting 7%" + std::string(11, ' '),
                                      "\r" + std::string(21, ' ') + "\r", "\rErasing 9%"}));
}

TEST(StatusLine, FailedAndPartialWritesArePassedOver) {
  ScriptedOutput output;
  output.answers = {std::unexpected(io_error()), 0, 4, std::unexpected(interrupted()), 100};
  const ScriptedWidth width;
  auto line = status_line_over(output, width);
  show(line, {"Erasing 40%"});          // fails
  show(line, {"Writing 0%, hold on"});  // taken by nobody
  line.clear();                         // four bytes, then the rest after an interruption
  EXPECT_EQ(joined(output.hand_overs), "\r" + std::string(19, ' ') + "\r");
}

// Whatever is drawn stays off the console's last column, so that the cursor
// never leaves the line's row: the widest form that fits, or nothing.
TEST(StatusLine, ANarrowConsoleGetsAFormThatFitsOrNoLine) {
  ScriptedOutput output;
  ScriptedWidth width{20};
  auto line = status_line_over(output, width);
  EXPECT_TRUE(show(line, {"Writing 5%, do not disconnect", "Writing 5%"}));
  width.columns = 10;  // as wide as the text: the cursor would wrap after it
  EXPECT_FALSE(show(line, {"Writing 6%, do not disconnect", "Writing 6%"}));
  width.columns = 11;
  EXPECT_TRUE(show(line, {"Writing 7%, do not disconnect", "Writing 7%"}));
  width.columns = 0;  // a width not known: nothing is known to fit
  EXPECT_FALSE(show(line, {"Writing 8%"}));
  EXPECT_EQ(output.hand_overs, (std::vector<std::string>{"\rWriting 5%", "\rWriting 7%"}));
}

TEST(StatusLine, ALineDrawnWiderThanTheConsoleNowIsCoveredWithinIt) {
  ScriptedOutput output;
  ScriptedWidth width;
  auto line = status_line_over(output, width);
  show(line, {"Writing 99%, do not disconnect"});
  width.columns = 20;  // narrowed meanwhile: padding and blanking stay within 19 columns
  show(line, {"Writing 100%, do not disconnect", "Writing 100%"});
  line.clear();
  EXPECT_EQ(output.hand_overs,
            (std::vector<std::string>{"\rWriting 99%, do not disconnect", "\rWriting 100%" + std::string(7, ' '),
                                      "\r" + std::string(19, ' ') + "\r"}));
}

TEST(FatalStopReport, NamesThreadMessagePositionAndHint) {
  // Line and column are read from the object, so the expected text stays right when this test
  // moves within the file.
  const auto where = std::source_location::current();
  const std::string line = std::to_string(where.line());
  const std::string column = std::to_string(where.column());
  // An empty trace brings the hint on how to get one. The separator passed in replaces those in
  // the source path and leaves the message alone.
  EXPECT_EQ(fatal_stop_report("Problem removing df-util: x", where, '\\', {}),
            "thread 'main' failed at 'Problem removing df-util: x', tests\\console_test.cpp:" + line + ":" + column +
                "\nnote: run with `VANTREL_BACKTRACE=1` environment variable to display a call-stack trace\n");
  const std::vector<std::string> trace = {"vantrel-updater.exe+0x1234", "KERNEL32.dll+0x10"};
  // With a trace the hint gives way to the entries, numbered from 0.
  EXPECT_EQ(fatal_stop_report("m", where, '/', trace),
            "thread 'main' failed at 'm', tests/console_test.cpp:" + line + ":" + column +
                "\ncall-stack trace:\n  0: vantrel-updater.exe+0x1234\n  1: KERNEL32.dll+0x10\n");
}

}  // namespace
}  // namespace vantrel
