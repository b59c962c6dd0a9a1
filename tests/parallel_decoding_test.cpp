/*
 * Checks that decoding in parts on several threads cannot be told apart from decoding on one. Each
 * input is decoded both ways over many worker counts and part sizes, and the sink also watches the
 * size, the wholeness and the calling thread of the pieces it gets. The last test covers the
 * choice of workers and part size from the text's length and the processor count, including the
 * bounds on memory.
 */
#include "parallel_decoding.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>

#include "text.hpp"

namespace vantrel {
namespace {

std::string repeated(std::string_view piece, std::size_t times) {
  std::string text;
  for (std::size_t k = 0; k < times; ++k) text += piece;
  return text;
}

// The same seed gives the same bytes, so a failing label is enough to repeat a case. Each byte
// keeps the low eight bits of one draw.
std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string text(size, '\0');
  for (char& byte : text) byte = static_cast<char>(random());
  return text;
}

// The parts' cuts land everywhere: inside characters of every length, inside
// ill-formed sequences, in runs of continuation bytes longer than any
// character, and next to bytes that are never part of one.
TEST(ParallelDecoding, HandsOnWhatTheDecodingOnOneThreadGives) {
  // Mixes a lead byte followed by a letter, a three-byte character missing its last byte, whole
  // three-byte characters and a lone continuation byte.
  const std::string line = "Ger\xe4t nicht gefunden \xe2\x82 \xe4\xb8\x8b\xe8\xbd\xbd \xe2\x86\x92 \x80 Download\r\n";
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"ill-formed lines", repeated(line, 200)},
      {"random bytes", random_bytes(20000, 7)},
      {"continuation bytes only", std::string(5000, '\x80')},
      {"leads cut short", repeated("\xf0\x9f\x98\xe2\x82\xc3", 900)},
      {"characters of every length", repeated("a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", 700)},
      {"narrow leads and no leads", repeated("\xe0\xa0\x80\xed\x9f\xbf\xf4\x8f\xbf\xbf\xc0\xaf\xf5\xed\xa0\x80", 500)},
      {"one fault in a long run", repeated("x", 9000) + "\xff" + repeated("\xc3\xa9", 4000)},
  };
  // Workers, then part size. Parts of 1 byte split every longer character at each of its bytes;
  // sizes such as 5, 7 and 64 shift the cuts against the repeated patterns.
  const ParallelDecoding ways[] = {{1, 1}, {2, 2}, {3, 3}, {2, 5}, {4, 7}, {3, 64}, {2, 1000}, {4, 4096}};
  const auto caller = std::this_thread::get_id();
  for (const auto& c : cases) {
    // The prefix grows with the part size: 300 bytes for parts of 1, 19200 for parts of 64, and
    // the whole input from parts of 1000 on.
    for (const auto& way : ways) {
      // At most 300 parts (a thread each).
      const std::string_view bytes = std::string_view(c.bytes).substr(0, 300 * way.part_size);
      std::string storage;
      const std::string expected(decode_utf8_lossy(bytes, storage));
      std::string decoded;
      // Each flag stays false once a piece has broken its rule. The sink writes to these and to
      // the text without a lock, which relies on its being called on this thread only.
      bool pieces_whole = true, on_caller = true;
      decode_utf8_lossy_in_parallel(
          bytes,
          [&](std::string_view piece) {
            pieces_whole = pieces_whole && !piece.empty() && piece.size() <= decoded_piece_size && is_valid_utf8(piece);
            on_caller = on_caller && std::this_thread::get_id() == caller;
            decoded += piece;
          },
          way);
      const std::string label = std::string(c.name) + ", " + std::to_string(way.workers) + " workers, parts of " +
                                std::to_string(way.part_size);
      EXPECT_EQ(decoded, expected) << label;
      EXPECT_TRUE(pieces_whole) << label << ": a piece was empty, too long or cut a character";
      EXPECT_TRUE(on_caller) << label << ": the sink was called on another thread";
    }
  }
}

TEST(ParallelDecoding, LongPartsAreHandedOnInPiecesOfTheUsualSize) {
  // Every byte becomes U+FFFD: a part of 100000 bytes decodes to 300000.
  const std::string bytes(400000, '\xff');
  std::size_t total = 0, largest = 0;
  decode_utf8_lossy_in_parallel(bytes,
                                [&](std::string_view piece) {
                                  total += piece.size();
                                  largest = std::max(largest, piece.size());
                                },
                                {2, 100000});
  // 400000 bytes in four parts must give 1200000 bytes in total, so no piece is lost when a part's
  // text is split up.
  EXPECT_EQ(total, 3 * bytes.size());
  EXPECT_LE(largest, decoded_piece_size);
}

TEST(ParallelDecoding, ThreadsOnlyForLongTextsOnSeveralProcessors) {
  constexpr std::size_t mib = 1024 * 1024;
  struct Case {
    std::size_t size;
    unsigned processors;
    std::size_t workers;
  };
  // Zero workers means no threads. Eight is the most expected, even with 64 processors.
  const Case cases[] = {
      {0, 16, 0},
      {parallel_decoding_threshold - 1, 16, 0},
      {parallel_decoding_threshold, 16, 8},
      {256 * mib, 1, 0},
      {256 * mib, 2, 2},
      {256 * mib, 3, 3},
      {256 * mib, 64, 8},
      {4096 * mib, 6, 6},
  };
  for (const auto& c : cases) {
    const ParallelDecoding way = parallel_decoding_for(c.size, c.processors);
    const std::string label = std::to_string(c.size) + " bytes, " + std::to_string(c.processors) + " processors";
    EXPECT_EQ(way.workers, c.workers) << label;
    // The bounds below concern only texts that are split into parts.
    if (way.workers == 0) continue;
    // Two parts per worker, three bytes per input byte: within a fifth of the text.
    EXPECT_LE(2 * way.workers * 3 * way.part_size, c.size / 5) << label;
    EXPECT_GE(way.part_size, 64 * 1024u) << label;
    // On 256 MiB this limit is the tighter one for two workers, where the memory bound alone would
    // allow 4473924 bytes; for eight workers the memory bound is tighter, at 1118481.
    EXPECT_LE(way.part_size, 2 * mib) << label;
  }
}

}  // namespace
}  // namespace vantrel
