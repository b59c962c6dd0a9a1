#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace vantrel {

// A growable store of bytes that never moves what it holds: it reserves
// address space up front and the system supplies memory as it fills, so that
// growing never needs a second copy of the bytes.
class ByteBuffer {
 public:
  ByteBuffer() = default;
  ByteBuffer(ByteBuffer&& other) noexcept;
  ByteBuffer& operator=(ByteBuffer&& other) noexcept;
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;
  ~ByteBuffer();

  // Writable room of at least `minimum` bytes after the bytes held.
  std::span<std::byte> prepare(std::size_t minimum);
  // Takes `count` bytes written into the room that prepare() gave.
  void commit(std::size_t count);

  std::string_view view() const { return {reinterpret_cast<const char*>(data_), size_}; }
  std::size_t size() const { return size_; }

  // Gives the memory back at once.
  void release() noexcept;

 private:
  std::byte* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t reserved_ = 0;
  std::size_t committed_ = 0;
};

}  // namespace vantrel
