#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string_view>

#include "error.hpp"

namespace vantrel {

// A growable store of bytes that never moves what it holds: it reserves
// address space up front and the system supplies memory as it fills, so that
// growing never needs a second copy of the bytes and the memory in use stays
// close to the bytes held.
class ByteBuffer {
 public:
  // A buffer that holds at most the system's default reservation
  // (os::default_reservation()), taken on its first growth.
  ByteBuffer() = default;
  // A buffer that never holds more than `reservation` bytes (rounded up to the
  // system's granularity).
  explicit ByteBuffer(std::size_t reservation) : limit_(reservation) {}
  ByteBuffer(ByteBuffer&& other) noexcept;
  ByteBuffer& operator=(ByteBuffer&& other) noexcept;
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;
  ~ByteBuffer();

  // Writable room of at least `minimum` bytes after the bytes held; it may be
  // larger. Fails when the reservation is full or the system has no memory.
  std::expected<std::span<std::byte>, Error> prepare(std::size_t minimum);
  // Takes `count` bytes written into the room that prepare() gave.
  void commit(std::size_t count);

  std::string_view view() const { return {reinterpret_cast<const char*>(data_), size_}; }
  std::size_t size() const { return size_; }

  // Gives the memory back at once; the buffer is empty afterwards.
  void release() noexcept;

 private:
  std::byte* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t reserved_ = 0;
  std::size_t committed_ = 0;
  std::size_t limit_ = 0;  // 0: the system's default
};

// The system's side of a ByteBuffer: address space without memory, memory in
// part of it, and the whole range given back.
namespace os {

// Rounds sizes of reservations and commitments.
std::size_t memory_granularity();
// The address space one buffer takes: as much as the bytes a tool could write
// to one stream while costing next to nothing itself.
std::size_t default_reservation();
std::expected<std::byte*, Error> reserve_address_space(std::size_t size);
std::expected<void, Error> commit_memory(std::byte* at, std::size_t size);
void release_address_space(std::byte* base, std::size_t size) noexcept;
// The system's error for memory that is not to be had.
Error out_of_memory();

}  // namespace os
}  // namespace vantrel
