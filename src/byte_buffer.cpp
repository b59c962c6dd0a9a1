/*
 * Keeps size_ <= committed_ <= reserved_ over one address range that stays put while it grows. A
 * caller asks prepare() for room, writes into it, then calls commit() with the count written,
 * which is what makes the bytes part of view(). The first prepare() that needs memory reserves the
 * range, and later ones only commit more of it.
 */
#include "byte_buffer.hpp"

#include <algorithm>
#include <cassert>
#include <utility>

namespace vantrel {
namespace {

// Memory is committed in steps of at least this size, and of half what the
// buffer already has, so that a long capture needs few system calls.
constexpr std::size_t minimum_commit_step = std::size_t{1} << 20;

std::size_t round_up(std::size_t value, std::size_t granularity) {
  return (value + granularity - 1) / granularity * granularity;
}

}  // namespace

// The source ends up empty but keeps its limit, so its next growth reserves a fresh range.
ByteBuffer::ByteBuffer(ByteBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      reserved_(std::exchange(other.reserved_, 0)),
      committed_(std::exchange(other.committed_, 0)),
      limit_(other.limit_) {}

ByteBuffer& ByteBuffer::operator=(ByteBuffer&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    reserved_ = std::exchange(other.reserved_, 0);
    committed_ = std::exchange(other.committed_, 0);
    limit_ = other.limit_;
  }
  return *this;
}

ByteBuffer::~ByteBuffer() { release(); }

void ByteBuffer::release() noexcept {
  if (data_ != nullptr) os::release_address_space(data_, reserved_);
  data_ = nullptr;
  size_ = reserved_ = committed_ = 0;
}

std::expected<std::span<std::byte>, Error> ByteBuffer::prepare(std::size_t minimum) {
  if (committed_ - size_ >= minimum) return std::span<std::byte>(data_ + size_, committed_ - size_);
  const std::size_t granularity = os::memory_granularity();
  const std::size_t limit = round_up(limit_ != 0 ? limit_ : os::default_reservation(), granularity);
  // Subtracting from the limit, which size_ never exceeds, keeps a huge minimum from wrapping the
  // sum below.
  if (minimum > limit - size_) return std::unexpected(os::out_of_memory());
  const std::size_t needed = round_up(size_ + minimum, granularity);

  if (data_ == nullptr) {
    // A system that refuses the whole reservation (an address-space limit)
    // may still grant a smaller one.
    std::size_t size = limit;
    for (;;) {
      auto base = os::reserve_address_space(size);
      if (base) {
        data_ = *base;
        reserved_ = size;
        break;
      }
      // Halving stops before the range could fall short of this request; whatever size is granted
      // then caps the buffer until release().
      if (size / 2 < needed) return std::unexpected(std::move(base.error()));
      size = round_up(size / 2, granularity);
    }
  }
  if (needed > reserved_) return std::unexpected(os::out_of_memory());

  const std::size_t step = std::max(minimum_commit_step, committed_ / 2);
  // With 4 MiB committed the step is 2 MiB, so a small request brings the target to 6 MiB, or to
  // reserved_ if that is less.
  const std::size_t target = std::min(reserved_, std::max(needed, round_up(committed_ + step, granularity)));
  if (auto committed = os::commit_memory(data_ + committed_, target - committed_); !committed) {
    return std::unexpected(std::move(committed.error()));
  }
  committed_ = target;
  return std::span<std::byte>(data_ + size_, committed_ - size_);
}

// The count must fit the room left by the last prepare(); a smaller count leaves the rest for the
// next call.
void ByteBuffer::commit(std::size_t count) {
  assert(count <= committed_ - size_);
  size_ += count;
}

}  // namespace vantrel
