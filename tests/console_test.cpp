#include "console.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace vantrel {
namespace {

// A standard input that delivers prepared chunks, then errors or the end.
struct ScriptedInput {
  std::deque<std::expected<std::string, Error>> reads;
  int calls = 0;

  std::expected<std::size_t, Error> operator()(std::span<char> buffer) {
    ++calls;
    if (reads.empty()) return 0;
    auto next = std::move(reads.front());
    reads.pop_front();
    if (!next) return std::unexpected(next.error());
    // Deliver at most what fits; the rest comes with the next read.
    const std::size_t n = std::min(buffer.size(), next->size());
    next->copy(buffer.data(), n);
    if (n < next->size()) reads.push_front(next->substr(n));
    return n;
  }
};

Error interrupted() { return Error{Error::Origin::system, 4, ErrorClass::Interrupted, "Interrupted system call"}; }
Error io_error() { return Error{Error::Origin::system, 5, ErrorClass::Other, "Input/output error"}; }

LineReader reader_over(ScriptedInput& input, std::size_t capacity) {
  return LineReader([&input](std::span<char> buffer) { return input(buffer); }, capacity);
}

TEST(LineReader, LinesAcrossRefillsAndLeftoversForTheNextLine) {
  ScriptedInput input;
  input.reads = {std::string("first li"), std::string("ne\nsecond\nthi"), std::string("rd")};
  auto reader = reader_over(input, 4);  // smaller than any line
  std::string line;
  EXPECT_EQ(reader.read_line(line), 11u);
  EXPECT_EQ(line, "first line\n");
  line.clear();
  EXPECT_EQ(reader.read_line(line), 7u);
  EXPECT_EQ(line, "second\n");
  line.clear();
  EXPECT_EQ(reader.read_line(line), 5u);  // the end of input ends the last line
  EXPECT_EQ(line, "third");
  line.clear();
  EXPECT_EQ(reader.read_line(line), 0u);
  EXPECT_EQ(line, "");
}

TEST(LineReader, CarriageReturnBelongsToTheLine) {
  ScriptedInput input;
  input.reads = {std::string("\r\n\r\n")};
  auto reader = reader_over(input, 64);
  std::string line;
  EXPECT_EQ(reader.read_line(line), 2u);
  EXPECT_EQ(line, "\r\n");
  EXPECT_EQ(reader.read_line(line), 2u);
  EXPECT_EQ(input.calls, 1);  // the second line came from the buffer
}

TEST(LineReader, InterruptedReadsAreMadeAgain) {
  ScriptedInput input;
  input.reads = {std::string("a"), std::unexpected(interrupted()), std::string("b\n")};
  auto reader = reader_over(input, 8);
  std::string line;
  EXPECT_EQ(reader.read_line(line), 3u);
  EXPECT_EQ(line, "ab\n");
}

TEST(LineReader, ReadFailureEndsTheWaitAndKeepsBytesConsumed) {
  ScriptedInput input;
  input.reads = {std::string("par"), std::unexpected(io_error()), std::string("rest\n")};
  auto reader = reader_over(input, 8);
  std::string line;
  auto result = reader.read_line(line);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, 5);
  line.clear();
  EXPECT_EQ(reader.read_line(line), 5u);
  EXPECT_EQ(line, "rest\n");
}

TEST(LineReader, InvalidUtf8IsAnErrorAndTheLineStaysConsumed) {
  ScriptedInput input;
  input.reads = {std::string("\xc3\x28\nok\n")};
  auto reader = reader_over(input, 64);
  std::string line;
  auto result = reader.read_line(line);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().error_class, ErrorClass::InvalidData);
  EXPECT_EQ(text_form(result.error()), "stream did not contain valid UTF-8");
  line.clear();
  EXPECT_EQ(reader.read_line(line), 3u);
  EXPECT_EQ(line, "ok\n");
}

TEST(LineReader, CharacterSplitAcrossRefillsIsValid) {
  ScriptedInput input;
  input.reads = {std::string("\xe2"), std::string("\x82"), std::string("\xac\n")};
  auto reader = reader_over(input, 1);
  std::string line;
  EXPECT_EQ(reader.read_line(line), 4u);
}

// A standard output that records hand-overs and accepts as scripted.
struct ScriptedOutput {
  std::vector<std::string> hand_overs;
  std::deque<std::expected<std::size_t, Error>> answers;  // empty: accept everything

  std::expected<std::size_t, Error> operator()(std::string_view bytes) {
    std::expected<std::size_t, Error> answer = bytes.size();
    if (!answers.empty()) {
      answer = answers.front();
      answers.pop_front();
    }
    if (answer) hand_overs.emplace_back(bytes.substr(0, std::min(*answer, bytes.size())));
    return answer;
  }
};

LineWriter writer_over(ScriptedOutput& output) {
  return LineWriter([&output](std::string_view bytes) { return output(bytes); });
}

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
  const std::string_view second[] = {", then one\nand a ", "tail"};
  ASSERT_TRUE(writer.write(second));
  EXPECT_EQ(joined(output.hand_overs), "no line end yet, then one\n");
  ASSERT_TRUE(writer.flush());
  EXPECT_EQ(joined(output.hand_overs), "no line end yet, then one\nand a tail");
}

TEST(LineWriter, PiecesAreWrittenAsOneTextInOrder) {
  ScriptedOutput output;
  auto writer = writer_over(output);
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
  ASSERT_TRUE(writer.write(end));
  EXPECT_EQ(joined(output.hand_overs), "held and a part without a line end, then the end\n");
}

TEST(LineWriter, PartialAndInterruptedHandOversAreRepeated) {
  ScriptedOutput output;
  output.answers = {3, std::unexpected(interrupted()), 1, 100};
  auto writer = writer_over(output);
  const std::string_view text[] = {"Updating...\n"};
  ASSERT_TRUE(writer.write(text));
  EXPECT_EQ(output.hand_overs, (std::vector<std::string>{"Upd", "a", "ting...\n"}));
}

TEST(LineWriter, AHandOverThatTakesNothingIsWriteZero) {
  ScriptedOutput output;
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

TEST(FatalStopReport, NamesThreadMessagePositionAndHint) {
  const auto where = std::source_location::current();
  const std::string line = std::to_string(where.line());
  const std::string column = std::to_string(where.column());
  EXPECT_EQ(fatal_stop_report("Problem removing df-util: x", where, '\\', {}),
            "thread 'main' failed at 'Problem removing df-util: x', tests\\console_test.cpp:" + line + ":" + column +
                "\nnote: run with `VANTREL_BACKTRACE=1` environment variable to display a call-stack trace\n");
  const std::vector<std::string> trace = {"vantrel-updater.exe+0x1234", "KERNEL32.dll+0x10"};
  EXPECT_EQ(fatal_stop_report("m", where, '/', trace),
            "thread 'main' failed at 'm', tests/console_test.cpp:" + line + ":" + column +
                "\ncall-stack trace:\n  0: vantrel-updater.exe+0x1234\n  1: KERNEL32.dll+0x10\n");
}

}  // namespace
}  // namespace vantrel
