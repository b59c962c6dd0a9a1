// Address space and memory for byte buffers on Windows: MEM_RESERVE holds the
// range, MEM_COMMIT backs the part in use. Committed pages become part of the
// working set only when written.
#include <windows.h>

#include "byte_buffer.hpp"

namespace vantrel::os {

std::size_t memory_granularity() {
  static const std::size_t granularity = [] {
    SYSTEM_INFO info{};
    GetSystemInfo(&info);
    return static_cast<std::size_t>(info.dwAllocationGranularity);
  }();
  return granularity;
}

// Windows reserves address space for nothing, but Wine keeps a protection
// byte for each reserved page: 32 GiB cost it 8 MiB, 1 TiB would cost 256 MiB.
std::size_t default_reservation() { return std::size_t{32} << 30; }

std::expected<std::byte*, Error> reserve_address_space(std::size_t size) {
  void* base = VirtualAlloc(nullptr, size, MEM_RESERVE, PAGE_NOACCESS);
  if (base == nullptr) return std::unexpected(Error::system(static_cast<std::int32_t>(GetLastError())));
  return static_cast<std::byte*>(base);
}

std::expected<void, Error> commit_memory(std::byte* at, std::size_t size) {
  if (VirtualAlloc(at, size, MEM_COMMIT, PAGE_READWRITE) == nullptr) {
    return std::unexpected(Error::system(static_cast<std::int32_t>(GetLastError())));
  }
  return {};
}

void release_address_space(std::byte* base, std::size_t) noexcept { VirtualFree(base, 0, MEM_RELEASE); }

Error out_of_memory() { return Error::system(ERROR_NOT_ENOUGH_MEMORY); }

}  // namespace vantrel::os
