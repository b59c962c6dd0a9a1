// The capture buffer: bytes kept in order across growth, never moved, and a
// full reservation reported instead of overrun.
#include "byte_buffer.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace vantrel {
namespace {

constexpr std::size_t mib = 1024 * 1024;

// Gives the byte expected at offset i. The i / 7 term keeps the pattern from repeating every 256
// bytes: pattern(0) is 0 but pattern(256) is 36, so data shifted by 256 bytes would show up.
char pattern(std::size_t i) { return static_cast<char>((i * 131 + i / 7) & 0xff); }

// Appends `count` bytes of the pattern, continuing where the buffer ends.
void append(ByteBuffer& buffer, std::size_t count) {
  // A failed ASSERT ends this helper, not the test that called it.
  auto room = buffer.prepare(count);
  ASSERT_TRUE(room.has_value()) << text_form(room.error());
  ASSERT_GE(room->size(), count);
  // Relies on prepare leaving size() alone until the commit, so that it serves as the base offset
  // for the whole loop.
  for (std::size_t i = 0; i < count; ++i) (*room)[i] = static_cast<std::byte>(pattern(buffer.size() + i));
  buffer.commit(count);
}

bool holds_pattern(const ByteBuffer& buffer) {
  const std::string_view bytes = buffer.view();
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] != pattern(i)) return false;
  }
  return true;
}

TEST(ByteBuffer, StartsEmptyWithoutMemory) {
  ByteBuffer buffer;
  EXPECT_EQ(buffer.size(), 0u);
  EXPECT_TRUE(buffer.view().empty());
  auto room = buffer.prepare(0);
  ASSERT_TRUE(room.has_value());
  EXPECT_TRUE(room->empty());
}

TEST(ByteBuffer, GrowsInPlaceAndKeepsEveryByte) {
  // Odd sizes, so that writes straddle every commit step.
  ByteBuffer buffer;
  // One byte goes in first, so that there is a start address to hold the later ones against.
  append(buffer, 1);
  const char* start = buffer.view().data();
  std::size_t total = 1;
  // Ends after 420 rounds with 42001261 bytes, the first total past 40 MiB.
  while (total < 40 * mib) {
    append(buffer, 100003);
    total += 100003;
    ASSERT_EQ(buffer.view().data(), start) << "the bytes moved at " << total;
  }
  EXPECT_EQ(buffer.size(), total);
  EXPECT_TRUE(holds_pattern(buffer));
}

TEST(ByteBuffer, RoomCoversTheMinimumAsked) {
  ByteBuffer buffer;
  append(buffer, 3);
  auto room = buffer.prepare(5 * mib);
  ASSERT_TRUE(room.has_value());
  ASSERT_GE(room->size(), 5 * mib);
  (*room)[room->size() - 1] = std::byte{0x5a};  // the whole room is writable
  // Committing nothing leaves the byte written above uncounted.
  buffer.commit(0);
  EXPECT_EQ(buffer.size(), 3u);
}

TEST(ByteBuffer, FullReservationIsAnOutOfMemoryErrorAndKeepsTheBytes) {
  ByteBuffer buffer(mib);
  // 1048566 and 10 bytes fill the reservation of 1048576 exactly, so the refusal below comes from
  // a single byte too many.
  append(buffer, mib - 10);
  append(buffer, 10);
  auto more = buffer.prepare(1);
  ASSERT_FALSE(more.has_value());
  EXPECT_TRUE(more.error().is_system());
  EXPECT_EQ(more.error().error_class, ErrorClass::OutOfMemory);
  EXPECT_EQ(buffer.size(), mib);
  EXPECT_TRUE(holds_pattern(buffer));
}

TEST(ByteBuffer, RequestBeyondTheReservationFailsAtOnce) {
  ByteBuffer buffer(mib);
  auto room = buffer.prepare(mib + 1);
  ASSERT_FALSE(room.has_value());
  EXPECT_EQ(room.error().error_class, ErrorClass::OutOfMemory);
  append(buffer, 1000);  // still usable afterwards
  EXPECT_TRUE(holds_pattern(buffer));
}

TEST(ByteBuffer, MoveHandsTheBytesOver) {
  ByteBuffer first;
  append(first, 3 * mib + 5);
  const char* start = first.view().data();
  ByteBuffer second(std::move(first));
  // The same address shows that the memory itself changed hands instead of being copied.
  EXPECT_EQ(second.view().data(), start);
  EXPECT_EQ(second.size(), 3 * mib + 5);
  EXPECT_TRUE(holds_pattern(second));
  EXPECT_EQ(first.size(), 0u);

  ByteBuffer third;
  append(third, 77);
  // The target already holds 77 bytes, which have to give way entirely to the incoming ones.
  third = std::move(second);
  EXPECT_EQ(third.size(), 3 * mib + 5);
  EXPECT_TRUE(holds_pattern(third));

  append(first, 10);  // a moved-from buffer starts over
  EXPECT_TRUE(holds_pattern(first));
}

TEST(ByteBuffer, ReleaseEmptiesAndAllowsReuse) {
  ByteBuffer buffer;
  append(buffer, 2 * mib);
  buffer.release();
  EXPECT_EQ(buffer.size(), 0u);
  EXPECT_TRUE(buffer.view().empty());
  // The pattern restarts at offset 0, because append counts from size().
  append(buffer, 12345);
  EXPECT_EQ(buffer.size(), 12345u);
  EXPECT_TRUE(holds_pattern(buffer));
}

}  // namespace
}  // namespace vantrel
