// Address space and memory for byte buffers on POSIX systems: a PROT_NONE
// mapping holds the range, mprotect makes the part in use writable. Pages
// become resident only when written.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "byte_buffer.hpp"

namespace vantrel::os {

std::size_t memory_granularity() {
  static const std::size_t granularity =
      std::max<std::size_t>(static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)), 64 * 1024);
  return granularity;
}

// A PROT_NONE mapping is a kernel bookkeeping entry and no more, however large.
std::size_t default_reservation() { return std::size_t{1} << 40; }

std::expected<std::byte*, Error> reserve_address_space(std::size_t size) {
  // MAP_NORESERVE: the range is not charged against the overcommit limit
  // until pages are made writable.
  void* base = ::mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (base == MAP_FAILED) return std::unexpected(Error::system(errno));
  // Filling a buffer of hundreds of MiB costs mostly page faults: with huge
  // pages there is one fault per 2 MiB instead of per 4 KiB. Only a hint; a
  // system without transparent huge pages refuses it and nothing changes.
  (void)::madvise(base, size, MADV_HUGEPAGE);
  return static_cast<std::byte*>(base);
}

std::expected<void, Error> commit_memory(std::byte* at, std::size_t size) {
  if (::mprotect(at, size, PROT_READ | PROT_WRITE) != 0) return std::unexpected(Error::system(errno));
  return {};
}

void release_address_space(std::byte* base, std::size_t size) noexcept { ::munmap(base, size); }

Error out_of_memory() { return Error::system(ENOMEM); }

}  // namespace vantrel::os
