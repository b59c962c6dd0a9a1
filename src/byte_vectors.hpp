#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include <immintrin.h>

// Bytes side by side, as the compiler's vector extension offers them on
// x86-64: sixteen with SSE2, which every such processor has, and thirty-two
// with AVX2 where the processor has it (code for it is compiled in functions
// marked [[gnu::target("avx2")]] and run only after has_wide_vectors()). For
// the scans over the tool's whole output; each is written once, as a template
// over the two widths.
namespace vantrel {

using Bytes16 = unsigned char __attribute__((vector_size(16)));
using Bytes32 = unsigned char __attribute__((vector_size(32)));
// What a comparison of two such vectors gives: all ones where it holds.
using Mask16 = signed char __attribute__((vector_size(16)));
using Mask32 = signed char __attribute__((vector_size(32)));

// Vectors go by reference: a 32-byte vector by value would change the calling
// convention of a function compiled without AVX.
template <class Vector>
[[gnu::always_inline]] inline void load(Vector& vector, const unsigned char* p) {
  std::memcpy(&vector, p, sizeof vector);
}

template <class Mask>
[[gnu::always_inline]] inline bool any_set(const Mask& mask) {
  std::uint64_t words[sizeof mask / 8];
  std::memcpy(words, &mask, sizeof mask);
  std::uint64_t all = 0;
  for (std::uint64_t word : words) all |= word;
  return all != 0;
}

// One bit per byte of a mask, the first byte lowest.
[[gnu::always_inline]] inline std::uint32_t bit_mask(const Mask16& mask) {
  return static_cast<std::uint32_t>(_mm_movemask_epi8(reinterpret_cast<const __m128i&>(mask)));
}
[[gnu::target("avx2")]] inline std::uint32_t bit_mask(const Mask32& mask) {
  return static_cast<std::uint32_t>(_mm256_movemask_epi8(reinterpret_cast<const __m256i&>(mask)));
}

// Whether the processor has AVX2 and the system saves its registers. Asked of
// the processor itself: the compiler's __builtin_cpu_supports links a table of
// every feature it knows, which costs more than the scans it speeds up.
bool has_wide_vectors();

// Which width a scan uses: the widest the processor has, or one named (so
// that the tests check both).
enum class VectorWidth { best, narrow, wide };
inline bool scan_wide(VectorWidth width) {
  return width == VectorWidth::wide || (width == VectorWidth::best && has_wide_vectors());
}

}  // namespace vantrel
